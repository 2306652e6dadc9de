#!/usr/bin/env bash
# Whole-process timings of the rendering speed table: the full default loop (seed 0, 682.5 s of
# audio) raw with 2 threads and with 1, and to FLAC with 2 threads; each run RUNS times (default
# 5), printing the median, minimum and maximum wall-clock seconds and the load average before
# and after. The raw stream's SHA-256 is checked against the known one first.
#
#   bash bench/render_rows.sh [path/to/flumbarra-render] [RUNS]
# The steady Render(1024) row is a Google Benchmark:
#   flumbarra-bench --benchmark_filter='BM_SteadyRender1024/chorus:4/fast:1' --benchmark_repetitions=5
set -euo pipefail
render=${1:-build/tools/render/flumbarra-render}
runs=${2:-5}
expected=b4bfe8c623474ef9789a11be12ab487bd945bdbded59e2ae064ac55cdd3402f9
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

hash=$("$render" --seed 0 --loops 1 --format raw -o - --quiet | sha256sum | cut -d' ' -f1)
if [[ $hash != "$expected" ]]; then
    echo "full default loop: SHA-256 $hash, expected $expected" >&2
    exit 1
fi

# Prints "median min max" of a command's wall-clock seconds over $runs runs.
row() {
    local label=$1
    shift
    local times=()
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s.%N)
        "$@" > /dev/null
        end=$(date +%s.%N)
        times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" '
        { t[NR] = $1 }
        END { printf "%-36s median %.2f s  min %.2f s  max %.2f s  (%d runs)\n", label, t[int((NR + 1) / 2)], t[1], t[NR], NR }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
row "full default loop, raw, 2 threads" "$render" --seed 0 --loops 1 --format raw -o - --quiet --threads 2
row "full default loop, raw, 1 thread" "$render" --seed 0 --loops 1 --format raw -o - --quiet --threads 1
row "full default loop, FLAC, 2 threads" "$render" --seed 0 --loops 1 -o "$scratch/loop.flac" --quiet --threads 2
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
