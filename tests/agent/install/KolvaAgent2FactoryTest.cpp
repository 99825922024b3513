// The agent factories and the managed install behind them, run for real: the fixed bash
// script, the system's npm, and a loopback HTTPS mirror serving a fixture package.
#include "agent/install/KolvaAgent2Factory.h"
#include "agent/install/KolvaManagedCliData.h"

#include "KolvaManagedCliTestSupport.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"
#include "support/KolvaTestWaitLimit.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Records what an asynchronous install reports, from the worker thread.
class RecordingInstallCallback : public IKolvaAgent2InstallCallback {
public:
    // The worker calls this; states are stored as ints so a test can compare them with a plain
    // vector.
    void onProgress(KolvaAgent2InstallProgressState state) override
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        states.push_back(static_cast<int>(state));
    }
    // The count and result are stored under the lock, and waiters are notified before any
    // exception is thrown, so a test waiting on completion sees it even when this method throws.
    void onCompleted(const KolvaAgent2InstallResult& result) override
    {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            ++completed;
            lastResult = result;
        }
        m_condition.notify_all();
        if (throwOnCompleted)
            throw std::runtime_error("the view could not take the result");
    }
    // Keeps the calling thread's id, so a test can tell a failure reported at once on its own
    // thread from one reported on the worker.
    void onFailed(const std::string& message) override
    {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            failures.push_back(message);
            failedOnThread = std::this_thread::get_id();
        }
        m_condition.notify_all();
    }
    // Waits until onCompleted or onFailed came, or the time is up.
    bool waitForEnd(std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [this] { return completed + failures.size() > 0; });
    }

    // Written under m_mutex by the worker. Tests read them after factory.reset(), which joins the
    // worker, or after an asynchronous call that reports before returning.
    std::vector<int> states;
    int completed = 0;
    std::vector<std::string> failures;
    KolvaAgent2InstallResult lastResult;
    std::thread::id failedOnThread;
    // Set by a test to make onCompleted throw after recording, to see where that exception goes.
    bool throwOnCompleted = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

// How many processes have their working folder in or below this folder (npm works in the
// staging folder, the script in the tools folder).
int s_processesWorkingUnder(const std::filesystem::path& folder)
{
    // Every /proc entry is tried. Entries that are not processes, or whose cwd link cannot be
    // read, set the error code and are skipped instead of throwing.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const std::filesystem::path cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
        // A string-prefix test, so a process working in a sibling folder whose name starts with
        // the same text also counts.
        if (!error && cwd.string().rfind(folder.string(), 0) == 0)
            ++count;
    }
    return count;
}

class KolvaManagedCliTest : public ::testing::Test {
protected:
    // The local app data root lies under the test's temp folder, and every install writes below
    // it. tools() is where both factories keep their package folders, manifests and lock.
    std::filesystem::path localAppData() const { return m_temp / "data"; }
    std::filesystem::path tools() const { return localAppData() / "Sorvandel" / "tools"; }
    std::unique_ptr<IKolvaAgent2Factory> codex(KolvaManagedCliSource source) const
    {
        return createCodexAgent2Factory(tools() / "codex-cli", std::move(source));
    }
    std::unique_ptr<IKolvaAgent2Factory> claude(KolvaManagedCliSource source) const
    {
        return createClaudeCodeAgent2Factory(tools() / "claude", std::move(source));
    }
    // Runs the installed command with no arguments. Tests compare its output with the fixture's
    // version line.
    static std::string runTool(const std::filesystem::path& command)
    {
        return s_runCommand({command.string()}).output;
    }

    KolvaTestTempDir m_temp;
};

} // namespace

TEST_F(KolvaManagedCliTest, InstallsThePinnedPackageFromTheMirrorWithItsCommandManifestAndSettings)
{
    // A loopback HTTPS mirror serving the fixture package. publish gives a source pinned to that
    // version, with the mirror as its registry.
    KolvaNpmMirror mirror(m_temp / "mirror");
    const KolvaManagedCliSource source = mirror.publish("1.0.0");

    auto factory = claude(source);
    EXPECT_TRUE(factory->canInstallManagedAgent());
    EXPECT_TRUE(factory->needsInstall());
    std::vector<std::string> texts;
    // The status callback collects the stage texts in order, and the test compares them exactly.
    const KolvaAgent2InstallResult result =
        factory->installBinaryToLocalAppDataPath(localAppData(), [&](const std::string& text) { texts.push_back(text); });

    EXPECT_TRUE(result.installed);
    EXPECT_TRUE(result.executableFound);
    EXPECT_EQ(result.toolsFolder, tools() / "claude");
    EXPECT_EQ(result.executablePath, tools() / "claude" / "bin" / "claude");
    EXPECT_EQ(factory->getExecutablePaths().executablePath, result.executablePath);
    EXPECT_FALSE(factory->needsInstall());
    EXPECT_EQ(runTool(result.executablePath), "fixture 1.0.0\n");
    EXPECT_EQ(texts, (std::vector<std::string>{"Sorvandel管理フォルダーを準備しています...",
                                               "Node.jsとCLIの最新版を確認しています...",
                                               "Node.jsとCLIをインストールしています..."}));

    // The manifest records package@version under the factory's key, the Node.js version, and the
    // install time with seven fractional second digits.
    const nlohmann::json manifest = nlohmann::json::parse(s_readTextFile(tools() / "claude-manifest.json"));
    EXPECT_EQ(manifest.at("claudePackage"), "sorvandel-fixture-cli@1.0.0");
    EXPECT_THAT(manifest.at("nodeVersion").get<std::string>(), StartsWith("v"));
    EXPECT_THAT(manifest.at("installedAtUtc").get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{7}Z"));
    // The install also writes the tool's settings, which turn off its own updater and fix its
    // login method.
    const nlohmann::json settings = nlohmann::json::parse(s_readTextFile(tools() / "claude-home" / "settings.json"));
    EXPECT_EQ(settings.at("env"), (nlohmann::json{{"DISABLE_AUTOUPDATER", "1"}}));
    EXPECT_EQ(settings.at("forceLoginMethod"), "claudeai");
    EXPECT_FALSE(settings.contains("autoUpdatesChannel"));
    // Claude Code's install script runs (it places the native program).
    EXPECT_TRUE(std::filesystem::exists(tools() / "claude" / "node_modules" / KolvaNpmMirror::kPackage / "postinstall-ran"));
    EXPECT_FALSE(std::filesystem::exists(tools() / "claude.staging"));

    // The lockfile fixes every address: nothing but the tarball was asked for (no index lookup).
    const std::vector<std::string> requests = mirror.requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& path : requests)
        EXPECT_EQ(path, "/sorvandel-fixture-cli/-/sorvandel-fixture-cli-1.0.0.tgz");

    // An update finds the pinned version in place: it fetches and replaces nothing.
    texts.clear();
    // The mirror's request count before the update; an unchanged count shows nothing was fetched.
    const size_t requestsBefore = mirror.requests().size();
    EXPECT_TRUE(factory->updateBinaryToLocalAppDataPath(localAppData(), [&](const std::string& text) {
        texts.push_back(text);
    }).executableFound);
    EXPECT_EQ(texts, (std::vector<std::string>{"Sorvandel管理フォルダーを準備しています...",
                                               "CLIの最新版を確認しています..."}));
    EXPECT_EQ(mirror.requests().size(), requestsBefore);
    // With nothing replaced, the manifest gets no update time.
    EXPECT_FALSE(nlohmann::json::parse(s_readTextFile(tools() / "claude-manifest.json")).contains("updatedAtUtc"));

    // A new pin: the update installs it, reporting the update's stages.
    texts.clear();
    // A new factory pinned to 1.0.1 over the same tools folder: the update replaces the install in
    // place, and the same command path now prints the new version.
    claude(mirror.publish("1.0.1"))->updateBinaryToLocalAppDataPath(localAppData(), [&](const std::string& text) {
        texts.push_back(text);
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"Sorvandel管理フォルダーを準備しています...",
                                               "CLIの最新版を確認しています...", "CLIを最新版に更新しています..."}));
    EXPECT_EQ(runTool(result.executablePath), "fixture 1.0.1\n");
    EXPECT_TRUE(nlohmann::json::parse(s_readTextFile(tools() / "claude-manifest.json")).contains("updatedAtUtc"));
}

// A pinned package that asks for a newer Node.js than the one on the machine is an error the
// user reads, naming what it needs, and nothing is installed.
TEST_F(KolvaManagedCliTest, APinWhoseNodeEngineIsNotMetFailsNamingTheNodeItNeeds)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    // The arguments are the version, no tampering, and the engines range the package declares.
    auto factory = claude(mirror.publish("1.0.0", false, ">=999.0.0"));
    try {
        factory->installBinaryToLocalAppDataPath(localAppData(), {});
        FAIL() << "a package whose engines this Node.js does not meet was installed";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_THAT(message, HasSubstr("では sorvandel-fixture-cli@1.0.0 を使えません（必要なNode.js: >=999.0.0）。"));
    }
    // Still not installed, and no staging folder left behind.
    EXPECT_TRUE(factory->needsInstall());
    EXPECT_FALSE(std::filesystem::exists(tools() / "claude.staging"));
    // Met by this machine's Node.js, the same check lets the install through.
    EXPECT_TRUE(claude(mirror.publish("1.0.1", false, ">=18"))->installBinaryToLocalAppDataPath(localAppData(), {}).installed);
}

TEST_F(KolvaManagedCliTest, CodexInstallsWithoutThePackagesInstallScripts)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    // This factory installs without running package install scripts: no postinstall marker
    // appears, the manifest key is codexPackage, and no settings folder is written.
    auto factory = codex(mirror.publish("1.0.0"));
    const KolvaAgent2InstallResult result = factory->installBinaryToLocalAppDataPath(localAppData(), {});
    EXPECT_EQ(result.executablePath, tools() / "codex-cli" / "bin" / "codex");
    EXPECT_EQ(runTool(result.executablePath), "fixture 1.0.0\n");
    EXPECT_FALSE(std::filesystem::exists(tools() / "codex-cli" / "node_modules" / KolvaNpmMirror::kPackage /
                                         "postinstall-ran"));
    EXPECT_EQ(nlohmann::json::parse(s_readTextFile(tools() / "codex-manifest.json")).at("codexPackage"),
              "sorvandel-fixture-cli@1.0.0");
    EXPECT_FALSE(std::filesystem::exists(tools() / "claude-home"));
}

TEST_F(KolvaManagedCliTest, AChangedTarballByteFailsWithTheLogTailAndLeavesTheEarlierInstall)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    // A working 1.0.0 install and its manifest, as the baseline that must survive the failed
    // install.
    codex(mirror.publish("1.0.0"))->installBinaryToLocalAppDataPath(localAppData(), {});
    const std::string manifestBefore = s_readTextFile(tools() / "codex-manifest.json");

    // A swap cut short by a crash left the install beside its folder; the next run puts it back.
    std::filesystem::rename(tools() / "codex-cli", tools() / "codex-cli.old");

    // The tampered tarball no longer matches its pinned integrity, so npm fails with EINTEGRITY.
    auto factory = codex(mirror.publish("1.0.1", /*tamper=*/true));
    try {
        factory->installBinaryToLocalAppDataPath(localAppData(), {});
        FAIL() << "a tarball that does not match its integrity was installed";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_THAT(message, StartsWith("Codex CLIのインストールに失敗しました。\n"));
        EXPECT_THAT(message, HasSubstr("EINTEGRITY"));
        EXPECT_THAT(message, HasSubstr("sorvandel-fixture-cli のnpm installに失敗しました。"));
        // The message is the failure text plus a log tail of at most 4000 bytes (see the tail test
        // at the end).
        EXPECT_LE(message.size(), std::string("Codex CLIのインストールに失敗しました。\n").size() + 4000);
    }
    // The earlier install is back in its folder from ".old" and still runs, the manifest is
    // untouched, and no staging folder is left.
    EXPECT_EQ(runTool(tools() / "codex-cli" / "bin" / "codex"), "fixture 1.0.0\n");
    EXPECT_EQ(s_readTextFile(tools() / "codex-manifest.json"), manifestBefore);
    EXPECT_FALSE(factory->needsInstall());
    EXPECT_FALSE(std::filesystem::exists(tools() / "codex-cli.staging"));
}

TEST_F(KolvaManagedCliTest, ADataPathWithQuotesBlanksAndACommandSubstitutionInstallsAndRunsNothing)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    // The data path holds single and double quotes, blanks, a $( ) and a backtick command. If the
    // install ran the path as shell text, a canary file would appear in one of the folders checked
    // below.
    const std::filesystem::path odd = m_temp / "it's a \"data\" folder $(touch canary) `touch canary2`";
    auto factory = createClaudeCodeAgent2Factory(odd / "Sorvandel" / "tools" / "claude", mirror.publish("1.0.0"));
    const KolvaAgent2InstallResult result = factory->installBinaryToLocalAppDataPath(odd, {});
    EXPECT_EQ(runTool(result.executablePath), "fixture 1.0.0\n");
    EXPECT_FALSE(factory->needsInstall());
    for (const std::filesystem::path& folder : {m_temp.path(), odd, odd / "Sorvandel" / "tools",
                                                 std::filesystem::current_path()}) {
        EXPECT_FALSE(std::filesystem::exists(folder / "canary")) << folder;
        EXPECT_FALSE(std::filesystem::exists(folder / "canary2")) << folder;
    }
}

TEST_F(KolvaManagedCliTest, AsynchronousInstallReportsItsStagesThenOneEnding)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    {
        RecordingInstallCallback callback;
        auto factory = codex(mirror.publish("1.0.0"));
        factory->installBinaryToLocalAppDataPathAsync(localAppData(), &callback);
        ASSERT_TRUE(callback.waitForEnd(120s));
        factory.reset(); // joins the worker
        // The three progress states in order, then exactly one onCompleted and no failure.
        EXPECT_EQ(callback.states, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(callback.completed, 1);
        // front() is only streamed when the check fails, that is, when failures has an entry.
        EXPECT_TRUE(callback.failures.empty()) << callback.failures.front();
        EXPECT_EQ(callback.lastResult.executablePath, tools() / "codex-cli" / "bin" / "codex");
    }
    {
        // A failing script: one onFailed with the failure text and the log's tail, no onCompleted.
        RecordingInstallCallback callback;
        // A tampered tarball: the asynchronous path reports exactly one onFailed with the same
        // text as the synchronous one, and no onCompleted.
        auto factory = codex(mirror.publish("1.0.2", /*tamper=*/true));
        factory->installBinaryToLocalAppDataPathAsync(localAppData(), &callback);
        ASSERT_TRUE(callback.waitForEnd(120s));
        factory.reset();
        EXPECT_EQ(callback.completed, 0);
        ASSERT_EQ(callback.failures.size(), 1u);
        EXPECT_THAT(callback.failures[0], StartsWith("Codex CLIのインストールに失敗しました。\n"));
        EXPECT_THAT(callback.failures[0], HasSubstr("EINTEGRITY"));
    }
    {
        // An exception of onCompleted itself reaches onFailed.
        RecordingInstallCallback callback;
        // The worker catches what onCompleted throws and reports it through onFailed, so the
        // callback sees both one completion and one failure.
        callback.throwOnCompleted = true;
        auto factory = codex(mirror.publish("1.0.0"));
        factory->installBinaryToLocalAppDataPathAsync(localAppData(), &callback);
        ASSERT_TRUE(callback.waitForEnd(120s));
        factory.reset();
        EXPECT_EQ(callback.completed, 1);
        EXPECT_EQ(callback.failures, (std::vector<std::string>{"the view could not take the result"}));
    }
}

TEST_F(KolvaManagedCliTest, ARunPastItsTimeLimitOrCancelledEndsTheScriptsWholeProcessGroup)
{
    // A mirror built with stall set. Downloads hang, so only the 3-second runTimeLimit can end the
    // run.
    KolvaNpmMirror mirror(m_temp / "mirror", /*stall=*/true);
    // Parameters are set by hand to call runManagedCliInstall directly with the short limit; the
    // names match the codex factory's files.
    KolvaManagedCliParams params;
    params.source = mirror.publish("1.0.0");
    params.packageFolder = std::filesystem::path("Sorvandel") / "tools" / "codex-cli";
    params.command = "codex";
    params.scriptFileName = "install-codex.sh";
    params.logFileName = "install-codex.log";
    params.manifestFileName = "codex-manifest.json";
    params.manifestKey = "codexPackage";
    params.failureText = "Codex CLIのインストールに失敗しました。";
    params.runTimeLimit = 3s;

    // The limit, not npm's own time-outs (minutes), ends the run: the log's last line says
    // so. How soon after the limit it ends is measured by BM_StalledInstallEndsAtItsLimit
    // (bench/KolvaManagedCliInstallBench).
    try {
        runManagedCliInstall(localAppData(), params);
        FAIL() << "a stalled download ended as a success";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("Codex CLIのインストールに失敗しました。\n"));
        EXPECT_THAT(e.what(), HasSubstr("管理CLIインストールが制限時間を超えたため中止しました。"));
    }
    // The script and npm are gone with their group: no process works in the test's folders.
    EXPECT_EQ(s_processesWorkingUnder(m_temp.path()), 0);
    // Nothing was placed in the package folder.
    EXPECT_FALSE(std::filesystem::exists(tools() / "codex-cli"));

    // Destroying a factory whose install is stalled (npm waits on the mirror) stops the
    // script and returns: the failure says the install was stopped, not that a limit ran
    // out. How soon it returns is measured by BM_FactoryDroppedDuringAStalledInstall.
    RecordingInstallCallback callback;
    auto factory = codex(params.source);
    factory->installBinaryToLocalAppDataPathAsync(localAppData(), &callback);
    // Waits until npm has asked the stalled mirror, so the script is running when the factory is
    // destroyed. kTestWaitLimit bounds the wait.
    const auto requestsBefore = mirror.requests().size();
    const auto waitStart = std::chrono::steady_clock::now();
    while (mirror.requests().size() == requestsBefore && std::chrono::steady_clock::now() - waitStart < kTestWaitLimit)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(mirror.requests().size(), requestsBefore) << "npm never asked the mirror";
    // Destroying the factory stops the install and joins the worker, so the callback's fields are
    // final when read below.
    factory.reset();
    EXPECT_EQ(callback.completed, 0);
    ASSERT_EQ(callback.failures.size(), 1u);
    EXPECT_THAT(callback.failures[0], HasSubstr("管理CLIインストールを中止しました。"));
    EXPECT_EQ(s_processesWorkingUnder(m_temp.path()), 0);
}

TEST_F(KolvaManagedCliTest, RefusalsComeBeforeAnythingIsWritten)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    const KolvaManagedCliSource good = mirror.publish("1.0.0");
    struct Case {
        const char* name;
        KolvaManagedCliSource source;
        const char* message;
    };
    // Each source differs from the good one in one respect: a plain http registry, a blank inside
    // the address, another pin's integrity, a version that differs from the lockfile, or a
    // lockfile entry without its resolved address.
    KolvaManagedCliSource plainHttp = good;
    plainHttp.registryUrl = "http://127.0.0.1:1/";
    KolvaManagedCliSource blank = good;
    blank.registryUrl = "https://127.0.0.1:1/ x";
    KolvaManagedCliSource otherIntegrity = good;
    otherIntegrity.pin.integrity = s_codexManagedCliSource().pin.integrity;
    KolvaManagedCliSource otherVersion = good;
    otherVersion.pin.version = "1.0.1";
    KolvaManagedCliSource noAddress = good;
    {
        nlohmann::json lock = nlohmann::json::parse(good.pin.lockfile);
        lock["packages"]["node_modules/sorvandel-fixture-cli"].erase("resolved");
        noAddress.pin.lockfile = lock.dump();
    }
    const Case cases[] = {
        {"http", plainHttp, "npmレジストリのアドレスはhttpsでなければなりません。"},
        {"blank", blank, "npmレジストリのアドレスはhttpsでなければなりません。"},
        {"integrity", otherIntegrity, "管理CLIの固定版の指定が正しくありません。"},
        {"version", otherVersion, "管理CLIの固定版の指定が正しくありません。"},
        {"no address", noAddress, "管理CLIの固定版の指定が正しくありません。"},
    };
    for (const Case& c : cases) {
        try {
            codex(c.source)->installBinaryToLocalAppDataPath(localAppData(), {});
            ADD_FAILURE() << c.name << " was installed";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), StartsWith(c.message)) << c.name;
        }
        // Refusals come before the local app data folder is created.
        EXPECT_FALSE(std::filesystem::exists(localAppData())) << c.name;
    }
    // No case reached the mirror.
    EXPECT_TRUE(mirror.requests().empty());

    // A file where the tools folder belongs.
    std::filesystem::create_directories(localAppData() / "Sorvandel");
    // A file stands where the tools folder belongs.
    s_writeTextFile(tools(), "not a folder");
    // The inner try checks the exact message and rethrows, so EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                codex(good)->installBinaryToLocalAppDataPath(localAppData(), {});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Agent2管理用フォルダーと同名のファイルがあります。");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(KolvaManagedCliTest, AnInstallRunningElsewhereIsRefusedThroughTheToolsFoldersLock)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    std::filesystem::create_directories(tools());
    // Another process's install: the same flock, on its own open file.
    const int lockFd = ::open((tools() / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    RecordingInstallCallback callback;
    {
        auto factory = claude(mirror.publish("1.0.0"));
        EXPECT_THROW(
            {
                try {
                    factory->installBinaryToLocalAppDataPath(localAppData(), {});
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "管理CLIインストールは既に実行中です。");
                    throw;
                }
            },
            std::runtime_error);
        // The asynchronous install is refused the same way, through onFailed. The factory's scope
        // end joins the worker before the failures are read.
        factory->installBinaryToLocalAppDataPathAsync(localAppData(), &callback);
    }
    EXPECT_EQ(callback.failures, (std::vector<std::string>{"管理CLIインストールは既に実行中です。"}));
    ::close(lockFd);
    // Neither refusal reached the mirror or created the package folder.
    EXPECT_TRUE(mirror.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(tools() / "claude"));
}

TEST_F(KolvaManagedCliTest, WithoutNodeOnTheSearchPathTheFailureNamesTheDebianPackage)
{
    KolvaNpmMirror mirror(m_temp / "mirror");
    // Everything of /usr/bin but Node.js and npm.
    const std::filesystem::path bin = m_temp / "bin";
    // A search path with links to everything in /usr/bin except the Node.js and npm commands, so
    // the install cannot find Node.js there.
    std::filesystem::create_directories(bin);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
        const std::string name = entry.path().filename().string();
        if (name != "node" && name != "nodejs" && name != "npm" && name != "npx" && name != "corepack")
            std::filesystem::create_symlink(entry.path(), bin / name);
    }
    KolvaScopedEnv path("PATH", bin.c_str());
    try {
        codex(mirror.publish("1.0.0"))->installBinaryToLocalAppDataPath(localAppData(), {});
        FAIL() << "installed without Node.js";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("Codex CLIのインストールに失敗しました。\n"));
        EXPECT_THAT(e.what(), HasSubstr("Debianのパッケージ nodejs をインストールしてください。"));
    }
}

// The program's own Node.js runs the install ahead of whatever `node` comes first on the
// search path, and only in the script's environment: the install never runs the other one.
TEST_F(KolvaManagedCliTest, TheInstallRunsOnTheSourcesOwnNodeAheadOfTheSearchPath)
{
    // The machine's node, found as the user's shell would find it.
    std::string realNode;
    // Finds node the way a shell would, from the first PATH folder holding an executable node. The
    // fake nodes below hand off to it.
    std::istringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; realNode.empty() && std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/node").c_str(), X_OK) == 0)
            realNode = folder + "/node";
    }
    ASSERT_FALSE(realNode.empty()) << "node is not installed (scripts/install-deps.sh installs it)";
    // Writes a shell script named node and makes it executable for the owner.
    const auto writeNode = [&](const std::filesystem::path& folder, const std::string& body) {
        std::filesystem::create_directories(folder);
        s_writeTextFile(folder / "node", "#!/bin/sh\n" + body);
        std::filesystem::permissions(folder / "node", std::filesystem::perms::owner_all);
    };
    const std::filesystem::path own = m_temp / "own-node";
    const std::filesystem::path other = m_temp / "other-node";
    // The own node logs a line and then runs the real node with the same arguments; the other logs
    // a line and fails.
    writeNode(own, "echo run >> '" + (m_temp / "own.log").string() + "'\nexec '" + realNode + "' \"$@\"\n");
    writeNode(other, "echo run >> '" + (m_temp / "other.log").string() + "'\nexit 1\n");
    // The failing node comes first on the search path, so any plain lookup of node would pick it.
    const std::string searchPath = other.string() + ":" + std::getenv("PATH");
    KolvaScopedEnv path("PATH", searchPath.c_str());

    KolvaNpmMirror mirror(m_temp / "mirror");
    KolvaManagedCliSource source = mirror.publish("1.0.0");
    source.nodeFolder = own;
    EXPECT_TRUE(claude(source)->installBinaryToLocalAppDataPath(localAppData(), {}).installed);
    // own.log proves the source's node folder was used; the missing other.log proves the search
    // path's first node never ran.
    EXPECT_TRUE(std::filesystem::exists(m_temp / "own.log"));
    EXPECT_FALSE(std::filesystem::exists(m_temp / "other.log"));
}

TEST(KolvaManagedCliScriptTest, TheInstallScriptIsShellcheckClean)
{
    const std::filesystem::path source = KolvaTestPaths::sourceDir() + "/lib/agent/install/managed-cli.sh";
    // The program carries exactly the checked file.
    EXPECT_EQ(s_readTextFile(source), std::string(s_managedCliScriptText()));
    // shellcheck at style severity must report nothing, which an exit code of 0 shows.
    const KolvaCommandOutput lint = s_runCommand({"shellcheck", "--shell=bash", "--severity=style", source.string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
}

TEST(KolvaManagedCliPinTest, TheShippedLockfilesPinBothToolsWithTheirLinuxPackages)
{
    struct Case {
        KolvaManagedCliSource source;
        const char* package;
        const char* version;
        const char* integrity;
        const char* linuxPackage;
    };
    // The shipped pins: each names its package, version and sha512 integrity. Each lockfile also
    // has an entry for the package's Linux x64 build.
    const Case cases[] = {
        {s_codexManagedCliSource(), "@openai/codex", "0.169.0",
         "sha512-KhzYlkKPxoNssR8CEm45IjqnFWn7UtlF4CiD3tOJPea51xBs7MaHy0UQG9GSbCqk6Lrjn5QdJDV0QD1/FgWlGw==",
         "node_modules/@openai/codex-linux-x64"},
        {s_claudeCodeManagedCliSource(), "@anthropic-ai/claude-code", "2.1.328",
         "sha512-QJTDDUhzx2Wtnoone+TULvhtxqX9KhUpgt4S96Y2eyohtZK41LWXwe7fWXcR1JnT0Ujs3AfpPTk5BZgwCyZ8pw==",
         "node_modules/@anthropic-ai/claude-code-linux-x64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.source.registryUrl, "https://registry.npmjs.org/");
        EXPECT_EQ(c.source.pin.package, c.package);
        EXPECT_EQ(c.source.pin.version, c.version);
        EXPECT_EQ(c.source.pin.integrity, c.integrity);
        // The shipped pins must pass the same pin check that refuses bad sources before an
        // install.
        EXPECT_NO_THROW(s_checkManagedCliPin(c.source.pin)) << c.package;
        const nlohmann::json lock = nlohmann::json::parse(c.source.pin.lockfile);
        const nlohmann::json& linux = lock.at("packages").at(c.linuxPackage);
        EXPECT_EQ(linux.at("os"), nlohmann::json::array({"linux"})) << c.linuxPackage;
        EXPECT_EQ(linux.at("cpu"), nlohmann::json::array({"x64"})) << c.linuxPackage;
    }
}

// The program's own sources take the registry's address from SORVANDEL_NPM_REGISTRY when
// it is set and not empty, so a factory made without a source (as the consultation view
// and the install switches make theirs) installs from that mirror; an address that is not
// https is refused before anything is written, and the refusal names the variable.
TEST_F(KolvaManagedCliTest, TheRegistryTheEnvironmentNamesServesTheProgramsOwnSources)
{
    // Anything not sent to the loopback mirror goes to a proxy nobody answers: the test
    // never leaves the machine, whatever address an install picks.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(s_closedLoopbackPort());
    const KolvaScopedEnv proxy("HTTPS_PROXY", deadProxy.c_str());
    const KolvaScopedEnv direct("NO_PROXY", "127.0.0.1");
    const KolvaScopedEnv proxyLower("https_proxy", nullptr);
    const KolvaScopedEnv directLower("no_proxy", nullptr);
    struct Case {
        const char* value;
        const char* registryUrl;
        const char* variable;
    };
    // Unset or empty gives the default registry and no variable name. A set value becomes the
    // registry, and the variable is named so a refusal can point to it.
    const Case cases[] = {
        {nullptr, "https://registry.npmjs.org/", ""},
        {"", "https://registry.npmjs.org/", ""},
        {"https://mirror.example/npm/", "https://mirror.example/npm/", "SORVANDEL_NPM_REGISTRY"},
    };
    for (const Case& c : cases) {
        // The sources are built inside the scope, so they read the variable as this case sets it.
        const KolvaScopedEnv registry("SORVANDEL_NPM_REGISTRY", c.value);
        for (const KolvaManagedCliSource& source : {s_codexManagedCliSource(), s_claudeCodeManagedCliSource()}) {
            EXPECT_EQ(source.registryUrl, c.registryUrl) << source.pin.package;
            EXPECT_EQ(source.registryVariable, c.variable) << source.pin.package;
        }
    }

    {
        const KolvaScopedEnv registry("SORVANDEL_NPM_REGISTRY", "http://127.0.0.1:1/");
        try {
            createCodexAgent2Factory(tools() / "codex-cli")->installBinaryToLocalAppDataPath(localAppData(), {});
            ADD_FAILURE() << "installed from a plain http address";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "npmレジストリのアドレスはhttpsでなければなりません。"
                                   "環境変数SORVANDEL_NPM_REGISTRYの値を確かめてください。");
        }
        // The plain http address is refused before the local app data folder is created.
        EXPECT_FALSE(std::filesystem::exists(localAppData()));
    }

    // The mirror holds none of the pinned packages, so npm fails; what counts is whom it
    // asked.
    KolvaNpmMirror mirror(m_temp / "mirror");
    const KolvaScopedEnv registry("SORVANDEL_NPM_REGISTRY", mirror.url().c_str());
    // NODE_EXTRA_CA_CERTS lets Node.js trust the mirror's certificate authority.
    const KolvaScopedEnv authority("NODE_EXTRA_CA_CERTS", mirror.caFile().c_str());
    try {
        createCodexAgent2Factory(tools() / "codex-cli")->installBinaryToLocalAppDataPath(localAppData(), {});
        ADD_FAILURE() << "installed from a mirror that holds nothing";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("Codex CLIのインストールに失敗しました。"));
    }
    const std::vector<std::string> asked = mirror.requests();
    ASSERT_FALSE(asked.empty()) << "the install never asked the mirror";
    // Every request is for the shipped codex pin's package path, so npm asked the mirror the
    // variable named.
    for (const std::string& path : asked)
        EXPECT_THAT(path, StartsWith("/@openai/codex"));
}

TEST_F(KolvaManagedCliTest, NeedsInstallUntilTheCommandFileExistsWhateverItHolds)
{
    // needsInstall only asks whether the command file exists, following links, and never runs it.
    auto factory = codex(s_codexManagedCliSource());
    const std::filesystem::path command = tools() / "codex-cli" / "bin" / "codex";
    EXPECT_EQ(factory->getExecutablePaths().folder, tools() / "codex-cli");
    EXPECT_EQ(factory->getExecutablePaths().executablePath, command);
    EXPECT_TRUE(factory->needsInstall());
    std::filesystem::create_directories(command.parent_path());
    // A dangling link counts as missing, since following it finds nothing.
    std::filesystem::create_symlink("../node_modules/.bin/codex", command); // dangling
    EXPECT_TRUE(factory->needsInstall());
    std::filesystem::remove(command);
    // Any regular file counts as installed, even one that cannot run.
    s_writeTextFile(command, "not a working tool");
    EXPECT_FALSE(factory->needsInstall());
}

TEST(KolvaLmStudioFactoryTest, InstallsNothingAndRefusesAnAsynchronousInstallAtOnce)
{
    // A factory without a managed install: nothing needs installing, there is no executable path,
    // and an install returns a result with both flags false without calling the status callback.
    auto factory = createLmStudioAgent2Factory("http://127.0.0.1:1234");
    EXPECT_FALSE(factory->canInstallManagedAgent());
    EXPECT_FALSE(factory->needsInstall());
    EXPECT_TRUE(factory->getExecutablePaths().executablePath.empty());
    bool statusCalled = false;
    const KolvaAgent2InstallResult result =
        factory->installBinaryToLocalAppDataPath("/nonexistent", [&](const std::string&) { statusCalled = true; });
    EXPECT_FALSE(result.installed);
    EXPECT_FALSE(result.executableFound);
    EXPECT_FALSE(statusCalled);
    RecordingInstallCallback callback;
    // The asynchronous install fails at once on the calling thread, before returning.
    factory->installBinaryToLocalAppDataPathAsync("/nonexistent", &callback);
    EXPECT_EQ(callback.failures,
              (std::vector<std::string>{"LM StudioはSorvandel管理インストールの対象ではありません。"}));
    EXPECT_EQ(callback.failedOnThread, std::this_thread::get_id());
    // A null callback is accepted.
    factory->installBinaryToLocalAppDataPathAsync("/nonexistent", nullptr);
}

TEST(KolvaManagedCliLogTailTest, TheTailIsTheLast4000BytesAsValidUtf8)
{
    KolvaTestTempDir temp;
    struct Case {
        std::string content;
        std::string expected;
    };
    const std::string kana = "あ"; // 3 bytes
    // One byte more than 4000, so the leading 'x' is the byte dropped.
    std::string long4001 = std::string(1, 'x') + std::string(4000, 'y');
    // 1 + 1333 characters of 3 bytes: the 4000-byte mark falls inside the first "あ".
    std::string cut = "z";
    // 1 + 1334 * 3 = 4003 bytes. The last 4000 begin at byte 3, the final byte of the first kana,
    // and that stray byte is dropped, leaving 1333 kana (3999 bytes).
    for (int i = 0; i < 1334; ++i)
        cut += kana;
    std::string cutExpected;
    for (int i = 0; i < 1333; ++i)
        cutExpected += kana;
    // An invalid byte is replaced by EF BF BD, the UTF-8 replacement character, and the text
    // around it is kept.
    const Case cases[] = {
        {"", ""},
        {"short\n", "short\n"},
        {long4001, std::string(4000, 'y')},
        {cut, cutExpected},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const Case& c : cases) {
        s_writeTextFile(temp / "log", c.content);
        EXPECT_EQ(s_readLogTail(temp / "log"), c.expected) << c.content.size();
    }
    // A missing log gives an empty tail rather than an error.
    EXPECT_EQ(s_readLogTail(temp / "missing"), "");
}
