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

namespace {

bool SameCells(const TPiece& a, const TPiece& b) {
    if (a.Count != b.Count) return false;
    for (int32_t i = 0; i < a.Count; ++i) {
        const TStepCellWrite& x = a.Cells[i];
        const TStepCellWrite& y = b.Cells[i];
        if (x.Track != y.Track || x.Step != y.Step || x.Value != y.Value) return false;
    }
    return true;
}

}  // namespace

// The window saves what was heard while a saved session plays on: the export renders the record
// so far (its first scheduled restart) in parts, each part a session of its own. Composing them
// leaves the window's generator where the window's own compositions left it, so the restart
// clicked next is the piece a replay of the window's record composes: the scheduled restarts
// not yet heard are superseded by it, then it.
TEST(RenderSession, AnExportLeavesTheWindowsGeneratorWhereItWas) {
    const TComposerSettings start{{5, 3, 2}, 3}, clicked{{7, 4, 1}, 1};
    const std::vector<TRestartRequest> scheduled = {{4, {{11, 1, 7}, 2}, {}}, {9, {{2, 2, 2}, 4}, {{{3, 3, 3}, 1}}}};
    auto live = StartSynth(31, start);
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*live);
    exchange->Schedule(scheduled);

    TRenderPool pool(2);
    TRenderSession heard(31, start, {scheduled[0]});
    heard.RenderWith(&pool);
    std::vector<int16_t> buffer(2 * 4096);
    heard.Fill(buffer.data(), 4096);

    exchange->ComposeRestart(clicked);
    const TRenderSession replay(31, start, {scheduled[0], {20, clicked, {{{3, 3, 3}, 1}, {{2, 2, 2}, 4}}}});
    EXPECT_TRUE(SameCells(exchange->LastComposed(), replay.LastPiece()));
}

// An export on a worker thread (a session from a record, rendered in parts on a pool, as the
// save dialog runs it) while the window's thread composes restarts: neither draws from the
// other's generator. The export renders what the same session renders alone, and the restarts
// are the pieces the same clicks give with no export beside them. Under ThreadSanitizer this
// also proves that the two threads share no state.
TEST(RenderSession, AnExportBesideRestartsOnAnotherThread) {
    TSessionRecord record;
    record.Seed = 8;
    record.Settings = {{5, 3, 2}, 3};
    record.Restarts = {{2, {{11, 1, 7}, 2}, {{{3, 3, 3}, 1}}}, {5, {{2, 2, 2}, 4}, {}}};
    record.Frames = 8 * 1837;
    auto render = [&](TRenderPool* pool) {
        TRenderSession session(record);
        session.RenderWith(pool);
        std::vector<int16_t> out(2 * static_cast<size_t>(record.Frames));
        session.Fill(out.data(), record.Frames);
        return out;
    };
    const std::vector<int16_t> alone = render(nullptr);

    // Restart number k with its settings, as the window's thread makes it; each piece's cells
    // are kept as a hash.
    struct TWindow {
        std::unique_ptr<TFlumbarraSynth> Synth;
        std::unique_ptr<TPieceExchange> Exchange;
        TWindow() : Synth(StartSynth(42, TComposerSettings{})), Exchange(std::make_unique<TPieceExchange>()) {
            Exchange->Attach(*Synth);
        }
        uint64_t Restart(int k) {
            Exchange->ComposeRestart({{1 + k % 11, 1 + (3 * k) % 11, 2}, 1 + k % 4});
            Exchange->ApplyPending();   // nothing renders this synth
            uint64_t hash = 14695981039346656037u;
            const TPiece& piece = Exchange->Current();
            for (int32_t i = 0; i < piece.Count; ++i) {
                const TStepCellWrite& c = piece.Cells[i];
                for (const uint64_t v : {uint64_t{c.Track}, uint64_t{c.Step}, uint64_t{static_cast<uint32_t>(c.Value)}})
                    hash = (hash ^ v) * 1099511628211u;
            }
            return hash;
        }
    };

    std::atomic<bool> started{false}, finished{false};
    std::vector<int16_t> exported;
    std::thread worker([&] {
        started.store(true);
        TRenderPool pool(2);
        exported = render(&pool);
        finished.store(true);
    });
    // Restarts until the export is done, at least 5 of them once it has begun, at most 10000.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::vector<uint64_t> beside;
    {
        TWindow window;
        while (beside.size() < 10000 && (beside.size() < 5 || !finished.load()))
            beside.push_back(window.Restart(static_cast<int>(beside.size())));
    }
    worker.join();
    EXPECT_TRUE(exported == alone);

    TWindow window;
    std::vector<uint64_t> withoutExport;
    for (size_t k = 0; k < beside.size(); ++k) withoutExport.push_back(window.Restart(static_cast<int>(k)));
    size_t differ = 0;
    for (size_t k = 0; k < beside.size(); ++k) differ += beside[k] != withoutExport[k];
    EXPECT_EQ(differ, 0u) << "of " << beside.size() << " restarts";
}
