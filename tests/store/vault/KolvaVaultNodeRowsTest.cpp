// Node rows: the encoding of one row, the multi-row upserts, paged loading and the rebuilt
// parent and link indices; family roots and node deletion on the same rows.
#include "store/vault/KolvaVault.h"

#include "model/outline/KolvaOutlineNodeRows.h"

#include "platform/KolvaTime.h"
#include "store/sqlite/KolvaStoreRows.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sqlite3.h>

namespace {

using kolva_test::blobLiteral;
using kolva_test::hexOf;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;
using NodeSlots = std::vector<KolvaOutlineState::NodeSlot>;

// All bits set. The loaded outline uses this value for "no parent" and "no link", as the checks on
// roots and unlinked nodes below expect.
constexpr uint32_t kNone = ~0u;

// Counts executions of the statements whose text starts with `prefix`, by their text.
struct PrefixLog {
    // Only statements whose unexpanded text begins with this exact prefix are kept, compared
    // case-sensitively. So "BEGIN" and "insert into nodes" must match the text the vault prepares.
    explicit PrefixLog(std::string p) : prefix(std::move(p)) {}
    std::string prefix;
    std::vector<std::string> statements;

    // sqlite3_trace_v2 keeps one callback per connection, so a later attach on the same connection
    // replaces this one and this log stops recording. The object must outlive its attachment,
    // because the callback dereferences the this pointer passed as context.
    void attach(sqlite3* db)
    {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void* p, void*) -> int {
                auto* self = static_cast<PrefixLog*>(ctx);
                // sqlite3_sql returns the text as prepared, with its "?" placeholders left in
                // place, which is what tuplesPerStatement counts. The expanded text in the fourth
                // callback argument would hold bound values instead.
                std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
                // A starts-with test: rfind from position 0 can only match at the very start.
                if (sql.rfind(self->prefix, 0) == 0)
                    self->statements.push_back(std::move(sql));
                return 0;
            },
            this);
    }
    // Rows carried by each traced insert: the number of row tuples in its text.
    std::vector<size_t> tuplesPerStatement() const
    {
        // Counts "(?, ?" occurrences, each search starting one character past the previous hit.
        // For "insert into nodes ... values (?, ?, ?), (?, ?, ?)" it finds two. This relies on
        // every row tuple opening with at least two placeholders.
        std::vector<size_t> tuples;
        for (const std::string& sql : statements) {
            size_t n = 0;
            for (size_t at = sql.find("(?, ?"); at != std::string::npos; at = sql.find("(?, ?", at + 1))
                ++n;
            tuples.push_back(n);
        }
        return tuples;
    }
};

// The slot is alive, with identifier testGuid(index), expanded exactly when index is a multiple of
// 3, and m_index equal to index. Parent, children and links are left for addChild and addLink to
// set.
KolvaOutlineState::NodeSlot makeSlot(uint32_t index, uint32_t type, uint32_t kind, std::string name)
{
    KolvaOutlineState::NodeSlot slot;
    slot.m_alive = 1;
    slot.m_data = KolvaOutlineNodeData(type, kind, testGuid(index), index % 3 == 0, name);
    slot.m_data.m_index = index;
    return slot;
}

// Sets both sides of the relation so the slots agree. The parent's children keep the order of the
// calls.
void addChild(NodeSlots& slots, uint32_t parent, uint32_t child)
{
    slots[parent].m_data.m_children.push_back(child);
    slots[child].m_data.m_parent = parent;
}

// Sets the outgoing link and appends to the target's inbound list, keeping the two in step the way
// the loader rebuilds them.
void addLink(NodeSlots& slots, uint32_t from, uint32_t to)
{
    slots[from].m_data.m_linkTo = to;
    slots[to].m_data.m_linkedFrom.push_back(from);
}

// A tree of `count` nodes, eight children per parent, with family roots, revision roots, links
// and names in several scripts.
NodeSlots makeTree(uint32_t count)
{
    NodeSlots slots;
    slots.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Node 0 and its eight children (indices below 9) get type 1, and all others get type 2.
        // Kind cycles through 0..42. Every index divisible by 5 gets a name suffix outside the
        // Basic Multilingual Plane, which takes four bytes in UTF-8.
        slots.push_back(makeSlot(i, i < 9 ? 1 : 2, i % 43, "ノード " + std::to_string(i) + (i % 5 ? "" : " 𩸽")));
        // The family root is zero for indices divisible by 4; otherwise it is shared by blocks of
        // 100. The revision root is zero for even indices; odd indices share one per block of 50.
        slots[i].m_data.m_familyRootNodeId = i % 4 ? testGuid(i / 100) : GUID{};
        slots[i].m_data.m_revisionRootNodeId = i % 2 ? testGuid(i / 50 + 1000000) : GUID{};
        // The parent of i is (i - 1) / 8. Nodes 1..8 hang under 0, 9..16 under 1 and 17..24 under
        // 2, so each parent gets eight children in index order.
        if (i > 0)
            addChild(slots, (i - 1) / 8, i);
    }
    // Links start at 10 and step by 7, each pointing to half its own index: 10 to 5, 17 to 8, 24
    // to 12. Every target comes before its source.
    for (uint32_t i = 10; i < count; i += 7)
        addLink(slots, i, i / 2);
    return slots;
}

// Compares identifiers, roots, type, kind, expansion, name, tree and link indices, and m_index.
// Vectors must match in order, so a loader that reorders children fails here.
bool sameRecord(const KolvaOutlineNodeData& x, const KolvaOutlineNodeData& y)
{
    return x.m_nodeId == y.m_nodeId && x.m_familyRootNodeId == y.m_familyRootNodeId
        && x.m_revisionRootNodeId == y.m_revisionRootNodeId && x.m_type == y.m_type && x.m_kind == y.m_kind
        && x.m_isExpand == y.m_isExpand && x.m_name == y.m_name && x.m_parent == y.m_parent && x.m_linkTo == y.m_linkTo
        && x.m_linkedFrom == y.m_linkedFrom && x.m_children == y.m_children && x.m_index == y.m_index;
}

// ASSERT_* here only returns from this helper. The first differing slot stops the comparison, but
// the calling test goes on.
void expectSameOutline(const NodeSlots& a, const NodeSlots& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].m_alive, b[i].m_alive) << i;
        ASSERT_TRUE(sameRecord(a[i].m_data, b[i].m_data)) << "slot " << i << " differs";
    }
}

// Each test gets a fresh vault file in its own temporary directory. m_dir is declared before
// m_vault, so the vault is destroyed before the directory.
class KolvaVaultNodeRows : public ::testing::Test {
protected:
    void SetUp() override { m_vault = KolvaVault::open(dbPath()); }
    std::filesystem::path dbPath() const { return m_dir / "Sorvandel.db"; }
    // Runs SQL against the database by its file path, not through m_vault's handle. Output joins
    // columns with "|" and ends each row with "\n", as the expected strings show.
    std::string sql(const std::string& text) { return sqliteOut(dbPath(), text); }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaVaultNodeRows, HundredTwentyThousandRowsRoundTripInThreePages)
{
    const NodeSlots stored = makeTree(120000);
    std::vector<uint32_t> all(stored.size());
    for (uint32_t i = 0; i < all.size(); ++i)
        all[i] = i;
    PrefixLog inserts{"insert into nodes"};
    // This log traces only store(). Attaching `pages` below replaces it on the same connection.
    inserts.attach(m_vault->connection());
    KolvaOutlineNodeRows::store(*m_vault, stored, all, false);

    // 32 runs of the one prepared 3640-row statement, then one statement for the rest.
    std::vector<size_t> expected(32, 3640);
    // 32 × 3640 = 116480 rows go through full statements, and the last statement carries the
    // remaining 3520.
    expected.push_back(120000 - 32 * 3640);
    EXPECT_EQ(inserts.tuplesPerStatement(), expected);

    // Identifiers are the GUID's memory bytes; children are the children's bytes in order.
    EXPECT_EQ(sql("select hex(nodeId), hex(children) from nodes where rowid = 1;"),
              hexOf(stored[0].m_data.m_nodeId) + "|" + [&] {
                  // Node 0 is the first row inserted, so it has rowid 1. Its children blob holds
                  // the eight 16-byte identifiers of nodes 1..8 in order, 128 bytes, built here
                  // from the stored slots.
                  std::string h;
                  for (uint32_t c : stored[0].m_data.m_children)
                      h += hexOf(stored[c].m_data.m_nodeId);
                  return h;
              }() + "\n");

    PrefixLog pages{"select rowid, nodeId"};
    pages.attach(m_vault->connection());
    NodeSlots loaded;
    KolvaOutlineState::NodeIndexMap map;
    // Three page selects cover all 120000 rows, and load returns true because rows were read.
    ASSERT_TRUE(KolvaOutlineNodeRows::load(*m_vault, loaded, map));
    EXPECT_EQ(pages.statements.size(), 3u);
    expectSameOutline(stored, loaded);
    ASSERT_EQ(map.size(), stored.size());
    // Samples every 997th slot (0, 997, 1994, ...) to check the identifier-to-slot map without
    // walking all 120000.
    for (uint32_t i = 0; i < stored.size(); i += 997) {
        const auto entry = map.find(stored[i].m_data.m_nodeId);
        ASSERT_NE(entry, map.end());
        EXPECT_EQ(entry->second, i);
    }
}

TEST_F(KolvaVaultNodeRows, FullStatementsAreReusedAndTheRestGetsItsOwn)
{
    // Row counts sit around the 3640-row batch: one row, exactly one batch, one over, and exactly
    // two batches.
    struct Case {
        uint32_t rows;
        std::vector<size_t> statements;
    };
    const Case cases[] = {
        {1, {1}}, {3640, {3640}}, {3641, {3640, 1}}, {7280, {3640, 3640}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // Each case reuses identifiers testGuid(0), testGuid(1), ..., so later cases write over
        // rows from earlier ones in the same file.
        NodeSlots slots;
        std::vector<uint32_t> indices;
        for (uint32_t i = 0; i < c.rows; ++i) {
            slots.push_back(makeSlot(i, 2, 24, "n"));
            indices.push_back(i);
        }
        // A new log per case replaces the previous callback, so each case counts only its own
        // inserts.
        PrefixLog inserts{"insert into nodes"};
        inserts.attach(m_vault->connection());
        KolvaOutlineNodeRows::store(*m_vault, slots, indices, false);
        EXPECT_EQ(inserts.tuplesPerStatement(), c.statements);
    }
    // Without documents guaranteed, none were made.
    EXPECT_EQ(sql("select count(*) from documents;"), "0\n");
}

TEST_F(KolvaVaultNodeRows, RowEncoding)
{
    NodeSlots slots;
    for (uint32_t i = 0; i < 5; ++i)
        slots.push_back(makeSlot(i, 2, 24, "n" + std::to_string(i)));
    // Node 0 gets children 1, 2 and 3. Node 2 is then marked dead and left out of the stored set,
    // node 4 links to node 1, and node 1 gets both roots.
    addChild(slots, 0, 1);
    addChild(slots, 0, 2);
    addChild(slots, 0, 3);
    slots[2].m_alive = 0; // a dead child is left out without error
    addLink(slots, 4, 1);
    slots[1].m_data.m_familyRootNodeId = testGuid(0);
    slots[1].m_data.m_revisionRootNodeId = testGuid(1);
    KolvaOutlineNodeRows::store(*m_vault, slots, {0, 1, 3, 4}, false);

    // A zero family root and a missing link are written as 16 zero bytes, while a zero revision
    // root is written as NULL. Node 0's children blob holds only nodes 1 and 3.
    const std::string zeros(32, '0');
    EXPECT_EQ(sql("select hex(familyRootNodeId), revisionRootNodeId is null, hex(linkTo), hex(children) "
                  "from nodes where nodeId = " + blobLiteral(testGuid(0)) + ";"),
              zeros + "|1|" + zeros + "|" + hexOf(testGuid(1)) + hexOf(testGuid(3)) + "\n");
    EXPECT_EQ(sql("select hex(familyRootNodeId), hex(revisionRootNodeId), length(children) "
                  "from nodes where nodeId = " + blobLiteral(testGuid(1)) + ";"),
              hexOf(testGuid(0)) + "|" + hexOf(testGuid(1)) + "|0\n");
    EXPECT_EQ(sql("select hex(linkTo), isExpand, type, kind, displayName from nodes where nodeId = "
                  + blobLiteral(testGuid(4)) + ";"),
              hexOf(testGuid(1)) + "|0|2|24|n4\n");
    // Four rows: the dead node 2 got none.
    EXPECT_EQ(sql("select count(*) from nodes;"), "4\n");

    NodeSlots loaded;
    KolvaOutlineState::NodeIndexMap map;
    ASSERT_TRUE(KolvaOutlineNodeRows::load(*m_vault, loaded, map));
    // Loaded slots are numbered by row order, not by stored index: nodes 0, 1, 3 and 4 become
    // slots 0, 1, 2 and 3. So node 0's children {1, 3} read as {1, 2}, node 4's link to node 1
    // becomes slot 3 linking to 1, and slot 1's inbound list is {3}.
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0].m_data.m_children, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(loaded[0].m_data.m_familyRootNodeId, GUID{});
    EXPECT_EQ(loaded[0].m_data.m_revisionRootNodeId, GUID{});
    EXPECT_EQ(loaded[0].m_data.m_linkTo, kNone);
    EXPECT_EQ(loaded[3].m_data.m_linkTo, 1u);
    EXPECT_EQ(loaded[1].m_data.m_linkedFrom, (std::vector<uint32_t>{3}));
    EXPECT_EQ(loaded[1].m_data.m_parent, 0u);
    EXPECT_EQ(loaded[0].m_data.m_parent, kNone);
}

TEST_F(KolvaVaultNodeRows, BadLinkFailsTheWholeStoreBeforeAnyStatement)
{
    // Slot 1 is dead. Slot 2's link is pointed at it, just past the end (3), and far past (99).
    NodeSlots slots;
    for (uint32_t i = 0; i < 3; ++i)
        slots.push_back(makeSlot(i, 2, 17, "alias"));
    slots[1].m_alive = 0;
    PrefixLog begins{"BEGIN"};
    begins.attach(m_vault->connection());
    // Each target fails with "bad linkTo", and the begins log, attached before the loop, records
    // every BEGIN from these attempts too.
    for (uint32_t target : {1u, 3u, 99u}) {
        slots[2].m_data.m_linkTo = target;
        EXPECT_EQ(runtimeErrorText([&] { KolvaOutlineNodeRows::store(*m_vault, slots, {0, 2}, true); }), "bad linkTo");
    }
    // Only dead (or missing) slots: nothing is written and no transaction is opened.
    KolvaOutlineNodeRows::store(*m_vault, slots, {1, 7}, true);
    // This is checked across the whole test, so neither the failing stores nor the store of only
    // dead or out-of-range indices opened a transaction.
    EXPECT_TRUE(begins.statements.empty());
    EXPECT_EQ(sql("select count(*) from nodes;"), "0\n");
    EXPECT_FALSE(m_vault->hasNodes());
}

TEST_F(KolvaVaultNodeRows, LoadingRebuildsWhatRowsDescribe)
{
    // Rows written from outside: links and children as the stored bytes say, however odd.
    const std::string a = blobLiteral(testGuid(1)), b = blobLiteral(testGuid(2)), c = blobLiteral(testGuid(3));
    // An identifier no row carries. It is used as a child of a and as d's link.
    const std::string missing = hexOf(testGuid(99));
    sql("insert into nodes (nodeId, familyRootNodeId, type, kind, displayName, children) values "
        "(" + a + ", null, 1, 1, 'a', x'" + hexOf(testGuid(3)) + missing + "'),"
        "(" + b + ", null, 2, 24, 'b', x'" + hexOf(testGuid(3)) + "'),"
        "(" + c + ", null, 2, 24, 'c', x'');"
        "insert into nodes (nodeId, type, kind, displayName, linkTo, children) values "
        "(x'" + hexOf(testGuid(4)) + "', 2, 17, 'd', x'" + missing + "', x''),"
        "(x'" + hexOf(testGuid(5)) + "', 2, 17, 'e', " + c + ", x'');");
    NodeSlots loaded;
    KolvaOutlineState::NodeIndexMap map;
    // Rows a, b, c, d and e load as slots 0 to 4 in insertion order.
    ASSERT_TRUE(KolvaOutlineNodeRows::load(*m_vault, loaded, map));
    ASSERT_EQ(loaded.size(), 5u);
    // An unknown child is dropped; a node listed by two parents belongs to the later one.
    EXPECT_EQ(loaded[0].m_data.m_children, (std::vector<uint32_t>{2}));
    // Slot 0 (a) still lists slot 2 among its children, even though slot 2's parent is set to slot
    // 1 (b), which listed it later.
    EXPECT_EQ(loaded[1].m_data.m_children, (std::vector<uint32_t>{2}));
    EXPECT_EQ(loaded[2].m_data.m_parent, 1u);
    // An empty link blob and a link to an unknown node both mean no link.
    EXPECT_EQ(loaded[2].m_data.m_linkTo, kNone);
    EXPECT_EQ(loaded[3].m_data.m_linkTo, kNone);
    // e's link to c gives slot 4 → 2, and c's inbound list is rebuilt from it as {4}. d's link to
    // the unknown identifier adds nothing.
    EXPECT_EQ(loaded[4].m_data.m_linkTo, 2u);
    EXPECT_EQ(loaded[2].m_data.m_linkedFrom, (std::vector<uint32_t>{4}));
    // NULL family roots (left by the column migration) read as all zero.
    EXPECT_EQ(loaded[0].m_data.m_familyRootNodeId, GUID{});
    EXPECT_TRUE(m_vault->hasNodes());
}

TEST_F(KolvaVaultNodeRows, MalformedRowsFailTheLoad)
{
    struct Case {
        const char* row;
        const char* message;
    };
    // Among these, one row has a 2-byte identifier and one has a 20-byte children blob, which is
    // not a whole number of 16-byte identifiers.
    const Case cases[] = {
        {"(x'0102', 1, 1, 'short id', x'', x'')", "bad nodeId"},
        {"(randomblob(16), 1, 1, 'short link', x'0102', x'')", "bad nodeId"},
        {"(randomblob(16), 1, 1, '20-byte children', x'', randomblob(20))", "bad children"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The table is emptied before each case, so only that case's row is read.
        sql("delete from nodes;");
        sql(std::string("insert into nodes (nodeId, type, kind, displayName, linkTo, children) values ") + c.row + ";");
        NodeSlots loaded;
        KolvaOutlineState::NodeIndexMap map;
        EXPECT_EQ(runtimeErrorText([&] { KolvaOutlineNodeRows::load(*m_vault, loaded, map); }), c.message);
    }
    {
        SCOPED_TRACE("a damaged row after several batches of good ones");
        sql("delete from nodes;");
        // 5000 valid rows with random identifiers come before the short-identifier row, so the
        // failure happens after earlier batches were already read.
        sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000) "
            "insert into nodes (nodeId, type, kind, displayName, linkTo, children) "
            "select randomblob(16), 1, 1, 'node ' || i, x'', x'' from n;");
        sql("insert into nodes (nodeId, type, kind, displayName, linkTo, children) "
            "values (x'0102', 1, 1, 'last', x'', x'');");
        NodeSlots loaded;
        KolvaOutlineState::NodeIndexMap map;
        EXPECT_EQ(runtimeErrorText([&] { KolvaOutlineNodeRows::load(*m_vault, loaded, map); }), "bad nodeId");
        // A failed load leaves both outputs empty rather than holding the rows read before the bad
        // one.
        EXPECT_TRUE(loaded.empty());
        EXPECT_TRUE(map.empty());
    }
    sql("delete from nodes;");
    // The outputs start non-empty. An empty table makes load return false and still clears them.
    NodeSlots loaded(3);
    KolvaOutlineState::NodeIndexMap map;
    map.emplace(testGuid(1), 0);
    EXPECT_FALSE(KolvaOutlineNodeRows::load(*m_vault, loaded, map));
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(map.empty());
}

TEST_F(KolvaVaultNodeRows, WrittenNodesGetDocumentRows)
{
    const std::string created = "116444736000000001";
    // Node 1's document has createdAt 0, node 2's has a nonzero value and node 3's has NULL; node
    // 0 has no document row yet.
    sql("insert into documents (nodeId, createdAt, body, charCount) values "
        "(" + blobLiteral(testGuid(1)) + ", 0, '本文', 2),"
        "(" + blobLiteral(testGuid(2)) + ", " + created + ", '古い', 2),"
        "(" + blobLiteral(testGuid(3)) + ", null, '', 0);");
    NodeSlots slots;
    for (uint32_t i = 0; i < 4; ++i)
        slots.push_back(makeSlot(i, 2, 23, "note"));
    // storeAll gives each of the four nodes a document row. Node 0's new row comes after the
    // existing three by rowid.
    KolvaOutlineNodeRows::storeAll(*m_vault, slots);
    const int64_t now = s_fileTimeNow();
    auto createdAt = [&](uint32_t i) {
        return std::stoll(sql("select createdAt from documents where nodeId = " + blobLiteral(testGuid(i)) + ";"));
    };
    // Both 0 and NULL count as unset and are replaced with the current time; only node 2's nonzero
    // value is kept. The 6e8 tolerance is in the units s_fileTimeNow returns.
    EXPECT_NEAR(static_cast<double>(createdAt(0)), static_cast<double>(now), 6e8);
    EXPECT_NEAR(static_cast<double>(createdAt(1)), static_cast<double>(now), 6e8);
    EXPECT_EQ(std::to_string(createdAt(2)), created);
    EXPECT_NEAR(static_cast<double>(createdAt(3)), static_cast<double>(now), 6e8);
    // Existing bodies and character counts are kept, and node 0's new row, last by rowid, has an
    // empty body and count 0. The three time columns stay NULL in every row.
    EXPECT_EQ(sql("select body, charCount, updatedAt is null, writeBeginAt is null, writeEndAt is null from documents "
                  "order by rowid;"),
              "本文|2|1|1|1\n古い|2|1|1|1\n|0|1|1|1\n|0|1|1|1\n");
}

TEST_F(KolvaVaultNodeRows, FamilyRootsUpdateExistingRowsOnly)
{
    NodeSlots slots;
    for (uint32_t i = 0; i < 2; ++i)
        slots.push_back(makeSlot(i, 2, 24, "n"));
    // This revision root is cleared by the update below.
    slots[0].m_data.m_revisionRootNodeId = testGuid(7);
    KolvaOutlineNodeRows::storeAll(*m_vault, slots);
    // Node 0 gets both roots zero, and node 1 gets 5 and 6.
    m_vault->updateNodeFamilyRoots({
        {testGuid(0), GUID{}, GUID{}},
        {testGuid(1), testGuid(5), testGuid(6)},
        {testGuid(42), testGuid(5), testGuid(6)}, // no such row: no error
    });
    // The zero family root is stored as 16 zero bytes and the zero revision root as NULL, as
    // store() writes them. The absent node 42 added no row.
    const std::string zeros(32, '0');
    EXPECT_EQ(sql("select hex(familyRootNodeId), revisionRootNodeId is null, hex(revisionRootNodeId) from nodes "
                  "order by rowid;"),
              zeros + "|1|\n" + hexOf(testGuid(5)) + "|0|" + hexOf(testGuid(6)) + "\n");
    EXPECT_EQ(sql("select count(*) from nodes;"), "2\n");
}

TEST_F(KolvaVaultNodeRows, DeletingNodesLeavesNoReferenceBehind)
{
    // Nodes 0..9; 1, 2 and 3 are deleted. Every table that refers to nodes gets rows for all.
    NodeSlots slots;
    for (uint32_t i = 0; i < 10; ++i)
        slots.push_back(makeSlot(i, 2, 24, "n"));
    // storeAll also gives each of the ten nodes a document row, which the script below fills for
    // nodes 1 to 4.
    KolvaOutlineNodeRows::storeAll(*m_vault, slots);
    auto id = [](uint32_t i) { return blobLiteral(testGuid(i)); };
    const std::string media = blobLiteral(testGuid(500));
    // Foreign keys are switched on for the connection that runs this script.
    std::string fill = "pragma foreign_keys = on;"
                       "insert into media (mediaId, bytes) values (" + media + ", x'89504e47');";
    // Nodes 1 to 4 each get a row in every node-keyed table. Node 4 survives, so its rows serve as
    // the control that must stay.
    for (uint32_t i : {1u, 2u, 3u, 4u}) {
        fill += "update documents set body = '削除される本文" + std::to_string(i) + "', charCount = 7 where nodeId = " + id(i) + ";"
                "insert into document_media_refs values (" + id(i) + ", " + media + ");"
                "insert into manuscript_writing_metrics values (" + id(i) + ", 1, 0, 1, 0, 0, 5, '＊', 2);"
                "insert into works (workNodeId) values (" + id(i) + ");"
                "insert into manuscript_review_statuses values (" + id(i) + ", 'ready', null);"
                "insert into agent_memo_attributes values (" + id(i) + ", 'done', 1);"
                "insert into node_ai_work_statuses values (" + id(i) + ", 'started', 1);"
                "insert into posting_sites (postingSiteNodeId) values (" + id(i) + ");";
    }
    // These are cross references from surviving rows. Site 5's publications name node 1 as a
    // published revision and node 2 as a publication. Kobo 8's entries name nodes 9, 7, 1 and 2,
    // node 3 is a kobo with events, and an agent memory row is scoped to node 1.
    fill += "insert into posting_site_publications (postingSiteNodeId, publishedRevisionNodeId, publicationNodeId) "
            "values (" + id(5) + ", " + id(1) + ", " + id(6) + "), (" + id(5) + ", " + id(7) + ", " + id(2) + ");"
            "insert into kobos (koboNodeId) values (" + id(3) + ");"
            "insert into kobos (koboNodeId, entryRoute, postingSiteNodeId) values (" + id(8) + ", 'unpublished', null);"
            "insert into kobo_entries (koboNodeId, entryNodeId, revisionNodeId, postingSiteNodeId, publishedRevisionNodeId) "
            "values (" + id(8) + ", " + id(9) + ", " + id(7) + ", " + id(1) + ", " + id(7) + "),"
            "(" + id(8) + ", null, " + id(2) + ", null, " + id(7) + ");"
            "insert into kobo_events (koboNodeId, eventId) values (" + id(3) + ", randomblob(16)), (" + id(8) + ", randomblob(16));"
            "insert into agent_memory (memoryId, displayName, body, memoryType, scope, scopeNodeId, status, priority, "
            "confidence, source, pendingAction, createdAt, updatedAt) values (randomblob(16), 'm', 'b', 'fact', 'node', "
            + id(1) + ", 'active', 'normal', 'user_stated', 'user_explicit', 'none', 1, 1);";
    sql(fill);

    // An identifier given twice is deleted once; a second call reuses the temporary table.
    m_vault->deleteNodes({testGuid(1), testGuid(2), testGuid(1)});
    m_vault->deleteNodes({testGuid(3)});

    // Every blob column of every table, except agent memory (kept by design) and the media
    // rows themselves, is free of the deleted identifiers.
    const std::string tables = sql("select name from sqlite_schema where type = 'table' and name not like 'sqlite_%' "
                                   "and name not like 'document_body_fts%' and name not in ('agent_memory', 'media');");
    std::istringstream names(tables);
    for (std::string table; std::getline(names, table);) {
        const std::string columns = sql("select name from pragma_table_info('" + table + "') where type = 'blob';");
        std::istringstream cols(columns);
        for (std::string column; std::getline(cols, column);) {
            SCOPED_TRACE(table + "." + column);
            EXPECT_EQ(sql("select count(*) from " + table + " where " + column + " in (" + id(1) + ", " + id(2) + ", "
                          + id(3) + ");"),
                      "0\n");
        }
    }
    // Empty output means no row breaks a foreign key.
    EXPECT_EQ(sql("pragma foreign_key_check;"), "");
    // Of the four filled bodies, only node 4's still matches in the full-text index. The integrity
    // check prints nothing when the index agrees with its content.
    EXPECT_EQ(sql("select count(*) from document_body_fts where document_body_fts match '\"削除される本文\"';"), "1\n");
    EXPECT_EQ(sql("insert into document_body_fts(document_body_fts) values('integrity-check');"), "");
    // The media row itself stays, and so does the agent memory row scoped to node 1.
    EXPECT_EQ(sql("select count(*) from media;"), "1\n");
    EXPECT_EQ(sql("select count(*) from agent_memory;"), "1\n");
    // The surviving entry that named a deleted posting site is detached, not removed.
    EXPECT_EQ(sql("select count(*), count(postingSiteNodeId) from kobo_entries;"), "1|0\n");
    // Ten nodes minus the three deleted.
    EXPECT_EQ(sql("select count(*) from nodes;"), "7\n");
    EXPECT_EQ(sqliteOut(dbPath(), "select count(*) from temp.sqlite_schema;"), "0\n");
    // On the vault's own connection, the temporary table used by deleteNodes still exists after
    // both calls and is left empty.
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m_vault->connection(), "select count(*) from temp_delete_node_ids;", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
}

TEST_F(KolvaVaultNodeRows, DeletingAPostingSiteThatAContestRoutesThroughFails)
{
    NodeSlots slots;
    for (uint32_t i = 0; i < 2; ++i)
        slots.push_back(makeSlot(i, 2, 31, "n"));
    KolvaOutlineNodeRows::storeAll(*m_vault, slots);
    // Kobo node 0 routes through posting site node 1 with entryRoute 'postingSite'.
    sql("insert into kobos (koboNodeId, entryRoute, postingSiteNodeId) values (" + blobLiteral(testGuid(0))
        + ", 'postingSite', " + blobLiteral(testGuid(1)) + ");");
    // Deleting node 1 trips a CHECK constraint, and the runtime error's text carries SQLite's
    // message.
    EXPECT_NE(runtimeErrorText([&] { m_vault->deleteNodes({testGuid(1)}); }).find("CHECK constraint failed"),
              std::string::npos);
    // The failed delete is rolled back: no transaction is left open, and both nodes and their
    // document rows remain.
    EXPECT_EQ(m_vault->transactionDepth(), 0u);
    EXPECT_EQ(sql("select count(*) from nodes;"), "2\n");
    EXPECT_EQ(sql("select count(*) from documents;"), "2\n");
}

} // namespace
