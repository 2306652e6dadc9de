// The restart storm: 1000 restarts with changing settings, composed on this (the window's)
// thread while the driver's notification thread renders and ticks at the device's pace. Every
// tick is checked on the audio thread: the voices started by the column it played must be
// exactly one piece's start cells at one step (never a column mixed from two pieces or from a
// half-written grid), and the step must be the one after the last, or 0 right after a piece
// is taken up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "free_running_device.h"
#include "piece_exchange.h"
#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"

namespace {

// The start cells of one piece, sorted by step: what each column starts.
struct TPieceStarts {
    std::vector<std::tuple<int32_t, int32_t, int32_t>> Cells;   // step, track, phase increment

    void From(const TPiece& piece) {
        Cells.clear();
        for (int i = 0; i < piece.Count; ++i) {
            const TStepCellWrite& c = piece.Cells[i];
            if (c.Value > 1) Cells.emplace_back(c.Step, c.Track, c.Value);
        }
        std::sort(Cells.begin(), Cells.end());
    }
    // Whether `started` (track, increment pairs in track order) is exactly the column at step.
    bool ColumnIs(int32_t step, const std::pair<int32_t, int32_t>* started, int count) const {
        auto it = std::lower_bound(Cells.begin(), Cells.end(), std::make_tuple(step, -1, 0));
        for (int i = 0; i < count; ++i, ++it) {
            if (it == Cells.end() || std::get<0>(*it) != step || std::get<1>(*it) != started[i].first ||
                std::get<2>(*it) != started[i].second)
                return false;
        }
        return it == Cells.end() || std::get<0>(*it) != step;
    }
};

constexpr int kRestarts = 1000;

// Runs on the thread that renders (OnTick): plays the tick through the exchange, then checks
// what the column did to the voices. Writes only its own fields; the test reads them after the
// output has stopped.
struct TStormChecker {
    TFlumbarraSynth* Synth = nullptr;
    TPieceExchange* Exchange = nullptr;
    const std::vector<TPieceStarts>* Pieces = nullptr;   // [0]: start-up piece, [k]: restart k
    const std::atomic<int>* Offered = nullptr;            // pieces composed so far (restarts)

    int Current = 0;            // piece now playing
    int32_t NextStep = 0;       // step the next tick must play
    int64_t Ticks = 0;
    int64_t TakenUp = 0;        // restarts observed
    int64_t Errors = 0;
    int64_t FirstErrorTick = -1;
    int32_t FirstErrorStep = -1;

    void Tick() {
        Exchange->Tick();
        std::pair<int32_t, int32_t> started[kVoiceCount];
        int count = 0;
        for (int v = 0; v < kVoiceCount; ++v) {
            if (Synth->Engine.Voices[v].NoteOn) started[count++] = {v, Synth->Engine.Voices[v].OscStep};
        }
        const int32_t played = (Synth->Sequencer.Position - 1) & (kStepCount - 1);
        bool ok = false;
        if (played == NextStep && (*Pieces)[Current].ColumnIs(played, started, count)) {
            ok = true;   // the same piece goes on
        } else if (played == 0) {
            // A piece was taken up: it must be one composed after the current one, from step 0.
            const int offered = Offered->load(std::memory_order_acquire);
            for (int k = Current + 1; k <= offered && !ok; ++k) {
                if ((*Pieces)[k].ColumnIs(0, started, count)) {
                    Current = k;
                    ++TakenUp;
                    ok = true;
                }
            }
        }
        if (!ok && Errors++ == 0) {
            FirstErrorTick = Ticks;
            FirstErrorStep = played;
        }
        NextStep = (played + 1) & (kStepCount - 1);
        ++Ticks;
    }
};

struct TFill {
    TAnalogMultiVoiceEngine* Engine;
    void Fill(int32_t frames) { Engine->Render(SoundBuffer, frames); }
};

// The storm on whatever device the driver opens; `pauseMs` bounds the random pause between two
// restarts (milliseconds). Returns the checker's findings.
void RunStorm(int pauseMs) {
    auto synth = StartSynth(1234, TComposerSettings{});
    TPieceExchange exchange;
    exchange.Attach(*synth);

    std::vector<TPieceStarts> pieces(kRestarts + 1);
    pieces[0].From(synth->Piece);
    std::atomic<int> offered{0};
    TStormChecker checker{synth.get(), &exchange, &pieces, &offered};
    synth->Engine.OnTick = TEvent::Bind<&TStormChecker::Tick>(&checker);
    TFill fill{&synth->Engine};
    SetOnSoundFill(TSoundFillEvent::Bind<&TFill::Fill>(&fill));
    SoundStart();
    ASSERT_TRUE(SoundDeviceOpen()) << SoundLastError();

    std::mt19937 random(99);
    auto reference = std::make_unique<TPiece>();
    for (int k = 1; k <= kRestarts; ++k) {
        const TComposerSettings settings{{1 + k % 11, 1 + (7 * k) % 11, 1 + (5 * k) % 11}, 1 + (k / 3) % 4};
        // The piece this restart composes, worked out beforehand by a composer with a copy of
        // the window's generator as it stands.
        TFractalComposer composer;
        composer.Generator = synth->Composer.Generator;
        ComposePiece(composer, settings, *reference);
        pieces[k].From(*reference);
        offered.store(k, std::memory_order_release);
        exchange.ComposeRestart(settings);
        // Mostly short pauses (a restart often replaces one not yet taken up), now and then
        // until the piece is playing.
        if (k % 4 == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (exchange.Pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (pauseMs * 1000 + 1)));
        }
        ASSERT_TRUE(SoundDeviceOpen()) << SoundLastError();
    }
    // Until the last piece has played a few ticks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exchange.Pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetOnSoundFill(TSoundFillEvent{});
    SoundStop();

    EXPECT_EQ(checker.Errors, 0) << "first at tick " << checker.FirstErrorTick << ", step " << checker.FirstErrorStep;
    EXPECT_EQ(checker.Current, kRestarts) << "the last piece never played";
    EXPECT_GE(checker.TakenUp, kRestarts / 4);
    std::printf("restart storm: %d restarts, %lld taken up, %lld ticks\n", kRestarts,
                static_cast<long long>(checker.TakenUp), static_cast<long long>(checker.Ticks));
}

}  // namespace

TEST(RestartStorm, SimulatedDeviceAtFullSpeed) {
    TFreeRunningDevice device;
    WaveSetDevice(&device);
    RunStorm(3);
    WaveSetDevice(nullptr);
    EXPECT_FALSE(WaveInitialized);
    EXPECT_GT(device.PlayedBuffers.load(), 0u);
}

// On the real PortAudio output. Needs a sound server: hardening/faults_test.py starts a
// private one and sets FLUMBARRA_PRIVATE_PULSE=1.
TEST(RestartStorm, PortAudioOnPrivatePulseAudio) {
    if (!std::getenv("FLUMBARRA_PRIVATE_PULSE")) GTEST_SKIP() << "run through hardening/faults_test.py";
    WaveSetDevice(nullptr);
    RunStorm(20);
}
