#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "piece_exchange.h"
#include "session_log.h"
#include "render_session.h"
#include "startup.h"

namespace {

// The window's run without the window: fills of 1024 frames through the exchange, restarts
// composed between fills (two at once where `twice`), events drained into the log after each
// fill. Returns the samples heard and leaves the record in `log`.
std::vector<int16_t> LiveRun(int32_t seed, const TComposerSettings& start, int fills,
                             const std::vector<std::pair<int, TComposerSettings>>& clicks, bool twice,
                             TSessionLog& log) {
    auto synth = CreateSynth();
    ComposeStartPiece(*synth, seed, start);
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*synth);
    auto ring = std::make_unique<TSessionEventRing>();
    log.Begin(std::to_string(seed), seed, start);
    exchange->OnComposed = [&log](uint32_t n, const TComposerSettings& s) { log.Composed(n, s); };
    exchange->ReportTo(ring.get());

    std::vector<int16_t> heard(size_t{2} * kFillFrames * fills);
    size_t click = 0;
    for (int f = 0; f < fills; ++f) {
        for (; click < clicks.size() && clicks[click].first == f; ++click) {
            if (twice) exchange->ComposeRestart({{11, 11, 11}, 4});
            exchange->ComposeRestart(clicks[click].second);
        }
        synth->Engine.Render(heard.data() + size_t{2} * kFillFrames * f, kFillFrames);
        TSessionEvent frames;
        frames.Frames = synth->Engine.PlayPos;
        ring->Push(frames);
        for (TSessionEvent e; ring->Pop(e);) log.Take(e);
    }
    EXPECT_EQ(ring->DroppedCount(), 0u);
    return heard;
}

TEST(SessionReplay, TheRecordOfALiveRunRendersWhatWasHeardBitForBit) {
    const std::vector<std::pair<int, TComposerSettings>> clicks = {
        {3, {{5, 3, 2}, 1}}, {40, {{1, 2, 3}, 2}}, {43, {{7, 7, 7}, 4}}, {90, {{12, 0, 3}, 9}}};   // last: clamped
    for (bool twice : {false, true}) {
        TSessionLog log;
        const std::vector<int16_t> heard = LiveRun(42, {{5, 3, 2}, 3}, 120, clicks, twice, log);
        const TSessionRecord record = *ParseSessionRecord(SessionRecordText(log.Record())).Record;
        ASSERT_EQ(record.Restarts.size(), 4u);
        EXPECT_EQ(record.Frames, int64_t{120} * kFillFrames);
        EXPECT_EQ(record.Restarts[3].Settings.Harmonics[0], kMaxHarmonics);
        EXPECT_EQ(record.Restarts[0].Superseded.size(), twice ? 1u : 0u);

        auto replay = std::make_unique<TRenderSession>(record);
        std::vector<int16_t> rendered(heard.size());
        replay->Fill(rendered.data(), record.Frames);
        EXPECT_TRUE(rendered == heard) << (twice ? "with superseded restarts" : "one restart a click");
    }
}

TEST(SessionReplay, WithoutTheSupersededCompositionsTheReplayWouldDiffer) {
    TSessionLog log;
    const std::vector<int16_t> heard = LiveRun(7, {}, 60, {{10, {{5, 3, 2}, 3}}}, true, log);
    TSessionRecord record = log.Record();
    record.Restarts[0].Superseded.clear();
    auto replay = std::make_unique<TRenderSession>(record);
    std::vector<int16_t> rendered(heard.size());
    replay->Fill(rendered.data(), record.Frames);
    EXPECT_FALSE(rendered == heard);
}

}  // namespace
