// The editor as the user reaches it: the running application with the real editor page, a
// manuscript selected in the main tree shows in the main pane's editor, and closing the
// vault with unsaved text in the page saves it first; text typed against the other pane's
// lock is never saved over that pane's text, and the user's close asks what to do with it.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "webview/KolvaModalView.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaOutlineBuilder.h"

#include <QProcess>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class KolvaEditorPaneTest : public KolvaRunningAppTest {
protected:
    QVariant pageScript(KolvaEditorView* editor, const QString& script)
    {
        return s_runJavaScript(editor->webView()->page(), script);
    }
    // The application with a vault in folder holding a work with the manuscript 第一話.
    void startWithManuscript()
    {
        folder = root() / "vaults" / "原稿";
        startApp();
        if (HasFatalFailure())
            return;
        openVault(folder);
        if (HasFatalFailure())
            return;
        KolvaOutlineState& outline = *app->session()->outlineState();
        work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
        manuscript = s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "第一話");
        for (uint32_t index = 0; index < outline.nodeCount(); ++index)
            outline.markDirty(index);
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }

    KolvaRecordingDialogs dialogs;
    fs::path folder;
    KolvaTestWork work{};
    uint32_t manuscript = 0;
};

} // namespace

TEST_F(KolvaEditorPaneTest, ASelectedManuscriptOpensInTheMainEditorAndClosingSavesItsEdits)
{
    startWithManuscript();
    ASSERT_FALSE(HasFatalFailure());
    KolvaOutlineState& outline = *app->session()->outlineState();
    const GUID id = outline.getNode(manuscript).m_data.m_nodeId;
    app->session()->saveDocument(id, "吾輩は猫である。", 8);

    KolvaEditorView* editor = frame->mainView()->editorView();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == manuscript; }));
    ASSERT_TRUE(s_waitFor([&] {
        return pageScript(editor, "window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : ''")
                   .toString() == QStringLiteral("吾輩は猫である。");
    }));
    EXPECT_TRUE(editor->isVisible());
    EXPECT_GT(editor->width(), 100);

    // The page's 単語登録 asks for the selected word, for the node of the editor's pane.
    pageScript(editor, "window.chrome.webview.postMessage('menu:' + JSON.stringify({type: 'menu:action', "
                       "action: 'register-word', selection: {text: '猫'}})); 1");
    KolvaModalView* modal = frame->modalView();
    ASSERT_TRUE(s_waitFor([&] { return modal->pendingToken(KolvaModalKind::RegisterWord) != 0; }));
    EXPECT_TRUE(s_waitFor([&] {
        return s_runJavaScript(modal->webView()->page(), "document.getElementById('register-word-word').value")
                   .toString() == QStringLiteral("猫");
    }));
    modal->close();
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));

    // Typed text is unsaved in the page until the vault closes, which saves it first.
    pageScript(editor, "window.kolvaEditorView.dispatch({changes: {from: 0, insert: '序。'}, userEvent: 'input.type'}); 1");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(editor, manuscript); }));
    frame->postMessage(WM_KOLVA_RELEASE_VAULT);
    ASSERT_TRUE(s_waitFor([&] { return app->session() == nullptr; }));
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;

    QProcess sqlite;
    sqlite.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                             "select charCount || '|' || body from documents where body like '序。%';"});
    ASSERT_TRUE(sqlite.waitForFinished(kTestWaitLimitMs));
    EXPECT_EQ(QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toStdString(), "10|序。吾輩は猫である。");

    // Opened again, the vault shows the saved text in the editor.
    app->openVault(folder);
    ASSERT_TRUE(s_waitFor([&] { return app->session() && frame->isWorkspaceMode(); }));
    const uint32_t reopened = app->session()->outlineState()->indexOf(id);
    editor = frame->mainView()->editorView();
    // (The workspace may come back with it selected already.)
    ASSERT_TRUE(frame->mainView()->selectNode(reopened) || frame->mainView()->currentNodeIndex() == reopened);
    EXPECT_TRUE(s_waitFor([&] {
        return pageScript(editor, "window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : ''").toString() ==
               QStringLiteral("序。吾輩は猫である。");
    }));
}

// The same manuscript in both panes: the side pane types first and holds it, the main pane types
// as well. Closing the vault runs the editors' save gate: the side pane's text is stored and the
// main pane's is never stored over it, however often the gate asks; the vault stays open with the
// conflict's message and the conflict bar stays the user's to answer. The user's close asks:
// "いいえ" keeps the window, "はい" closes it with the main pane's text in a note beside the
// manuscript.
TEST_F(KolvaEditorPaneTest, TextTypedAgainstTheOtherPanesLockIsNeverSavedOverItAndTheCloseAsks)
{
    startWithManuscript();
    ASSERT_FALSE(HasFatalFailure());
    KolvaOutlineState& outline = *app->session()->outlineState();
    KolvaEditorView* main = frame->mainView()->editorView();
    KolvaEditorView* side = frame->sideView()->editorView();
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    frame->sideView()->setDisplayMode(KolvaViewStateDisplayMode::All);
    ASSERT_TRUE(frame->sideView()->selectNode(manuscript));
    const auto says = [&](KolvaEditorView* editor, const char* script) { return pageScript(editor, script).toString().toStdString(); };
    const auto type = [&](KolvaEditorView* editor, const char* text) {
        pageScript(editor, QString("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, "
                                   "insert: '%1'}, userEvent: 'input.type'}); return 1; })()").arg(text));
    };
    for (KolvaEditorView* editor : {main, side}) {
        ASSERT_TRUE(s_waitFor([&] {
            return editor->currentNodeIndex() == manuscript && says(editor, "window.kolvaEditorView ? 'yes' : ''") == "yes";
        }));
    }
    type(side, "側の本文。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(side, manuscript); }));
    ASSERT_TRUE(s_waitFor([&] { return says(main, "document.getElementById('editor-save-state').textContent") == "別ビューで編集中"; }));
    type(main, "主の本文。");
    ASSERT_TRUE(s_waitFor([&] { return says(main, "window.kolvaEditorView.state.doc.toString()") == "主の本文。"; }));

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("vault close " + std::to_string(attempt));
        dialogs.shown.clear();
        frame->postMessage(WM_KOLVA_RELEASE_VAULT);
        ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); })) << "the vault closed";
        EXPECT_EQ(dialogs.shown.front().text, "編集中の本文を保存できませんでした。ほかの編集状態と競合しています。");
        ASSERT_NE(app->session(), nullptr);
        EXPECT_EQ(app->session()->loadDocument(manuscript).body, "側の本文。");
    }
    EXPECT_EQ(says(main, "String(document.getElementById('editor-conflict-bar').hidden)"), "false");
    EXPECT_EQ(says(main, "window.kolvaEditorView.state.doc.toString()"), "主の本文。");

    KolvaMessageParam none;
    for (const KolvaMessageBoxAnswer answer : {KolvaMessageBoxAnswer::No, KolvaMessageBoxAnswer::Yes}) {
        dialogs.shown.clear();
        dialogs.yesNoAnswer = answer;
        frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
        ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
        EXPECT_EQ(dialogs.shown.front().style, KolvaMessageBoxStyle::WarningYesNo);
        EXPECT_EQ(dialogs.shown.front().text.rfind("編集中の本文を保存できませんでした。ほかの編集状態と競合しています。", 0), 0u)
            << dialogs.shown.front().text;
        if (answer == KolvaMessageBoxAnswer::No) {
            // What the answer set going has run: the messages it posted, and what the main
            // editor's page was asked and answered.
            ASSERT_TRUE(s_postedEventsDelivered());
            ASSERT_TRUE(s_pageRoundTrip(main->webView()->page()));
            EXPECT_TRUE(frame->isVisible());
            EXPECT_EQ(outline.childCount(work.manuscriptsRoot), 1u) << "nothing kept aside yet";
        }
    }
    ASSERT_TRUE(s_waitFor([&] { return !frame->isVisible(); }));
    EXPECT_EQ(dialogs.shown.size(), 1u) << dialogs.shown.back().text;
    app->closeVault();
    const fs::path database = s_vaultDatabasePath(folder, KolvaApp::appTitle());
    EXPECT_EQ(kolva_test::sqliteOut(database, "select d.body from documents d join nodes n on n.nodeId = d.nodeId"
                                              " where n.displayName = '第一話';"),
              "側の本文。\n");
    EXPECT_EQ(kolva_test::sqliteOut(database, "select d.body from documents d join nodes n on n.nodeId = d.nodeId"
                                              " where n.displayName = '「第一話」の競合した編集内容';"),
              "主の本文。\n");
}
