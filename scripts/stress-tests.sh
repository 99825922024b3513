#!/usr/bin/env bash
# Runs chosen tests many times on a machine made busy on purpose, to find the tests (and the
# races in the program) that pass only with spare cores:
#
#   scripts/stress-tests.sh [-r RUNS] [-c CORES] [-b BUSY] [-j JOBS] [-t SECONDS] [--lib]
#                           [--build DIR] [--keep DIR] [FILTER...]
#
#   FILTER    gtest filters (e.g. 'KolvaRendererEnd*' 'KolvaQuitSignalsTest.*'); default: every test
#   -r RUNS   how often each test runs (default 3)
#   -c CORES  the tests and the busy loops are held to the first CORES cores (default: all)
#   -b BUSY   busy loops beside the tests on those cores (default: twice CORES)
#   -j JOBS   tests run at once (default 1)
#   -t SECONDS  time limit of one run (default 300, as the test command's)
#   --lib     the library tests instead of the application tests
#   --build DIR  the build folder (default build)
#   --keep DIR   where the output of failed runs is kept (default DIR/stress-<time>)
#
# Each run is a process in a session of its own with a fresh HOME and XDG folders, as ctest
# runs one test, so a test that signals its own process group ends only itself. Prints each
# test that failed with how often, and exits non-zero when any run failed. Application tests
# need a display: without one the script runs itself again under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
cores=$(nproc)
busy=""
jobs=1
limit=300
label=app
build=build
keep=""
filters=()
while (($#)); do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -c) cores=$2; shift 2 ;;
    -b) busy=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -t) limit=$2; shift 2 ;;
    --lib) label=lib; shift ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "stress-tests: unknown option $1" >&2; exit 2 ;;
    *) filters+=("$1"); shift ;;
  esac
done
for number in "$runs" "$cores" "$jobs" "$limit" ${busy:+"$busy"}; do
  [[ "$number" =~ ^[0-9]+$ ]] || { echo "stress-tests: not a number: $number" >&2; exit 2; }
done
((cores >= 1 && cores <= $(nproc))) || { echo "stress-tests: -c must be between 1 and $(nproc)" >&2; exit 2; }
((jobs >= 1 && runs >= 1)) || { echo "stress-tests: -r and -j must be at least 1" >&2; exit 2; }
busy=${busy:-$((cores * 2))}

binary="$build/tests/sorvandel_${label}_tests"
[[ -x "$binary" ]] || { echo "stress-tests: $binary is not built (cmake --build $build)" >&2; exit 2; }
binary=$(realpath "$binary")

if [[ "$label" == app && -z "${DISPLAY:-}" && -z "${STRESS_TESTS_UNDER_XVFB:-}" ]]; then
  command -v xvfb-run >/dev/null || { echo "stress-tests: no display and no xvfb-run" >&2; exit 2; }
  export STRESS_TESTS_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" -r "$runs" -c "$cores" -b "$busy" -j "$jobs" -t "$limit" \
    --build "$build" ${keep:+--keep "$keep"} "${filters[@]}"
fi

filter=$(IFS=:; echo "${filters[*]:-*}")
# gtest lists "Suite." lines, then indented test names; parameterised ones carry a comment.
mapfile -t tests < <("$binary" --gtest_list_tests --gtest_filter="$filter" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  / { print suite $1 }')
((${#tests[@]})) || { echo "stress-tests: no test matches $filter" >&2; exit 2; }

cpus="0-$((cores - 1))"
# A copy, so a rebuild while the runs go on changes nothing under them.
scratch=$(mktemp -d)
cp "$binary" "$scratch/tests"
binary="$scratch/tests"
keep=${keep:-$build/stress-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$keep"
keep=$(realpath "$keep")

busy_pids=()
stop() {
  ((${#busy_pids[@]})) && kill "${busy_pids[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 "$busy"); do
  taskset -c "$cpus" bash -c 'trap "exit 0" TERM; while :; do :; done' &
  busy_pids+=($!)
done

echo "stress-tests: ${#tests[@]} test(s) x $runs run(s), $jobs at once, on cores $cpus beside $busy busy loop(s)"
echo "stress-tests: output of failed runs goes to $keep"

# One run of one test: a session of its own, a fresh home, the outcome in a file of its own.
run_one() {
  local test=$1 round=$2 slot
  slot=$(mktemp -d "$scratch/run.XXXXXX")
  mkdir -p "$slot/home" "$slot/config" "$slot/data" "$slot/cache" "$slot/runtime"
  chmod 700 "$slot/runtime"
  local status=0
  (cd "$slot" && setsid env HOME="$slot/home" XDG_CONFIG_HOME="$slot/config" XDG_DATA_HOME="$slot/data" \
      XDG_CACHE_HOME="$slot/cache" XDG_RUNTIME_DIR="$slot/runtime" TZ=UTC QT_QPA_PLATFORM=offscreen \
      taskset -c "$cpus" timeout -k 10 "$limit" "$binary" --gtest_filter="$test" --gtest_color=no \
      >"$slot/output" 2>&1) || status=$?
  if ((status == 0)) && grep -q '^\[  PASSED  \] 1 test' "$slot/output"; then
    echo "pass $test" >"$slot/outcome"
  else
    local name=${test//\//_}
    cp "$slot/output" "$keep/$name.run$round.log"
    echo "fail $test $status" >"$slot/outcome"
  fi
  rm -rf "$slot/home" "$slot/config" "$slot/data" "$slot/cache" "$slot/runtime"
}

started=$(date +%s)
running=0
for round in $(seq 1 "$runs"); do
  for test in "${tests[@]}"; do
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
    run_one "$test" "$round" &
    running=$((running + 1))
  done
done
while ((running > 0)); do
  wait -n || true
  running=$((running - 1))
done

declare -A failed=()
total=0
for outcome in "$scratch"/run.*/outcome; do
  [[ -f "$outcome" ]] || continue
  total=$((total + 1))
  read -r result test status <"$outcome"
  [[ "$result" == fail ]] && failed[$test]=$((${failed[$test]:-0} + 1))
done
elapsed=$(($(date +%s) - started))
echo "stress-tests: $total run(s) in ${elapsed} s"
if ((${#failed[@]} == 0)); then
  echo "stress-tests: every run passed"
  rmdir "$keep" 2>/dev/null || true
  exit 0
fi
echo "stress-tests: FAILED"
for test in "${!failed[@]}"; do
  echo "  ${failed[$test]}/$runs  $test"
done | sort -k2
exit 1
