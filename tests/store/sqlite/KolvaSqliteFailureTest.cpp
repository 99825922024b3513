// The vault's and the journal's failures as the user reads them, each made real on real files:
// the store's own words stay and the cause SQLite's result code names follows them in Japanese
// (a disk I/O error, a busy database, a damaged file, a missing folder). SQLite's English message
// never stands alone.
#include "store/sqlite/KolvaSqliteFailure.h"

#include "store/journal/KolvaDirtyVault.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaSqliteFaultVfs.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using kolva_test::runtimeErrorText;
using kolva_test::SqliteFaultCall;
using kolva_test::SqliteFaultMode;
using kolva_test::SqliteFaultVfs;

const GUID kNode = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

struct FailureCase {
    const char* name;
    // Makes the failure happen in folder and returns what was raised.
    std::function<std::string(const fs::path& folder)> fail;
    const char* expected;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// A document store whose write of the vault file fails at the commit (the WAL is written then).
std::string s_storeWithFailingWrite(const fs::path& folder)
{
    SqliteFaultVfs vfs;
    auto vault = KolvaVault::open(folder / "Sorvandel.db");
    vfs.arm("Sorvandel.db", SqliteFaultCall::Write, 1, SqliteFaultMode::FromThenOn);
    return runtimeErrorText([&] { vault->storeDocumentBody(kNode, "本文", 2); });
}

// The journal's commit when its file refuses writes from the commit on.
std::string s_journalCommitWithFailingWrite(const fs::path& folder)
{
    SqliteFaultVfs vfs;
    auto dirty = KolvaDirtyVault::open(folder / "dirty.db");
    return runtimeErrorText([&] {
        KolvaDirtyVault::Transaction transaction(*dirty);
        dirty->exec("insert into deleteNodes values (x'01');");
        vfs.arm("dirty.db", SqliteFaultCall::Write, 1, SqliteFaultMode::FromThenOn);
        transaction.commit();
    });
}

// Another connection holds the write lock while the vault begins its transaction.
std::string s_beginWhileAnotherWrites(const fs::path& folder)
{
    auto vault = KolvaVault::open(folder / "Sorvandel.db");
    KolvaSqliteConnection other;
    if (s_openSqliteExisting(folder / "Sorvandel.db", other) != SQLITE_OK)
        return "the second connection did not open";
    s_execSql(other.get(), "begin immediate;", nullptr);
    return runtimeErrorText([&] { KolvaVault::Transaction transaction(*vault); });
}

std::string s_openNoDatabase(const fs::path& folder)
{
    s_writeTextFile(folder / "Sorvandel.db", std::string(8192, 'x'));
    return runtimeErrorText([&] { KolvaVault::open(folder / "Sorvandel.db"); });
}

const FailureCase kCases[] = {
    {"VaultCommitOnAFailingDisk", s_storeWithFailingWrite, "commit failed\n\n原因：ディスクの読み書きに失敗しました。"},
    {"JournalCommitOnAFailingDisk", s_journalCommitWithFailingWrite,
     "dirty commit failed\n\n原因：ディスクの読み書きに失敗しました。"},
    {"BeginWhileAnotherConnectionWrites", s_beginWhileAnotherWrites,
     "transaction failed\n\n原因：データベースが他の処理で使用中です。"},
    {"VaultOpenOfAFileThatIsNoDatabase", s_openNoDatabase,
     "file is not a database\n\n原因：データベースファイルが破損しています。"},
    {"VaultOpenInAMissingFolder",
     [](const fs::path& folder) {
         return runtimeErrorText([&] { KolvaVault::open(folder / "missing" / "Sorvandel.db"); });
     },
     "invalid DB path!!\n\n原因：ファイルまたはフォルダーが見つかりません。"},
    {"JournalOpenInAMissingFolder",
     [](const fs::path& folder) {
         return runtimeErrorText([&] { KolvaDirtyVault::open(folder / "missing" / "dirty.db"); });
     },
     "open dirty vault failed\n\n原因：ファイルまたはフォルダーが見つかりません。"},
};

class KolvaSqliteFailureTest : public ::testing::TestWithParam<FailureCase> {
protected:
    KolvaTestTempDir m_dir;
};

TEST_P(KolvaSqliteFailureTest, StoreWordsAreFollowedByTheJapaneseCause)
{
    testing::internal::CaptureStderr();
    const std::string raised = GetParam().fail(m_dir.path());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(raised, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(RealFailures, KolvaSqliteFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure the caller cannot name a code for takes the connection's last one; a code that
// belongs to another failure than the connection's last is not refined by it, and without any
// failure the words stand alone.
TEST(KolvaSqliteFailure, CauseBelongsToTheFailureAtHand)
{
    KolvaSqliteConnection db;
    ASSERT_EQ(s_openSqliteMemory(KolvaSchemaTrust::Untrusted, db), SQLITE_OK);
    EXPECT_EQ(s_sqliteFailureText("step failed", db.get(), SQLITE_OK), "step failed");
    ASSERT_NE(sqlite3_exec(db.get(), "select * from missing;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(s_sqliteFailureText("step failed", db.get(), SQLITE_OK),
              "step failed\n\n原因：予期しないデータベースのエラーが発生しました（SQLite のエラー番号 1）。");
    EXPECT_EQ(s_sqliteFailureText("commit failed", db.get(), SQLITE_FULL),
              "commit failed\n\n原因：ディスクの空き容量が足りません。");
    EXPECT_EQ(s_sqliteFailureText("step failed", nullptr, SQLITE_DONE), "step failed");
}

} // namespace
