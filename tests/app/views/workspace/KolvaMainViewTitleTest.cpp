// Renaming through the title strip of a pane, with the real title page and a real vault:
// an edit is committed when the focus leaves the strip or on Enter, reverted on Escape or
// when it is empty, and a refused rename is shown once, naming the node and the title, and kept
// for another try.
#include "views/workspace/KolvaMainView.h"

#include "KolvaWorkspaceTestSupport.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaMetaView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"

#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

class KolvaMainViewTitleTest : public KolvaWorkspaceTest {
protected:
    void TearDown() override
    {
        pane.reset();
        KolvaWorkspaceTest::TearDown();
    }
    void attach()
    {
        pane = KolvaMainView::createInstance(app.get(), nullptr, QRect(0, 0, 900, 500));
        pane->show();
        pane->attachWorkspace();
        pane->activateWindow();
        ASSERT_TRUE(s_waitFor([&] { return pane->isActiveWindow(); }));
        ASSERT_TRUE(s_waitFor([&] { return strip()->pageReady(); }));
    }
    void show(uint32_t node)
    {
        ASSERT_TRUE(pane->selectNode(node));
        const std::string id = s_guidToString(outline().getNode(node).m_data.m_nodeId);
        ASSERT_TRUE(s_waitFor([&] { return strip()->nodeIdText() == id && pageText() == outline().getNode(node).name(); }));
    }
    KolvaTitleEditView* strip() { return pane->titleEditView(); }
    QVariant js(const std::string& script) { return s_runJavaScript(strip()->webView()->page(), QString::fromStdString(script)); }
    std::string pageText() { return js("window.kolvaTitleView ? window.kolvaTitleView.state.doc.toString() : ''").toString().toStdString(); }
    bool focusInStrip()
    {
        QWidget* now = QApplication::focusWidget();
        return now && (now == strip() || strip()->isAncestorOf(now));
    }
    void focusStrip()
    {
        strip()->focus(true);
        ASSERT_TRUE(s_waitFor([&] { return focusInStrip(); }));
    }
    // The user replaces the whole title (as typing would) and the strip has heard of it.
    void type(const std::string& text)
    {
        js("(() => { const v = window.kolvaTitleView; v.dispatch({changes: {from: 0, to: v.state.doc.length, insert: " +
           nlohmann::json(text).dump() + "}, userEvent: 'input.type'}); return 1; })()");
        ASSERT_TRUE(s_waitFor([&] { return strip()->title() == text; }));
    }
    void key(const char* name)
    {
        js(std::string("window.kolvaTitleView.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: '") + name +
           "', code: '" + name + "', bubbles: true, cancelable: true})); 1");
    }
    std::string storedName(uint32_t node)
    {
        return query("select displayName from nodes where nodeId = x'" + s_hexOf(outline().getNode(node).m_data.m_nodeId) + "';");
    }
    static std::string s_hexOf(const GUID& guid)
    {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
        for (size_t i = 0; i < sizeof(GUID); ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    }

    std::unique_ptr<KolvaMainView> pane;
};

} // namespace

TEST_F(KolvaMainViewTitleTest, AnEditIsCommittedWhenTheFocusLeavesAndAnEmptyOneReverts)
{
    const uint32_t note = add(genericRoot(), K::Note, "旧題");
    commit();
    attach();
    show(note);
    EXPECT_TRUE(strip()->editable());
    // The strip sits right above the metadata panel, which sits right above the editor.
    ASSERT_NE(pane->metaView(), nullptr);
    EXPECT_EQ(pane->metaView()->geometry().top(), strip()->geometry().bottom() + 1);
    EXPECT_EQ(pane->editorView()->geometry().top(), pane->metaView()->geometry().bottom() + 1);

    focusStrip();
    type("新しい題");
    pane->treeView()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(s_waitFor([&] { return outline().getNode(note).name() == "新しい題"; }));
    EXPECT_EQ(storedName(note), "新しい題");
    EXPECT_EQ(pageText(), "新しい題");
    EXPECT_TRUE(pane->breadcrumbsView()->displayText(2000).endsWith(QStringLiteral("新しい題")));

    // An emptied title is not a name: the stored one comes back.
    focusStrip();
    type("");
    pane->treeView()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(s_waitFor([&] { return pageText() == "新しい題"; }));
    EXPECT_EQ(strip()->title(), "新しい題");
    EXPECT_EQ(storedName(note), "新しい題");
    EXPECT_TRUE(dialogs.texts().empty());
}

TEST_F(KolvaMainViewTitleTest, EnterCommitsAndGoesToTheEditorEscapeRevertsAndGoesToTheTree)
{
    const KolvaTestWork work = addWork();
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    commit();
    attach();
    show(manuscript);

    focusStrip();
    type("捨てる題");
    key("Escape");
    ASSERT_TRUE(s_waitFor([&] { return QApplication::focusWidget() == pane->treeView(); }));
    ASSERT_TRUE(s_waitFor([&] { return pageText() == "第一話"; }));
    EXPECT_EQ(storedName(manuscript), "第一話");

    focusStrip();
    type("第一話 出会い");
    key("Enter");
    ASSERT_TRUE(s_waitFor([&] { return outline().getNode(manuscript).name() == "第一話 出会い"; }));
    EXPECT_EQ(storedName(manuscript), "第一話 出会い");
    ASSERT_TRUE(s_waitFor([&] {
        QWidget* now = QApplication::focusWidget();
        return now && (now == pane->editorView() || pane->editorView()->isAncestorOf(now));
    }));
    EXPECT_TRUE(dialogs.texts().empty());
}

TEST_F(KolvaMainViewTitleTest, ARefusedRenameIsShownOnceAndTriedAgainWhenTheNodeIsLeft)
{
    const uint32_t other = add(genericRoot(), K::Note, "別");
    commit();
    attach();
    const uint32_t trash = outline().indexOf(KolvaFixedNodeId::Trash);
    show(trash);
    EXPECT_FALSE(strip()->editable());

    // The page is read-only for a system node; an edit that reaches the strip anyway
    // (here made by script) is refused by the outline.
    focusStrip();
    type("ごみ箱改");
    pane->treeView()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.texts().empty(); }));
    // What the refusal set going has run: the messages it posted, and what the strip's page
    // sent meanwhile.
    ASSERT_TRUE(s_postedEventsDelivered());
    ASSERT_TRUE(s_pageRoundTrip(strip()->webView()->page()));
    // The box names the node and the title, with the refusal as its cause.
    ASSERT_EQ(dialogs.texts().size(), 1u);
    const std::string told = dialogs.texts()[0];
    EXPECT_EQ(told.find("「" + std::string(outline().getNode(trash).name()) + "」の名前を「ごみ箱改」に変更できませんでした。"), 0u) << told;
    EXPECT_NE(told.find("このノードは名前を変更できません。"), std::string::npos) << told;
    EXPECT_EQ(strip()->title(), "ごみ箱改");

    // Leaving the node tries once more (told once more), then shows the next node.
    show(other);
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(dialogs.texts(), (std::vector<std::string>{told, told}));
    EXPECT_EQ(outline().getNode(trash).name(), storedName(trash));
}

TEST_F(KolvaMainViewTitleTest, AnOutlineChangeElsewhereKeepsTheTitleTheUserIsTyping)
{
    const uint32_t note = add(genericRoot(), K::Note, "書きかけ");
    const uint32_t other = add(genericRoot(), K::Note, "他のメモ");
    commit();
    attach();
    show(note);

    focusStrip();
    type("書きかけの新題");
    // An editor's save (or a job) elsewhere tells every pane that the outline changed.
    session().saveDocument(outline().getNode(other).m_data.m_nodeId, "本文", 2);
    // The panes have handled the notice, and the strip's page what they sent it (a text it
    // ignores, posted after, has reached it).
    ASSERT_TRUE(s_postedEventsDelivered());
    ASSERT_TRUE(s_postToPageAndSettle(strip(), "noop"));
    EXPECT_EQ(pageText(), "書きかけの新題");
    EXPECT_EQ(strip()->title(), "書きかけの新題");

    pane->treeView()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(s_waitFor([&] { return outline().getNode(note).name() == "書きかけの新題"; }));
    EXPECT_EQ(storedName(note), "書きかけの新題");
}
