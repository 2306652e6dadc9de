#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) into build-fuzz/ and runs each for a bounded
# time: `fuzz.sh 30` runs every target for 30 s (the default), `fuzz.sh 10000000r` for 10^7 inputs
# each. Fails on the first crash, sanitizer report or broken promise; the reproducer is left in
# build-fuzz/artifacts/ (replay it with build-fuzz/fuzz/<target> <file>).
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${1:-30}"
case "$limit" in
  *r) bound=(-runs="${limit%r}") ;;
  *s) bound=(-max_total_time="${limit%s}") ;;
  *) bound=(-max_total_time="$limit") ;;
esac

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLUMBARRA_BUILD_FUZZ=ON \
  -DFLUMBARRA_BUILD_APP=OFF -DFLUMBARRA_BUILD_AUDIO=OFF -DFLUMBARRA_BUILD_TESTS=OFF \
  -DFLUMBARRA_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j2 --target seed_text_fuzz render_options_fuzz session_record_fuzz

mkdir -p build-fuzz/artifacts
for target in seed_text render_options session_record; do
  # New inputs go to the working corpus in build-fuzz/; the committed seeds are only read.
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  echo "== $target (${bound[*]})"
  log="build-fuzz/$target.log"
  max_len=256
  if [ "$target" = session_record ]; then
    # Deep, wide and long texts as well as records: 256 KiB reaches a nesting of 100,000 and
    # lists past every limit. The seeds for them are made here rather than kept in the tree.
    max_len=262144
    python3 - "$work" <<'PY'
import sys
d, n = sys.argv[1], 100000
seeds = {
    "deep": '{"a":' + "[" * n + "]" * n + ',"b":0}',
    "deep-objects": '{"a":' + '{"a":' * n + "0" + "}" * n + "}",
    "wide": '{"version": 1, "restarts": [' + ",".join(["0"] * n) + "]}",
    "long-key": '{"version": 1, "' + "k" * 200000 + '": 0}',
    "many-keys": "{" + ",".join('"k%d": 0' % i for i in range(20000)) + "}",
}
for name, text in seeds.items():
    open("%s/%s.json" % (d, name), "w").write(text)
PY
  fi
  status=0
  # The stack of a real run (8 MiB on the main thread), where a deep text once ran out of it.
  ulimit -s 8192
  "build-fuzz/fuzz/${target}_fuzz" "${bound[@]}" -dict="fuzz/$target.dict" -max_len="$max_len" \
    -artifact_prefix="build-fuzz/artifacts/${target}-" -print_final_stats=1 \
    "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -a -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|broken promise|seed text of)' "$log" || true
  if [ "$status" -ne 0 ]; then
    grep -a -A3 -E 'broken promise|seed text of|ERROR|runtime error' "$log" | head -20 >&2 || true
    echo "fuzz: $target failed; reproducer in build-fuzz/artifacts/, log in $log" >&2
    exit 1
  fi
done
