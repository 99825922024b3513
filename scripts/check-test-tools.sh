#!/usr/bin/env bash
# The outside programs the tests, benchmarks and test scripts start, each with the Debian
# package that scripts/install-deps.sh installs for it. A fresh machine has nothing else, so
# a test that starts a program missing here passes only where someone installed it by hand.
#   scripts/check-test-tools.sh           fails, naming tool and package, when one is missing
#   scripts/check-test-tools.sh --lint    fails when tests/ or bench/ start a program that is
#                                         not in the table, or the table names a package that
#                                         install-deps.sh does not install
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# tool=package; a tool given as a path is checked as a file.
TOOLS=(
  sqlite3=sqlite3
  node=nodejs
  npm=npm
  openssl=openssl
  python3=python3
  java=default-jre-headless
  /usr/share/java/epubcheck.jar=epubcheck
  soffice=libreoffice-writer-nogui
  pdfinfo=poppler-utils
  pdftotext=poppler-utils
  unzip=unzip
  zipinfo=unzip
  zip=zip
  xmllint=libxml2-utils
  7zz=7zip
  bsdtar=libarchive-tools
  shellcheck=shellcheck
  xvfb-run=xvfb
  xauth=xauth
  openbox=openbox
  clang-14=clang-14
)
# Programs the tests start that every Debian system has (essential packages).
ESSENTIAL=(sh bash env kill sleep cat true false tar)

if [[ ${1:-} == --lint ]]; then
  status=0
  known=" ${ESSENTIAL[*]} "
  for entry in "${TOOLS[@]}"; do
    tool=${entry%%=*} package=${entry#*=}
    known+="$(basename "$tool") "
    [[ $tool == 7zz ]] && known+="7z "   # the tests take 7z or 7zz, whichever is there
    if ! grep -qE "(^|[[:space:](])$package([[:space:])]|$)" "$ROOT/scripts/install-deps.sh"; then
      echo "check-test-tools: $tool needs the package $package, which scripts/install-deps.sh does not install" >&2
      status=1
    fi
  done
  # The first word of every literal command line the tests and benchmarks start.
  started=$(grep -rhoE '(QProcess::execute|\.start|execlp|execvp|posix_spawnp|runProcess|runTool|s_runCommand|_run|hasProgram)\(\s*\{?\s*(QStringLiteral\()?"[A-Za-z0-9_./-]+"' \
              "$ROOT/tests" "$ROOT/bench" --include='*.cpp' --include='*.h' 2>/dev/null \
            | grep -oE '"[A-Za-z0-9_./-]+"$' | tr -d '"' | sort -u)
  for program in $started; do
    [[ $program == /* && $program != /usr/* ]] && continue   # a script or fixture of the test's own
    if [[ $known != *" $(basename "$program") "* ]]; then
      echo "check-test-tools: the tests start $program, which scripts/check-test-tools.sh does not list" >&2
      status=1
    fi
  done
  exit $status
fi

missing=()
for entry in "${TOOLS[@]}"; do
  tool=${entry%%=*} package=${entry#*=}
  if [[ $tool == /* ]]; then
    [[ -e $tool ]] && continue
  elif command -v "$tool" >/dev/null; then
    continue
  fi
  missing+=("$tool (package $package)")
done
if ((${#missing[@]})); then
  echo "check-test-tools: the tests need programs that are not installed:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "check-test-tools: scripts/install-deps.sh installs them" >&2
  exit 1
fi
