// SQLite's own locks on the vault database hold for the whole session, whichever way the vault
// was opened and whatever maintenance ran meanwhile. Each case opens the vault in a child
// process and saves a document there; the sqlite3 tool then reads the vault from outside,
// which must leave the session's -wal alone; the session saves again, the child is killed with
// SIGKILL, and a fresh open must read the text saved last.
#include "io/import/KolvaOpmlImporter.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultFolderLock.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/maintenance/KolvaVaultSwap.h"

#include "store/KolvaPostingTestFixture.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaProcLocks.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kolva_test;

namespace {

namespace fs = std::filesystem;

constexpr const char* kTitle = "Sorvandel";

// The open the app's open worker makes: the lock first, then the repair of a swap left
// half done, then the session under the held lock (recent list, start-up reopen, reopen
// after a restore).
std::unique_ptr<KolvaWorkspaceSession> openAsTheApp(const fs::path& vault)
{
    auto lock = std::make_unique<KolvaVaultFolderLock>(dataFolderOf(vault));
    s_recoverPendingSwap(vault, kTitle);
    return KolvaWorkspaceSession::open(vault, kTitle, std::move(lock));
}

// A vault with some content, made and closed in this process.
void makeVault(const fs::path& vault)
{
    fs::create_directories(vault);
    auto session = openSession(vault);
    KolvaOutlineState& state = *session->outlineState();
    s_appendTestWork(state, state.indexOf(state.worksRootNode().m_data.m_nodeId));
    for (uint32_t index = 0; index < state.nodeCount(); ++index)
        state.markDirty(index);
    auto bulk = session->beginBulk();
    bulk.commit();
}

// Adds a note and saves its document, as the editor's save does; returns the note's id.
GUID saveNote(KolvaWorkspaceSession& session, const std::string& text)
{
    KolvaOutlineState& state = *session.outlineState();
    const KolvaTestWork work = s_appendTestWork(state, state.indexOf(state.worksRootNode().m_data.m_nodeId));
    const uint32_t note = s_appendTestNode(state, work.notebook, KolvaNodeKind::Note, "メモ");
    for (uint32_t index = 0; index < state.nodeCount(); ++index)
        state.markDirty(index);
    {
        auto bulk = session.beginBulk();
        bulk.commit();
    }
    const GUID id = state.getNode(note).m_data.m_nodeId;
    session.saveDocument(id, text, 0);
    return id;
}

struct OpenPath {
    const char* name;
    bool existingVault; // made (and closed) before the child starts
    // Runs in the child: opens the vault by this path and returns the session.
    std::function<std::unique_ptr<KolvaWorkspaceSession>(const fs::path& vault)> open;
};

std::vector<OpenPath> openPaths()
{
    return {
        {"Create", false, [](const fs::path& vault) { return openSession(vault); }},
        {"Reopen", true, [](const fs::path& vault) { return openSession(vault); }},
        {"ReopenUnderHeldLock", true, openAsTheApp},
        {"Compaction", true,
         [](const fs::path& vault) {
             auto lock = std::make_unique<KolvaVaultFolderLock>(dataFolderOf(vault));
             s_compactVaultDatabase(vault, kTitle);
             auto session = KolvaWorkspaceSession::open(vault, kTitle, std::move(lock));
             s_removeFileQuietly(s_recoveryDatabasePath(vault, kTitle));
             return session;
         }},
        {"Restore", true,
         [](const fs::path& vault) {
             std::string backup;
             {
                 auto session = openSession(vault);
                 backup = s_backupVaultDatabase(vault, kTitle, "");
             }
             {
                 KolvaVaultFolderLock lock(dataFolderOf(vault));
                 s_restoreVaultDatabase(vault, kTitle, s_vaultBackupsFolder(vault, kTitle) / backup,
                                        "バックアップDBを復元できませんでした。");
             }
             return openAsTheApp(vault);
         }},
        {"BackupWhileOpen", true,
         [](const fs::path& vault) {
             auto session = openAsTheApp(vault);
             s_backupVaultDatabase(vault, kTitle, "while open");
             return session;
         }},
        {"InspectionWhileOpen", true,
         [](const fs::path& vault) {
             auto session = openAsTheApp(vault);
             session->outlineState()->checkIntegrity();
             return session;
         }},
        {"ImportOfItsOwnDatabaseRefused", true,
         [](const fs::path& vault) {
             auto session = openAsTheApp(vault);
             const fs::path db = databaseOf(vault);
             for (const fs::path& file : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}) {
                 try {
                     KolvaOpmlImporter::importFile(session.get(), file, nullptr);
                 } catch (const std::exception&) {
                 }
             }
             return session;
         }},
        {"RefusedSecondOpen", true,
         [](const fs::path& vault) {
             auto session = openAsTheApp(vault);
             try {
                 openAsTheApp(vault);
             } catch (const std::exception&) {
             }
             try {
                 KolvaVaultFolderLock second(dataFolderOf(vault));
             } catch (const std::exception&) {
             }
             return session;
         }},
    };
}

bool readLine(int fd, std::string& line, int timeoutMs)
{
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

off_t sizeOf(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string hexOfGuid(const GUID& id)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
    std::string hex;
    for (size_t i = 0; i < sizeof id; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
    return hex;
}

GUID guidOfHex(const std::string& hex)
{
    GUID id{};
    auto* bytes = reinterpret_cast<unsigned char*>(&id);
    for (size_t i = 0; i < sizeof id && 2 * i + 1 < hex.size(); ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return id;
}

void PrintTo(const OpenPath& path, std::ostream* out)
{
    *out << path.name;
}

class KolvaVaultLocksHeld : public ::testing::TestWithParam<OpenPath> {};

} // namespace

TEST_P(KolvaVaultLocksHeld, OutsideReaderAndKillLoseNothing)
{
    const OpenPath& path = GetParam();
    KolvaTestTempDir dir;
    const fs::path vault = dir.path() / "vault";
    if (path.existingVault)
        makeVault(vault);
    else
        fs::create_directories(vault);
    const fs::path db = databaseOf(vault);
    const fs::path wal = s_databaseFileSet(db)[1];
    const std::string first = "最初に保存した本文 " + std::string(path.name);
    const std::string last = "読まれた後に保存した本文 " + std::string(path.name);

    // fromChild: the child's reports; toChild: the go for its second save.
    int fromChild[2];
    int toChild[2];
    ASSERT_EQ(::pipe(fromChild), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fromChild[0]);
        ::close(toChild[1]);
        std::string report;
        try {
            std::unique_ptr<KolvaWorkspaceSession> session = path.open(vault);
            const GUID id = saveNote(*session, first);
            report = "ok " + hexOfGuid(id) + "\n";
            (void)::write(fromChild[1], report.data(), report.size());
            char go = 0;
            if (::read(toChild[0], &go, 1) != 1)
                ::_exit(4);
            session->saveDocument(id, last, 0);
            report = "saved\n";
            (void)::write(fromChild[1], report.data(), report.size());
            for (;;)
                ::pause();
        } catch (const std::exception& e) {
            report = std::string("error ") + e.what() + "\n";
        }
        (void)::write(fromChild[1], report.data(), report.size());
        ::_exit(3);
    }
    ::close(fromChild[1]);
    ::close(toChild[0]);
    std::string line;
    const bool ready = readLine(fromChild[0], line, 15000);
    // The child never outlives the test, whatever fails on the way.
    struct KillChild {
        pid_t pid;
        bool live = true;
        void now()
        {
            if (!live)
                return;
            live = false;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ~KillChild() { now(); }
    } killer{child};
    ASSERT_TRUE(ready && line.rfind("ok ", 0) == 0) << line;
    const GUID saved = guidOfHex(line.substr(3));

    EXPECT_TRUE(sqliteLockHeld(db, child));
    const off_t walBefore = sizeOf(wal);
    ASSERT_GT(walBefore, 0) << "the saved document waits in the -wal";
    EXPECT_NE(sqliteOut(db, "select count(*) from nodes;"), "0\n");
    EXPECT_EQ(sizeOf(wal), walBefore) << "the outside reader must leave the session's log alone";
    EXPECT_TRUE(sqliteLockHeld(db, child));

    // The session saves again, into the log it believes is still the vault's, and dies.
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    ASSERT_TRUE(readLine(fromChild[0], line, 15000) && line == "saved") << line;
    ::close(toChild[1]);
    ::close(fromChild[0]);
    killer.now();
    auto session = openAsTheApp(vault);
    const uint32_t index = session->outlineState()->indexOf(saved);
    ASSERT_NE(index, kNoNodeIndex);
    EXPECT_EQ(session->loadDocument(index).body, last);
}

INSTANTIATE_TEST_SUITE_P(, KolvaVaultLocksHeld, ::testing::ValuesIn(openPaths()),
                         [](const auto& info) { return std::string(info.param.name); });

// In this process too: every open keeps the lock, and a refused second lock leaves it.
TEST(KolvaVaultLocksHeldHere, ReopenAndRefusedSecondLockKeepSqliteLock)
{
    KolvaTestTempDir dir;
    const fs::path vault = dir.path() / "vault";
    makeVault(vault);
    auto session = openAsTheApp(vault);
    EXPECT_TRUE(sqliteLockHeld(databaseOf(vault)));
    EXPECT_EQ(exceptionText([&] { KolvaVaultFolderLock second(dataFolderOf(vault)); }), "この保管庫は既に開かれています。");
    EXPECT_TRUE(sqliteLockHeld(databaseOf(vault)));
    s_backupVaultDatabase(vault, kTitle, "");
    EXPECT_TRUE(sqliteLockHeld(databaseOf(vault)));
}
