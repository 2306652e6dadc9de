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
                             TSessionLog& log, const std::vector<TRestartRequest>& schedule = {}) {
    auto synth = CreateSynth();
    ComposeStartPiece(*synth, seed, start);
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*synth);
    exchange->Schedule(schedule);
    auto ring = std::make_unique<TSessionEventRing>();
    log.Begin(std::to_string(seed), seed, start);
    log.Scheduled(schedule);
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

// A saved session played again in the window: its restarts come from the exchange's schedule.
// Played through, it is the record's render; a click part way cancels the restarts still to
// come, and the new record still renders what was heard.
TEST(SessionReplay, AScheduleIsTheRecordAndAClickDuringItIsKeptExactly) {
    const std::vector<TRestartRequest> schedule = {
        {10, {{1, 2, 3}, 2}, {}}, {25, {{7, 7, 7}, 4}, {{{2, 2, 2}, 1}}}, {40, {{3, 3, 3}, 3}, {}}, {55, {{5, 5, 5}, 1}, {}}};
    const TSessionRecord original{1, "x", "5", 5, {{5, 3, 2}, 3}, schedule, int64_t{120} * kFillFrames, {}};
    auto reference = std::make_unique<TRenderSession>(original);
    std::vector<int16_t> expected(size_t{2} * original.Frames);
    reference->Fill(expected.data(), original.Frames);

    TSessionLog played;
    EXPECT_TRUE(LiveRun(5, original.Settings, 120, {}, false, played, schedule) == expected);
    ASSERT_EQ(played.Record().Restarts.size(), 4u);
    EXPECT_EQ(played.Record().Restarts[1].Superseded.size(), 1u);

    TSessionLog clicked;   // a click at fill 50 (tick 27): the restarts at ticks 40 and 55 never happen
    const std::vector<int16_t> heard = LiveRun(5, original.Settings, 120, {{50, {{9, 9, 9}, 2}}}, false, clicked, schedule);
    const TSessionRecord& record = clicked.Record();
    ASSERT_EQ(record.Restarts.size(), 3u);
    EXPECT_EQ(record.Restarts[2].Superseded.size(), 2u);   // the two scheduled restarts it cancelled
    auto replay = std::make_unique<TRenderSession>(*ParseSessionRecord(SessionRecordText(record)).Record);
    std::vector<int16_t> rendered(heard.size());
    replay->Fill(rendered.data(), record.Frames);
    EXPECT_TRUE(rendered == heard);
    EXPECT_FALSE(rendered == expected);
}

// Gaps in the output, told at the start of a fill as frames back from what was handed out: the
// record keeps where each was lost in frames heard, and its replay is the run with the frames
// never heard left out (a gap that joined exactly leaves every sample as it was), restarts
// taken up inside skipped frames included.
TEST(SessionReplay, TheFramesAGapSkippedAreLeftOutOfTheReplay) {
    const std::vector<TRestartRequest> schedule = {{4, {{1, 2, 3}, 2}, {}}, {9, {{7, 7, 7}, 4}, {}}};
    const int fills = 40;
    struct TGapAt {
        int Fill;
        int64_t Back, Skipped;
    };
    // Lost mid-buffer; joined exactly; lost with more than a buffer never heard (a restart at
    // tick 9, frame 16533, among them).
    const TGapAt gaps[] = {{5, 1500, 700}, {12, 300, 0}, {20, 3500, 3000}};
    TSessionLog log;
    log.Begin("5", 5, {{5, 3, 2}, 3});
    log.Scheduled(schedule);
    TRenderSession live(5, {{5, 3, 2}, 3}, schedule);
    auto ring = std::make_unique<TSessionEventRing>();
    live.ReportTo(ring.get());
    std::vector<int16_t> all(size_t{2} * kFillFrames * fills);
    for (int f = 0; f < fills; ++f) {
        for (const TGapAt& g : gaps)
            if (g.Fill == f) ring->Push(GapEvent(live.Synth().Engine.PlayPos, g.Back, g.Skipped, 0.25));
        live.Fill(all.data() + size_t{2} * kFillFrames * f, kFillFrames);
        TSessionEvent handed;
        handed.Frames = live.Synth().Engine.PlayPos;
        ring->Push(handed);
        for (TSessionEvent e; ring->Pop(e);) log.Take(e);
    }
    std::vector<int16_t> heard;
    int64_t from = 0;
    for (const TGapAt& g : gaps) {
        const int64_t lost = int64_t{g.Fill} * kFillFrames - g.Back;
        heard.insert(heard.end(), all.begin() + 2 * from, all.begin() + 2 * lost);
        from = lost + g.Skipped;
    }
    heard.insert(heard.end(), all.begin() + 2 * from, all.end());

    const TSessionRecord& record = log.Record();
    ASSERT_EQ(record.Gaps.size(), 3u);
    EXPECT_EQ(record.Gaps[0].Heard, 5 * 1024 - 1500);
    EXPECT_EQ(record.Gaps[1].Heard, 12 * 1024 - 300 - 700);
    EXPECT_EQ(record.Gaps[2].Heard, 20 * 1024 - 3500 - 700);
    EXPECT_EQ(record.Gaps[2].Skipped, 3000);
    EXPECT_EQ(record.Gaps[1].Seconds, 0.25);
    EXPECT_EQ(HeardFrames(record), int64_t{fills} * kFillFrames - 3700);
    const TSessionReadResult read = ParseSessionRecord(SessionRecordText(record));
    ASSERT_TRUE(read.Record) << read.Error;
    auto replay = std::make_unique<TRenderSession>(*read.Record);
    std::vector<int16_t> rendered(heard.size());
    replay->Fill(rendered.data(), HeardFrames(*read.Record));
    EXPECT_TRUE(rendered == heard);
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
