#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "render_pool.h"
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

// Rendered in parts on the threads of a pool, a session gives the same samples as alone:
// restarts in the middle of the parts' blocks, a gap whose skipped frames cross a block's end, a
// fade, and Fill calls of uneven sizes. The last call ends inside a block. Beside work given to
// the threads is done a piece at a time, never two at once, and only while the parts render.
TEST(RenderSession, InPartsOnSeveralThreadsItIsTheSameSession) {
    const TComposerSettings start{{5, 3, 2}, 3};
    const std::vector<TRestartRequest> restarts = {{20, {{11, 1, 7}, 2}, {}}, {75, {{2, 2, 2}, 4}, {}}};
    auto make = [&] {
        auto session = std::make_unique<TRenderSession>(9, start, restarts);
        session->SetGaps({{50000, 0.5, 40000}, {140000, 0.1, 300}});
        session->AddFade(SleepFadeSpan(90000, 200000));
        return session;
    };
    const int64_t frames = 230000;
    const std::vector<int64_t> calls = {1, 16384, 70000, 5, 65536};
    auto fill = [&](TRenderSession& session) {
        std::vector<int16_t> out(2 * frames);
        for (int64_t done = 0, call = 0; done < frames; ++call) {
            const int64_t n = std::min<int64_t>(calls[static_cast<size_t>(call) % calls.size()], frames - done);
            session.Fill(out.data() + 2 * done, n);
            done += n;
        }
        return out;
    };
    // Work that always has more pending: the threads take it whenever it is the longest left.
    struct TBeside {
        std::atomic<int> Inside{0}, Overlaps{0};
        std::atomic<int64_t> Pieces{0};
        static int64_t Piece(void* self) {
            TBeside& b = *static_cast<TBeside*>(self);
            if (b.Inside.fetch_add(1) != 0) ++b.Overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            b.Inside.fetch_sub(1);
            ++b.Pieces;
            return 4096;
        }
        static int64_t Pending(void*) { return int64_t{1} << 40; }
    };
    const std::vector<int16_t> alone = fill(*make());
    for (const int threads : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TRenderPool pool(threads);
        TBeside beside;
        const TBesideWork work{&TBeside::Piece, &TBeside::Pending, &beside};
        auto session = make();
        session->RenderWith(&pool, &work);
        EXPECT_TRUE(fill(*session) == alone);
        EXPECT_EQ(beside.Overlaps, 0);
        if (threads > 1) {
            EXPECT_GT(beside.Pieces, 0);
            const int64_t pieces = beside.Pieces;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(beside.Pieces, pieces) << "beside work went on after the parts";
        }
    }
}
