// The vault's searches: bodies (substring scan under three characters, trigram index from
// three), names and character counts, inside or outside a family, with paging and time limit.
#include "store/vault/KolvaVault.h"

#include "store/KolvaStoreTestSupport.h"
#include "store/vault/KolvaVaultSearch.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using kolva_test::blobLiteral;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// Two families and two revision roots. numbers() maps identifiers back to n as Data1 - 1, which
// the expected hit lists below rely on.
const GUID F1 = testGuid(1001), F2 = testGuid(1002), R1 = testGuid(2001), R2 = testGuid(2002);

// One corpus entry: node testGuid(n) with its roots, kind and name, and optionally a document.
struct Doc {
    uint32_t n;
    const GUID* family; // null: no family root
    const GUID* revision;
    uint32_t kind;
    const char* name;
    const char* body; // null: no document
    // Stored as the document's character count as given; it is not computed from body.
    int64_t charCount;
};

// Node 4 has no family, node 6 has an empty body and node 7 has no document, so each search below
// shows which of these it skips.
const Doc kCorpus[] = {
    {1, &F1, &R1, 19, "第一話", "吾輩は猫である。名前はまだ無い。", 16},
    {2, &F1, &R2, 23, "猫メモ", "猫である ABC", 8},
    {3, &F2, nullptr, 19, "焼き魚", "abc def 𩸽の塩焼き", 13},
    {4, nullptr, nullptr, 19, "迷子", "猫である", 4},
    {5, &F2, nullptr, 23, "引用", "say \"hi\" now", 12},
    {6, &F1, nullptr, 24, "空", "", 0},
    {7, &F1, nullptr, 25, "猫の部屋", nullptr, 0},
};

class KolvaVaultSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Documents are stored through the vault first, and node rows are inserted afterwards in
        // one script through the file path.
        m_vault = KolvaVault::open(dbPath());
        std::string fill;
        for (const Doc& d : kCorpus) {
            fill += "insert into nodes (nodeId, familyRootNodeId, revisionRootNodeId, type, kind, displayName, children) "
                    "values (" + blobLiteral(testGuid(d.n)) + ", " + (d.family ? blobLiteral(*d.family) : "null") + ", "
                    + (d.revision ? blobLiteral(*d.revision) : "null") + ", 2, " + std::to_string(d.kind) + ", '"
                    + d.name + "', x'');";
            if (d.body)
                m_vault->storeImportedDocument(testGuid(d.n), d.body, static_cast<uint64_t>(d.charCount), 0, 0, 0, 0);
        }
        sqliteOut(dbPath(), fill);
    }
    std::filesystem::path dbPath() const { return m_dir / "Sorvandel.db"; }
    // The rowid of node n's document, used to check the last-rowid output.
    int64_t documentRowid(uint32_t n)
    {
        return std::stoll(sqliteOut(dbPath(), "select rowid from documents where nodeId = " + blobLiteral(testGuid(n)) + ";"));
    }
    // Both overloads turn results into corpus numbers in result order.
    static std::vector<uint32_t> numbers(const std::vector<GUID>& ids)
    {
        std::vector<uint32_t> out;
        for (const GUID& id : ids)
            out.push_back(id.Data1 - 1);
        return out;
    }
    static std::vector<uint32_t> numbers(const std::vector<KolvaSearchHit>& hits)
    {
        std::vector<uint32_t> out;
        for (const KolvaSearchHit& hit : hits)
            out.push_back(hit.nodeId.Data1 - 1);
        return out;
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaVaultSearch, BodySearches)
{
    struct Case {
        const char* name;
        bool inFamily;
        const GUID* family;
        const GUID* revision;
        std::optional<uint32_t> kind;
        std::string query;
        std::vector<uint32_t> hits;
        bool rowOrdered; // lastRowId set (substring scan) or left 0 (trigram index)
    };
    // "猫で" in F1 finds nodes 1 and 2, but not 4 (no family) or 7 (no document). "abc" in F1 finds
    // node 2's "ABC" only because the index folds case, while "AB" in F2 misses node 3's "abc".
    const Case cases[] = {
        {"two characters scan, exact", true, &F1, nullptr, {}, "猫で", {1, 2}, true},
        {"two characters match case", true, &F2, nullptr, {}, "ab", {3}, true},
        {"two characters do not fold case", true, &F2, nullptr, {}, "AB", {}, true},
        {"three characters use the index and fold case", true, &F1, nullptr, {}, "abc", {2}, false},
        {"two characters of three UTF-16 units scan", true, &F2, nullptr, {}, "𩸽の", {3}, true},
        {"a double quote is searched literally", false, &F1, nullptr, {}, "y \"h", {5}, false},
        {"a lone double quote", false, &F1, nullptr, {}, "\"", {5}, true},
        {"excluding a family never matches a NULL family", false, &F2, nullptr, {}, "猫で", {1, 2}, true},
        {"excluding by the index", false, &F1, nullptr, {}, "猫である", {}, false},
        {"revision filter", true, &F1, &R1, {}, "猫で", {1}, true},
        {"kind filter", true, &F1, nullptr, 23u, "猫で", {2}, true},
        {"empty query", true, &F1, nullptr, {}, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start at values the call must overwrite: last 99, complete false, timedOut
        // true.
        uint64_t last = 99;
        bool complete = false, timedOut = true;
        const auto hits = c.inFamily ? m_vault->searchDocumentBodiesInFamily(c.query, *c.family, 10, 0, 0, &last,
                                                                            &complete, 0, &timedOut, c.revision, c.kind)
                                     : m_vault->searchDocumentBodiesExcludingFamily(c.query, *c.family, 10, 0, 0, &last,
                                                                                   &complete, c.kind);
        EXPECT_EQ(numbers(hits), c.hits);
        EXPECT_TRUE(complete);
        // Only the in-family call takes a timed-out pointer.
        if (c.inFamily) {
            EXPECT_FALSE(timedOut);
        }
        // A scan reports the rowid of its last hit and an index search reports 0. No hits also
        // gives 0.
        EXPECT_EQ(last, c.rowOrdered && !c.hits.empty() ? static_cast<uint64_t>(documentRowid(c.hits.back())) : 0u);
    }
    // A limit below 1 returns nothing.
    bool complete = false;
    // A limit of 0 still sets complete, and null last and timedOut pointers are accepted.
    EXPECT_TRUE(m_vault->searchDocumentBodiesInFamily("猫で", F1, 0, 0, 0, nullptr, &complete, 0, nullptr, nullptr, {})
                    .empty());
    EXPECT_TRUE(complete);
}

TEST_F(KolvaVaultSearch, PagingAndCompleteAtTheLimit)
{
    const GUID F3 = testGuid(1003);
    std::string fill;
    // Eleven nodes, 100..110, go into a new family F3, each with a body containing both queries.
    for (uint32_t i = 100; i < 111; ++i) {
        fill += "insert into nodes (nodeId, familyRootNodeId, type, kind, displayName, children) values ("
                + blobLiteral(testGuid(i)) + ", " + blobLiteral(F3) + ", 2, 19, '話', x'');";
        m_vault->storeDocumentBody(testGuid(i), "日本語の文" + std::to_string(i), 6);
    }
    sqliteOut(dbPath(), fill);
    // "語の" is two characters (6 bytes in UTF-8) and takes the scan, while "日本語の" is four
    // characters and takes the index. query.size() == 6 picks the first.
    for (const std::string query : {"語の", "日本語の"}) {
        SCOPED_TRACE(query);
        uint64_t last = 0;
        bool complete = true;
        auto hits = m_vault->searchDocumentBodiesInFamily(query, F3, 10, 0, 0, &last, &complete, 0, nullptr, nullptr, {});
        EXPECT_EQ(hits.size(), 10u);
        EXPECT_FALSE(complete); // 11 rows
        if (query.size() == 6) {
            // The short form continues after the last rowid.
            hits = m_vault->searchDocumentBodiesInFamily(query, F3, 10, 0, static_cast<int64_t>(last), &last, &complete,
                                                         0, nullptr, nullptr, {});
            // After the rowid of the tenth hit, only node 110 is left.
            EXPECT_EQ(numbers(hits), (std::vector<uint32_t>{110}));
        } else {
            // The index form continues by offset.
            hits = m_vault->searchDocumentBodiesInFamily(query, F3, 10, 10, 0, &last, &complete, 0, nullptr, nullptr, {});
            // Offset 10 into 11 matching rows leaves one.
            EXPECT_EQ(hits.size(), 1u);
        }
        EXPECT_TRUE(complete);
        // Exactly as many rows as the limit: complete.
        hits = m_vault->searchDocumentBodiesInFamily(query, F3, 11, 0, 0, &last, &complete, 0, nullptr, nullptr, {});
        EXPECT_EQ(hits.size(), 11u);
        EXPECT_TRUE(complete);
        // Without a complete pointer no extra row is asked for.
        hits = m_vault->searchDocumentBodiesInFamily(query, F3, 10, 0, -5, nullptr, nullptr, 0, nullptr, nullptr, {});
        // With no complete pointer and a negative after-rowid, the first ten rows still come back.
        EXPECT_EQ(hits.size(), 10u);
    }
}

TEST_F(KolvaVaultSearch, NameSearches)
{
    uint64_t last = 0;
    bool complete = false;
    // In F1, "猫" appears in the names of nodes 2 and 7; node 1's name lacks it.
    auto hits = m_vault->searchNodeDisplayNamesInFamily("猫", F1, 10, 0, &last, &complete, nullptr, {});
    EXPECT_EQ(numbers(hits), (std::vector<uint32_t>{2, 7}));
    EXPECT_EQ(hits[0].charCount, 8u);
    EXPECT_EQ(hits[1].charCount, 0u); // a folder without a document
    EXPECT_TRUE(complete);
    EXPECT_GT(last, 0u);

    // With limit 1, the first page holds only node 2 and complete turns false. Continuing after
    // the reported last gives node 7.
    hits = m_vault->searchNodeDisplayNamesInFamily("猫", F1, 1, 0, &last, &complete, nullptr, {});
    EXPECT_EQ(numbers(hits), (std::vector<uint32_t>{2}));
    EXPECT_FALSE(complete);
    hits = m_vault->searchNodeDisplayNamesInFamily("猫", F1, 1, static_cast<int64_t>(last), &last, &complete, nullptr, {});
    EXPECT_EQ(numbers(hits), (std::vector<uint32_t>{7}));
    EXPECT_TRUE(complete);

    // Node 4 is the only name with "迷" and it has no family, so excluding F1 does not find it.
    EXPECT_EQ(numbers(m_vault->searchNodeDisplayNamesExcludingFamily("迷", F1, 10, 0, nullptr, nullptr, {})),
              std::vector<uint32_t>{});
    // With the kind-19 filter, this finds node 3 in F2.
    EXPECT_EQ(numbers(m_vault->searchNodeDisplayNamesExcludingFamily("焼", F1, 10, 0, nullptr, nullptr, 19u)),
              (std::vector<uint32_t>{3}));
    // Node 1's name has "話", but its revision root is R1, not R2.
    EXPECT_EQ(numbers(m_vault->searchNodeDisplayNamesInFamily("話", F1, 10, 0, nullptr, nullptr, &R2, {})),
              std::vector<uint32_t>{});
    EXPECT_TRUE(m_vault->searchNodeDisplayNamesInFamily("", F1, 10, 0, nullptr, nullptr, nullptr, {}).empty());
}

TEST_F(KolvaVaultSearch, CharCountSearches)
{
    struct Case {
        uint32_t op;
        int64_t value;
        std::vector<uint32_t> inF1;
    };
    // F1's nodes with documents have counts 16 (node 1), 8 (node 2) and 0 (node 6). With value 8,
    // operator 0 returns 16 and 8 and operator 1 returns 8 and 0. Operator 2 with 0 returns only
    // node 6, and operator 0 with 0 returns all three. Node 7 never appears.
    for (const Case& c : {Case{0, 8, {1, 2}}, Case{1, 8, {2, 6}}, Case{2, 0, {6}}, Case{0, 0, {1, 2, 6}}}) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(numbers(m_vault->searchDocumentCharCountsInFamily(c.op, c.value, F1, 10, 0, nullptr, nullptr, nullptr,
                                                                    {})),
                  c.inF1);
    }
    // Outside F1, operator 0 with value 1 finds nodes 3 (13) and 5 (12), but not node 4 (count 4),
    // which has no family.
    const auto hits = m_vault->searchDocumentCharCountsExcludingFamily(0, 1, F1, 10, 0, nullptr, nullptr, {});
    EXPECT_EQ(numbers(hits), (std::vector<uint32_t>{3, 5})); // the document without a family is never found
    EXPECT_EQ(hits[0].charCount, 13u);

    // A negative value and operator 3 are each rejected with their own message.
    EXPECT_EQ(runtimeErrorText([&] { m_vault->searchDocumentCharCountsInFamily(0, -1, F1, 10, 0, nullptr, nullptr, nullptr, {}); }),
              "invalid document char count search value");
    EXPECT_EQ(runtimeErrorText([&] { m_vault->searchDocumentCharCountsExcludingFamily(3, 1, F1, 10, 0, nullptr, nullptr, {}); }),
              "invalid document char count search operator");
    // A limit of 0 returns nothing before either check.
    EXPECT_TRUE(m_vault->searchDocumentCharCountsInFamily(3, -1, F1, 0, 0, nullptr, nullptr, nullptr, {}).empty());
    EXPECT_TRUE(m_vault->searchDocumentCharCountsExcludingFamily(3, -1, F1, 0, 0, nullptr, nullptr, {}).empty());
}

TEST(KolvaVaultSearchDeadline, ProgressHandlerFiresOnlyAtItsDeadline)
{
    // SQLite stops a statement when its progress handler returns nonzero. A null context and a
    // default deadline both return 0 here, so they never interrupt.
    EXPECT_EQ(s_searchProgressHandler(nullptr), 0);
    KolvaSearchDeadline none;
    EXPECT_EQ(s_searchProgressHandler(&none), 0);
    // A deadline 60000 ticks after now does not fire. A deadline of tick 1 is already past, so the
    // handler returns 1 and records that it fired.
    KolvaSearchDeadline later{s_searchTickCount() + 60000, false};
    EXPECT_EQ(s_searchProgressHandler(&later), 0);
    EXPECT_FALSE(later.fired);
    KolvaSearchDeadline past{1, false};
    EXPECT_EQ(s_searchProgressHandler(&past), 1);
    EXPECT_TRUE(past.fired);
}

class KolvaVaultLargeSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The identifiers are printf('%016d', i) cast to blob, 16 bytes of decimal digits, and
        // printf('%.*c', 4000, 'あ') repeats that one character 4000 times.
        m_vault = KolvaVault::open(m_dir / "Sorvandel.db");
        // 3000 documents of 4000 characters in one family: a scan that takes many milliseconds.
        sqliteOut(m_dir / "Sorvandel.db",
                  "with recursive c(i) as (select 1 union all select i + 1 from c where i < 3000) "
                  "insert into nodes (nodeId, familyRootNodeId, type, kind, displayName, children) "
                  "select cast(printf('%016d', i) as blob), " + blobLiteral(kFamily) + ", 2, 19, 'n', x'' from c;"
                  "with recursive c(i) as (select 1 union all select i + 1 from c where i < 3000) "
                  "insert into documents (nodeId, charCount, body) "
                  "select cast(printf('%016d', i) as blob), 4000, printf('%.*c', 4000, 'あ') from c;");
    }
    // static inline lets the in-class initializer call testGuid.
    static inline const GUID kFamily = testGuid(77);
    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaVaultLargeSearch, TimeLimitEndsTheSearchAndLeavesNoHandler)
{
    // A query that matches nothing forces a scan over all 3000 bodies, so a time limit of 1 runs
    // out first: no hits, timedOut set and complete false.
    uint64_t last = 0;
    bool complete = true, timedOut = false;
    const auto hits = m_vault->searchDocumentBodiesInFamily("zz", kFamily, 10, 0, 0, &last, &complete, 1, &timedOut,
                                                            nullptr, {});
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(complete);

    // Nothing is left behind on either connection: the same scan without a limit runs to its end.
    const auto again = m_vault->searchDocumentBodiesInFamily("zz", kFamily, 10, 0, 0, &last, &complete, 0, &timedOut,
                                                             nullptr, {});
    // A time limit of 0 applies no limit here, so the same scan finishes.
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(complete);
    EXPECT_FALSE(timedOut);
    // This reads every body on the vault's connection and returns SQLITE_OK rather than an
    // interrupt, so no expired handler stayed installed on it.
    EXPECT_EQ(sqlite3_exec(m_vault->connection(), "select count(*) from documents where instr(body, 'zz') > 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
}

// The commit is made while the search's statement is held at one of its steps, so it
// certainly falls inside the search.
std::atomic<bool> g_searchHeld{false};
// Shared between the search thread's step hook and the test thread, which both read and write
// them.
std::atomic<bool> g_searchReleased{false};

TEST_F(KolvaVaultLargeSearch, CommitDuringALongSearchSucceeds)
{
    g_searchHeld = false;
    g_searchReleased = false;
    // The first step to run sets held, then waits until the test releases it, bounded by
    // kTestWaitLimit. exchange makes every later step return at once.
    s_setSearchStepHookForTesting([] {
        if (g_searchHeld.exchange(true))
            return;
        const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
        while (!g_searchReleased && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    bool complete = false, timedOut = true;
    // The search runs on its own thread with a time limit of 60000, so the hold does not time it
    // out.
    std::thread search([&] {
        m_vault->searchDocumentBodiesInFamily("zz", kFamily, 10, 0, 0, nullptr, &complete, 60000, &timedOut, nullptr, {});
    });
    const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
    // Waits, again bounded, until the hook reports the search is held.
    while (!g_searchHeld && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(g_searchHeld.load()) << "the search never reached a step";
    {
        // The commit goes through the vault's transaction while the search's statement is paused
        // mid-scan.
        KolvaVault::Transaction transaction(*m_vault);
        m_vault->storeDocumentBody(testGuid(5), "新しい文書", 5);
        transaction.commit();
    }
    // Release first, then join before removing the hook, so the hook is not cleared while the
    // search can still call it.
    g_searchReleased = true;
    search.join();
    s_setSearchStepHookForTesting(nullptr);
    // The held search still finishes without a timeout, and the committed body reads back.
    EXPECT_TRUE(complete);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(m_vault->fetchDocument(testGuid(5)).body, "新しい文書");
}

} // namespace
