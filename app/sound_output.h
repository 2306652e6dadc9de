// The window's view of the sound output: the four things it uses, as plain function pointers,
// so the tests can stand in for the device and count what the window calls.
#pragma once

#include <cstdint>

#include "sound_fill_event.h"

struct TSoundOutput {
    void (*Start)() = nullptr;                 // SoundStart: renders and queues the first buffers
    void (*Stop)() = nullptr;                  // SoundStop
    void (*SetOnSoundFill)(TSoundFillEvent) = nullptr;  // {} clears; the old handler is then never called again
    int16_t** Buffer = nullptr;   // &SoundBuffer: where a fill writes the frames it is told
    // Holds (true) or releases the device's stream where the device can: it then stops within
    // a few milliseconds, what it had queued waits, and no fill runs. False where it cannot.
    bool (*Hold)(bool hold) = nullptr;
    // From inside a fill: a gap in the output not yet taken (SoundTakeGap); may be none.
    bool (*TakeGap)(TSoundGap& gap) = nullptr;
};

// The live output of this build; without the audio layer an output that never fills (silence).
TSoundOutput LiveSoundOutput();
