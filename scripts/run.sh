#!/usr/bin/env bash
# Installs what the program needs and is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
bash scripts/install-deps.sh --program
# The test tools are not installed for running the program: without GoogleTest the build
# leaves the tests and benchmarks out (scripts/test.sh installs them and builds them again).
SWITCHES=()
if ! dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; then
  SWITCHES=(-DSORVANDEL_BUILD_TESTS=OFF -DSORVANDEL_BUILD_BENCH=OFF)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SWITCHES[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target sorvandel
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found. Start Sorvandel under a virtual X server instead:" >&2
  echo "  xvfb-run -a -s \"-screen 0 1920x1080x24\" build/sorvandel" >&2
  exit 1
fi
# As root the program itself explains how to start; the browser sandbox is never switched
# off here behind the user's back.
exec build/sorvandel "$@"
