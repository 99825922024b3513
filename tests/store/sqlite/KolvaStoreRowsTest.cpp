// The statement routines shared by the vault and the journal.
#include "store/sqlite/KolvaStoreRows.h"

#include "store/journal/KolvaDirtyVault.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using kolva_test::testGuid;

// The expected texts show the rule: the string is wrapped in double quotes and each double quote
// inside it is doubled, so `a"b` becomes `"a""b"`. An empty string still becomes a quoted empty
// phrase, and words such as OR stay inside the quotes as plain text to match.
TEST(KolvaStoreRows, QuotesFtsStringsLiterally)
{
    EXPECT_EQ(s_quoteFtsString("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(s_quoteFtsString(""), "\"\"");
    // Two quotes become six: each inner quote is doubled, which gives four, and the wrapping adds
    // two more.
    EXPECT_EQ(s_quoteFtsString("\"\""), "\"\"\"\"\"\"");
    EXPECT_EQ(s_quoteFtsString("猫 OR 犬"), "\"猫 OR 犬\"");
}

// An in-memory table with a blob id and a count; rows read back in rowid order, which is the order
// they were inserted.
class KolvaStoreRowsDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_openSqliteMemory(KolvaSchemaTrust::Untrusted, m_db), SQLITE_OK);
        s_execSql(m_db.get(), "create table t (id blob, n integer);", nullptr);
    }
    void insert(const std::string& id, int n)
    {
        // The id is spliced in as raw SQL, so callers pass a blob literal, null or an SQL
        // expression such as randomblob(17).
        s_execSql(m_db.get(), ("insert into t values (" + id + ", " + std::to_string(n) + ");").c_str(), nullptr);
    }
    KolvaSqliteStatement select()
    {
        return KolvaSqliteStatement(m_db, "select rowid, id, n from t order by rowid;", "prepare x failed",
                                    "step x failed");
    }
    KolvaSqliteConnection m_db;
};

TEST_F(KolvaStoreRowsDb, CollectsAtMostLimitRowsAndTellsWhetherMoreExist)
{
    for (int i = 0; i < 3; ++i)
        insert(kolva_test::blobLiteral(testGuid(i)), i * 10);
    // Each case gives a limit, the rows it should collect, the last rowid reported and whether the
    // table was read to its end.
    struct Case {
        uint32_t limit;
        size_t rows;
        int64_t lastRowId;
        bool exhausted;
    };
    // Three rows have rowids 1 to 3. A limit of 2 stops at rowid 2 with more left. Limits of 3 and
    // 10 read every row and report the end. A limit of 0 behaves like no limit and also reads all
    // three rows.
    for (const Case& c : {Case{2, 2, 2, false}, Case{3, 3, 3, true}, Case{0, 3, 3, true}, Case{10, 3, 3, true}}) {
        SCOPED_TRACE(c.limit);
        auto stmt = select();
        int64_t last = 0;
        // Seeded with the opposite of the expected answer, so the check proves the routine wrote
        // it.
        bool exhausted = !c.exhausted;
        const auto rows = s_collectNodeCharCountRows(stmt, c.limit, &last, &exhausted, "step x failed", "bad id");
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(last, c.lastRowId);
        EXPECT_EQ(exhausted, c.exhausted);
        // Every case collects at least two rows, so rows[1] is always there; its count was stored
        // as 1 * 10.
        EXPECT_EQ(rows[1].nodeId, testGuid(1));
        EXPECT_EQ(rows[1].charCount, 10);
    }
}

TEST_F(KolvaStoreRowsDb, IdentifierColumnsMustHoldSixteenBytes)
{
    // The ids are two bytes, NULL and seventeen bytes. Each must raise the caller's own message,
    // never a partial row.
    for (const char* bad : {"x'0102'", "null", "randomblob(17)"}) {
        SCOPED_TRACE(bad);
        s_execSql(m_db.get(), "delete from t;", nullptr);
        insert(bad, 1);
        auto stmt = select();
        try {
            // Both out-parameters are null here, so the routine must accept having no place to
            // report the last rowid or the end.
            s_collectNodeCharCountRows(stmt, 5, nullptr, nullptr, "step x failed", "bad id");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bad id");
        }
    }
}

// GUID{} is bound as SQL NULL and any other GUID as its sixteen bytes; the same prepared insert
// runs twice.
TEST_F(KolvaStoreRowsDb, ZeroGuidBindsAsNull)
{
    KolvaSqliteStatement insertRow(m_db, "insert into t values (?, 0);", "prepare failed", "step failed");
    insertRow.bindGuidOrNull(1, GUID{});
    insertRow.stepDone();
    // rebind is called between the two runs so that the second stepDone executes the insert again
    // with the new value.
    insertRow.rebind();
    insertRow.bindGuidOrNull(1, testGuid(5));
    insertRow.stepDone();
    // The first row's id is NULL, which gives 1; the second row's id is sixteen bytes long.
    auto stmt = KolvaSqliteStatement(m_db, "select id is null, length(id) from t order by rowid;", "p", "s");
    ASSERT_TRUE(stmt.stepRow());
    EXPECT_EQ(stmt.columnInt64(0), 1);
    ASSERT_TRUE(stmt.stepRow());
    EXPECT_EQ(stmt.columnInt64(1), 16);
    // Only the non-null row is read back, and it must decode to the same GUID through columnGuid.
    auto ids = KolvaSqliteStatement(m_db, "select id from t where id is not null;", "p", "s");
    ASSERT_TRUE(ids.stepRow());
    EXPECT_EQ(ids.columnGuid(0, "bad"), testGuid(5));
}

// The same stored metrics row reads as the same record whichever path reads it: the journal's
// row reader (the flush), the journal's batch read and the vault's batch read (the metrics views).
// An empty stored marker once read as empty on one path and as the default on the others.
TEST(KolvaStoreRows, EveryReadOfAStoredMetricsRowDecodesItAlike)
{
    struct Case {
        const char* name;
        std::string storedMarker;
        std::string readMarker;
    };
    // Default-constructed, it supplies the marker that an empty stored marker must read as.
    const KolvaManuscriptMetricsBatchRow defaults;
    const Case cases[] = {
        {"empty marker keeps the default", "", defaults.sceneChangeMarker},
        {"own marker", "◇◇", "◇◇"},
        {"default marker", "＊＊＊＊", "＊＊＊＊"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KolvaTestTempDir dir;
        // Both stores live in one temporary folder, and each gets the same figures through its own
        // write.
        const std::unique_ptr<KolvaDirtyVault> journal = KolvaDirtyVault::open(dir / "dirty.db");
        const std::unique_ptr<KolvaVault> vault = KolvaVault::open(dir / "Sorvandel.db");
        KolvaWritingMetrics stored;
        stored.nodeId = testGuid(3);
        stored.totalCharCount = 120;
        stored.dialogueCharCount = 40;
        stored.sceneCount = 4;
        stored.hardSceneChangeCount = 2;
        stored.softSceneChangeCount = 1;
        stored.parserVersion = 5;
        stored.sceneChangeMarker = c.storedMarker;
        stored.softSceneChangeLines = 3;
        journal->storeWritingMetrics(stored);
        vault->storeWritingMetrics(stored.nodeId, stored.totalCharCount, stored.dialogueCharCount, stored.sceneCount,
                                   stored.hardSceneChangeCount, stored.softSceneChangeCount, stored.parserVersion,
                                   stored.sceneChangeMarker, stored.softSceneChangeLines);

        // The journal's row reader path must return exactly the one stored row.
        const auto single = journal->fetchWritingMetricsBatch(0);
        ASSERT_EQ(single.rows.size(), 1u);
        const auto journalBatch = journal->fetchManuscriptMetricsBatch({stored.nodeId});
        const auto vaultBatch = vault->fetchManuscriptMetricsBatch({stored.nodeId});
        ASSERT_EQ(journalBatch.size(), 1u);
        ASSERT_EQ(vaultBatch.size(), 1u);

        const KolvaWritingMetrics& row = single.rows[0];
        // The compared fields are gathered into one tuple, so a single comparison covers every
        // figure and the marker on all three paths. The node id is left out.
        const auto figures = [](const auto& r) {
            return std::make_tuple(r.totalCharCount, r.dialogueCharCount, r.sceneCount, r.hardSceneChangeCount,
                                   r.softSceneChangeCount, r.parserVersion, r.sceneChangeMarker,
                                   r.softSceneChangeLines);
        };
        // These are the stored values written out again; only the marker comes from the case.
        const auto expected = std::make_tuple(uint64_t{120}, uint64_t{40}, uint64_t{4}, uint64_t{2}, uint64_t{1},
                                              uint32_t{5}, c.readMarker, uint32_t{3});
        EXPECT_EQ(figures(row), expected) << "journal row reader";
        EXPECT_EQ(figures(journalBatch[0]), expected) << "journal batch read";
        EXPECT_EQ(figures(vaultBatch[0]), expected) << "vault batch read";
        // A row that was found must be flagged as having metrics on both batch paths.
        EXPECT_TRUE(journalBatch[0].hasMetrics);
        EXPECT_TRUE(vaultBatch[0].hasMetrics);
    }
}

} // namespace
