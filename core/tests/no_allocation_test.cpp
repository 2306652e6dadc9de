// The rendering path allocates nothing: every allocation in this test binary is counted, and a
// stretch of steady rendering, restarts taken up at a tick included, must add none.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "piece_exchange.h"
#include "play_snapshot.h"
#include "startup.h"

namespace {
// Constant-initialised, so it is ready even for allocations made while other globals are being
// constructed. It is never reset: each test takes the difference between two readings.
std::atomic<long> g_allocations{0};

// Counts the request whether or not malloc succeeds, and hands a null result back so that each
// operator can choose between throwing and returning it.
void* Counted(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which OrThrow would take for exhausted memory, so a zero-byte
    // request asks for one byte.
    return std::malloc(size ? size : 1);
}
void* CountedAligned(std::size_t size, std::align_val_t align) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto alignment = static_cast<std::size_t>(align);
    // C11 asks that aligned_alloc be given a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128, and 0 bytes become 64.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
    return std::aligned_alloc(alignment, rounded);
}
// Turns null into the exception that the throwing forms of new must raise. The nothrow forms
// bypass it and return the null.
void* OrThrow(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// Every replaceable allocation function counts: plain and array, nothrow, and over-aligned.
void* operator new(std::size_t size) { return OrThrow(Counted(size)); }
void* operator new[](std::size_t size) { return OrThrow(Counted(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return OrThrow(CountedAligned(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return OrThrow(CountedAligned(size, align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return CountedAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return CountedAligned(size, align);
}
// Memory from malloc and from aligned_alloc alike goes back through free, so every form of delete
// can ignore its size and alignment arguments. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {
// An alignment of 64 is above the usual default of new, which makes the compiler choose the
// align_val_t overloads for this type.
struct alignas(64) TOverAligned {
    char Bytes[64];
};
void* volatile g_escaped = nullptr;   // keeps each allocation below from being folded away
}  // namespace

// The counter sees every form of allocation the code under test might use.
TEST(NoAllocation, EveryFormOfNewIsCounted) {
    const struct {
        const char* Form;
        void (*Allocate)();
    } forms[] = {
        {"new", [] { g_escaped = new int(1); delete static_cast<int*>(g_escaped); }},
        {"new[]", [] { g_escaped = new int[3]; delete[] static_cast<int*>(g_escaped); }},
        {"nothrow new", [] { g_escaped = new (std::nothrow) int(1); delete static_cast<int*>(g_escaped); }},
        {"nothrow new[]", [] { g_escaped = new (std::nothrow) int[3]; delete[] static_cast<int*>(g_escaped); }},
        {"aligned new", [] { g_escaped = new TOverAligned; delete static_cast<TOverAligned*>(g_escaped); }},
        {"aligned new[]", [] { g_escaped = new TOverAligned[2]; delete[] static_cast<TOverAligned*>(g_escaped); }},
        {"aligned nothrow new",
         [] { g_escaped = new (std::nothrow) TOverAligned; delete static_cast<TOverAligned*>(g_escaped); }},
        {"aligned nothrow new[]",
         [] { g_escaped = new (std::nothrow) TOverAligned[2]; delete[] static_cast<TOverAligned*>(g_escaped); }},
    };
    for (const auto& form : forms) {
        const long before = g_allocations.load();
        form.Allocate();
        // Exactly 1 also rules out a form that counts twice by passing through another counting
        // form.
        EXPECT_EQ(g_allocations.load() - before, 1) << form.Form;
    }
}

TEST(NoAllocation, RenderAllocatesNothing) {
    // Building the synth and the buffer allocates, so both are done before the first reading.
    auto synth = StartSynth(9, TComposerSettings{{11, 11, 11}, 4});
    std::vector<int16_t> buffer(2 * kFillFrames);
    synth->Engine.Render(buffer.data(), kFillFrames);   // first call outside the count
    const long before = g_allocations.load();
    for (int i = 0; i < 200; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
    // The restart lies between the two readings, so composing the new piece and writing it to the
    // grid must not allocate either.
    RestartPiece(*synth, TComposerSettings{{2, 3, 4}, 2});
    for (int i = 0; i < 50; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
    EXPECT_EQ(g_allocations.load() - before, 0);
}

TEST(NoAllocation, PublishingSnapshotsAllocatesNothing) {
    auto synth = StartSynth(9, TComposerSettings{{11, 11, 11}, 4});
    auto exchange = std::make_unique<TPieceExchange>();
    auto publisher = std::make_unique<TPlaySnapshotPublisher>();
    exchange->Attach(*synth);
    // Attached after the exchange, so that within a tick a pending restart is taken up before the
    // snapshot is filled.
    publisher->Attach(*synth, exchange.get());
    std::vector<int16_t> buffer(2 * kFillFrames);
    synth->Engine.Render(buffer.data(), kFillFrames);
    // Composed before the reading, so only its take-up is measured. With 1024-frame buffers and
    // 1837 frames a tick, tick 1 falls in the first counted buffer.
    exchange->ComposeRestart(TComposerSettings{{2, 3, 4}, 2});
    const long before = g_allocations.load();
    for (int i = 0; i < 100; ++i) {
        synth->Engine.Render(buffer.data(), kFillFrames);
        // Taking the newest snapshot each round puts the reader's side of the hand-over under the
        // count as well.
        publisher->Snapshots().Newest();
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
}
