#!/usr/bin/env bash
# Runs the benchmarks that hold the time bounds the tests do not check (a test acts at the moment
# the program names and proves that something happens; how soon is a figure), and prints each
# figure beside its target, saying which missed:
#
#   scripts/bench.sh [-c CORES] [--build DIR] [--no-build] [--list] [PROGRAM...]
#
#   PROGRAM     only these benchmark programs (e.g. KolvaQuitBench); default: every one below
#   -c CORES    the benchmarks are held to the first CORES cores (the target machine has two)
#   --build DIR the build folder (default build); the benchmarks are built first
#   --no-build  run what is built
#   --list      print the targets and run nothing
#
# Each program runs once, in a session of its own (the quit benchmarks signal themselves), with
# Google Benchmark's JSON output; the figures are read from it: a benchmark's time (the mean of
# its rounds) or one of its counters (the slowest round is max_ms). A target "<= N" is the
# figure's bound; "<= Nx /ARG" bounds the figure against the same figure of the same benchmark
# with that argument, run beside it. The application's benchmarks need a display: without one,
# they run under xvfb-run. The JSON and each program's output stay in a folder in the temporary
# folder, whose path is printed; each program's own temporary files go when it ends. Exits
# non-zero when a figure missed its target or a benchmark failed. Run it by hand: it is not part
# of the test command, and figures on a busy machine say more about the machine than about the
# program (the load is printed with them).
set -euo pipefail
cd "$(dirname "$0")/.."

# program; benchmark (a regular expression on the run's name); figure; target; what it bounds
TARGETS=$(cat <<'EOF'
KolvaQuitBench;^BM_QuitWithEveryRendererStopped$;max_ms;<= 5000;a quit with every renderer stopped ends
KolvaQuitBench;^BM_QuitWithEveryRendererStopped$;stored_max_ms;<= 1000;... and what the views hold is in the vault
KolvaQuitBench;^BM_QuitNoticeWhileAJobRuns$;max_ms;<= 1000;a quit during a job says so in the window
KolvaQuitBench;^BM_QuitWithADialogOpen$;max_ms;<= 3000;a quit with a dialog open ends
KolvaQuitBench;^BM_QuitOnLogout$;max_ms;<= 10000;a logout (program and renderers signalled) ends
KolvaRendererEndBench;^BM_EditorBackAndSavingAfterItsRendererEnds$;max_ms;<= 5000;the editor is back and saving after its renderer ends
KolvaPostingFormsBench;^BM_FieldKeyToViewCopy$;copy_median_ms;<= 100;a form field's key reaches its view's copy (median)
KolvaPostingFormsBench;^BM_FieldKeyToViewCopy$;copy_max_ms;<= 100;... every key, so a renderer killed 100 ms after the last key loses none
KolvaEditorBench;^BM_TypingToPaint(/|$);x_bare_median;<= 1.3;typing to paint, median against bare CodeMirror
KolvaEditorBench;^BM_TypingToPaint(/|$);x_bare_p95;<= 1.3;typing to paint, 95th percentile against bare CodeMirror
KolvaEditorBench;^BM_TypingToPaint(/|$);median_ms;<= 16;typing to paint, median
KolvaEditorBench;^BM_TypingToPaint(/|$);p95_ms;<= 16;typing to paint, 95th percentile
KolvaEditorBench;^BM_TypingToPaint(/|$);copy_median_ms;<= 50;a key reaches the editor view's copy (median, idle machine)
KolvaEditorBench;^BM_TypeAndEraseToPaint(/|$);x_bare_median;<= 1.3;a letter and Backspace in turn, median against bare
KolvaEditorBench;^BM_TypeAndEraseToPaint(/|$);x_bare_p95;<= 1.3;a letter and Backspace in turn, 95th percentile against bare
KolvaEditorBench;^BM_TypeAndEraseToPaint(/|$);x_letter_back_median;<= 1;a Backspace back to the stored text, median against a letter's
KolvaChildProcessBench;^BM_GroupOfADroppedChildEnds$;max_ms;<= 1000;a dropped child's whole group ends
KolvaManagedCliInstallBench;^BM_StalledInstallEndsAtItsLimit$;max_ms;<= 20000;a stalled install under a 3 s limit ends
KolvaManagedCliInstallBench;^BM_FactoryDroppedDuringAStalledInstall$;max_ms;<= 10000;a factory dropped during a stalled install returns
KolvaAgent2McpHttpServerBench;^BM_RequestsBesideParkedCalls/(4|16)$;get_summary_ms;<= 2x /0;get_summary beside parked calls, against none parked
KolvaAgent2McpHttpServerBench;^BM_RequestsBesideParkedCalls/(4|16)$;tools_list_ms;<= 2x /0;tools/list beside parked calls, against none parked
KolvaAgent2McpHttpServerBench;^BM_RequestsBesideParkedCalls/(4|16)$;ping_ms;<= 2x /0;ping beside parked calls, against none parked
EOF
)
# Which benchmarks each program runs (beside those the targets name, the runs they compare with).
declare -A FILTERS=(
  [KolvaQuitBench]='^BM_Quit'
  [KolvaRendererEndBench]='^BM_EditorBackAndSavingAfterItsRendererEnds'
  [KolvaPostingFormsBench]='^BM_FieldKeyToViewCopy'
  [KolvaEditorBench]='^(BM_TypingToPaint|BM_TypeAndEraseToPaint)'
  [KolvaChildProcessBench]='^BM_GroupOfADroppedChildEnds'
  [KolvaManagedCliInstallBench]='Stalled'
  [KolvaAgent2McpHttpServerBench]='^BM_RequestsBesideParkedCalls/'
)

cores=$(nproc)
build=build
do_build=1
list=0
programs=()
while (($#)); do
  case "$1" in
    -c) cores=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench: unknown option $1" >&2; exit 2 ;;
    *) programs+=("$1"); shift ;;
  esac
done
[[ "$cores" =~ ^[0-9]+$ ]] && ((cores >= 1 && cores <= $(nproc))) ||
  { echo "bench: -c must be between 1 and $(nproc)" >&2; exit 2; }
if ((list)); then
  awk -F';' '{ printf "%-30s %-45s %-15s %-9s %s\n", $1, $2, $3, $4, $5 }' <<<"$TARGETS"
  exit 0
fi
mapfile -t known < <(cut -d';' -f1 <<<"$TARGETS" | uniq)
((${#programs[@]})) || programs=("${known[@]}")
for program in "${programs[@]}"; do
  [[ -n "${FILTERS[$program]:-}" ]] || { echo "bench: $program holds none of these targets" >&2; exit 2; }
done

if ((do_build)); then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  [[ -f "$build/build.ninja" || -f "$build/Makefile" ]] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANDEL_BUILD_APP=ON \
      -DSORVANDEL_BUILD_TESTS=ON -DSORVANDEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/sorvandel-bench-results-$(date +%Y%m%d-%H%M%S).XXXXXX")
echo "bench: $(nproc) cores, the benchmarks held to cores 0-$((cores - 1)); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "bench: JSON and output in $out"
failed_programs=()
for program in "${programs[@]}"; do
  binary="$build/bench/$program"
  [[ -x "$binary" ]] || { echo "bench: $binary is not built" >&2; failed_programs+=("$program"); continue; }
  command=(setsid taskset -c "0-$((cores - 1))" "$binary" --benchmark_filter="${FILTERS[$program]}"
    --benchmark_out="$out/$program.json" --benchmark_out_format=json)
  # The application's benchmarks (bench/app) show pages.
  if [[ -f "bench/app/$program.cpp" && -z "${DISPLAY:-}" ]]; then
    command=(xvfb-run -a -s "-screen 0 1920x1080x24" "${command[@]}")
  fi
  echo "bench: $program ..."
  # A temporary folder of its own (a short path: the program makes sockets in it), removed with
  # whatever the program left there.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/sb.XXXXXX")
  TMPDIR=$tmp "${command[@]}" >"$out/$program.log" 2>&1 </dev/null || failed_programs+=("$program")
  rm -rf "$tmp"
done
echo "bench: load after: $(cut -d' ' -f1-3 /proc/loadavg)"

read -r -d '' EVALUATE <<'PYTHON' || true
import json, os, re, sys

out, programs = sys.argv[1], set(sys.argv[2:])
runs = {}
for program in programs:
    path = os.path.join(out, program + ".json")
    try:
        with open(path) as f:
            runs[program] = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        runs[program] = None

to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}

# A run's name without what Google Benchmark adds for its settings ("/iterations:5/manual_time").
def plain(name):
    return re.sub(r"/(iterations|repeats|threads|min_time|min_warmup_time):[^/]*|/(manual_time|real_time|process_time)", "", name)

for program_runs in runs.values():
    for run in program_runs or []:
        run["name"] = plain(run.get("run_name", run["name"]))

def figure(run, name):
    if name == "time":
        return run["real_time"] * to_ms[run.get("time_unit", "ns")]
    return run.get(name)

def number(value):
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.3g}"

missed = 0
lines = []
for line in sys.stdin.read().splitlines():
    program, pattern, name, target, what = line.split(";")
    if program not in programs:
        continue
    bound = re.fullmatch(r"<= ([0-9.]+)(x /(\S+))?", target)
    limit, base_arg = float(bound.group(1)), bound.group(3)
    matched = [r for r in (runs[program] or []) if re.search(pattern, r["name"]) and r.get("run_type", "iteration") == "iteration"]
    if not matched:
        lines.append((program, pattern.strip("^$"), name, "no run", target, "MISSED", what))
        missed += 1
        continue
    for run in matched:
        if run.get("error_occurred"):
            lines.append((program, run["name"], name, "failed: " + run.get("error_message", ""), target, "MISSED", what))
            missed += 1
            continue
        value = figure(run, name)
        shown = "none" if value is None else number(value)
        if value is not None and base_arg is not None:
            base_name = re.sub(r"/[^/]*$", "/" + base_arg, run["name"])
            base = next((r for r in runs[program] if r["name"] == base_name and not r.get("error_occurred")), None)
            base_value = figure(base, name) if base else None
            if base_value:
                shown = f"{number(value)} = {value / base_value:.2f}x {number(base_value)}"
                value = value / base_value
            else:
                shown, value = f"{number(value)}, /{base_arg} failed", None
        ok = value is not None and value <= limit
        missed += not ok
        lines.append((program, run["name"], name, shown, target, "ok" if ok else "MISSED", what))

widths = [max(len(l[i]) for l in lines) for i in range(6)] if lines else []
for l in lines:
    print("  ".join(l[i].ljust(widths[i]) for i in range(6)) + "  " + l[6])
print(f"bench: {len(lines) - missed} of {len(lines)} figures within their targets" + (f", {missed} MISSED" if missed else ""))
sys.exit(1 if missed else 0)
PYTHON
status=0
python3 -c "$EVALUATE" "$out" "${programs[@]}" <<<"$TARGETS" || status=$?
if ((${#failed_programs[@]})); then
  echo "bench: these programs failed (their output is in $out): ${failed_programs[*]}"
  status=1
fi
exit "$status"
