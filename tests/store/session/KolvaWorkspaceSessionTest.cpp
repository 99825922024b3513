// The workspace session's open and close on real vault folders: the folder layout and the
// README, the journal's life, the one-session lock across processes, the character-count
// upgrade, and a crash followed by a reopen.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaFile.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kolva_test;

// The exact text the open writes into images/trash/README.txt. Tests compare it byte for byte.
const char* const kReadme = "このフォルダには、本文から削除されてデータベースから整理された添付画像が退避されます。\n"
                            "誤って削除した画像を探す場合は、このフォルダを確認してください。\n"
                            "不要な画像は手動で削除して構いません。\n";

// Returns the message of any std::exception thrown by fn, or a sentinel text, so that refusal
// messages can be compared as plain strings. Exceptions not derived from std::exception propagate.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

KolvaDocument bodyDocument(const std::string& body, uint64_t charCount)
{
    KolvaDocument document;
    document.body = body;
    document.charCount = charCount;
    return document;
}

// Stores a document body for a fixed node in a bulk of its own and commits it.
void commitBody(KolvaWorkspaceSession& session, uint32_t index, const std::string& body, uint64_t charCount)
{
    // The node id is taken before the bulk starts. The explicit commit matters, because a guard
    // destroyed without commit rolls its writes back.
    const GUID nodeId = session.outlineState()->getNode(index).m_data.m_nodeId;
    auto bulk = session.beginBulk();
    session.storeDocument(1, bodyDocument(body, charCount), nodeId, 0, 0);
    bulk.commit();
}

// A child process: runs `work` (which gets the vault path) and then reports on the pipe and
// waits until the parent closes its end or kills it.
struct ChildWithVault {
    // A value of -1 marks a handle or child that has already been released, so the destructor
    // skips it.
    pid_t pid = -1;
    int readyFd = -1;
    int releaseFd = -1;

    ChildWithVault(const std::filesystem::path& vault, const std::function<void(const std::filesystem::path&)>& work)
    {
        // ready carries one byte from child to parent once work is done, and release stays open
        // from parent to child for as long as the child must keep its session.
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Exit codes: 0 means work ran and was reported, 2 means the report byte could not be
            // written, and 3 means work threw.
            int code = 0;
            try {
                work(vault);
                const char byte = 1;
                if (::write(ready[1], &byte, 1) != 1)
                    code = 2;
                char unused;
                // Blocks until end-of-file, which comes when the parent closes releaseFd or exits,
                // keeping whatever work opened alive meanwhile.
                while (::read(release[0], &unused, 1) > 0) {
                }
            } catch (...) {
                code = 3;
            }
            ::_exit(code);
        }
        ::close(ready[1]);
        ::close(release[0]);
        readyFd = ready[0];
        releaseFd = release[1];
    }
    ~ChildWithVault()
    {
        // releaseFd is closed before the wait, so a still-running child can leave its read loop
        // and waitpid does not hang.
        if (releaseFd >= 0)
            ::close(releaseFd);
        if (readyFd >= 0)
            ::close(readyFd);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
    bool waitReady()
    {
        char byte = 0;
        // Returns false when the child exited without writing its byte, for example because work
        // threw.
        return ::read(readyFd, &byte, 1) == 1;
    }
    // Lets the child close its session and exit; returns its exit code.
    int finish()
    {
        ::close(releaseFd);
        releaseFd = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // A child ended by a signal reports -1 instead of an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // SIGKILL gives the child no chance to close anything, which is how the crash test imitates a
    // sudden death. Resetting pid keeps the destructor from waiting again.
    void kill()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST(KolvaWorkspaceSessionOpen, EmptyFolderGetsTheVaultLayoutAndCloseDeletesTheJournal)
{
    KolvaTestTempDir dir;
    {
        auto session = openSession(dir.path());
        for (const char* folder : {"images", "images/trash", "exports", "publish", "agents_logs", ".Sorvandel", ".Sorvandel/tmp"})
            EXPECT_TRUE(std::filesystem::is_directory(dir.path() / folder)) << folder;
        EXPECT_EQ(s_readTextFile(dir.path() / "images/trash/README.txt"), kReadme);
        EXPECT_TRUE(std::filesystem::is_regular_file(databaseOf(dir.path())));
        EXPECT_TRUE(std::filesystem::is_regular_file(journalOf(dir.path())));
        EXPECT_EQ(session->tempImagesFolder(), dataFolderOf(dir.path()) / "tmp" / "images");
        EXPECT_EQ(session->bulkDepth(), 0u);
        // The running marker exists only while a session is open. The close removes it and leaves
        // metrics.cache in its place.
        EXPECT_TRUE(std::filesystem::exists(dataFolderOf(dir.path()) / "metrics.cache.running"));
    }
    // After the close, neither the journal nor any of SQLite's side files for it remain.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(journalOf(dir.path()).string() + suffix)) << suffix;
    EXPECT_TRUE(std::filesystem::is_regular_file(databaseOf(dir.path())));
    EXPECT_TRUE(std::filesystem::is_regular_file(dataFolderOf(dir.path()) / "metrics.cache"));
    EXPECT_FALSE(std::filesystem::exists(dataFolderOf(dir.path()) / "metrics.cache.running"));
    EXPECT_EQ(sqliteOut(databaseOf(dir.path()), "select count(*) from nodes;"), "9\n");
    EXPECT_EQ(sqliteOut(databaseOf(dir.path()), "pragma integrity_check;"), "ok\n");
}

// The cache file as a close left it: a rewrite replaces the inode (the atomic save renames a
// new file over the name).
std::pair<ino_t, std::string> cacheIdentity(const std::filesystem::path& vault)
{
    // Returns {0, ""} when the file is missing. lstat examines the name itself, so a symlink is
    // not followed.
    const std::filesystem::path cache = dataFolderOf(vault) / "metrics.cache";
    struct stat st {};
    if (::lstat(cache.c_str(), &st) != 0)
        return {0, ""};
    return {st.st_ino, s_readTextFile(cache)};
}

TEST(KolvaWorkspaceSessionClose, MetricsCacheIsRewrittenOnlyWhenItsFiguresChanged)
{
    KolvaTestTempDir dir;
    // reset() closes the session at once, so this is a full open followed by a close.
    openSession(dir.path()).reset();
    const auto first = cacheIdentity(dir.path());
    // An assertion rather than an expectation, since every later comparison against first is
    // meaningless without the file.
    ASSERT_NE(first.first, 0u);

    // Open and close with nothing changed: the file stays the very same file.
    openSession(dir.path()).reset();
    EXPECT_EQ(cacheIdentity(dir.path()), first);
    EXPECT_FALSE(std::filesystem::exists(dataFolderOf(dir.path()) / "metrics.cache.running"));

    // A changed count changes the figures: the close writes them, and the next open takes them.
    {
        auto session = openSession(dir.path());
        // Gives node 2 a body counted as 4, so the figures differ from those in the first cache.
        session->saveDocument(session->outlineState()->getNode(2).m_data.m_nodeId, "本文です", 4);
    }
    const auto changed = cacheIdentity(dir.path());
    EXPECT_NE(changed.second, first.second);
    {
        auto session = openSession(dir.path());
        EXPECT_EQ(session->outlineState()->nodeMetrics(2).ownCharCount, 4u);
    }
    // Opening and closing with no change again keeps the very file the previous close wrote.
    EXPECT_EQ(cacheIdentity(dir.path()), changed);
}

// A save whose rename is done is a save: a failed folder flush after it fails neither the open
// (the trash README) nor a temporary image, whichever of their folder flushes it strikes.
TEST(KolvaWorkspaceSessionOpen, UnflushedFolderAfterASaveFailsNothing)
{
    const std::vector<uint8_t> image = {0x89, 'P', 'N', 'G'};
    // Each round arms the nth folder flush to fail with EIO. The loop ends after the first round
    // in which the fault never struck, which means every folder flush of the open and the save has
    // been tried; the bound of 50 stops a runaway loop.
    for (uint32_t nth = 1;; ++nth) {
        ASSERT_LT(nth, 50u);
        KolvaTestTempDir dir;
        KolvaFile::setFaultForTesting(KolvaFileCall::SyncFolder, nth, EIO);
        // Captures stderr to keep logged warnings out of the test output; the captured text is
        // discarded.
        testing::internal::CaptureStderr();
        std::string error;
        KolvaMedia media;
        try {
            auto session = openSession(dir.path());
            session->saveTempImage(testGuid(7), "image/png", image);
            media = session->loadMedia(testGuid(7));
        } catch (const std::exception& e) {
            error = e.what();
        }
        testing::internal::GetCapturedStderr();
        // Read before clearFaultForTesting, so the next round starts unarmed.
        const bool struck = KolvaFile::faultStruckForTesting();
        KolvaFile::clearFaultForTesting();
        EXPECT_EQ(error, "") << "folder flush #" << nth;
        EXPECT_EQ(s_readTextFile(dir.path() / "images/trash/README.txt"), kReadme) << nth;
        EXPECT_TRUE(media.found) << nth;
        EXPECT_EQ(media.mimeType, "image/png") << nth;
        EXPECT_EQ(media.bytes, image) << nth;
        if (!struck)
            break;
    }
}

TEST(KolvaWorkspaceSessionOpen, MissingFolderIsRefusedAndNothingIsCreated)
{
    KolvaTestTempDir dir;
    const auto before = folderSnapshot(dir.path());
    EXPECT_EQ(exceptionText([&] { openSession(dir.path() / "gone"); }), "存在しない保管庫です。");
    // An unchanged snapshot shows that the refused open created nothing, not even the missing
    // folder.
    EXPECT_EQ(folderSnapshot(dir.path()), before);
}

TEST(KolvaWorkspaceSessionOpen, ExistingReadmeIsLeftAsItIs)
{
    KolvaTestTempDir dir;
    std::filesystem::create_directories(dir.path() / "images/trash");
    s_writeTextFile(dir.path() / "images/trash/README.txt", "mine");
    openSession(dir.path());
    EXPECT_EQ(s_readTextFile(dir.path() / "images/trash/README.txt"), "mine");
}

TEST(KolvaWorkspaceSessionOpen, LeftoverTemporaryImagesAreClearedButSubfoldersStay)
{
    KolvaTestTempDir dir;
    const std::filesystem::path images = dir.path() / ".Sorvandel/tmp/images";
    // The keep subfolder checks that the cleanup removes only files inside the images folder.
    std::filesystem::create_directories(images / "keep");
    s_writeTextFile(images / "a.bin", "x");
    s_writeTextFile(images / "a.mime", "image/png");
    openSession(dir.path());
    EXPECT_FALSE(std::filesystem::exists(images / "a.bin"));
    EXPECT_FALSE(std::filesystem::exists(images / "a.mime"));
    EXPECT_TRUE(std::filesystem::is_directory(images / "keep"));
}

TEST(KolvaWorkspaceSessionOpen, EmptyFolderArgumentGivesASessionInMemory)
{
    auto session = KolvaWorkspaceSession::open({}, "Sorvandel");
    EXPECT_TRUE(session->tempImagesFolder().empty());
    EXPECT_EQ(session->vault()->path(), ":memory:");
    // Committing and fetching a body work without any file on disk.
    commitBody(*session, 1, "本文", 2);
    EXPECT_EQ(session->fetchDocument(session->outlineState()->getNode(1).m_data.m_nodeId).body, "本文");
}

TEST(KolvaWorkspaceSessionLock, SecondSessionInTheSameProcessIsRefusedAndChangesNothing)
{
    KolvaTestTempDir dir;
    auto first = openSession(dir.path());
    const auto before = folderSnapshot(dir.path());
    EXPECT_EQ(exceptionText([&] { openSession(dir.path()); }), "この保管庫は既に開かれています。");
    // An unchanged snapshot shows that the refused opener neither created nor removed anything in
    // the vault.
    EXPECT_EQ(folderSnapshot(dir.path()), before);
    // The refused opener did not take the first session's journal away.
    commitBody(*first, 1, "まだ使える", 5);
    first.reset();
    // Once the first session is closed, the vault can be opened again.
    EXPECT_NO_THROW(openSession(dir.path()));
}

TEST(KolvaWorkspaceSessionLock, SecondProcessIsRefusedWhileTheFirstHoldsTheVault)
{
    KolvaTestTempDir dir;
    ChildWithVault child(dir.path(), [](const std::filesystem::path& vault) {
        // Static, so the session outlives the lambda and stays open while the child waits on the
        // release pipe. A local would close before the ready byte is sent.
        static std::unique_ptr<KolvaWorkspaceSession> held;
        held = openSession(vault);
    });
    ASSERT_TRUE(child.waitReady());
    const auto before = folderSnapshot(dir.path());
    EXPECT_EQ(exceptionText([&] { openSession(dir.path()); }), "この保管庫は既に開かれています。");
    EXPECT_EQ(folderSnapshot(dir.path()), before);
    // The refused opener in the parent left the child's journal in place.
    EXPECT_TRUE(std::filesystem::exists(journalOf(dir.path())));
    EXPECT_EQ(child.finish(), 0);
    EXPECT_NO_THROW(openSession(dir.path()));
}

TEST(KolvaWorkspaceSessionLock, LockFileThatIsASymlinkIsRefused)
{
    KolvaTestTempDir dir;
    std::filesystem::create_directories(dataFolderOf(dir.path()));
    s_writeTextFile(dir.path() / "elsewhere", "");
    std::filesystem::create_symlink(dir.path() / "elsewhere", dataFolderOf(dir.path()) / "session.lock");
    EXPECT_EQ(exceptionText([&] { openSession(dir.path()); }), "保管庫をロックできません。");
    // No database file exists, so the lock is refused before the database is created.
    EXPECT_FALSE(std::filesystem::exists(databaseOf(dir.path())));
}

TEST(KolvaWorkspaceSessionCrash, KilledSessionLeavesTheCommittedStateAndAStaleJournalThatTheNextOpenDiscards)
{
    KolvaTestTempDir dir;
    // A clean close first leaves a metrics cache that the killed session makes stale.
    openSession(dir.path());
    ASSERT_TRUE(std::filesystem::exists(dataFolderOf(dir.path()) / "metrics.cache"));
    ChildWithVault child(dir.path(), [](const std::filesystem::path& vault) {
        static std::unique_ptr<KolvaWorkspaceSession> held;
        held = openSession(vault);
        KolvaWorkspaceSession& session = *held;
        // This rename is made before the bulk below commits, so it is persisted with that commit.
        renameInMemory(*session.outlineState(), 1, "落ちる前の名前");
        commitBody(session, 2, "確定した本文", 6);
        const auto id = [&](uint32_t index) { return session.outlineState()->getNode(index).m_data.m_nodeId; };
        // Stored outside a bulk: waits in the journal, never committed.
        session.storeDocument(1, bodyDocument("保留の本文", 5), id(3), 0, 0);
        // A bulk left open when the process dies.
        KolvaBulkPersistenceGuard bulk = session.beginBulk();
        bulk.done = true;
        session.storeDocument(1, bodyDocument("開いたままの本文", 8), id(4), 0, 0);
        // Made inside the open bulk, this rename must be absent after the crash.
        renameInMemory(*session.outlineState(), 5, "落ちた後の名前");
    });
    ASSERT_TRUE(child.waitReady());
    child.kill();
    ASSERT_TRUE(std::filesystem::exists(journalOf(dir.path()))) << "the killed session left its journal";
    ASSERT_TRUE(std::filesystem::exists(dataFolderOf(dir.path()) / "metrics.cache.running"));

    auto session = openSession(dir.path());
    // The reopened journal holds no document rows: the stale journal was discarded rather than
    // replayed.
    EXPECT_EQ(session->dirtyVault()->countRows("documents"), 0u) << "the stale journal was read";
    KolvaOutlineState& outline = *session->outlineState();
    const auto id = [&](uint32_t index) { return outline.getNode(index).m_data.m_nodeId; };
    EXPECT_EQ(session->fetchDocument(id(2)).body, "確定した本文");
    EXPECT_EQ(outline.getNode(1).name(), "落ちる前の名前");
    // The figures were rebuilt from the stored counts, not taken from the stale cache.
    EXPECT_EQ(outline.nodeMetrics(2).ownCharCount, 6u);
    // Both bodies that were never committed read back empty.
    EXPECT_EQ(session->fetchDocument(id(3)).body, "");
    EXPECT_EQ(session->fetchDocument(id(4)).body, "");
    const std::filesystem::path db = databaseOf(dir.path());
    EXPECT_EQ(sqliteOut(db, "pragma integrity_check;"), "ok\n");
    EXPECT_EQ(sqliteOut(db, "select displayName from nodes where nodeId = " + blobLiteral(id(1)) + ";"),
              "落ちる前の名前\n");
    EXPECT_EQ(sqliteOut(db, "select count(*) from nodes where displayName = '落ちた後の名前';"), "0\n");
}

// ---- The character-count upgrade ----

struct UpgradeCase {
    const char* name;
    // A null pointer means no setting row is written at all, which is distinct from an empty
    // value.
    const char* storedVersion; // nullptr: no setting row
    bool recounts;
    const char* failure; // nullptr: the open succeeds
};

class KolvaWorkspaceSessionUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(KolvaWorkspaceSessionUpgrade, StoredVersionDecidesTheRecount)
{
    // Setup: a body of three characters is stored with a count of 99, the version row is removed
    // and the revision is set to 7, and then the case's version row, if any, is written.
    const UpgradeCase& c = GetParam();
    KolvaTestTempDir dir;
    GUID nodeId;
    {
        auto session = openSession(dir.path());
        KolvaOutlineState& outline = *session->outlineState();
        nodeId = outline.getNode(1).m_data.m_nodeId;
        renameInMemory(outline, 1, "小説");
        // The stored count is deliberately wrong: the current rules count 3.
        commitBody(*session, 1, "あいう", 99);
    }
    const std::filesystem::path db = databaseOf(dir.path());
    sqliteOut(db, "delete from settings where key = 'system.metrics.documentCharCountVersion';"
                  "insert or replace into settings (key, value) values ('system.metrics.revision', '7');");
    if (c.storedVersion)
        sqliteOut(db, std::string("insert into settings (key, value) values "
                                  "('system.metrics.documentCharCountVersion', '") +
                          c.storedVersion + "');");
    const std::string countQuery = "select charCount from documents where nodeId = " + blobLiteral(nodeId) + ";";

    // On a bad version the open throws, leaves no journal behind, and keeps the stored count.
    if (c.failure) {
        EXPECT_EQ(exceptionText([&] { openSession(dir.path()); }), c.failure);
        EXPECT_FALSE(std::filesystem::exists(journalOf(dir.path())));
        EXPECT_EQ(sqliteOut(db, countQuery), "99\n");
        return;
    }
    openSession(dir.path());
    const auto setting = [&](const char* key) {
        return sqliteOut(db, std::string("select value from settings where key = '") + key + "';");
    };
    // Versions 3, empty and absent trigger a recount: the count becomes 3, the version becomes 4,
    // and the revision goes from 7 to 8 because a count changed.
    if (c.recounts) {
        EXPECT_EQ(sqliteOut(db, countQuery), "3\n");
        EXPECT_EQ(setting("system.metrics.documentCharCountVersion"), "4\n");
        EXPECT_EQ(setting("system.metrics.revision"), "8\n");
    } else {
        // Versions 4 and 12 skip the recount and leave the count, the version and the revision as
        // they were.
        EXPECT_EQ(sqliteOut(db, countQuery), "99\n");
        EXPECT_EQ(setting("system.metrics.documentCharCountVersion"), std::string(c.storedVersion) + "\n");
        EXPECT_EQ(setting("system.metrics.revision"), "7\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, KolvaWorkspaceSessionUpgrade,
                         ::testing::Values(UpgradeCase{"Three", "3", true, nullptr},
                                           UpgradeCase{"Empty", "", true, nullptr},
                                           UpgradeCase{"Absent", nullptr, true, nullptr},
                                           UpgradeCase{"Four", "4", false, nullptr},
                                           UpgradeCase{"Twelve", "12", false, nullptr},
                                           UpgradeCase{"TrailingLetter", "4a", false, "文書文字数バージョン設定値が不正です。"},
                                           UpgradeCase{"LeadingBlank", " 4", false, "文書文字数バージョン設定値が不正です。"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stored count is already 3, so the recount changes no row. The version is still raised to 4,
// but the revision stays at 7.
TEST(KolvaWorkspaceSessionUpgradeRevision, RecountThatChangesNothingKeepsTheRevision)
{
    KolvaTestTempDir dir;
    {
        auto session = openSession(dir.path());
        renameInMemory(*session->outlineState(), 1, "小説");
        commitBody(*session, 1, "あいう", 3);
    }
    const std::filesystem::path db = databaseOf(dir.path());
    sqliteOut(db, "insert or replace into settings (key, value) values ('system.metrics.revision', '7');"
                  "insert or replace into settings (key, value) values ('system.metrics.documentCharCountVersion', '3');");
    openSession(dir.path());
    EXPECT_EQ(sqliteOut(db, "select value from settings where key = 'system.metrics.revision';"), "7\n");
    EXPECT_EQ(sqliteOut(db, "select value from settings where key = 'system.metrics.documentCharCountVersion';"),
              "4\n");
}

TEST(KolvaWorkspaceSessionSettings, ParseSettingUInt64AcceptsDigitsOnlyWithin64Bits)
{
    // Empty text reads as 0 and leading zeros are accepted. One past UINT64_MAX, a sign, a blank,
    // a trailing letter and an exponent each throw, with the caller's message as the text.
    EXPECT_EQ(s_parseSettingUInt64("", "bad"), 0u);
    EXPECT_EQ(s_parseSettingUInt64("0012", "bad"), 12u);
    EXPECT_EQ(s_parseSettingUInt64("18446744073709551615", "bad"), UINT64_MAX);
    for (const char* text : {"18446744073709551616", "-1", " 4", "4a", "+4", "1e3"})
        EXPECT_EQ(exceptionText([&] { s_parseSettingUInt64(text, "bad"); }), "bad") << text;
}

// A stored name of 8 KiB to 64 KiB overflowed the heap at every open (the packer put it into a
// block shorter than itself). Names around every block size, up to 300 KiB, each after a short
// one, are stored, and read back after each of three reopens.
TEST(KolvaWorkspaceSessionReopen, NamesOfAnyLengthAreReadBackAfterEveryReopen)
{
    KolvaTestTempDir dir;
    std::vector<std::pair<GUID, std::string>> names;
    {
        auto session = openSession(dir.path());
        // Every name is added as a child of the generic root.
        const uint32_t generic = session->outlineState()->genericRootNode().m_data.m_index;
        std::vector<size_t> lengths;
        // For blocks of 4 KiB to 256 KiB, doubling each time, that is 7 blocks with 3 lengths
        // each, 21 lengths in all; 300 KiB makes 22. Each long name follows a short one, giving 44
        // nodes.
        for (size_t block = 4 * 1024; block <= 256 * 1024; block *= 2) {
            for (const size_t length : {block - 1, block, block + 1})
                lengths.push_back(length);
        }
        lengths.push_back(300 * 1024);
        for (const size_t length : lengths) {
            // The fill character depends on the length, so names of neighbouring lengths also
            // differ in content. For example, 4095 % 26 = 13 gives 'n'.
            const std::string longName(length, static_cast<char>('a' + length % 26));
            for (const std::string& name : {std::string("短い"), longName}) {
                const GUID id = s_newGuid();
                session->appendChild(generic, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, id,
                                                                   false, name));
                names.emplace_back(id, name);
            }
        }
    }
    // Each reopen reads what the previous session's close left behind.
    for (int reopen = 1; reopen <= 3; ++reopen) {
        SCOPED_TRACE("reopen " + std::to_string(reopen));
        auto session = openSession(dir.path());
        KolvaOutlineState& outline = *session->outlineState();
        for (const auto& [id, name] : names) {
            const uint32_t index = outline.indexOf(id);
            ASSERT_NE(index, kNoNodeIndex);
            // The failure message streams only the size, not the name itself, which may be up to
            // 300 KiB long.
            ASSERT_EQ(outline.getNode(index).name(), name) << name.size();
        }
    }
}

} // namespace
