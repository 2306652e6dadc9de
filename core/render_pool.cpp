#include "render_pool.h"

#include <algorithm>

namespace {

// The threads meet a few hundred times a second (a session's block of parts), and the one that
// finishes first spins a while (a sleep and wake-up cost tens of microseconds) before it sleeps.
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

}  // namespace

int TRenderPool::HardwareThreads() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

TRenderPool::TRenderPool(int threads) : ThreadCount(std::max(1, threads)) {
    Workers.reserve(static_cast<size_t>(ThreadCount - 1));
    // The workers wait for a change from the generation at construction: a Run or the destructor
    // may come before a worker first looks.
    const uint32_t generation = Generation.load(std::memory_order_relaxed);
    for (int worker = 1; worker < ThreadCount; ++worker) Workers.emplace_back([this, generation] { WorkerLoop(generation); });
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
    TakeItems(generation);
    for (int32_t active = Active.load(std::memory_order_seq_cst); active != 0;
         active = Active.load(std::memory_order_seq_cst)) {
        AwaitChange(Active, active);
    }
}

void TRenderPool::TakeItems(uint32_t generation) {
    // Announced before looking at the work word: either the caller of Run sees this thread
    // active and waits for it, or this thread sees the job exhausted (or replaced) and leaves.
    Active.fetch_add(1, std::memory_order_seq_cst);
    uint64_t word = Work.load(std::memory_order_seq_cst);
    for (;;) {
        const auto next = static_cast<uint32_t>(word & 0xffff);
        const auto items = static_cast<uint32_t>((word >> 16) & 0xffff);
        if (static_cast<uint32_t>(word >> 32) != generation || next >= items) break;
        if (!Work.compare_exchange_weak(word, word + 1, std::memory_order_seq_cst)) continue;
        Job.Item(Job.Context, static_cast<int32_t>(next));
        word = Work.load(std::memory_order_seq_cst);
    }
    if (Active.fetch_sub(1, std::memory_order_seq_cst) == 1) Active.notify_all();
}

void TRenderPool::WorkerLoop(uint32_t seen) {
    for (;;) {
        AwaitChange(Generation, seen);
        seen = Generation.load(std::memory_order_acquire);
        if (Stopping.load(std::memory_order_relaxed)) return;
        TakeItems(seen);
    }
}
