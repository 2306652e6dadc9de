// The restart's halves as the renderer schedules them: the composing, done before the sound
// starts, and the change of the grid, the only part left on the rendering (audio) thread. The
// grid-wide Clear is measured beside them: it was the rendering thread's share before.
#include <benchmark/benchmark.h>

#include <memory>

#include "startup.h"

namespace {

void BM_RestartComposeOffTheAudioThread(benchmark::State& state) {
    auto synth = StartSynth(1, TComposerSettings{});
    auto piece = std::make_unique<TPiece>();
    const TComposerSettings settings{{11, 11, 11}, static_cast<int32_t>(state.range(0))};
    for (auto _ : state) {
        ComposeRestartPiece(synth->Composer, settings, *piece);
        benchmark::DoNotOptimize(piece->Count);
    }
}
BENCHMARK(BM_RestartComposeOffTheAudioThread)->ArgName("chorus")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_RestartReplacePieceOnTheAudioThread(benchmark::State& state) {
    auto synth = StartSynth(1, TComposerSettings{});
    auto next = std::make_unique<TPiece>();
    const TComposerSettings settings{{11, 11, 11}, static_cast<int32_t>(state.range(0))};
    ComposeRestartPiece(synth->Composer, settings, *next);
    const TPiece* pieces[2] = {&synth->Piece, next.get()};
    int current = 0;
    for (auto _ : state) {
        ReplacePiece(synth->Sequencer, *pieces[current], *pieces[1 - current]);
        current = 1 - current;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RestartReplacePieceOnTheAudioThread)->ArgName("chorus")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_GridClear16MiB(benchmark::State& state) {
    auto synth = StartSynth(1, TComposerSettings{});
    for (auto _ : state) {
        synth->Sequencer.Clear();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GridClear16MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
