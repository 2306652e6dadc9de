// Speed of the fast renderer against the reference (RenderVoice, voice by voice): the full pass
// of the default piece's grid, one live buffer in steady state, and voices per core.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "render_pool.h"
#include "render_session.h"
#include "startup.h"

namespace {

// The whole default loop (seed 0, settings 5,3,2,3: 30,097,408 frames, 682.5 s) in the live
// fill's calls of 1024 frames. Arguments: 0 reference / 1 fast, and render threads (the voices
// split among them as the offline renderer splits them; the fast renderer only).
void BM_FullDefaultLoop(benchmark::State& state) {
    const bool reference = state.range(0) == 0;
    const int threads = static_cast<int>(state.range(1));
    std::unique_ptr<TRenderPool> pool = threads > 1 ? std::make_unique<TRenderPool>(threads) : nullptr;
    std::vector<int16_t> buffer(2 * kFillFrames);
    for (auto _ : state) {
        TRenderSession session(0, TComposerSettings{}, {});
        session.Synth().Engine.UseReferenceRenderer = reference;
        session.RenderWith(pool.get());
        for (int64_t done = 0; done < kGridLoopFrames; done += kFillFrames) {
            session.Fill(buffer.data(), std::min<int64_t>(kFillFrames, kGridLoopFrames - done));
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(kGridLoopFrames) / kAppSampleRate,
                                                       benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FullDefaultLoop)
    ->ArgNames({"fast", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// One Render(1024) after 30 s of the default piece at chorus 1 and 4 (argument 0: chorus,
// argument 1: 0 reference / 1 fast), on one core.
void BM_SteadyRender1024(benchmark::State& state) {
    TComposerSettings settings;
    settings.Chorus = static_cast<int32_t>(state.range(0));
    auto synth = StartSynth(0, settings);
    synth->Engine.UseReferenceRenderer = state.range(1) == 0;
    std::vector<int16_t> buffer(2 * kFillFrames);
    for (int i = 0; i < 30 * kAppSampleRate / kFillFrames; ++i) synth->Engine.Render(buffer.data(), kFillFrames);
    for (auto _ : state) {
        synth->Engine.Render(buffer.data(), kFillFrames);
        benchmark::DoNotOptimize(buffer.data());
    }
    int sounding = 0;
    for (const TAnalogVoice& v : synth->Engine.Voices) sounding += !v.Silent;
    state.counters["sounding_voices"] = sounding;
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(kFillFrames) / kAppSampleRate,
                                                       benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SteadyRender1024)
    ->ArgNames({"chorus", "fast"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMicrosecond);

// All 256 voices sounding with the start-up patch (held notes past their attack): how many
// sounding voices one core renders in real time (argument: 0 reference / 1 fast).
void BM_VoicesPerCore(benchmark::State& state) {
    auto engine = std::make_unique<TAnalogMultiVoiceEngine>();
    engine->Tempo = kAppTempo;
    engine->MasterGain = kAppMasterGain;
    engine->UseReferenceRenderer = state.range(0) == 0;
    for (int v = 0; v < kVoiceCount; ++v) {
        TAnalogVoice& voice = engine->Voices[v];
        LoadStartupPatch(voice);
        voice.Pan = static_cast<float>(v) / kVoiceCount;
        voice.OscStep = 20000 + 97 * v;
        voice.NoteOn = true;
    }
    std::vector<int16_t> buffer(2 * kFillFrames);
    for (int i = 0; i < 3 * kAppSampleRate / kFillFrames; ++i) engine->Render(buffer.data(), kFillFrames);
    for (auto _ : state) {
        engine->Render(buffer.data(), kFillFrames);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Voice-seconds rendered per second of the core's time.
    state.counters["voices_per_core"] = benchmark::Counter(static_cast<double>(kVoiceCount) * kFillFrames / kAppSampleRate,
                                                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VoicesPerCore)->ArgName("fast")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
