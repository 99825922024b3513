#!/usr/bin/env bash
# Measures the program's memory with a vault open: the proportional set size (PSS) of
# build/sorvandel and of every process below it (the browser engine's helpers), summed,
# a few seconds after the main window shows. Each run starts with fresh settings folders
# that reopen a fresh vault at start-up. Without a display it runs itself under Xvfb.
#   scripts/measure-memory.sh [runs] [settle-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$PWD/build/sorvandel
RUNS=${1:-3}
SETTLE=${2:-5}
[[ -x $BIN ]] || { echo "measure-memory: build the program first (cmake --build build)" >&2; exit 1; }

if [[ -z "${DISPLAY:-}" && -z "${MEASURE_MEMORY_UNDER_XVFB:-}" ]]; then
  exec env MEASURE_MEMORY_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
if [[ $(id -u) -eq 0 ]]; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox}"
fi

# The process and all its descendants, one id a line.
tree_of() {
  local pids=("$1") i=0
  while ((i < ${#pids[@]})); do
    local kids
    kids=$(pgrep -P "${pids[$i]}" || true)
    for k in $kids; do pids+=("$k"); done
    i=$((i + 1))
  done
  printf '%s\n' "${pids[@]}"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
totals=()
for ((i = 1; i <= RUNS; i++)); do
  home=$work/run$i
  mkdir -p "$home/config/Sorvandel" "$home/data" "$home/cache" "$home/runtime" "$home/vault"
  chmod 700 "$home/runtime"
  printf '{"kolva.launcher.openLastVaultOnStartup": "true"}\n' >"$home/config/Sorvandel/settings.json"
  printf '["%s"]\n' "$home/vault" >"$home/config/Sorvandel/recent.json"
  env XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" "$BIN" >"$home/output" 2>&1 &
  app=$!
  for ((waited = 0; waited < 1200; waited++)); do
    grep -q "WebView2 Ready!!" "$home/output" && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "WebView2 Ready!!" "$home/output"; then
    kill "$app" 2>/dev/null || true
    echo "run $i: the main window was never shown" >&2
    exit 1
  fi
  sleep "$SETTLE"
  [[ -d $home/vault/.Sorvandel ]] || { kill "$app"; echo "run $i: no vault was opened" >&2; exit 1; }
  kb=0
  count=0
  for pid in $(tree_of "$app"); do
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    kb=$((kb + ${pss:-0}))
    count=$((count + 1))
    if [[ -n ${MEASURE_MEMORY_VERBOSE:-} ]]; then
      echo "  $pid $((${pss:-0} / 1024)) MB $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -o -- '--type=[a-z-]*' | head -1)"
    fi
  done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  mb=$((kb / 1024))
  totals+=("$mb")
  echo "run $i: ${mb} MB PSS in $count processes"
done
sorted=($(printf '%s\n' "${totals[@]}" | sort -n))
echo "median: ${sorted[$((RUNS / 2))]} MB PSS"
