#!/usr/bin/env bash
# Builds the library tests under ThreadSanitizer in build-tsan/ and runs the tests that
# drive more than one thread: the MCP dispatcher and tool calls against the workspace
# session and its outline lock, the loopback endpoint, the agent providers' workers, pumps
# and approval waits, the history store's writers, the wait primitives and the session's
# bulk and notification paths. The history store's crash test stays out: it kills child
# processes, which the sanitizer only slows (over five minutes). With --all it runs every
# library test instead (slow: the sanitizer makes the vault-heavy tests several times
# slower).
#
# A data race fails the test that met it: ThreadSanitizer ends the process with exit code
# 66 after reporting. This runs apart from scripts/test.sh because a ThreadSanitizer build
# of the library is a third full build, too long beside the other two on a small machine.
#   scripts/tsan.sh [--all] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${TSAN_BUILD_JOBS:-$(nproc)}
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true

ALL=0
if [[ "${1:-}" == "--all" ]]; then
  ALL=1
  shift
fi

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANDEL_SANITIZE_THREAD=ON \
  -DSORVANDEL_BUILD_APP=OFF -DSORVANDEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$JOBS" --target sorvandel_lib_tests

THREADED='^(KolvaAgent2(ApprovalWait|Codex|HistoryStore(Name|Preview)?Test\.|Mcp(Dispatch|HttpServer|JsonRpcService|NodeTools|ParkedCall|Provider|ScopeTable)|Notice|ProviderBase)'
THREADED+='|KolvaManualResetEvent|KolvaWaitAny|KolvaThreadHandle|KolvaReentrantSharedMutex|KolvaOutlineStateConcurrency'
THREADED+='|KolvaWorkspaceSession(Bulk|Notifications|Edits|AgentMemory\.TheListIsNotHeld)|Kinds/KolvaWorkspaceSessionMerge|Nesting/KolvaWorkspaceSessionDoomedBulk'
THREADED+='|KolvaOutlineStateMetricsConcurrency|KolvaVaultLargeSearch|KolvaViewState\.CurrentNodeWriteDoesNotJoinAnotherThreadsBulk'
THREADED+='|KolvaManuscriptsMetricsPayloadTest\.RunStaysWholeWhileAnotherThread)'

export TZ=UTC
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}
FILTER=(-R "$THREADED")
if ((ALL)); then
  FILTER=()
fi
cd build-tsan
ctest -j "$JOBS" --no-tests=error --output-on-failure --timeout 900 -L lib "${FILTER[@]}" "$@"
