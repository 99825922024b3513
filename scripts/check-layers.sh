#!/usr/bin/env bash
# Fails when a layer of lib/ includes a layer above it, or when lib/ includes Qt.
# Layers, lowest first: platform <- core <- model <- store <- io, agent (agent may use io) <- app.
# Usage: scripts/check-layers.sh [root]   (root defaults to the checkout)
set -euo pipefail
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

# lib/ is plain C++: no Qt and nothing of the application.
if hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|app/|webview/)' lib --include='*.h' --include='*.cpp'); then
  echo "layer violation: lib/ includes Qt or the application:" >&2
  echo "$hits" >&2
  status=1
fi

if [[ $status -eq 0 ]]; then
  echo "layers: no upward include"
fi
exit $status
