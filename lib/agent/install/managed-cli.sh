#!/bin/bash
# Installs or updates one pinned agent tool into its package folder with the system's
# Node.js and npm. The program writes this fixed text to the tools folder before each run
# and starts it with /bin/bash; every value arrives in the environment below and is only
# ever expanded inside double quotes, never read as shell text.
#
#   SORVANDEL_MODE             "install" or "update" (only the messages differ)
#   SORVANDEL_TOOLS_FOLDER     the tools folder (npm-home lives here)
#   SORVANDEL_PACKAGE_FOLDER   the package folder the tool ends up in
#   SORVANDEL_STAGING_FOLDER   a fresh folder holding package.json and package-lock.json
#   SORVANDEL_PACKAGE          npm package name, e.g. @openai/codex
#   SORVANDEL_VERSION          its pinned version (the lockfile carries its integrity)
#   SORVANDEL_COMMAND          the command the package provides, linked as bin/<command>
#   SORVANDEL_MANIFEST         the manifest file to write
#   SORVANDEL_MANIFEST_KEY     the manifest's key for the package
#   SORVANDEL_REGISTRY         the https address of the npm registry
#   SORVANDEL_RUN_INSTALL_SCRIPTS  "1" lets the package's install scripts run
#   SORVANDEL_CONFIG_FOLDER    optional: the tool's configuration folder (Claude Code)
#
# The new install is built whole in the staging folder, then swapped in for the old one,
# so a failed run leaves the tool that was there before.
set -euo pipefail
umask 077

mode=$SORVANDEL_MODE
tools=$SORVANDEL_TOOLS_FOLDER
package_dir=$SORVANDEL_PACKAGE_FOLDER
staging=$SORVANDEL_STAGING_FOLDER
package=$SORVANDEL_PACKAGE
version=$SORVANDEL_VERSION
command_name=$SORVANDEL_COMMAND
manifest=$SORVANDEL_MANIFEST
manifest_key=$SORVANDEL_MANIFEST_KEY
registry=$SORVANDEL_REGISTRY
run_scripts=$SORVANDEL_RUN_INSTALL_SCRIPTS
config_dir=${SORVANDEL_CONFIG_FOLDER:-}

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

# The major number of a version text such as "v20.11.1" or "9.2.0"; empty when it has none.
major_of() {
  local text=${1#v}
  text=${text%%.*}
  if [[ $text =~ ^[0-9]+$ ]]; then
    printf '%s' "$text"
  fi
}

case $registry in
  https://*) ;;
  *) fail "npmレジストリのアドレスはhttpsでなければなりません。" ;;
esac

# The program's own Node.js, when it has one, comes first on PATH; else Debian's nodejs and
# npm (or newer ones earlier on PATH) run the install.
command -v node >/dev/null 2>&1 ||
  fail "Node.jsが見つかりません。Debianのパッケージ nodejs をインストールしてください。"
command -v npm >/dev/null 2>&1 ||
  fail "npmが見つかりません。Debianのパッケージ npm をインストールしてください。"
node_version=$(node --version)
node_major=$(major_of "$node_version")
if [[ -z $node_major ]] || ((node_major < 18)); then
  fail "Node.js ${node_version} は古すぎます。Debianのパッケージ nodejs (18以降) をインストールしてください。"
fi
npm_version=$(npm --version)
npm_major=$(major_of "$npm_version")
if [[ -z $npm_major ]] || ((npm_major < 9)); then
  fail "npm ${npm_version} は古すぎます。Debianのパッケージ npm (9以降) をインストールしてください。"
fi
echo "node ${node_version}, npm ${npm_version}, ${package}@${version} (${mode})"

# A swap cut short last time left the previous install beside the package folder.
if [[ ! -e $package_dir && -d "$package_dir.old" ]]; then
  mv -T -- "$package_dir.old" "$package_dir"
fi

npm_home=$tools/npm-home
mkdir -p -- "$npm_home"
# npm reads only its own files here, never the user's or the system's configuration.
export NPM_CONFIG_USERCONFIG="$npm_home/npmrc"
export NPM_CONFIG_GLOBALCONFIG="$npm_home/global-npmrc"
export NPM_CONFIG_CACHE="$npm_home/cache"
export NPM_CONFIG_REGISTRY="$registry"
# Lockfile addresses of the public registry are fetched from the registry above.
export NPM_CONFIG_REPLACE_REGISTRY_HOST=npmjs
export NPM_CONFIG_STRICT_SSL=true
# Each download has its own time limit; the program limits the whole run.
export NPM_CONFIG_FETCH_TIMEOUT=300000
export NPM_CONFIG_FETCH_RETRIES=2
export NPM_CONFIG_FETCH_RETRY_MINTIMEOUT=1000
export NPM_CONFIG_FETCH_RETRY_MAXTIMEOUT=4000
export NPM_CONFIG_UPDATE_NOTIFIER=false
export NPM_CONFIG_FUND=false
export NPM_CONFIG_AUDIT=false
export NPM_CONFIG_PROGRESS=false
export NPM_CONFIG_COLOR=false

if [[ -n $config_dir ]]; then
  mkdir -p -- "$config_dir"
  export CLAUDE_CONFIG_DIR="$config_dir"
  export ANTHROPIC_API_KEY=''
  # The tool never updates itself: the program's pins decide its version.
  printf '%s\n' '{"env":{"DISABLE_AUTOUPDATER":"1"},"forceLoginMethod":"claudeai"}' >"$config_dir/settings.json.tmp"
  mv -f -- "$config_dir/settings.json.tmp" "$config_dir/settings.json"
fi

# The pinned package's own demand on Node.js, read from the lockfile, is checked first so
# that the user reads which Node.js it needs; npm's strict engine check then refuses any
# other package of the lockfile whose engines this Node.js does not meet, instead of
# warning and leaving a half install.
export NPM_CONFIG_ENGINE_STRICT=true
engine_problem=$(node -e '
const [lockFile, name] = process.argv.slice(1);
const lock = JSON.parse(require("fs").readFileSync(lockFile, "utf8"));
const entry = (lock.packages || {})["node_modules/" + name] || {};
const wanted = String((entry.engines || {}).node || "").trim();
const match = /^>=\s*v?(\d+)(?:\.(\d+))?(?:\.(\d+))?$/.exec(wanted);
if (!match) process.exit(0);
const need = match.slice(1).map((part) => Number(part || 0));
const have = process.versions.node.split(".").map(Number);
for (let i = 0; i < 3; i++) {
  if (have[i] > need[i]) process.exit(0);
  if (have[i] < need[i]) { process.stdout.write(wanted); process.exit(0); }
}
' "$staging/package-lock.json" "$package") || fail "${package} の動作条件を確認できませんでした。"
if [[ -n $engine_problem ]]; then
  fail "Node.js ${node_version} では ${package}@${version} を使えません（必要なNode.js: ${engine_problem}）。Node.jsを更新してから、もう一度お試しください。"
fi

ci_args=(ci --no-audit --no-fund)
if [[ $run_scripts != 1 ]]; then
  ci_args+=(--ignore-scripts)
fi
if [[ $mode == update ]]; then
  npm_failure="${package} のnpm updateに失敗しました。"
  missing_command="${command_name} が更新後に見つかりませんでした。"
else
  npm_failure="${package} のnpm installに失敗しました。"
  missing_command="${command_name} がインストールされませんでした。"
fi

# npm ci installs exactly the lockfile and checks every tarball against its integrity.
if ! (cd -- "$staging" && npm "${ci_args[@]}"); then
  fail "$npm_failure"
fi

installed=$(node -p 'require(process.argv[1]).version' "$staging/node_modules/$package/package.json") ||
  fail "$npm_failure"
if [[ $installed != "$version" ]]; then
  fail "${package} ${installed} は固定された版 ${version} ではありません。"
fi

mkdir -p -- "$staging/bin"
ln -sfn -- "../node_modules/.bin/$command_name" "$staging/bin/$command_name"
if [[ ! -x $staging/bin/$command_name ]]; then
  fail "$missing_command"
fi

# The swap: the old install moves aside, the new one takes its name, the old one goes.
rm -rf -- "$package_dir.old"
if [[ -e $package_dir || -L $package_dir ]]; then
  mv -T -- "$package_dir" "$package_dir.old"
fi
mv -T -- "$staging" "$package_dir"
rm -rf -- "$package_dir.old"

stamp_key=installedAtUtc
if [[ $mode == update ]]; then
  stamp_key=updatedAtUtc
fi
stamp=$(date -u +%Y-%m-%dT%H:%M:%S.%7NZ)
node -e '
const [file, nodeVersion, key, spec, stampKey, stamp] = process.argv.slice(1);
const fs = require("fs");
const manifest = {nodeVersion};
manifest[key] = spec;
manifest[stampKey] = stamp;
fs.writeFileSync(file + ".tmp", JSON.stringify(manifest, null, 2) + "\n");
fs.renameSync(file + ".tmp", file);
' "$manifest" "$node_version" "$manifest_key" "${package}@${version}" "$stamp_key" "$stamp"
echo "installed ${package}@${version} into ${package_dir}"
