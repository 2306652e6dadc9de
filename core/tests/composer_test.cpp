/*
 * Checks composed pieces from seed to grid. Compose runs the composer from a chosen generator
 * state and writes the result into a sequencer that has no engine, so nothing is played. The tests
 * then compare the list of cells, the grid and the composer's end state with recorded values or
 * with rules on structure and pitch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "startup.h"

namespace {

// Sequencer and piece live on the heap: the grid alone takes 256 x 16384 x 4 bytes, 16 MiB, too
// much for a usual stack.
struct TComposition {
    std::unique_ptr<TEasySequencer> Seq = std::make_unique<TEasySequencer>();
    std::unique_ptr<TPiece> Piece = std::make_unique<TPiece>();
    TFractalComposer Composer;
    uint32_t StateBefore = 0;
};

std::unique_ptr<TComposition> Compose(uint32_t seed, TComposerSettings settings) {
    auto c = std::make_unique<TComposition>();
    // The state is kept before composing, because ComposePiece moves GeneratorSeed on with its
    // draws.
    c->Composer.Generator.GeneratorSeed = c->StateBefore = seed;
    ComposePiece(c->Composer, settings, *c->Piece);
    WritePiece(*c->Seq, *c->Piece);
    return c;
}

// Draws made from `from` to reach `to` (walks the generator; at most `limit` steps).
int DrawsBetween(uint32_t from, uint32_t to, int limit = 100000) {
    // The state is compared before it is advanced, so equal ends give 0. Unsigned arithmetic wraps
    // at 2^32, and with this multiplier and increment no state recurs before all 2^32 are visited,
    // so the match found is unambiguous.
    for (int n = 0; n <= limit; ++n) {
        if (from == to) return n;
        from = from * 134775813u + 1u;
    }
    return -1;
}

}  // namespace

TEST(Composer, SeedZeroStartUpPiece) {
    auto c = Compose(0, TComposerSettings{});
    const auto& s = c->Seq->Steps;
    const int32_t level1[] = {11825, 11073, 11153};
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(s[t][0], level1[t]);
        // The release sits in the note's last step: a note of 512 steps starts at 0 and ends at
        // 511, and the next group of tracks takes over at 512.
        EXPECT_EQ(s[t][511], 1);
    }
    const int32_t level1b[] = {11608, 11206, 11027};
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(s[3 + t][512], level1b[t]);
        EXPECT_EQ(s[3 + t][1023], 1);
    }
    EXPECT_EQ(s[6][0], 33762);
    EXPECT_EQ(s[6][255], 1);
    EXPECT_EQ(s[12][0], 103031);
    EXPECT_EQ(s[12][127], 1);

    EXPECT_EQ(c->Composer.Generator.GeneratorSeed, 3116501760u);
    // The totals fit the formulas of the structure test with Chorus 3: 672 x 8 = 5376 draws, 2688
    // x 3 = 8064 cells, 28 x 3 = 84 tracks.
    EXPECT_EQ(DrawsBetween(0, c->Composer.Generator.GeneratorSeed), 5376);
    EXPECT_EQ(c->Piece->Count, 8064);
    EXPECT_EQ(c->Composer.TrackCursor, 84);
}

// Structure of every composition: cell count, draw count, tracks used, one level per track,
// no cell written twice, 14 x Chorus notes held at every step, increments in range.
TEST(Composer, StructureForEverySettingShape) {
    const TComposerSettings cases[] = {
        {{5, 3, 2}, 3}, {{1, 1, 1}, 1}, {{11, 11, 11}, 4}, {{1, 11, 6}, 2}, {{7, 2, 9}, 4},
    };
    for (const TComposerSettings& settings : cases) {
        const int chorus = settings.Chorus;
        auto c = Compose(987654321u, settings);
        SCOPED_TRACE(testing::Message() << settings.Harmonics[0] << "," << settings.Harmonics[1] << ","
                                        << settings.Harmonics[2] << "," << chorus);
        EXPECT_EQ(c->Piece->Count, 2688 * chorus);
        EXPECT_EQ(DrawsBetween(c->StateBefore, c->Composer.Generator.GeneratorSeed), 672 * (2 + 2 * chorus));
        EXPECT_EQ(c->Composer.TrackCursor, 28 * chorus);

        std::set<std::pair<int, int>> written;
        for (int i = 0; i < c->Piece->Count; ++i) {
            const auto& cell = c->Piece->Cells[i];
            EXPECT_TRUE(written.insert({cell.Track, cell.Step}).second) << "cell written twice";
            if (cell.Value != 1) {
                EXPECT_GE(cell.Value, 10842);
                EXPECT_LE(cell.Value, 10000000);
            }
        }

        const auto& steps = c->Seq->Steps;
        std::vector<int> held(kStepCount, 0);
        for (int t = 0; t < kTrackCount; ++t) {
            std::set<int> lengths;
            int start = -1;
            for (int step = 0; step < kStepCount; ++step) {
                const int32_t v = steps[t][step];
                if (t >= 28 * chorus) {
                    ASSERT_EQ(v, 0) << "track " << t << " above the piece";
                    continue;
                }
                if (v > 1) start = step;
                if (v == 1) {
                    // Since start goes back to -1 after each release, a second release without a
                    // new start fails here.
                    ASSERT_GE(start, 0);
                    lengths.insert(step - start + 1);
                    for (int k = start; k <= step; ++k) ++held[k];
                    start = -1;
                }
            }
            if (t < 28 * chorus) {
                EXPECT_EQ(lengths.size(), 1u) << "track " << t;
            }
        }
        for (int step = 0; step < kStepCount; ++step) {
            // A start that is never released adds nothing to held, so it shows up here as steps
            // with too few notes.
            ASSERT_EQ(held[step], 14 * chorus) << step;
        }
    }
}

TEST(Composer, AllMultipliersOneGiveOctaves) {
    auto c = Compose(5, TComposerSettings{{1, 1, 1}, 1});
    // Level 1 on tracks 0-1 (30 Hz), level 2 on 2-3 (60 Hz), level 3 on 4-5 (120 Hz), each
    // detuned by less than 1.5 Hz.
    const struct {
        int track, step;
        double hz;
    } notes[] = {{0, 0, 30}, {1, 512, 30}, {2, 0, 60}, {3, 256, 60}, {4, 0, 120}, {5, 128, 120}};
    for (const auto& n : notes) {
        const double hz = c->Seq->Steps[n.track][n.step] * 44100.0 / 16777216.0;
        EXPECT_NEAR(hz, n.hz, 1.5) << n.track;
    }
}

TEST(Composer, PhaseIncrementArithmetic) {
    // (F + 3r - 1.5) / 44100 * 2^24, truncated.
    EXPECT_EQ(DetunedPhaseStep(30, 0.5), static_cast<int32_t>(30.0 / 44100.0 * 16777216.0));
    EXPECT_EQ(DetunedPhaseStep(30, 0.0), 10842);   // the lowest a composition can write
    // 25921.499997 Hz gives about 9861464.96, so rounding instead of truncating would yield
    // 9861465.
    EXPECT_EQ(DetunedPhaseStep(25920, 0.999999), 9861464);
}

TEST(Composer, SettingsOutOfBoundsAreClamped) {
    // 0 and -3 become 1, 50 becomes 11 and Chorus 9 becomes 4, hence the 28 x 4 = 112 tracks
    // below.
    auto wild = Compose(1, TComposerSettings{{0, 50, -3}, 9});
    auto bounded = Compose(1, TComposerSettings{{1, 11, 1}, 4});
    EXPECT_EQ(wild->Piece->Count, bounded->Piece->Count);
    EXPECT_EQ(wild->Seq->Steps[0][0], bounded->Seq->Steps[0][0]);
    EXPECT_EQ(wild->Composer.TrackCursor, 112);
}
