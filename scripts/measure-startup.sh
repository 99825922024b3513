#!/usr/bin/env bash
# Measures start-up: the time from starting build/sorvandel until it shows its main
# window (its "WebView2 Ready!!" line on standard error), over a few runs with fresh
# settings folders. Without a display it runs itself under Xvfb.
#   scripts/measure-startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$PWD/build/sorvandel
RUNS=${1:-5}
[[ -x $BIN ]] || { echo "measure-startup: build the program first (cmake --build build)" >&2; exit 1; }

if [[ -z "${DISPLAY:-}" && -z "${MEASURE_STARTUP_UNDER_XVFB:-}" ]]; then
  exec env MEASURE_STARTUP_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
# The same engine flags as its floor, build/KolvaWebViewReadyBench (two bare page views).
if [[ $(id -u) -eq 0 ]]; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
times=()
for ((i = 1; i <= RUNS; i++)); do
  home=$work/run$i
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  start=$(date +%s%N)
  coproc APP {
    exec env XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
      XDG_RUNTIME_DIR="$home/runtime" "$BIN" 2>&1
  }
  end=
  while IFS= read -r line <&"${APP[0]}"; do
    if [[ $line == *"WebView2 Ready!!"* ]]; then
      end=$(date +%s%N)
      break
    fi
  done
  kill "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  [[ -n $end ]] || { echo "run $i: the main window was never shown" >&2; exit 1; }
  ms=$(((end - start) / 1000000))
  times+=("$ms")
  echo "run $i: main window shown after $ms ms"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "median: ${sorted[$((RUNS / 2))]} ms (target: 1000 ms or less)"
