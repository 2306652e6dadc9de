// The sound output service: 44100 Hz, 2 channels, signed 16-bit PCM in a ring of 4 buffers of
// 1024 frames, started and stopped by reference count. Every buffer fill becomes one
// OnSoundFill event whose handler is told the frame count (1024) and writes that many
// interleaved stereo frames at SoundBuffer; the buffer is cleared first, so no handler (or one
// that writes nothing) plays silence.
#pragma once

#include <cstdint>

#include "sound_fill_event.h"

// Settings, read when the output starts from a count of 0.
extern int32_t SoundSampleRate;      // frames per second (44100)
extern int32_t SoundBufferSamples;   // 16-bit samples per buffer, both channels (2048)

extern int32_t SoundRefCount;   // SoundStart calls not yet matched by a SoundStop
extern int16_t* SoundBuffer;    // the buffer the current fill writes; valid during OnSoundFill

// The first start sets up and starts the driver, which renders the first 4 buffers on the
// caller's thread; every start counts.
void SoundStart();
// The stop that brings the count to 0 stops the driver and frees its buffers. At a count of 0
// it takes the count to -1 and calls nothing of the driver.
void SoundStop();

// Sets the fill handler (TSoundFillEvent{} clears it), at any time and from any thread, the running
// stream's included. When it returns the old handler is not running and is never called
// again, so its object may go away. It may wait for one fill (about a millisecond), so do not
// call it while holding a lock the handler takes. Called from inside the handler it does not wait.
void SetOnSoundFill(TSoundFillEvent handler);

// The driver's fill handler: points SoundBuffer at the buffer, clears its bytes / 2 samples and
// raises OnSoundFill with the whole frames they hold (bytes / 4). Installed by SoundStart; the application never calls it.
void SoundFillProc(void* buffer, int32_t bytes);

// From inside OnSoundFill, before the frames are written: a gap in the output (lost and found
// again) that no fill has taken yet, oldest first. False when there is none.
bool SoundTakeGap(TSoundGap& gap);

// True while a device stream is open; false on a silent run (no device, or device lost).
bool SoundDeviceOpen();
// One human-readable line about the last device failure, or "". Valid until the next call on
// the same thread.
const char* SoundLastError();
// Seconds of audio the device holds beyond the queued buffers (0 without a device): how long
// the last buffer handed over still takes to be heard.
double SoundOutputLatency();
