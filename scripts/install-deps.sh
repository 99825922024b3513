#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a state where Sorvandel builds, runs and
# passes its tests. Installs only what is missing, so a second run is quick.
# With --program it installs only what building and running the program needs: none
# of the test tools, and none of the npm packages under tests/.
set -euo pipefail

PROGRAM_ONLY=0
if [[ "${1:-}" == "--program" ]]; then
  PROGRAM_ONLY=1
fi

PACKAGES=(
  # compiler and build
  g++ cmake ninja-build ccache pkg-config
  # data core
  libsqlite3-dev sqlite3 zlib1g-dev libtinyxml2-dev nlohmann-json3-dev
  libxml2-dev libcurl4-openssl-dev
  # application
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl1-mesa-dri fonts-noto-cjk
  qt6-translations-l10n
  # the Markdown sync's .7z backups
  libarchive-tools
  # page build, and the managed install of the agent tools (the program runs on them)
  nodejs npm
)
if ((PROGRAM_ONLY == 0)); then
  PACKAGES+=(
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth openbox
    python3 unzip zip
    # import and export checks: xmllint, 7-Zip's listing of the sync backups
    libxml2-utils 7zip
    # fuzzing (libFuzzer with the sanitizers)
    clang-14 libclang-rt-14-dev
    # output checks (the tests that use them fail when one is missing)
    epubcheck default-jre-headless libreoffice-writer-nogui poppler-utils
    # agent-tool install tests: the script's lint and the loopback mirror's certificate
    shellcheck openssl
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# nodejs/npm may come from outside Debian on some machines; accept what is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Everything below is for the tests only.
if ((PROGRAM_ONLY)); then
  exit 0
fi

# The official MCP client that the loopback endpoint tests drive, pinned in its lockfile.
SDK_CLIENT="$(dirname "$0")/../tests/agent/mcp/sdk-client"
if [[ ! -d "$SDK_CLIENT/node_modules" ]]; then
  echo "install-deps: npm ci in tests/agent/mcp/sdk-client"
  (cd "$SDK_CLIENT" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi

# The real Codex the provider's acceptance test starts: the managed install's pinned version,
# from the program's own lock file (refreshed when that pin changes).
REAL_CODEX="$(dirname "$0")/../tests/agent/codex/real-codex"
CODEX_LOCK="$(dirname "$0")/../lib/agent/install/codex-package-lock.json"
if [[ ! -d "$REAL_CODEX/node_modules" ]] || ! cmp -s "$CODEX_LOCK" "$REAL_CODEX/package-lock.json"; then
  echo "install-deps: npm ci in tests/agent/codex/real-codex"
  cp "$CODEX_LOCK" "$REAL_CODEX/package-lock.json"
  (cd "$REAL_CODEX" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi

# The Claude Code tool that the real-tool tests run, pinned in its lockfile (the same pin the
# program's managed install uses).
CLAUDE_REAL_CLI="$(dirname "$0")/../tests/agent/claude/real-cli"
if [[ ! -d "$CLAUDE_REAL_CLI/node_modules" ]]; then
  echo "install-deps: npm ci in tests/agent/claude/real-cli"
  (cd "$CLAUDE_REAL_CLI" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
