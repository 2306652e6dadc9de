// The replay of a session record: the start-up for its seed and settings, then the stream of
// frames exactly as the live fill rendered it, each restart applied just before the tick the
// rendering thread took it up at. Renders what was heard, bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "session_record.h"
#include "startup.h"

class TSessionReplay {
public:
    TSessionReplay(int32_t seed, const TComposerSettings& settings, std::vector<TSessionRestart> restarts);
    explicit TSessionReplay(const TSessionRecord& record);
    TSessionReplay(const TSessionReplay&) = delete;
    TSessionReplay& operator=(const TSessionReplay&) = delete;

    // Renders `frames` frames into `buffer` (2 * frames samples), in Render calls of the live
    // fill's 1024 frames, continuing where the last call ended.
    void Fill(int16_t* buffer, int64_t frames);

    TFlumbarraSynth& Synth() { return *Synth_; }
    int64_t TicksMixed() const { return Tick; }

private:
    void OnTick();

    std::unique_ptr<TFlumbarraSynth> Synth_;
    std::vector<TSessionRestart> Restarts;   // ticks strictly increasing
    size_t NextRestart = 0;
    int64_t Tick = 0;                        // ticks mixed since start-up
};
