// The managed installation of an agent tool: the pinned npm package of Codex or Claude
// Code, installed with the system's Node.js and npm ("npm ci" from a lockfile the program
// ships) into a package folder of its own under the local application-data folder:
//
//   <localAppData>/Sorvandel/tools/
//     install.lock              flock held for the whole run; one install at a time,
//                               across processes
//     npm-home/                 npm's cache and its own (empty) configuration files
//     codex-cli/, claude/       package folders: package.json, package-lock.json,
//                               node_modules/, bin/<command> -> ../node_modules/.bin/<command>
//     <package folder>.staging  the next install, built whole before it is swapped in
//     claude-home/settings.json Claude Code's configuration folder
//     install-codex.sh, ...     the fixed script, rewritten before each run
//     install-codex.log, ...    its output, truncated at each run
//     codex-manifest.json, ...  {"nodeVersion", <key>: "<package>@<version>", "installedAtUtc"}
//
// Both flows run on the caller's thread and block until the script has ended, at most
// the run's time limit.
#pragma once

#include "agent/install/KolvaAgent2InstallRecords.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// One pinned package: the lockfile (package-lock.json, version 3) must resolve the package
// at exactly this version with exactly this integrity, or nothing runs.
struct KolvaManagedCliPin {
    std::string package;
    std::string version;
    std::string integrity;
    std::string lockfile;
};

// Where the packages come from. Production uses this build's pins on the public npm
// registry or the mirror SORVANDEL_NPM_REGISTRY names; tests pass a loopback mirror, a
// fixture pin and the mirror's certificate.
struct KolvaManagedCliSource {
    // An https address; anything else is refused before any file is touched.
    std::string registryUrl;
    KolvaManagedCliPin pin;
    // A PEM file whose certificates npm trusts besides its own (empty: none).
    std::filesystem::path extraCaFile;
    // A folder whose node runs the install (npm included), put first on the script's
    // search path only; empty: the search path's node.
    std::filesystem::path nodeFolder;
    // The environment variable registryUrl was read from, named when the address is
    // refused so that the user knows what to correct; empty: the program's own address.
    std::string registryVariable;
};

// The folder of the program's own Node.js (<prefix>/bin, the prefix fixed at build time),
// which scripts/install-deps.sh fills with a pinned, integrity-checked Node.js where the
// system's is older than the pinned tools need; empty when it holds no node. Nothing on
// the system's search path points there: the program hands it to its children by path.
std::filesystem::path s_privateNodeFolder();

// The public npm registry.
inline constexpr std::string_view kKolvaNpmRegistry = "https://registry.npmjs.org/";
// When set and not empty, its value replaces the public registry's address (a mirror) in
// every managed install and update: the install switches', the consultation page's and
// the update before a provider's first connection. The pins stay this build's.
inline constexpr const char* kKolvaNpmRegistryVariable = "SORVANDEL_NPM_REGISTRY";

// This build's pins, checked against their embedded lockfiles, on the registry the
// environment names (read at each call), else the public one. The address is judged when
// an install runs, not here: a provider whose tool is in place still connects.
KolvaManagedCliSource s_codexManagedCliSource();
KolvaManagedCliSource s_claudeCodeManagedCliSource();

// Asks a running install to stop: its script's process group is ended. Safe from any thread.
class KolvaManagedCliCancel {
public:
    void cancel();
    bool isCancelled() const;
    // Waits up to `timeout`; true when cancelled.
    bool waitFor(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    bool m_cancelled = false;
};

struct KolvaManagedCliParams {
    KolvaManagedCliSource source;
    // Relative to the local application-data folder: "Sorvandel/tools/codex-cli".
    std::filesystem::path packageFolder;
    // The command the package provides; the result's executable is packageFolder/bin/<command>.
    std::string command;
    std::string scriptFileName;
    std::string logFileName;
    std::string manifestFileName;
    std::string manifestKey;
    // UTF-8; the first line of the message when the script fails.
    std::string failureText;
    // Whether the package's own install scripts run (Claude Code's postinstall places its
    // native program; Codex needs none).
    bool runInstallScripts = false;
    // Relative to the local application-data folder, like packageFolder (Claude Code only).
    std::optional<std::filesystem::path> configFolder;
    std::function<void(const std::string&)> statusText;
    std::function<void(KolvaAgent2InstallProgressState)> progress;
    std::chrono::milliseconds runTimeLimit = std::chrono::minutes(30);
    // Ends the run early when cancelled; may be null.
    const KolvaManagedCliCancel* cancel = nullptr;
};

// Install: stages 0, 1, 2. Throws std::runtime_error: the failure text, "\n" and the tail
// of the log when the script fails, is stopped or runs out of time; "管理CLIインストールは
// 既に実行中です。" while another install holds the tools folder; the messages below.
KolvaAgent2InstallResult runManagedCliInstall(const std::filesystem::path& localAppData,
                                              const KolvaManagedCliParams& params);
// Update: the same with stages 0, 3, 4 and the update messages; it installs the pins again.
KolvaAgent2InstallResult runManagedCliUpdate(const std::filesystem::path& localAppData,
                                             const KolvaManagedCliParams& params);

// Creates localAppData, then "Sorvandel", then "tools" (each with s_ensureFolder) and
// returns the tools folder.
std::filesystem::path s_ensureToolsFolder(const std::filesystem::path& localAppData);
// A missing folder is created; a file (or a link) where the folder belongs fails with
// "Agent2管理用フォルダーと同名のファイルがあります。".
void s_ensureFolder(const std::filesystem::path& path);
// The last 4000 bytes of the log as valid UTF-8 (a character cut at the start is dropped,
// malformed bytes become U+FFFD); empty when the log cannot be read.
std::string s_readLogTail(const std::filesystem::path& path);
// Refuses a pin whose lockfile does not resolve its package at its version and integrity
// (std::runtime_error), so that nothing but the pinned package can be installed.
void s_checkManagedCliPin(const KolvaManagedCliPin& pin);
