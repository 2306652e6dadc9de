#include "render_pool.h"

#include <algorithm>

namespace {

// A tick of the default piece keeps both cores busy for a fraction of a millisecond, so waiting
// threads spin first (a sleep and wake-up would cost as much as the work) and only then sleep.
constexpr int kSpinRounds = 4000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits while `value` equals `old`: spins, then sleeps on the atomic.
template <class T>
void AwaitChange(const std::atomic<T>& value, T old) {
    for (int i = 0; i < kSpinRounds; ++i) {
        if (value.load(std::memory_order_acquire) != old) return;
        Pause();
    }
    while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
}

constexpr size_t kLaneSumInts = size_t{kMaxTickFrames} * 2 * kMaxLanes;

}  // namespace

int TRenderPool::HardwareThreads() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

TRenderPool::TRenderPool(int threads) : ThreadCount(std::max(1, threads)), Parts(static_cast<size_t>(ThreadCount)) {
    for (TPart& p : Parts) {
        p.Sums = std::make_unique<int32_t[][2]>(kMaxTickFrames);
        p.LaneStorage = std::make_unique<int32_t[]>(kLaneSumInts + 16);
        const auto address = reinterpret_cast<uintptr_t>(p.LaneStorage.get());
        p.LaneSums = p.LaneStorage.get() + ((64 - address % 64) % 64) / sizeof(int32_t);
    }
    Workers.reserve(static_cast<size_t>(ThreadCount - 1));
    for (int part = 1; part < ThreadCount; ++part) Workers.emplace_back([this, part] { WorkerLoop(part); });
}

TRenderPool::~TRenderPool() {
    Stopping.store(true, std::memory_order_relaxed);
    Generation.fetch_add(1, std::memory_order_release);
    Generation.notify_all();
    for (std::thread& worker : Workers) worker.join();
}

void TRenderPool::Run(int32_t items, const TJob& job) {
    const uint32_t generation = LastGeneration + 1;
    LastGeneration = generation;
    Job = job;
    Work.store(uint64_t{generation} << 32 | static_cast<uint64_t>(std::clamp(items, 0, 65535)) << 16,
               std::memory_order_seq_cst);
    if (ThreadCount > 1) {
        Generation.store(generation, std::memory_order_release);
        Generation.notify_all();
    }
    TakeItems(0, generation);
    for (int32_t active = Active.load(std::memory_order_seq_cst); active != 0;
         active = Active.load(std::memory_order_seq_cst)) {
        AwaitChange(Active, active);
    }
}

void TRenderPool::TakeItems(int part, uint32_t generation) {
    // Announced before looking at the work word: either the caller of Run sees this thread
    // active and waits for it, or this thread sees the job exhausted (or replaced) and leaves.
    Active.fetch_add(1, std::memory_order_seq_cst);
    bool first = true;
    uint64_t word = Work.load(std::memory_order_seq_cst);
    for (;;) {
        const auto next = static_cast<uint32_t>(word & 0xffff);
        const auto items = static_cast<uint32_t>((word >> 16) & 0xffff);
        if (static_cast<uint32_t>(word >> 32) != generation || next >= items) break;
        if (!Work.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst)) continue;
        Job.Item(Job.Context, part, static_cast<int32_t>(next), first);
        first = false;
        word = Work.load(std::memory_order_seq_cst);
    }
    if (!first) {
        Job.Done(Job.Context, part);
        Parts[static_cast<size_t>(part)].Generation = generation;
    }
    if (Active.fetch_sub(1, std::memory_order_seq_cst) == 1) Active.notify_all();
}

void TRenderPool::WorkerLoop(int part) {
    uint32_t seen = Generation.load(std::memory_order_acquire);
    for (;;) {
        AwaitChange(Generation, seen);
        seen = Generation.load(std::memory_order_acquire);
        if (Stopping.load(std::memory_order_relaxed)) return;
        TakeItems(part, seen);
    }
}
