// The workspace as the user reaches it: a vault opened from the running application shows
// both panes, the tab strip answers the hot keys, and closing returns to the launcher.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/posting/KolvaKoboView.h"
#include "views/editor/KolvaEditorView.h"
#include "views/posting/KolvaPostingSiteBrowserView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaSideViewHeader.h"
#include "webview/KolvaModalView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "model/outline/KolvaNodeKind.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

class KolvaWorkspacePanesTest : public KolvaRunningAppTest {
protected:
    uint32_t selectedTab() const { return frame->sideView()->tabStrip()->selectedTab(); }
    bool hotKey(int key, bool ctrl, bool shift = false) { return app->handleHotKey(key, ctrl, shift, false); }

    KolvaRecordingDialogs dialogs;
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

    // Ctrl+Shift+A in the tree asks for a word for the tree's current node.
    QTest::keyClick(main->treeView(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(s_waitFor([&] { return frame->modalView()->pendingToken(KolvaModalKind::RegisterWord) != 0; }));
    EXPECT_EQ(frame->currentModalToken(), frame->modalView()->pendingToken(KolvaModalKind::RegisterWord));
    frame->modalView()->close();
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));

    // "▼" opens the filter menu without selecting the tree tab; "すべて表示" twice changes
    // the filter once.
    int menus = 0;
    side->tabStrip()->setMenuRunnerForTesting([&](int checked, const QPoint&) {
        ++menus;
        EXPECT_EQ(checked, menus == 1 ? KolvaSideViewHeader::MenuContextFilter : KolvaSideViewHeader::MenuShowAll);
        return static_cast<int>(KolvaSideViewHeader::MenuShowAll);
    });
    // 縦書き selected, so the strip is scrolled back to where "▼" shows.
    side->tabStrip()->selectTab(0);
    side->tabStrip()->selectTab(6);
    ASSERT_EQ(selectedTab(), 6u);
    ASSERT_EQ(side->tabStrip()->scrollOffset(), 0);
    const QPoint menuButton = side->tabStrip()->currentLayout().menuButton.center();
    QTest::mouseClick(side->tabStrip(), Qt::LeftButton, {}, menuButton);
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(selectedTab(), 6u);
    EXPECT_EQ(side->viewState()->displayMode(), KolvaViewStateDisplayMode::All);
    const uint64_t revision = side->viewState()->revision();
    QTest::mouseClick(side->tabStrip(), Qt::LeftButton, {}, menuButton);
    EXPECT_EQ(menus, 2);
    EXPECT_EQ(side->viewState()->displayMode(), KolvaViewStateDisplayMode::All);
    EXPECT_EQ(side->viewState()->revision(), revision);

    // With a dialog up the side-tab keys and F4 change nothing.
    app->showAboutModal();
    ASSERT_NE(frame->currentModalToken(), 0u);
    hotKey(Qt::Key_PageDown, true);
    hotKey(Qt::Key_PageUp, true);
    hotKey(Qt::Key_F1, false);
    hotKey(Qt::Key_F4, false);
    EXPECT_EQ(selectedTab(), 6u);
    frame->endProgressModal(frame->currentModalToken());
}

TEST_F(KolvaWorkspacePanesTest, ClosingReturnsToTheLauncherWithTheStripOnTheTreeTab)
{
    startApp();
    const fs::path folder = root() / "vaults" / "閉じる";
    openVault(folder);
    KolvaOutlineState& outline = *app->session()->outlineState();
    const uint32_t trash = outline.indexOf(outline.trashNode().m_data.m_nodeId);
    ASSERT_TRUE(frame->mainView()->selectNode(trash));
    // A drag of the frame's splitter gap is stored when the button comes up.
    const QRect gap(frame->mainView()->geometry().right() + 1, frame->mainView()->geometry().top(),
                    KolvaMainFrame::kSplitterGap, frame->mainView()->height());
    QTest::mousePress(frame, Qt::LeftButton, {}, gap.center());
    QTest::mouseMove(frame, QPoint(400, gap.center().y()));
    QTest::mouseRelease(frame, Qt::LeftButton, {}, QPoint(400, gap.center().y()));
    const int splitter = frame->splitterPos();
    EXPECT_EQ(splitter, 400);
    app->showMetrics();
    ASSERT_EQ(selectedTab(), 3u);
    app->closeVault();
    EXPECT_FALSE(frame->isWorkspaceMode());
    EXPECT_FALSE(frame->mainView()->isVisible());
    EXPECT_FALSE(frame->sideView()->isVisible());
    EXPECT_EQ(selectedTab(), 0u);
    EXPECT_EQ(frame->mainView()->viewState(), nullptr);
    EXPECT_EQ(frame->sideView()->viewState(), nullptr);

    // What the vault holds now, read by the sqlite3 tool.
    QProcess sqlite;
    sqlite.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                             "select key || '=' || value from settings where key in "
                             "('main-frame.splitter.pos', 'main-view-state.selectedNodeIndex') order by key;"});
    ASSERT_TRUE(sqlite.waitForFinished(kTestWaitLimitMs));
    const QStringList stored = QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().split('\n');
    EXPECT_EQ(stored, (QStringList{"main-frame.splitter.pos=" + QString::number(splitter),
                                   "main-view-state.selectedNodeIndex=" +
                                       QString::fromStdString(s_guidToString(KolvaFixedNodeId::Trash))}));

    // Reopened: the splitter the frame stored and the panes' current nodes come back.
    openVault(folder);
    EXPECT_NE(frame->mainView()->viewState(), nullptr);
    EXPECT_TRUE(frame->sideView()->treeTabShown());
    EXPECT_EQ(frame->splitterPos(), splitter);
    KolvaOutlineState& reopened = *app->session()->outlineState();
    EXPECT_EQ(frame->mainView()->currentNodeIndex(), reopened.indexOf(KolvaFixedNodeId::Trash));
}

// A contest page's address goes where the vault's browser setting says: the side pane's
// browser tab for "internal", the system browser otherwise; an address that is not a web one
// goes nowhere and the page hears why.
TEST_F(KolvaWorkspacePanesTest, PageAddressesOpenInTheBrowserTabOnlyWhenTheVaultSaysSo)
{
    startApp();
    openVault(root() / "vaults" / "ブラウザー");
    KolvaKoboView* page = frame->mainView()->koboView();
    ASSERT_NE(page, nullptr);
    std::vector<std::string> posted;
    QObject::connect(page, &KolvaPostingPageViewBase::webMessagePosted,
                     [&](const QString& text) { posted.push_back(text.toStdString()); });
    const auto open = [&](const std::string& url) {
        page->handler().handleMessage(nlohmann::json({{"type", "kobo:open-url"}, {"url", url}}).dump());
    };

    open("https://example.com/system");
    EXPECT_EQ(dialogs.openedUrls, (std::vector<std::string>{"https://example.com/system"}));
    EXPECT_EQ(selectedTab(), 0u);

    app->session()->setSetting("browser", "internal");
    const std::string inside = "http://127.0.0.1:9/contest";
    open(inside);
    EXPECT_EQ(selectedTab(), 8u) << "the browser tab is shown";
    ASSERT_NE(frame->sideView()->browserView(), nullptr);
    EXPECT_EQ(frame->sideView()->browserView()->currentUrl(), inside);
    EXPECT_EQ(dialogs.openedUrls.size(), 1u) << "nothing more went to the system browser";
    EXPECT_TRUE(posted.empty());

    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "sorvandel://kobo/index.html"}) {
        posted.clear();
        open(refused);
        ASSERT_EQ(posted.size(), 1u) << refused;
        EXPECT_EQ(nlohmann::json::parse(posted[0])["message"], "URLをブラウザーで開けませんでした。") << refused;
        EXPECT_EQ(frame->sideView()->browserView()->currentUrl(), inside) << refused;
    }
    EXPECT_EQ(dialogs.openedUrls.size(), 1u);

    // While a dialog is up nothing opens behind it.
    frame->openMarkdownImportOptionsModal(frame->mainView()->handle());
    ASSERT_NE(frame->currentModalToken(), 0u);
    open("http://127.0.0.1:9/behind-the-dialog");
    EXPECT_EQ(frame->sideView()->browserView()->currentUrl(), inside);
    frame->modalView()->close();
    EXPECT_EQ(frame->currentModalToken(), 0u);
}

// A word registered for one node of a work reaches a pane that shows another node of that
// work; a pane showing another work's node is left alone.
TEST_F(KolvaWorkspacePanesTest, ARegisteredWordReloadsTheDictionariesOfEveryPaneOnTheWork)
{
    startApp();
    openVault(root() / "vaults" / "辞書");
    KolvaWorkspaceSession& session = *app->session();
    KolvaOutlineState& outline = *session.outlineState();
    const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
    const KolvaTestWork work = s_appendTestWork(outline, worksRoot);
    const uint32_t first = s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "一話");
    const uint32_t second = s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "二話");
    const KolvaTestWork otherWork = s_appendTestWork(outline, worksRoot);
    const uint32_t elsewhere = s_appendTestNode(outline, otherWork.manuscriptsRoot, KolvaNodeKind::Manuscript, "別");
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    {
        auto bulk = session.beginBulk();
        bulk.commit();
    }
    session.notifyOutlineChanged(KolvaChangeFlags::All);
    KolvaMainView* main = frame->mainView();
    std::vector<std::string> posts;
    QObject::connect(main->editorView(), &KolvaWebViewBase::webMessagePosted, [&posts](const QString& text) {
        if (text.startsWith(QStringLiteral("set-dictionaries-json:")))
            posts.push_back(text.toStdString());
    });
    auto showing = [&](uint32_t node) {
        return main->currentNodeIndex() == node && main->editorView()->pageConfigured() &&
               main->editorView()->currentNodeIndex() == node;
    };

    // The word was registered for the first episode; the pane shows the second.
    ASSERT_TRUE(main->selectNode(second));
    ASSERT_TRUE(s_waitFor([&] { return showing(second); }));
    posts.clear();
    app->refreshDictionaries(first);
    EXPECT_EQ(posts.size(), 1u) << "the pane shows another episode of the same work";

    ASSERT_TRUE(main->selectNode(elsewhere));
    ASSERT_TRUE(s_waitFor([&] { return showing(elsewhere); }));
    posts.clear();
    app->refreshDictionaries(first);
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
}

// The window made wider or narrower: the editor takes the difference and the side pane keeps
// its width; a vault reopened at another window size comes back as it was left.
TEST_F(KolvaWorkspacePanesTest, TheEditorTakesTheWidthTheWindowGains)
{
    startApp();
    const fs::path folder = root() / "vaults" / "広げる";
    openVault(folder);
    KolvaMainView* main = frame->mainView();
    KolvaSideView* side = frame->sideView();
    QWidget* editor = main->editorView();
    const QSize start = frame->size();
    const int editorWidth = editor->width();
    const int sideWidth = side->width();
    ASSERT_GT(editorWidth, 0);
    const auto resizeTo = [&](int width) {
        frame->resize(width, start.height());
        return s_waitFor([&] { return frame->width() == width; });
    };

    ASSERT_TRUE(resizeTo(start.width() + 400));
    EXPECT_EQ(editor->width(), editorWidth + 400);
    EXPECT_EQ(side->width(), sideWidth);
    ASSERT_TRUE(resizeTo(start.width()));
    EXPECT_EQ(editor->width(), editorWidth);
    EXPECT_EQ(side->width(), sideWidth);

    // A drag sets the side pane's width the window then keeps.
    const QRect gap(main->geometry().right() + 1, main->geometry().top(), KolvaMainFrame::kSplitterGap,
                    main->height());
    QTest::mousePress(frame, Qt::LeftButton, {}, gap.center());
    QTest::mouseMove(frame, QPoint(500, gap.center().y()));
    QTest::mouseRelease(frame, Qt::LeftButton, {}, QPoint(500, gap.center().y()));
    const int draggedSide = side->width();
    const int draggedEditor = editor->width();
    ASSERT_TRUE(resizeTo(start.width() + 300));
    EXPECT_EQ(side->width(), draggedSide);
    EXPECT_EQ(editor->width(), draggedEditor + 300);
    const int leftSplitter = frame->splitterPos();

    // Closed at that size, the launcher made narrow again, the vault reopened: the window
    // gets its size back and both panes their widths.
    app->closeVault();
    ASSERT_FALSE(frame->isWorkspaceMode());
    ASSERT_TRUE(resizeTo(start.width()));
    openVault(folder);
    ASSERT_TRUE(s_waitFor([&] { return frame->width() == start.width() + 300; }));
    EXPECT_EQ(frame->splitterPos(), leftSplitter);
    EXPECT_EQ(side->width(), draggedSide);
    EXPECT_EQ(editor->width(), draggedEditor + 300);
}

namespace {

// The sizes a widget had while it showed: at its Show and at every Resize while visible.
class KolvaShownSizes : public QObject {
public:
    std::vector<QSize> sizes;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show || (event->type() == QEvent::Resize && widget->isVisible()))
            sizes.push_back(widget->size());
        return false;
    }
};

} // namespace

// A vault stored with another window size than the launcher's: the panes and the editor's
// page show once, at the size they keep, instead of showing at the launcher's size and being
// resized under the user's eyes (their pages drawn shifted and clipped until they redraw).
TEST_F(KolvaWorkspacePanesTest, AVaultOpensWithItsPanesAtTheirFinalSize)
{
    startApp();
    const fs::path folder = root() / "vaults" / "大きさ";
    const QRect stored(60, 40, frame->width() + 260, frame->height() + 60);
    {
        fs::create_directories(folder);
        auto session = KolvaWorkspaceSession::open(folder, KolvaApp::appTitle());
        session->setSetting("main-frame.bounds",
                            KolvaMainFrame::s_placementJson(stored, false, -1));
    }
    KolvaShownSizes pane, editor;
    frame->mainView()->installEventFilter(&pane);
    frame->mainView()->editorView()->installEventFilter(&editor);
    openVault(folder);
    ASSERT_TRUE(s_waitFor([&] { return frame->size() == stored.size(); }));
    // The layouts and resizes that size set going (posted, and posted in turn) have run.
    ASSERT_TRUE(s_postedEventsDelivered(5));
    frame->mainView()->removeEventFilter(&pane);
    frame->mainView()->editorView()->removeEventFilter(&editor);

    ASSERT_FALSE(pane.sizes.empty());
    for (const QSize& size : pane.sizes)
        EXPECT_EQ(size, frame->mainView()->size());
    for (const QSize& size : editor.sizes)
        EXPECT_EQ(size.width(), frame->mainView()->editorView()->width());
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
}
