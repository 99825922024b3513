#!/usr/bin/env bash
# Fails when the README's "Layout" list and the source tree disagree: every folder of lib/
# and app/ that holds sources must be named there (as its whole path, as `sub/` under its
# layer's entry, or through the `<page>`/`<feature>` pattern of its parent), and the layers
# must be listed lowest first.
# Usage: scripts/check-readme-layout.sh [root]
set -euo pipefail
ROOT=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$ROOT"
layout=$(sed -n '/^## Layout/,/^## /p' README.md)
status=0

previous=0
for layer in lib/platform lib/core lib/model lib/store lib/io lib/agent app; do
  line=$(grep -n -m1 -F -- "- \`$layer/\`" <<<"$layout" | cut -d: -f1 || true)
  if [[ -z $line ]]; then
    echo "check-readme-layout: the layer $layer/ has no entry of its own" >&2
    status=1
    continue
  fi
  if ((line < previous)); then
    echo "check-readme-layout: $layer/ is listed before a lower layer" >&2
    status=1
  fi
  previous=$line
done

while IFS= read -r dir; do
  [[ $dir == lib || $dir == app ]] && continue
  parent=$(dirname "$dir")
  name=$(basename "$dir")
  rest=${dir#*/*/}   # the path below its layer folder (lib/store/view -> view)
  if grep -qF -- "\`$dir/\`" <<<"$layout" \
     || grep -qF -- "\`$rest/\`" <<<"$layout" \
     || grep -qF -- "\`$parent/<" <<<"$layout"; then
    continue
  fi
  echo "check-readme-layout: $dir/ holds sources but the README's Layout does not name it ($name)" >&2
  status=1
done < <(find lib app -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.js' -o -name '*.html' -o -name '*.css' \) \
           -not -path '*/node_modules/*' -printf '%h\n' | sort -u)
exit $status
