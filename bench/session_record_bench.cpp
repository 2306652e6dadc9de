// The session record's work on the window's thread: taking the rendering thread's events and
// writing the record (temporary file, fsync, rename), for records of a few and of many restarts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "session_log.h"

namespace {

std::string BenchFolder() {
    const auto dir = std::filesystem::temp_directory_path() / ("flumbarra-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

// A log holding `restarts` restarts, kept at `path` (empty: in memory).
void Fill(TSessionLog& log, TSessionEventRing& ring, int64_t restarts, const std::string& path) {
    log.Begin("42", 42, {}, path);
    for (int64_t i = 0; i < restarts; ++i) {
        log.Composed(static_cast<uint32_t>(i + 1), {{5, 3, 2}, 3});
        log.Take({TSessionEvent::TKind::Restart, static_cast<uint32_t>(i + 1), 100 * i, 1837 * 100 * i, {{5, 3, 2}, 3}});
    }
    log.Update(ring, true);
}

// One drain with nothing due: the 200 ms timer's usual work (10 fill events, no write).
void BM_SessionDrainNothingDue(benchmark::State& state) {
    auto ring = std::make_unique<TSessionEventRing>();
    TSessionLog log;
    Fill(log, *ring, state.range(0), {});
    int64_t frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            TSessionEvent e;
            e.Frames = frames += 1024;
            ring->Push(e);
        }
        benchmark::DoNotOptimize(log.Update(*ring));
    }
}
BENCHMARK(BM_SessionDrainNothingDue)->Arg(1)->Arg(1000);

// One update that writes: the record's text, written, synced and renamed into place.
void BM_SessionRecordWrite(benchmark::State& state) {
    const std::string folder = BenchFolder();
    auto ring = std::make_unique<TSessionEventRing>();
    TSessionLog log;
    Fill(log, *ring, state.range(0), folder + "/s.json");
    int64_t frames = 1837 * 100 * state.range(0);   // past the last restart: each update has new frames
    for (auto _ : state) {
        TSessionEvent e;
        e.Frames = frames += 1024;
        ring->Push(e);
        benchmark::DoNotOptimize(log.Update(*ring, true));
    }
    state.counters["bytes"] = static_cast<double>(SessionRecordText(log.Record()).size());
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SessionRecordWrite)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The text alone, without the file: what the record costs to make.
void BM_SessionRecordText(benchmark::State& state) {
    auto ring = std::make_unique<TSessionEventRing>();
    TSessionLog log;
    Fill(log, *ring, state.range(0), {});
    for (auto _ : state) benchmark::DoNotOptimize(SessionRecordText(log.Record()));
}
BENCHMARK(BM_SessionRecordText)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
