#include <gtest/gtest.h>

#include <vector>

#include "render_session.h"

// The session equals the engine driven by hand: start-up, Render calls of 1024 frames, and a
// restart made between the same two ticks.
TEST(RenderSession, EqualsTheEngineDrivenDirectlyWithRestarts) {
    const TComposerSettings start{{5, 3, 2}, 3};
    const TComposerSettings second{{11, 1, 7}, 2}, third{{2, 2, 2}, 4};
    TRenderSession session(77, start, {{3, second, {}}, {10, third, {}}});
    const int64_t frames = 16 * 1837 + 500;
    std::vector<int16_t> got(2 * frames);
    session.Fill(got.data(), frames);
    EXPECT_EQ(session.TicksMixed(), 17);

    auto synth = StartSynth(77, start);
    struct TByHand {
        TFlumbarraSynth* Synth;
        int64_t Tick = 0;
        TComposerSettings Second, Third;
        void OnTick() {
            if (Tick == 3) RestartPiece(*Synth, Second);
            if (Tick == 10) RestartPiece(*Synth, Third);
            ++Tick;
            Synth->Sequencer.Tick();
        }
    } byHand{synth.get(), 0, second, third};
    synth->Engine.OnTick = TEvent::Bind<&TByHand::OnTick>(&byHand);
    std::vector<int16_t> expected(2 * frames);
    for (int64_t done = 0; done < frames; done += 1024) {
        synth->Engine.Render(expected.data() + 2 * done, static_cast<int32_t>(std::min<int64_t>(1024, frames - done)));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(synth->Composer.TrackCursor, 112);
    // The piece a picture of this run draws is the one the grid plays after the last restart.
    EXPECT_EQ(session.LastPiece().Count, synth->Piece.Count);
    for (int32_t i = 0; i < synth->Piece.Count; ++i)
        ASSERT_EQ(session.LastPiece().Cells[i].Value, synth->Piece.Cells[i].Value) << i;
}
