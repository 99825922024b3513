// The managed install and update flows: pin and address checks, the tools folder and its
// lock, the staging folder with the pinned package.json and lockfile, the script run and
// the failure text with the log's tail.
#include "agent/install/KolvaManagedCliInstall.h"

#include "agent/install/KolvaManagedCliData.h"
#include "agent/install/KolvaManagedCliScriptRunner.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaUnicode.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The most bytes of the install log that s_readLogTail returns; a log of 10000 bytes is read from
// offset 6000, so only its last 4000 bytes reach the failure message.
constexpr size_t kLogTailBytes = 4000;
// Thrown by InstallLock when another process already holds the flock, so a second install fails at
// once instead of waiting.
constexpr const char* kAlreadyRunning = "管理CLIインストールは既に実行中です。";

enum class Flow { Install, Update };

// The two stages a flow reports before its script runs, the word handed to the script as
// SORVANDEL_MODE, and the message thrown when the command file is absent after a successful run.
struct FlowTexts {
    KolvaAgent2InstallProgressState checking;
    KolvaAgent2InstallProgressState working;
    const char* mode;
    const char* missingExecutable;
};

// Any value other than Update gets the install texts, so the install stages 1 and 2 and mode
// "install" are the fallback.
FlowTexts s_flowTexts(Flow flow)
{
    if (flow == Flow::Update)
        return {KolvaAgent2InstallProgressState::CheckingLatestCli, KolvaAgent2InstallProgressState::UpdatingCli, "update",
                "CLIの更新後に実行ファイルが見つかりませんでした。"};
    return {KolvaAgent2InstallProgressState::CheckingLatestNodeAndCli,
            KolvaAgent2InstallProgressState::InstallingNodeAndCli, "install",
            "CLIのインストール後に実行ファイルが見つかりませんでした。"};
}

// The numeric stage goes to progress first, then its display text to statusText; either callback
// may be empty and is then skipped.
void s_report(const KolvaManagedCliParams& params, KolvaAgent2InstallProgressState state)
{
    if (params.progress)
        params.progress(state);
    if (params.statusText)
        params.statusText(s_installProgressText(state));
}

// The registry address with a final "/", or a refusal: https only, a host, no blanks or
// control characters. An address from the environment is refused naming its variable.
std::string s_checkedRegistryUrl(std::string_view url, const std::string& variable)
{
    constexpr std::string_view scheme = "https://";
    bool plain = true;
    // Every byte is checked, so a space, tab, newline or DEL anywhere in the address refuses it,
    // not only a leading or trailing one.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F)
            plain = false;
    }
    if (!plain || url.size() <= scheme.size() || url.substr(0, scheme.size()) != scheme || url[scheme.size()] == '/')
    {
        std::string message = "npmレジストリのアドレスはhttpsでなければなりません。";
        if (!variable.empty())
            message += "環境変数" + variable + "の値を確かめてください。";
        s_throwRuntimeError(message);
    }
    std::string checked(url);
    // checked cannot be empty here because the address passed the length test; an address that
    // already ends in "/" is returned unchanged.
    if (checked.back() != '/')
        checked += '/';
    return checked;
}

[[noreturn]] void s_refusePin(const KolvaManagedCliPin& pin, const std::string& why)
{
    s_debugOutput("managed install: pin of " + pin.package + " refused: " + why);
    s_throwRuntimeError("管理CLIの固定版の指定が正しくありません。(" + pin.package + ": " + why + ")");
}

// package.json of the package folder: the lockfile's root, so that npm ci finds both in step.
std::string s_packageJsonOf(const KolvaManagedCliPin& pin)
{
    // lock.at throws when a key is missing, but s_runFlow calls s_checkManagedCliPin before
    // staging, so by then "name" and the root dependencies are known to exist.
    const nlohmann::json lock = s_parseJsonText(pin.lockfile);
    nlohmann::json packageJson = {{"name", lock.at("name")},
                                  {"private", true},
                                  {"dependencies", lock.at("packages").at("").at("dependencies")}};
    return packageJson.dump(2) + "\n";
}

// Holds the exclusive flock of tools/install.lock for the life of the object.
class InstallLock {
public:
    explicit InstallLock(const std::filesystem::path& tools)
    {
        const std::filesystem::path path = tools / "install.lock";
        // O_NOFOLLOW makes the open fail when install.lock is a symbolic link, and O_CREAT lets
        // the first run create the file with mode 0600.
        m_file = KolvaFile::Descriptor(KolvaFile::retryAfterSignal(
            [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
        if (!m_file.valid())
            KOLVA_THROW_LAST_ERRNO();
        // LOCK_NB keeps flock from blocking: EWOULDBLOCK means another holder and gives
        // kAlreadyRunning, while any other failure is reported with its errno.
        if (KolvaFile::retryAfterSignal([&] { return ::flock(m_file.get(), LOCK_EX | LOCK_NB); }) == -1) {
            if (errno == EWOULDBLOCK)
                s_throwRuntimeError(kAlreadyRunning);
            KOLVA_THROW_LAST_ERRNO();
        }
    }

private:
    KolvaFile::Descriptor m_file;
};

void s_writeFile(const std::filesystem::path& path, std::string_view text)
{
    KolvaFile::writeAll(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A fresh staging folder holding the pinned package.json and lockfile.
void s_prepareStaging(const std::filesystem::path& staging, const KolvaManagedCliPin& pin)
{
    std::error_code error;
    // remove_all on a path that does not exist reports no error, so a first run proceeds straight
    // to mkdir; leftovers from an earlier run are cleared first.
    std::filesystem::remove_all(staging, error);
    if (error)
        s_throwErrnoWin32Failure(error.value(), "KolvaAgent2Factory", __LINE__);
    // mkdir fails with EEXIST if anything reappeared between the removal and here, and that is
    // thrown rather than reused.
    if (::mkdir(staging.c_str(), 0700) == -1)
        s_throwErrnoWin32Failure(errno, "KolvaAgent2Factory", __LINE__);
    // package.json is derived from the same lockfile written next to it, so the two files describe
    // the same root dependencies.
    s_writeFile(staging / "package.json", s_packageJsonOf(pin));
    s_writeFile(staging / "package-lock.json", pin.lockfile);
}

void s_removeStaging(const std::filesystem::path& staging)
{
    std::error_code error;
    std::filesystem::remove_all(staging, error);
    if (error)
        s_debugOutput("managed install: staging folder not removed: " + error.message());
}

// The child's whole environment: the values of the run, the search path (the source's
// Node.js folder first when it names one; else a newer Node.js or npm earlier on it wins),
// and the user's own network settings, nothing else.
std::vector<std::string> s_scriptEnvironment(const KolvaManagedCliParams& params, const char* mode,
                                             const std::filesystem::path& tools, const std::filesystem::path& packageFolder,
                                             const std::filesystem::path& staging, const std::filesystem::path& manifest,
                                             const std::string& registry,
                                             const std::optional<std::filesystem::path>& configFolder)
{
    // The environment starts empty: apart from the variables set or passed on below, nothing of
    // this process's environment reaches the script.
    std::vector<std::string> environment;
    const auto set = [&](const char* name, const std::string& value) { environment.push_back(name + ("=" + value)); };
    const auto passOn = [&](const char* name) {
        if (const char* value = std::getenv(name))
            set(name, value);
    };
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to the fixed system folders; with nodeFolder "/opt/n/bin"
    // and PATH "/usr/bin" the script gets "/opt/n/bin:/usr/bin".
    std::string searchPath = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    if (!params.source.nodeFolder.empty())
        searchPath = params.source.nodeFolder.string() + ":" + searchPath;
    set("PATH", searchPath);
    passOn("HOME");
    set("LANG", "C.UTF-8");
    set("LC_ALL", "C.UTF-8");
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        passOn(name);
    // A certificate file given by the source wins; only without one is the user's own
    // NODE_EXTRA_CA_CERTS passed on.
    if (!params.source.extraCaFile.empty())
        set("NODE_EXTRA_CA_CERTS", params.source.extraCaFile.string());
    else
        passOn("NODE_EXTRA_CA_CERTS");
    set("SORVANDEL_MODE", mode);
    set("SORVANDEL_TOOLS_FOLDER", tools.string());
    set("SORVANDEL_PACKAGE_FOLDER", packageFolder.string());
    set("SORVANDEL_STAGING_FOLDER", staging.string());
    set("SORVANDEL_PACKAGE", params.source.pin.package);
    set("SORVANDEL_VERSION", params.source.pin.version);
    set("SORVANDEL_COMMAND", params.command);
    set("SORVANDEL_MANIFEST", manifest.string());
    set("SORVANDEL_MANIFEST_KEY", params.manifestKey);
    set("SORVANDEL_REGISTRY", registry);
    set("SORVANDEL_RUN_INSTALL_SCRIPTS", params.runInstallScripts ? "1" : "0");
    if (configFolder)
        set("SORVANDEL_CONFIG_FOLDER", configFolder->string());
    return environment;
}

void s_appendToLog(const std::filesystem::path& log, std::string_view line)
{
    // The log is opened without O_CREAT: the runner created and truncated it, and a log that is
    // missing or is a link only loses the line to debug output.
    KolvaFile::Descriptor file(KolvaFile::retryAfterSignal(
        [&] { return ::open(log.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC); }));
    if (!file.valid() || KolvaFile::writeFully(file.get(), line.data(), line.size()) != 0)
        s_debugOutput("managed install: the log could not take the line: " + std::string(line));
}

// The version of the package installed in the package folder as its package.json gives
// it; "" when there is none or it cannot be read.
std::string s_installedPackageVersion(const std::filesystem::path& packageFolder, const std::string& package)
{
    // Every failure, including a JSON or filesystem exception, gives "", so a damaged package
    // folder makes the update take the full script run instead of the shortcut.
    try {
        const std::filesystem::path file = packageFolder / "node_modules" / package / "package.json";
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error))
            return {};
        KolvaFile::Descriptor descriptor;
        if (KolvaFile::openForRead(file, descriptor) != 0)
            return {};
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = KolvaFile::retryAfterSignal([&] { return ::read(descriptor.get(), buffer, sizeof buffer); });
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            // The read stops at 4 MiB (1 << 22 bytes) and gives "", so an oversized package.json
            // is never parsed.
            if (text.size() > (1u << 22))
                return {};
        }
        const nlohmann::json manifest = s_parseJsonTextOrDiscarded(text);
        if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
            return {};
        return manifest["version"].get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

// The steps run in a fixed order: the address and pin are checked, the tools folder is created and
// locked, the script and staging folder are written, and the script is run. Throws on any failure
// and returns a filled result only when the command file exists.
KolvaAgent2InstallResult s_runFlow(Flow flow, const std::filesystem::path& localAppData,
                                   const KolvaManagedCliParams& params)
{
    const FlowTexts texts = s_flowTexts(flow);
    // Address and pin are judged before anything is written.
    const std::string registry = s_checkedRegistryUrl(params.source.registryUrl, params.source.registryVariable);
    s_checkManagedCliPin(params.source.pin);

    const std::filesystem::path tools = s_ensureToolsFolder(localAppData);
    s_report(params, KolvaAgent2InstallProgressState::PreparingManagedFolder);
    // The lock is taken after the tools folder exists and before anything beneath it is written;
    // it is released when s_runFlow returns or throws.
    const InstallLock lock(tools);

    const std::filesystem::path packageFolder = localAppData / params.packageFolder;
    std::filesystem::path staging = packageFolder;
    // += appends to the last name without a separator, so "…/codex-cli" gives the sibling
    // "…/codex-cli.staging".
    staging += ".staging";
    std::optional<std::filesystem::path> configFolder;
    if (params.configFolder)
        configFolder = localAppData / *params.configFolder;
    const std::filesystem::path script = tools / params.scriptFileName;
    const std::filesystem::path log = tools / params.logFileName;
    const std::filesystem::path manifest = tools / params.manifestFileName;

    // An update finds the pinned version already in place (the install has just put it
    // there, or an earlier update did): nothing to fetch, nothing to replace.
    if (flow == Flow::Update) {
        const std::filesystem::path executable = packageFolder / "bin" / params.command;
        std::error_code error;
        // Both conditions must hold; a matching version without bin/<command> still falls through
        // to a full run. The shortcut reports stage 3 but never stage 4.
        if (s_installedPackageVersion(packageFolder, params.source.pin.package) == params.source.pin.version &&
            std::filesystem::exists(executable, error)) {
            s_report(params, texts.checking);
            KolvaAgent2InstallResult result;
            result.installed = true;
            result.executableFound = true;
            result.toolsFolder = packageFolder;
            result.executablePath = executable;
            return result;
        }
    }

    // Only the parent of the package folder is created here; the script is rewritten on every run,
    // so a changed copy on disk never runs.
    s_ensureFolder(packageFolder.parent_path());
    s_writeFile(script, s_managedCliScriptText());
    s_prepareStaging(staging, params.source.pin);

    s_report(params, texts.checking);
    // Both stages are reported back to back because the script run that follows blocks until it
    // ends, at most runTimeLimit.
    s_report(params, texts.working);
    const KolvaManagedCliScriptRunner::Outcome outcome = KolvaManagedCliScriptRunner::run(
        script, s_scriptEnvironment(params, texts.mode, tools, packageFolder, staging, manifest, registry, configFolder),
        tools, log, params.runTimeLimit, params.cancel);
    // These lines are appended after the runner has closed its own log descriptor, so they land at
    // the end of the log and appear in the tail read below.
    if (outcome.ending == KolvaManagedCliScriptRunner::Ending::TimedOut)
        s_appendToLog(log, "\n管理CLIインストールが制限時間を超えたため中止しました。\n");
    else if (outcome.ending == KolvaManagedCliScriptRunner::Ending::Cancelled)
        s_appendToLog(log, "\n管理CLIインストールを中止しました。\n");
    // A stop, a timeout or a nonzero exit all fail the same way: staging is removed and the
    // message is failureText, followed by "\n" and the log tail when the tail is not empty.
    if (outcome.ending != KolvaManagedCliScriptRunner::Ending::Exited || outcome.exitCode != 0) {
        s_removeStaging(staging);
        std::string message = params.failureText;
        const std::string tail = s_readLogTail(log);
        if (!tail.empty())
            message += "\n" + tail;
        s_throwRuntimeError(message);
    }

    const std::filesystem::path executable = packageFolder / "bin" / params.command;
    std::error_code error;
    // An error from exists counts as a missing file and throws the flow's missing-executable text.
    if (!std::filesystem::exists(executable, error))
        s_throwRuntimeError(texts.missingExecutable);
    KolvaAgent2InstallResult result;
    result.installed = true;
    result.executableFound = true;
    result.toolsFolder = packageFolder;
    result.executablePath = executable;
    return result;
}

// The one place that reads the registry's address from the environment: every managed
// install and update of this build starts from a source made here.
KolvaManagedCliSource s_sourceOnTheChosenRegistry(KolvaManagedCliPin pin)
{
    KolvaManagedCliSource source;
    source.registryUrl = std::string(kKolvaNpmRegistry);
    // A set but empty variable keeps the public registry; a non-empty value replaces it, and
    // registryVariable is filled so that a refusal of that address names the variable.
    if (const char* address = std::getenv(kKolvaNpmRegistryVariable); address && *address) {
        source.registryUrl = address;
        source.registryVariable = kKolvaNpmRegistryVariable;
    }
    source.pin = std::move(pin);
    // nodeFolder is empty when the private folder holds no executable node, and then the script's
    // PATH is left unchanged.
    source.nodeFolder = s_privateNodeFolder();
    return source;
}

} // namespace

const char* s_installProgressText(KolvaAgent2InstallProgressState state)
{
    // Each enum value has its own text; only a value cast from outside the enum falls through to
    // the general text at the end.
    switch (state) {
    case KolvaAgent2InstallProgressState::PreparingManagedFolder:
        return "Sorvandel管理フォルダーを準備しています...";
    case KolvaAgent2InstallProgressState::CheckingLatestNodeAndCli:
        return "Node.jsとCLIの最新版を確認しています...";
    case KolvaAgent2InstallProgressState::InstallingNodeAndCli:
        return "Node.jsとCLIをインストールしています...";
    case KolvaAgent2InstallProgressState::CheckingLatestCli:
        return "CLIの最新版を確認しています...";
    case KolvaAgent2InstallProgressState::UpdatingCli:
        return "CLIを最新版に更新しています...";
    }
    return "相談AIの準備を進めています...";
}

std::filesystem::path s_privateNodeFolder()
{
    // SORVANDEL_NODE_PREFIX is fixed at build time; the folder is returned only when the node
    // inside it passes the execute check.
    const std::filesystem::path folder = std::filesystem::path(SORVANDEL_NODE_PREFIX) / "bin";
    if (::access((folder / "node").c_str(), X_OK) != 0)
        return {};
    return folder;
}

KolvaManagedCliSource s_codexManagedCliSource()
{
    // The lockfile is checked against these values only when a flow runs, in s_checkManagedCliPin,
    // so building a source never throws on a bad pin.
    return s_sourceOnTheChosenRegistry(
        {"@openai/codex", "0.169.0",
         "sha512-KhzYlkKPxoNssR8CEm45IjqnFWn7UtlF4CiD3tOJPea51xBs7MaHy0UQG9GSbCqk6Lrjn5QdJDV0QD1/FgWlGw==",
         std::string(s_codexLockfileText())});
}

KolvaManagedCliSource s_claudeCodeManagedCliSource()
{
    return s_sourceOnTheChosenRegistry(
        {"@anthropic-ai/claude-code", "2.1.328",
         "sha512-QJTDDUhzx2Wtnoone+TULvhtxqX9KhUpgt4S96Y2eyohtZK41LWXwe7fWXcR1JnT0Ujs3AfpPTk5BZgwCyZ8pw==",
         std::string(s_claudeCodeLockfileText())});
}

void KolvaManagedCliCancel::cancel()
{
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        // The flag is set under the mutex and the waiters are woken after it is released, so a
        // waiter that wakes sees the new value.
        m_cancelled = true;
    }
    m_condition.notify_all();
}

bool KolvaManagedCliCancel::isCancelled() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_cancelled;
}

bool KolvaManagedCliCancel::waitFor(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate makes a cancel made before the wait return true at once and ignores spurious
    // wakeups; false means the timeout passed.
    return m_condition.wait_for(lock, timeout, [this] { return m_cancelled; });
}

KolvaAgent2InstallResult runManagedCliInstall(const std::filesystem::path& localAppData,
                                              const KolvaManagedCliParams& params)
{
    return s_runFlow(Flow::Install, localAppData, params);
}

KolvaAgent2InstallResult runManagedCliUpdate(const std::filesystem::path& localAppData,
                                             const KolvaManagedCliParams& params)
{
    return s_runFlow(Flow::Update, localAppData, params);
}

std::filesystem::path s_ensureToolsFolder(const std::filesystem::path& localAppData)
{
    s_ensureFolder(localAppData);
    const std::filesystem::path product = localAppData / "Sorvandel";
    s_ensureFolder(product);
    const std::filesystem::path tools = product / "tools";
    s_ensureFolder(tools);
    return tools;
}

void s_ensureFolder(const std::filesystem::path& path)
{
    // A folder reached through a link is the user's choice of place and is accepted.
    struct stat info {};
    // stat follows links, so a link to a directory is accepted; a link to a file, or a plain file,
    // fails.
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            s_throwRuntimeError("Agent2管理用フォルダーと同名のファイルがあります。");
        return;
    }
    if (errno != ENOENT)
        s_throwErrnoWin32Failure(errno, "KolvaAgent2Factory", __LINE__);
    // stat has just reported ENOENT, so an lstat that succeeds means a link whose target is
    // missing, which is refused rather than followed.
    if (::lstat(path.c_str(), &info) == 0)
        s_throwRuntimeError("Agent2管理用フォルダーと同名のファイルがあります。"); // a dangling link
    if (::mkdir(path.c_str(), 0700) == 0)
        return;
    // EEXIST is accepted only when a directory now stands at the path; anything else made in
    // between is thrown.
    if (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return; // made at the same moment by another install
    s_throwErrnoWin32Failure(errno, "KolvaAgent2Factory", __LINE__);
}

std::string s_readLogTail(const std::filesystem::path& path)
{
    KolvaFile::Descriptor file;
    if (KolvaFile::openForRead(path, file) != 0)
        return {};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    const auto size = static_cast<uint64_t>(info.st_size);
    const uint64_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
    std::string bytes(static_cast<size_t>(size - start), '\0');
    // pread may return fewer bytes than asked if the file shrank; bytes is then cut to what was
    // actually read.
    ssize_t got = KolvaFile::retryAfterSignal(
        [&] { return ::pread(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(start)); });
    if (got < 0)
        return {};
    bytes.resize(static_cast<size_t>(got));
    // A character cut by the 4000-byte mark is dropped rather than shown broken.
    size_t pos = 0;
    if (start > 0) {
        // Only when reading began mid-file are leading UTF-8 continuation bytes (10xxxxxx)
        // skipped, and at most three: with "80 81 41", "A" is the first character kept.
        while (pos < bytes.size() && pos < 3 && (static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80)
            ++pos;
    }
    std::string tail;
    tail.reserve(bytes.size() - pos);
    // Each character is decoded and encoded again, so the returned tail is always valid UTF-8 even
    // when the log holds broken sequences.
    while (pos < bytes.size())
        s_appendUtf8(tail, s_decodeUtf8(bytes, pos));
    return tail;
}

void s_checkManagedCliPin(const KolvaManagedCliPin& pin)
{
    nlohmann::json lock;
    try {
        lock = s_parseJsonText(pin.lockfile);
    } catch (const nlohmann::json::exception& e) {
        s_refusePin(pin, "the lockfile does not parse");
    }
    if (!lock.is_object() || !lock.contains("name") || !lock["name"].is_string())
        s_refusePin(pin, "the lockfile has no name");
    const auto packages = lock.find("packages");
    if (packages == lock.end() || !packages->is_object())
        s_refusePin(pin, "the lockfile lists no packages");
    const auto root = packages->find("");
    // The root's dependencies must equal exactly {package: version}: an extra dependency, another
    // version or a missing key is refused.
    if (root == packages->end() || !root->is_object() ||
        root->value("dependencies", nlohmann::json()) != nlohmann::json{{pin.package, pin.version}})
        s_refusePin(pin, "the lockfile's root does not depend on exactly " + pin.package + "@" + pin.version);
    const auto entry = packages->find("node_modules/" + pin.package);
    // The entry key is "node_modules/" plus the package name; both its version and its integrity
    // must match the pin exactly.
    if (entry == packages->end() || !entry->is_object() || entry->value("version", "") != pin.version ||
        entry->value("integrity", "") != pin.integrity)
        s_refusePin(pin, "the lockfile does not resolve " + pin.package + " to " + pin.version + " " + pin.integrity);
    // Every package comes from a fixed https address with its integrity, so npm ci looks
    // nothing up and checks every tarball.
    for (const auto& [key, value] : packages->items()) {
        // The root entry "" has no tarball and is the only entry skipped; rfind(prefix, 0) tests
        // whether the value starts with that prefix.
        if (key.empty())
            continue;
        if (!value.is_object() || value.value("resolved", "").rfind("https://", 0) != 0 ||
            value.value("integrity", "").rfind("sha512-", 0) != 0)
            s_refusePin(pin, key + " has no https address and sha512 integrity");
    }
}
