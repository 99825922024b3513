// Vaults from the launcher, through the whole program and its real launcher page: the cold
// start, creating and reopening a vault, a database that is no database, restoring a vault
// that failed to open, backup, compaction and restore of the open vault, the close that is
// refused while a vault job runs, and the editors' save gate.
#include "KolvaApp.h"
#include "KolvaAppSettings.h"
#include "KolvaMainFrame.h"
#include "KolvaRunningAppTest.h"
#include "KolvaWebTestSupport.h"
#include "KolvaWindowMessages.h"
#include "webview/KolvaLauncerView.h"

#include "agent/KolvaConsultationSettings.h"
#include "core/KolvaDamagedFile.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"
#include "core/KolvaJsonFile.h"
#include "model/outline/KolvaIntegrityReport.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/maintenance/KolvaVaultSwap.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaProcLocks.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Sorvandel";

// The first column of the first row of sql on a read-only connection ("" when none).
std::string s_query(const fs::path& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    std::string value;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            if (const unsigned char* text = sqlite3_column_text(stmt, 0))
                value = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return value;
}

void s_exec(const fs::path& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

int s_nodeCount(const fs::path& db)
{
    const std::string count = s_query(db, "select count(*) from nodes;");
    return count.empty() ? -1 : std::stoi(count);
}

// Adds count generic nodes under the generic outline and commits them.
void s_addNodes(KolvaWorkspaceSession& session, uint32_t count)
{
    KolvaOutlineState& outline = *session.outlineState();
    const uint32_t genericRoot = outline.indexOf(outline.genericRootNode().m_data.m_nodeId);
    {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        for (uint32_t n = 0; n < count; ++n) {
            KolvaOutlineState::s_reserveNodeCapacity(KolvaOutlineStateTestAccess(outline).nodes());
            const uint32_t index = KolvaOutlineStateTestAccess(outline).appendNode(KolvaOutlineNode(KolvaOutlineNodeData(
                KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, "ノード" + std::to_string(n))));
            KolvaOutlineStateTestAccess(outline).linkChild(genericRoot, index);
            outline.markDirty(index);
        }
        outline.markDirty(genericRoot);
    }
    outline.recomputeFamilyRoots(false);
    auto bulk = session.beginBulk();
    bulk.commit();
}

// The session's own SQLite lock on its database holds, and an outside reader (the sqlite3
// tool in a process of its own) leaves the session's -wal as it was.
void s_expectVaultLockHeld(const fs::path& db, const char* where)
{
    SCOPED_TRACE(where);
    EXPECT_TRUE(kolva_test::sqliteLockHeld(db));
    const fs::path wal = db.string() + "-wal";
    std::error_code ec;
    const uintmax_t before = fs::file_size(wal, ec);
    ASSERT_FALSE(ec) << "the session's log is there";
    const std::string command = "sqlite3 '" + db.string() + "' 'select count(*) from nodes;' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(fs::file_size(wal, ec), before);
    EXPECT_FALSE(ec) << "the outside reader deleted the session's log";
    EXPECT_TRUE(kolva_test::sqliteLockHeld(db));
}

// The database's bytes when a swap reached its first step (the vault closed, nothing moved).
fs::path g_swapDatabase;
std::string g_bytesBeforeSwap;

nlohmann::json s_readJson(const fs::path& path)
{
    return s_parseJsonFile(KolvaFile::readAll(path));
}

// Blocks the maintenance worker at the first swap step until released.
std::atomic<bool> g_swapHeld{false};
std::atomic<bool> g_swapReached{false};

class KolvaLauncherTest : public KolvaRunningAppTest {
protected:
    void SetUp() override
    {
        KolvaRunningAppTest::SetUp();
        fs::create_directories(vaults());
    }

    void TearDown() override
    {
        g_swapHeld = false;
        s_setSwapStepHookForTesting(nullptr);
        KolvaRunningAppTest::TearDown();
    }

    void startApp()
    {
        KolvaRunningAppTest::startApp();
        if (HasFatalFailure())
            return;
        launcher = frame->launcherView();
        ASSERT_NE(launcher, nullptr);
        ASSERT_TRUE(launcher->isPageReady());
    }

    fs::path vaults() const { return root() / "vaults"; }
    QWebEnginePage* page() { return launcher->webView()->page(); }
    std::string js(const std::string& script)
    {
        return s_runJavaScript(page(), QString::fromStdString(script)).toString().toStdString();
    }
    void click(const std::string& id) { js("document.getElementById('" + id + "').click(); ''"); }
    std::string text(const std::string& id) { return js("document.getElementById('" + id + "').textContent"); }
    std::string status() { return text("launcher-status"); }
    bool waitStatus(const std::string& expected)
    {
        return s_waitFor([&] { return status() == expected; }) || (ADD_FAILURE() << status(), false);
    }
    // Sends a message as the page would.
    void sendFromPage(const nlohmann::json& message)
    {
        js("window.chrome.webview.postMessage(" + nlohmann::json(message.dump()).dump() + "); ''");
    }
    bool waitWorkspace()
    {
        return s_waitFor([&] { return app->session() && frame->isWorkspaceMode() && !app->isVaultOperationRunning(); });
    }
    // Opens the folder as a vault through the application and waits for the workspace. Only
    // creating makes a vault folder: an open finds it there and makes it a vault.
    void openVault(const fs::path& folder)
    {
        fs::create_directories(folder);
        app->openVault(folder);
        ASSERT_TRUE(waitWorkspace());
    }

    KolvaRecordingDialogs dialogs;
    KolvaLauncerView* launcher = nullptr;
};

TEST_F(KolvaLauncherTest, ColdStartShowsTheEmptyLauncher)
{
    startApp();
    EXPECT_TRUE(launcher->isVisible());
    EXPECT_FALSE(frame->isWorkspaceMode());
    EXPECT_EQ(frame->captionText(), "Sorvandel");
    EXPECT_EQ(text("empty-mru"), "最近使った保管庫はありません。");
    EXPECT_EQ(js("String(document.getElementById('empty-mru').hidden)"), "false");
    EXPECT_EQ(js("String(document.querySelectorAll('.mru-item').length)"), "0");
    EXPECT_EQ(text("about-name"), "Sorvandel");
    EXPECT_NE(text("about-version"), "読み込み中...");
    // The program has no web site: the launcher shows no address.
    const std::string shown = js("document.body.innerText");
    for (const char* address : {"://", "www.", ".example"})
        EXPECT_EQ(shown.find(address), std::string::npos) << shown;
    // The native side sends the picker's start folder at once; nothing was chosen yet, so
    // the status line does not say a folder was.
    ASSERT_TRUE(s_waitFor([&] { return !js("document.getElementById('folder-path').value").empty(); }));
    EXPECT_TRUE(waitStatus("準備完了"));

    // A vault another session holds is refused before any of its files is touched, even
    // with a swap left pending in it.
    const fs::path held = vaults() / "Held";
    fs::create_directories(held);
    auto other = KolvaWorkspaceSession::open(held, kTitle);
    fs::copy_file(s_vaultDatabasePath(held, kTitle), s_vaultBackupsFolder(held, kTitle).parent_path() / "copy.db");
    fs::create_directories(s_vaultBackupsFolder(held, kTitle));
    fs::rename(s_vaultBackupsFolder(held, kTitle).parent_path() / "copy.db", s_recoveryDatabasePath(held, kTitle));
    s_writeTextFile(s_vacuumTempDatabasePath(held, kTitle), "the other session's compaction");
    app->openVault(held);
    EXPECT_TRUE(waitStatus("この保管庫は既に開かれています。"));
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_TRUE(fs::exists(s_recoveryDatabasePath(held, kTitle)));
    EXPECT_EQ(s_readTextFile(s_vacuumTempDatabasePath(held, kTitle)), "the other session's compaction");
}

// What the repair before an open did is told even when the open then fails: the backup list was
// rebuilt, and the database, with a swap left pending, is held by another program, which moves
// nothing and fails the open.
TEST_F(KolvaLauncherTest, TheRebuiltBackupListIsToldWhenTheOpenAfterItFails)
{
    const fs::path folder = vaults() / "Held";
    fs::create_directories(folder);
    KolvaWorkspaceSession::open(folder, kTitle).reset();
    const fs::path db = s_vaultDatabasePath(folder, kTitle);
    s_backupVaultDatabase(folder, kTitle, "一つ目");
    s_writeTextFile(s_backupIndexPath(folder, kTitle), "not json");
    fs::copy_file(db, s_recoveryDatabasePath(folder, kTitle));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "pragma locking_mode = exclusive; begin exclusive; delete from settings;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    startApp();

    app->openVault(folder);
    const bool told = s_waitFor([&] {
        return status().find("バックアップの一覧（backup.json）を読み込めなかったため") != std::string::npos;
    });
    sqlite3_close(holder);
    EXPECT_TRUE(told) << status();
    // SQLite's words stay out of sight; the open's own text names the cause in Japanese.
    EXPECT_NE(status().find("保管庫を開けませんでした。\n\n原因：データベースが他の処理で使用中です。"), std::string::npos)
        << status();
    EXPECT_EQ(status().find("database is locked"), std::string::npos) << status();
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_TRUE(fs::exists(s_recoveryDatabasePath(folder, kTitle))) << "a held database moves nothing";
}

TEST_F(KolvaLauncherTest, CreatingAVaultOpensItsWorkspaceAndTheStartUpOptionReopensIt)
{
    startApp();
    dialogs.folderToPick = vaults();
    click("select-folder");
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == vaults().string(); }));
    EXPECT_EQ(s_readJson(dataFolder() / "recent-folder.json")["path"], vaults().string());

    js("document.getElementById('vault-name').value = '  Book  '; ''");
    click("create-vault");
    ASSERT_TRUE(waitWorkspace());
    const fs::path book = vaults() / "Book";
    s_expectVaultLockHeld(book / ".Sorvandel/Sorvandel.db", "created");
    EXPECT_EQ(app->session()->vaultFolder(), book);
    EXPECT_EQ(frame->captionText(), "Sorvandel - Book");
    EXPECT_FALSE(launcher->isVisible());
    for (const char* sub : {".Sorvandel/Sorvandel.db", ".Sorvandel/session.lock", "images/trash", "exports", "publish",
                            "agents_logs"})
        EXPECT_TRUE(fs::exists(book / sub)) << sub;
    EXPECT_GT(s_nodeCount(book / ".Sorvandel/Sorvandel.db"), 0);
    ASSERT_TRUE(s_waitFor([&] { return fs::exists(dataFolder() / "recent.json"); }));
    const nlohmann::json recent = s_readJson(dataFolder() / "recent.json");
    ASSERT_TRUE(recent.is_array());
    EXPECT_EQ(recent[0]["path"], book.string());
    EXPECT_EQ(recent[0]["name"], "Book");
    EXPECT_TRUE(waitStatus("保管庫を開きました。"));

    // Back on the launcher; the recent list opens the vault again.
    app->closeVault();
    EXPECT_TRUE(launcher->isVisible());
    EXPECT_EQ(frame->captionText(), "Sorvandel");
    EXPECT_TRUE(waitStatus("準備完了"));
    js("document.querySelector('.mru-item').click(); ''");
    ASSERT_TRUE(waitWorkspace());
    s_expectVaultLockHeld(book / ".Sorvandel/Sorvandel.db", "opened from the recent list");
    app->closeVault();
    EXPECT_TRUE(waitStatus("準備完了"));

    // The start-up option is switched on.
    click("open-last-vault-on-startup");
    ASSERT_TRUE(s_waitFor([&] { return app->openLastVaultOnStartup(); }));
    EXPECT_EQ(s_readJson(dataFolder() / "settings.json")["kolva.launcher.openLastVaultOnStartup"], "true");

    // The next start opens the vault directly: the window first shows with its workspace.
    app.reset();
    startApp();
    EXPECT_TRUE(frame->isWorkspaceMode());
    ASSERT_NE(app->session(), nullptr);
    EXPECT_EQ(app->session()->vaultFolder(), book);
    EXPECT_EQ(frame->captionText(), "Sorvandel - Book");
    EXPECT_EQ(js("String(document.getElementById('open-last-vault-on-startup').checked)"), "true");
    s_expectVaultLockHeld(book / ".Sorvandel/Sorvandel.db", "reopened at start-up");
}

// Every entry below folder with its kind, size, modification time and content: equal
// snapshots mean nothing was created, removed or changed.
std::map<std::string, std::string> s_snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            line += " " + s_readTextFile(entry.path());
        entries[fs::relative(entry.path(), folder).string()] = line;
    }
    return entries;
}

std::string s_repeat(std::string_view piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST_F(KolvaLauncherTest, NamesThatCannotBeFoldersAreRefusedBeforeAnythingIsMade)
{
    const fs::path chosen = vaults() / "chosen";
    fs::create_directories(chosen);
    s_writeTextFile(vaults() / "beside.txt", "a file beside the chosen folder");
    startApp();
    dialogs.folderToPick = chosen;
    click("select-folder");
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == chosen.string(); }));

    const std::string tooLong = "保管庫名が長すぎます。255バイト（全角でおよそ85文字）以内にしてください。";
    struct Case {
        std::string name;
        std::string refusal;
    };
    const Case cases[] = {
        {".", "「.」と「..」は保管庫名に使えません。"},
        {"..", "「.」と「..」は保管庫名に使えません。"},
        {"a/b", "保管庫名に「/」は使えません。"},
        {std::string("a\0b", 3), "保管庫名に使えない文字（NUL文字）が含まれています。"},
        {s_repeat("字", 86), tooLong},
        {std::string(300, 'a'), tooLong},
    };
    const auto vaultsBefore = s_snapshot(vaults());
    const auto settingsBefore = s_snapshot(dataFolder());
    for (const Case& c : cases) {
        js("document.getElementById('launcher-status').textContent = ''; ''");
        if (c.name.find('\0') == std::string::npos) {
            js("document.getElementById('vault-name').value = " + nlohmann::json(c.name).dump() + "; ''");
            click("create-vault");
        } else {
            // A text field cannot hold a NUL; the page's message can.
            sendFromPage({{"type", "create-vault"}, {"folder", chosen.string()}, {"name", c.name}});
        }
        EXPECT_TRUE(waitStatus(c.refusal)) << c.name;
        EXPECT_EQ(js("document.getElementById('launcher-status').dataset.kind"), "error");
        EXPECT_EQ(js("String(document.getElementById('launcher-shell').hidden)"), "false") << "busy ends";
    }
    // Nothing in the chosen folder, its parent or the settings was made or changed, and the
    // refused names never joined the recent list.
    EXPECT_EQ(s_snapshot(vaults()), vaultsBefore);
    EXPECT_EQ(s_snapshot(dataFolder()), settingsBefore);
    EXPECT_EQ(js("String(document.querySelectorAll('.mru-item').length)"), "0");
    EXPECT_EQ(app->session(), nullptr);

    // The longest name that fits, and one with spaces, brackets and a full-width space.
    for (const std::string& name : {s_repeat("字", 85), std::string("わたしの 小説　第一部 (改稿)")}) {
        js("document.getElementById('vault-name').value = " + nlohmann::json(name).dump() + "; ''");
        click("create-vault");
        ASSERT_TRUE(waitWorkspace()) << name;
        EXPECT_EQ(app->session()->vaultFolder(), chosen / name);
        EXPECT_GT(s_nodeCount(s_vaultDatabasePath(chosen / name, kTitle)), 0);
        app->closeVault();
        ASSERT_TRUE(waitStatus("準備完了"));
    }
    EXPECT_EQ(js("document.querySelectorAll('.mru-name')[0].textContent"), "わたしの 小説　第一部 (改稿)");
}

TEST_F(KolvaLauncherTest, ARecentVaultThatWasMovedIsReportedAndNotMadeAgain)
{
    startApp();
    dialogs.folderToPick = vaults();
    click("select-folder");
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == vaults().string(); }));
    js("document.getElementById('vault-name').value = 'Saga'; ''");
    click("create-vault");
    ASSERT_TRUE(waitWorkspace());
    app->closeVault();
    ASSERT_TRUE(waitStatus("準備完了"));

    const fs::path old = vaults() / "Saga";
    const fs::path moved = root() / "elsewhere";
    fs::rename(old, moved);
    const auto movedBefore = s_snapshot(moved);
    js("document.querySelector('.mru-item').click(); ''");
    EXPECT_TRUE(waitStatus("保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"));
    EXPECT_EQ(js("document.querySelector('.mru-status').textContent"),
              "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_EQ(s_snapshot(moved), movedBefore);

    // Chosen as a folder to open, a path that is not there is reported the same way, and a
    // file is named as what it is.
    s_writeTextFile(vaults() / "notes.txt", "text");
    for (const auto& [path, refusal] :
         {std::pair<fs::path, std::string>{old, "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"},
          {vaults() / "notes.txt", "保管庫として選んだものはフォルダーではありません。"}}) {
        js("document.getElementById('launcher-status').textContent = ''; ''");
        sendFromPage({{"type", "open-vault"}, {"path", path.string()}});
        EXPECT_TRUE(waitStatus(refusal)) << path;
    }
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(s_readTextFile(vaults() / "notes.txt"), "text");
}

TEST_F(KolvaLauncherTest, AFailedOpenAtStartUpIsShownWithItsOwnTextOnItsEntry)
{
    // The open fails while the pages still load; the frame holds the outcome until they are
    // ready, and must then show that outcome, not an empty one.
    const fs::path vault = vaults() / "Damaged";
    fs::create_directories(s_vaultDataFolder(vault, kTitle));
    s_writeTextFile(s_vaultDatabasePath(vault, kTitle), std::string(4096, 'x'));
    fs::create_directories(dataFolder());
    s_writeTextFile(dataFolder() / "settings.json", R"({"kolva.launcher.openLastVaultOnStartup": "true"})");
    s_writeTextFile(dataFolder() / "recent.json",
                    nlohmann::json::array({{{"path", vault.string()}, {"name", "Damaged"}}}).dump());
    startApp();
    EXPECT_TRUE(waitStatus(std::string("前回開いた保管庫「Damaged」を開けませんでした。") + kVaultDatabaseBrokenText));
    ASSERT_TRUE(s_waitFor([&] { return js("String(!!document.querySelector('.mru-status'))") == "true"; }));
    EXPECT_EQ(js("document.querySelector('.mru-status').textContent"), kVaultDatabaseBrokenText);
    EXPECT_EQ(app->session(), nullptr);
}

TEST_F(KolvaLauncherTest, CreatingNamesAMissingParentAndThePickerStartsInAFolderThatExists)
{
    // Without a documents folder the picker starts in the home folder.
    const fs::path home = root() / "home";
    fs::create_directories(home);
    KolvaScopedEnv homeEnv("HOME", home.c_str());
    startApp();
    EXPECT_EQ(launcher->readRecentFolder(), home);
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == home.string(); }));
    fs::create_directories(home / "Documents");
    EXPECT_EQ(launcher->readRecentFolder(), home / "Documents");

    // A folder that went away after it was chosen: the cause is named and nothing is made.
    sendFromPage({{"type", "create-vault"}, {"folder", (home / "gone").string()}, {"name", "Book"}});
    EXPECT_TRUE(waitStatus("保管庫を作るフォルダーが見つかりません。フォルダーを選び直してください。"));
    EXPECT_FALSE(fs::exists(home / "gone"));
    js("document.getElementById('launcher-status').textContent = ''; ''");
    sendFromPage({{"type", "create-vault"}, {"folder", ""}, {"name", "Book"}});
    EXPECT_TRUE(waitStatus("先にフォルダを選択してください。"));
}

TEST_F(KolvaLauncherTest, ADatabaseThatIsNoDatabaseIsReportedAndRestoredFromABackup)
{
    const fs::path broken = vaults() / "Broken";
    const fs::path db = s_vaultDatabasePath(broken, kTitle);
    const fs::path backups = s_vaultBackupsFolder(broken, kTitle);
    // A good backup of some other state of the vault, listed in its catalogue.
    {
        const fs::path donor = vaults() / "Donor";
        fs::create_directories(donor);
        KolvaWorkspaceSession::open(donor, kTitle).reset();
        fs::create_directories(backups);
        fs::copy_file(s_vaultDatabasePath(donor, kTitle), backups / "backup-20240101-000000-000.db");
        s_appendBackupCatalogEntry(backups / "backup.json", {133500000000000000, "backup-20240101-000000-000.db", "c0"});
    }
    fs::create_directories(db.parent_path());
    fs::create_directories(dataFolder());
    s_writeTextFile(db, "this is a text file, not a vault database\n");
    s_writeTextFile(dataFolder() / "recent.json",
                    nlohmann::json::array({{{"path", broken.string()}, {"name", "Broken"}}}).dump());
    startApp();

    ASSERT_TRUE(s_waitFor([&] { return js("String(document.querySelectorAll('.mru-item').length)") == "1"; }));
    js("document.querySelector('.mru-item').click(); ''");
    ASSERT_TRUE(waitStatus(kVaultDatabaseBrokenText));
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_EQ(s_readTextFile(db), "this is a text file, not a vault database\n") << "nothing moved";
    ASSERT_TRUE(s_waitFor([&] {
        const nlohmann::json recent = s_readJson(dataFolder() / "recent.json");
        return recent[0].contains("status") && recent[0]["status"]["kind"] == "open-error";
    }));
    EXPECT_EQ(s_readJson(dataFolder() / "recent.json")[0]["status"]["message"], kVaultDatabaseBrokenText);
    EXPECT_EQ(js("String(document.querySelector('.mru-item').classList.contains('mru-item-error'))"), "true");

    // Names from the page that are not backups of this vault are refused and move nothing.
    for (const auto& [name, refusal] : std::vector<std::pair<std::string, std::string>>{
             {"../Broken.db", "バックアップDBファイル名が不正です。"},
             {"Recovery.DB", "復元退避ファイルはバックアップとして選択できません。"},
             {"backup.json", "バックアップDBファイル名が不正です。"},
             {"backup-20990101-000000-000.db", "指定されたバックアップDBが見つかりません。"}}) {
        sendFromPage({{"type", "menu:action"},
                      {"action", "restore-vault-from-backup"},
                      {"target", {{"path", broken.string()}, {"dbFile", name}}}});
        EXPECT_TRUE(waitStatus(refusal)) << name;
    }
    EXPECT_FALSE(app->isVaultOperationRunning());
    EXPECT_EQ(s_readTextFile(db), "this is a text file, not a vault database\n");

    // The context menu asks for the backups; the dialog lists them and restores.
    js("const item = document.querySelector('.mru-item');"
       "item.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40})); ''");
    ASSERT_TRUE(s_waitFor([&] { return js("String(document.querySelectorAll('.context-menu-item').length)") == "4"; }));
    js("document.querySelectorAll('.context-menu-item')[1].click(); ''");
    ASSERT_TRUE(s_waitFor([&] { return js("String(!!document.querySelector('.restore-dialog'))") == "true"; }));
    EXPECT_EQ(js("document.querySelector('.restore-choice small').textContent"), "backup-20240101-000000-000.db");
    EXPECT_NE(js("document.querySelector('.restore-choice strong').textContent").find("作成 - c0"), std::string::npos);
    const bool canPreserve = js("String(!document.getElementById('restore-preserve-broken').disabled)") == "true";
    click("restore-ok");
    ASSERT_TRUE(waitWorkspace());
    EXPECT_EQ(app->session()->vaultFolder(), broken);
    // Through SQLite, never through a descriptor of the test's own: the session holds the file.
    EXPECT_GT(s_nodeCount(db), 0);
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(broken, kTitle)));
    EXPECT_EQ(fs::exists(backups / "broken"), canPreserve) << "the broken file is saved when there is room";
    ASSERT_TRUE(s_waitFor([&] { return !s_readJson(dataFolder() / "recent.json")[0].contains("status"); }))
        << "a successful open clears the mark";
}

TEST_F(KolvaLauncherTest, BackupCompactionRestoreAndDeleteOfTheOpenVault)
{
    // A theme older versions kept in settings.json moves into the vault at its first open.
    fs::create_directories(dataFolder());
    s_writeTextFile(dataFolder() / "settings.json", R"({"kolva.ui.themeMode": "sepia"})");
    startApp();
    const fs::path folder = vaults() / "Live";
    const fs::path db = s_vaultDatabasePath(folder, kTitle);
    openVault(folder);
    s_expectVaultLockHeld(db, "opened");
    EXPECT_EQ(app->themeKind(), KolvaThemeKind::Sepia);
    EXPECT_EQ(app->session()->getSetting("kolva.ui.themeMode"), "sepia");
    s_addNodes(*app->session(), 40);
    const int liveCount = s_nodeCount(db);
    ASSERT_GT(liveCount, 40);

    // Backup with a comment: a new file that is a whole database, and its entry.
    dialogs.nameToType = "c1";
    // The editors save first; the launcher then shows the progress.
    struct ShowSeen : QObject {
        bool seen = false;
        bool eventFilter(QObject*, QEvent* event) override
        {
            seen = seen || event->type() == QEvent::Show;
            return false;
        }
    } launcherShown;
    frame->launcherView()->installEventFilter(&launcherShown);
    app->backupVault();
    ASSERT_TRUE(s_waitFor([&] { return !app->isSaveGatePending(); }));
    frame->launcherView()->removeEventFilter(&launcherShown);
    EXPECT_TRUE(launcherShown.seen) << "the launcher shows the progress";
    ASSERT_TRUE(waitWorkspace());
    const std::vector<KolvaBackupEntry> entries = app->listBackups(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].comment, "c1");
    const fs::path backup = s_vaultBackupsFolder(folder, kTitle) / entries[0].dbFile;
    EXPECT_EQ(s_query(backup, "pragma integrity_check;"), "ok");
    EXPECT_EQ(s_nodeCount(backup), liveCount);
    EXPECT_TRUE(waitStatus("データベースのバックアップが完了しました。"));
    s_expectVaultLockHeld(db, "after a backup");

    // Inspection: No does nothing at all; Yes checks the healthy vault and reports so.
    dialogs.shown.clear();
    app->inspectVaultIntegrity();
    EXPECT_FALSE(app->isVaultOperationRunning());
    EXPECT_FALSE(app->session()->isBusy());
    EXPECT_TRUE(frame->isWorkspaceMode());
    dialogs.yesNoAnswer = KolvaMessageBoxAnswer::Yes;
    app->inspectVaultIntegrity();
    EXPECT_TRUE(app->session()->isBusy()) << "notices wait while the check runs";
    ASSERT_TRUE(waitWorkspace());
    // Two questions, then the report.
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() == 3; }));
    EXPECT_EQ(dialogs.shown[2].text, "保管庫の点検が完了しました。\n\n問題は見つかりませんでした。");
    EXPECT_EQ(dialogs.shown[2].style, KolvaMessageBoxStyle::Information);
    EXPECT_FALSE(app->session()->isBusy());
    EXPECT_EQ(s_nodeCount(db), liveCount);
    s_expectVaultLockHeld(db, "after an inspection");

    // A cancelled comment dialog makes no backup.
    dialogs.nameToType.reset();
    app->backupVault();
    EXPECT_FALSE(app->isVaultOperationRunning());
    EXPECT_EQ(app->listBackups(folder).size(), 1u);

    // Compaction: free pages go, everything committed stays, the vault is open again. The
    // workspace's placement goes into the vault when it closes and comes back with it.
    const QRect placement(40, 30, 1300, 960);
    frame->setGeometry(placement);
    app->closeVault();
    EXPECT_EQ(app->themeKind(), KolvaThemeKind::Light) << "no vault, no vault theme";
    const nlohmann::json stored = nlohmann::json::parse(s_query(db, "select value from settings where key = 'main-frame.bounds';"));
    EXPECT_EQ(stored["bounds"]["w"], 1300);
    EXPECT_EQ(stored["isMaximized"], false);
    frame->setGeometry(QRect(0, 0, 1250, 920));
    s_exec(db, "create table padding(x); insert into padding select randomblob(4000) from "
               "(with recursive n(i) as (select 1 union all select i + 1 from n where i < 500) select i from n);"
               "drop table padding;");
    // A catalogue lost while the vault was closed (left out of a copy of the folder) deletes no
    // backup: the open lists it again, with the time its name gives and no comment.
    fs::remove(s_backupIndexPath(folder, kTitle));
    openVault(folder);
    EXPECT_EQ(frame->geometry().size(), placement.size());
    EXPECT_EQ(s_nodeCount(backup), liveCount);
    ASSERT_EQ(app->listBackups(folder).size(), 1u);
    EXPECT_EQ(app->listBackups(folder)[0].dbFile, entries[0].dbFile);
    EXPECT_EQ(app->listBackups(folder)[0].comment, "");
    const uint64_t before = fs::file_size(db);
    app->vacuumVault();
    // The compaction starts once the editors' pages have answered that nothing is unsaved.
    ASSERT_TRUE(s_waitFor([&] {
        std::error_code ec;
        const uintmax_t size = fs::file_size(db, ec);
        return !ec && size < before && !app->isVaultOperationRunning();
    }));
    ASSERT_TRUE(waitWorkspace());
    EXPECT_EQ(frame->captionText(), "Sorvandel - Live");
    EXPECT_EQ(s_nodeCount(db), liveCount);
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(folder, kTitle)));
    EXPECT_FALSE(fs::exists(s_vacuumTempDatabasePath(folder, kTitle)));
    s_expectVaultLockHeld(db, "after a compaction");

    // Restore of the open vault brings the backup's content back.
    s_addNodes(*app->session(), 10);
    EXPECT_EQ(s_nodeCount(db), liveCount + 10);
    EXPECT_THROW(app->restoreVaultFromBackup("recovery.db"), std::runtime_error);
    // The replaced vault is kept aside, byte for byte as it was when the restore took it.
    g_bytesBeforeSwap.clear();
    g_swapDatabase = db;
    s_setSwapStepHookForTesting([](KolvaSwapStep step) {
        if (step == KolvaSwapStep::CopyWritten)
            g_bytesBeforeSwap = s_readTextFile(g_swapDatabase);
    });
    dialogs.shown.clear();
    // The closing word comes over the reopened workspace, not over the copy's progress.
    std::vector<bool> workspaceBehindMessage;
    dialogs.onMessageBox = [&] { workspaceBehindMessage.push_back(frame->isWorkspaceMode()); };
    app->restoreVaultFromBackup(entries[0].dbFile);
    // The restore starts once the editors' pages have answered; then the workspace returns.
    ASSERT_TRUE(s_waitFor([&] { return app->isVaultOperationRunning() || !app->session() || s_nodeCount(db) == liveCount; }));
    ASSERT_TRUE(waitWorkspace());
    s_setSwapStepHookForTesting(nullptr);
    EXPECT_EQ(s_nodeCount(db), liveCount);
    EXPECT_FALSE(fs::exists(s_recoveryDatabasePath(folder, kTitle)));
    s_expectVaultLockHeld(db, "after a restore");
    const fs::path replaced = s_vaultBackupsFolder(folder, kTitle) / "replaced";
    ASSERT_EQ(std::distance(fs::directory_iterator(replaced), fs::directory_iterator()), 1);
    const fs::path kept = fs::directory_iterator(replaced)->path();
    ASSERT_FALSE(g_bytesBeforeSwap.empty());
    EXPECT_TRUE(s_readTextFile(kept / "Sorvandel.db") == g_bytesBeforeSwap) << "the kept copy is the replaced vault";
    EXPECT_EQ(s_nodeCount(kept / "Sorvandel.db"), liveCount + 10);
    // The message that ends the restore says where the replaced vault is.
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    EXPECT_EQ(dialogs.shown.back().text,
              "バックアップから復元しました。\n\n復元前のデータベースは次のフォルダーに保存しました。\n" + kept.string());
    EXPECT_EQ(dialogs.shown.back().style, KolvaMessageBoxStyle::Information);
    EXPECT_EQ(workspaceBehindMessage, std::vector<bool>{true});
    dialogs.onMessageBox = nullptr;

    // Deleting the backup drops its entry and its file.
    try {
        app->deleteBackup("recovery.db");
        ADD_FAILURE() << "recovery.db is no backup";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "復元退避ファイルは削除対象にできません。");
    }
    app->deleteBackup(entries[0].dbFile);
    EXPECT_TRUE(app->listBackups(folder).empty());
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(KolvaLauncherTest, CloseIsRefusedWhileAVaultJobRunsAndTheEditorsSaveFirst)
{
    startApp();
    const fs::path folder = vaults() / "Busy";
    openVault(folder);

    // An editor that cannot save stops the compaction with its message.
    uint64_t askedId = 0;
    app->setEditorSaveRequester([&](uint64_t requestId, KolvaWindowHandle) {
        askedId = requestId;
        return uint64_t{1};
    });
    app->vacuumVault();
    EXPECT_FALSE(app->isVaultOperationRunning()) << "waits for the editor";
    KolvaSaveIfDirtyResult refusal;
    refusal.requestId = askedId;
    refusal.succeeded = false;
    refusal.message = "編集中の本文を保存できませんでした。";
    KolvaWindowBase::s_postMessage(frame->handle(), WM_KOLVA_SAVE_IF_DIRTY_RESULT, 0,
                                   KolvaMessageParam::make<KolvaSaveIfDirtyResult>(refusal));
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    EXPECT_EQ(dialogs.shown.back().text, "編集中の本文を保存できませんでした。");
    EXPECT_FALSE(app->isVaultOperationRunning());
    ASSERT_NE(app->session(), nullptr);
    app->setEditorSaveRequester(nullptr);

    // A compaction held at its first step: the program refuses to close meanwhile.
    g_swapHeld = true;
    g_swapReached = false;
    s_setSwapStepHookForTesting([](KolvaSwapStep) {
        g_swapReached = true;
        while (g_swapHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    app->vacuumVault();
    ASSERT_TRUE(s_waitFor([&] { return g_swapReached.load(); }));
    dialogs.shown.clear();
    KolvaMessageParam none;
    frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
    ASSERT_EQ(dialogs.texts(), std::vector<std::string>{"処理中のため、終了できません。"});
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Information);
    EXPECT_TRUE(frame->isVisible());
    try {
        app->vacuumVault();
        ADD_FAILURE() << "one maintenance job at a time";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "保管庫のメンテナンス処理を実行中です。");
    }

    g_swapHeld = false;
    s_setSwapStepHookForTesting(nullptr);
    ASSERT_TRUE(waitWorkspace());
    dialogs.shown.clear();
    frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(frame->isVisible()) << "closes once the job has ended";
}

TEST_F(KolvaLauncherTest, PageKeepsItsListAndDrawsTheRestoreDialog)
{
    startApp();
    // Repeated paths keep the first; strings and empty names are read as the page says.
    launcher->_postWebJsonMessage({{"type", "set-mru"},
                                  {"items", nlohmann::json::array({"/v/one", {{"path", "/v/one"}, {"name", "again"}},
                                                                   {{"path", "/v/two"}, {"name", ""}},
                                                                   {{"name", "no path"}}})}});
    ASSERT_TRUE(s_waitFor([&] { return js("String(document.querySelectorAll('.mru-item').length)") == "2"; }));
    EXPECT_EQ(js("document.querySelectorAll('.mru-name')[0].textContent"), "one");
    EXPECT_EQ(js("document.querySelectorAll('.mru-name')[1].textContent"), "無題の保管庫");
    EXPECT_EQ(js("String(document.getElementById('empty-mru').hidden)"), "true");

    // An open error for a path not in the list adds it in front, marked, and stores it.
    launcher->postOpenError("/v/three", "");
    ASSERT_TRUE(s_waitFor([&] { return js("document.querySelectorAll('.mru-name')[0].textContent") == "three"; }));
    EXPECT_EQ(js("document.querySelector('.mru-status').textContent"), "データベースが正しくありません。");
    ASSERT_TRUE(s_waitFor([&] { return fs::exists(dataFolder() / "recent.json"); }));
    EXPECT_EQ(s_readJson(dataFolder() / "recent.json").size(), 3u);

    // Removing an item stores the shorter list.
    js("document.querySelectorAll('.mru-remove')[2].click(); ''");
    ASSERT_TRUE(s_waitFor([&] { return s_readJson(dataFolder() / "recent.json").size() == 2u; }));

    // The restore dialog without backups: the empty lead, no choice, "閉じる".
    launcher->_postWebJsonMessage({{"type", "vault-backups"}, {"path", ""}, {"items", nlohmann::json::array()},
                                  {"preserveBrokenDatabase", {{"canPreserve", false}}}});
    ASSERT_TRUE(s_waitFor([&] { return js("String(!!document.querySelector('.restore-dialog'))") == "true"; }));
    EXPECT_EQ(js("document.querySelector('.restore-path').textContent"), "対象保管庫が不明です。");
    EXPECT_EQ(js("document.querySelector('.restore-lead').textContent"), "この保管庫には復旧に使えるバックアップがありません。");
    EXPECT_EQ(js("String(document.getElementById('restore-ok').disabled)"), "true");
    EXPECT_EQ(text("restore-cancel"), "閉じる");
    EXPECT_EQ(js("String(!!document.getElementById('restore-preserve-broken'))"), "false");
    click("restore-cancel");

    // With backups: sizes in the hint.
    launcher->_postWebJsonMessage(
        {{"type", "vault-backups"},
         {"path", "/v/x"},
         {"items", nlohmann::json::array({{{"dbFile", "backup-20240101-000000-000.db"}, {"label", "L"}}})},
         {"preserveBrokenDatabase", {{"canPreserve", true}, {"requiredBytes", 1536}, {"availableBytes", 1023}}}});
    ASSERT_TRUE(s_waitFor([&] { return js("String(!!document.querySelector('.restore-hint'))") == "true"; }));
    EXPECT_EQ(js("document.querySelector('.restore-hint').textContent"),
              "バックアップに含まれない原稿を後から救出できる可能性があります。必要容量の目安: 1.50 KB / 空き容量: 1023 B");
    EXPECT_EQ(text("restore-cancel"), "キャンセル");
    js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); ''");
    EXPECT_EQ(js("String(!!document.querySelector('.restore-dialog'))"), "false");

    // A maintenance job shows the progress screen; its end brings the launcher back.
    launcher->postOperationProgress("データベースを圧縮しています...", "一時データベースを作成しています...");
    ASSERT_TRUE(s_waitFor([&] { return js("String(document.getElementById('progress-shell').hidden)") == "false"; }));
    EXPECT_EQ(text("progress-title"), "データベースを圧縮しています...");
    EXPECT_EQ(text("progress-status"), "一時データベースを作成しています...");
    EXPECT_EQ(text("progress-elapsed").rfind("経過 ", 0), 0u);
    launcher->postOperationError("失敗しました。");
    ASSERT_TRUE(s_waitFor([&] { return js("String(document.getElementById('launcher-shell').hidden)") == "false"; }));
    EXPECT_EQ(js("document.getElementById('launcher-status').dataset.kind"), "error");
    EXPECT_EQ(text("progress-elapsed"), "経過 0.0 秒");

    // Malformed native messages only change the status.
    launcher->postWebMessage("not json");
    EXPECT_TRUE(waitStatus("ランチャーメッセージを読み込めませんでした。"));
    // A refused native request comes back as an error in the status line.
    sendFromPage({{"type", "launcher:set-open-last-vault-on-startup"}, {"enabled", "true"}});
    EXPECT_TRUE(waitStatus("ランチャー起動設定が不正です。"));
    EXPECT_FALSE(app->openLastVaultOnStartup());
    sendFromPage({{"type", "mru"}, {"items", {{"a", 1}}}});
    EXPECT_TRUE(waitStatus("invalid launcher mru."));
}

// The settings folder refuses a write: ticking 次回起動時に前回開いた保管庫を開く or removing a
// recent vault says in the status line what could not be stored and why, in Japanese (never the
// file layer's source position or the system's English), and the box shows what the settings
// hold; nothing stored changes. Once the disk takes writes again the same clicks store.
TEST_F(KolvaLauncherTest, AStoreTheDiskRefusesIsToldWithItsCauseAndTheSwitchShowsWhatIsStored)
{
    fs::create_directories(dataFolder());
    const std::string list = R"([{"name": "one", "path": "/v/one"}, {"name": "two", "path": "/v/two"}])";
    s_writeTextFile(dataFolder() / "recent.json", list);
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitStatus("準備完了"));
    ASSERT_EQ(js("String(document.querySelectorAll('.mru-item').length)"), "2");
    const std::string checked = "String(document.getElementById('open-last-vault-on-startup').checked)";
    const auto storedSettings = [&] {
        return fs::exists(dataFolder() / "settings.json") ? s_readTextFile(dataFolder() / "settings.json") : std::string();
    };
    const std::string settings = storedSettings();
    for (const kolva_test::DiskRefusal& c : kolva_test::kDiskRefusals) {
        SCOPED_TRACE(c.name);
        KolvaFile::setRefusedForTesting(c.call, c.error);
        js("document.getElementById('launcher-status').textContent = ''; ''");
        click("open-last-vault-on-startup");
        const bool switchTold = waitStatus(std::string("「次回起動時に前回開いた保管庫を開く」の設定を保存できませんでした。") +
                                           kCauseLead + c.cause);
        const bool unticked = s_waitFor([&] { return js(checked) == "false"; });
        js("document.getElementById('launcher-status').textContent = ''; ''");
        js("document.querySelectorAll('.mru-remove')[0].click(); ''");
        const bool listTold =
            waitStatus(std::string("最近使った保管庫の一覧（recent.json）を保存できませんでした。") + kCauseLead + c.cause);
        const bool listShown = s_waitFor([&] { return js("String(document.querySelectorAll('.mru-item').length)") == "2"; });
        KolvaFile::clearRefusedForTesting();
        EXPECT_TRUE(switchTold);
        EXPECT_TRUE(unticked) << "the box shows a switch that was never stored";
        EXPECT_TRUE(listTold);
        EXPECT_TRUE(listShown) << "the list shows an entry removed that was never stored";
        EXPECT_EQ(js("document.getElementById('launcher-status').dataset.kind"), "error");
        EXPECT_FALSE(app->openLastVaultOnStartup());
        EXPECT_EQ(storedSettings(), settings);
        EXPECT_EQ(s_readTextFile(dataFolder() / "recent.json"), list);
    }
    // The disk takes writes again.
    click("open-last-vault-on-startup");
    ASSERT_TRUE(s_waitFor([&] { return app->openLastVaultOnStartup(); }));
    EXPECT_EQ(js(checked), "true");
    EXPECT_EQ(s_readJson(dataFolder() / "settings.json")["kolva.launcher.openLastVaultOnStartup"], "true");
    js("document.querySelectorAll('.mru-remove')[0].click(); ''");
    ASSERT_TRUE(s_waitFor([&] { return s_readJson(dataFolder() / "recent.json").size() == 1u; }));
}

TEST_F(KolvaLauncherTest, DamagedRecentListStillShowsTheLauncher)
{
    fs::create_directories(dataFolder());
    s_writeTextFile(dataFolder() / "recent.json", "{\"not\": \"a list\"}");
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitStatus("準備完了"));
    EXPECT_EQ(js("String(document.querySelectorAll('.mru-item').length)"), "0");
    // Set aside at start, and told in the program's own words.
    EXPECT_EQ(s_readTextFile(dataFolder() / "recent.json.bad"), "{\"not\": \"a list\"}");
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() == 1; }));
    EXPECT_EQ(dialogs.shown[0].text.rfind("最近使った保管庫の一覧（recent.json）の内容が壊れていたため", 0), 0u)
        << dialogs.shown[0].text;
    // The next list the page stores replaces the rebuilt one; nothing more is set aside.
    launcher->postOpenError("/v/one", "x");
    ASSERT_TRUE(s_waitFor([&] {
        const nlohmann::json list = s_readJson(dataFolder() / "recent.json");
        return list.size() == 1 && list[0]["path"] == "/v/one";
    }));
    EXPECT_FALSE(fs::exists(dataFolder() / "recent.json.bad.2"));
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

// Runs the event loop until the zero-delay work posted before this call has run (the notices a
// start shows once its window is up are such work).
void s_runPostedWork()
{
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    EXPECT_TRUE(s_waitFor([&] { return ran; })) << "the posted work never ran";
}

// One start with a settings file or recent list that start-up cannot use.
struct DamagedStartCase {
    const char* name;
    const char* file;    // in the settings folder
    std::string content; // what lies there at the start
    const char* says;    // how the notice begins
};

// Starts the program over each case in turn, the vault `book` having been left open with the
// start-up reopen on. The damaged file is moved beside the copy an earlier damage left (never
// over it), and the user is told once, in one box in Japanese, which file it was and where it
// went; no parser's text reaches the user, in the box or on the launcher's page, which lists the
// vault. With reopens the vault comes back; without, the defaults apply (the reopen switch is
// off; it is switched on again for the next case). A last start with sound files tells nothing.
class KolvaLauncherDamagedStartTest : public KolvaLauncherTest {
protected:
    // A vault made from the launcher, with the start-up reopen switched on, as a user leaves it.
    fs::path leaveAVaultToReopen()
    {
        startApp();
        if (HasFatalFailure())
            return {};
        dialogs.folderToPick = vaults();
        click("select-folder");
        EXPECT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == vaults().string(); }));
        js("document.getElementById('vault-name').value = 'Book'; ''");
        click("create-vault");
        EXPECT_TRUE(waitWorkspace());
        const fs::path book = vaults() / "Book";
        app->closeVault();
        click("open-last-vault-on-startup");
        EXPECT_TRUE(s_waitFor([&] { return app->openLastVaultOnStartup(); }));
        // The list's first vault is kept in the settings as the page stores the list.
        EXPECT_TRUE(s_waitFor([&] {
            return s_readJson(dataFolder() / "settings.json").value("kolva.launcher.lastVaultPath", "") == book.string();
        }));
        app.reset();
        EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text;
        return book;
    }

    void runCases(const fs::path& book, const std::vector<DamagedStartCase>& cases, bool reopens)
    {
        std::map<std::string, int> copies;
        for (const DamagedStartCase& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path file = dataFolder() / c.file;
            const fs::path earlier = dataFolder() / (std::string(c.file) + ".bad");
            if (!fs::exists(earlier))
                s_writeTextFile(earlier, std::string("an earlier damage of ") + c.file);
            const int n = ++copies[c.file] + 1;
            const fs::path kept = dataFolder() / (std::string(c.file) + ".bad." + std::to_string(n));
            s_writeTextFile(file, c.content);
            dialogs.shown.clear();

            startApp();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
            s_runPostedWork();
            ASSERT_EQ(dialogs.shown.size(), 1u) << dialogs.shown[1].text;
            const std::string told = dialogs.shown[0].text;
            EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Information);
            EXPECT_EQ(told.rfind(c.says, 0), 0u) << told;
            EXPECT_NE(told.find("元のファイルは次の場所に移して残しています。\n" + kept.string()), std::string::npos) << told;
            for (const char* foreign : {"json.exception", "parse error", "parse_error", "invalid launcher"})
                EXPECT_EQ(told.find(foreign), std::string::npos) << told;
            EXPECT_TRUE(s_readTextFile(kept) == c.content) << "the damaged bytes are kept";
            EXPECT_EQ(s_readTextFile(earlier), std::string("an earlier damage of ") + c.file);

            if (reopens) {
                ASSERT_NE(app->session(), nullptr);
                EXPECT_EQ(app->session()->vaultFolder(), book);
                EXPECT_TRUE(frame->isWorkspaceMode());
            } else {
                EXPECT_EQ(app->session(), nullptr);
                EXPECT_TRUE(launcher->isVisible());
                EXPECT_EQ(js("String(document.getElementById('open-last-vault-on-startup').checked)"), "false");
            }
            ASSERT_TRUE(s_waitFor([&] { return js("String(document.querySelectorAll('.mru-item').length)") == "1"; }));
            EXPECT_EQ(js("document.querySelector('.mru-path').textContent"), book.string());
            const std::string page = js("document.body.innerText");
            for (const char* foreign : {"json.exception", "parse error", "invalid launcher"})
                EXPECT_EQ(page.find(foreign), std::string::npos) << page;
            if (!reopens) {
                click("open-last-vault-on-startup");
                ASSERT_TRUE(s_waitFor([&] { return app->openLastVaultOnStartup(); }));
            }
            app.reset();
        }
        // Told once: the next start finds sound files, says nothing and reopens the vault.
        dialogs.shown.clear();
        startApp();
        ASSERT_FALSE(HasFatalFailure());
        s_runPostedWork();
        EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text;
        ASSERT_NE(app->session(), nullptr);
        EXPECT_EQ(app->session()->vaultFolder(), book);
    }
};

// A damaged recent list (nested 60,000 deep, or over 1 MB) does not cost the start-up its
// vault: the list is rebuilt from the last vault the settings keep, and the vault reopens.
TEST_F(KolvaLauncherDamagedStartTest, ADamagedRecentListIsToldOnceKeptBesideAnEarlierCopyAndTheVaultReopens)
{
    const fs::path book = leaveAVaultToReopen();
    ASSERT_FALSE(HasFailure());
    const std::string list = nlohmann::json::array({{{"path", book.string()}, {"name", "Book"}}}).dump();
    runCases(book,
             {
                 {"nested 60,000 deep", "recent.json", std::string(60000, '[') + std::string(60000, ']'),
                  "最近使った保管庫の一覧（recent.json）の内容が壊れていたため、前回開いた保管庫だけの一覧に作り直しました。"},
                 {"over 1 MB", "recent.json",
                  list.substr(0, list.size() - 1) + ", \"" + std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"]",
                  "最近使った保管庫の一覧（recent.json）が大きすぎる（1 MB を超えている）ため読み込まず、"
                  "前回開いた保管庫だけの一覧に作り直しました。"},
             },
             true);
}

// A damaged settings file (cut off, or over 1 MB even though it holds the reopen switch on) gives
// the defaults; the recent list is untouched.
TEST_F(KolvaLauncherDamagedStartTest, ADamagedSettingsFileIsToldOnceKeptBesideAnEarlierCopyAndTheDefaultsApply)
{
    const fs::path book = vaults() / "Book";
    fs::create_directories(book);
    KolvaWorkspaceSession::open(book, kTitle).reset();
    fs::create_directories(dataFolder());
    s_writeTextFile(dataFolder() / "recent.json",
                    nlohmann::json::array({{{"path", book.string()}, {"name", "Book"}}}).dump(4));
    runCases(book,
             {
                 {"cut off", "settings.json", R"({"kolva.launcher.openLastVaultOnStartup": "true",)",
                  "設定ファイル（settings.json）の内容が壊れていたため、既定の設定で起動しました。"},
                 {"over 1 MB", "settings.json",
                  R"({"kolva.launcher.openLastVaultOnStartup": "true", "pad": ")" +
                      std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"}",
                  "設定ファイル（settings.json）が大きすぎる（1 MB を超えている）ため読み込まず、既定の設定で起動しました。"},
             },
             false);
}

// What a start-up file of the settings folder may hold that the program cannot use, one kind
// for every file at once: for each file the kind's bytes (or a folder, a pipe or a link where
// the file belongs). For the notice, which is text, "cut off" ends inside a character, "not
// JSON" is binary, and "nested" is longer than a box shows.
struct StartFileDamage {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
};

// Writes prefix, then makes the file size bytes long without writing the rest (a sparse file,
// made at once).
void s_writeLargeFile(const fs::path& file, const std::string& prefix, uintmax_t size)
{
    s_writeTextFile(file, prefix);
    fs::resize_file(file, size);
}

// The bytes a kind writes per file, by the file's name; notice-at-next-start.txt is text.
std::string s_damagedBytes(const fs::path& file, const char* json, const std::string& notice)
{
    return file.extension() == ".txt" ? notice : std::string(json);
}

constexpr uintmax_t k50MB = 50u * 1024 * 1024;
const char* const kNoticeText = "「第一話」の名前を「第一話改」に変更できませんでした。";

const StartFileDamage kStartFileDamages[] = {
    {"cut off",
     [](const fs::path& f, const fs::path&) {
         const std::map<std::string, std::string> cut = {
             {"settings.json", R"({"kolva.launcher.openLastVaultOnStartup": "true",)"},
             {"recent.json", R"([{"path": "/v/Book)"},
             {"recent-folder.json", R"({"path": )"},
             {"launcher_bounds.json", R"({"bounds": {"x": 100, "y": 80,)"},
             {"notice-at-next-start.txt", std::string(kNoticeText) + "\xE3\x81"},
         };
         s_writeTextFile(f, cut.at(f.filename().string()));
     }},
    {"not JSON", [](const fs::path& f, const fs::path&) {
         s_writeTextFile(f, s_damagedBytes(f, "garbage", kNoticeText + std::string("\x00\xFF\xFE", 3) + "続き"));
     }},
    {"nested 60,000 deep",
     [](const fs::path& f, const fs::path&) {
         std::string lines;
         for (int n = 0; n < 30; ++n)
             lines += std::to_string(n) + "行目：" + kNoticeText + "\n";
         s_writeTextFile(f, s_damagedBytes(f, "", lines));
         if (f.extension() != ".txt")
             s_writeTextFile(f, std::string(60000, '[') + std::string(60000, ']'));
     }},
    {"50 MB", [](const fs::path& f, const fs::path&) {
         s_writeLargeFile(f, s_damagedBytes(f, R"({"a": ")", kNoticeText), k50MB);
     }},
    {"a folder in its place", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }},
    {"a pipe in its place", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
    {"a link to a folder", [](const fs::path& f, const fs::path& elsewhere) { fs::create_symlink(elsewhere, f); }},
};

const char* const kStartFiles[] = {"settings.json", "recent.json", "recent-folder.json", "launcher_bounds.json",
                                   "notice-at-next-start.txt"};

// What a damage left at a name, compared with what the kind made: the same kind of thing, and
// for a regular file the same size and first bytes.
std::string s_whatLiesAt(const fs::path& path)
{
    const fs::file_status status = fs::symlink_status(path);
    switch (status.type()) {
    case fs::file_type::directory: return "folder";
    case fs::file_type::fifo: return "pipe";
    case fs::file_type::symlink: return "link to " + fs::read_symlink(path).string();
    case fs::file_type::regular: {
        std::ifstream in(path, std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(in.gcount()));
        return "file of " + std::to_string(fs::file_size(path)) + " bytes: " + head;
    }
    case fs::file_type::not_found: return "nothing";
    default: return "something else";
    }
}

// Every file the program reads at start, damaged in each way in turn, all at once: the start
// completes; one box names each JSON file and where it went (its ".bad.2", beside the copy an
// earlier damage left), the notice's box shows what of it can be read and where it went; every
// damaged thing is kept as it was; the launcher comes up at the first placement with an empty
// list, and both folder buttons open the picker. The picked folder is remembered, and the next
// start, finding sound files, tells nothing.
TEST_F(KolvaLauncherTest, EveryStartFileDamagedInEachWayIsKeptToldOnceAndBlocksNoButton)
{
    const fs::path home = root() / "home";
    fs::create_directories(home / "Documents");
    KolvaScopedEnv homeEnv("HOME", home.c_str());
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    const QRect firstPlacement =
        KolvaMainFrame::s_firstPlacement(QGuiApplication::primaryScreen()->availableGeometry());

    for (const StartFileDamage& damage : kStartFileDamages) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(dataFolder());
        fs::create_directories(dataFolder());
        std::map<std::string, std::string> made;
        for (const char* name : kStartFiles) {
            const fs::path file = dataFolder() / name;
            s_writeTextFile(dataFolder() / (std::string(name) + ".bad"), std::string("an earlier damage of ") + name);
            damage.make(file, elsewhere);
            ASSERT_FALSE(HasFatalFailure());
            made[name] = s_whatLiesAt(file);
        }
        dialogs.shown.clear();
        dialogs.pickerStarts.clear();
        dialogs.folderToPick.reset();

        startApp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() >= 2; }));
        s_runPostedWork();
        ASSERT_EQ(dialogs.shown.size(), 2u) << dialogs.shown[2].text;
        const std::string files = dialogs.shown[0].text;
        const std::string notice = dialogs.shown[1].text;
        EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Information);
        EXPECT_EQ(dialogs.shown[1].style, KolvaMessageBoxStyle::Information);
        for (const char* name : kStartFiles) {
            SCOPED_TRACE(name);
            const fs::path kept = dataFolder() / (std::string(name) + ".bad.2");
            const std::string& told = std::string(name).ends_with(".txt") ? notice : files;
            EXPECT_NE(told.find(std::string("（") + name + "）"), std::string::npos) << told;
            EXPECT_NE(told.find("元のファイルは次の場所に移して残しています。\n" + kept.string()), std::string::npos)
                << told;
            EXPECT_EQ(s_whatLiesAt(kept), made[name]);
            EXPECT_EQ(s_readTextFile(dataFolder() / (std::string(name) + ".bad")),
                      std::string("an earlier damage of ") + name);
        }
        EXPECT_EQ(notice.rfind("前回の終了時に保存できなかった内容があります。", 0), 0u) << notice;
        if (made["notice-at-next-start.txt"].starts_with("file")) {
            EXPECT_NE(notice.find(kNoticeText), std::string::npos) << "what reads of the notice is shown: " << notice;
        }
        EXPECT_LT(notice.size(), 4 * kKolvaShownNoticeCharacters + 1000);
        for (const std::string& told : {files, notice}) {
            for (const char* foreign : {"json.exception", "parse error", ".cpp("})
                EXPECT_EQ(told.find(foreign), std::string::npos) << told;
        }

        // The launcher as on a first start: the first placement, an empty list, nothing amiss.
        EXPECT_EQ(frame->geometry(), firstPlacement);
        EXPECT_FALSE(frame->isWorkspaceMode());
        EXPECT_TRUE(waitStatus("準備完了"));
        EXPECT_EQ(js("String(document.querySelectorAll('.mru-item').length)"), "0");
        EXPECT_EQ(js("document.getElementById('folder-path').value"), (home / "Documents").string());

        // Both folder buttons open the picker, in the default folder; a pick is taken and
        // remembered.
        click("select-folder");
        ASSERT_TRUE(s_waitFor([&] { return dialogs.pickerStarts.size() == 1; }));
        click("open-folder");
        ASSERT_TRUE(s_waitFor([&] { return dialogs.pickerStarts.size() == 2; }));
        EXPECT_EQ(dialogs.pickerStarts[0], home / "Documents");
        EXPECT_EQ(dialogs.pickerStarts[1], home / "Documents");
        dialogs.folderToPick = vaults();
        click("select-folder");
        ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == vaults().string(); }));
        EXPECT_TRUE(waitStatus("フォルダを選択しました。"));
        EXPECT_EQ(s_readJson(dataFolder() / "recent-folder.json"), nlohmann::json({{"path", vaults().string()}}));
        EXPECT_EQ(dialogs.shown.size(), 2u) << "told once: " << dialogs.shown.back().text;
        app.reset();
    }

    // The files the last start left are sound: nothing is told, the picker starts where the
    // user picked last, and the window comes where it was.
    dialogs.shown.clear();
    dialogs.pickerStarts.clear();
    dialogs.folderToPick.reset();
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    s_runPostedWork();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text;
    EXPECT_EQ(frame->geometry(), firstPlacement);
    click("open-folder");
    ASSERT_TRUE(s_waitFor([&] { return dialogs.pickerStarts.size() == 1; }));
    EXPECT_EQ(dialogs.pickerStarts[0], vaults());
    EXPECT_FALSE(fs::exists(dataFolder() / "launcher_bounds.json.bad.3"));
    EXPECT_FALSE(fs::exists(dataFolder() / "recent-folder.json.bad.3"));
}

// A damaged file that cannot be kept aside (every name for a copy taken) stays where it is and is
// never written over, neither by a pick nor by the window's placement at the close; the box is an
// error naming why. The buttons still open the picker, and a pick is still taken. Once a name is
// free again, the next start moves it there.
TEST_F(KolvaLauncherTest, ADamagedStartFileThatCannotBeKeptAsideIsNeverWrittenOverAndBlocksNoButton)
{
    fs::create_directories(dataFolder());
    const std::map<std::string, std::string> damaged = {
        {"recent-folder.json", R"({"path": )"},
        {"launcher_bounds.json", R"({"bounds": {"x": 100,)"},
    };
    for (const auto& [name, content] : damaged) {
        s_writeTextFile(dataFolder() / name, content);
        for (int n = 1; n <= kKolvaDamagedFileNames; ++n)
            s_writeTextFile(s_damagedFileName(dataFolder() / name, n), "taken");
    }
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    s_runPostedWork();
    ASSERT_EQ(dialogs.shown.size(), 1u) << dialogs.shown[1].text;
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
    for (const char* label : {"フォルダ選択の記録（recent-folder.json）", "ウィンドウの位置と大きさの記録（launcher_bounds.json）"}) {
        EXPECT_NE(dialogs.shown[0].text.find(std::string(label) + "の内容が壊れていたため"), std::string::npos)
            << dialogs.shown[0].text;
    }
    EXPECT_NE(dialogs.shown[0].text.find("残すための名前（.bad から .bad.100 まで）がすべて使われています。"),
              std::string::npos)
        << dialogs.shown[0].text;

    dialogs.folderToPick = vaults();
    click("select-folder");
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('folder-path').value") == vaults().string(); }));
    click("open-folder");
    ASSERT_TRUE(s_waitFor([&] { return dialogs.pickerStarts.size() == 2; }));
    ASSERT_TRUE(waitWorkspace()) << "the picked folder opened as a vault";
    app->closeVault();
    app.reset(); // the close stores the launcher's placement
    for (const auto& [name, content] : damaged)
        EXPECT_EQ(s_readTextFile(dataFolder() / name), content) << name;

    fs::remove(dataFolder() / "recent-folder.json.bad.100");
    fs::remove(dataFolder() / "launcher_bounds.json.bad.100");
    dialogs.shown.clear();
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Information);
    for (const auto& [name, content] : damaged) {
        EXPECT_EQ(s_readTextFile(dataFolder() / (name + ".bad.100")), content) << name;
        EXPECT_NE(dialogs.shown[0].text.find((dataFolder() / (name + ".bad.100")).string()), std::string::npos);
    }
}

// With the reopen switch on, a last vault that cannot be opened (its folder replaced by a file,
// gone, a link to nothing) is tried at start, and the launcher's status line names the vault and
// why; its entry keeps why. Nothing is made where it was.
TEST_F(KolvaLauncherTest, AReopenAtStartThatCannotHappenSaysWhichVaultAndWhy)
{
    const fs::path book = vaults() / "Book";
    const struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"a file in its place", [&] { s_writeTextFile(book, "notes"); }, "保管庫として選んだものはフォルダーではありません。"},
        {"gone", [] {}, "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"},
        {"a link to nothing", [&] { fs::create_symlink(root() / "nowhere", book); },
         "保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dataFolder());
        fs::create_directories(dataFolder());
        s_writeTextFile(dataFolder() / "settings.json",
                        nlohmann::json({{"kolva.launcher.openLastVaultOnStartup", "true"},
                                        {"kolva.launcher.lastVaultPath", book.string()}})
                            .dump(4));
        s_writeTextFile(dataFolder() / "recent.json",
                        nlohmann::json::array({{{"path", book.string()}, {"name", "Book"}}}).dump(4));
        fs::remove(book);
        c.make();
        const std::string before = s_whatLiesAt(book);

        startApp();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(waitStatus(std::string("前回開いた保管庫「Book」を開けませんでした。") + c.why));
        ASSERT_TRUE(s_waitFor([&] { return js("String(!!document.querySelector('.mru-status'))") == "true"; }));
        EXPECT_EQ(js("document.querySelector('.mru-status').textContent"), c.why);
        EXPECT_EQ(app->session(), nullptr);
        EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text;
        EXPECT_EQ(s_whatLiesAt(book), before);
        // A later open of another folder is a user's click: its status line is its own.
        sendFromPage({{"type", "open-vault"}, {"path", (root() / "missing").string()}});
        EXPECT_TRUE(waitStatus("保管庫のフォルダーが見つかりません。移動または削除された可能性があります。"));
        app.reset();
    }
}

// The kernel's own record of what happens to the files of one folder: opens and names renamed
// into it, each with the file's name.
class KolvaFolderWatch {
public:
    explicit KolvaFolderWatch(const fs::path& folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0 || ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN | IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify not available");
    }
    ~KolvaFolderWatch() { ::close(m_fd); }
    KolvaFolderWatch(const KolvaFolderWatch&) = delete;
    KolvaFolderWatch& operator=(const KolvaFolderWatch&) = delete;

    // How many events of that kind on that name came since the last call (the kernel queues
    // them as the calls happen, so everything done before this call is there).
    std::map<std::pair<uint32_t, std::string>, int> take()
    {
        std::map<std::pair<uint32_t, std::string>, int> counts;
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    ++counts[{event->mask & (IN_OPEN | IN_MOVED_TO), std::string(event->name)}];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return counts;
    }

private:
    int m_fd;
};

// settings.json is opened once per start, however many parts of the program read it (the
// start-up switch, the consultation page's settings, the UI settings older versions kept there
// that move into the vault reopened at start), and a save of the consultation settings
// replaces it once.
TEST_F(KolvaLauncherTest, SettingsAreReadOncePerStartAndWrittenOncePerChange)
{
    const fs::path book = vaults() / "Book";
    fs::create_directories(book);
    fs::create_directories(dataFolder());
    s_writeTextFile(dataFolder() / "settings.json",
                    nlohmann::json({{"kolva.launcher.openLastVaultOnStartup", "true"},
                                    {"kolva.launcher.lastVaultPath", book.string()},
                                    {"kolva.consultation.provider", "lmstudio"},
                                    {"kolva.consultation.mode", "structure"},
                                    {"kolva.ui.themeMode", "sepia"}})
                        .dump(4));
    s_writeTextFile(dataFolder() / "recent.json",
                    nlohmann::json::array({{{"path", book.string()}, {"name", "Book"}}}).dump(4));
    KolvaFolderWatch watch(dataFolder());
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(app->session(), nullptr);
    ASSERT_TRUE(frame->isWorkspaceMode());
    EXPECT_EQ(app->session()->uiThemeMode(), "sepia") << "the legacy theme moved into the vault";
    auto seen = watch.take();
    EXPECT_EQ((seen[{IN_OPEN, "settings.json"}]), 1);
    EXPECT_EQ((seen[{IN_MOVED_TO, "settings.json"}]), 0) << "a start with sound files writes nothing";

    KolvaConsultationSettings consultation;
    consultation.provider = "claude";
    consultation.mode = "impression";
    consultation.scope = "subtree";
    consultation.claudeCodeModelId = "m";
    app->saveConsultationSettings(consultation);
    seen = watch.take();
    EXPECT_EQ((seen[{IN_MOVED_TO, "settings.json"}]), 1);
    EXPECT_EQ((seen[{IN_OPEN, "settings.json"}]), 0);
    const nlohmann::json stored = s_readJson(dataFolder() / "settings.json");
    EXPECT_EQ(stored["kolva.consultation.provider"], "claude");
    EXPECT_EQ(stored["kolva.consultation.scope"], "subtree");
    EXPECT_EQ(stored["kolva.launcher.openLastVaultOnStartup"], "true");
}

TEST(KolvaLauncerViewText, BackupLabelAndVaultPath)
{
    {
        KolvaScopedEnv tz("TZ", "Asia/Tokyo");
        tzset();
        // 2024-01-01 00:00:00 UTC is 09:00 in Tokyo.
        const int64_t createdAt = 116444736000000000LL + 1704067200LL * 10000000LL;
        EXPECT_EQ(KolvaLauncerView::s_formatBackupLabel({createdAt, "b.db", ""}),
                  "2024年01月01日 09時00分00秒 作成 - （コメントなし）");
        EXPECT_EQ(KolvaLauncerView::s_formatBackupLabel({createdAt, "b.db", "c1"}),
                  "2024年01月01日 09時00分00秒 作成 - c1");
    }
    // The zone read at the start comes back for the tests that run after this one.
    tzset();
    EXPECT_EQ(KolvaLauncerView::s_joinVaultPath("/n/Novels", "Book"), "/n/Novels/Book");
    EXPECT_EQ(KolvaLauncerView::s_joinVaultPath("/n/Novels/", "Book"), "/n/Novels/Book");
    EXPECT_EQ(KolvaLauncerView::s_joinVaultPath("/n/Novels", "/Book"), "/n/Novels/Book");
    EXPECT_EQ(KolvaLauncerView::s_joinVaultPath("/", "Book"), "/Book");
}

} // namespace
