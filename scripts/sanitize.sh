#!/usr/bin/env bash
# Runs the tests under the sanitizers, each in a build of only what it covers (no benchmarks):
#   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer, the whole test suite;
#   build-tsan: ThreadSanitizer, the tests that run threads (driver, piece exchange, play snapshot, render pool, restart storm,
#               an export beside restarts, the window's start-up and shut-down on the live output).
# Usage: sanitize.sh [asan|tsan|all] (default all). Any sanitizer report fails the run: the
# runtimes stop at the first error, and their reports are also written to <build>/sanitizer-reports/,
# which must stay empty (this catches reports from programs that a test starts as child processes).
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-all}"
jobs=2
root="$PWD"

# The tests that run more than one thread, for ThreadSanitizer (CTest names, a regex).
tsan_tests='^(PieceExchange\.|PlaySnapshot\.|RenderSession\.|RenderPool\.|WaveOutTest\.|SoundOutTest\.|CallbackDeviceTest\.|RestartStorm\.|Soak\.|app_live_tests$|app_pause_tests$)'
# Their executables.
tsan_targets=(core_threaded_tests audio_tests app_live_tests app_pause_tests hardening_tests)

configure() {   # build-dir sanitizer-flags
  CC=clang CXX=clang++ cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$2" -DCMAKE_SHARED_LINKER_FLAGS="$2" \
    -DFLUMBARRA_BUILD_BENCH=OFF -DFLUMBARRA_BUILD_TESTS=ON -DFLUMBARRA_FEW_SIMD_TARGETS=ON >/dev/null
}

run_tests() {   # build-dir ctest-arguments...
  local dir=$1
  shift
  local reports="$root/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/hardening/sanitizers/tsan.supp" \
  LSAN_OPTIONS="suppressions=$root/hardening/sanitizers/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" </dev/null || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize: reports in $reports:" >&2
    for f in "$reports"/*; do echo "--- $f" >&2; head -60 "$f" >&2; done
    status=1
  fi
  return "$status"
}

if [ "$which" = asan ] || [ "$which" = all ]; then
  echo "== ASan + UBSan: build-asan"
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all"
  cmake --build build-asan -j"$jobs"
  run_tests build-asan -LE 'slow|web'   # the compiler-identity builds and the WebAssembly build are not sanitized
fi
if [ "$which" = tsan ] || [ "$which" = all ]; then
  echo "== TSan: build-tsan"
  configure build-tsan "-fsanitize=thread"
  # Only the targets this configuration has (the window or the audio output may be left out).
  known=$(cmake --build build-tsan --target help)
  targets=()
  for t in "${tsan_targets[@]}"; do
    grep -q "\.\.\. $t\$" <<<"$known" && targets+=(--target "$t")
  done
  cmake --build build-tsan -j"$jobs" "${targets[@]}"
  run_tests build-tsan -R "$tsan_tests"
fi
