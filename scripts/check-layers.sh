#!/usr/bin/env bash
# Fails when a layer of lib/ includes a layer above it, when lib/ includes Qt, or when lib/ or
# app/ parses JSON around the bounded reader; with --sql,
# also when SQL text appears in lib/ outside the store's database classes.
# Layers, lowest first: platform <- core <- model <- store <- io, agent (agent may use io) <- app.
# Usage: scripts/check-layers.sh [--sql] [root]   (root defaults to the checkout)
set -euo pipefail
CHECK_SQL=0
if [[ ${1:-} == --sql ]]; then
  CHECK_SQL=1
  shift
fi
ROOT=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$ROOT"

# For each layer: the include prefixes it may not use.
declare -A FORBIDDEN=(
  [platform]="core model store io agent"
  [core]="model store io agent"
  [model]="store io agent"
  [store]="io agent"
  [io]="agent"
  [agent]=""
)

status=0
for layer in platform core model store io agent; do
  [[ -d lib/$layer ]] || continue
  for above in ${FORBIDDEN[$layer]}; do
    if hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$above/" "lib/$layer" --include='*.h' --include='*.cpp'); then
      echo "layer violation: lib/$layer includes lib/$above:" >&2
      echo "$hits" >&2
      status=1
    fi
  done
done

# Inside a layer, folders that lie below another: lower:upper (paths under lib/).
# agent/core (the provider base, its records and worker) is below agent/mcp (the tools).
for rule in agent/core:agent/mcp; do
  lower=${rule%%:*}
  upper=${rule#*:}
  [[ -d lib/$lower ]] || continue
  if hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$upper/" "lib/$lower" --include='*.h' --include='*.cpp'); then
    echo "layer violation: lib/$lower includes lib/$upper:" >&2
    echo "$hits" >&2
    status=1
  fi
done

# lib/ is plain C++: no Qt and nothing of the application.
if hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|app/|webview/)' lib --include='*.h' --include='*.cpp'); then
  echo "layer violation: lib/ includes Qt or the application:" >&2
  echo "$hits" >&2
  status=1
fi

if [[ $status -eq 0 ]]; then
  echo "layers: no upward include"
fi

# JSON text is parsed only through the bounded reader of lib/core (s_parseJsonText): a value
# nested deeper than its bound overflows the stack later, in a copy or a dump of it.
if hits=$(grep -rnE '\bjson::parse\(' lib app --include='*.h' --include='*.cpp' \
    | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|\*)'); then
  echo "layer violation: JSON parsed outside s_parseJsonText (lib/core/KolvaJsonText.h):" >&2
  echo "$hits" >&2
  status=1
else
  echo "layers: JSON parsed only with its bound on nesting"
fi

# SQL statements are written only by the vault, the journal and the SQLite wrappers. A string
# literal (after any complete literals earlier on the line) that opens with a statement
# keyword is SQL; comment lines are skipped.
if [[ $CHECK_SQL -eq 1 ]]; then
  literal_prefix='^([^"]|"([^"\\]|\\.)*")*"([^"\\]|\\.)*'
  keywords='\b(select[[:space:]]|insert[[:space:]]+into[[:space:]]|update[[:space:]]+[a-z_]+[[:space:]]+set[[:space:]]|delete[[:space:]]+from[[:space:]]|create[[:space:]]+(virtual[[:space:]]+)?table[[:space:]]|pragma[[:space:]])'
  if hits=$(grep -rniE "$literal_prefix$keywords" lib --include='*.h' --include='*.cpp' \
      | grep -vE '^lib/store/(vault|journal|sqlite)/' \
      | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|\*)'); then
    echo "layer violation: SQL text outside lib/store/vault, lib/store/journal and lib/store/sqlite:" >&2
    echo "$hits" >&2
    status=1
  else
    echo "layers: no SQL outside the store's database classes"
  fi
fi
exit $status
