// The editor as the user reaches it: the running application with the real editor page, a
// manuscript selected in the main tree shows in the main pane's editor, and closing the
// vault with unsaved text in the page saves it first.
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

    KolvaRecordingDialogs dialogs;
};

} // namespace

TEST_F(KolvaEditorPaneTest, ASelectedManuscriptOpensInTheMainEditorAndClosingSavesItsEdits)
{
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path folder = root() / "vaults" / "原稿";
    openVault(folder);
    ASSERT_FALSE(HasFatalFailure());

    KolvaOutlineState& outline = *app->session()->outlineState();
    const KolvaTestWork work =
        s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript = s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "第一話");
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    {
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }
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
    ASSERT_TRUE(s_waitFor([&] { return app->session() == nullptr; }, 30000));
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;

    QProcess sqlite;
    sqlite.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                             "select charCount || '|' || body from documents where body like '序。%';"});
    ASSERT_TRUE(sqlite.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toStdString(), "10|序。吾輩は猫である。");

    // Opened again, the vault shows the saved text in the editor.
    app->openVault(folder);
    ASSERT_TRUE(s_waitFor([&] { return app->session() && frame->isWorkspaceMode(); }, 30000));
    const uint32_t reopened = app->session()->outlineState()->indexOf(id);
    editor = frame->mainView()->editorView();
    // (The workspace may come back with it selected already.)
    ASSERT_TRUE(frame->mainView()->selectNode(reopened) || frame->mainView()->currentNodeIndex() == reopened);
    EXPECT_TRUE(s_waitFor([&] {
        return pageScript(editor, "window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : ''").toString() ==
               QStringLiteral("序。吾輩は猫である。");
    }));
}
