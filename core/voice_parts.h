// Offline rendering on several threads: the voices of one piece of music split into parts, each
// rendered by an engine of its own that plays the same music, and the parts' sums added. A
// voice's running state is its own and the sums are integers, so the parts add up to one engine,
// bit for bit.
//
// There is a part for each thread of the pool and one more, shared: its block is rendered in
// slices of time, a slice by each thread. The parts render a block of frames at a time without
// meeting; between blocks the sounding voices are dealt out again (a voice that changes parts is
// copied with its state).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "multi_voice_engine.h"

class TRenderPool;

class TVoiceParts {
public:
    // Frames each part renders at a time (1.49 s, about 36 ticks of the default tempo).
    static constexpr int32_t kBlockFrames = 65536;

    // `engines`: one for each thread of `pool` and the shared one last (pool.Threads() + 1),
    // all at the same frame of the same music, none of them rendering any voice yet. Not owned;
    // every engine and the pool outlive this.
    TVoiceParts(std::vector<TAnalogMultiVoiceEngine*> engines, TRenderPool& pool);

    // Deals the voices out, renders the next block of every part and returns the block's
    // summed left and right sums (before the master gain). Allocates nothing.
    const int32_t (*RenderBlock())[2];

private:
    void Deal();
    static void RenderItem(void* self, int32_t item);
    void RenderSharedSlice(int32_t slice);

    std::vector<TAnalogMultiVoiceEngine*> engines_;
    TRenderPool& pool_;
    std::vector<std::unique_ptr<int32_t[][2]>> sums_;   // a block of each part's sums
    std::vector<int> groups_;                           // groups of lanes each part gets in a block
    std::atomic<int32_t> slicesDone_{0};                // slices of the shared part rendered in this block
};
