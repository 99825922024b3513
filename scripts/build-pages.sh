#!/usr/bin/env bash
# Builds the web pages: installs the pinned npm packages of app/web when they are
# missing or older than package-lock.json, then bundles every page with esbuild
# into app/web/dist (or the folder given as the first argument), which the
# application carries as Qt resources (app/web/dist/pages.qrc).
set -euo pipefail
cd "$(dirname "$0")/../app/web"
OUT=${1:-$PWD/dist}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "build-pages: node and npm are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

stamp=node_modules/.package-lock.json
if [[ ! -f $stamp || package-lock.json -nt $stamp || package.json -nt $stamp ]]; then
  echo "build-pages: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi

node build.mjs "$OUT"
