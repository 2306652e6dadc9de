// A stand-in for the sound output that fills a buffer only when asked, for the score view's
// tests and benchmarks: the window believes it plays, and the caller decides when time passes.
#pragma once

#include <cstdint>
#include <vector>

#include "sound_output.h"
#include "startup.h"

struct TManualSoundOutput {
    static inline TSoundFillEvent Handler;
    static inline std::vector<int16_t> Samples = std::vector<int16_t>(2 * kFillFrames);
    static inline int16_t* Buffer = Samples.data();

    static TSoundOutput Output() {
        TSoundOutput out;
        out.Start = [] {};
        out.Stop = [] {};
        out.SetOnSoundFill = [](TSoundFillEvent handler) { Handler = handler; };
        out.Buffer = &Buffer;
        return out;
    }
    // Plays `buffers` buffers of 1024 frames through the window's fill handler.
    static void Fill(int buffers) {
        for (int b = 0; b < buffers; ++b) Handler(kFillFrames);
    }
};
