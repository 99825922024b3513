#!/usr/bin/env bash
# Builds the web pages: installs the pinned npm packages of app/web when they are
# missing or older than package-lock.json, then bundles every page with esbuild into
# the folder given as the argument, with the Qt resource file (pages.qrc) that the
# application carries. The build (app/CMakeLists.txt) runs it with a folder inside the
# build folder; the checkout is only read, apart from npm's app/web/node_modules.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: build-pages.sh <output folder>" >&2
  exit 2
fi
OUT=$(realpath -m "$1")
SELF=$(realpath "$0")
cd "$(dirname "$0")/../app/web"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "build-pages: node and npm are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

stamp=node_modules/.package-lock.json
if [[ ! -f $stamp || package-lock.json -nt $stamp || package.json -nt $stamp ]]; then
  echo "build-pages: npm ci"
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error
fi

# Nothing to do when the last bundling into this folder is newer than every input: the
# page sources (a folder's time changes when a file is added or removed), the installed
# packages and this script. Started from every build, this keeps an up-to-date build quick.
stamp_out=$OUT/.bundled
if [[ -f $stamp_out && -f $OUT/pages.qrc && ! $stamp -nt $stamp_out && ! $SELF -nt $stamp_out ]] &&
  [[ -z $(find . -path ./node_modules -prune -o -newer "$stamp_out" -print -quit) ]]; then
  exit 0
fi
# Stamped with the time the bundling began, so an edit made while it runs counts as newer.
mkdir -p "$OUT"
stamp_new=$(mktemp "$OUT/.bundled.XXXXXX")
trap 'rm -f "$stamp_new"' EXIT
node build.mjs "$OUT"
mv -f "$stamp_new" "$stamp_out"
trap - EXIT
