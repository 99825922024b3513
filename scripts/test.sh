#!/usr/bin/env bash
# Checks the layers, installs what is missing, builds everything and runs every test:
#   0. no upward include between the layers of lib/ and no SQL outside the store's database
#      classes, the README's layout list names every source folder, and every program the
#      tests start is installed by install-deps.sh (fails at once, before any build),
#   1. the normal build (library, application, tests) with all tests,
#   2. a second build of the library tests under AddressSanitizer + UBSan,
#   3. the fuzz harnesses (clang) run for a few seconds each from their seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
# Lets ccache reuse objects across checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR="$ROOT"
# With debug information ccache also hashes the build folder unless told not to, which
# would make every fresh clone a cold build.
export CCACHE_NOHASHDIR=true

bash scripts/check-layers.sh --sql
bash scripts/check-readme-layout.sh
# Every program the tests start is one that install-deps.sh installs, and is there now.
bash scripts/check-test-tools.sh --lint
bash scripts/install-deps.sh
bash scripts/check-test-tools.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANDEL_BUILD_APP=ON \
  -DSORVANDEL_BUILD_TESTS=ON -DSORVANDEL_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$JOBS"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANDEL_SANITIZE=ON \
  -DSORVANDEL_BUILD_APP=OFF -DSORVANDEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS" --target sorvandel_lib_tests

export TZ=UTC
status=0
# The log's tail is often all that survives a run, so every stage's failures are
# collected here and printed again last.
failures=()
note_failures() {
  local dir=$1 stage=$2 log="$1/Testing/Temporary/LastTestsFailed.log"
  if [[ -s "$log" ]]; then
    while IFS= read -r line; do failures+=("$stage: $line"); done < "$log"
  else
    failures+=("$stage: (no list of failed tests)")
  fi
  status=1
}
echo "== library tests (release build)"
(cd build && ctest -j "$JOBS" --no-tests=error --output-on-failure --timeout 300 -L lib) || note_failures build lib

# App tests start real browser engines; a few at a time keeps their timing honest on small machines.
APP_JOBS=$(( JOBS < 3 ? 1 : 3 ))
echo "== application tests (release build)"
if [[ -n "${DISPLAY:-}" ]] || ! command -v xvfb-run >/dev/null; then
  (cd build && ctest -j "$APP_JOBS" --no-tests=error --output-on-failure --timeout 300 -L app) || note_failures build app
else
  (cd build && xvfb-run -a -s "-screen 0 1920x1080x24" ctest -j "$APP_JOBS" --no-tests=error --output-on-failure --timeout 300 -L app) || note_failures build app
fi

echo "== library tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j "$JOBS" --no-tests=error --output-on-failure --timeout 600 -L lib) || note_failures build-asan asan

echo "== fuzz harnesses on their seeds and quick mutations"
bash scripts/fuzz.sh 5 || { status=1; failures+=("fuzz: a harness failed"); }

if ((status != 0)); then
  echo "== FAILED"
  printf '%s\n' "${failures[@]}"
fi
exit $status
