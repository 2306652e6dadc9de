#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the program need (as root or via sudo).
#   bash scripts/deps.sh         everything
#   bash scripts/deps.sh --web   only what the browser build and its tests need (scripts/web.sh)
set -euo pipefail
web_packages=(cmake python3 libgtest-dev emscripten chromium)
# Node and npm, unless a Node (which brings its own npm) is there.
command -v node >/dev/null || web_packages+=(nodejs)
command -v npm >/dev/null || web_packages+=(npm)
packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libcli11-dev libhwy-dev flac nlohmann-json3-dev libsoxr-dev sndfile-programs
  portaudio19-dev libpulse-dev libdbus-1-dev pulseaudio pulseaudio-utils dbus-daemon libglib2.0-bin
  qt6-base-dev libgl-dev libx11-dev fonts-dejavu-core
  xvfb xdotool x11-utils x11-xserver-utils imagemagick
  desktop-file-utils appstream dpkg-dev file apt lintian man-db groff-base
  "${web_packages[@]}"
)
[ "${1:-}" = --web ] && packages=("${web_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" </dev/null
