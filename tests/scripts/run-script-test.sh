#!/usr/bin/env bash
# scripts/run.sh installs only what the program needs: on a machine without the test tools
# it neither installs them (apt) nor the npm packages under tests/, builds without the tests,
# and starts the program. Every outside command is a stub that logs its call.
set -uo pipefail
SCRIPTS="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts" "$work/tree/build" "$work/bin"
cp "$SCRIPTS/run.sh" "$SCRIPTS/install-deps.sh" "$work/tree/scripts/"
log="$work/log"
: > "$log"
stub() { # stub <name> <body>
  printf '#!/usr/bin/env bash\n%s\n' "$2" > "$work/bin/$1"
  chmod +x "$work/bin/$1"
}
# Every program package is installed; the test tools are not.
stub dpkg-query 'for a in "$@"; do case "$a" in libgtest-dev|googletest|libgmock-dev|libbenchmark-dev|xvfb|epubcheck|shellcheck) exit 1;; esac; done; printf "install ok installed"'
for tool in apt-get sudo npm cmake; do
  stub "$tool" "echo \"$tool \$*\" >> \"$log\""
done
# A Node.js new enough for the pinned tools: nothing to install for it.
stub node 'echo 22'
printf '#!/usr/bin/env bash\necho "sorvandel $*" >> "%s"\n' "$log" > "$work/tree/build/sorvandel"
chmod +x "$work/tree/build/sorvandel"

# The program's own Node.js prefix lies in the work folder: nothing of the machine's is touched.
PATH="$work/bin:$PATH" DISPLAY=:99 SORVANDEL_NODE_PREFIX="$work/node" bash "$work/tree/scripts/run.sh" --flag >/dev/null 2>&1
status=$?
fail() { echo "FAIL: $1"; cat "$log"; exit 1; }
((status == 0)) || fail "run.sh ended with $status"
grep -q '^apt-get' "$log" && fail "a package was installed for the tests"
grep -q '^npm' "$log" && fail "npm ran for the tests' packages"
grep -q '^cmake -S .*-DSORVANDEL_BUILD_TESTS=OFF' "$log" || fail "the build did not leave the tests out"
grep -q '^sorvandel --flag' "$log" || fail "the program did not start with its arguments"
exit 0
