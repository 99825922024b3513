#!/usr/bin/env bash
# The layer check must fail on an upward include, on Qt in lib/, and (with --sql) on SQL text
# outside the store's database classes, and pass on a tree without them.
set -uo pipefail
SCRIPT="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/lib/"{platform,core,model/outline,store/vault,store/session,io,agent}
  printf '#include "platform/KolvaGuid.h"\n' > "$work/tree/lib/model/outline/A.cpp"
  printf 'const char* q = "select 1 from nodes;";\n' > "$work/tree/lib/store/vault/V.cpp"
  printf '#include "store/vault/V.h"\n#include "io/W.h"\n' > "$work/tree/lib/agent/G.cpp"
}

expect() { # expect <0|1> <description> <args...>
  local want=$1 what=$2; shift 2
  bash "$SCRIPT" "$@" "$work/tree" >/dev/null 2>&1
  local got=$?
  if [[ ($want == 0 && $got != 0) || ($want == 1 && $got == 0) ]]; then
    echo "FAIL: $what (exit $got)"; exit 1
  fi
}

make_tree
expect 0 "a clean tree passes" --sql
printf '#include "store/vault/KolvaVault.h"\n' >> "$work/tree/lib/model/outline/A.cpp"
expect 1 "model including store fails"
make_tree
printf '#  include <agent/X.h>\n' > "$work/tree/lib/io/B.cpp"
expect 1 "io including agent fails"
make_tree
printf '#include <QString>\n' > "$work/tree/lib/core/C.cpp"
expect 1 "Qt in lib fails"
make_tree
printf 'auto s = "Delete From documents where nodeId = ?;";\n' > "$work/tree/lib/store/session/S.cpp"
expect 0 "SQL in the session passes without --sql"
expect 1 "SQL in the session fails with --sql" --sql
echo "check-layers: all cases behave"
