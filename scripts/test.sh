#!/usr/bin/env bash
# Checks the layers, installs what is missing, builds everything and runs every test:
#   0. no upward include between the layers of lib/ and no SQL outside the store's database
#      classes, the README's layout list names every source folder, and every program the
#      tests start is installed by install-deps.sh (fails at once, before any build),
#   1. the normal build of what the tests run (library, application, tests) with all tests,
#   2. a second build of the library tests under AddressSanitizer + UBSan,
#   3. the fuzz harnesses (clang) run for a few seconds each from their seeds,
#   4. the benchmarks, built (not run: scripts/bench.sh runs them).
# Builds 2 to 4 go on in the background at the lowest priority while the tests of the normal
# build run, in that order; each stage's tests start once their build is there.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
# Lets ccache reuse objects across checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR="$ROOT"
# With debug information ccache also hashes the build folder unless told not to, which
# would make every fresh clone a cold build.
export CCACHE_NOHASHDIR=true

STARTED=$(date +%s)
stage_started=$STARTED
stage_name=""
stage_times=()
# Prints a stage's heading with the time since the start, and records how long the last took.
stage() {
  local now
  now=$(date +%s)
  [[ -n "$stage_name" ]] && stage_times+=("$(printf '%4d s  %s' $((now - stage_started)) "$stage_name")")
  stage_name=$1
  stage_started=$now
  [[ -n "$stage_name" ]] && printf '== %s (at %d:%02d)\n' "$stage_name" $(((now - STARTED) / 60)) $(((now - STARTED) % 60))
  return 0
}

bash scripts/check-layers.sh --sql
bash scripts/check-readme-layout.sh
# Every program the tests start is one that install-deps.sh installs, and is there now.
bash scripts/check-test-tools.sh --lint
bash scripts/install-deps.sh
bash scripts/check-test-tools.sh

stage "normal build of what the tests run"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANDEL_BUILD_APP=ON \
  -DSORVANDEL_BUILD_TESTS=ON -DSORVANDEL_BUILD_BENCH=ON >/dev/null
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANDEL_SANITIZE=ON \
  -DSORVANDEL_BUILD_APP=OFF -DSORVANDEL_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$JOBS" --target sorvandel_test_programs

# The processes under a process, all generations.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
# The other builds, one after the other, niced: they take only what the tests leave of the
# processor. Each leaves its output in a log and its exit status beside it.
background_log() { echo "$1/test-sh-$2.log"; }
background_status() { echo "$1/test-sh-$2.status"; }
rm -f build-asan/test-sh-*.status build-fuzz/test-sh-*.status build/test-sh-*.status
mkdir -p build-fuzz
(
  run() {
    local dir=$1 name=$2 status=0
    shift 2
    nice -n 19 "$@" >"$(background_log "$dir" "$name")" 2>&1 || status=$?
    echo "$status" >"$(background_status "$dir" "$name")"
  }
  run build-asan build cmake --build build-asan -j "$JOBS" --target sorvandel_lib_tests
  run build-fuzz build env FUZZ_BUILD_JOBS="$JOBS" bash scripts/fuzz.sh --build-only
  run build bench-build cmake --build build -j "$JOBS" --target sorvandel_benchmarks
) &
background=$!
# A test command that ends early (a failed step, Ctrl+C) leaves no build running behind it.
stop_background() {
  local pids
  kill -0 "$background" 2>/dev/null || return 0
  pids=$(descendants "$background")
  # shellcheck disable=SC2086
  kill $pids "$background" 2>/dev/null || true
}
trap stop_background EXIT
trap 'exit 130' INT TERM
# Waits for one background build; true when it succeeded, else prints its log's end. A test
# stage waits for it now, so what is left of it runs at the tests' priority: with the kernel's
# per-session scheduling a niced build in the tests' session takes whatever they leave, but
# without it the niced build would crawl beside another program's busy processes.
background_build() {
  local dir=$1 name=$2 file
  file=$(background_status "$dir" "$name")
  if [[ ! -f "$file" ]]; then
    # shellcheck disable=SC2046
    renice -n 0 -p $(descendants "$background") >/dev/null 2>&1 || true
  fi
  while [[ ! -f "$file" ]] && kill -0 "$background" 2>/dev/null; do sleep 2; done
  [[ -f "$file" && "$(cat "$file")" == 0 ]] && return 0
  echo "the build failed: the end of $(background_log "$dir" "$name")"
  tail -50 "$(background_log "$dir" "$name")" 2>/dev/null || true
  return 1
}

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
stage "library tests (release build)"
(cd build && ctest -j "$JOBS" --no-tests=error --output-on-failure --timeout 300 -L lib) || note_failures build lib

# App tests start real browser engines; a few at a time keeps their timing honest on small machines.
APP_JOBS=$(( JOBS < 3 ? 1 : 3 ))
stage "application tests (release build)"
if [[ -n "${DISPLAY:-}" ]] || ! command -v xvfb-run >/dev/null; then
  (cd build && ctest -j "$APP_JOBS" --no-tests=error --output-on-failure --timeout 300 -L app) || note_failures build app
else
  (cd build && xvfb-run -a -s "-screen 0 1920x1080x24" ctest -j "$APP_JOBS" --no-tests=error --output-on-failure --timeout 300 -L app) || note_failures build app
fi

stage "library tests under AddressSanitizer and UndefinedBehaviorSanitizer"
if background_build build-asan build; then
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    cd build-asan && ctest -j "$JOBS" --no-tests=error --output-on-failure --timeout 600 -L lib
  ) || note_failures build-asan asan
else
  status=1
  failures+=("asan: the sanitizer build failed")
fi

stage "fuzz harnesses on their seeds and quick mutations"
if background_build build-fuzz build; then
  bash scripts/fuzz.sh 5 || { status=1; failures+=("fuzz: a harness failed"); }
else
  status=1
  failures+=("fuzz: the harnesses' build failed")
fi

stage "benchmarks built"
background_build build bench-build || { status=1; failures+=("bench: the benchmarks' build failed"); }
wait "$background" || true
stage ""

echo "== time of each stage (the builds of the later stages ran beside the earlier tests)"
printf '%s\n' "${stage_times[@]}"
printf '%4d s  in all\n' $(($(date +%s) - STARTED))
if ((status != 0)); then
  echo "== FAILED"
  printf '%s\n' "${failures[@]}"
fi
exit $status
