#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the program need (as root or via sudo).
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libcli11-dev libhwy-dev nlohmann-json3-dev libsoxr-dev
  portaudio19-dev pulseaudio pulseaudio-utils
  qt6-base-dev libgl-dev libx11-dev fonts-dejavu-core
  xvfb xdotool x11-utils imagemagick sndfile-programs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
