#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build-fuzz/ and runs each for the given
# number of seconds (default 60), starting from its seeds in tests/data/fuzz/<harness>/.
# A dictionary tests/data/fuzz/<harness>.dict is used when present.
# New inputs the fuzzer keeps go to build-fuzz/corpus/<harness>/, crashes to
# build-fuzz/crashes/<harness>/. Exits non-zero when any harness fails.
#   scripts/fuzz.sh [seconds] [harness...]
#   scripts/fuzz.sh --build-only      builds the harnesses and runs none
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_ONLY=0
[[ "${1:-}" == --build-only ]] && BUILD_ONLY=1 && shift
SECONDS_EACH=${1:-60}
shift || true
JOBS=${FUZZ_BUILD_JOBS:-$(nproc)}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true

CLANG=$(command -v clang-14 || command -v clang)
CLANGXX=$(command -v clang++-14 || command -v clang++)
CC="$CLANG" CXX="$CLANGXX" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSORVANDEL_BUILD_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$JOBS" --target fuzz_all
((BUILD_ONLY)) && exit 0

HARNESSES=("$@")
if ((${#HARNESSES[@]} == 0)); then
  # Every harness fuzz/CMakeLists.txt adds.
  mapfile -t HARNESSES < <(sed -n 's/^sorvandel_add_fuzzer(\(fuzz_[a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The settings harness reaches Qt's font list, which needs no display.
export QT_QPA_PLATFORM=offscreen
status=0
for h in "${HARNESSES[@]}"; do
  corpus="build-fuzz/corpus/$h"
  crashes="build-fuzz/crashes/$h"
  mkdir -p "$corpus" "$crashes"
  echo "== $h ($SECONDS_EACH s)"
  dict=()
  [[ -f "tests/data/fuzz/$h.dict" ]] && dict=(-dict="tests/data/fuzz/$h.dict")
  # Inputs as long as the longest seed (at least libFuzzer's 4096 bytes): the JSON readers'
  # seeds nest brackets tens of thousands deep, which only a long input reaches.
  longest=$(find "tests/data/fuzz/$h" -type f -printf '%s\n' | sort -n | tail -1)
  max_len=$(( ${longest:-0} > 4096 ? ${longest:-0} : 4096 ))
  if ! "build-fuzz/fuzz/$h" "${dict[@]}" -max_len="$max_len" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$corpus" "tests/data/fuzz/$h" 2>"build-fuzz/$h.log"; then
    tail -50 "build-fuzz/$h.log"
    echo "== $h FAILED (input in $crashes/)"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "build-fuzz/$h.log" || true
  fi
done
exit $status
