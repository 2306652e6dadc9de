// Worker threads that share the voices of each tick in offline rendering. Owned by whoever asks
// for it (the offline renderer, a test, a benchmark) and lent to an engine through its Pool
// field; the live program never makes one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "fast_voice_lanes.h"
#include "multi_voice_engine.h"

class TRenderPool {
public:
    // One job: items are handed out one at a time to whichever thread asks first.
    struct TJob {
        void (*Item)(void* context, int part, int32_t item, bool first) = nullptr;   // first: the part's first item
        void (*Done)(void* context, int part) = nullptr;   // a part that ran items has no more to take
        void* Context = nullptr;
    };

    // `threads` in total, the calling thread included; below 1 means 1. Threads are started
    // here and joined by the destructor; nothing is allocated after construction.
    explicit TRenderPool(int threads);
    ~TRenderPool();
    TRenderPool(const TRenderPool&) = delete;
    TRenderPool& operator=(const TRenderPool&) = delete;

    int Threads() const { return ThreadCount; }

    // Runs every item 0..items-1 (at most 65535) exactly once, on the calling thread (the first part)
    // and on the workers, and returns when all are done. A worker that wakes too late to take an
    // item is not waited for, so a thread that the system keeps off a core does not hold the
    // tick up. Not re-entrant.
    void Run(int32_t items, const TJob& job);

    // Whether part `part` ran items in the last Run (then its Done was called).
    bool TookPart(int part) const { return Parts[static_cast<size_t>(part)].Generation == LastGeneration; }

    // Per-part buffers: a tick of left/right sums, and a tick of sums per lane
    // (kMaxTickFrames * 2 * kMaxLanes, 64-byte aligned).
    int32_t (*PartSums(int part))[2] { return Parts[static_cast<size_t>(part)].Sums.get(); }
    int32_t* LaneSums(int part) { return Parts[static_cast<size_t>(part)].LaneSums; }

    // Every core of the machine (at least 1).
    static int HardwareThreads();

private:
    struct TPart {
        std::unique_ptr<int32_t[][2]> Sums;
        std::unique_ptr<int32_t[]> LaneStorage;
        int32_t* LaneSums = nullptr;
        uint32_t Generation = 0;   // the last Run in which this part ran items
    };

    void WorkerLoop(int part);
    void TakeItems(int part, uint32_t generation);

    int ThreadCount = 1;
    std::vector<TPart> Parts;
    std::vector<std::thread> Workers;
    TJob Job;
    uint32_t LastGeneration = 0;
    // generation << 32 | items << 16 | next item: one word, so a late thread can never take an
    // item of a finished job.
    std::atomic<uint64_t> Work{0};
    std::atomic<uint32_t> Generation{0};   // bumped to wake the workers
    std::atomic<int32_t> Active{0};        // threads inside TakeItems
    std::atomic<bool> Stopping{false};
};
