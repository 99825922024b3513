#!/usr/bin/env bash
# Installs what the program needs and is missing, builds the application and starts it.
# Steps already up to date are skipped, so starting again costs little more than the program:
# the dependency check and the CMake configure run only when something they depend on is
# newer than their stamp in the build folder (the installed packages, these scripts, the
# CMake cache), and the build only when a source of the program is newer than the last one.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
STAMP=build/.run-configured
DPKG_STATUS=/var/lib/dpkg/status
# A stamp is current when it is newer than every input of the step it stands for.
stamp_current() {
  local stamp=$1 input
  shift
  [[ -f $stamp ]] || return 1
  for input in "$@"; do
    [[ -e $input && ! $input -nt $stamp ]] || return 1
  done
}
if ! stamp_current "$STAMP" "$DPKG_STATUS" scripts/install-deps.sh scripts/run.sh build/CMakeCache.txt \
  build/build.ninja || ! command -v node >/dev/null; then
  bash scripts/install-deps.sh --program
  # The test tools are not installed for running the program: without GoogleTest the build
  # leaves the tests and benchmarks out (scripts/test.sh installs them and builds them again).
  SWITCHES=()
  if ! dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; then
    SWITCHES=(-DSORVANDEL_BUILD_TESTS=OFF -DSORVANDEL_BUILD_BENCH=OFF)
  fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${SWITCHES[@]}" >/dev/null
  touch "$STAMP"
  rm -f build/.run-built
fi
# Ninja itself configures again when a CMake file changed, and rebuilds only what changed.
# Even with nothing to do it re-checks the source globs and the pages, which costs about a
# second: the build is skipped when no source of the program (a folder's time changes when a
# file is added or removed) is newer than the last build made by this script.
BUILT=build/.run-built
if [[ ! -x build/sorvandel || ! -f $BUILT ]] ||
  [[ -n $(find lib app CMakeLists.txt scripts/build-pages.sh -path app/web/node_modules -prune -o \
    -newer "$BUILT" -print -quit) ]]; then
  # Stamped with the time the build began, so an edit made while it runs counts as newer.
  built_new=$(mktemp build/.run-built.XXXXXX)
  trap 'rm -f "$built_new"' EXIT
  cmake --build build -j "$(nproc)" --target sorvandel
  mv -f "$built_new" "$BUILT"
  trap - EXIT
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found. Start Sorvandel under a virtual X server instead:" >&2
  echo "  xvfb-run -a -s \"-screen 0 1920x1080x24\" build/sorvandel" >&2
  exit 1
fi
# As root the program itself explains how to start; the browser sandbox is never switched
# off here behind the user's back.
exec build/sorvandel "$@"
