// The agent factories: Codex and Claude Code install their pinned command-line tool
// (synchronously, or on an install worker thread that reports through a callback);
// LM Studio installs nothing.
#include "agent/install/KolvaAgent2Factory.h"

#include "agent/claude/KolvaAgent2ClaudeCode.h"
#include "agent/lmstudio/KolvaAgent2LmStudio.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"

#include <optional>
#include <utility>

namespace {

// Reported when the job throws something not derived from std::exception, so onFailed still gets a
// text.
constexpr const char* kUnknownInstallError = "管理CLIインストール中に不明なエラーが発生しました。";
constexpr const char* kNotInThisBuild = "この相談AIはこのビルドでは利用できません。";

using InstallJob = std::function<KolvaAgent2InstallResult(std::function<void(KolvaAgent2InstallProgressState)>)>;

// Runs one install job on a thread of its own; the factory holds the thread's handle.
struct s_Agent2FactoryInstallWorker {
    // Everything the install thread needs. start keeps it in a shared_ptr captured by the thread's
    // lambda, so the job and callback pointer outlive start's return.
    struct Context {
        InstallJob job;
        IKolvaAgent2InstallCallback* callback;
    };

    // Throws if the holder still owns a thread, or if no thread could be begun (reported as out of
    // memory). On success the holder owns the new thread, which the factory later joins.
    static void start(KolvaThreadHandle& holder, InstallJob job, IKolvaAgent2InstallCallback* callback)
    {
        if (holder)
            s_throwRuntimeError("管理CLIインストールは既に実行中です。");
        auto context = std::make_shared<Context>(Context{std::move(job), callback});
        holder = s_beginThread([context] { s_threadProc(*context); });
        if (!holder)
            s_throwWin32Failure(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), "KolvaAgent2Factory", __LINE__);
    }

    // Reports the stages, then onCompleted, or onFailed with the failure's message (also
    // when onCompleted itself throws). Nothing leaves the thread.
    static void s_threadProc(Context& context)
    {
        IKolvaAgent2InstallCallback* callback = context.callback;
        // The job reports its stages through this wrapper; a null callback makes the stages silent
        // instead of failing.
        const auto progress = [callback](KolvaAgent2InstallProgressState state) {
            if (callback)
                callback->onProgress(state);
        };
        // Set only by the catch blocks. onCompleted runs inside the try, so an exception from it
        // leads to onFailed after onCompleted was already entered.
        std::optional<std::string> failure;
        try {
            const KolvaAgent2InstallResult result = context.job(progress);
            if (callback)
                callback->onCompleted(result);
        } catch (const std::exception& e) {
            // The reported text is built from the fixed install-failure text and the caught
            // exception through s_withoutForeignText; only this message reaches onFailed and the
            // debug output.
            failure = s_withoutForeignText("インストールに失敗しました。", e);
        } catch (...) {
            failure = kUnknownInstallError;
        }
        if (!failure)
            return;
        // Logged even when there is no callback, so a failed install without a listener still
        // leaves a trace.
        s_debugOutput("managed install failed: " + *failure);
        if (!callback)
            return;
        // A throwing onFailed is only logged, so the thread procedure ends normally in every case.
        try {
            callback->onFailed(*failure);
        } catch (...) {
            s_debugOutput("managed install: the callback's onFailed threw");
        }
    }
};

// What differs between the two managed tools.
struct ManagedTool {
    // Last component of the package folder, which _params places under "Sorvandel/tools"; command
    // is the executable's name under toolsRoot/bin.
    const char* packageFolder;
    const char* command;
    const char* installScript;
    const char* installLog;
    const char* updateScript;
    const char* updateLog;
    const char* manifestFile;
    const char* manifestKey;
    const char* installFailure;
    const char* updateFailure;
    // The script, log and failure-text pairs above are chosen by _params according to whether an
    // install or an update runs.
    const char* configFolder; // null: none
    bool runInstallScripts;
};

// Codex has no config folder and runs with runInstallScripts false.
constexpr ManagedTool kCodex{"codex-cli",
                             "codex",
                             "install-codex.sh",
                             "install-codex.log",
                             "update-codex.sh",
                             "update-codex.log",
                             "codex-manifest.json",
                             "codexPackage",
                             "Codex CLIのインストールに失敗しました。",
                             "Codex CLIの更新に失敗しました。",
                             nullptr,
                             false};

// Claude Code gets "Sorvandel/tools/claude-home" as its config folder and runs with
// runInstallScripts true.
constexpr ManagedTool kClaudeCode{"claude",
                                  "claude",
                                  "install-claude-code.sh",
                                  "install-claude-code.log",
                                  "update-claude-code.sh",
                                  "update-claude-code.log",
                                  "claude-manifest.json",
                                  "claudePackage",
                                  "Claude Codeのインストールに失敗しました。",
                                  "Claude Codeの更新に失敗しました。",
                                  "claude-home",
                                  true};

// The common body of the Codex and Claude Code factories.
class s_ManagedCliAgent2Factory : public IKolvaAgent2Factory {
public:
    // m_tool is kept as a reference; the two factories below pass the namespace-scope constants
    // kCodex and kClaudeCode, which live for the whole program.
    s_ManagedCliAgent2Factory(const ManagedTool& tool, std::filesystem::path toolsRoot, KolvaManagedCliSource source)
        : m_tool(tool), m_toolsRoot(std::move(toolsRoot)), m_source(std::move(source))
    {
    }

    // A running install is stopped (its script's process group ended), then joined.
    ~s_ManagedCliAgent2Factory() override
    {
        // Cancelling before the join ends the script's process group, so the destructor does not
        // wait out a full package download.
        m_cancel.cancel();
        if (m_installThread)
            m_installThread->join();
    }

    bool canInstallManagedAgent() override { return true; }
    void cancel() override { m_cancel.cancel(); }

    bool needsInstall() override
    {
        // The error_code overload makes an unreadable path count as missing instead of throwing.
        std::error_code error;
        return !std::filesystem::exists(getExecutablePaths().executablePath, error);
    }

    KolvaAgent2ExecutablePaths getExecutablePaths() override
    {
        // For example, a toolsRoot ending in "codex-cli" gives the executable
        // ".../codex-cli/bin/codex".
        return {m_toolsRoot, m_toolsRoot / "bin" / m_tool.command};
    }

    KolvaAgent2InstallResult installBinaryToLocalAppDataPath(const std::filesystem::path& localAppData,
                                                             StatusText statusText) override
    {
        // Install and update differ only in what _params(update) picks: script, log and failure
        // text.
        KolvaManagedCliParams params = _params(false);
        params.statusText = std::move(statusText);
        return runManagedCliInstall(localAppData, params);
    }

    KolvaAgent2InstallResult updateBinaryToLocalAppDataPath(const std::filesystem::path& localAppData,
                                                            StatusText statusText) override
    {
        KolvaManagedCliParams params = _params(true);
        params.statusText = std::move(statusText);
        return runManagedCliUpdate(localAppData, params);
    }

    void installBinaryToLocalAppDataPathAsync(const std::filesystem::path& localAppData,
                                              IKolvaAgent2InstallCallback* callback) override
    {
        // A second request waits here until the first install has ended.
        std::unique_ptr<KolvaThreadHandle> previous = std::exchange(m_installThread, std::make_unique<KolvaThreadHandle>());
        // The first asynchronous request finds no previous holder; later ones join the earlier
        // thread before starting.
        if (previous && *previous)
            previous->join();
        // The job captures params by value and is mutable, so each run sets its own progress
        // reporter on its copy. params.cancel still points at this factory's m_cancel, which is
        // why the destructor joins the thread.
        KolvaManagedCliParams params = _params(false);
        InstallJob job = [localAppData, params](std::function<void(KolvaAgent2InstallProgressState)> progress) mutable {
            params.progress = std::move(progress);
            return runManagedCliInstall(localAppData, params);
        };
        // The holder is the fresh one made by the exchange above.
        s_Agent2FactoryInstallWorker::start(*m_installThread, std::move(job), callback);
    }

protected:
    const std::filesystem::path& toolsRoot() const { return m_toolsRoot; }

private:
    // Builds the paths relative to the folder the install runs under. For example, Codex gives
    // "Sorvandel/tools/codex-cli" as the package folder; an update swaps in the update script, log
    // and failure text.
    KolvaManagedCliParams _params(bool update) const
    {
        KolvaManagedCliParams params;
        params.source = m_source;
        params.packageFolder = std::filesystem::path("Sorvandel") / "tools" / m_tool.packageFolder;
        params.command = m_tool.command;
        params.scriptFileName = update ? m_tool.updateScript : m_tool.installScript;
        params.logFileName = update ? m_tool.updateLog : m_tool.installLog;
        params.manifestFileName = m_tool.manifestFile;
        params.manifestKey = m_tool.manifestKey;
        params.failureText = update ? m_tool.updateFailure : m_tool.installFailure;
        params.runInstallScripts = m_tool.runInstallScripts;
        // With no config folder, params.configFolder keeps its default value.
        if (m_tool.configFolder)
            params.configFolder = std::filesystem::path("Sorvandel") / "tools" / m_tool.configFolder;
        // Every run made from these params, synchronous or asynchronous, shares this one cancel
        // object. That is how cancel() reaches whichever run is active.
        params.cancel = &m_cancel;
        return params;
    }

    const ManagedTool& m_tool;
    const std::filesystem::path m_toolsRoot;
    const KolvaManagedCliSource m_source;
    KolvaManagedCliCancel m_cancel;
    // Holder of the install thread: made by the first asynchronous install, joined by the
    // next one or by the destructor.
    std::unique_ptr<KolvaThreadHandle> m_installThread;
};

class s_CodexAgent2Factory final : public s_ManagedCliAgent2Factory {
public:
    s_CodexAgent2Factory(std::filesystem::path toolsRoot, KolvaManagedCliSource source,
                         KolvaAgent2Codex::UrlOpener urlOpener)
        : s_ManagedCliAgent2Factory(kCodex, std::move(toolsRoot), std::move(source)), m_urlOpener(std::move(urlOpener))
    {
    }

    std::unique_ptr<IKolvaAgent2> createAgent(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcpProvider,
                                              KolvaAgent2HistoryStore* historyStore) override
    {
        auto codex = std::make_unique<KolvaAgent2Codex>(toolsRoot(), callback, mcpProvider, historyStore);
        // An empty opener leaves the provider's own opener setting untouched.
        if (m_urlOpener)
            codex->setUrlOpener(m_urlOpener);
        return codex;
    }

private:
    const KolvaAgent2Codex::UrlOpener m_urlOpener;
};

class s_ClaudeCodeAgent2Factory final : public s_ManagedCliAgent2Factory {
public:
    s_ClaudeCodeAgent2Factory(std::filesystem::path toolsRoot, KolvaManagedCliSource source)
        : s_ManagedCliAgent2Factory(kClaudeCode, std::move(toolsRoot), std::move(source))
    {
    }

    std::unique_ptr<IKolvaAgent2> createAgent(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcpProvider,
                                              KolvaAgent2HistoryStore* historyStore) override
    {
        // Claude Code's provider gets the same tools root the factory installs into.
        return std::make_unique<KolvaAgent2ClaudeCode>(toolsRoot(), callback, mcpProvider, historyStore);
    }
};

class s_LmStudioAgent2Factory final : public IKolvaAgent2Factory {
public:
    explicit s_LmStudioAgent2Factory(std::string baseUrl) : m_baseUrl(std::move(baseUrl)) {}

    // LM Studio is reached through its server, so there is nothing to install. needsInstall is
    // false, and paths and results are default values.
    bool canInstallManagedAgent() override { return false; }
    bool needsInstall() override { return false; }
    KolvaAgent2ExecutablePaths getExecutablePaths() override { return {}; }
    KolvaAgent2InstallResult installBinaryToLocalAppDataPath(const std::filesystem::path&, StatusText) override
    {
        return {};
    }
    KolvaAgent2InstallResult updateBinaryToLocalAppDataPath(const std::filesystem::path&, StatusText) override
    {
        return {};
    }
    void installBinaryToLocalAppDataPathAsync(const std::filesystem::path&,
                                              IKolvaAgent2InstallCallback* callback) override
    {
        // Reports failure on the calling thread before returning; no worker thread is started.
        if (callback)
            callback->onFailed("LM StudioはSorvandel管理インストールの対象ではありません。");
    }
    std::unique_ptr<IKolvaAgent2> createAgent(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcpProvider,
                                              KolvaAgent2HistoryStore* historyStore) override
    {
        // Each provider gets its own copy of the server address given at creation.
        return std::make_unique<KolvaAgent2LmStudio>(m_baseUrl, callback, mcpProvider, historyStore);
    }

private:
    std::string m_baseUrl;
};

} // namespace

// The factory classes live in the anonymous namespace; callers see only IKolvaAgent2Factory
// through these creation functions.
std::unique_ptr<IKolvaAgent2Factory> createCodexAgent2Factory(std::filesystem::path toolsRoot,
                                                              KolvaManagedCliSource source,
                                                              KolvaAgent2Codex::UrlOpener urlOpener)
{
    return std::make_unique<s_CodexAgent2Factory>(std::move(toolsRoot), std::move(source), std::move(urlOpener));
}

std::unique_ptr<IKolvaAgent2Factory> createClaudeCodeAgent2Factory(std::filesystem::path toolsRoot,
                                                                   KolvaManagedCliSource source)
{
    return std::make_unique<s_ClaudeCodeAgent2Factory>(std::move(toolsRoot), std::move(source));
}

std::unique_ptr<IKolvaAgent2Factory> createLmStudioAgent2Factory(std::string baseUrl)
{
    return std::make_unique<s_LmStudioAgent2Factory>(std::move(baseUrl));
}
