#!/usr/bin/env bash
# Installs what is missing, builds, and renders the first minute of seed 0 to a WAV file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
out="$PWD/flumbarra-seed0.wav"
./build/tools/render/flumbarra-render --seed 0 --seconds 60 -o "$out"
echo "Rendered 60 s of seed 0 to $out"
