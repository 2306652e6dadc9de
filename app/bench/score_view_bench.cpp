// What the score view costs (Google Benchmark), on the offscreen platform:
//   BM_SnapshotOnAudioThread     the audio thread's share: one tick's snapshot of 256 voices
//                                published (the tick itself lasts 41.7 ms)
//   BM_SnapshotRead              the window's share: taking the newest snapshot
//   BM_ScoreViewFrame/W/H/F      one frame of the view at W x H pixels as its paint event draws
//                                it into the window's backing image, playhead fixed (F 1) or
//                                running across (F 0); the sound moves on a buffer each frame
//   BM_ScoreViewRepaintsPerSecond/F  frames repainted a second of music, of 60 polled
//   BM_ScorePicture              flumbarra-render --picture's drawing: a whole loop, 2400 x 1200
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <memory>
#include <vector>

#include "form1.h"
#include "manual_sound_output.h"
#include "play_snapshot.h"
#include "score_view.h"
#include "startup.h"
#include "window_menu.h"

namespace {

// The window started with seed 42 on the stand-in output, and a score view of it at w x h
// showing four minutes.
struct TBenchWindow {
    std::unique_ptr<TForm1> Form;
    TScoreView* View;

    TBenchWindow(int w, int h, bool fixedPlayhead) {
        TForm1Hooks hooks;
        hooks.AskSeed = [] { return QStringLiteral("42"); };
        hooks.ShowError = [](const QString&, const QString&) {};
        hooks.Sound = TManualSoundOutput::Output();
        Form = std::make_unique<TForm1>(std::move(hooks));
        Form->FormCreate();
        InstallWindowMenu(*Form);
        View = new TScoreView(*Form, *Form->findChild<TScorePieces*>());   // owned by the window
        View->resize(w, h);
        View->SetFixedPlayhead(fixedPlayhead);
        View->SetSpan(5760);
    }
};

void BM_SnapshotOnAudioThread(benchmark::State& state) {
    auto synth = StartSynth(42, {{11, 11, 11}, 4});
    std::vector<int16_t> buffer(2 * kFillFrames);
    for (int i = 0; i < 200; ++i) synth->Engine.Render(buffer.data(), kFillFrames);   // voices sounding
    synth->Engine.OnTick = TEvent{};   // the publisher alone: no column played
    auto publisher = std::make_unique<TPlaySnapshotPublisher>();
    publisher->Attach(*synth, nullptr);
    for (auto _ : state) {
        publisher->Tick();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SnapshotOnAudioThread)->Unit(benchmark::kNanosecond);

void BM_SnapshotRead(benchmark::State& state) {
    auto snapshots = std::make_unique<TPlaySnapshots>();
    int64_t tick = 0;
    for (auto _ : state) {
        snapshots->Publish([&](TPlaySnapshot& s) { s.Tick = tick++; });
        benchmark::DoNotOptimize(snapshots->Newest().Tick);
    }
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kNanosecond);

void BM_ScoreViewFrame(benchmark::State& state) {
    TBenchWindow window(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
    TScoreView* view = window.View;
    QImage backing(view->size(), QImage::Format_RGB32);
    for (auto _ : state) {
        state.PauseTiming();
        TManualSoundOutput::Fill(1);   // 23 ms of sound per frame: a little faster than real time
        state.ResumeTiming();
        view->Advance();
        QPainter painter(&backing);
        view->PaintFrame(painter);
    }
    // Per cent of one core were every one of 60 frames a second painted.
    state.counters["core_at_60Hz_%"] =
        benchmark::Counter(1.0 / 6000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScoreViewFrame)->Args({960, 540, 1})->Args({960, 540, 0})->Args({1920, 1080, 1})->Unit(benchmark::kMicrosecond);

// How many of the display's 60 frames a second the view repaints while the music plays: the
// view polls at 60 Hz over a minute of sound and repaints only what moved.
void BM_ScoreViewRepaintsPerSecond(benchmark::State& state) {
    TBenchWindow window(960, 540, state.range(0) != 0);
    TScoreView* view = window.View;
    constexpr int kPolls = 60 * 60;
    for (auto _ : state) {
        const int64_t before = view->RepaintsAsked();
        int64_t soundFrames = 0;
        for (int poll = 1; poll <= kPolls; ++poll) {
            while (soundFrames < int64_t{poll} * kAppSampleRate / 60) {
                TManualSoundOutput::Fill(1);
                soundFrames += kFillFrames;
            }
            view->Advance();
        }
        state.counters["repaints_per_s"] = static_cast<double>(view->RepaintsAsked() - before) / 60.0;
    }
}
BENCHMARK(BM_ScoreViewRepaintsPerSecond)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScorePicture(benchmark::State& state) {
    auto synth = StartSynth(0, {});
    const std::vector<TScoreNote> notes = ScoreNotes(synth->Piece);
    TScoreScene scene;
    scene.Notes = &notes;
    scene.Header = ScoreHeaderText(0, {}, -1, -1, -1);
    QImage image(2400, 1200, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter painter(&image);
        PaintScore(painter, QRectF(image.rect()), scene);
    }
}
BENCHMARK(BM_ScorePicture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
