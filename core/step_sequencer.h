// The step sequencer: a grid of 256 tracks by 16384 steps, one column played per engine tick.
#pragma once

#include <cstdint>

#include "multi_voice_engine.h"

constexpr int kTrackCount = 256;
constexpr int kStepCount = 16384;

// Step cells: above 1 starts the track's voice with that phase increment, 1 releases it,
// 0 and below do nothing.
constexpr int32_t kReleaseCell = 1;

class TEasySequencer {
public:
    TAnalogMultiVoiceEngine* Engine = nullptr;   // not owned
    int32_t Steps[kTrackCount][kStepCount] = {}; // [track][step]
    int32_t Position = 0;                        // the step the next Tick plays

    // Plays the column at Position on the engine's voices and advances Position cyclically.
    // Without an engine it only advances.
    void Tick();

    // Empties the grid, silences every voice of the engine and rewinds to step 0.
    void Clear();

    // Silences every voice and rewinds without touching the grid (the rest of Clear).
    void SilenceAndRewind();
};
