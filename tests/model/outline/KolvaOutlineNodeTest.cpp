/*
 * Pins the node-kind tables and the bare node record. Every kind index turns into its name and
 * back, and each kind-set predicate answers true for exactly its listed indices. A freshly built
 * KolvaOutlineNodeData is linked to nothing, and a KolvaOutlineNode copy keeps its own children
 * and name after the source changes.
 */
#include "model/outline/KolvaOutlineNode.h"

#include <gtest/gtest.h>

namespace {

TEST(KolvaNodeKind, NamesOfAllKinds)
{
    // Names are listed in kind-index order; the static_assert ties the list to
    // KolvaNodeKind::Count, so a kind added without a name stops the build here.
    const char* names[] = {
        "Null", "InvisibleRoot", "NovelRoot", "Dictionary", "UniverseRoot", "Universe", "WorksRoot", "Works",
        "Draft", "Revision", "Setting", "LinkedUniverseRoot", "LinkedUniverse", "LedgerRoot", "LedgerCategory",
        "LedgerEntity", "GraphRoot", "GraphAlias", "ManuscriptsRoot", "Manuscript", "Published", "GenericRoot",
        "Trash", "Note", "Generic", "ManuscriptsFolder", "GraphContext", "Binder", "AgentsNote", "AgentsTask",
        "PostingSiteRoot", "PostingSite", "KoboRoot", "Kobo", "PublishedRevision", "PostingSitePublication",
        "KoboEntriesFolder", "KoboEventsFolder", "KoboEntry", "KoboEvent", "VirtualAgentRoot",
        "VirtualAgentMemoFolder", "AgentsOrder",
    };
    static_assert(std::size(names) == KolvaNodeKind::Count);
    for (uint32_t kind = 0; kind < KolvaNodeKind::Count; ++kind) {
        EXPECT_STREQ(s_nodeKindName(kind), names[kind]);
        EXPECT_EQ(s_nodeKindFromName(names[kind]), kind);
    }
    // Index 43 is one past AgentsOrder, the last kind; it and the largest uint32_t both fall back
    // to "Unknown", which parses to no kind, and lookup is case-sensitive.
    EXPECT_STREQ(s_nodeKindName(43), "Unknown");
    EXPECT_STREQ(s_nodeKindName(0xFFFFFFFFu), "Unknown");
    EXPECT_FALSE(s_nodeKindFromName("Unknown").has_value());
    EXPECT_FALSE(s_nodeKindFromName("works").has_value());
    EXPECT_EQ(KolvaNodeKind::AgentsOrder, 42u);
    EXPECT_EQ(KolvaNodeType::System, 1u);
    EXPECT_EQ(KolvaNodeType::User, 2u);
}

TEST(KolvaNodeKind, KindSets)
{
    // Each row pairs a predicate with the complete list of indices it must accept; e.g.
    // AgentsOrder (42) has a document, Binder (27) does not.
    const struct {
        const char* set;
        bool (*member)(uint32_t);
        std::vector<uint32_t> kinds;
    } sets[] = {
        {"doc", s_kindHasDocument, {3, 5, 7, 9, 12, 14, 15, 17, 19, 23, 24, 25, 26, 28, 29, 42}},
        {"own", s_isMetricsOwnCountKind, {6, 18, 19, 21, 24, 27}},
        {"agg", s_isMetricsAggregatingKind, {1, 2, 6, 7, 8, 9, 10, 18, 19, 21, 24, 25, 27}},
        {"fam", s_isFamilyRootKind, {5, 7, 21, 22}},
        {"sys+", s_systemKindAcceptsChildren, {4, 6, 8, 11, 13, 16, 18, 20, 21, 27, 30, 32, 35, 38, 39, 40}},
    };
    for (const auto& s : sets) {
        // Scanning to 49 runs past the last kind, so indices 43 to 49 must lie outside every set.
        for (uint32_t kind = 0; kind < 50; ++kind) {
            const bool expected = std::find(s.kinds.begin(), s.kinds.end(), kind) != s.kinds.end();
            EXPECT_EQ(s.member(kind), expected) << s.set << " " << kind;
        }
        EXPECT_FALSE(s.member(0xFFFFFFFFu)) << s.set;
    }
}

TEST(KolvaOutlineNode, NewRecordIsUnattached)
{
    // Arguments are type, kind, identifier, expanded flag and name; true reads back as 1.
    const KolvaOutlineNodeData data(KolvaNodeType::User, KolvaNodeKind::Works, KolvaFixedNodeId::WorksRoot, true, "作品");
    EXPECT_EQ(data.m_nodeId, KolvaFixedNodeId::WorksRoot);
    EXPECT_TRUE(data.m_familyRootNodeId.isNull());
    EXPECT_TRUE(data.m_revisionRootNodeId.isNull());
    EXPECT_EQ(data.m_type, 2u);
    EXPECT_EQ(data.m_kind, 7u);
    EXPECT_EQ(data.m_isExpand, 1);
    EXPECT_EQ(data.m_name, "作品");
    EXPECT_EQ(data.m_parent, kNoNodeIndex);
    EXPECT_EQ(data.m_linkTo, kNoNodeIndex);
    EXPECT_EQ(data.m_index, kNoNodeIndex);
    EXPECT_TRUE(data.m_children.empty());
    EXPECT_TRUE(data.m_linkedFrom.empty());
}

TEST(KolvaOutlineNode, CopiesAreDeepAndAnswerTheAccessors)
{
    KolvaOutlineNodeData data(KolvaNodeType::User, KolvaNodeKind::Note, GUID{1, 2, 3, {}}, false, "メモ");
    data.m_children = {4, 5};
    KolvaOutlineNode node(data);
    // The copy is taken before the source's children and name change, and must still show the old
    // values.
    const KolvaOutlineNode copy = node;
    node.m_data.m_children.push_back(6);
    node.m_data.m_name = "changed";
    EXPECT_EQ(copy.children(), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(copy.name(), "メモ");
    EXPECT_EQ(copy.kind(), KolvaNodeKind::Note);
    EXPECT_TRUE(copy.hasDocument());
    // Kind 43 lies past the table and Binder is absent from the document set, so neither has a
    // document.
    EXPECT_FALSE(KolvaOutlineNode(KolvaOutlineNodeData(1, 43, GUID{}, false, "")).hasDocument());
    EXPECT_FALSE(KolvaOutlineNode(KolvaOutlineNodeData(1, KolvaNodeKind::Binder, GUID{}, false, "")).hasDocument());
}

} // namespace
