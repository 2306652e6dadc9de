// The cost of the live path's two steps on the audio side: one fill as the sound output raises
// it (clear, event, 1024 frames of the default piece in steady state), and one pull of the
// callback device (what runs on the platform's real-time thread: copying queued frames out).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio_stream.h"
#include "callback_device.h"
#include "sound_out.h"
#include "startup.h"
#include "wave_out.h"

namespace {

struct TEngineFill {
    TAnalogMultiVoiceEngine* Engine;
    void Fill(int32_t frames) { Engine->Render(SoundBuffer, frames); }
};

// One SoundFillProc with the window's handler, after 30 s of seed 42 at the default settings.
void BM_SoundFill(benchmark::State& state) {
    auto synth = StartSynth(42, TComposerSettings{});
    TEngineFill fill{&synth->Engine};
    std::vector<int16_t> buffer(2 * kFillFrames);
    SetOnSoundFill(TSoundFillEvent::Bind<&TEngineFill::Fill>(&fill));
    for (int i = 0; i < 30 * kAppSampleRate / kFillFrames; ++i) SoundFillProc(buffer.data(), 4 * kFillFrames);
    for (auto _ : state) {
        SoundFillProc(buffer.data(), 4 * kFillFrames);
        benchmark::DoNotOptimize(buffer.data());
    }
    SetOnSoundFill(TSoundFillEvent{});
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(kFillFrames) / kAppSampleRate,
                                                       benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SoundFill)->Unit(benchmark::kMicrosecond);

// A stream that only remembers how to pull.
struct TBenchStream final : TAudioStream {
    TPull* Pull;
    void** Context;
    TBenchStream(TPull* pull, void** context) : Pull(pull), Context(context) {}
    bool Open(const TWaveFormat&, TPull pull, TEnded, void* context, std::string&) override {
        *Pull = pull;
        *Context = context;
        return true;
    }
    double Latency() const override { return 0.0; }
    void Shutdown() override {}
};

std::atomic<int64_t> Refills{0};
void CountingFill(void*, int32_t) { Refills.fetch_add(1); }

// One pull of `frames` frames from the driver's ring of 4 x 1024 frames; between pulls (not
// timed) the notifier's refills are waited for, so every pull copies music, not silence.
void BM_DevicePull(benchmark::State& state) {
    TAudioStream::TPull pull = nullptr;
    void* context = nullptr;
    TCallbackDevice device([&] { return std::make_unique<TBenchStream>(&pull, &context); });
    WaveSetDevice(&device);
    WaveSetFillHandler(CountingFill);
    WaveSetBufferCount(4);
    WaveInit(44100, 2, 16, kFillFrames);
    WaveStart();
    const auto frames = static_cast<uint32_t>(state.range(0));
    std::vector<int16_t> out(2 * frames);
    int64_t pulled = 0;
    pull(context, out.data(), frames, false);   // the queue is long enough: playing starts
    for (auto _ : state) {
        pull(context, out.data(), frames, false);
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        pulled += frames;
        while (Refills.load() < 4 + (pulled + frames) / kFillFrames) std::this_thread::yield();
        state.ResumeTiming();
    }
    WaveStop();
    WaveDone();
    WaveSetFillHandler(nullptr);
    WaveSetDevice(nullptr);
}
BENCHMARK(BM_DevicePull)->Arg(383)->Arg(1024)->Unit(benchmark::kNanosecond);

}  // namespace
