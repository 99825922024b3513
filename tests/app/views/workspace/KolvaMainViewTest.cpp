#include "views/workspace/KolvaMainView.h"

#include "KolvaWorkspaceTestSupport.h"
#include "KolvaWindowMessages.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/editor/KolvaEditorView.h"
#include "app/KolvaWebTestSupport.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include "core/KolvaGuidText.h"
#include "platform/KolvaTime.h"

#include <QTest>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

class KolvaMainViewTest : public KolvaWorkspaceTest {
protected:
    void TearDown() override
    {
        pane.reset();
        KolvaWorkspaceTest::TearDown();
    }
    void attach(int width = 600)
    {
        pane = KolvaMainView::createInstance(app.get(), nullptr, QRect(0, 0, width, 400));
        pane->show();
        pane->attachWorkspace();
    }
    std::vector<uint32_t> historyNodes() const
    {
        std::vector<uint32_t> nodes;
        for (const KolvaNodeHistoryEntry& entry : pane->history().entries())
            nodes.push_back(entry.nodeIndex);
        return nodes;
    }
    void sideButton(Qt::MouseButton button)
    {
        QTest::mouseRelease(pane.get(), button, {}, QPoint(pane->splitterPos() + 1, 200));
    }

    std::unique_ptr<KolvaMainView> pane;
};

} // namespace

// The stored tree width is kept between 100 and the pane's width less 103; anything that
// is not a number gives 200.
TEST_F(KolvaMainViewTest, TheStoredSplitterPositionIsClampedToThePane)
{
    struct Case {
        const char* stored;
        int paneWidth;
        int expected;
    };
    const Case cases[] = {
        {"200", 250, 147}, {"50", 250, 100}, {"200", 150, 100}, {"1000", 600, 497},
        {"abc", 600, 200}, {"", 600, 200},   {" 300px", 600, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " in " + std::to_string(c.paneWidth));
        session().setSetting("main-view.splitter.pos", c.stored);
        attach(c.paneWidth);
        EXPECT_EQ(pane->splitterPos(), c.expected);
        pane.reset();
    }
}

TEST_F(KolvaMainViewTest, DraggingTheSplitterStoresTheClampedWidth)
{
    attach(600);
    ASSERT_EQ(pane->splitterPos(), 200);
    const QPoint gap(201, 300);
    QTest::mousePress(pane.get(), Qt::LeftButton, {}, gap);
    QTest::mouseMove(pane.get(), QPoint(20, 300));
    QTest::mouseRelease(pane.get(), Qt::LeftButton, {}, QPoint(20, 300));
    EXPECT_EQ(pane->splitterPos(), 100);
    ASSERT_NE(pane->treeView(), nullptr);
    EXPECT_EQ(pane->treeView()->width(), 100);
    EXPECT_EQ(query("select value from settings where key = 'main-view.splitter.pos';"), "100");
    // The breadcrumbs start right of the gap.
    EXPECT_EQ(pane->breadcrumbsView()->geometry().left(), 103);
}

// Back twice from C and a new node D drop B and C; the mouse's side buttons walk it.
TEST_F(KolvaMainViewTest, HistoryDropsTheForwardPartAndSkipsPurgedNodes)
{
    const uint32_t a = add(genericRoot(), K::Generic, "A");
    const uint32_t b = add(genericRoot(), K::Generic, "B");
    const uint32_t c = add(genericRoot(), K::Generic, "C");
    const uint32_t d = add(genericRoot(), K::Generic, "D");
    commit();
    // The pane opens on A, the history's first entry.
    session().setSetting("main-view-state.selectedNodeIndex", s_guidToString(outline().getNode(a).m_data.m_nodeId));
    attach();
    ASSERT_EQ(pane->currentNodeIndex(), a);
    ASSERT_TRUE(pane->selectNode(b));
    ASSERT_TRUE(pane->selectNode(c));
    // Making the current node current again adds nothing.
    const size_t length = historyNodes().size();
    pane->selectNode(c);
    EXPECT_EQ(pane->currentNodeIndex(), c);
    EXPECT_EQ(historyNodes().size(), length);
    sideButton(Qt::BackButton);
    KolvaMessageParam none;
    pane->handleMessage(WM_XBUTTONUP, uintptr_t{1} << 16, none);
    EXPECT_EQ(pane->currentNodeIndex(), a);
    // Back on the first entry does nothing.
    sideButton(Qt::BackButton);
    EXPECT_EQ(pane->currentNodeIndex(), a);
    ASSERT_TRUE(pane->selectNode(d));
    EXPECT_EQ(historyNodes(), (std::vector<uint32_t>{a, d}));
    EXPECT_EQ(pane->history().position(), 1u);
    // Forward on the last does nothing.
    sideButton(Qt::ForwardButton);
    EXPECT_EQ(pane->currentNodeIndex(), d);

    // A, B, C with C current; B deleted for good: back goes straight to A.
    ASSERT_TRUE(pane->selectNode(b));
    ASSERT_TRUE(pane->selectNode(c));
    session().moveToTrash(b);
    session().purge(b);
    ASSERT_FALSE(outline().isAlive(b));
    sideButton(Qt::BackButton);
    EXPECT_EQ(pane->currentNodeIndex(), d);
    sideButton(Qt::BackButton);
    EXPECT_EQ(pane->currentNodeIndex(), a);
    EXPECT_EQ(historyNodes(), (std::vector<uint32_t>{a, d, c}));
}

// A link node (a published revision, a graph alias) shows its target's body: the caret
// is kept under the target's identifier, in the history and in the stored position.
TEST_F(KolvaMainViewTest, LinkNodesKeepTheCaretUnderTheirTarget)
{
    const KolvaTestWork work = addWork();
    const uint32_t entity = add(work.ledgerRoot, K::LedgerEntity, "主人公");
    const uint32_t alias = add(work.graphRoot, K::GraphAlias, "主人公");
    {
        KolvaOutlineStateTestAccess access(outline());
        auto lock = access.lockExclusive();
        access.nodes()[alias].m_data.m_linkTo = entity;
        access.nodes()[entity].m_data.m_linkedFrom.push_back(alias);
    }
    const uint32_t other = add(genericRoot(), K::Generic, "ほか");
    commit();
    const uint32_t published = session().addPublishedRevision(work.published, work.revision, 0);
    const std::string body = "一\n二\n三\n四\n五";
    session().saveDocument(outline().getNode(work.revision).m_data.m_nodeId, body, 5);
    session().saveDocument(outline().getNode(entity).m_data.m_nodeId, body, 5);
    commit();
    attach();
    KolvaEditorView* editor = pane->editorView();
    ASSERT_NE(editor, nullptr);
    std::vector<std::string> restores;
    QObject::connect(editor, &KolvaWebViewBase::webMessagePosted, [&](const QString& text) {
        if (text.contains(QStringLiteral("editor:restore-position")))
            restores.push_back(text.toStdString());
    });

    struct Case {
        const char* what;
        uint32_t link;
        uint32_t target;
    };
    for (const Case& c : {Case{"a published revision", published, work.revision}, Case{"a graph alias", alias, entity}}) {
        SCOPED_TRACE(c.what);
        const std::string targetId = s_guidToString(outline().getNode(c.target).m_data.m_nodeId);
        ASSERT_TRUE(pane->selectNode(c.link));
        ASSERT_TRUE(s_waitFor([&] { return editor->pageConfigured() && editor->currentNodeIndex() == c.target; }));
        // The page reports its caret as the user moves it. The report is sent again until it
        // lands: on a slow machine the page of the previous node may still be the one the
        // script reaches, and its report is rightly dropped.
        ASSERT_TRUE(s_waitFor([&] {
            s_runJavaScript(editor->webView()->page(),
                            QString::fromStdString("window.chrome.webview.postMessage('editor-position:" + targetId +
                                                   ":4:2')"));
            return editor->currentLine() == 4;
        }));

        // Leaving the link stores the caret under the target.
        ASSERT_TRUE(pane->selectNode(other));
        EXPECT_EQ(session().getSetting("main-view-state.editorRowsCols"), targetId + ":4:2");

        // Back to the link: the caret returns where it was.
        restores.clear();
        sideButton(Qt::BackButton);
        ASSERT_EQ(pane->currentNodeIndex(), c.link);
        ASSERT_FALSE(restores.empty());
        EXPECT_NE(restores.back().find("\"line\":4"), std::string::npos) << restores.back();
        EXPECT_NE(restores.back().find("\"column\":2"), std::string::npos) << restores.back();
    }
}

TEST_F(KolvaMainViewTest, BreadcrumbsFollowTheCurrentNode)
{
    const uint32_t chapter = add(genericRoot(), K::Generic, "第一章");
    const uint32_t scene = add(chapter, K::Generic, "場面");
    commit();
    attach();
    ASSERT_TRUE(pane->selectNode(scene));
    EXPECT_EQ(pane->breadcrumbsView()->displayText(1000),
              QString::fromStdString(outline().getNode(genericRoot()).name()) + " > 第一章 > 場面");
    EXPECT_EQ(pane->breadcrumbsView()->height(), pane->breadcrumbsView()->preferredHeight(
                                                     pane->width() - pane->splitterPos() - 3));
}

// F5 in a manuscript's editor: the first stamps the beginning, committed at once; the next
// would stamp the end once the editor saved, and without an editor to ask it says so.
TEST_F(KolvaMainViewTest, F5StampsTheBeginningAndCommitsIt)
{
    const KolvaTestWork work = addWork();
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    const uint32_t note = add(genericRoot(), K::Generic, "メモ");
    commit();
    attach();

    // Not a manuscript: nothing.
    ASSERT_TRUE(pane->selectNode(note));
    pane->postMessage(WM_KOLVA_EDITOR_F5);
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(query("select count(*) from documents where writeBeginAt is not null;"), "0");

    ASSERT_TRUE(pane->selectNode(manuscript));
    pane->postMessage(WM_KOLVA_EDITOR_F5);
    ASSERT_TRUE(s_waitUntil([&] {
        return query("select count(*) from documents where writeBeginAt is not null;") == "1";
    }));
    EXPECT_TRUE(dialogs.texts().empty());
    EXPECT_EQ(session().bulkDepth(), 0u);

    pane->postMessage(WM_KOLVA_EDITOR_F5);
    ASSERT_TRUE(s_waitUntil([&] { return !dialogs.texts().empty(); }));
    EXPECT_EQ(dialogs.texts().back(), "本文エディターの保存状態を確認できないため、執筆終了を打刻しませんでした。");
    EXPECT_EQ(query("select count(*) from documents where writeEndAt is not null;"), "0");

    // The metadata page's manual date without a time.
    try {
        pane->onWriteTimeEdit(outline().getNode(manuscript).m_data.m_nodeId, 1, 1, std::string("2026-05-01"));
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid datetime.");
    }
}

// A stored current node is shown again at the next attach.
TEST_F(KolvaMainViewTest, ReattachRestoresTheCurrentNode)
{
    const uint32_t chapter = add(genericRoot(), K::Generic, "第一章");
    commit();
    attach();
    ASSERT_TRUE(pane->selectNode(chapter));
    pane->closeWorkspace();
    EXPECT_EQ(pane->viewState(), nullptr);
    pane->attachWorkspace();
    EXPECT_EQ(pane->currentNodeIndex(), chapter);
    EXPECT_EQ(pane->history().entries().size(), 1u);
}
