#!/usr/bin/env bash
# The browser build: installs what is missing (Debian 12), builds the WebAssembly core, the page
# and the Node command into build-web/, and serves the page on http://127.0.0.1:8000.
#   bash scripts/web.sh               build and serve (Ctrl+C stops the server)
#   bash scripts/web.sh --build-only  build, and install the browser tests' driver, then stop
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
case "${1:-}" in
  --build-only) build_only=1 ;;
  "") ;;
  *) echo "usage: bash scripts/web.sh [--build-only]" >&2; exit 2 ;;
esac

# Packages: emscripten (with clang, lld, binaryen), chromium for the browser tests, Node and npm
# (a Node that is already installed, with its own npm, is kept), GoogleTest's sources.
bash scripts/deps.sh --web

# Debian's emscripten finds its optimizer's JavaScript parser (acorn) through NODE_PATH.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
mkdir -p build-web
emcmake cmake -S web/wasm -B build-web/.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web/.cmake -j"$(nproc)"

# The browser tests' driver (puppeteer-core, pinned by web/tests/package-lock.json), used with
# Debian's chromium; it downloads no browser.
tools=build-web/.tools
if ! cmp -s web/tests/package-lock.json "$tools/package-lock.json" || [ ! -d "$tools/node_modules/puppeteer-core" ]; then
  mkdir -p "$tools"
  cp web/tests/package.json web/tests/package-lock.json "$tools/"
  (cd "$tools" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error </dev/null)
fi

size=$(cd build-web && cat index.html style.css app.js core.js feeder.js link.js session.js worklet.js flumbarra-core.wasm | wc -c)
echo "build-web/: page and module, $size bytes"
[ "$build_only" = 1 ] && exit 0
echo "Serving build-web/ on http://127.0.0.1:8000 (Ctrl+C stops)"
exec python3 -m http.server 8000 --bind 127.0.0.1 --directory build-web
