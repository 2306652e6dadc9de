// Offline rendering on several threads: the voices of one piece of music split into parts, each
// rendered by an engine of its own that plays the same music, and the parts' sums added. A
// voice's running state is its own and the sums are integers, so the parts add up to one engine,
// bit for bit.
//
// There is one part more than the pool has threads. A part's block is rendered in pieces of time,
// in order, each by whichever thread takes it: a thread that finishes a piece takes the next
// piece of the part with the most work left that no other thread is on (preferring its own part
// when that is about as long), so the parts end together wherever the work lies and whichever
// thread the system holds back. Serial work beside the rendering (a file's encoding) competes
// for the threads in the same way. Between blocks the sounding voices are dealt out again (a
// voice that changes parts is copied with its state).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "beside_work.h"
#include "multi_voice_engine.h"

class TRenderPool;

class TVoiceParts {
public:
    // Frames each part renders between deals (1.49 s, about 36 ticks of the default tempo), and
    // the frames of a piece of it that a thread renders at a time.
    static constexpr int32_t kBlockFrames = 65536;
    static constexpr int32_t kPieceFrames = 4096;

    // `engines`: one more than `pool` has threads, all at the same frame of the same music, none
    // of them rendering any voice yet. `beside` may be null. Not owned; the engines, the pool
    // and the beside work outlive this.
    TVoiceParts(std::vector<TAnalogMultiVoiceEngine*> engines, TRenderPool& pool, const TBesideWork* beside);

    // Deals the voices out, renders the next block of every part (and pieces of the beside work)
    // and returns the block's summed left and right sums (before the master gain). Allocates nothing.
    const int32_t (*RenderBlock())[2];

private:
    // A part's progress through the block, or the beside work's.
    struct TChain {
        int32_t Done = 0;      // frames of the block rendered
        double Groups = 0;     // groups of lanes dealt to the part (its cost per frame)
        bool Busy = false;     // a thread is rendering a piece of it
    };

    void Deal();   // also starts the parts' chains for the block
    static void Work(void* self, int32_t item);
    int Pick(int last);
    void RenderPiece(int chain);
    void BesidePiece();

    std::vector<TAnalogMultiVoiceEngine*> engines_;
    TRenderPool& pool_;
    const TBesideWork* beside_;
    std::vector<std::unique_ptr<int32_t[][2]>> sums_;   // a block of each part's sums

    // Shared by the threads during a block, under mutex_.
    std::mutex mutex_;
    std::vector<TChain> chains_;   // the parts'
    bool besideBusy_ = false;
    // Measured costs, for comparing the work left: nanoseconds per group of lanes and frame of
    // a part (a part's voices outside its groups add a quarter of a group), and per frame of the
    // beside work.
    double groupFrameNs_ = 10.0;
    double besideFrameNs_ = 25.0;
};
