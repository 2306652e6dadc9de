// Days of play: what changes only after hours of output. The counters pass 2^31 frames after
// 13.5 hours and 2^32 after 27 hours; the grid wraps every 16384 ticks (11 min 22 s). Both are
// reached here by starting just below them, and the music must be the same as without.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "piece_exchange.h"
#include "startup.h"

namespace {

constexpr int64_t kTickFrames = 1837;   // tempo 90 at 44100 Hz

// A run of the live path without the device: buffers of 1024 frames, and a restart composed on
// the "window's side" before the buffers listed, taken up by the exchange at the next tick.
struct TPlayedRun {
    std::vector<int16_t> Samples;
    int64_t Ticks = 0;
};

struct TTickCount {
    TPieceExchange* Exchange;
    int64_t Count = 0;
    void Tick() {
        ++Count;
        Exchange->Tick();
    }
};

TPlayedRun PlayWithRestarts(int64_t startFrame, int buffers, const std::vector<int>& restartBefore) {
    auto synth = StartSynth(11, TComposerSettings{});
    synth->Engine.PlayPos = synth->Engine.RenderPos = startFrame;
    TPieceExchange exchange;
    exchange.Attach(*synth);
    TTickCount ticks{&exchange};
    synth->Engine.OnTick = TEvent::Bind<&TTickCount::Tick>(&ticks);

    const TComposerSettings settings[] = {{{1, 1, 1}, 1}, {{11, 11, 11}, 4}, {{7, 2, 9}, 2}};
    TPlayedRun run;
    run.Samples.resize(size_t{2} * kFillFrames * buffers);
    size_t next = 0;
    for (int b = 0; b < buffers; ++b) {
        if (next < restartBefore.size() && restartBefore[next] == b) {
            exchange.ComposeRestart(settings[next % 3]);
            ++next;
        }
        synth->Engine.Render(run.Samples.data() + size_t{2} * kFillFrames * b, kFillFrames);
    }
    run.Ticks = ticks.Count;
    return run;
}

}  // namespace

// Restarts on both sides of each counter wrap give the same samples and the same ticks as the
// same restarts made at the same buffers from frame 0.
TEST(DaysOfPlay, RestartsAcrossTheCounterWrapsPlayAsFromTheStart) {
    const int buffers = 40;                          // 40960 frames, about 22 ticks
    const std::vector<int> restartBefore = {3, 9, 10, 25};
    const TPlayedRun reference = PlayWithRestarts(0, buffers, restartBefore);
    // Start points chosen so the wrap falls inside the run, between two of the restarts.
    for (int64_t wrap : {int64_t{1} << 31, int64_t{1} << 32}) {
        // The wrap falls inside buffer 9: the restarts before buffers 9 and 10 straddle it.
        const int64_t start = wrap - 10 * kFillFrames + 1;
        const TPlayedRun run = PlayWithRestarts(start, buffers, restartBefore);
        EXPECT_EQ(run.Ticks, reference.Ticks) << wrap;
        EXPECT_TRUE(run.Samples == reference.Samples) << "samples differ around the wrap at " << wrap;
    }
}

// The grid plays step 0 again after 16384 ticks, in the same columns as at the start, and a
// restart taken up just before, at or after the wrap starts its piece at step 0 again.
TEST(DaysOfPlay, GridWrapsEvery16384TicksAndRestartsRewindAcrossIt) {
    auto synth = StartSynth(5, TComposerSettings{});
    TPieceExchange exchange;
    exchange.Attach(*synth);
    TAnalogMultiVoiceEngine& engine = synth->Engine;

    // What a column does to the voices: per track, the pitch it starts or -1 for a release.
    auto columnPlayed = [&]() {
        std::vector<int32_t> column(kVoiceCount, 0);
        for (int v = 0; v < kVoiceCount; ++v) {
            if (engine.Voices[v].NoteOn) column[v] = engine.Voices[v].OscStep;
            else if (engine.Voices[v].NoteOff) column[v] = -1;
            engine.Voices[v].NoteOn = engine.Voices[v].NoteOff = false;   // as the renderer takes them up
        }
        return column;
    };
    // The columns of a piece, step by step, from its list of cells.
    auto columnsOf = [](const TPiece& piece) {
        std::vector<std::vector<int32_t>> columns(kStepCount, std::vector<int32_t>(kVoiceCount, 0));
        for (int i = 0; i < piece.Count; ++i) {
            const TStepCellWrite& c = piece.Cells[i];
            columns[c.Step][c.Track] = c.Value > 1 ? c.Value : -1;
        }
        return columns;
    };

    // Ticks (counted from 0) before which a restart is composed: one pass in, then around the
    // wrap of the new piece's own grid (16384 ticks after it was taken up).
    const int64_t firstRestart = 16384 + 100;
    const std::vector<int64_t> restartAt = {firstRestart, firstRestart + 16383, firstRestart + 16383 + 16384,
                                            firstRestart + 16383 + 16384 + 16385};
    const int64_t total = restartAt.back() + 20000;
    size_t next = 0;
    int64_t takenUpAt = 0;
    auto columns = columnsOf(exchange.Current());
    int64_t mismatches = 0;
    for (int64_t tick = 0; tick < total; ++tick) {
        if (next < restartAt.size() && restartAt[next] == tick) {
            exchange.ComposeRestart(TComposerSettings{{int32_t(3 + next), 2, 4}, int32_t(1 + next % 4)});
            takenUpAt = tick;
            ++next;
        }
        exchange.Tick();   // what the engine's OnTick does
        if (takenUpAt == tick && tick > 0) columns = columnsOf(exchange.Current());
        const int32_t step = static_cast<int32_t>((tick - takenUpAt) % kStepCount);
        if (columnPlayed() != columns[step] && ++mismatches < 5) {
            ADD_FAILURE() << "tick " << tick << " did not play step " << step;
        }
        if (tick == restartAt[0] - 1) {
            EXPECT_EQ(synth->Sequencer.Position, (tick + 1) % kStepCount);
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(next, restartAt.size());
}
