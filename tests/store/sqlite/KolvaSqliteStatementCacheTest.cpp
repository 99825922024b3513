// Statements kept per connection between uses: what a reused statement must look like, texts
// in use twice at once, schema changes, and closing a connection that still has statements.
#include "store/sqlite/KolvaSqliteStatementCache.h"

#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSelectAll = "select x from t order by x;";

class KolvaSqliteStatementCacheDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_openSqliteReadWrite(m_dir / "cache.db", KolvaSchemaTrust::Untrusted, m_db), SQLITE_OK);
        s_execSql(m_db.get(), "create table t (x integer); insert into t values (1), (2), (3);", nullptr);
    }
    KolvaSqliteStatement statement(const char* sql)
    {
        return KolvaSqliteStatement(m_db, sql, "prepare failed", "step failed");
    }
    size_t idleCount() const { return m_db.statementCache()->idleCount(); }
    std::vector<int64_t> readAll(KolvaSqliteStatement& stmt)
    {
        std::vector<int64_t> rows;
        while (stmt.stepRow())
            rows.push_back(stmt.columnInt64(0));
        return rows;
    }

    KolvaTestTempDir m_dir;
    KolvaSqliteConnection m_db;
};

// A statement given back half-read and with a value bound comes back as a fresh one would:
// from its first row, with no binding, and holding no read lock that blocks another writer.
TEST_F(KolvaSqliteStatementCacheDb, ReusedStatementStartsFreshAndHoldsNoLock)
{
    sqlite3_stmt* first = nullptr;
    {
        auto stmt = statement(kSelectAll);
        first = stmt.get();
        ASSERT_TRUE(stmt.stepRow());
        EXPECT_EQ(stmt.columnInt64(0), 1);
    }
    EXPECT_EQ(idleCount(), 1u);

    KolvaSqliteConnection other;
    ASSERT_EQ(s_openSqliteReadWrite(m_dir / "cache.db", KolvaSchemaTrust::Untrusted, other), SQLITE_OK);
    s_execSql(other.get(), "insert into t values (4);", "write beside an idle statement failed");

    auto again = statement(kSelectAll);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(readAll(again), (std::vector<int64_t>{1, 2, 3, 4}));

    {
        auto bound = statement("select ?1;");
        bound.bindInt64(1, 42);
        ASSERT_TRUE(bound.stepRow());
        EXPECT_EQ(bound.columnInt64(0), 42);
    }
    auto unbound = statement("select ?1;");
    ASSERT_TRUE(unbound.stepRow());
    EXPECT_TRUE(unbound.isNull(0));
}

// A row loop that runs the same text again inside itself gets a second statement; both read
// the whole table and both are kept afterwards.
TEST_F(KolvaSqliteStatementCacheDb, SameTextInUseTwiceGetsTwoStatements)
{
    std::vector<std::pair<int64_t, int64_t>> pairs;
    {
        auto outer = statement(kSelectAll);
        while (outer.stepRow()) {
            auto inner = statement(kSelectAll);
            EXPECT_NE(inner.get(), outer.get());
            for (int64_t x : readAll(inner))
                pairs.emplace_back(outer.columnInt64(0), x);
        }
    }
    EXPECT_EQ(pairs.size(), 9u);
    EXPECT_EQ(pairs.front(), (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(pairs.back(), (std::pair<int64_t, int64_t>{3, 3}));
    EXPECT_EQ(idleCount(), 2u);

    auto a = statement(kSelectAll);
    auto b = statement(kSelectAll);
    auto c = statement(kSelectAll);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(idleCount(), 0u);
    EXPECT_EQ(readAll(c), (std::vector<int64_t>{1, 2, 3}));
}

// A kept statement follows schema changes as a fresh one would: a dropped table fails (at the
// step at the latest, never with rows of the old table), a changed one shows its new columns.
TEST_F(KolvaSqliteStatementCacheDb, KeptStatementFollowsSchemaChanges)
{
    s_execSql(m_db.get(), "create table s (a integer); insert into s values (7);", nullptr);
    { auto stmt = statement("select * from s;"); }
    s_execSql(m_db.get(), "drop table s;", nullptr);
    EXPECT_THROW(
        {
            auto stmt = statement("select * from s;");
            stmt.stepRow();
        },
        std::runtime_error);

    s_execSql(m_db.get(), "create table s (a integer, b integer); insert into s values (1, 2);", nullptr);
    { auto stmt = statement("select * from s;"); }
    s_execSql(m_db.get(), "drop table s; create table s (a integer, b integer, c integer);"
                          "insert into s values (1, 2, 3);", nullptr);
    auto stmt = statement("select * from s;");
    ASSERT_TRUE(stmt.stepRow());
    EXPECT_EQ(sqlite3_column_count(stmt.get()), 3);
    EXPECT_EQ(stmt.columnInt64(2), 3);
}

// Texts that cannot be found again are finalized, and the cache stays bounded.
TEST_F(KolvaSqliteStatementCacheDb, KeepsOnlyWholeStatementsAndAtMostTheLimit)
{
    { auto stmt = statement("select 1; select 2;"); }
    EXPECT_EQ(idleCount(), 0u);

    for (size_t i = 0; i < KolvaSqliteStatementCache::kMaxIdle + 10; ++i) {
        const std::string sql = "select " + std::to_string(i) + ";";
        auto stmt = statement(sql.c_str());
        ASSERT_TRUE(stmt.stepRow());
        EXPECT_EQ(stmt.columnInt64(0), static_cast<int64_t>(i));
    }
    EXPECT_EQ(idleCount(), KolvaSqliteStatementCache::kMaxIdle);
}

// Closing a connection finalizes what it kept, and a statement still in use when it closes is
// finalized when its user ends: afterwards SQLite holds no memory for the connection at all.
TEST(KolvaSqliteStatementCache, ClosingFreesKeptStatementsAndOnesStillInUse)
{
    KolvaTestTempDir dir;
    const auto cycle = [&](bool holdOneOpen) {
        KolvaSqliteConnection db;
        ASSERT_EQ(s_openSqliteReadWrite(dir / "close.db", KolvaSchemaTrust::Untrusted, db), SQLITE_OK);
        s_execSql(db.get(), "create table if not exists t (x integer); insert into t values (1);", nullptr);
        for (const char* sql : {"select count(*) from t;", "select x from t;", "select ?1;"})
            KolvaSqliteStatement(db, sql, "prepare failed", "step failed").stepRow();
        KolvaSqliteStatement held;
        if (holdOneOpen) {
            held = KolvaSqliteStatement(db, "select x from t;", "prepare failed", "step failed");
            ASSERT_TRUE(held.stepRow());
        }
        const std::shared_ptr<KolvaSqliteStatementCache> cache = db.statementCache();
        EXPECT_GE(cache->idleCount(), 2u);
        db.reset();
        EXPECT_FALSE(db.statementCache());
        EXPECT_EQ(cache->idleCount(), 0u);
        if (holdOneOpen) {
            held.finalize();
            EXPECT_EQ(cache->idleCount(), 0u);
        }
    };
    cycle(false); // SQLite's own first-use allocations
    const sqlite3_int64 baseline = sqlite3_memory_used();
    cycle(false);
    EXPECT_EQ(sqlite3_memory_used(), baseline);
    cycle(true);
    EXPECT_EQ(sqlite3_memory_used(), baseline);
}

// The cache moves with its connection: a statement in use while the connection moves comes back
// to the connection's new owner and is reused there; one in use while its connection is
// replaced by another is finalized, and the new connection's cache never sees it.
TEST_F(KolvaSqliteStatementCacheDb, CacheMovesWithItsConnection)
{
    sqlite3_stmt* first = nullptr;
    KolvaSqliteConnection moved;
    {
        auto stmt = statement(kSelectAll);
        first = stmt.get();
        ASSERT_TRUE(stmt.stepRow());
        moved = std::move(m_db);
        EXPECT_FALSE(m_db.statementCache());
    }
    EXPECT_EQ(moved.statementCache()->idleCount(), 1u);
    auto again = KolvaSqliteStatement(moved, kSelectAll, "prepare failed", "step failed");
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(readAll(again), (std::vector<int64_t>{1, 2, 3}));

    KolvaSqliteConnection other;
    ASSERT_EQ(s_openSqliteReadWrite(m_dir / "cache.db", KolvaSchemaTrust::Untrusted, other), SQLITE_OK);
    const std::shared_ptr<KolvaSqliteStatementCache> replacedCache = moved.statementCache();
    moved = std::move(other);
    EXPECT_NE(moved.statementCache(), replacedCache);
    again.finalize();
    EXPECT_EQ(replacedCache->idleCount(), 0u);
    EXPECT_EQ(moved.statementCache()->idleCount(), 0u);
    auto fresh = KolvaSqliteStatement(moved, kSelectAll, "prepare failed", "step failed");
    EXPECT_EQ(readAll(fresh), (std::vector<int64_t>{1, 2, 3}));
}

// Statements of one connection taken and given back from several threads at once.
TEST_F(KolvaSqliteStatementCacheDb, ThreadsShareOneConnectionsCache)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                try {
                    auto stmt = statement("select ?1 + count(*) from t;");
                    stmt.bindInt64(1, t * 1000 + i);
                    if (!stmt.stepRow() || stmt.columnInt64(0) != t * 1000 + i + 3)
                        ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(idleCount(), 4u);
}

} // namespace
