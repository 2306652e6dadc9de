#!/usr/bin/env bash
# Installs what is missing, builds, and launches the window. Without a display, plays headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/app/flumbarra "$@"
fi
echo "No display: playing seed 0 headless instead (Ctrl+C stops)." >&2
exec ./build/tools/render/flumbarra-render --play --seed 0
