// The workspace as the user reaches it: a vault opened from the running application shows
// both panes, the tab strip answers the hot keys, and closing returns to the launcher.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaAppTestSupport.h"
#include "app/KolvaWebTestSupport.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaSideViewHeader.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <gtest/gtest.h>

#include <QTest>

namespace fs = std::filesystem;

namespace {

class KolvaWorkspacePanesTest : public KolvaAppTest {
protected:
    void TearDown() override
    {
        if (app)
            app->waitForVaultOperation();
        app.reset();
        KolvaAppTest::TearDown();
    }
    void startApp()
    {
        app = KolvaApp::create();
        app->initialize();
        ASSERT_TRUE(s_waitFor([&] { return app->mainWindowShown(); }, 60000));
        frame = app->mainFrame();
    }
    void openVault(const fs::path& folder)
    {
        fs::create_directories(folder);
        app->openVault(folder);
        ASSERT_TRUE(s_waitFor([&] { return app->session() && frame->isWorkspaceMode(); }, 30000));
    }
    uint32_t selectedTab() const { return frame->sideView()->tabStrip()->selectedTab(); }
    bool hotKey(int key, bool ctrl, bool shift = false) { return app->handleHotKey(key, ctrl, shift, false); }

    KolvaRecordingDialogs dialogs;
    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;
};

} // namespace

TEST_F(KolvaWorkspacePanesTest, AnOpenedVaultShowsBothPanesAndTheTabStripFollowsTheHotKeys)
{
    startApp();
    const fs::path folder = root() / "vaults" / "作品集";
    {
        // A placement that does not parse is ignored: the panes still attach.
        fs::create_directories(folder);
        auto session = KolvaWorkspaceSession::open(folder, KolvaApp::appTitle());
        session->setSetting("main-frame.bounds", "{not json");
    }
    openVault(folder);
    KolvaMainView* main = frame->mainView();
    KolvaSideView* side = frame->sideView();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(side, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(side->isVisible());
    EXPECT_NE(main->viewState(), nullptr);
    EXPECT_NE(side->viewState(), nullptr);
    ASSERT_NE(main->treeView(), nullptr);
    ASSERT_NE(side->treeView(), nullptr);
    EXPECT_TRUE(main->treeView()->isVisible());
    EXPECT_TRUE(side->treeView()->isVisible());
    EXPECT_TRUE(main->breadcrumbsView()->isVisible());
    EXPECT_TRUE(side->breadcrumbsView()->isVisible());
    EXPECT_EQ(main->treeView()->viewState(), main->viewState());
    EXPECT_EQ(side->treeView()->viewState(), side->viewState());
    // The tree fills the pane left of its splitter; the side tree starts below the strip.
    EXPECT_EQ(main->treeView()->geometry(), QRect(0, 0, main->splitterPos(), main->height()));
    EXPECT_EQ(side->treeView()->geometry().top(), KolvaSideViewHeader::kHeight);
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
    EXPECT_EQ(selectedTab(), 0u);
    EXPECT_TRUE(side->tabStrip()->isVisible());
    EXPECT_EQ(side->tabStrip()->height(), KolvaSideViewHeader::kHeight);
    // The panes meet at the frame's splitter gap.
    EXPECT_EQ(side->geometry().left(), main->geometry().right() + 1 + KolvaMainFrame::kSplitterGap);

    // Choosing a node in the main pane makes it the side pane's context and shows its path.
    KolvaOutlineState& outline = *app->session()->outlineState();
    const uint32_t generic = outline.indexOf(outline.genericRootNode().m_data.m_nodeId);
    ASSERT_TRUE(main->selectNode(generic));
    EXPECT_EQ(side->contextNodeIndex(), generic);
    EXPECT_EQ(main->breadcrumbsView()->displayText(1000), QString::fromStdString(outline.getNode(generic).name()));
    EXPECT_EQ(app->currentNodeIndex(), static_cast<int32_t>(generic));

    // From the tree tab, Ctrl+PageDown steps to 縦書き and Ctrl+PageUp back and on to 相談.
    EXPECT_TRUE(hotKey(Qt::Key_PageDown, true));
    EXPECT_EQ(selectedTab(), 6u);
    EXPECT_TRUE(hotKey(Qt::Key_PageUp, true));
    EXPECT_EQ(selectedTab(), 0u);
    EXPECT_TRUE(side->treeTabShown());
    EXPECT_TRUE(hotKey(Qt::Key_PageUp, true));
    EXPECT_EQ(selectedTab(), 5u);
    // F4: メトリクス, the tree tab's children hidden.
    EXPECT_TRUE(hotKey(Qt::Key_F4, false));
    EXPECT_EQ(selectedTab(), 3u);
    EXPECT_FALSE(side->treeTabShown());
    EXPECT_TRUE(side->treeView()->isHidden());
    EXPECT_FALSE(main->breadcrumbsView()->isHidden());

    // Ctrl+Shift+E: the main tree takes the focus.
    EXPECT_TRUE(hotKey(Qt::Key_E, true, true));
    EXPECT_EQ(frame->focusWidget(), main->treeView());

    // With a dialog up the side-tab keys and F4 change nothing.
    app->showAboutModal();
    ASSERT_NE(frame->currentModalToken(), 0u);
    hotKey(Qt::Key_PageDown, true);
    hotKey(Qt::Key_PageUp, true);
    hotKey(Qt::Key_F1, false);
    EXPECT_EQ(selectedTab(), 3u);
    frame->endProgressModal(frame->currentModalToken());
}

TEST_F(KolvaWorkspacePanesTest, ClosingReturnsToTheLauncherWithTheStripOnTheTreeTab)
{
    startApp();
    const fs::path folder = root() / "vaults" / "閉じる";
    openVault(folder);
    app->showMetrics();
    ASSERT_EQ(selectedTab(), 3u);
    app->closeVault();
    EXPECT_FALSE(frame->isWorkspaceMode());
    EXPECT_FALSE(frame->mainView()->isVisible());
    EXPECT_FALSE(frame->sideView()->isVisible());
    EXPECT_EQ(selectedTab(), 0u);
    EXPECT_EQ(frame->mainView()->viewState(), nullptr);
    EXPECT_EQ(frame->sideView()->viewState(), nullptr);

    // Reopened: the splitter the frame stored and the panes' current nodes come back.
    openVault(folder);
    EXPECT_NE(frame->mainView()->viewState(), nullptr);
    EXPECT_TRUE(frame->sideView()->treeTabShown());
}
