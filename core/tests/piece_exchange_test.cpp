#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "piece_exchange.h"
#include "startup.h"

namespace {

constexpr int32_t kTickFrames = 1837;   // tempo 90 at 44100 Hz

// The reference: RestartPiece called `times` times on the rendering thread, right before the
// sequencer plays tick number `at` (counted from 0).
struct TRestartInTick {
    TFlumbarraSynth* Synth;
    int64_t At;
    TComposerSettings Settings;
    int Times;
    int64_t Ticks = 0;

    void Tick() {
        if (Ticks++ == At) {
            for (int i = 0; i < Times; ++i) RestartPiece(*Synth, Settings);
        }
        Synth->Sequencer.Tick();
    }
};

std::vector<int16_t> RenderBuffers(TFlumbarraSynth& synth, int buffers, auto beforeEachBuffer) {
    std::vector<int16_t> out(size_t{2} * kFillFrames * buffers);
    for (int b = 0; b < buffers; ++b) {
        beforeEachBuffer();
        synth.Engine.Render(out.data() + size_t{2} * kFillFrames * b, kFillFrames);
    }
    return out;
}

// Every cell of the grid is the piece's or 0: the grid holds this piece and nothing else.
void ExpectGridHoldsOnly(const TEasySequencer& sequencer, const TPiece& piece) {
    auto expected = std::make_unique<TEasySequencer>();
    WritePiece(*expected, piece);
    int64_t differing = 0;
    for (int t = 0; t < kTrackCount; ++t)
        for (int s = 0; s < kStepCount; ++s) differing += sequencer.Steps[t][s] != expected->Steps[t][s];
    EXPECT_EQ(differing, 0);
}

}  // namespace

TEST(PieceExchange, SameSamplesAsRestartPieceBetweenTheSameTwoTicks) {
    const struct {
        int32_t seed;
        int64_t at;                    // the tick before which the restart takes effect
        TComposerSettings restart;     // settings read by the restart
        int times;                     // restarts made before that tick
    } cases[] = {
        {42, 5, {}, 1},                        // unchanged settings: a different piece
        {0, 3, {{1, 1, 1}, 1}, 1},             // fewer tracks than the piece it replaces
        {7, 6, {{11, 11, 11}, 4}, 1},          // more tracks, the largest multipliers
        {-3, 4, {{2, 9, 4}, 2}, 2},            // two clicks within one tick: the last one counts
        {1, 0, {}, 1},                         // before the very first tick
    };
    const int buffers = 24;                    // about 13 ticks
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", tick " << c.at);

        auto reference = StartSynth(c.seed, {});
        TRestartInTick hook{reference.get(), c.at, c.restart, c.times};
        reference->Engine.OnTick = TEvent::Bind<&TRestartInTick::Tick>(&hook);
        const std::vector<int16_t> expected = RenderBuffers(*reference, buffers, [] {});

        auto synth = StartSynth(c.seed, {});
        auto exchange = std::make_unique<TPieceExchange>();
        exchange->Attach(*synth);
        bool composed = false;
        const std::vector<int16_t> actual = RenderBuffers(*synth, buffers, [&] {
            // A 1024-frame buffer fires at most one tick: once `at` ticks have been mixed,
            // the next tick is the one the reference restarts before.
            if (composed) {
                // Taken up by the tick it was meant for, not later.
                EXPECT_EQ(exchange->Pending(), synth->Engine.RenderPos / kTickFrames <= c.at);
                return;
            }
            if (synth->Engine.RenderPos / kTickFrames != c.at) return;
            for (int i = 0; i < c.times; ++i) exchange->ComposeRestart(c.restart);
            EXPECT_TRUE(exchange->Pending());
            composed = true;
        });
        ASSERT_TRUE(composed);

        EXPECT_EQ(actual, expected);
        EXPECT_EQ(synth->Composer.Generator.GeneratorSeed, reference->Composer.Generator.GeneratorSeed);
        EXPECT_EQ(synth->Composer.TrackCursor, 28 * c.restart.Chorus);
        EXPECT_EQ(synth->Sequencer.Position, reference->Sequencer.Position);
        ExpectGridHoldsOnly(synth->Sequencer, exchange->Current());
        ExpectGridHoldsOnly(reference->Sequencer, exchange->Current());
    }
}

TEST(PieceExchange, ApplyOnTheWindowThreadWhenNothingRenders) {
    auto synth = StartSynth(42, {});
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*synth);
    EXPECT_FALSE(exchange->ApplyPending());
    ExpectGridHoldsOnly(synth->Sequencer, synth->Piece);

    synth->Sequencer.Position = 100;
    exchange->ComposeRestart({{3, 3, 3}, 2});
    ExpectGridHoldsOnly(synth->Sequencer, synth->Piece);   // the grid is untouched until applied
    EXPECT_EQ(synth->Sequencer.Position, 100);
    ASSERT_TRUE(exchange->ApplyPending());
    EXPECT_FALSE(exchange->ApplyPending());
    EXPECT_EQ(synth->Sequencer.Position, 0);
    EXPECT_EQ(exchange->Current().Count, 2688 * 2);
    ExpectGridHoldsOnly(synth->Sequencer, exchange->Current());
    for (const TAnalogVoice& voice : synth->Engine.Voices) EXPECT_TRUE(voice.Silent);
}

// The rendering thread ticks flat out while the window's thread restarts with changing
// settings. Afterwards the grid holds exactly the last piece composed, nothing of the others.
TEST(PieceExchange, RestartsWhileAnotherThreadRenders) {
    auto synth = StartSynth(5, {});
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*synth);

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<int16_t> buffer(2 * kFillFrames);
        while (!stop.load(std::memory_order_relaxed)) synth->Engine.Render(buffer.data(), kFillFrames);
    });

    uint32_t lastSeed = 0;
    TComposerSettings last;
    for (int i = 0; i < 40; ++i) {
        last = {{1 + i % 11, 1 + (i * 7) % 11, 1 + (i * 5) % 11}, 1 + i % 4};
        lastSeed = synth->Composer.Generator.GeneratorSeed;
        exchange->ComposeRestart(last);
        // Every other restart follows the previous one at once, before it can be taken up.
        if (i % 2 == 1) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (exchange->Pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            ASSERT_FALSE(exchange->Pending());
        }
    }
    stop = true;
    audio.join();

    TFractalComposer composer;
    auto lastPiece = std::make_unique<TPiece>();
    composer.Generator.GeneratorSeed = lastSeed;
    ComposePiece(composer, last, *lastPiece);
    ASSERT_EQ(exchange->Current().Count, lastPiece->Count);
    for (int32_t i = 0; i < lastPiece->Count; ++i) {
        const TStepCellWrite& a = exchange->Current().Cells[i];
        const TStepCellWrite& b = lastPiece->Cells[i];
        ASSERT_TRUE(a.Track == b.Track && a.Step == b.Step && a.Value == b.Value) << "cell " << i;
    }
    ExpectGridHoldsOnly(synth->Sequencer, *lastPiece);
}

// A piece composed elsewhere from the same generator state (here by a composer of its own, as
// the browser's page composes in its own copy of the core) and offered plays exactly as the
// piece ComposeRestart composes in place; a count beyond the capacity offers nothing.
TEST(PieceExchange, OfferedPieceEqualsTheOneComposedInPlace) {
    const TComposerSettings settings{{11, 3, 2}, 4};
    auto composedSynth = StartSynth(42, {});
    auto composed = std::make_unique<TPieceExchange>();
    composed->Attach(*composedSynth);
    auto offeredSynth = StartSynth(42, {});
    auto offered = std::make_unique<TPieceExchange>();
    offered->Attach(*offeredSynth);

    composed->ComposeRestart(settings);
    auto piece = std::make_unique<TPiece>();
    TFractalComposer elsewhere;   // the page's copy: its own generator, started from the same seed
    elsewhere.Generator = StartSynth(42, {})->Composer.Generator;
    ComposeRestartPiece(elsewhere, settings, *piece);
    EXPECT_TRUE(offered->OfferRestart(*piece));
    EXPECT_TRUE(offered->Pending());

    EXPECT_EQ(RenderBuffers(*offeredSynth, 24, [] {}), RenderBuffers(*composedSynth, 24, [] {}));
    ExpectGridHoldsOnly(offeredSynth->Sequencer, composed->Current());

    piece->Count = kMaxPieceCells + 1;
    EXPECT_FALSE(offered->OfferRestart(*piece));
    EXPECT_FALSE(offered->Pending());
}
