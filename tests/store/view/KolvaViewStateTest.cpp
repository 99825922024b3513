// The main pane's view state over a real vault: the rows of the expanded paths with their
// depths and guide flags, the focus window, the current and selected rows, what is stored
// in the vault's settings and how a new view state reads it back.
#include "store/view/KolvaViewState.h"

#include "store/view/KolvaViewStateTestSupport.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaPersistenceLockWaits.h"
#include "support/KolvaSqliteFaultVfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace {

using namespace kolva_test;
using K = KolvaNodeKind::Value;

constexpr const char* kPrefix = "main-view-state";

// The general outline with a small tree:
//   汎用アウトライン / 章A (節1, 節2 (項)), 章B
struct SmallTree {
    explicit SmallTree(ViewStateVault& v)
    {
        generic = v.fixed(KolvaFixedNodeId::GenericRoot);
        chapterA = v.add(generic, K::Generic, "章A");
        section1 = v.add(chapterA, K::Generic, "節1");
        section2 = v.add(chapterA, K::Generic, "節2");
        item = v.add(section2, K::Generic, "項");
        chapterB = v.add(generic, K::Generic, "章B");
        v.expand(generic);
    }
    uint32_t generic, chapterA, section1, section2, item, chapterB;
};

TEST(KolvaViewState, RowsFollowTheExpandedPathsWithDepthsAndGuideFlags)
{
    ViewStateVault v;
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
    EXPECT_EQ(rowsText(*state), "小説 1\n"
                                "  共通辞書 11\n"
                                "  ユニバース管理 11\n"
                                "  作品管理 11\n"
                                "  投稿サイト管理 11\n"
                                "  公募管理 10\n"
                                "汎用アウトライン 1\n"
                                "ゴミ箱 0\n");
    EXPECT_EQ(state->revision(), 1u);

    SmallTree t(v);
    v.expand(v.fixed(KolvaFixedNodeId::NovelRoot), false);
    state->rebuild();
    EXPECT_EQ(rowsText(*state), "小説 1\n"
                                "汎用アウトライン 1\n"
                                "  章A 11\n"
                                "    節1 111\n"
                                "    節2 110\n"
                                "      項 1100\n"
                                "  章B 10\n"
                                "ゴミ箱 0\n");
    EXPECT_EQ(state->revision(), 2u);

    // A collapsed node is a row without its descendants.
    v.expand(t.section2, false);
    state->rebuild();
    EXPECT_EQ(rowsText(*state), "小説 1\n"
                                "汎用アウトライン 1\n"
                                "  章A 11\n"
                                "    節1 111\n"
                                "    節2 110\n"
                                "  章B 10\n"
                                "ゴミ箱 0\n");
    for (size_t r = 0; r < state->rowCount(); ++r) {
        EXPECT_EQ(state->row(r).ancestorLineCount, state->row(r).depth + 1u);
        EXPECT_FALSE(state->isContextOnlyRow(static_cast<uint32_t>(r)));
    }
    EXPECT_EQ(state->displayMode(), KolvaViewStateDisplayMode::All);
    EXPECT_NO_THROW(state->setDisplayMode(KolvaViewStateDisplayMode::All));
    try {
        state->setDisplayMode(KolvaViewStateDisplayMode::ContextFilter);
        ADD_FAILURE() << "ContextFilter accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "KolvaViewState does not support filtered display mode.");
    }
    try {
        state->row(state->rowCount());
        ADD_FAILURE() << "a row past the end was handed out";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "表示行インデックスが範囲外です。");
    }
}

TEST(KolvaViewState, ManuscriptRowsAreMarked)
{
    ViewStateVault v;
    const uint32_t works = v.add(v.fixed(KolvaFixedNodeId::WorksRoot), K::Works, "作品");
    v.expandAll(v.fixed(KolvaFixedNodeId::NovelRoot));
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
    size_t marked = 0;
    for (size_t r = 0; r < state->rowCount(); ++r) {
        const KolvaViewStateRow row = state->row(r);
        const uint32_t kind = v.outline().getNode(row.nodeIndex).kind();
        EXPECT_EQ(row.isManuscriptRow, kind == K::ManuscriptsRoot || kind == K::Manuscript ||
                                           kind == K::ManuscriptsFolder)
            << s_nodeKindName(kind);
        marked += row.isManuscriptRow ? 1 : 0;
    }
    EXPECT_EQ(marked, 1u) << "the work's revision has one manuscripts root";
    (void)works;
}

TEST(KolvaViewState, CollapsedRootAndFocusRoots)
{
    ViewStateVault v;
    SmallTree t(v);
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);

    // A focus root shows its subtree from depth 0, its flags without the levels above it.
    state->setFocusRoot(t.chapterA);
    EXPECT_TRUE(state->hasFocusRoot());
    EXPECT_EQ(rowsText(*state), "章A 1\n"
                                "  節1 11\n"
                                "  節2 10\n"
                                "    項 100\n");
    // The current node (the novel root) lies outside the window.
    uint32_t row = 0;
    EXPECT_FALSE(state->getCurrentRow(&row));
    EXPECT_EQ(state->currentNodeIndex(), v.fixed(KolvaFixedNodeId::NovelRoot));
    EXPECT_TRUE(state->setCurrentNode(t.item));
    ASSERT_TRUE(state->getCurrentRow(&row));
    EXPECT_EQ(row, 3u);

    // A collapsed focus root is one row: itself at depth 0 with one flag.
    v.expand(t.chapterA, false);
    state->rebuild();
    EXPECT_EQ(rowsText(*state), "章A 1\n");
    EXPECT_FALSE(state->getCurrentRow(&row));
    EXPECT_EQ(state->currentNodeIndex(), t.item) << "the current node outlives its hidden row";

    // A focus root under a collapsed ancestor shows nothing.
    v.expand(t.chapterA, true);
    state->setFocusRoot(t.section1);
    state->setCurrentNode(t.section1);
    v.expand(t.generic, false);
    state->rebuild();
    EXPECT_EQ(state->rowCount(), 0u);
    EXPECT_FALSE(state->getCurrentRow(&row));
    EXPECT_FALSE(state->moveCurrentDown());
    EXPECT_FALSE(state->setSelectedRow(0));

    // A collapsed root slot gives no rows at all.
    state->clearFocusRoot();
    v.expand(0, false);
    state->rebuild();
    EXPECT_EQ(state->rowCount(), 0u);
    EXPECT_FALSE(state->getCurrentRow(&row));
    EXPECT_FALSE(state->moveCurrentUp());
}

TEST(KolvaViewState, SettingsHoldTheLowerCaseIdentifierAndAreReadBack)
{
    ViewStateVault v;
    SmallTree t(v);
    const std::string chapterId = v.idText(t.chapterA);
    const std::string sectionId = v.idText(t.section2);
    {
        auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
        EXPECT_TRUE(state->setCurrentNode(t.chapterA));
        state->setFocusRoot(t.section2);
        EXPECT_EQ(v.storedSetting("main-view-state.selectedNodeIndex"), chapterId);
        EXPECT_EQ(v.storedSetting("main-view-state.focusRootNodeId"), sectionId);
        EXPECT_TRUE(std::regex_match(chapterId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    }
    v.close();
    v.reopen();
    {
        auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
        EXPECT_EQ(state->currentNodeIndex(), t.chapterA);
        EXPECT_EQ(state->focusRootNodeIndex(), t.section2);
        EXPECT_EQ(rowsText(*state), "節2 0\n"
                                    "  項 00\n");
        state->clearFocusRoot();
        EXPECT_FALSE(state->hasFocusRoot());
        EXPECT_EQ(v.storedSetting("main-view-state.focusRootNodeId"), "") << "cleared, not removed";
        EXPECT_EQ(sqliteOut(v.database(), "select count(*) from settings where key = 'main-view-state.focusRootNodeId';"),
                  "1\n");
    }
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
    EXPECT_FALSE(state->hasFocusRoot());

    // A focus root that is not alive is refused before anything changes.
    v.session().moveToTrash(t.chapterB);
    v.session().purge(t.chapterB);
    try {
        state->setFocusRoot(t.chapterB);
        ADD_FAILURE() << "a deleted node became the focus root";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "フォーカス対象ノードが存在しません。");
    }
    EXPECT_FALSE(state->hasFocusRoot());
    EXPECT_EQ(v.storedSetting("main-view-state.focusRootNodeId"), "");
}

TEST(KolvaViewState, StoredCurrentNodeThatIsGoneOrUnreadable)
{
    ViewStateVault v;
    SmallTree t(v);
    const std::string deletedId = v.idText(t.chapterB);
    v.session().moveToTrash(t.chapterB);
    v.session().purge(t.chapterB);
    ASSERT_NE(v.outline().indexOf(s_guidFromString(deletedId)), kNoNodeIndex) << "the map keeps purged nodes";
    const uint32_t novelRoot = v.fixed(KolvaFixedNodeId::NovelRoot);
    struct Case {
        std::string stored;
        uint32_t current;
        const char* what;
    };
    const Case cases[] = {
        {deletedId, novelRoot, "a node deleted for good"},
        {"9b2f6a3e-0000-4000-8000-000000000001", novelRoot, "an identifier no node has"},
        {"", novelRoot, "nothing stored"},
        {"not-a-guid", 0, "unparsable"},
        {"{" + v.idText(t.section1) + "}", 0, "braces are not the stored form"},
        {v.idText(t.section1), t.section1, "a live node"},
    };
    for (const Case& c : cases) {
        v.session().setSetting("main-view-state.selectedNodeIndex", c.stored);
        v.session().setSetting("main-view-state.focusRootNodeId", c.stored);
        auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
        EXPECT_EQ(state->currentNodeIndex(), c.current) << c.what;
        EXPECT_EQ(state->hasFocusRoot(), c.current == t.section1) << c.what;
    }
}

TEST(KolvaViewState, CurrentRowMovesStoresAndTellsTheObserver)
{
    ViewStateVault v;
    SmallTree t(v);
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
    RecordingViewStateObserver observer;
    state->setObserver(&observer);
    state->addRebuildObserver(&observer);
    state->addRebuildObserver(nullptr);

    uint32_t row = 0;
    ASSERT_TRUE(state->getCurrentRow(&row));
    EXPECT_EQ(row, 0u) << "the novel root is current after creation";
    EXPECT_FALSE(state->setCurrentRow(0)) << "already current";
    EXPECT_FALSE(state->moveCurrentUp()) << "at row 0";
    EXPECT_FALSE(state->setCurrentRow(static_cast<uint32_t>(state->rowCount())));
    EXPECT_TRUE(observer.currentChanges.empty());

    EXPECT_TRUE(state->moveCurrentDown());
    EXPECT_EQ(observer.currentChanges, std::vector<uint32_t>{v.fixed(KolvaFixedNodeId::SharedDictionary)});
    while (state->moveCurrentDown()) {
    }
    ASSERT_TRUE(state->getCurrentRow(&row));
    EXPECT_EQ(row + 1u, state->rowCount()) << "down stops at the last row";
    EXPECT_EQ(state->currentNodeIndex(), v.fixed(KolvaFixedNodeId::Trash));

    // The selected row is transient: nothing stored, nobody told.
    EXPECT_TRUE(state->setSelectedRow(2));
    EXPECT_FALSE(state->setSelectedRow(2));
    EXPECT_TRUE(state->isSelectedNode(state->row(2).nodeIndex));
    observer.currentChanges.clear();

    // A rebuild tells the observer and stores the current node again when a row shows it.
    state->setCurrentNode(t.item);
    v.session().setSetting("main-view-state.selectedNodeIndex", "");
    observer.currentChanges.clear();
    state->rebuild();
    EXPECT_EQ(observer.currentChanges, std::vector<uint32_t>{t.item});
    EXPECT_EQ(v.storedSetting("main-view-state.selectedNodeIndex"), v.idText(t.item));
    EXPECT_EQ(observer.rebuilds.size(), 1u);
    EXPECT_EQ(observer.rebuilds.front(), state.get());

    // The selected node is dropped when no row shows it any more; the current one stays.
    state->setSelectedRow(static_cast<uint32_t>(state->rowCount() - 2)); // 章B
    v.expand(t.generic, false);
    state->rebuild();
    EXPECT_EQ(state->selectedNodeIndex(), kNoNodeIndex);
    EXPECT_FALSE(state->getSelectedRow(&row));
    EXPECT_EQ(state->currentNodeIndex(), t.item);
    EXPECT_FALSE(state->clearSelectedRow());
    state->removeRebuildObserver(&observer);
    state->rebuild();
    EXPECT_EQ(observer.rebuilds.size(), 2u);
}

// On a full disk the current node cannot be kept for the next start: it becomes current and the
// pane is told all the same (it used to be left showing the node before while the rows moved on).
TEST(KolvaViewState, ACurrentNodeAFullDiskCannotKeepIsStillMadeCurrentAndTold)
{
    SqliteFaultVfs disk;
    ViewStateVault v;
    SmallTree t(v);
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
    RecordingViewStateObserver observer;
    state->setObserver(&observer);
    ASSERT_TRUE(state->setCurrentNode(t.chapterA));
    const std::string kept = v.storedSetting("main-view-state.selectedNodeIndex");
    ASSERT_EQ(kept, v.idText(t.chapterA));
    observer.currentChanges.clear();

    disk.arm(".Sorvandel", SqliteFaultCall::Write, 1, SqliteFaultMode::FromThenOn, SQLITE_FULL);
    EXPECT_TRUE(state->setCurrentNode(t.section1));
    EXPECT_TRUE(disk.struck());
    EXPECT_EQ(state->currentNodeIndex(), t.section1);
    EXPECT_EQ(observer.currentChanges, std::vector<uint32_t>{t.section1});
    EXPECT_TRUE(state->moveCurrentDown());
    EXPECT_EQ(observer.currentChanges, (std::vector<uint32_t>{t.section1, t.section2}));
    disk.disarm();
    EXPECT_EQ(v.storedSetting("main-view-state.selectedNodeIndex"), kept);
}

// A view state used to write its settings straight into the vault's connection: a write
// made while another thread's bulk was open joined that bulk and vanished with its rollback.
TEST(KolvaViewState, CurrentNodeWriteDoesNotJoinAnotherThreadsBulk)
{
    ViewStateVault v;
    SmallTree t(v);
    auto state = KolvaViewState::create(&v.session(), &v.outline(), kPrefix);
    std::atomic<bool> bulkOpen{false};
    std::atomic<bool> rolledBack{false};
    const KolvaPersistenceLockWaits waits;
    std::thread worker([&] {
        auto bulk = v.session().beginBulk();
        bulkOpen = true;
        // The bulk ends once the UI thread's write waits for it (or, when the write never
        // waits, after the time-out: the write then went into this bulk).
        waits.waitFor(1);
        rolledBack = true;
        // The guard ends without a commit: the bulk rolls back.
    });
    while (!bulkOpen)
        std::this_thread::yield();
    EXPECT_TRUE(state->setCurrentNode(t.section1));
    EXPECT_TRUE(rolledBack.load()) << "the write did not wait for the other thread's bulk";
    worker.join();
    EXPECT_EQ(v.storedSetting("main-view-state.selectedNodeIndex"), v.idText(t.section1));
}

TEST(KolvaViewState, AHundredThousandDeepChainBuilds)
{
    auto session = KolvaWorkspaceSession::open({}, "Sorvandel");
    KolvaOutlineState& outline = *session->outlineState();
    const uint32_t generic = outline.indexOf(KolvaFixedNodeId::GenericRoot);
    constexpr uint32_t kDepth = 100000;
    uint32_t parent = generic;
    uint32_t middle = kNoNodeIndex;
    for (uint32_t i = 0; i < kDepth; ++i) {
        parent = s_appendTestNode(outline, parent, K::Generic, "鎖");
        if (i == kDepth / 2)
            middle = parent;
    }
    {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        for (auto& slot : KolvaOutlineStateTestAccess(outline).nodes())
            slot.m_data.m_isExpand = 1;
    }
    auto state = KolvaViewState::create(session.get(), &outline, kPrefix);
    // 小説 with its five children, 汎用アウトライン, the chain, ゴミ箱.
    ASSERT_EQ(state->rowCount(), 6u + 1u + kDepth + 1u);
    const KolvaViewStateRow last = state->row(state->rowCount() - 2);
    EXPECT_EQ(last.nodeIndex, parent);
    EXPECT_EQ(last.depth, kDepth);
    ASSERT_EQ(last.ancestorLineCount, kDepth + 1u);
    EXPECT_EQ(last.ancestorLines[0], 1) << "the general outline has the trash after it";
    for (uint32_t k = 1; k <= kDepth; ++k)
        ASSERT_EQ(last.ancestorLines[k], 0) << "level " << k;

    state->setFocusRoot(middle);
    EXPECT_EQ(state->rowCount(), kDepth - kDepth / 2);
    EXPECT_EQ(state->row(0).depth, 0u);
    EXPECT_EQ(state->row(state->rowCount() - 1).depth, kDepth - kDepth / 2 - 1);
    EXPECT_EQ(state->row(state->rowCount() - 1).ancestorLineCount, kDepth - kDepth / 2);
}

} // namespace
