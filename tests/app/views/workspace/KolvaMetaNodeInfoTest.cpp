/*
 * Checks what s_buildMetaNodeInfo derives for the metadata panel from a node of a scratch outline.
 * It covers the relations between graph aliases nested through a context, the links between those
 * aliases and the entities they stand for, and the flags, labels and dates that depend on the
 * node's kind and its document. Each test builds nodes under the roots of a work with add, links
 * aliases to entities with s_linkTestNode, and then reads the result through the fixture's info
 * helper.
 */
#include "views/workspace/KolvaMetaNodeInfo.h"

#include "KolvaWorkspaceTestSupport.h"

#include "model/records/KolvaDocument.h"
#include "platform/KolvaSystemTime.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

class KolvaMetaNodeInfoTest : public KolvaWorkspaceTest {
protected:
    KolvaMetaNodeInfo info(uint32_t index)
    {
        // Builds with a default KolvaDocument; the date test calls s_buildMetaNodeInfo directly so
        // that it can pass a document with stamps.
        return s_buildMetaNodeInfo(outline(), outline().getNode(index), KolvaDocument{});
    }
    GUID id(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
};

} // namespace

// A graph alias A holding a context C that holds an alias B: B is related to A through C,
// seen from either alias and from the entities they stand for.
TEST_F(KolvaMetaNodeInfoTest, NestedGraphAliasesAreRelatedThroughTheirPath)
{
    const KolvaTestWork work = addWork();
    const uint32_t entityA = add(work.ledgerRoot, K::LedgerEntity, "主人公");
    const uint32_t entityB = add(work.ledgerRoot, K::LedgerEntity, "師匠");
    const uint32_t aliasA = add(work.graphRoot, K::GraphAlias, "A");
    const uint32_t context = add(aliasA, K::GraphContext, "C");
    const uint32_t aliasB = add(context, K::GraphAlias, "B");
    s_linkTestNode(outline(), aliasA, entityA);
    s_linkTestNode(outline(), aliasB, entityB);

    const KolvaMetaNodeInfo a = info(aliasA);
    ASSERT_TRUE(a.relationTo.has_value());
    ASSERT_EQ(a.relationTo->size(), 1u);
    EXPECT_EQ(a.relationTo->at(0).nodeId, id(aliasB));
    // Seen from A, the path leaves A itself out, ends at B, and carries no current index.
    EXPECT_EQ(a.relationTo->at(0).displayPath, (std::vector<std::string>{"C", "B"}));
    EXPECT_FALSE(a.relationTo->at(0).currentPathIndex.has_value());
    // Nothing above A is an alias.
    EXPECT_FALSE(a.relationFrom.has_value());
    EXPECT_EQ(a.linkToLabel, "原本");
    ASSERT_TRUE(a.linkTo.has_value());
    EXPECT_EQ(a.linkTo->nodeId, id(entityA));

    const KolvaMetaNodeInfo b = info(aliasB);
    EXPECT_FALSE(b.relationTo.has_value());
    ASSERT_TRUE(b.relationFrom.has_value());
    ASSERT_EQ(b.relationFrom->size(), 1u);
    EXPECT_EQ(b.relationFrom->at(0).nodeId, id(aliasA));
    // Seen from B, the path runs from A down to C and leaves B out.
    EXPECT_EQ(b.relationFrom->at(0).displayPath, (std::vector<std::string>{"A", "C"}));

    const KolvaMetaNodeInfo entityInfoB = info(entityB);
    ASSERT_TRUE(entityInfoB.relationFrom.has_value());
    ASSERT_EQ(entityInfoB.relationFrom->size(), 1u);
    EXPECT_EQ(entityInfoB.relationFrom->at(0).nodeId, id(aliasA));
    // From the entity that B stands for, the path spans all three names, and currentPathIndex 2
    // points at B, the alias linked to that entity.
    EXPECT_EQ(entityInfoB.relationFrom->at(0).displayPath, (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(entityInfoB.relationFrom->at(0).currentPathIndex, std::optional<size_t>(2));
    EXPECT_FALSE(entityInfoB.relationTo.has_value());
    ASSERT_TRUE(entityInfoB.linkFrom.has_value());
    EXPECT_EQ(entityInfoB.linkFrom->at(0).nodeId, id(aliasB));

    const KolvaMetaNodeInfo entityInfoA = info(entityA);
    ASSERT_TRUE(entityInfoA.relationTo.has_value());
    EXPECT_EQ(entityInfoA.relationTo->at(0).nodeId, id(aliasB));
    EXPECT_EQ(entityInfoA.relationTo->at(0).displayPath, (std::vector<std::string>{"A", "C", "B"}));
    // For entity A the same three-name path comes back with index 0, the position of A, the alias
    // linked to it.
    EXPECT_EQ(entityInfoA.relationTo->at(0).currentPathIndex, std::optional<size_t>(0));
    EXPECT_FALSE(entityInfoA.relationFrom.has_value());
}

TEST_F(KolvaMetaNodeInfoTest, FlagsLabelsAndDatesFollowTheKindAndTheDocument)
{
    const KolvaTestWork work = addWork();
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");

    KolvaDocument document;
    // The fields are year, month, day of week, day, hour, minute, second and millisecond, in
    // SYSTEMTIME order. The expected text below is 23:59:58, so the 999 milliseconds are dropped
    // rather than rounded up to 59.
    document.createdAt = *s_systemTimeToFileTime({2026, 4, 0, 30, 23, 59, 58, 999});
    document.writeBeginAt = *s_systemTimeToFileTime({2026, 5, 0, 1, 0, 0, 0, 0});
    const KolvaMetaNodeInfo m = s_buildMetaNodeInfo(outline(), outline().getNode(manuscript), document);
    EXPECT_TRUE(m.requiresWriteMeta);
    EXPECT_FALSE(m.editWorkSettings);
    EXPECT_EQ(m.createdAt, std::optional<std::string>("2026-04-30T23:59:58Z"));
    EXPECT_EQ(m.writeBeginAt, std::optional<std::string>("2026-05-01T00:00:00Z"));
    // Dates that the document leaves unset come back as nullopt, not as an empty string.
    EXPECT_FALSE(m.updatedAt.has_value());
    EXPECT_FALSE(m.writeEndAt.has_value());
    EXPECT_EQ(m.linkToLabel, "リンク先");
    EXPECT_EQ(m.linkFromLabel, "リンク元");
    EXPECT_FALSE(m.linkFrom.has_value());

    const KolvaMetaNodeInfo w = info(work.works);
    EXPECT_TRUE(w.editWorkSettings);
    EXPECT_FALSE(w.requiresWriteMeta);
    // The revision node gets its own link-from label instead of the リンク元 that the manuscript
    // shows.
    EXPECT_EQ(info(work.revision).linkFromLabel, "公開原稿");
}
