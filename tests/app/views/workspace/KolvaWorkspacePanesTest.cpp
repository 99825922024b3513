// The workspace as the user reaches it: a vault opened from the running application shows
// both panes, the tab strip answers the hot keys, and closing returns to the launcher.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/posting/KolvaKoboView.h"
#include "views/editor/KolvaEditorView.h"
#include "views/editor/KolvaVerticalPreviewView.h"
#include "views/manuscript/KolvaManuscriptOutputView.h"
#include "views/manuscript/KolvaProofreadingView.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"
#include "views/posting/KolvaPostingSiteBrowserView.h"
#include "views/posting/KolvaPostingSiteView.h"
#include "views/posting/KolvaPublicationSearchView.h"
#include "views/search/KolvaSearchView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaSideViewHeader.h"
#include "webview/KolvaModalView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "model/outline/KolvaNodeKind.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <functional>

namespace fs = std::filesystem;

namespace {

class KolvaWorkspacePanesTest : public KolvaRunningAppTest {
protected:
    uint32_t selectedTab() const { return frame->sideView()->tabStrip()->selectedTab(); }
    bool hotKey(int key, bool ctrl, bool shift = false) { return app->handleHotKey(key, ctrl, shift, false); }

    KolvaRecordingDialogs dialogs;
};

// The mouse's side buttons pressed as the window system delivers them: to the main window at a
// point, from where Qt hands them to the widget there.
class KolvaSideButtonsTest : public KolvaWorkspacePanesTest {
protected:
    uint32_t addNode(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return app->session()->appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    uint32_t fixedNode(const GUID& id) { return app->session()->outlineState()->indexOf(id); }
    // The widget a page's browser takes the mouse with.
    static QWidget* pageWidget(KolvaWebViewBase* view)
    {
        QWidget* input = view && view->webView() ? view->webView()->focusProxy() : nullptr;
        EXPECT_NE(input, nullptr) << "the page has no input widget";
        return input;
    }
    // One press of the button over the middle of the widget, which must be what lies there.
    void press(QWidget* over, Qt::MouseButton button)
    {
        ASSERT_NE(over, nullptr);
        ASSERT_TRUE(over->isVisible());
        const QPoint at = over->mapTo(frame, over->rect().center());
        ASSERT_EQ(frame->childAt(at), over) << "something else lies over the widget";
        QTest::mousePress(frame->windowHandle(), button, {}, at);
        QTest::mouseRelease(frame->windowHandle(), button, {}, at);
    }
    // The press walks the pane's history exactly one entry back (or forward).
    void expectOneStep(KolvaMainView* pane, QWidget* over, Qt::MouseButton button, const char* what)
    {
        SCOPED_TRACE(what);
        const size_t from = pane->history().position();
        const size_t to = button == Qt::BackButton ? from - 1 : from + 1;
        ASSERT_LT(to, pane->history().entries().size());
        const uint32_t expected = pane->history().entries()[to].nodeIndex;
        ASSERT_NE(pane->currentNodeIndex(), expected);
        press(over, button);
        ASSERT_TRUE(s_waitFor([&] { return pane->currentNodeIndex() == expected; })) << "the press walked nothing";
        EXPECT_EQ(pane->history().position(), to);
    }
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

// Over every page of both panes, the tree and the tab strip, a press of the mouse's back or
// forward button walks the pane's history by exactly one entry: the editor (a node's text and
// the Markdown preview of a guide), the title strip, the node information, the contest and
// posting-site pages. The side pane's tool pages work on the main pane's node, so over them (the
// posting-site browser's outside page and its address too) the main pane's history walks.
TEST_F(KolvaSideButtonsTest, EveryPageOfAPaneWalksItsHistoryOneStepAPress)
{
    startApp();
    openVault(root() / "vaults" / "履歴");
    KolvaMainView* main = frame->mainView();
    KolvaSideView* side = frame->sideView();
    const uint32_t generic = fixedNode(KolvaFixedNodeId::GenericRoot);
    const uint32_t a = addNode(generic, KolvaNodeKind::Generic, "一");
    const uint32_t b = addNode(generic, KolvaNodeKind::Generic, "二");
    const uint32_t kobo = addNode(fixedNode(KolvaFixedNodeId::KoboRoot), KolvaNodeKind::Kobo, "新人賞");
    const uint32_t site = addNode(fixedNode(KolvaFixedNodeId::PostingSiteRoot), KolvaNodeKind::PostingSite, "小説サイト");
    const uint32_t guide = fixedNode(KolvaFixedNodeId::NovelRoot);
    // A new vault opens on the guide.
    ASSERT_EQ(main->currentNodeIndex(), guide);
    for (uint32_t node : {a, kobo, site, b})
        ASSERT_TRUE(main->selectNode(node));
    KolvaEditorView* editor = main->editorView();
    ASSERT_TRUE(s_waitFor([&] { return editor->isVisible() && editor->currentNodeIndex() == b; }));

    // The main pane: history ... guide, a, kobo, site, b.
    expectOneStep(main, pageWidget(editor), Qt::BackButton, "the editor");
    ASSERT_TRUE(main->postingSiteView()->isVisible());
    expectOneStep(main, pageWidget(main->postingSiteView()), Qt::BackButton, "the posting-site page");
    ASSERT_TRUE(main->koboView()->isVisible());
    expectOneStep(main, pageWidget(main->koboView()), Qt::BackButton, "the contest page");
    expectOneStep(main, pageWidget(main->titleEditView()), Qt::BackButton, "the title strip");
    // The guide shows as its Markdown preview in the editor's place.
    ASSERT_EQ(main->currentNodeIndex(), guide);
    ASSERT_TRUE(s_waitFor([&] {
        return s_runJavaScript(editor->webView()->page(),
                               "String(!!document.getElementById('system-preview-root') && "
                               "!document.getElementById('system-preview-root').hidden)")
                   .toString() == "true";
    }));
    expectOneStep(main, pageWidget(editor), Qt::ForwardButton, "the Markdown preview");
    expectOneStep(main, pageWidget(main->metaView()), Qt::ForwardButton, "the node information");
    expectOneStep(main, main->treeView(), Qt::ForwardButton, "the tree");
    ASSERT_EQ(main->currentNodeIndex(), site);

    // The side pane's tree tab: its own history.
    side->setDisplayMode(KolvaViewStateDisplayMode::All);
    const uint32_t s1 = addNode(generic, KolvaNodeKind::Generic, "側一");
    const uint32_t s2 = addNode(generic, KolvaNodeKind::Generic, "側二");
    const uint32_t s3 = addNode(generic, KolvaNodeKind::Generic, "側三");
    for (uint32_t node : {s1, s2, s3})
        ASSERT_TRUE(side->selectNode(node));
    ASSERT_TRUE(s_waitFor([&] { return side->editorView()->currentNodeIndex() == s3; }));
    expectOneStep(side, pageWidget(side->editorView()), Qt::BackButton, "the side editor");
    expectOneStep(side, side->treeView(), Qt::BackButton, "the side tree");
    expectOneStep(side, side->tabStrip(), Qt::ForwardButton, "the tab strip");
    ASSERT_EQ(side->currentNodeIndex(), s2);

    // The tool tabs: the main pane's history, the side pane's node left as it is.
    KolvaPostingSiteBrowserView* browser = side->browserView();
    const struct {
        const char* what;
        uint32_t tab;
        std::function<QWidget*()> widget;
        Qt::MouseButton button;
    } tools[] = {
        {"the vertical preview", 6, [&] { return pageWidget(side->verticalPreviewView()); }, Qt::BackButton},
        {"the metrics", 3, [&] { return pageWidget(side->metricsView()); }, Qt::BackButton},
        {"the full-text search", 1, [&] { return pageWidget(side->searchView()); }, Qt::BackButton},
        {"the posting search", 2, [&] { return pageWidget(side->publicationSearchView()); }, Qt::ForwardButton},
        {"the proofreading", 4, [&] { return pageWidget(side->proofreadingView()); }, Qt::ForwardButton},
        {"the manuscript output", 7, [&] { return pageWidget(side->manuscriptOutputView()); }, Qt::BackButton},
        {"the posting-site browser's address", 8, [&] { return pageWidget(browser->addressStrip()); }, Qt::BackButton},
        {"the posting-site browser's page", 8, [&] { return browser->webView() ? browser->webView()->focusProxy() : nullptr; },
         Qt::ForwardButton},
    };
    for (const auto& tool : tools) {
        side->tabStrip()->selectTab(tool.tab);
        // The browser makes its page when its tab is first shown.
        ASSERT_TRUE(s_waitFor([&] { return tool.widget() && tool.widget()->isVisible(); })) << tool.what;
        expectOneStep(main, tool.widget(), tool.button, tool.what);
        EXPECT_EQ(side->currentNodeIndex(), s2) << tool.what;
    }
    expectOneStep(main, side->tabStrip(), Qt::ForwardButton, "the tab strip under a tool tab");

    // Nothing the pages or the views still had on the way walks any further.
    const size_t mainAt = main->history().position();
    for (KolvaWebViewBase* view : {static_cast<KolvaWebViewBase*>(editor), static_cast<KolvaWebViewBase*>(side->editorView())})
        ASSERT_TRUE(s_settlePage(view));
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(main->history().position(), mainAt);
    EXPECT_EQ(side->currentNodeIndex(), s2);
    EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
}
