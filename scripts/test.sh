#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
bash scripts/web.sh --build-only   # the browser build, for the web tests
ctest --test-dir build --output-on-failure -j"$(nproc)" </dev/null

# Then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a bounded run of each fuzz target (about a minute in all). FLUMBARRA_QUICK=1
# skips these stages on a developer's machine.
if [ "${FLUMBARRA_QUICK:-0}" = 1 ]; then
  echo "FLUMBARRA_QUICK=1: sanitizer and fuzz stages skipped"
  exit 0
fi
stage() {   # name command...
  local name=$1 began=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: passed in $((SECONDS - began)) s"
}
stage "ASan + UBSan" bash scripts/sanitize.sh asan
stage "TSan" bash scripts/sanitize.sh tsan
stage "fuzz" bash scripts/fuzz.sh 30
