// Speed of the engine as the live program drives it: the default piece (seed 0, settings
// 5,3,2,3) in Render calls of 1024 frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "startup.h"

namespace {

// One Render(1024) in steady state: the piece has been playing for 30 s, so the chorus of every
// held note sounds and earlier notes are releasing.
void BM_Render1024SteadyState(benchmark::State& state) {
    TComposerSettings settings;
    settings.Chorus = static_cast<int32_t>(state.range(0));
    auto synth = StartSynth(0, settings);
    std::vector<int16_t> buffer(2 * kFillFrames);
    for (int i = 0; i < 30 * 44100 / kFillFrames; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
    for (auto _ : state) {
        synth->Engine.Render(buffer.data(), kFillFrames);
        benchmark::DoNotOptimize(buffer.data());
    }
    int sounding = 0;
    for (const TAnalogVoice& v : synth->Engine.Voices) sounding += !v.Silent;
    state.counters["sounding_voices"] = sounding;
    state.counters["x_real_time"] = benchmark::Counter(kFillFrames / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Render1024SteadyState)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

// The first minute of the default piece, as a multiple of real time.
void BM_DefaultPieceFirstMinute(benchmark::State& state) {
    std::vector<int16_t> buffer(2 * kFillFrames);
    const int calls = 60 * 44100 / kFillFrames;
    for (auto _ : state) {
        auto synth = StartSynth(0, TComposerSettings{});
        for (int i = 0; i < calls; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["x_real_time"] =
        benchmark::Counter(calls * kFillFrames / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DefaultPieceFirstMinute)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
