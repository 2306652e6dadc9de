// The snapshot of what plays: the sound is the same with it published, it says what the grid
// and the voices hold at each tick, it follows a restart at the tick that takes it up, and the
// hand-over between two threads never gives a torn or an older snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "piece_exchange.h"
#include "play_snapshot.h"
#include "startup.h"

namespace {

struct TPlayer {
    std::unique_ptr<TFlumbarraSynth> Synth;
    std::unique_ptr<TPieceExchange> Exchange = std::make_unique<TPieceExchange>();
    std::unique_ptr<TPlaySnapshotPublisher> Publisher = std::make_unique<TPlaySnapshotPublisher>();

    TPlayer(int32_t seed, bool publish) : Synth(StartSynth(seed, {})) {
        Exchange->Attach(*Synth);
        if (publish) Publisher->Attach(*Synth, Exchange.get());
    }
    void Render(std::vector<int16_t>& out, int buffers) {
        for (int b = 0; b < buffers; ++b) {
            const size_t at = out.size();
            out.resize(at + size_t{2} * kFillFrames);
            Synth->Engine.Render(out.data() + at, kFillFrames);
        }
    }
};

}  // namespace

TEST(PlaySnapshot, TheSoundIsBitExactWithSnapshotsPublished) {
    // Restarts included: the publisher sits after the exchange in the tick. One player at a
    // time, as both draw from the one generator.
    std::vector<int16_t> plain, watched;
    for (bool publish : {false, true}) {
        TPlayer p(42, publish);
        std::vector<int16_t>& out = publish ? watched : plain;
        p.Render(out, 150);
        p.Exchange->ComposeRestart({{11, 2, 7}, 4});
        p.Render(out, 150);
        p.Publisher->Snapshots().Newest();
    }
    ASSERT_EQ(plain.size(), watched.size());
    EXPECT_TRUE(plain == watched);
}

TEST(PlaySnapshot, SaysTickStepPositionLevelsAndThePieceOfEachTick) {
    TPlayer p(7, true);
    TPlaySnapshots& snapshots = p.Publisher->Snapshots();
    EXPECT_EQ(snapshots.Newest().Tick, -1);

    std::vector<int16_t> out;
    p.Render(out, 100);   // 102400 frames: ticks 0..55 begun
    const TPlaySnapshot& s = snapshots.Newest();
    EXPECT_EQ(s.Tick, 55);
    EXPECT_EQ(s.Step, 55);
    EXPECT_EQ(s.Frame, 55 * 1837);
    EXPECT_EQ(s.TickFrames, 1837);
    EXPECT_EQ(s.PieceSerial, 0u);
    // The voices, as the engine holds them when the tick begins: this thread renders, so
    // they may be compared directly.
    int32_t sounding = 0;
    for (int v = 0; v < kVoiceCount; ++v) {
        const TAnalogVoice& voice = p.Synth->Engine.Voices[v];
        sounding += !voice.Silent;
        EXPECT_EQ(s.Level[v], voice.Silent ? 0.0f : voice.AmpLevel) << v;
        EXPECT_EQ(s.Gate[v], !voice.Silent && voice.AmpStage != 2) << v;
    }
    EXPECT_EQ(s.Sounding, sounding);
    EXPECT_GT(sounding, 0);

    // A restart: the snapshot of the tick that takes it up names the new piece and step 0.
    p.Exchange->ComposeRestart({{3, 3, 3}, 1});
    EXPECT_EQ(p.Exchange->LastComposedSerial(), 1u);
    p.Synth->Engine.Render(out.data(), 1);   // frame 102400 is in tick 55: nothing new
    EXPECT_EQ(snapshots.Newest().Tick, 55);
    p.Synth->Engine.Render(out.data(), 3000);   // ticks 56, 57 (from frames 102872, 104709)
    const TPlaySnapshot& after = snapshots.Newest();
    EXPECT_EQ(after.Tick, 57);
    EXPECT_EQ(after.PieceSerial, 1u);
    EXPECT_EQ(after.Step, 1);
}

TEST(PlaySnapshot, TheHandOverBetweenTwoThreadsIsNeverTornNorOlder) {
    // The writer fills every field from one number; the reader checks they agree and never go
    // back. Under ThreadSanitizer this also shows the hand-over free of data races.
    auto snapshots = std::make_unique<TPlaySnapshots>();
    constexpr int64_t kWrites = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int64_t n = 0; n < kWrites; ++n) {
            snapshots->Publish([n](TPlaySnapshot& s) {
                s.Tick = n;
                s.Frame = n * 3;
                s.Step = static_cast<int32_t>(n & 16383);
                for (int v = 0; v < kVoiceCount; ++v) {
                    s.Level[v] = static_cast<float>(n % 1000);
                    s.Gate[v] = static_cast<uint8_t>(n & 1);
                }
            });
        }
        done.store(true, std::memory_order_release);
    });
    int64_t last = -1, reads = 0, torn = 0;
    while (true) {
        const bool finished = done.load(std::memory_order_acquire);
        const TPlaySnapshot& s = snapshots->Newest();
        ASSERT_GE(s.Tick, last);
        last = s.Tick;
        ++reads;
        bool same = s.Tick < 0 || (s.Frame == s.Tick * 3 && s.Step == (s.Tick & 16383));
        for (int v = 0; v < kVoiceCount && s.Tick >= 0; ++v)
            same = same && s.Level[v] == static_cast<float>(s.Tick % 1000) && s.Gate[v] == (s.Tick & 1);
        torn += !same;
        if (finished) break;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(last, kWrites - 1);   // the newest is always there to take
    EXPECT_GT(reads, 1);
}
