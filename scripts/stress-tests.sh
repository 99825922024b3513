#!/usr/bin/env bash
# Runs chosen tests many times on a machine made busy on purpose, to find the tests (and the
# races in the program) that pass only with spare cores:
#
#   scripts/stress-tests.sh [-r RUNS] [-c CORES] [-b BUSY] [-s] [-j JOBS] [-t SECONDS] [--lib]
#                           [--build DIR] [--keep DIR] [FILTER...]
#
#   FILTER    gtest filters (e.g. 'KolvaRendererEnd*' 'KolvaQuitSignalsTest.*'); default: every test
#   -r RUNS   how often each test runs (default 3)
#   -c CORES  the tests and the busy loops are held to the first CORES cores (default: all), or
#             to the cores a list names (e.g. 6-7 or 2,5), away from others' runs on a shared machine
#   -b BUSY   busy loops beside the tests on those cores (default: twice CORES; 0 for none)
#   -s        each busy loop in a session of its own, as BUSY separate programs would be
#             (default: all loops in one session of their own, as one program using every core)
#   -j JOBS   tests run at once (default 1)
#   -t SECONDS  time limit of one run (default 300, as the test command's)
#   --lib     the library tests instead of the application tests
#   --build DIR  the build folder (default build)
#   --keep DIR   where the output of failed runs is kept (default: a new folder in the
#                temporary folder, its path printed; removed again when every run passed)
#
# The kernel shares the processor between sessions before it shares it between the processes
# of a session, so loops that shared a session with a test would weigh far less than their
# number: the loops never run in the tests' sessions, and the script prints the share of the
# cores they took over the runs (from their CPU time in /proc). Each run is a process in a
# session of its own with a fresh HOME, XDG folders and TMPDIR, as ctest runs one test, so a
# test that signals its own process group ends only itself; what a run leaves in its folders
# (Qt's qt_temp-* folders included) goes with it. Prints each test that failed with how often,
# and exits non-zero when any run failed. Application tests need a display: without one the
# script runs itself again under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
arguments=("$@")

runs=3
cores=$(nproc)
busy=""
each_session=0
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
    -s) each_session=1; shift ;;
    -j) jobs=$2; shift 2 ;;
    -t) limit=$2; shift 2 ;;
    --lib) label=lib; shift ;;
    --build) build=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "stress-tests: unknown option $1" >&2; exit 2 ;;
    *) filters+=("$1"); shift ;;
  esac
done
for number in "$runs" "$jobs" "$limit" ${busy:+"$busy"}; do
  [[ "$number" =~ ^[0-9]+$ ]] || { echo "stress-tests: not a number: $number" >&2; exit 2; }
done
if [[ "$cores" =~ ^[0-9]+$ ]]; then
  ((cores >= 1 && cores <= $(nproc))) || { echo "stress-tests: -c must be between 1 and $(nproc)" >&2; exit 2; }
  cpus="0-$((cores - 1))"
else
  # A list of cores: its count is what the loops' share and their default number count.
  cpus=$cores
  cores=0
  IFS=, read -r -a parts <<<"$cpus"
  for part in "${parts[@]}"; do
    [[ "$part" =~ ^([0-9]+)(-([0-9]+))?$ ]] || { echo "stress-tests: not a list of cores: $cpus" >&2; exit 2; }
    first=${BASH_REMATCH[1]} last=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
    ((first <= last && last < $(nproc))) || { echo "stress-tests: no such cores: $part" >&2; exit 2; }
    cores=$((cores + last - first + 1))
  done
fi
((jobs >= 1 && runs >= 1)) || { echo "stress-tests: -r and -j must be at least 1" >&2; exit 2; }
busy=${busy:-$((cores * 2))}

binary="$build/tests/sorvandel_${label}_tests"
[[ -x "$binary" ]] || { echo "stress-tests: $binary is not built (cmake --build $build)" >&2; exit 2; }
binary=$(realpath "$binary")

if [[ "$label" == app && -z "${DISPLAY:-}" && -z "${STRESS_TESTS_UNDER_XVFB:-}" ]]; then
  command -v xvfb-run >/dev/null || { echo "stress-tests: no display and no xvfb-run" >&2; exit 2; }
  export STRESS_TESTS_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "${arguments[@]}"
fi

filter=$(IFS=:; echo "${filters[*]:-*}")
# gtest lists "Suite." lines, then indented test names; parameterised ones carry a comment.
mapfile -t tests < <("$binary" --gtest_list_tests --gtest_filter="$filter" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  / { print suite $1 }')
((${#tests[@]})) || { echo "stress-tests: no test matches $filter" >&2; exit 2; }

# Everything this run makes lives in one folder that goes at the end, and so does whatever the
# tests' own temporary files were.
temp_root=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$temp_root/sorvandel-stress.XXXXXX")
mkdir "$scratch/outcomes" "$scratch/running"
# A copy, so a rebuild while the runs go on changes nothing under them.
cp "$binary" "$scratch/tests"
binary="$scratch/tests"
if [[ -z "$keep" ]]; then
  keep=$(mktemp -d "${TMPDIR:-/tmp}/sorvandel-stress-logs-$(date +%Y%m%d-%H%M%S).XXXXXX")
fi
mkdir -p "$keep"
keep=$(realpath "$keep")

# The busy loops: each writes its pid, so that their CPU time can be read and they can be
# ended by their ids, whichever session holds them.
loop_pids="$scratch/loops"
loop='echo $$ >>"$0"; trap "exit 0" TERM; while :; do :; done'
leaders=()
loops() { [[ -f "$loop_pids" ]] && cat "$loop_pids"; true; }
stop() {
  local pids
  pids=$(loops)
  # shellcheck disable=SC2086
  [[ -n "$pids" ]] && kill $pids 2>/dev/null
  ((${#leaders[@]})) && kill "${leaders[@]}" 2>/dev/null
  # Every process of a run still going, those in process groups of their own included.
  local session
  for session in "$scratch"/running/*; do
    [[ -e "$session" ]] && pkill -KILL -s "${session##*/}" 2>/dev/null
  done
  wait 2>/dev/null
  if [[ -f "$scratch/temporary-folders" ]]; then
    while IFS= read -r folder; do rm -rf "$folder"; done <"$scratch/temporary-folders"
  fi
  rm -rf "$scratch"
  rmdir "$keep" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM
if ((busy > 0)); then
  if ((each_session)); then
    for _ in $(seq 1 "$busy"); do
      setsid taskset -c "$cpus" bash -c "$loop" "$loop_pids" &
      leaders+=($!)
    done
  else
    # One session for all loops; its leader starts them and waits.
    setsid taskset -c "$cpus" bash -c 'for _ in $(seq 1 "$1"); do bash -c "$2" "$3" & done; wait' \
      _ "$busy" "$loop" "$loop_pids" &
    leaders+=($!)
  fi
  for _ in $(seq 1 100); do
    [[ -f "$loop_pids" ]] && (($(wc -l <"$loop_pids") >= busy)) && break
    sleep 0.05
  done
fi
# User and system ticks of every loop so far.
ticks() {
  local total=0 pid stat fields
  for pid in $(loops); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

sessions=$([[ $each_session == 1 ]] && echo "each in a session of its own" || echo "in one session of their own")
echo "stress-tests: ${#tests[@]} test(s) x $runs run(s), $jobs at once, on cores $cpus beside $busy busy loop(s) $sessions"
echo "stress-tests: output of failed runs goes to $keep"

# One run of one test: a session of its own, a fresh home and temporary folder, the outcome in
# a file of its own; the folders go when it ends.
run_one() {
  local test=$1 round=$2 slot tmp
  slot=$(mktemp -d "$scratch/run.XXXXXX")
  # The run's temporary folder has a short path of its own, beside the others: tests make
  # sockets in folders inside it, and a socket's path holds at most 107 bytes.
  tmp=$(mktemp -d "$temp_root/sv.XXXXXX")
  echo "$tmp" >>"$scratch/temporary-folders"
  mkdir -p "$slot/home" "$slot/config" "$slot/data" "$slot/cache" "$slot/runtime"
  chmod 700 "$slot/runtime"
  local status=0
  # The run's session, named by its leader's pid while it runs, so that an interrupted script
  # ends all of it.
  (cd "$slot" && exec setsid env HOME="$slot/home" XDG_CONFIG_HOME="$slot/config" XDG_DATA_HOME="$slot/data" \
      XDG_CACHE_HOME="$slot/cache" XDG_RUNTIME_DIR="$slot/runtime" TMPDIR="$tmp" TZ=UTC \
      QT_QPA_PLATFORM=offscreen taskset -c "$cpus" timeout -k 10 "$limit" "$binary" --gtest_filter="$test" \
      --gtest_color=no) >"$slot/output" 2>&1 &
  local session=$!
  touch "$scratch/running/$session"
  wait "$session" || status=$?
  rm -f "$scratch/running/$session"
  local name=${test//\//_}
  if ((status == 0)) && grep -q '^\[  PASSED  \] 1 test' "$slot/output"; then
    echo "pass $test" >"$scratch/outcomes/$name.$round"
  else
    cp "$slot/output" "$keep/$name.run$round.log"
    echo "fail $test $status" >"$scratch/outcomes/$name.$round"
  fi
  rm -rf "$slot" "$tmp"
}

started=$(date +%s%N)
ticks_before=$(ticks)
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
ticks_after=$(ticks)
ended=$(date +%s%N)

declare -A failed=()
total=0
for outcome in "$scratch"/outcomes/*; do
  [[ -f "$outcome" ]] || continue
  total=$((total + 1))
  read -r result test status <"$outcome"
  [[ "$result" == fail ]] && failed[$test]=$((${failed[$test]:-0} + 1))
done
echo "stress-tests: $total run(s) in $(((ended - started) / 1000000000)) s"
if ((busy > 0)); then
  awk -v d=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v ns=$((ended - started)) -v c="$cores" \
    -v n="$busy" -v how="$sessions" 'BEGIN { if (ns > 0) printf "stress-tests: the %d busy loops (%s) took %.2f of the %d core(s) they share with the tests\n", n, how, d / hz / (ns / 1e9), c }'
fi
if ((${#failed[@]} == 0)); then
  echo "stress-tests: every run passed"
  exit 0
fi
echo "stress-tests: FAILED (output in $keep)"
for test in "${!failed[@]}"; do
  echo "  ${failed[$test]}/$runs  $test"
done | sort -k2
exit 1
