// How both vector kernels walk the groups of a tick: batches of up to four groups side by side,
// each chunk of a batch with the filter steps of every group running some frames ahead of their
// output steps (the filter's chain of dependent steps is the longest of a frame; four of them
// interleave with few registers live, the output steps find their inputs ready, and the
// independent output steps of earlier frames fill the filter chains' waits).
//
// Included by the Highway kernel once per instruction set, inside that set's namespace, and by
// the WebAssembly kernel inside its own; hence no include guard. FLUMBARRA_BATCH_INLINE must be
// the including kernel's forced-inline attribute.

// Groups rendered side by side at most (5, or 7 in two batches: slower), and frames of filter
// steps run ahead of their output steps (8 to 32 alike; 0, one frame's output right after its
// filter, is slowest).
constexpr int kBatchGroups = 4;
constexpr int32_t kLagFrames = 16;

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

// Runs `frames` frames of kGroups groups: filter(i, s) takes group i through frame s up to its
// filter and returns the filter's position; output(s, positions) takes the kGroups positions of
// frame s to the frame's samples, kLagFrames frames after their filter steps.
template <int kGroups, class Position, class Filter, class Output>
FLUMBARRA_BATCH_INLINE void RunPasses(int32_t frames, Filter&& filter, Output&& output) {
    constexpr int32_t kRing = 2 * kLagFrames;   // a power of 2 above kLagFrames
    Position positions[kRing][kGroups];
    const int32_t lead = std::min(kLagFrames, frames);
    int32_t s = 0;
    for (; s < lead; ++s) {
        for (int i = 0; i < kGroups; ++i) positions[s][i] = filter(i, s);
    }
    for (; s < frames; ++s) {
        Position* slot = positions[s & (kRing - 1)];
        for (int i = 0; i < kGroups; ++i) slot[i] = filter(i, s);
        output(s - kLagFrames, positions[(s - kLagFrames) & (kRing - 1)]);
    }
    for (int32_t t = frames - lead; t < frames; ++t) output(t, positions[t & (kRing - 1)]);
}
