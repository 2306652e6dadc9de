// The rendering path allocates nothing: every allocation in this test binary is counted, and a
// stretch of steady rendering, restarts taken up at a tick included, must add none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "piece_exchange.h"
#include "play_snapshot.h"
#include "startup.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(NoAllocation, RenderAllocatesNothing) {
    auto synth = StartSynth(9, TComposerSettings{{11, 11, 11}, 4});
    std::vector<int16_t> buffer(2 * kFillFrames);
    synth->Engine.Render(buffer.data(), kFillFrames);   // first call outside the count
    const long before = g_allocations.load();
    for (int i = 0; i < 200; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
    RestartPiece(*synth, TComposerSettings{{2, 3, 4}, 2});
    for (int i = 0; i < 50; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
    EXPECT_EQ(g_allocations.load() - before, 0);
}

TEST(NoAllocation, PublishingSnapshotsAllocatesNothing) {
    auto synth = StartSynth(9, TComposerSettings{{11, 11, 11}, 4});
    auto exchange = std::make_unique<TPieceExchange>();
    auto publisher = std::make_unique<TPlaySnapshotPublisher>();
    exchange->Attach(*synth);
    publisher->Attach(*synth, exchange.get());
    std::vector<int16_t> buffer(2 * kFillFrames);
    synth->Engine.Render(buffer.data(), kFillFrames);
    exchange->ComposeRestart(TComposerSettings{{2, 3, 4}, 2});
    const long before = g_allocations.load();
    for (int i = 0; i < 100; ++i) {
        synth->Engine.Render(buffer.data(), kFillFrames);
        publisher->Snapshots().Newest();
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
}
