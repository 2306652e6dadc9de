// How both vector kernels walk the groups of a tick: batches of up to four groups side by side,
// and each chunk of a batch in passes that run the filter steps of every group ahead of their
// output steps (the filter's chain of dependent steps is the longest of a frame; four of them
// interleave with few registers live, and the output steps find their inputs ready).
//
// Included by the Highway kernel once per instruction set, inside that set's namespace, and by
// the WebAssembly kernel inside its own; hence no include guard. FLUMBARRA_BATCH_INLINE must be
// the including kernel's forced-inline attribute.

// Groups rendered side by side at most, and frames of filter steps run ahead of their output steps.
constexpr int kBatchGroups = 4;
constexpr int32_t kPassFrames = 64;

// Calls batch(first, count) for batches of groups [firstGroup, endGroup) of at most
// kBatchGroups, as even as possible (10 groups go as 4, 3, 3): one group alone, whose filter's
// latency shows, only when there is one.
template <class Batch>
FLUMBARRA_BATCH_INLINE void ForEachBatch(int32_t firstGroup, int32_t endGroup, Batch&& batch) {
    for (int32_t g = firstGroup; g < endGroup;) {
        const int32_t left = endGroup - g;
        const int32_t batches = (left + kBatchGroups - 1) / kBatchGroups;
        const auto count = static_cast<int>((left + batches - 1) / batches);
        batch(g, count);
        g += count;
    }
}

// Calls Chunk::Run<kLfo, kGroups>(args...) for count = kGroups (1..kBatchGroups) and lfo = kLfo.
template <class Chunk, class... Args>
FLUMBARRA_BATCH_INLINE void RunBatch(int count, bool lfo, Args&... args) {
    switch (count) {
        case 1: lfo ? Chunk::template Run<true, 1>(args...) : Chunk::template Run<false, 1>(args...); break;
        case 2: lfo ? Chunk::template Run<true, 2>(args...) : Chunk::template Run<false, 2>(args...); break;
        case 3: lfo ? Chunk::template Run<true, 3>(args...) : Chunk::template Run<false, 3>(args...); break;
        default: lfo ? Chunk::template Run<true, 4>(args...) : Chunk::template Run<false, 4>(args...); break;
    }
}

// Runs `frames` frames of kGroups groups in passes of kPassFrames: filter(i, s) takes group i
// through frame s up to its filter and returns the filter's position; output(s, positions)
// takes the kGroups positions of frame s to the frame's samples. kInterleave: each pass's
// filter steps go frame by frame beside the previous pass's output steps, which fill the waits
// of the filter's chain where few groups run side by side (with four, the two steps' values
// no longer fit the registers); otherwise each pass's output steps follow its filter steps.
template <int kGroups, class Position, bool kInterleave, class Filter, class Output>
FLUMBARRA_BATCH_INLINE void RunPasses(int32_t frames, Filter&& filter, Output&& output) {
    Position positions[kInterleave ? 2 : 1][kPassFrames][kGroups];
    int32_t pendingStart = 0, pendingFrames = 0;   // the pass whose output steps wait (interleaved)
    int current = 0;
    for (int32_t passStart = 0; passStart < frames; passStart += kPassFrames) {
        const int32_t passFrames = std::min(kPassFrames, frames - passStart);
        Position(*filtered)[kGroups] = positions[current];
        if constexpr (kInterleave) {
            // Only the last pass may be shorter: the pending one has at least passFrames frames.
            const Position(*pending)[kGroups] = positions[current ^ 1];
            for (int32_t s = 0; s < passFrames; ++s) {
                for (int i = 0; i < kGroups; ++i) filtered[s][i] = filter(i, passStart + s);
                if (s < pendingFrames) output(pendingStart + s, pending[s]);
            }
            for (int32_t s = passFrames; s < pendingFrames; ++s) output(pendingStart + s, pending[s]);
            pendingStart = passStart;
            pendingFrames = passFrames;
            current ^= 1;
        } else {
            for (int32_t s = 0; s < passFrames; ++s) {
                for (int i = 0; i < kGroups; ++i) filtered[s][i] = filter(i, passStart + s);
            }
            for (int32_t s = 0; s < passFrames; ++s) output(passStart + s, filtered[s]);
        }
    }
    for (int32_t s = 0; s < pendingFrames; ++s) output(pendingStart + s, positions[current ^ 1][s]);
}
