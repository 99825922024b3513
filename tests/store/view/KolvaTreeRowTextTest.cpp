// The trees' shared texts: number formats, status labels, the expander test over real view
// states, and row labels read from a real vault's outline, summaries and records.
#include "store/view/KolvaTreeRowText.h"

#include "store/view/KolvaFilteredViewState.h"
#include "store/view/KolvaViewState.h"
#include "store/view/KolvaViewStateTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace kolva_test;
using K = KolvaNodeKind::Value;

// Commas go before every third digit counted from the right: 999 has none and 1000 gets its first.
// The cases also cover zero and the largest 64-bit value.
TEST(KolvaTreeRowText, NumbersAreGroupedByThousands)
{
    const struct {
        uint64_t value;
        const char* text;
    } unsignedCases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {12345, "12,345"},
        {1234567, "1,234,567"},
        {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& c : unsignedCases)
        EXPECT_EQ(s_formatThousands(c.value), c.text) << c.value;
    // The signed cases put the minus sign before the grouped digits. They include both int64 ends,
    // and the minimum has a magnitude with no positive int64 counterpart.
    const struct {
        int64_t value;
        const char* text;
    } signedCases[] = {
        {0, "0"},
        {-1, "-1"},
        {-999, "-999"},
        {-1234, "-1,234"},
        {1234, "1,234"},
        {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
        {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& c : signedCases)
        EXPECT_EQ(s_formatSignedThousands(c.value), c.text) << c.value;
}

TEST(KolvaTreeRowText, StatusLabels)
{
    // A function pointer lets one table drive all three label functions.
    const struct {
        std::string (*label)(const std::string&);
        const char* status;
        const char* text;
    } cases[] = {
        {s_agentMemoStatusLabel, "done", "完了"},
        {s_agentMemoStatusLabel, "rejected", "廃案"},
        {s_agentMemoStatusLabel, "corrected", "訂正"},
        {s_agentMemoStatusLabel, "hiddenFromAi", "AI不可視"},
        {s_agentMemoStatusLabel, "active", "未処理"},
        {s_agentMemoStatusLabel, "whatever", "未処理"},
        {s_publicationStateLabel, "scheduled", "公開予定"},
        {s_publicationStateLabel, "serializing", "連載中"},
        {s_publicationStateLabel, "completed", "完結"},
        {s_publicationStateLabel, "unfinished", "未完"},
        {s_publicationStateLabel, "paused", "paused"},
        {s_koboEntryStatusLabel, "notApplied", "未応募"},
        {s_koboEntryStatusLabel, "considering", "応募検討"},
        {s_koboEntryStatusLabel, "applied", "応募中"},
        {s_koboEntryStatusLabel, "announced", "結果発表済み"},
        {s_koboEntryStatusLabel, "awarded", "受賞"},
        {s_koboEntryStatusLabel, "選考中", "選考中"},
    };
    // An unknown memo status falls back to 未処理. An unknown publication or contest status, such as
    // "paused" or "選考中", comes back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(c.label(c.status), c.text) << c.status;
}

// The visible row showing the node; fails the test when there is none.
size_t s_rowOf(const IKolvaTreeViewState& state, uint32_t node)
{
    // Linear scan over the visible rows; the first row showing the node wins.
    for (size_t r = 0; r < state.rowCount(); ++r) {
        if (state.row(r).nodeIndex == node)
            return r;
    }
    // Returning 0 lets the caller's remaining assertions run against some row after the test is
    // already marked failed.
    ADD_FAILURE() << "no row shows node " << node;
    return 0;
}

TEST(KolvaTreeRowText, ExpanderFollowsChildrenAndTheNextRow)
{
    ViewStateVault v;
    const uint32_t generic = v.fixed(KolvaFixedNodeId::GenericRoot);
    const uint32_t parent = v.add(generic, K::Generic, "親", false);
    v.add(parent, K::Generic, "子");
    const uint32_t leaf = v.add(generic, K::Generic, "葉");
    v.add(v.fixed(KolvaFixedNodeId::WorksRoot), K::Works, "作品");
    // Everything is expanded first and then `parent` is collapsed, so it has children but none of
    // them are shown as rows.
    v.expandAll(0);
    v.expand(parent, false);
    auto main = KolvaViewState::create(&v.session(), &v.outline(), "main-view-state");
    auto node = [&v](uint32_t index) { return v.outline().getNode(index); };
    EXPECT_TRUE(s_rowHasExpander(*main, s_rowOf(*main, parent), node(parent))) << "collapsed, with children";
    EXPECT_FALSE(s_rowHasExpander(*main, s_rowOf(*main, leaf), node(leaf)));
    // The trash is the last visible row, so it has no next row to look at.
    const size_t trashRow = main->rowCount() - 1;
    EXPECT_FALSE(s_rowHasExpander(*main, trashRow, node(main->row(trashRow).nodeIndex))) << "the last row";

    // The AI memo folder has no children of its own: it shows an expander only near the top
    // of the side tree, where the memos of its revision are listed under it.
    uint32_t folder = kNoNodeIndex;
    // Searches every visible row for the memo folder's node; if more than one matched, the last
    // would be kept.
    for (size_t r = 0; r < main->rowCount(); ++r) {
        if (node(main->row(r).nodeIndex).kind() == K::VirtualAgentMemoFolder)
            folder = main->row(r).nodeIndex;
    }
    ASSERT_NE(folder, kNoNodeIndex);
    EXPECT_FALSE(s_rowHasExpander(*main, s_rowOf(*main, folder), node(folder)));
    auto side = KolvaFilteredViewState::create(main.get(), &v.session(), "side-view-state");
    side->setContextNode(folder);
    // With the folder as the context node, the side tree shows it at depth 1.
    EXPECT_EQ(side->row(s_rowOf(*side, folder)).depth, 1u);
    EXPECT_TRUE(s_rowHasExpander(*side, s_rowOf(*side, folder), node(folder)));
}

TEST(KolvaTreeRowText, RowLabelsByKind)
{
    ViewStateVault v;
    KolvaWorkspaceSession& session = v.session();
    const uint32_t worksIndex = v.add(v.fixed(KolvaFixedNodeId::WorksRoot), K::Works, "作品");
    const KolvaOutlineNode works = v.outline().getNode(worksIndex);
    // The works node's second and third children serve as the draft and published containers.
    const uint32_t draft = works.children()[1];
    const uint32_t published = works.children()[2];
    const uint32_t revision = v.outline().getNode(draft).children().front();
    const uint32_t manuscriptsRoot = v.outline().manuscriptsRootOf(revision);
    const uint32_t manuscript = v.add(manuscriptsRoot, K::Manuscript, "第一話");
    // The saved document's count of 1,234,567 characters is the figure that reappears, grouped, in
    // the labels below.
    session.saveDocument(v.outline().getNode(manuscript).m_data.m_nodeId, "本文", 1234567);
    const uint32_t ledger = v.outline().ledgerRootOfSetting(v.outline().getNode(revision).children().front());
    const uint32_t category = v.outline().getNode(ledger).children().front();
    const uint32_t hero = v.add(category, K::LedgerEntity, "主人公");
    // The graph is the third child of the revision's first child.
    const uint32_t graph = v.outline().getNode(v.outline().getNode(revision).children().front()).children()[2];
    const uint32_t alias = session.createGraphAlias(hero, graph, 0);
    const uint32_t memo = v.add(ledger, K::AgentsNote, "メモ");
    const uint32_t site = v.add(v.fixed(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイト");
    const uint32_t note = v.add(v.fixed(KolvaFixedNodeId::GenericRoot), K::Note, "ノート");
    v.add(note, K::Note, "子");

    // Builds a bare row holding only the node index and the manuscript flag, so each label comes
    // from the session's data alone.
    auto label = [&](uint32_t index, bool isManuscriptRow = false) {
        KolvaViewStateRow row;
        row.nodeIndex = index;
        row.isManuscriptRow = isManuscriptRow;
        return s_treeRowLabel(session, row);
    };
    EXPECT_EQ(label(manuscript, true), "1,234,567 字");
    // The manuscripts root sums its one manuscript: 1 話 and that manuscript's 1,234,567
    // characters.
    EXPECT_EQ(label(manuscriptsRoot, true), "1 話 / 1,234,567 字");
    EXPECT_EQ(label(revision), "15 ノード / 1,234,567 字") << "not yet published";
    EXPECT_EQ(label(hero), "リンク数：1");
    EXPECT_EQ(label(alias), "主人公") << "a graph alias shows its target's name";
    EXPECT_EQ(label(note), "1 ノード");
    EXPECT_EQ(label(memo), "未処理");
    KolvaAgentMemoAttribute hidden;
    hidden.status = "hiddenFromAi";
    session.setAgentMemoAttribute(memo, hidden);
    EXPECT_EQ(label(memo), "AI不可視");
    EXPECT_EQ(label(v.fixed(KolvaFixedNodeId::SharedDictionary)), "登録単語数：0");

    // Published: the revision's counts get their prefix; the posting rows wait for the summary.
    const uint32_t publishedRevision = session.addPublishedRevision(published, revision, 0);
    v.outline().registerToPostingSite(site, publishedRevision);
    EXPECT_EQ(label(revision).rfind("公開中 / ", 0), 0u) << label(revision);
    // Until the posting summary is rebuilt, every count on the posting and contest rows shows as
    // "-".
    EXPECT_EQ(label(site), "- 作品 / - 字");
    EXPECT_EQ(label(v.fixed(KolvaFixedNodeId::PostingSiteRoot)), "- サイト / - 作品 / - 字");
    EXPECT_EQ(label(publishedRevision), "- / - サイト / - 話 / - 文字");
    EXPECT_EQ(label(v.fixed(KolvaFixedNodeId::KoboRoot)), "- 公募 / - 応募 / - 字");
    ASSERT_TRUE(session.rebuildPostingSummary());
    EXPECT_EQ(label(site), "1 作品 / 1,234,567 字");
    EXPECT_EQ(label(v.fixed(KolvaFixedNodeId::PostingSiteRoot)), "1 サイト / 1 作品 / 1,234,567 字");
    EXPECT_EQ(label(publishedRevision), "新しいリビジョン / 1 サイト / 1 話 / 1,234,567 文字");
    const uint32_t registration = v.outline().getNode(site).children().front();
    // The registration row shows its publication state label ahead of its counts.
    EXPECT_EQ(label(registration), "公開予定 / 1 話 / 1,234,567 字");
}

} // namespace
