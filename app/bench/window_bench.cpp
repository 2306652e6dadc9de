// The window's costs that a person waits for, and the restart's cost on the audio thread.
//   BM_RestartOnWindowThread/C   Button1Click: compose a piece of chorus C into the spare slot
//   BM_RestartTakenUpAtTick/C    the audio thread's share: erase, silence, rewind, write
//   BM_SeedToFirstBufferQueued/D from the prompt's answer to the first buffer handed to the
//                                device: D 0 the simulated device, D 1 the real default output
//                                (skipped when none opens)
// Runs on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "form1.h"
#include "piece_exchange.h"
#include "startup.h"

#ifdef FLUMBARRA_HAVE_AUDIO
#include "audio_device.h"
#include "simulated_device.h"
#include "sound_out.h"
#include "wave_out.h"
#endif

namespace {

using TClock = std::chrono::steady_clock;

void BM_RestartOnWindowThread(benchmark::State& state) {
    auto synth = StartSynth(42, {});
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*synth);
    const TComposerSettings settings{{5, 3, 2}, static_cast<int32_t>(state.range(0))};
    for (auto _ : state) {
        exchange->ComposeRestart(settings);
        benchmark::DoNotOptimize(exchange.get());
    }
}
BENCHMARK(BM_RestartOnWindowThread)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_RestartTakenUpAtTick(benchmark::State& state) {
    auto synth = StartSynth(42, {});
    auto exchange = std::make_unique<TPieceExchange>();
    exchange->Attach(*synth);
    const TComposerSettings settings{{5, 3, 2}, static_cast<int32_t>(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        exchange->ComposeRestart(settings);
        state.ResumeTiming();
        benchmark::DoNotOptimize(exchange->ApplyPending());
    }
}
BENCHMARK(BM_RestartTakenUpAtTick)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

#ifdef FLUMBARRA_HAVE_AUDIO
// Passes everything to another device and notes when the first buffer is queued.
class TFirstWriteClock final : public TAudioDevice {
public:
    explicit TFirstWriteClock(TAudioDevice& inner) : Inner(inner) {}
    TClock::time_point FirstWrite{};

    bool Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) override {
        FirstWrite = {};
        return Inner.Open(format, notify, instance);
    }
    void Prepare(TWaveHeader* header) override { Inner.Prepare(header); }
    void Unprepare(TWaveHeader* header) override { Inner.Unprepare(header); }
    bool Write(TWaveHeader* header) override {
        if (FirstWrite == TClock::time_point{}) FirstWrite = TClock::now();
        return Inner.Write(header);
    }
    void Reset() override { Inner.Reset(); }
    void Close() override { Inner.Close(); }
    double OutputLatency() const override { return Inner.OutputLatency(); }
    std::string LastError() const override { return Inner.LastError(); }

private:
    TAudioDevice& Inner;
};

void BM_SeedToFirstBufferQueued(benchmark::State& state) {
    TSimulatedDevice simulated;
    TFirstWriteClock device(state.range(0) == 0 ? static_cast<TAudioDevice&>(simulated) : PortAudioOutput());
    WaveSetDevice(&device);
    for (auto _ : state) {
        TClock::time_point answered;
        TForm1Hooks hooks = LiveForm1Hooks();
        hooks.AskSeed = [&] {
            answered = TClock::now();
            return QStringLiteral("42");
        };
        hooks.ShowError = [](const QString&, const QString&) {};
        auto form = std::make_unique<TForm1>(hooks);
        form->FormCreate();
        const bool opened = SoundDeviceOpen();
        state.SetIterationTime(std::chrono::duration<double>(device.FirstWrite - answered).count());
        form.reset();   // stops the sound without the close's 500 ms wait, no part of the start-up
        if (!opened) {
            state.SkipWithError("no audio output device opened");
            break;
        }
    }
    WaveSetDevice(nullptr);
}
BENCHMARK(BM_SeedToFirstBufferQueued)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
