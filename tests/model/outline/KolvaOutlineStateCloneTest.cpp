/*
 * Tests cloning and duplicating nodes in KolvaOutlineState. The cases cover a works clone that
 * follows its clone options and remaps links, a plain duplicate that drops links and copies stored
 * documents, the rules for where a clone may go, and the undo of every change when a clone fails.
 * Each test builds a tree with the fixture's insert helper on a persistence that serves documents
 * from a map and records what is stored. The tests then compare children, link-source lists,
 * metrics and the recorded progress events against expected values.
 */
#include "model/outline/KolvaOutlineState.h"

#include "model/outline/IProgress.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "support/KolvaPlacementCases.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using K = KolvaNodeKind::Value;
// Fixed indices of root nodes in the fixture's starting tree; the tests insert under these roots
// and compare their child lists.
constexpr uint32_t kUniverseRoot = 3;
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;
constexpr uint32_t kTrash = 8;

// Serves documents from a map and records the documents stored, by store kind.
class KolvaDocumentPersistence : public KolvaFailingPersistence {
public:
    // The base call runs first, so whatever it does for a fetch happens before the map lookup. A
    // node with no entry gets an empty document that carries only the requested id.
    KolvaDocument fetchDocument(const GUID& nodeId) override
    {
        KolvaFailingPersistence::fetchDocument(nodeId);
        const auto it = documents.find(nodeId);
        if (it != documents.end())
            return it->second;
        KolvaDocument none;
        none.nodeId = nodeId;
        return none;
    }
    void storeDocument(uint32_t kind, const KolvaDocument& document, const GUID& nodeId, int64_t begin,
                       int64_t end) override
    {
        // Each store is recorded in call order with its kind. The document is then kept under the
        // passed node id, overwriting the id inside it, so a later fetch for that node returns
        // what was stored.
        KolvaFailingPersistence::storeDocument(kind, document, nodeId, begin, end);
        stored.push_back({kind, nodeId});
        KolvaDocument copy = document;
        copy.nodeId = nodeId;
        documents[nodeId] = copy;
    }

    // One recorded store: the store kind as passed, and the node it was stored for.
    struct Stored {
        uint32_t kind;
        GUID nodeId;
    };
    std::map<GUID, KolvaDocument> documents;
    std::vector<Stored> stored;
};

// Turns each progress call into one string: a maximum becomes "max n", a step becomes its number,
// and a description is kept verbatim. A whole run can then be compared as a list.
struct KolvaRecordingProgress : IProgress {
    void setMaximum(uint64_t maximum) override { events.push_back("max " + std::to_string(maximum)); }
    void setDescription(const std::string& text) override { events.push_back(text); }
    void setProgress(uint64_t current) override { events.push_back(std::to_string(current)); }
    std::vector<std::string> events;
};

class KolvaOutlineStateCloneTest : public KolvaOutlineEditFixture<KolvaDocumentPersistence> {
protected:
    // Every node's link-source list, to prove that a failure put them all back.
    std::vector<std::vector<uint32_t>> linkSources() const
    {
        std::vector<std::vector<uint32_t>> sources;
        // Results are indexed by node slot, so equal results before and after a call mean no list
        // gained, lost or reordered an entry.
        for (const auto& slot : m_state->snapshotNodes())
            sources.push_back(slot.m_data.m_linkedFrom);
        return sources;
    }
};

// Clones a works node next to itself with manuscripts and binder switched off. It checks the
// progress events, the node count, the copy's structure, how each kind of link is remapped, and
// that every new node is registered.
TEST_F(KolvaOutlineStateCloneTest, WorksCloneTable)
{
    // A universe with a ledger entry, adopted by the work's revision.
    const uint32_t universe = insert(kUniverseRoot, K::Universe, "世界");
    const uint32_t universeEntry = insert(universe + 5, K::LedgerEntity, "王"); // 台帳 › 登場人物
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t revision = works + 3;
    const uint32_t adopted = insert(works + 5, K::LinkedUniverse, "世界", universe);
    const uint32_t entry = insert(works + 7, K::LedgerEntity, "主人公");
    const uint32_t internalAlias = insert(works + 10, K::GraphAlias, "主人公", entry);
    const uint32_t externalAlias = insert(works + 10, K::GraphAlias, "王", universeEntry);
    const uint32_t manuscript = insert(works + 11, K::Manuscript, "第一話");
    const uint32_t binderNote = insert(works + 12, K::Generic, "資料");
    // The node count before the clone; everything added after this index is a copy, and their
    // number is the number of plan steps.
    const uint32_t before = m_state->nodeCount();

    KolvaOutlineCloneOptions options;
    options.cloneManuscripts = false;
    options.cloneBinder = false;
    // Position 1 under the works root places the copy directly after the original.
    ASSERT_TRUE(m_state->canCloneTo(works, kWorksRoot, 1));
    KolvaRecordingProgress progress;
    const uint32_t copy = m_state->cloneNode(works, kWorksRoot, 1, options, &progress);
    // A plan of n steps reports maximum n, then 1 to n, then the saving text.
    const size_t steps = m_state->nodeCount() - before;
    // Two events beyond the steps: the leading maximum and the trailing description. With 21 new
    // nodes that is 23 events: "max 21", then "1" to "21", then the saving text, so events[21] is
    // the last step.
    ASSERT_EQ(progress.events.size(), steps + 2);
    EXPECT_EQ(progress.events.front(), "max " + std::to_string(steps));
    EXPECT_EQ(progress.events[steps], std::to_string(steps));
    EXPECT_EQ(progress.events.back(), "文章を保存中...");
    EXPECT_EQ(childrenOf(kWorksRoot), (std::vector<uint32_t>{works, copy}));
    EXPECT_EQ(at(copy).m_name, "作品のコピー");
    EXPECT_NE(at(copy).m_nodeId, at(works).m_nodeId);
    // The plan copies the structure and the four extra nodes, not the manuscript and binder content.
    EXPECT_EQ(m_state->nodeCount() - before, 17u + 4u);

    // Returns the first child of the given kind, or kNoNodeIndex when no child matches.
    auto childOfKind = [&](uint32_t parent, uint32_t kind) {
        for (const uint32_t child : childrenOf(parent))
            if (at(child).m_kind == kind)
                return child;
        return kNoNodeIndex;
    };
    // The copied revision is the first child of the copy's Draft node, and it takes the default
    // revision name rather than the original's.
    const uint32_t copyRevision = childrenOf(childOfKind(copy, K::Draft)).at(0);
    EXPECT_EQ(at(copyRevision).m_name, "新しいリビジョン");
    const uint32_t copySetting = childOfKind(copyRevision, K::Setting);
    const uint32_t copyManuscripts = childOfKind(copyRevision, K::ManuscriptsRoot);
    const uint32_t copyBinder = childOfKind(copyRevision, K::Binder);
    EXPECT_NE(copyManuscripts, kNoNodeIndex);
    EXPECT_TRUE(childrenOf(copyManuscripts).empty());
    EXPECT_TRUE(childrenOf(copyBinder).empty());
    // The originals still hold their manuscript and binder note, so the options only left the
    // copies empty.
    EXPECT_EQ(childrenOf(works + 11), std::vector<uint32_t>{manuscript});
    EXPECT_EQ(childrenOf(works + 12), std::vector<uint32_t>{binderNote});

    const uint32_t copyAdopted = childrenOf(childOfKind(copySetting, K::LinkedUniverseRoot)).at(0);
    const uint32_t copyEntry = childrenOf(childrenOf(childOfKind(copySetting, K::LedgerRoot)).at(0)).at(0);
    const auto copyAliases = childrenOf(childOfKind(copySetting, K::GraphRoot));
    // Asserted first because both aliases are indexed below.
    ASSERT_EQ(copyAliases.size(), 2u);
    // Adopted universe: external, the copy adopts the same universe.
    EXPECT_EQ(at(copyAdopted).m_linkTo, universe);
    // The original link stays first and the copy's link is appended after it.
    EXPECT_EQ(at(universe).m_linkedFrom, (std::vector<uint32_t>{adopted, copyAdopted}));
    // Alias into the revision's own ledger: points at the copied entry.
    EXPECT_EQ(at(copyAliases[0]).m_linkTo, copyEntry);
    EXPECT_EQ(at(copyEntry).m_linkedFrom, std::vector<uint32_t>{copyAliases[0]});
    EXPECT_EQ(at(entry).m_linkedFrom, std::vector<uint32_t>{internalAlias});
    // Alias into an adopted universe's ledger: keeps pointing there.
    EXPECT_EQ(at(copyAliases[1]).m_linkTo, universeEntry);
    EXPECT_EQ(at(universeEntry).m_linkedFrom, (std::vector<uint32_t>{externalAlias, copyAliases[1]}));

    // Family and revision roots of the new place; every copy registered and dirty.
    EXPECT_EQ(at(copyEntry).m_familyRootNodeId, at(copy).m_nodeId);
    EXPECT_EQ(at(copyEntry).m_revisionRootNodeId, at(copyRevision).m_nodeId);
    EXPECT_NE(at(copyRevision).m_nodeId, at(revision).m_nodeId);
    // Every new node has a fresh id that maps back to its own index.
    for (uint32_t index = before; index < m_state->nodeCount(); ++index)
        EXPECT_EQ(m_state->indexOf(at(index).m_nodeId), index);
    // The incrementally kept metrics must equal a full recount from each node's own counts after
    // the insertions.
    EXPECT_EQ(m_state->snapshotMetrics(), m_state->fullMetricsFromOwnCounts());
}

// Duplicates a generic folder with a linked note, an empty child and a child whose document holds
// only a write period.
TEST_F(KolvaOutlineStateCloneTest, PlainCopyDropsLinksAndCopiesDocuments)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t entry = insert(works + 7, K::LedgerEntity, "主人公");
    const uint32_t generic = insert(kGenericRoot, K::Generic, "資料");
    const uint32_t note = insert(generic, K::Note, "メモ");
    const uint32_t empty = insert(generic, K::Generic, "空");
    const uint32_t period = insert(generic, K::Generic, "期間だけ");
    // The note is linked to the ledger entry through the test helper, so the duplicate has a link
    // it must drop.
    s_linkTestNode(*m_state, note, entry);
    KolvaDocument body;
    body.body = "本文";
    body.charCount = 2;
    // Documents are keyed by the original's node id; the clone must fetch them from there and
    // store them under the copy's id.
    m_persistence.documents[at(note).m_nodeId] = body;
    KolvaDocument onlyPeriod;
    onlyPeriod.writeBeginAt = 133000000000000000;
    m_persistence.documents[at(period).m_nodeId] = onlyPeriod;
    // Clears the setup stores so only the duplicate's stores are counted below.
    m_persistence.stored.clear();

    KolvaRecordingProgress progress;
    // Default options; the copy lands directly after the original under the same parent.
    const uint32_t copy = m_state->duplicateNode(generic, {}, &progress);
    EXPECT_EQ(childrenOf(kGenericRoot), (std::vector<uint32_t>{generic, copy}));
    // Four steps: the folder and its three children.
    EXPECT_EQ(progress.events, (std::vector<std::string>{"max 4", "1", "2", "3", "4", "文章を保存中..."}));
    const auto copies = childrenOf(copy);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(at(copies[0]).m_name, "メモ");
    // The copy's link is cleared, and the entry's link sources still name only the original note.
    EXPECT_EQ(at(copies[0]).m_linkTo, kNoNodeIndex);
    EXPECT_EQ(at(entry).m_linkedFrom, std::vector<uint32_t>{note});
    // The body travels as a clone insert, the bare write period as its own row, the empty
    // document not at all.
    ASSERT_EQ(m_persistence.stored.size(), 2u);
    // The first store is the note's body; the second store is for copies[2], the copy of the
    // period-only child.
    EXPECT_EQ(m_persistence.stored[0].kind, static_cast<uint32_t>(KolvaDocumentStoreKind::CloneInsert));
    EXPECT_EQ(m_persistence.stored[0].nodeId, at(copies[0]).m_nodeId);
    EXPECT_EQ(m_persistence.stored[1].kind, static_cast<uint32_t>(KolvaDocumentStoreKind::WritePeriod));
    EXPECT_EQ(m_persistence.stored[1].nodeId, at(copies[2]).m_nodeId);
    // The body's character count carries over into the copy's own metrics.
    EXPECT_EQ(m_state->nodeMetrics(copies[0]).ownCharCount, 2u);
    (void)empty;

    // Duplicating the first child puts the copy second.
    const uint32_t first = m_state->duplicateNode(note, {}, nullptr);
    // The copy of the first child is inserted before the later siblings.
    EXPECT_EQ(childrenOf(generic), (std::vector<uint32_t>{note, first, empty, period}));
    EXPECT_EQ(at(first).m_name, "メモのコピー");
}

// Checks canCloneTo against a table of placements, and the error messages cloneNode throws for a
// refused source and for a bad position.
TEST_F(KolvaOutlineStateCloneTest, WhatMayBeClonedWhere)
{
    const uint32_t works = insert(kWorksRoot, K::Works, "作品");
    const uint32_t graph = works + 10;
    const uint32_t context = insert(graph, K::GraphContext, "文脈");
    const uint32_t inner = insert(context, K::GraphContext, "内側");
    const uint32_t generic = insert(kGenericRoot, K::Generic, "g");
    const uint32_t trashed = insert(kGenericRoot, K::Generic, "t");
    // Moved to the trash so it serves as a source that may not be cloned.
    m_state->moveToTrash(trashed);
    // Each case gives a description, source, destination, position and the expected answer.
    const KolvaPlacementCase cases[] = {
        {"a context into its sub-context", context, inner, 0, true},
        {"a context into itself", context, context, 0, false},
        {"a generic node next to itself", generic, kGenericRoot, 1, true},
        {"position past the end", generic, kGenericRoot, 9, false},
        {"a destination that refuses it", generic, works, 0, false},
        {"a system node", works + 11, kGenericRoot, 0, false},
        {"a node in the trash", trashed, kGenericRoot, 0, false},
        {"a deleted destination", generic, 999, 0, false},
    };
    s_expectPlacements(cases, [&](uint32_t source, uint32_t dest, uint32_t position) {
        return m_state->canCloneTo(source, dest, position);
    });
    // The trash root itself cannot be cloned.
    EXPECT_FALSE(m_state->canClone(kTrash));
    // Both refusals are thrown as std::out_of_range with a user-facing message.
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->cloneNode(trashed, kGenericRoot, 0, {}, nullptr); }),
              "このノードは複製できません。");
    EXPECT_EQ(s_editError<std::out_of_range>([&] { m_state->cloneNode(generic, kGenericRoot, 9, {}, nullptr); }),
              "複製先の挿入位置が不正です。");

    // A context cloned into its own sub-context copies the context alone.
    const uint32_t before = m_state->nodeCount();
    // Cloning a context into its own sub-context adds exactly one node, so the copy does not
    // include the sub-context it is placed in.
    const uint32_t copy = m_state->cloneNode(context, inner, 0, {}, nullptr);
    EXPECT_EQ(m_state->nodeCount(), before + 1);
    EXPECT_EQ(at(copy).m_name, "文脈");
    EXPECT_EQ(at(copy).m_parent, inner);
}

// Makes clones fail in three ways: a link out of the copied subtree, a failing metrics store and a
// failing commit. Each time, it checks that the tree, links, metrics and dirty marks are as they
// were before.
TEST_F(KolvaOutlineStateCloneTest, FailedClonesPutEverythingBack)
{
    // A link node of one universe that points into another universe's ledger: an internal
    // link to a node the clone does not copy.
    const uint32_t first = insert(kUniverseRoot, K::Universe, "一の世界");
    const uint32_t second = insert(kUniverseRoot, K::Universe, "二の世界");
    const uint32_t foreign = insert(second + 5, K::LedgerEntity, "余所者");
    const uint32_t entry = insert(first + 5, K::LedgerEntity, "住人");
    const uint32_t own = insert(first + 8, K::GraphAlias, "住人", entry);
    // Created without a link, then linked by the helper to a ledger entry of the other universe.
    const uint32_t stray = insert(first + 8, K::GraphAlias, "余所者", kNoNodeIndex);
    s_linkTestNode(*m_state, stray, foreign);
    // Dirty marks are cleared so the later check sees only the marks left by the failed clones.
    m_state->clearDirtyNodes();
    (void)own;

    // Snapshots the state, runs the clone expecting a std::runtime_error with the given message,
    // then compares every snapshot. The persistence depth must also be back to zero afterwards.
    auto expectUnchanged = [&](const std::string& what, const std::function<void()>& clone, const std::string& error) {
        const uint32_t count = m_state->nodeCount();
        const auto children = childrenOf(kUniverseRoot);
        const auto sources = linkSources();
        const auto metrics = m_state->snapshotMetrics();
        EXPECT_EQ(s_editError<std::runtime_error>(clone), error) << what;
        EXPECT_EQ(m_state->nodeCount(), count) << what;
        EXPECT_EQ(childrenOf(kUniverseRoot), children) << what;
        EXPECT_EQ(linkSources(), sources) << what;
        EXPECT_EQ(m_state->snapshotMetrics(), metrics) << what;
        // Marks of older nodes may stay (their rows are rewritten as they are); none names a copy.
        for (const uint32_t index : m_state->dirtyNodes())
            EXPECT_LT(index, count) << what;
        EXPECT_EQ(m_persistence.depth(), 0u) << what;
    };
    // Fails before any copy is made, because the stray alias's target lies outside the cloned
    // universe.
    expectUnchanged("internal link out of the copy", [&] { m_state->cloneNode(first, kUniverseRoot, 0, {}, nullptr); },
                    "複製対象外へのリンクを持つノードは複製できません。");

    // Failures after the last copy and at the commit undo the copies too.
    {
        // Unlinks the stray alias directly under the exclusive lock, clearing both sides of the
        // link, so the first universe can be cloned up to the later failures.
        auto lock = access().lockExclusive();
        auto& sources = access().nodes()[foreign].m_data.m_linkedFrom;
        sources.clear();
        access().nodes()[stray].m_data.m_linkTo = kNoNodeIndex;
    }
    // Names the persistence call that will throw, so the clone fails only once its copies exist.
    m_persistence.failingSlot = "storeWritingMetrics";
    // A work with a manuscript, so that cloning it stores writing metrics.
    const uint32_t manuscriptWork = insert(kWorksRoot, K::Works, "作品");
    insert(manuscriptWork + 11, K::Manuscript, "話");
    m_state->clearDirtyNodes();
    expectUnchanged("writing metrics fail", [&] { m_state->cloneNode(manuscriptWork, kWorksRoot, 0, {}, nullptr); },
                    "storeWritingMetrics failed");
    m_persistence.failingSlot.clear();
    // This time every step before the commit succeeds and the commit throws.
    m_persistence.failCommits = true;
    expectUnchanged("commit fails", [&] { m_state->cloneNode(first, kUniverseRoot, 0, {}, nullptr); }, "commit failed");
    m_persistence.failCommits = false;
    // The copies' pending documents go with the journal's rows: every failed clone ended in a
    // rollback of its bulk (the session's store drops the journal's rows there).
    EXPECT_GE(s_callCount(m_persistence, "rollback"), 3u);
}

} // namespace
