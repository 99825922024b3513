// Restoring the outline from a real vault file: fidelity of a large random tree, the
// repairs of vaults made by older versions (SQL fixtures loaded with the sqlite3 tool),
// and the metrics cache across open and close.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaFile.h"
#include "model/outline/KolvaMetricsCache.h"
#include "model/outline/KolvaOutlineNodeRows.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaMetricsCacheLayout.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaRecordingPersistence.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

namespace fs = std::filesystem;
using K = KolvaNodeKind::Value;

// Every fixture SQL file is read from this folder: makeVault takes base.sql and its patches from
// here, and so does the session test further down.
const fs::path kFixtures = fs::path(KolvaTestPaths::dataDir()) / "model" / "restore";

// The node of the fixtures at this position of make_fixtures.py's list (user nodes only).
GUID s_fixtureNode(uint32_t position)
{
    // Only the first field depends on the position, so two positions always give two different
    // ids. For example, kWork (9) gives a first field of 0x109 and kRevisionA (12) gives 0x10C.
    return GUID{0x100 + position, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}};
}
// These are positions in the fixture list. Positions without a name, such as 11 (revision A's
// parent), are passed as bare numbers. kWork is the family root expected on every node inside that
// work.
enum FixtureNode : uint32_t {
    kWork = 9, kRevisionA = 12, kManuscriptA = 15, kNoteA = 19, kRevisionB = 20, kRevisionC = 25,
    kMemoRootC = 29, kGenericNote = 33,
};

// Returns the what() text of any std::exception the call throws. If nothing is thrown it returns a
// marker string that no expected message equals, so an open that should have failed shows up as a
// mismatch. Exceptions not derived from std::exception still propagate.
template <class F>
std::string s_errorOf(F fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Each test gets its own temporary folder, and the vault, the metrics cache and the running marker
// all live in it. m_persistence records the calls the state makes, and the tests compare that list
// by name.
class KolvaOutlineRestoreTest : public testing::Test {
protected:
    fs::path dbPath() const { return m_tmp / "Sorvandel.db"; }
    fs::path cachePath() const { return m_tmp / "metrics.cache"; }
    // The tests expect this file to exist while a state is open and to disappear on a clean close.
    // At open, its presence counts as an unclean previous session, and any cache is then ignored.
    fs::path markerPath() const { return m_tmp / "metrics.cache.running"; }

    // A vault file holding the base rows changed by the given patches.
    void makeVault(std::initializer_list<const char*> patches)
    {
        // Opening the path creates the vault file when it is missing, so the sqlite3 tool has
        // tables to fill. The returned handle is a temporary and is dropped at the end of the
        // statement.
        KolvaVault::open(dbPath());
        // base.sql is always read first, then the patches in the given order, so each patch alters
        // rows the base or an earlier patch wrote.
        sql(".read '" + (kFixtures / "base.sql").string() + "'");
        for (const char* patch : patches)
            sql(".read '" + (kFixtures / patch).string() + "'");
    }
    // Runs the text through the sqlite3 tool on the vault file and returns its printed output,
    // e.g. "0\n" for a count of zero.
    std::string sql(const std::string& text) { return kolva_test::sqliteOut(dbPath(), text); }

    // Assigning m_vault releases any vault from an earlier open before the new one is kept. The
    // restore and its repairs run inside create, so a broken vault throws from here.
    std::unique_ptr<KolvaOutlineState> open()
    {
        m_vault = KolvaVault::open(dbPath());
        return KolvaOutlineState::create(m_vault.get(), m_persistence.get(), nullptr);
    }

    // What the session's first bulk does after the restore: the dirty rows and the stored
    // family roots reach the vault, then the marks are cleared.
    void commitLikeTheSession(KolvaOutlineState& state)
    {
        // The dirty rows must be written before clearMarks runs; in the reverse order the repairs
        // would never reach the vault.
        const auto dirty = state.dirtyNodes();
        if (!dirty.empty())
            KolvaOutlineNodeRows::store(*m_vault, state.snapshotNodes(), dirty, true);
        // These are the family roots the restore put in the recording journal, forwarded to the
        // vault as a session's bulk would do.
        const auto roots = m_persistence->familyRoots();
        if (!roots.empty())
            m_vault->updateNodeFamilyRoots(roots);
        state.clearDirtyNodes();
    }

    // A missing id is recorded as a test failure, but kNoNodeIndex is still returned so the test
    // goes on.
    static uint32_t s_index(const KolvaOutlineState& state, const GUID& id)
    {
        const uint32_t index = state.indexOf(id);
        EXPECT_NE(index, kNoNodeIndex);
        return index;
    }
    // Collects the child names in the stored child order, which lets the tests check both the set
    // of children and their order.
    static std::vector<std::string> s_childNames(const KolvaOutlineState& state, uint32_t index)
    {
        std::vector<std::string> names;
        const KolvaOutlineNode node = state.getNode(index);
        for (const uint32_t child : node.children())
            names.push_back(state.getNode(child).name());
        return names;
    }

    KolvaTestTempDir m_tmp;
    // A fresh recorder per test; tests that reopen replace it so the second open starts with an
    // empty call list.
    std::unique_ptr<KolvaRecordingPersistence> m_persistence = std::make_unique<KolvaRecordingPersistence>();
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaOutlineRestoreTest, ACompleteVaultOpensWithoutWritingAnything)
{
    makeVault({});
    auto state = open();
    // The base fixture holds 34 nodes. Because nothing needs repair, no row is marked dirty and
    // the persistence sees no call at all.
    EXPECT_EQ(state->nodeCount(), 34u);
    EXPECT_TRUE(state->dirtyNodes().empty());
    EXPECT_TRUE(m_persistence->calls().empty());
    EXPECT_EQ(s_childNames(*state, s_index(*state, KolvaFixedNodeId::NovelRoot)),
              (std::vector<std::string>{"共通辞書", "ユニバース管理", "作品管理", "投稿サイト管理", "公募管理"}));
    const KolvaOutlineNode revision = state->getNode(s_index(*state, s_fixtureNode(kRevisionA)));
    // The restore turns stored parent ids back into slot indices, so the revision's parent must be
    // the slot of fixture position 11.
    EXPECT_EQ(revision.m_data.m_parent, s_index(*state, s_fixtureNode(11)));
    EXPECT_EQ(revision.m_data.m_revisionRootNodeId, s_fixtureNode(kRevisionA));
    EXPECT_EQ(revision.m_data.m_familyRootNodeId, s_fixtureNode(kWork));
}

TEST_F(KolvaOutlineRestoreTest, MissingFixedRootsAreRecreatedAfterTheWorksRoot)
{
    // The patch drops the posting-site and contest roots; the restore must put them back after the
    // works root, in the usual order.
    makeVault({"missing-fixed-roots.sql"});
    {
        auto state = open();
        const uint32_t novel = s_index(*state, KolvaFixedNodeId::NovelRoot);
        EXPECT_EQ(s_childNames(*state, novel),
                  (std::vector<std::string>{"共通辞書", "ユニバース管理", "作品管理", "投稿サイト管理", "公募管理"}));
        const struct {
            GUID id;
            uint32_t kind;
        } created[] = {{KolvaFixedNodeId::PostingSiteRoot, K::PostingSiteRoot}, {KolvaFixedNodeId::KoboRoot, K::KoboRoot}};
        // The novel root comes first because its child list changed. The two created nodes follow
        // in creation order, and the comparison below depends on that order.
        std::vector<uint32_t> expectedDirty{novel};
        for (const auto& c : created) {
            const uint32_t index = s_index(*state, c.id);
            const KolvaOutlineNode node = state->getNode(index);
            EXPECT_EQ(node.kind(), c.kind);
            EXPECT_EQ(node.m_data.m_type, KolvaNodeType::System);
            EXPECT_EQ(node.m_data.m_parent, novel);
            EXPECT_EQ(node.m_data.m_familyRootNodeId, KolvaFixedNodeId::Root);
            expectedDirty.push_back(index);
        }
        EXPECT_EQ(state->dirtyNodes(), expectedDirty);
        // The family roots wait in the journal; the empty bulk after them moves nothing yet.
        EXPECT_EQ(m_persistence->calls(),
                  (std::vector<std::string>{"begin", "storeNodeFamilyRoots", "commit", "begin", "commit"}));
        EXPECT_EQ(m_persistence->familyRoots().size(), 2u);
        // New slots have metrics too: everything but the root, the novel root and the
        // generic outline and trash with its one child lies below the novel root.
        EXPECT_EQ(state->nodeMetrics(novel).descendantCount, state->nodeCount() - 5);
        // Writing the repairs here is what lets the reopen below find a complete tree.
        commitLikeTheSession(*state);
    }
    // Once the first commit wrote them, the next open finds nothing to repair.
    m_persistence = std::make_unique<KolvaRecordingPersistence>();
    auto state = open();
    EXPECT_TRUE(state->dirtyNodes().empty());
    EXPECT_TRUE(m_persistence->calls().empty());
    EXPECT_EQ(s_childNames(*state, s_index(*state, KolvaFixedNodeId::NovelRoot)).size(), 5u);
}

TEST_F(KolvaOutlineRestoreTest, APostingRootHangingElsewhereIsMovedBackAndRenamed)
{
    // In this patch the posting-site root hangs under another parent with another name.
    makeVault({"posting-root-elsewhere.sql"});
    auto state = open();
    const uint32_t novel = s_index(*state, KolvaFixedNodeId::NovelRoot);
    const uint32_t generic = s_index(*state, KolvaFixedNodeId::GenericRoot);
    const uint32_t posting = s_index(*state, KolvaFixedNodeId::PostingSiteRoot);
    EXPECT_EQ(s_childNames(*state, novel),
              (std::vector<std::string>{"共通辞書", "ユニバース管理", "作品管理", "投稿サイト管理", "公募管理"}));
    EXPECT_EQ(s_childNames(*state, generic), std::vector<std::string>{"汎用メモ"});
    EXPECT_EQ(state->getNode(posting).m_data.m_type, KolvaNodeType::System);
    // Its old parent is written too; its family is the root's again.
    EXPECT_EQ(state->dirtyNodes(), (std::vector<uint32_t>{generic, novel, posting}));
    EXPECT_EQ(state->getNode(posting).m_data.m_familyRootNodeId, KolvaFixedNodeId::Root);
}

TEST_F(KolvaOutlineRestoreTest, RevisionsGetTheirAiMemoFolders)
{
    makeVault({"missing-memo-folders.sql"});
    auto state = open();
    // For revision A, the memo folder is inserted before the existing memo child, not appended at
    // the end.
    EXPECT_EQ(s_childNames(*state, s_index(*state, s_fixtureNode(kRevisionA))),
              (std::vector<std::string>{"設定", "原稿", "バインダー", "AIメモ", "メモ"}));
    EXPECT_EQ(s_childNames(*state, s_index(*state, s_fixtureNode(kRevisionB))),
              (std::vector<std::string>{"設定", "原稿", "AIメモ"}));
    // The fixture's revision C already has a memo root, and that root is expected to end up
    // holding exactly the list folder.
    EXPECT_EQ(s_childNames(*state, s_index(*state, s_fixtureNode(kMemoRootC))), std::vector<std::string>{"AIメモ一覧"});
    for (const uint32_t revisionPosition : {kRevisionA, kRevisionB}) {
        const uint32_t revision = s_index(*state, s_fixtureNode(revisionPosition));
        uint32_t memoRoot = kNoNodeIndex;
        const KolvaOutlineNode revisionNode = state->getNode(revision);
        // Finds the memo root by its kind rather than by position, so the test does not depend on
        // where it was inserted.
        for (const uint32_t child : revisionNode.children()) {
            if (state->getNode(child).kind() == K::VirtualAgentRoot)
                memoRoot = child;
        }
        ASSERT_NE(memoRoot, kNoNodeIndex);
        const KolvaOutlineNode root = state->getNode(memoRoot);
        EXPECT_EQ(root.m_data.m_type, KolvaNodeType::System);
        EXPECT_EQ(root.m_data.m_revisionRootNodeId, s_fixtureNode(revisionPosition));
        ASSERT_EQ(root.children().size(), 1u);
        const KolvaOutlineNode list = state->getNode(root.children()[0]);
        EXPECT_EQ(list.kind(), K::VirtualAgentMemoFolder);
        EXPECT_EQ(list.name(), "AIメモ一覧");
        // The list folder inherits the work's family root, like every other node inside that work.
        EXPECT_EQ(list.m_data.m_familyRootNodeId, s_fixtureNode(kWork));
    }
    // Three parents and five new nodes, in index order.
    const auto dirty = state->dirtyNodes();
    EXPECT_EQ(dirty.size(), 8u);
    EXPECT_TRUE(std::is_sorted(dirty.begin(), dirty.end()));
    // Each newly created node puts one family root into the journal.
    EXPECT_EQ(m_persistence->familyRoots().size(), 5u);
}

TEST_F(KolvaOutlineRestoreTest, LegacyRowsWithoutFamilyRootsAreRecomputed)
{
    // In this patch the family-root column is null on the stored rows; the restore must derive it
    // for every node.
    makeVault({"legacy-family-roots.sql"});
    {
        auto state = open();
        // Family roots travel only through the journal: no row is marked dirty, yet all 34 nodes
        // get an entry.
        EXPECT_TRUE(state->dirtyNodes().empty());
        EXPECT_EQ(m_persistence->familyRoots().size(), 34u);
        EXPECT_EQ(state->getNode(s_index(*state, s_fixtureNode(kManuscriptA))).m_data.m_familyRootNodeId,
                  s_fixtureNode(kWork));
        EXPECT_EQ(state->getNode(s_index(*state, s_fixtureNode(kGenericNote))).m_data.m_familyRootNodeId,
                  KolvaFixedNodeId::GenericRoot);
        commitLikeTheSession(*state);
    }
    // After the session-style commit, no row in the vault is left without a family root.
    EXPECT_EQ(sql("select count(*) from nodes where familyRootNodeId is null;"), "0\n");
    m_persistence = std::make_unique<KolvaRecordingPersistence>();
    auto state = open();
    // The second open finds every family root stored, so it makes no persistence call.
    EXPECT_TRUE(m_persistence->calls().empty());
}

TEST_F(KolvaOutlineRestoreTest, StructuresThatCannotBeRepairedFailTheOpen)
{
    const struct {
        const char* patch;
        const char* message;
    } cases[] = {
        {"detached-works-root.sql", "works root node is detached from novel root."},
        {"missing-novel-root.sql", "novel root node is missing."},
        {"missing-works-root.sql", "works root node is missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        // The database and its -wal and -shm side files are removed so that each case starts from
        // a fresh file instead of the previous case's rows.
        fs::remove(dbPath());
        fs::remove(dbPath().string() + "-wal");
        fs::remove(dbPath().string() + "-shm");
        makeVault({c.patch});
        // A dump of ids and child lists taken before the failing open, to prove afterwards that
        // the open left the file untouched.
        const std::string before = sql("select hex(nodeId), hex(children) from nodes order by rowid;");
        EXPECT_EQ(s_errorOf([&] { open(); }), c.message);
        EXPECT_TRUE(m_persistence->calls().empty());
        EXPECT_EQ(sql("select hex(nodeId), hex(children) from nodes order by rowid;"), before);
    }
}

// The acceptance run: a random tree of 10,000 nodes with links, stored and restored, has
// the same parents, child orders and link lists.
TEST_F(KolvaOutlineRestoreTest, ARandomTreeWithLinksComesBackIdentical)
{
    // Nodes are compared by id, because slot indices may differ between the stored and the
    // restored tree. A missing index maps to GUID_NULL.
    struct Shape {
        GUID parent;
        std::vector<GUID> children;
        GUID linkTo;
        std::vector<GUID> linkedFrom;
        std::string name;
        uint32_t kind, type;
        uint8_t expanded;
        bool operator==(const Shape&) const = default;
    };
    auto shapeOf = [](const KolvaOutlineState& state) {
        std::map<GUID, Shape> shapes;
        state.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            auto idOf = [&](uint32_t i) { return i == kNoNodeIndex ? GUID_NULL : nodes[i].m_data.m_nodeId; };
            for (const auto& slot : nodes) {
                const auto& d = slot.m_data;
                Shape s{idOf(d.m_parent), {}, idOf(d.m_linkTo), {}, d.m_name, d.m_kind, d.m_type, d.m_isExpand};
                for (const uint32_t c : d.m_children)
                    s.children.push_back(idOf(c));
                for (const uint32_t f : d.m_linkedFrom)
                    s.linkedFrom.push_back(idOf(f));
                // Only the incoming links are sorted: their order need not survive a restore,
                // while the order of the children must.
                std::sort(s.linkedFrom.begin(), s.linkedFrom.end());
                shapes.emplace(d.m_nodeId, std::move(s));
            }
        });
        return shapes;
    };

    // Creates an empty vault file, so the first open below builds the fixed tree on its own.
    KolvaVault::open(dbPath());
    std::map<GUID, Shape> before;
    {
        auto state = open();
        std::mt19937 rng(5150);
        const uint32_t kinds[] = {K::Generic, K::Note, K::Manuscript, K::ManuscriptsFolder, K::LedgerEntity,
                                  K::GraphAlias, K::Works};
        // Start with the fixed slots 2 to 8 as parents. Each new node is also added, so later
        // nodes can nest deeply.
        std::vector<uint32_t> parents{2, 3, 4, 5, 6, 7, 8};
        for (int i = 0; i < 10000; ++i) {
            const uint32_t parent = parents[rng() % parents.size()];
            const uint32_t index = s_appendTestNode(*state, parent, kinds[rng() % std::size(kinds)],
                                                    "ノード" + std::to_string(i));
            // Each insert takes the exclusive lock just long enough to set the expand flag
            // directly in the slot.
            auto lock = KolvaOutlineStateTestAccess(*state).lockExclusive();
            KolvaOutlineStateTestAccess(*state).nodes()[index].m_data.m_isExpand = rng() % 2;
            parents.push_back(index);
        }
        for (int i = 0; i < 3000; ++i) {
            // Skipping the first seven entries (the fixed parents) means only the 10,000 user
            // nodes start a link, for example parents[7] is the first inserted node.
            const uint32_t from = parents[7 + rng() % 10000];
            const uint32_t to = parents[rng() % parents.size()];
            // A node gets at most one outgoing link, so nodes that already have one are skipped.
            if (from != to && state->getNode(from).m_data.m_linkTo == kNoNodeIndex)
                s_linkTestNode(*state, from, to);
        }
        KolvaOutlineNodeRows::storeAll(*m_vault, state->snapshotNodes());
        before = shapeOf(*state);
    }
    auto state = open();
    // 9 fixed nodes plus the 10,000 inserted ones give 10,009.
    EXPECT_EQ(state->nodeCount(), 10009u);
    EXPECT_TRUE(state->dirtyNodes().empty());
    EXPECT_TRUE(m_persistence->calls().empty());
    const auto after = shapeOf(*state);
    ASSERT_EQ(after.size(), before.size());
    size_t differing = 0;
    for (const auto& [id, shape] : before) {
        const auto it = after.find(id);
        if (it == after.end() || !(it->second == shape))
            ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

// ---- Metrics cache across open and close ----

TEST_F(KolvaOutlineRestoreTest, MarkerWhileOpenAndCacheAfterACleanClose)
{
    makeVault({});
    // The stored revision 17 must reappear in the cache header written at close.
    sql("insert into settings (key, value) values ('system.metrics.revision', '17');");
    {
        auto state = open();
        EXPECT_EQ(state->metricsCachePath(), cachePath());
        EXPECT_TRUE(fs::exists(markerPath()));
        // While the state is open, only the marker exists. The cache is written by the close.
        EXPECT_FALSE(fs::exists(cachePath()));
    }
    EXPECT_FALSE(fs::exists(markerPath()));
    const std::string layout = s_metricsCacheLayoutSeenByPython(cachePath());
    // Only the first line of the layout is compared; its third field is the revision stored above.
    EXPECT_EQ(layout.substr(0, layout.find('\n')), "SORVANDELMETRICS 3 17 34 32 1088 1144");
}

TEST_F(KolvaOutlineRestoreTest, FullBuildTakesTheDocumentsCounts)
{
    makeVault({});
    // The count for test GUID 999 belongs to no node in the tree, and the restore must ignore it.
    sql("insert into documents (nodeId, charCount) values (" + kolva_test::blobLiteral(s_fixtureNode(kManuscriptA))
        + ", 120), (" + kolva_test::blobLiteral(s_fixtureNode(kNoteA)) + ", 40), ("
        + kolva_test::blobLiteral(s_fixtureNode(kGenericNote)) + ", 30), (" + kolva_test::blobLiteral(kolva_test::testGuid(999))
        + ", 5);");
    auto state = open();
    const auto metricsOf = [&](const GUID& id) { return state->nodeMetrics(s_index(*state, id)); };
    EXPECT_EQ(metricsOf(s_fixtureNode(kManuscriptA)), (KolvaNodeMetrics{120, 120, 0, 0}));
    // A note keeps its own count but adds nothing upward, so revision A sums only the manuscript's
    // 120.
    EXPECT_EQ(metricsOf(s_fixtureNode(kNoteA)), (KolvaNodeMetrics{40, 0, 0, 0}));
    EXPECT_EQ(metricsOf(s_fixtureNode(kRevisionA)).subtreeCharCount, 120u);
    EXPECT_EQ(metricsOf(s_fixtureNode(kRevisionA)).manuscriptCount, 1u);
    EXPECT_EQ(metricsOf(KolvaFixedNodeId::NovelRoot).subtreeCharCount, 120u);
    // The generic note's 30 reaches only the generic root, never the novel root.
    EXPECT_EQ(metricsOf(KolvaFixedNodeId::GenericRoot).subtreeCharCount, 30u);
    EXPECT_EQ(state->nodeMetrics(0), KolvaNodeMetrics{});
}

TEST_F(KolvaOutlineRestoreTest, OnlyAMatchingCacheOfACleanCloseIsUsed)
{
    makeVault({});
    sql("insert into documents (nodeId, charCount) values (" + kolva_test::blobLiteral(s_fixtureNode(kManuscriptA))
        + ", 120);");
    std::vector<KolvaNodeMetrics> built;
    {
        auto state = open();
        built = state->snapshotMetrics();
    }
    // These are the bytes of a cache written by a clean close of an unchanged vault, and the
    // truncated case cuts from them.
    const std::vector<uint8_t> goodCache = KolvaFile::readAll(cachePath());
    // A Note keeps its own count but adds nothing upwards: a cache that says 7 for it and
    // is otherwise right shows whether the cache or the documents were used.
    const uint32_t note = [&] {
        auto state = open();
        return state->indexOf(s_fixtureNode(kNoteA));
    }();
    std::vector<KolvaNodeMetrics> marked = built;
    // The marked metrics differ from the built ones only in the note's own count: 7 instead of 0.
    marked[note].ownCharCount = 7;

    const struct Case {
        const char* what;
        std::function<void()> spoil;
        bool used;
        uint64_t offByInCache = 0;
    } cases[] = {
        {"clean close, same rows", [] {}, true},
        {"revision advanced since", [&] { sql("insert into settings values ('system.metrics.revision', '1');"); }, false},
        {"a row more since",
         [&] {
             // Copies row 34 under a new id with an empty child list, so the vault has one row
             // more than the cache describes.
             sql("insert into nodes select " + kolva_test::blobLiteral(kolva_test::testGuid(5)) +
                 ", familyRootNodeId, revisionRootNodeId, type, kind, isExpand, 'x', linkTo, x'' from nodes where rowid = 34;");
         },
         false},
        {"marker left by a crash", [&] { KolvaFile::writeAll(markerPath(), {}); }, false},
        {"truncated", [&] { KolvaFile::writeAll(cachePath(), std::span(goodCache).first(goodCache.size() - 8)); }, false},
        // A valid cache is taken as it stands, never recomputed: a derived figure the
        // tree would not give shows that nothing was.
        {"derived figure the tree would not give",
         [&] {
             std::vector<KolvaNodeMetrics> taken = marked;
             // Adding 1000 to slot 1's descendants gives a figure the tree cannot produce. If it
             // is read back unchanged, the cache was taken as it stood.
             taken[1].descendantCount += 1000;
             KolvaFile::writeAll(cachePath(), s_encodeMetricsCache(0, taken));
         },
         true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same state: no stored revision, no extra row, no marker, and
        // a marked cache written with revision 0.
        sql("delete from settings where key = 'system.metrics.revision';");
        sql("delete from nodes where nodeId = " + kolva_test::blobLiteral(kolva_test::testGuid(5)) + ";");
        fs::remove(markerPath());
        KolvaFile::writeAll(cachePath(), s_encodeMetricsCache(0, marked));
        c.spoil();
        auto state = open();
        // The file is expected to remain only when the open took it; a rejected cache is gone
        // after the open.
        EXPECT_EQ(fs::exists(cachePath()), c.used);
        // The note's own count shows the source: 7 can come only from the cache, and 0 from the
        // documents table.
        EXPECT_EQ(state->nodeMetrics(note).ownCharCount, c.used ? 7u : 0u);
        // This figure is 120 either way, because the note adds nothing upward.
        EXPECT_EQ(state->nodeMetrics(s_index(*state, KolvaFixedNodeId::NovelRoot)).subtreeCharCount, 120u);
        EXPECT_EQ(state->nodeMetrics(1).descendantCount, built[1].descendantCount + c.offByInCache);
    }
}

TEST_F(KolvaOutlineRestoreTest, UncommittedEditsLeaveNoCache)
{
    makeVault({});
    {
        auto state = open();
        // A dirty mark still pending at close means no cache is written and the marker stays.
        state->markDirty(3);
    }
    EXPECT_FALSE(fs::exists(cachePath()));
    EXPECT_TRUE(fs::exists(markerPath()));
    {
        auto state = open();
        // A count change that no commit saved also leaves no cache at close.
        state->setNodeCharCount(state->indexOf(s_fixtureNode(kManuscriptA)), 5);
    }
    EXPECT_FALSE(fs::exists(cachePath()));
}

TEST_F(KolvaOutlineRestoreTest, MetricsRevisionSetting)
{
    makeVault({});
    const struct {
        const char* value;
        bool accepted;
        // An empty value means revision 0. The largest uint64 is accepted, one more overflows, and
        // a sign, a leading space or trailing letters are rejected.
        uint64_t revision;
    } cases[] = {
        {"", true, 0},
        {"0", true, 0},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1a", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // insert or replace lets each case overwrite the previous value under the same key.
        sql(std::string("insert or replace into settings values ('system.metrics.revision', '") + c.value + "');");
        if (!c.accepted) {
            EXPECT_EQ(s_errorOf([&] { open(); }), "メトリクスリビジョン設定値が不正です。");
            continue;
        }
        auto state = open();
        EXPECT_EQ(state->metricsRevision(), c.revision);
    }
}

TEST_F(KolvaOutlineRestoreTest, ANewVaultWritesItsTreeAndAnInMemoryVaultNoFiles)
{
    {
        auto state = open();
        EXPECT_TRUE(fs::exists(markerPath()));
        // A new vault holds only the 9 fixed nodes, and 5 of them lie below slot 1.
        EXPECT_EQ(state->nodeMetrics(1).descendantCount, 5u);
    }
    // The fixed tree built for a new vault was written out, and the clean close left a cache and
    // removed the marker.
    EXPECT_EQ(sql("select count(*) from nodes;"), "9\n");
    EXPECT_TRUE(fs::exists(cachePath()));
    EXPECT_FALSE(fs::exists(markerPath()));
    auto state = open();
    EXPECT_TRUE(fs::exists(cachePath()));
    EXPECT_EQ(state->nodeCount(), 9u);

    auto memoryVault = KolvaVault::open(":memory:");
    auto memoryState = KolvaOutlineState::create(memoryVault.get(), m_persistence.get(), nullptr);
    // An in-memory vault has no folder, so there is no cache path and no file is written.
    EXPECT_TRUE(memoryState->metricsCachePath().empty());
    EXPECT_EQ(memoryState->nodeCount(), 9u);
}

} // namespace

// ---- Through the workspace session ----

TEST(KolvaOutlineRestoreSession, RepairsReachTheVaultWithTheOpensFirstCommit)
{
    KolvaTestTempDir vaultFolder;
    const fs::path db = kolva_test::databaseOf(vaultFolder.path());
    fs::create_directories(db.parent_path());
    KolvaVault::open(db);
    // All three repair patches are applied on top of the base, so one session open has every kind
    // of repair to make.
    for (const char* file : {"base.sql", "missing-fixed-roots.sql", "missing-memo-folders.sql", "legacy-family-roots.sql"})
        kolva_test::sqliteOut(db, ".read '" + (kFixtures / file).string() + "'");

    const fs::path marker = db.parent_path() / "metrics.cache.running";
    {
        auto session = kolva_test::openSession(vaultFolder.path());
        EXPECT_TRUE(fs::exists(marker));
        // While the session is still open, its first commit has already written the repairs: no
        // family root is null and all 34 rows are present.
        EXPECT_EQ(kolva_test::sqliteOut(db, "select count(*) from nodes where familyRootNodeId is null;"), "0\n");
        EXPECT_EQ(kolva_test::sqliteOut(db, "select count(*) from nodes;"), "34\n");
        EXPECT_EQ(kolva_test::sqliteOut(db, "select displayName from nodes where nodeId = "
                                                + kolva_test::blobLiteral(KolvaFixedNodeId::KoboRoot) + ";"),
                  "公募管理\n");
        // The novel root's stored child list is 80 bytes, five entries of 16 bytes each, so both
        // recreated roots are listed.
        EXPECT_EQ(kolva_test::sqliteOut(db, "select length(children) from nodes where nodeId = "
                                                + kolva_test::blobLiteral(KolvaFixedNodeId::NovelRoot) + ";"),
                  "80\n");
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(db.parent_path() / "metrics.cache"));

    // A clean reopen: nothing to repair, and the metrics come from the cache.
    const std::string before = kolva_test::vaultDump(vaultFolder.path());
    auto session = kolva_test::openSession(vaultFolder.path());
    EXPECT_TRUE(fs::exists(db.parent_path() / "metrics.cache"));
    EXPECT_EQ(session->outlineState()->nodeCount(), 34u);
    session.reset();
    EXPECT_EQ(kolva_test::vaultDump(vaultFolder.path()), before);
}

// Names longer than a string's own buffer come back packed into shared blocks (no
// allocation each), and every edit of them still works on the restored outline: rename,
// a rolled-back rename, duplicate, and a copy of a node that outlives its session.
TEST(KolvaOutlineRestoreSession, LongNamesComeBackPackedAndStayEditable)
{
    using K = KolvaNodeKind::Value;
    constexpr uint32_t kGenericRoot = 7;
    KolvaTestTempDir vaultFolder;
    auto nameOf = [](int i) { return "第" + std::to_string(i) + "章の覚え書き"; };
    std::vector<GUID> ids;
    {
        auto session = kolva_test::openSession(vaultFolder.path());
        // 300 notes of about 25 bytes each, which is longer than the inline buffer the existing
        // comment mentions.
        for (int i = 0; i < 300; ++i) {
            const KolvaOutlineNodeData record(KolvaNodeType::User, K::Note, s_newGuid(), false, nameOf(i));
            ids.push_back(record.m_nodeId);
            session->appendChild(kGenericRoot, record);
        }
    }

    KolvaOutlineNode held;
    {
        auto session = kolva_test::openSession(vaultFolder.path());
        KolvaOutlineState& outline = *session->outlineState();
        auto indexOf = [&](int i) { return outline.indexOf(ids[static_cast<size_t>(i)]); };
        // Starts with one block and counts each point where a name does not share the previous
        // name's block.
        size_t blocks = 1;
        outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            for (int i = 0; i < 300; ++i) {
                const KolvaNodeName& name = nodes[indexOf(i)].m_data.m_name;
                EXPECT_EQ(name, nameOf(i));
                if (i > 0 && !name.sharesBlockWith(nodes[indexOf(i - 1)].m_data.m_name))
                    ++blocks;
            }
        });
        EXPECT_LE(blocks, 3u) << "300 names of about 25 bytes take a few blocks, not an allocation each";

        // A copy taken before the session closes, to check that its name outlives the outline.
        held = outline.getNode(indexOf(1));
        session->renameNode(indexOf(1), "改名した覚え書き（十六バイトより長い）");
        {
            // The bulk is dropped without a commit, so the second rename must roll back both in
            // memory and in the vault.
            auto bulk = session->beginBulk();
            session->renameNode(indexOf(2), "取り消される名前（十六バイトより長い）");
            EXPECT_EQ(outline.getNode(indexOf(2)).name(), "取り消される名前（十六バイトより長い）");
        } // no commit: the bulk rolls back
        EXPECT_EQ(outline.getNode(indexOf(2)).name(), nameOf(2));
        // The duplicate's name only has to contain the original name, so any decoration added
        // around it does not matter.
        const uint32_t copy = session->duplicateNode(indexOf(3), KolvaOutlineCloneOptions{}, nullptr);
        EXPECT_NE(outline.getNode(copy).name().find(nameOf(3)), std::string::npos);
        EXPECT_EQ(outline.getNode(indexOf(0)).name(), nameOf(0));
        EXPECT_EQ(outline.getNode(indexOf(299)).name(), nameOf(299));
    }
    EXPECT_EQ(held.name(), nameOf(1)) << "a copy keeps its name after the outline is gone";

    auto session = kolva_test::openSession(vaultFolder.path());
    KolvaOutlineState& outline = *session->outlineState();
    // The committed rename survives the reopen, and the rolled-back one leaves the old name.
    EXPECT_EQ(outline.getNode(outline.indexOf(ids[1])).name(), "改名した覚え書き（十六バイトより長い）");
    EXPECT_EQ(outline.getNode(outline.indexOf(ids[2])).name(), nameOf(2));
    EXPECT_EQ(outline.getNode(outline.indexOf(ids[3])).name(), nameOf(3));
}
