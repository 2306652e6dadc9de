// Worker threads that share out items of work in offline rendering (a session's parts of the
// voices). Owned by whoever asks for it (the offline renderer, the window's export, a test, a
// benchmark) and lent to a TRenderSession; the live program never makes one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>


class TRenderPool {
public:
    // One job: items are handed out one at a time to whichever thread asks first.
    struct TJob {
        void (*Item)(void* context, int32_t item) = nullptr;
        void* Context = nullptr;
    };

    // `threads` in total, the calling thread included; below 1 means 1. Threads are started
    // here and joined by the destructor; nothing is allocated after construction.
    explicit TRenderPool(int threads);
    ~TRenderPool();
    TRenderPool(const TRenderPool&) = delete;
    TRenderPool& operator=(const TRenderPool&) = delete;

    int Threads() const { return ThreadCount; }

    // Runs every item 0..items-1 (at most 65535) exactly once, on the calling thread and on the
    // workers, and returns when all are done. A worker that wakes too late to take an
    // item is not waited for, so a thread that the system keeps off a core does not hold the
    // block up. Not re-entrant.
    void Run(int32_t items, const TJob& job);

    // Every core of the machine (at least 1).
    static int HardwareThreads();

private:
    void WorkerLoop(uint32_t seen);
    void TakeItems(uint32_t generation);

    int ThreadCount = 1;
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
