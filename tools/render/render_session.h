// The music of one run: start-up for a seed and settings, then the stream of frames exactly as
// the live fill renders it, with scheduled restarts applied between ticks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "render_options.h"
#include "startup.h"

class TRenderSession {
public:
    TRenderSession(int32_t seed, const TComposerSettings& settings, std::vector<TRestartRequest> restarts);

    // Renders `frames` frames into `buffer` (2 * frames samples), in Render calls of the live
    // fill's 1024 frames.
    void Fill(int16_t* buffer, int64_t frames);

    TFlumbarraSynth& Synth() { return *synth_; }
    int64_t TicksMixed() const { return tick_; }

private:
    static void OnTick(void* self);

    std::unique_ptr<TFlumbarraSynth> synth_;
    std::vector<TRestartRequest> restarts_;   // ticks strictly increasing
    size_t nextRestart_ = 0;
    int64_t tick_ = 0;                        // ticks mixed since start-up
};
