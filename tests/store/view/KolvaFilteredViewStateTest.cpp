// The side pane's view state over a real vault: the ContextFilter rows around a context
// node (the revision's AI root, setting and binder, the work's notebook, the posting sites
// and contests of the work, the general outline and the trash, the AI memos listed again
// under the memo folder), All mode, the current row's preference for normal rows, what is
// stored, and the debug line of a real rebuild.
#include "store/view/KolvaFilteredViewState.h"

#include "model/records/KolvaPostingRecords.h"
#include "store/view/KolvaViewState.h"
#include "store/view/KolvaViewStateTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace kolva_test;
using K = KolvaNodeKind::Value;

constexpr const char* kSidePrefix = "side-view-state";

struct WorkNodes {
    uint32_t works = kNoNodeIndex, revision = kNoNodeIndex, setting = kNoNodeIndex, ledgerRoot = kNoNodeIndex;
    uint32_t manuscriptsRoot = kNoNodeIndex, agentRoot = kNoNodeIndex, memoFolder = kNoNodeIndex;
    uint32_t published = kNoNodeIndex;
};

// A new work and the places of its fixed structure.
WorkNodes s_addWork(ViewStateVault& v, const std::string& name)
{
    WorkNodes w;
    w.works = v.add(v.fixed(KolvaFixedNodeId::WorksRoot), K::Works, name);
    auto childOfKind = [&v](uint32_t parent, uint32_t kind) {
        const KolvaOutlineNode node = v.outline().getNode(parent);
        for (const uint32_t child : node.children()) {
            if (v.outline().getNode(child).kind() == kind)
                return child;
        }
        return kNoNodeIndex;
    };
    w.revision = v.outline().getNode(childOfKind(w.works, K::Draft)).children().front();
    w.setting = childOfKind(w.revision, K::Setting);
    w.ledgerRoot = childOfKind(w.setting, K::LedgerRoot);
    w.manuscriptsRoot = childOfKind(w.revision, K::ManuscriptsRoot);
    w.agentRoot = childOfKind(w.revision, K::VirtualAgentRoot);
    w.memoFolder = childOfKind(w.agentRoot, K::VirtualAgentMemoFolder);
    w.published = childOfKind(w.works, K::Published);
    return w;
}

// Two works, each published; posting sites and contests where only some rows concern the
// first work; AI memos in the first work's ledger (with a note inside) and under a manuscript.
class KolvaFilteredViewStateRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        w1 = s_addWork(v, "作品");
        w2 = s_addWork(v, "二作目");
        manuscript = v.add(w1.manuscriptsRoot, K::Manuscript, "第一話");
        ledgerMemo = v.add(w1.ledgerRoot, K::AgentsNote, "設定メモ");
        noteInMemo = v.add(ledgerMemo, K::Note, "メモ内ノート");
        manuscriptTask = v.add(manuscript, K::AgentsTask, "原稿タスク");
        const uint32_t pub1 = v.session().addPublishedRevision(w1.published, w1.revision, 0);
        const uint32_t pub2 = v.session().addPublishedRevision(w2.published, w2.revision, 0);
        const uint32_t siteA = v.add(v.fixed(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイトA");
        const uint32_t siteB = v.add(v.fixed(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイトB");
        const uint32_t koboA = v.add(v.fixed(KolvaFixedNodeId::KoboRoot), K::Kobo, "公募A");
        const uint32_t koboB = v.add(v.fixed(KolvaFixedNodeId::KoboRoot), K::Kobo, "公募B");
        // Unpublished-route entries first: that route takes only manuscripts not yet on a site.
        v.outline().applyToKobo(koboA, kNoNodeIndex, pub1);
        v.outline().applyToKobo(koboA, kNoNodeIndex, pub2);
        v.outline().applyToKobo(koboB, kNoNodeIndex, pub2);
        KolvaKoboEvent deadline;
        deadline.eventName = "締切";
        deadline.timingText = "三月";
        v.outline().addKoboEvent(koboA, deadline);
        v.outline().registerToPostingSite(siteA, pub1);
        v.outline().registerToPostingSite(siteA, pub2);
        v.outline().registerToPostingSite(siteB, pub2);
        v.add(v.fixed(KolvaFixedNodeId::GenericRoot), K::Generic, "汎用メモ");
        v.expandAll(0);
        main = KolvaViewState::create(&v.session(), &v.outline(), "main-view-state");
        side = KolvaFilteredViewState::create(main.get(), &v.session(), kSidePrefix);
    }

    ViewStateVault v;
    WorkNodes w1, w2;
    uint32_t manuscript = 0, ledgerMemo = 0, noteInMemo = 0, manuscriptTask = 0;
    std::unique_ptr<KolvaViewState> main;
    std::unique_ptr<KolvaFilteredViewState> side;
};

constexpr const char* kManuscriptContextRows = "AIメモ 0\n"
                                               "  AIメモ一覧 00\n"
                                               "    設定メモ 111 ctx\n"
                                               "      メモ内ノート 1111 ctx\n"
                                               "    原稿タスク 111 ctx\n"
                                               "設定 1\n"
                                               "  採用世界観 11\n"
                                               "  台帳 11\n"
                                               "    登場人物 111\n"
                                               "    勢力／組織／国家／家門 111\n"
                                               "    地名／地形 111\n"
                                               "    設定メモ 110\n"
                                               "      メモ内ノート 1100\n"
                                               "  関係図 10\n"
                                               "バインダー 1\n"
                                               "雑記帳 0\n"
                                               "投稿サイト管理 1\n"
                                               "  サイトA 11\n"
                                               "    新しいリビジョン 111\n"
                                               "公募管理 0\n"
                                               "  公募A 01\n"
                                               "    応募作品 011\n"
                                               "      新しいリビジョン 0111\n"
                                               "    発表イベント 010\n"
                                               "      締切 0100\n"
                                               "汎用アウトライン 1\n"
                                               "  汎用メモ 10\n"
                                               "ゴミ箱 0\n";

TEST_F(KolvaFilteredViewStateRows, ManuscriptContextShowsTheMaterialOfItsRevisionAndWork)
{
    EXPECT_EQ(rowsText(*side), "汎用アウトライン 1\n"
                               "  汎用メモ 10\n"
                               "ゴミ箱 0\n")
        << "without a context node only the general outline and the trash";
    side->setContextNode(manuscript);
    EXPECT_EQ(rowsText(*side), kManuscriptContextRows);
    // The second work's publication, posting site and contest are left out; its entry in
    // the shared contest too.

    // The memo in the ledger is listed twice; the normal row is preferred.
    ASSERT_TRUE(side->setCurrentNode(ledgerMemo));
    uint32_t row = 0;
    ASSERT_TRUE(side->getCurrentRow(&row));
    EXPECT_EQ(row, 11u);
    EXPECT_FALSE(side->isContextOnlyRow(row));
    // The memo under the manuscript has only its row under the folder.
    ASSERT_TRUE(side->setCurrentNode(manuscriptTask));
    ASSERT_TRUE(side->getCurrentRow(&row));
    EXPECT_EQ(row, 4u);
    EXPECT_TRUE(side->isContextOnlyRow(row));
    EXPECT_FALSE(side->setCurrentRow(4)) << "row, node and context-only flag unchanged";
}

TEST_F(KolvaFilteredViewStateRows, RowsFollowTheMainTreesExpansion)
{
    side->setContextNode(manuscript);
    // A collapsed memo folder lists no memo rows.
    v.expand(w1.memoFolder, false);
    main->rebuild();
    EXPECT_EQ(rowsText(*side).find("ctx"), std::string::npos) << rowsText(*side);
    EXPECT_NE(rowsText(*side).find("AIメモ一覧 00\n設定 1\n"), std::string::npos) << rowsText(*side);

    // A context root collapsed in the main tree is one row.
    v.expand(w1.setting, false);
    main->rebuild();
    EXPECT_NE(rowsText(*side).find("\n設定 1\nバインダー 1\n"), std::string::npos) << rowsText(*side);

    // Context roots hidden under a collapsed ancestor of the main tree are missing.
    v.expand(w1.revision, false);
    main->rebuild();
    EXPECT_EQ(rowsText(*side).rfind("雑記帳 0\n", 0), 0u) << rowsText(*side);
}

TEST_F(KolvaFilteredViewStateRows, UniverseContextShowsOnlyTheGeneralOutlineAndTrash)
{
    const uint32_t universe = v.add(v.fixed(KolvaFixedNodeId::UniverseRoot), K::Universe, "世界");
    v.expandAll(universe);
    main->rebuild();
    side->setContextNode(manuscript);
    ASSERT_NE(side->rowCount(), 3u);
    side->setContextNode(universe);
    EXPECT_EQ(rowsText(*side), "汎用アウトライン 1\n"
                               "  汎用メモ 10\n"
                               "ゴミ箱 0\n");
}

TEST_F(KolvaFilteredViewStateRows, AllModeEqualsTheSourceAndKeepsItsOwnCurrentRow)
{
    side->setContextNode(manuscript);
    ASSERT_TRUE(side->setCurrentNode(manuscriptTask));
    uint32_t row = 0;
    ASSERT_TRUE(side->getCurrentRow(&row));
    ASSERT_TRUE(side->isContextOnlyRow(row));

    side->setDisplayMode(KolvaViewStateDisplayMode::All);
    ASSERT_EQ(side->rowCount(), main->rowCount());
    for (size_t r = 0; r < main->rowCount(); ++r) {
        const KolvaViewStateRow a = side->row(r);
        const KolvaViewStateRow b = main->row(r);
        ASSERT_EQ(a.nodeIndex, b.nodeIndex) << r;
        ASSERT_EQ(a.depth, b.depth) << r;
        ASSERT_EQ(std::vector<uint8_t>(a.ancestorLines, a.ancestorLines + a.ancestorLineCount),
                  std::vector<uint8_t>(b.ancestorLines, b.ancestorLines + b.ancestorLineCount))
            << r;
        ASSERT_EQ(a.isManuscriptRow, b.isManuscriptRow) << r;
    }
    // The current node stays; its row is now the normal one.
    EXPECT_EQ(side->currentNodeIndex(), manuscriptTask);
    ASSERT_TRUE(side->getCurrentRow(&row));
    EXPECT_EQ(side->row(row).nodeIndex, manuscriptTask);
    EXPECT_FALSE(side->isContextOnlyRow(row));

    // Focus and current rows are the side's own.
    side->setFocusRoot(w1.setting);
    EXPECT_FALSE(main->hasFocusRoot());
    EXPECT_EQ(side->row(0).nodeIndex, w1.setting);
    EXPECT_EQ(side->row(0).depth, 0u);
    EXPECT_NE(main->currentNodeIndex(), side->currentNodeIndex());
    EXPECT_EQ(v.storedSetting("side-view-state.focusRootNodeId"), v.idText(w1.setting));
    EXPECT_EQ(v.storedSetting("side-view-state.selectedNodeIndex"), v.idText(manuscriptTask));
}

TEST_F(KolvaFilteredViewStateRows, StoredStateAndTheDefaultCurrentRow)
{
    side->setContextNode(manuscript);
    ASSERT_TRUE(side->setCurrentNode(w1.setting));
    side->setFocusRoot(w1.setting);
    side.reset();
    main->rebuild(); // the side state unregistered itself; nothing is called on it

    // Read back at the next creation.
    side = KolvaFilteredViewState::create(main.get(), &v.session(), kSidePrefix);
    EXPECT_EQ(side->currentNodeIndex(), w1.setting);
    EXPECT_EQ(side->focusRootNodeIndex(), w1.setting);
    EXPECT_EQ(side->rowCount(), 0u) << "the setting is not among the rows without a context node";
    side->setContextNode(manuscript);
    EXPECT_EQ(side->row(0).nodeIndex, w1.setting);
    side->clearFocusRoot();

    // A stored node that is gone leaves no current node; the next build makes row 0 current
    // and tells the observer.
    v.session().setSetting("side-view-state.selectedNodeIndex", "ffffffff-ffff-4fff-8fff-ffffffffffff");
    side = KolvaFilteredViewState::create(main.get(), &v.session(), kSidePrefix);
    EXPECT_EQ(side->currentNodeIndex(), kNoNodeIndex);
    RecordingViewStateObserver observer;
    side->setObserver(&observer);
    side->addRebuildObserver(&observer);
    side->setContextNode(manuscript);
    EXPECT_EQ(side->currentNodeIndex(), w1.agentRoot);
    EXPECT_EQ(observer.currentChanges, std::vector<uint32_t>{w1.agentRoot});
    EXPECT_EQ(observer.rebuilds.size(), 1u);
    EXPECT_EQ(v.storedSetting("side-view-state.selectedNodeIndex"), v.idText(w1.agentRoot));

    // Syncing with the main pane's current node.
    ASSERT_TRUE(main->setCurrentNode(ledgerMemo));
    EXPECT_TRUE(side->syncCurrentNodeWithSource());
    uint32_t row = 0;
    ASSERT_TRUE(side->getCurrentRow(&row));
    EXPECT_EQ(side->row(row).nodeIndex, ledgerMemo);
    EXPECT_FALSE(side->isContextOnlyRow(row));
    EXPECT_FALSE(side->syncCurrentNodeWithSource()) << "nothing changed";
}

TEST_F(KolvaFilteredViewStateRows, TwoRebuildsWriteTheDebugLineOnce)
{
    side->setContextNode(manuscript);
    const std::string before = rowsText(*side);
    // Rebuilt behind the side state's back: only the revision tells it.
    main->removeRebuildObserver(side.get());
    v.expand(w1.setting, false);
    main->rebuild();
    main->addRebuildObserver(side.get());

    testing::internal::CaptureStderr();
    side->rebuild();
    side->rebuild();
    const std::string err = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = err.find("Side ViewState再構築:"); at != std::string::npos;
         at = err.find("Side ViewState再構築:", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
    EXPECT_NE(err.find("(ms)"), std::string::npos) << err;
    EXPECT_NE(rowsText(*side), before) << "the real rebuild took the collapsed setting";
}

} // namespace
