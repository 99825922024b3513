// The main window on a full disk, as a user meets it: a rename typed into the title strip and
// left by a click into the editor with the real mouse button. The failure is told once the click
// is over (a box opened inside the focus change it caused runs a loop that can delete what the
// click still uses), once for the click, naming the node and the title, and the title stays in
// the strip to be tried again.
#include "views/workspace/KolvaMainView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"

#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaSqliteFaultVfs.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using K = KolvaNodeKind::Value;

// The program's message boxes as real Qt boxes, each answered by a click on its OK button as soon
// as it shows, so that each runs its own loop as a real one does. Each records whether it opened
// while the test was still delivering a click, and how many boxes stood on screen at once.
class KolvaClickedBoxes : public KolvaRecordingDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        openedInsideClick.push_back(deliveringClick);
        KolvaRecordingDialogs::messageBox(owner, text, caption, style);
        ++onScreen;
        mostOnScreen = std::max(mostOnScreen, onScreen);
        QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                        QMessageBox::Ok, owner);
        QTimer::singleShot(0, &box, [&box] { QTest::mouseClick(box.button(QMessageBox::Ok), Qt::LeftButton); });
        box.exec();
        --onScreen;
        // A desktop's window manager gives the activation back to the window the box belonged
        // to; the offscreen screen of the tests does not.
        if (owner)
            owner->window()->activateWindow();
        return KolvaMessageBoxAnswer::Ok;
    }

    bool deliveringClick = false;
    std::vector<bool> openedInsideClick;
    int onScreen = 0;
    int mostOnScreen = 0;
};

class KolvaMainViewFullDiskTest : public KolvaRunningAppTest {
protected:
    void SetUp() override
    {
        KolvaRunningAppTest::SetUp();
        disk.emplace();
    }
    void TearDown() override
    {
        KolvaRunningAppTest::TearDown();
        disk.reset();
    }
    // The window with a vault holding a note (an editable node), shown in the main pane.
    void startWithNote(const std::string& name)
    {
        folder = root() / "vaults" / "原稿";
        startWithVault(folder);
        if (HasFatalFailure())
            return;
        note = addNote(name);
        ASSERT_TRUE(frame->mainView()->selectNode(note));
        ASSERT_TRUE(s_waitFor([&] {
            return titleText() == name && editor()->pageConfigured() && editor()->currentNodeIndex() == note &&
                   s_runJavaScript(editor()->webView()->page(), "window.kolvaEditorView ? 1 : 0").toInt() == 1;
        }));
        frame->activateWindow();
        ASSERT_TRUE(s_waitFor([&] { return frame->isActiveWindow(); }));
    }
    // A note at the end of the general outline, stored.
    uint32_t addNote(const std::string& name)
    {
        KolvaOutlineState& outline = *app->session()->outlineState();
        const uint32_t parent = outline.indexOf(outline.genericRootNode().m_data.m_nodeId);
        const uint32_t added = s_appendTestNode(outline, parent, K::Note, name);
        outline.markDirty(added);
        outline.markDirty(parent);
        auto bulk = app->session()->beginBulk();
        bulk.commit();
        return added;
    }
    KolvaTitleEditView* strip() { return frame->mainView()->titleEditView(); }
    KolvaEditorView* editor() { return frame->mainView()->editorView(); }
    KolvaMainTreeView* tree() { return frame->mainView()->treeView(); }
    QWidget* stripInput() { return strip()->webView()->focusProxy(); }
    QWidget* editorInput() { return editor()->webView()->focusProxy(); }
    // The node's row in the tree, on its icon (right of the expander), where a click selects it.
    QPoint rowPoint(uint32_t node)
    {
        const IKolvaTreeViewState* rows = frame->mainView()->viewState();
        for (size_t row = 0; row < rows->rowCount(); ++row) {
            if (rows->row(row).nodeIndex != node)
                continue;
            const int x = static_cast<int>(rows->row(row).depth) * KolvaMainTreeView::kIndent + 36;
            return QPoint(x, (static_cast<int>(row) - tree()->scrollRow()) * KolvaMainTreeView::kRowHeight +
                                 KolvaMainTreeView::kRowHeight / 2);
        }
        ADD_FAILURE() << "no row shows the node";
        return {};
    }
    std::string pageText(KolvaWebViewBase* view, const char* script)
    {
        return s_runJavaScript(view->webView()->page(), script).toString().toStdString();
    }
    std::string titleText() { return pageText(strip(), "window.kolvaTitleView ? window.kolvaTitleView.state.doc.toString() : ''"); }
    std::string saveState() { return pageText(editor(), "document.getElementById('editor-save-state').textContent"); }
    // The keys go to the page's editing view (window.<viewObject>).
    bool hasKeys(KolvaWebViewBase* view, const std::string& viewObject)
    {
        return view->webView()->focusProxy()->hasFocus() &&
               pageText(view, ("String(document.hasFocus() && window." + viewObject + ".hasFocus)").c_str()) == "true";
    }
    bool titleHasKeys() { return hasKeys(strip(), "kolvaTitleView"); }
    bool editorHasKeys() { return hasKeys(editor(), "kolvaEditorView"); }
    // A click with the real mouse button, into the middle of the widget unless at is given.
    void click(QWidget* widget, std::optional<QPoint> at = std::nullopt)
    {
        dialogs.deliveringClick = true;
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.value_or(widget->rect().center()));
        dialogs.deliveringClick = false;
    }
    // Clicks into the strip and types the keys at the end of its text.
    void typeIntoStrip(const std::string& keys)
    {
        click(stripInput());
        ASSERT_TRUE(s_waitFor([&] { return titleHasKeys(); })) << "the strip never took the keys";
        const std::string before = strip()->title();
        // What the view told the page as the focus came (a post of its own) has been handled; the
        // caret goes to the end of the whole title, which wraps once it is long.
        ASSERT_TRUE(s_postToPageAndSettle(strip(), "noop"));
        QTest::keyClick(stripInput(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(stripInput(), QString::fromStdString(keys));
        ASSERT_TRUE(s_waitFor([&] { return strip()->title() == before + keys; })) << strip()->title();
    }
    // How many nodes of the vault's database bear the name, as the sqlite3 tool reads it.
    std::string namedInVault(const std::string& name)
    {
        std::string out = kolva_test::sqliteOut(s_vaultDatabasePath(folder, KolvaApp::appTitle()),
                                                "select count(*) from nodes where displayName = '" + name + "';");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Everything the click set going has run: what it posted, and what the two pages sent.
    void settle()
    {
        ASSERT_TRUE(s_postedEventsDelivered());
        ASSERT_TRUE(s_pageRoundTrip(strip()->webView()->page()));
        ASSERT_TRUE(s_pageRoundTrip(editor()->webView()->page()));
        ASSERT_TRUE(s_postedEventsDelivered());
    }

    std::optional<kolva_test::SqliteFaultVfs> disk;
    KolvaClickedBoxes dialogs;
    std::filesystem::path folder;
    uint32_t note = kNoNodeIndex;
};

} // namespace

TEST_F(KolvaMainViewFullDiskTest, ARenameLeftByAClickIsToldOnceAfterTheClickNamedAndKeptTenTimesOver)
{
    startWithNote("原稿AT3");
    ASSERT_FALSE(HasFatalFailure());
    disk->arm(".Sorvandel", kolva_test::SqliteFaultCall::Write, 1, kolva_test::SqliteFaultMode::FromThenOn, SQLITE_FULL);

    std::string typed = "原稿AT3";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        typeIntoStrip("E9");
        ASSERT_FALSE(HasFatalFailure());
        typed += "E9";

        const size_t before = dialogs.shown.size();
        click(editorInput());
        ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() > before; })) << "the failure was never told";
        settle();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(dialogs.shown.size(), before + 1) << "one click, one box";
        EXPECT_FALSE(dialogs.openedInsideClick.back()) << "the box opened inside the click";
        EXPECT_EQ(dialogs.mostOnScreen, 1);
        const std::string& told = dialogs.shown.back().text;
        EXPECT_EQ(told.find("「原稿AT3」の名前を「" + typed + "」に変更できませんでした。"), 0u) << told;
        EXPECT_NE(told.find(kCauseDiskFull), std::string::npos) << told;
        // The title stays in the strip for another try, and is the title a quit would tell.
        EXPECT_EQ(strip()->title(), typed);
        EXPECT_EQ(titleText(), typed);
        EXPECT_EQ(frame->mainView()->titleNotStored(), told);
        EXPECT_EQ(namedInVault("原稿AT3"), "1");
    }

    // With room again, leaving the strip stores the title it kept.
    disk->disarm();
    click(stripInput());
    ASSERT_TRUE(s_waitFor([&] { return titleHasKeys(); }));
    click(editorInput());
    ASSERT_TRUE(s_waitFor([&] { return namedInVault(typed) == "1"; }));
    EXPECT_EQ(namedInVault("原稿AT3"), "0");
    EXPECT_TRUE(frame->mainView()->titleNotStored().empty());
}

TEST_F(KolvaMainViewFullDiskTest, FocusChangesAndRepeatedSavesAddNoBoxWhileEachNewActionGetsOne)
{
    startWithNote("第一話");
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t second = addNote("第二話");
    disk->arm(".Sorvandel", kolva_test::SqliteFaultCall::Write, 1, kolva_test::SqliteFaultMode::FromThenOn, SQLITE_FULL);
    const auto boxesAfter = [&](const std::function<void()>& act) {
        const size_t before = dialogs.shown.size();
        act();
        settle();
        return dialogs.shown.size() - before;
    };
    const auto toldSince = [&](size_t before) { return dialogs.shown.size() > before; };
    const std::string renameFailed = "「第一話」の名前を「第一話kai」に変更できませんでした。";

    // The rename left by a click: one box, naming the node and the title.
    typeIntoStrip("kai");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(boxesAfter([&] {
                  click(editorInput());
                  ASSERT_TRUE(s_waitFor([&] { return toldSince(0); }));
              }),
              1u);
    EXPECT_EQ(dialogs.shown.back().text.find(renameFailed), 0u) << dialogs.shown.back().text;

    // The focus goes to and fro, the title untouched: the failure told a moment ago is not told
    // again, and the title stays in the strip.
    EXPECT_EQ(boxesAfter([&] {
                  click(tree(), rowPoint(note));
                  click(stripInput());
                  ASSERT_TRUE(s_waitFor([&] { return titleHasKeys(); }));
                  click(editorInput());
                  ASSERT_TRUE(s_waitFor([&] { return editorHasKeys(); }));
                  click(tree(), rowPoint(note));
              }),
              0u);
    EXPECT_EQ(titleText(), "第一話kai");

    // A save of what was typed into the editor fails: one box; the same save again adds none,
    // and the page's status line keeps saying that the save failed.
    click(editorInput());
    ASSERT_TRUE(s_waitFor([&] { return editorHasKeys(); }));
    QTest::keyClicks(editorInput(), "abc");
    ASSERT_TRUE(s_waitFor([&] { return saveState() == "未保存"; })) << saveState();
    EXPECT_EQ(boxesAfter([&] {
                  QTest::keyClick(editorInput(), Qt::Key_S, Qt::ControlModifier);
                  ASSERT_TRUE(s_waitFor([&] { return saveState() == "保存失敗"; })) << saveState();
              }),
              1u);
    EXPECT_NE(dialogs.shown.back().text.find(kCauseDiskFull), std::string::npos) << dialogs.shown.back().text;
    EXPECT_EQ(boxesAfter([&] {
                  QTest::keyClick(editorInput(), Qt::Key_S, Qt::ControlModifier);
                  ASSERT_TRUE(s_pageRoundTrip(editor()->webView()->page()));
              }),
              0u);
    EXPECT_EQ(saveState(), "保存失敗");

    // Enter in the strip asks for the rename again (and sends the focus to the editor): told
    // again, once.
    click(stripInput());
    ASSERT_TRUE(s_waitFor([&] { return titleHasKeys(); }));
    EXPECT_EQ(boxesAfter([&] {
                  const size_t before = dialogs.shown.size();
                  QTest::keyClick(stripInput(), Qt::Key_Return);
                  ASSERT_TRUE(s_waitFor([&] { return toldSince(before) && editorHasKeys(); }));
              }),
              1u);
    EXPECT_EQ(dialogs.shown.back().text.find(renameFailed), 0u) << dialogs.shown.back().text;

    // Leaving the node by a click on another: the rename is tried once more and told once; the
    // strip shows the other node, and the title not stored is kept, named, for the next start.
    EXPECT_EQ(boxesAfter([&] {
                  const size_t before = dialogs.shown.size();
                  click(tree(), rowPoint(second));
                  ASSERT_TRUE(s_waitFor([&] { return toldSince(before) && titleText() == "第二話"; }));
              }),
              1u);
    EXPECT_EQ(dialogs.shown.back().text.find(renameFailed), 0u) << dialogs.shown.back().text;
    EXPECT_EQ(frame->mainView()->titleNotStored().find(renameFailed), 0u);
    EXPECT_EQ(dialogs.mostOnScreen, 1);
    EXPECT_TRUE(std::none_of(dialogs.openedInsideClick.begin(), dialogs.openedInsideClick.end(), [](bool b) { return b; }));
    EXPECT_EQ(namedInVault("第一話"), "1");
}
