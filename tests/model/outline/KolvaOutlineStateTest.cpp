/*
 * Checks the in-memory outline store of a vault through the shared state fixture: the nine system
 * nodes a new vault starts with, lookups by index and identifier, the raw append and link
 * primitives reached through access() under an explicit lock, the growth rule of the node store,
 * and the read-only queries that walk parents, links and fixed sub-structures. A node's index is
 * its slot in the store, so most tests build a tree with the support helpers and then compare slot
 * numbers. Failures are checked by exception type and exact message through s_editError.
 */
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaGuidText.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaOutlineStateFixture.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

// Adds nothing to the fixture, which supplies m_state, m_persistence and access() to every test
// below.
class KolvaOutlineStateTest : public KolvaOutlineStateFixture {};

// A new vault holds nine system nodes in fixed slots. The invisible root is at 0 and the novel
// root at 1, with its five management roots at 2 to 6. The generic root and the trash are at 7 and
// 8. Every node under the novel root carries the invisible root's identifier as its family root,
// while the generic root and the trash each head a family of their own. Only slots 0 and 1 start
// expanded.
TEST_F(KolvaOutlineStateTest, InitialTreeOfANewVault)
{
    // One row per slot, in index order, so row i is compared with getNode(i).
    const struct {
        const char* name;
        uint32_t kind;
        const char* id;
        uint32_t parent;
        bool expanded;
        const char* family;
    } expected[] = {
        {"root", K::InvisibleRoot, "ff5e9c33-42c4-4fe2-a885-824596109f01", kNoNodeIndex, true, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"小説", K::NovelRoot, "129ba73c-a21e-478a-9a75-065bbfe1e558", 0, true, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"共通辞書", K::Dictionary, "2748dbb6-b8c9-472b-acfe-09f46b416f8c", 1, false, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"ユニバース管理", K::UniverseRoot, "52e4e2e4-6a0f-4109-9d55-95c647ae187d", 1, false, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"作品管理", K::WorksRoot, "33431ebf-f801-40d2-af49-3cb3923e64e7", 1, false, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"投稿サイト管理", K::PostingSiteRoot, "7ad6fc65-cfb3-495e-b438-0430d3a3678c", 1, false, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"公募管理", K::KoboRoot, "fcb88505-2842-4290-aea3-cdcf57cfc8b7", 1, false, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {"汎用アウトライン", K::GenericRoot, "ba2e42a0-56d0-4ad5-a120-00ea2a2b1087", 0, false, "ba2e42a0-56d0-4ad5-a120-00ea2a2b1087"},
        {"ゴミ箱", K::Trash, "ccd5c8e9-7661-4e4d-a466-1a494045b347", 0, false, "ccd5c8e9-7661-4e4d-a466-1a494045b347"},
    };
    // ASSERT rather than EXPECT stops the test before the loop reads nine slots from a store of
    // another size.
    ASSERT_EQ(m_state->nodeCount(), 9u);
    for (uint32_t i = 0; i < 9; ++i) {
        const auto& e = expected[i];
        const KolvaOutlineNode node = m_state->getNode(i);
        EXPECT_EQ(node.name(), e.name) << i;
        EXPECT_EQ(node.kind(), e.kind) << i;
        EXPECT_EQ(s_guidToString(node.m_data.m_nodeId), e.id) << i;
        EXPECT_EQ(node.m_data.m_type, KolvaNodeType::System) << i;
        EXPECT_EQ(node.m_data.m_parent, e.parent) << i;
        EXPECT_EQ(node.m_data.m_isExpand, e.expanded ? 1 : 0) << i;
        // m_index always equals the slot the node sits in.
        EXPECT_EQ(node.m_data.m_index, i);
        EXPECT_EQ(node.m_data.m_linkTo, kNoNodeIndex);
        EXPECT_EQ(s_guidToString(node.m_data.m_familyRootNodeId), e.family) << i;
        EXPECT_TRUE(node.m_data.m_revisionRootNodeId.isNull()) << i;
        // indexOf maps each identifier back to the slot it came from.
        EXPECT_EQ(m_state->indexOf(node.m_data.m_nodeId), i);
    }
    // Children are compared as whole ordered vectors, so their order is part of what is checked.
    EXPECT_EQ(m_state->getNode(0).children(), (std::vector<uint32_t>{1, 7, 8}));
    EXPECT_EQ(m_state->getNode(1).children(), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(m_state->novelRootNode().m_data.m_index, 1u);
    EXPECT_EQ(m_state->universeRootNode().m_data.m_index, 3u);
    EXPECT_EQ(m_state->worksRootNode().m_data.m_index, 4u);
    EXPECT_EQ(m_state->genericRootNode().m_data.m_index, 7u);
    EXPECT_EQ(m_state->trashNode().m_data.m_index, 8u);
    // getNode and isAlive both reject index 9, one past the last slot, but each uses its own
    // message, so each is checked separately.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->getNode(9); }), "invalid node index");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->isAlive(9); }), "node index is out of range.");
    // A new tree is written whole; nothing is marked and no bulk ran.
    EXPECT_TRUE(m_state->dirtyNodes().empty());
    EXPECT_TRUE(m_persistence.calls().empty());
}

// create refuses a call with every argument null by throwing std::logic_error; only the all-null
// case is shown here.
TEST(KolvaOutlineStateCreate, RequiresPersistence)
{
    EXPECT_EQ(s_editError<std::logic_error>([] { KolvaOutlineState::create(nullptr, nullptr, nullptr); }),
              "引数の省略はできません。");
}

// getNode returns a value copy: a node read before a child is appended still shows its old, empty
// children list.
TEST_F(KolvaOutlineStateTest, CopiesDoNotFollowLaterEdits)
{
    const KolvaOutlineNode before = m_state->getNode(7);
    const uint32_t child = s_appendTestNode(*m_state, 7, K::Generic, "g");
    EXPECT_TRUE(before.children().empty());
    EXPECT_EQ(m_state->getNode(7).children(), std::vector<uint32_t>{child});
}

// A deletion is imitated by editing the store directly; the slot and its identifier survive while
// the queries treat the node as gone.
TEST_F(KolvaOutlineStateTest, DeletedNodesKeepTheirSlotAndIdentifier)
{
    const uint32_t note = s_appendTestNode(*m_state, 7, K::Note, "n");
    const GUID id = m_state->getNode(note).m_data.m_nodeId;
    {
        auto lock = access().lockExclusive();
        auto& nodes = access().nodes();
        nodes[7].m_data.m_children.clear();
        nodes[note].m_alive = 0;
        nodes[note].m_data.m_parent = kNoNodeIndex;
    }
    // indexOf still maps the identifier to the dead slot, while an identifier never stored maps to
    // kNoNodeIndex.
    EXPECT_EQ(m_state->indexOf(id), note);
    EXPECT_FALSE(m_state->isAlive(note));
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->getNode(note); }), "node has been deleted.");
    EXPECT_EQ(m_state->indexOf(s_newGuid()), kNoNodeIndex);
    // With its parent cleared, the dead node is below nothing, not even the root, and
    // findAncestorOfKind throws instead of answering kNoNodeIndex.
    EXPECT_FALSE(m_state->isDescendantOf(note, 0));
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->findAncestorOfKind(note, K::Trash); }),
              "ancestor node has been deleted.");
}

// appendNode and linkChild are raw primitives that run under a lock the caller takes; here the
// exclusive lock lasts for the whole test.
TEST_F(KolvaOutlineStateTest, AppendAndLinkPrimitives)
{
    auto lock = access().lockExclusive();
    const KolvaOutlineNode original(KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false, "a"));
    // Appending the same node twice is allowed and gives two consecutive slots holding one
    // identifier.
    const uint32_t first = access().appendNode(original);
    const uint32_t second = access().appendNode(original);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(access().nodes()[second].m_data.m_index, second);
    // An identifier already known keeps pointing to its first slot.
    EXPECT_EQ(m_state->indexOf(original.m_data.m_nodeId), first);
    EXPECT_GE(access().nodes().capacity() - access().nodes().size(), 100u);

    access().linkChild(7, first);
    access().linkChild(7, second);
    access().linkChild(8, first);  // leaves its old parent
    // Linking an already placed child moves it, so 7 keeps only second and first's m_parent now
    // names 8.
    EXPECT_EQ(access().nodes()[7].m_data.m_children, std::vector<uint32_t>{second});
    EXPECT_EQ(access().nodes()[8].m_data.m_children, std::vector<uint32_t>{first});
    EXPECT_EQ(access().nodes()[first].m_data.m_parent, 8u);
    // A node cannot become its own child, which raises std::runtime_error; an index past the end
    // raises std::out_of_range with the same text.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { access().linkChild(first, first); }), "invalid node index");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { access().linkChild(7, 999); }), "invalid node index");
    access().nodes()[second].m_alive = 0;
    // A dead child is refused even though both indices are in range.
    EXPECT_EQ(s_editError<std::runtime_error>([&] { access().linkChild(first, second); }), "node has been deleted.");
}

// The store starts with the nine system slots and at least 4096 capacity, and 5000 appends need
// exactly one growth step of 4096. With a capacity of 4096, the store grows to 8192 once fewer
// than 100 slots are spare, and the final 5009 slots still leave over 3000 free.
TEST_F(KolvaOutlineStateTest, CapacityKeepsSpareSlotsWhileAppending)
{
    auto lock = access().lockExclusive();
    const size_t initial = access().nodes().capacity();
    EXPECT_GE(initial, 4096u);
    for (int i = 0; i < 5000; ++i) {
        access().appendNode(KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, K::Note, s_newGuid(), false, "")));
        ASSERT_GE(access().nodes().capacity() - access().nodes().size(), 100u);
    }
    EXPECT_EQ(access().nodes().capacity(), initial + 4096);
}

// NodeStore and s_reserveNodeCapacity are reached statically, so the rule is checked on a bare
// vector without any state.
TEST(KolvaOutlineStateCapacity, ALargeStoreGrowsByAnEighthOfItself)
{
    // Growing a store of 100,000 slots by the fixed step would move it every 4096 appends.
    KolvaOutlineState::NodeStore nodes;
    nodes.reserve(100000);
    // 99901 slots in a capacity of 100000 leave 99 spare, one short of the 100 kept free, so the
    // reserve must grow. An eighth of 100000 is 12500, giving 112500.
    nodes.resize(100000 - 99);
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    EXPECT_EQ(nodes.capacity(), 100000u + 12500u);
    // With room to spare nothing moves.
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    EXPECT_EQ(nodes.capacity(), 112500u);
}

TEST_F(KolvaOutlineStateTest, AncestorWalksAndLinks)
{
    // s_appendTestWork builds a work under the works root at slot 4 and returns the slots of its
    // fixed parts.
    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    const uint32_t manuscript = s_appendTestNode(*m_state, w.manuscriptsRoot, K::Manuscript, "一話");
    EXPECT_EQ(m_state->findAncestorOfKind(kNoNodeIndex, K::Works), kNoNodeIndex);
    // findAncestorOfKind counts the start node itself. A start of kNoNodeIndex yields kNoNodeIndex
    // rather than an error, while an index past the end throws.
    EXPECT_EQ(m_state->findAncestorOfKind(manuscript, K::Manuscript), manuscript);
    EXPECT_EQ(m_state->findAncestorOfKind(manuscript, K::Works), w.works);
    EXPECT_EQ(m_state->worksOf(manuscript), w.works);
    // The generic root lies outside every work, so worksOf finds none.
    EXPECT_EQ(m_state->worksOf(7), kNoNodeIndex);
    // findAncestorById matches the fixed identifiers: the manuscript is under the novel root at
    // slot 1 and not under the trash.
    EXPECT_EQ(m_state->findAncestorById(manuscript, KolvaFixedNodeId::Trash), kNoNodeIndex);
    EXPECT_EQ(m_state->findAncestorById(manuscript, KolvaFixedNodeId::NovelRoot), 1u);
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->findAncestorOfKind(5000, K::Works); }),
              "ancestor index is out of range.");

    // isDescendantOf is strict, so a node is not its own descendant, and an index past the end
    // answers false instead of throwing.
    EXPECT_FALSE(m_state->isDescendantOf(manuscript, manuscript));
    EXPECT_TRUE(m_state->isDescendantOf(manuscript, 0));
    EXPECT_TRUE(m_state->isDescendantOf(manuscript, w.revision));
    EXPECT_FALSE(m_state->isDescendantOf(w.revision, manuscript));
    EXPECT_FALSE(m_state->isDescendantOf(5000, 0));

    // a -> b -> c: the chain ends at c.
    const uint32_t a = s_appendTestNode(*m_state, 7, K::Generic, "a");
    const uint32_t b = s_appendTestNode(*m_state, 7, K::Generic, "b");
    const uint32_t c = s_appendTestNode(*m_state, 7, K::Generic, "c");
    s_linkTestNode(*m_state, a, b);
    s_linkTestNode(*m_state, b, c);
    // resolveLink follows m_linkTo hop by hop to the last node of the chain; a node with no link
    // yields kNoNodeIndex.
    EXPECT_EQ(m_state->resolveLink(a), c);
    EXPECT_EQ(m_state->resolveLink(b), c);
    EXPECT_EQ(m_state->resolveLink(c), kNoNodeIndex);
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->resolveLink(5000); }), "node index is out of range.");
    // A link cycle (a damaged vault) ends without an answer instead of hanging.
    s_linkTestNode(*m_state, c, a);
    EXPECT_EQ(m_state->resolveLink(a), kNoNodeIndex);
}

TEST_F(KolvaOutlineStateTest, TypedLookupsOfFixedSubStructures)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    const KolvaTestUniverse u = s_appendTestUniverse(*m_state, 3);
    const uint32_t manuscript = s_appendTestNode(*m_state, w.manuscriptsRoot, K::Manuscript, "一話");

    // Each typed lookup serves nodes inside the structures built by s_appendTestWork and
    // s_appendTestUniverse and rejects a node of the wrong kind.
    EXPECT_EQ(m_state->ledgerRootOfSetting(w.setting), w.ledgerRoot);
    EXPECT_EQ(m_state->manuscriptsRootOf(manuscript), w.manuscriptsRoot);
    EXPECT_EQ(m_state->manuscriptsRootOf(7), kNoNodeIndex);
    // linkedUniverseRootOf answers from a manuscript inside the work but gives kNoNodeIndex for
    // the works node itself.
    EXPECT_EQ(m_state->linkedUniverseRootOf(manuscript), w.linkedUniverseRoot);
    EXPECT_EQ(m_state->linkedUniverseRootOf(w.works), kNoNodeIndex);
    // A universe ledger with no categories left is still the universe's ledger.
    EXPECT_EQ(m_state->ledgerRootOfUniverse(u.universe), u.ledgerRoot);
    EXPECT_EQ(m_state->draftOf(w.works), w.draft);
    EXPECT_EQ(m_state->publishedRootOf(w.works), w.published);

    // Each row is a call that must throw; a call that returns is reported through ADD_FAILURE with
    // the row's label.
    const struct {
        const char* what;
        std::function<void()> call;
        const char* message;
    } failures[] = {
        {"setting of a work", [&] { m_state->ledgerRootOfSetting(w.works); }, "not setting node."},
        {"draft of a universe", [&] { m_state->draftOf(u.universe); }, "not works entity entity node."},
        {"published of a universe", [&] { m_state->publishedRootOf(u.universe); }, "not works entity node."},
        {"ledger of a work", [&] { m_state->ledgerRootOfUniverse(w.works); }, "not universe entity node."},
        {"ledger of nothing", [&] { m_state->ledgerRootOfUniverse(5000); }, "node index is out of range."},
        {"draft of nothing", [&] { m_state->draftOf(5000); }, "node index is out of range."},
    };
    for (const auto& f : failures) {
        try {
            f.call();
            ADD_FAILURE() << f.what;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), f.message) << f.what;
        }
    }

    // A work without its published folder, and a setting whose second child moved away.
    const uint32_t bare = s_appendTestNode(*m_state, 4, K::Works, "空");
    s_appendTestNode(*m_state, bare, K::Dictionary, "辞書");
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->publishedRootOf(bare); }), "公開原稿ノードが見つかりません。");
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->draftOf(bare); }), "bad structure.");
    {
        auto lock = access().lockExclusive();
        // The ledger root is moved under the notebook with the raw linkChild primitive, which
        // changes the setting's children outside any public edit.
        access().linkChild(w.notebook, w.ledgerRoot);
    }
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->ledgerRootOfSetting(w.setting); }), "not setting node.");
}

// listManuscripts walks in document order and descends into manuscripts folders but not below a
// manuscript, so the node nested under m2 is never listed. Called on a manuscript, it lists just
// that node, and on any other kind it throws.
TEST_F(KolvaOutlineStateTest, ListManuscriptsInDocumentOrder)
{
    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    EXPECT_TRUE(m_state->listManuscripts(w.manuscriptsRoot).empty());
    const uint32_t m1 = s_appendTestNode(*m_state, w.manuscriptsRoot, K::Manuscript, "1");
    const uint32_t folder = s_appendTestNode(*m_state, w.manuscriptsRoot, K::ManuscriptsFolder, "章");
    const uint32_t m2 = s_appendTestNode(*m_state, folder, K::Manuscript, "2");
    s_appendTestNode(*m_state, m2, K::Manuscript, "under a manuscript");
    const uint32_t inner = s_appendTestNode(*m_state, folder, K::ManuscriptsFolder, "節");
    const uint32_t m3 = s_appendTestNode(*m_state, inner, K::Manuscript, "3");
    const uint32_t m4 = s_appendTestNode(*m_state, w.manuscriptsRoot, K::Manuscript, "4");
    EXPECT_EQ(m_state->listManuscripts(w.manuscriptsRoot), (std::vector<uint32_t>{m1, m2, m3, m4}));
    EXPECT_EQ(m_state->listManuscripts(folder), (std::vector<uint32_t>{m2, m3}));
    EXPECT_EQ(m_state->listManuscripts(m2), std::vector<uint32_t>{m2});
    const uint32_t note = s_appendTestNode(*m_state, 7, K::Note, "n");
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->listManuscripts(note); }),
              "原稿ノード列挙は原稿ルート、原稿フォルダ、原稿ノードでのみ使用できます。");
}

TEST_F(KolvaOutlineStateTest, DictionariesThatApplyToANode)
{
    const uint32_t outside = s_appendTestNode(*m_state, 7, K::Generic, "g");
    // dictionaryNodes gathers three kinds of dictionary: the shared dictionary (slot 2 in every
    // case here), the enclosing work's dictionary, and those of the universes the work adopts.
    KolvaDictionaryNodes d = m_state->dictionaryNodes(outside);
    EXPECT_EQ(d.sharedDictionaryIndex, 2u);
    EXPECT_TRUE(d.universeDictionaryIndices.empty());
    EXPECT_EQ(d.workDictionaryIndex, kNoNodeIndex);

    const KolvaTestWork w = s_appendTestWork(*m_state, 4);
    const KolvaTestUniverse u1 = s_appendTestUniverse(*m_state, 3);
    const KolvaTestUniverse u2 = s_appendTestUniverse(*m_state, 3);
    // Two adopted universes and one adoption entry that links nowhere.
    const uint32_t adopt2 = s_appendTestNode(*m_state, w.linkedUniverseRoot, K::LinkedUniverse, "u2");
    s_appendTestNode(*m_state, w.linkedUniverseRoot, K::LinkedUniverse, "unlinked");
    const uint32_t adopt1 = s_appendTestNode(*m_state, w.linkedUniverseRoot, K::LinkedUniverse, "u1");
    s_linkTestNode(*m_state, adopt2, u2.universe);
    s_linkTestNode(*m_state, adopt1, u1.universe);
    const uint32_t manuscript = s_appendTestNode(*m_state, w.manuscriptsRoot, K::Manuscript, "m");
    d = m_state->dictionaryNodes(manuscript);
    EXPECT_EQ(d.sharedDictionaryIndex, 2u);
    EXPECT_EQ(d.workDictionaryIndex, w.dictionary);
    // Universe dictionaries follow the order of the adoption entries, u2 before u1, and the entry
    // that links nowhere is skipped.
    EXPECT_EQ(d.universeDictionaryIndices, (std::vector<uint32_t>{u2.dictionary, u1.dictionary}));

    const uint32_t universeNote = s_appendTestNode(*m_state, u1.notebook, K::Generic, "n");
    // A node inside a universe sees only that universe's dictionary and no work dictionary.
    d = m_state->dictionaryNodes(universeNote);
    EXPECT_EQ(d.universeDictionaryIndices, std::vector<uint32_t>{u1.dictionary});
    EXPECT_EQ(d.workDictionaryIndex, kNoNodeIndex);

    // This range message differs from the text the other lookups use.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->dictionaryNodes(5000); }), "index is out of range.");
    // An adoption that links to something other than a universe.
    s_linkTestNode(*m_state, adopt2, outside);
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->dictionaryNodes(manuscript); }),
              "linked universe target node is invalid.");
    // A work whose first child is not its dictionary.
    const uint32_t broken = s_appendTestNode(*m_state, 4, K::Works, "壊");
    const uint32_t brokenNote = s_appendTestNode(*m_state, broken, K::Note, "x");
    EXPECT_EQ(s_editError<std::runtime_error>([&] { m_state->dictionaryNodes(brokenNote); }),
              "work dictionary node is invalid.");
}

// collectSubtree appends rather than replaces, so the seeded 99 stays first, followed by the
// subtree in pre-order starting with the node itself; the caller holds a shared lock around it.
TEST_F(KolvaOutlineStateTest, CollectSubtreeInPreOrder)
{
    const uint32_t a = s_appendTestNode(*m_state, 7, K::Generic, "a");
    const uint32_t a1 = s_appendTestNode(*m_state, a, K::Generic, "a1");
    const uint32_t a11 = s_appendTestNode(*m_state, a1, K::Generic, "a11");
    const uint32_t a2 = s_appendTestNode(*m_state, a, K::Generic, "a2");
    std::vector<uint32_t> out{99};
    auto lock = access().lockShared();
    access().collectSubtree(a, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{99, a, a1, a11, a2}));
    EXPECT_THROW(access().collectSubtree(5000, out), std::out_of_range);
}

TEST_F(KolvaOutlineStateTest, ReadNodesGivesOneConsistentView)
{
    s_appendTestWork(*m_state, 4);
    // readNodes hands the callback the whole store and returns the callback's result; the live
    // slots counted that way must agree with nodeCount and with the size of snapshotNodes.
    const size_t live = m_state->readNodes([](const KolvaOutlineState::NodeStore& nodes) {
        return std::count_if(nodes.begin(), nodes.end(), [](const auto& s) { return s.m_alive != 0; });
    });
    EXPECT_EQ(live, m_state->nodeCount());
    EXPECT_EQ(m_state->snapshotNodes().size(), m_state->nodeCount());
}

} // namespace
