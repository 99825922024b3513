// Nothing the user typed or set is lost in the running application with its real pages:
// both editors on one manuscript across a reopen of the vault, the work settings asked for
// from the metadata panel, and the posting-site and contest forms while the other pane
// saves.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/posting/KolvaKoboView.h"
#include "views/posting/KolvaPostingSiteView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaSideView.h"
#include "webview/KolvaModalView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaPostingRecords.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace fs = std::filesystem;

namespace {

using K = KolvaNodeKind::Value;

class KolvaWorkspaceEditsTest : public KolvaRunningAppTest {
protected:
    void startApp()
    {
        KolvaRunningAppTest::startApp();
        if (HasFatalFailure())
            return;
        folder = root() / "vaults" / "原稿";
        openVault();
    }
    void openVault() { KolvaRunningAppTest::openVault(folder); }
    KolvaOutlineState& outline() { return *app->session()->outlineState(); }
    uint32_t add(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return s_appendTestNode(outline(), parent, kind, name);
    }
    // Stores every node made in memory so far.
    void commit()
    {
        for (uint32_t index = 0; index < outline().nodeCount(); ++index)
            outline().markDirty(index);
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }
    std::string idText(uint32_t index) { return s_guidToString(outline().getNode(index).m_data.m_nodeId); }
    std::string storedBody(uint32_t index) { return app->session()->loadDocument(index).body; }
    // What the sqlite3 tool reads from the vault's database now.
    std::string query(const std::string& sql)
    {
        QProcess sqlite;
        sqlite.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                                 QString::fromStdString(sql)});
        EXPECT_TRUE(sqlite.waitForFinished(kTestWaitLimitMs)) << "sqlite3 did not run";
        return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toStdString();
    }
    static std::string js(QWebEngineView* view, const std::string& script)
    {
        return s_runJavaScript(view->page(), QString::fromStdString(script)).toString().toStdString();
    }
    static bool until(QWebEngineView* view, const std::string& condition)
    {
        return s_waitFor([&] { return js(view, "String(" + condition + ")") == "true"; });
    }
    static std::string docText(KolvaEditorView* editor)
    {
        return js(editor->webView(), "window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : ''");
    }
    // Typing at the end of the editor page's text, as the page sees a key press.
    static void typeAtEnd(KolvaEditorView* editor, const std::string& text)
    {
        js(editor->webView(), "(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: " +
                                  nlohmann::json(text).dump() + "}, userEvent: 'input.type'}); return 1; })()");
    }
    // The page records every message of its view from now on.
    static void recordMessages(QWebEngineView* view)
    {
        js(view, "window.__got = []; window.chrome.webview.addEventListener('message', (e) => window.__got.push("
                 "typeof e.data === 'string' ? e.data : JSON.stringify(e.data))); 1");
    }
    static bool received(QWebEngineView* view, const std::string& message)
    {
        return until(view, "window.__got.includes(" + nlohmann::json(message).dump() + ")");
    }
    // The page saves what it holds, as before a job ("save-if-dirty").
    void saveEditor(KolvaEditorView* editor, KolvaMainView* pane)
    {
        ASSERT_TRUE(editor->saveIfDirty(++m_request, pane->handle()));
    }
    // Shows the node in the side pane, whatever the side tree's context is.
    void showInSide(uint32_t node)
    {
        KolvaSideView* side = frame->sideView();
        side->setDisplayMode(KolvaViewStateDisplayMode::All);
        if (side->currentNodeIndex() != node) {
            ASSERT_TRUE(side->selectNode(node));
        }
    }
    void showInMain(uint32_t node)
    {
        if (frame->mainView()->currentNodeIndex() != node) {
            ASSERT_TRUE(frame->mainView()->selectNode(node));
        }
    }

    KolvaRecordingDialogs dialogs;
    fs::path folder;
    uint64_t m_request = 700;
};

} // namespace

// Both panes edit one manuscript; the vault is closed and opened again (as compaction and
// restore do), which gives the same node the same index. Each editor registers afresh: the
// main page learns of the side pane's lock and save, its stale save is refused, and what
// the vault holds is always the text typed last.
TEST_F(KolvaWorkspaceEditsTest, BothEditorsOnOneManuscriptFollowEachOtherAfterAReopen)
{
    startApp();
    const KolvaTestWork work = s_appendTestWork(outline(), outline().indexOf(outline().worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    commit();
    const std::string id = idText(manuscript);
    app->session()->saveDocument(outline().getNode(manuscript).m_data.m_nodeId, "元の本文", 4);

    const auto showOnBoth = [&] {
        showInMain(manuscript);
        showInSide(manuscript);
        for (KolvaMainView* pane : {static_cast<KolvaMainView*>(frame->mainView()), static_cast<KolvaMainView*>(frame->sideView())}) {
            KolvaEditorView* editor = pane->editorView();
            ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == manuscript && editor->pageConfigured(); }));
            ASSERT_TRUE(s_waitFor([&] { return docText(editor) == "元の本文"; })) << pane->surfaceName();
        }
    };
    showOnBoth();
    app->closeVault();
    ASSERT_EQ(app->session(), nullptr);
    for (KolvaEditorView* editor : {frame->mainView()->editorView(), frame->sideView()->editorView()}) {
        EXPECT_EQ(editor->currentNodeIndex(), kNoNodeIndex) << "the closed vault's node is let go";
        EXPECT_EQ(editor->currentNodeId(), GUID{});
    }
    openVault();
    ASSERT_EQ(outline().indexOf(outline().getNode(manuscript).m_data.m_nodeId), manuscript);
    showOnBoth();

    KolvaEditorView* mainEditor = frame->mainView()->editorView();
    KolvaEditorView* sideEditor = frame->sideView()->editorView();
    KolvaNodeEditRegistry& registry = app->session()->nodeEditRegistry();
    recordMessages(mainEditor->webView());
    recordMessages(sideEditor->webView());

    // The side pane types first and takes the node: the main page is told at once.
    typeAtEnd(sideEditor, "、側で追記");
    ASSERT_TRUE(s_waitFor([&] { return registry.isOwner(sideEditor, manuscript); }));
    EXPECT_TRUE(received(mainEditor->webView(), "node-locked:" + id));
    // A save the main page still sends with its older text is refused as another editor's.
    js(mainEditor->webView(), "window.chrome.webview.postMessage('body:" + id + ":5:元の本文主'); 1");
    EXPECT_TRUE(received(mainEditor->webView(), "save-locked:" + id));

    saveEditor(sideEditor, frame->sideView());
    ASSERT_TRUE(s_waitFor([&] { return storedBody(manuscript) == "元の本文、側で追記"; })) << storedBody(manuscript);
    EXPECT_TRUE(received(mainEditor->webView(), "node-updated:" + id + ":元の本文、側で追記"));
    EXPECT_TRUE(received(mainEditor->webView(), "node-unlocked:" + id));
    EXPECT_TRUE(s_waitFor([&] { return docText(mainEditor) == "元の本文、側で追記"; }));

    // Then the main pane types and saves: the side page shows it, the vault holds it.
    typeAtEnd(mainEditor, "。主");
    ASSERT_TRUE(s_waitFor([&] { return registry.isOwner(mainEditor, manuscript); }));
    saveEditor(mainEditor, frame->mainView());
    ASSERT_TRUE(s_waitFor([&] { return storedBody(manuscript) == "元の本文、側で追記。主"; })) << storedBody(manuscript);
    EXPECT_TRUE(s_waitFor([&] { return docText(sideEditor) == "元の本文、側で追記。主"; }));
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    // What the vault's file holds once the program lets it go.
    app->closeVault();
    EXPECT_EQ(query("select body from documents where body like '元の本文%';"), "元の本文、側で追記。主");
}

// 作品設定 in the metadata panel of a work opens the dialog whose answer the tree stores, as
// for the tree's own 作品設定; a request for a node that is no work does nothing.
TEST_F(KolvaWorkspaceEditsTest, WorkSettingsFromTheMetadataPanelAreStored)
{
    startApp();
    const KolvaTestWork work = s_appendTestWork(outline(), outline().indexOf(outline().worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    commit();
    KolvaMainView* main = frame->mainView();
    KolvaMetaView* meta = main->metaView();
    KolvaModalView* modal = frame->modalView();
    showInMain(work.works);
    const auto clickEdit = [&] {
        ASSERT_TRUE(until(meta->webView(), "!!document.querySelector('.meta-work-settings button')"));
        js(meta->webView(), "document.querySelector('.meta-work-settings button').click(); 1");
        ASSERT_TRUE(s_waitFor([&] { return modal->pendingToken(KolvaModalKind::WorkSettings) != 0; }));
    };
    clickEdit();
    ASSERT_TRUE(until(modal->webView(), "!!document.getElementById('work-settings-goal')"));
    js(modal->webView(), "document.getElementById('work-settings-goal').value = '120000';"
                         "document.getElementById('work-settings-submit').click(); 1");
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
    EXPECT_TRUE(s_waitFor([&] { return query("select goalChars from works;") == "120000"; })) << query("select goalChars from works;");
    // Asked again, the dialog shows what is stored.
    clickEdit();
    EXPECT_TRUE(until(modal->webView(), "document.getElementById('work-settings-goal').value === '120000'"));
    modal->close();
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));

    // The panel of a manuscript has no button; a request naming it anyway does nothing.
    showInMain(manuscript);
    ASSERT_TRUE(until(meta->webView(), "!document.querySelector('.meta-work-settings')"));
    js(meta->webView(), "window.chrome.webview.postMessage(JSON.stringify({type: 'meta:edit-work-settings', nodeId: '" +
                            idText(manuscript) + "'})); 1");
    // The request, and what its handling posted, has been handled.
    ASSERT_TRUE(s_pageRoundTrip(meta->webView()->page()));
    EXPECT_EQ(modal->pendingToken(KolvaModalKind::WorkSettings), 0u);
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The pane sends its page a fresh dashboard after every change to the outline. A field being
// typed in keeps its text, caret and focus through it, and leaving the field stores it.
TEST_F(KolvaWorkspaceEditsTest, FormsKeepTheFieldBeingTypedWhileTheOtherPaneSaves)
{
    startApp();
    const KolvaTestWork work = s_appendTestWork(outline(), outline().indexOf(outline().worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    const uint32_t site = add(outline().indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "投稿先");
    const uint32_t kobo = add(outline().indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
    commit();
    const uint32_t published = outline().addPublishedRevision(work.published, work.revision, 0);
    outline().registerToPostingSite(site, published);
    const uint32_t registration = outline().getNode(site).children().at(0);
    app->session()->saveDocument(outline().getNode(manuscript).m_data.m_nodeId, "本文", 2);

    showInMain(manuscript);
    showInSide(manuscript);
    KolvaEditorView* sideEditor = frame->sideView()->editorView();
    ASSERT_TRUE(s_waitFor([&] { return sideEditor->currentNodeIndex() == manuscript && docText(sideEditor) == "本文"; }));
    std::string stored = "本文";
    // An unrelated save in the side pane: the outline changes, the main pane's page refreshes.
    const auto otherPaneSaves = [&] {
        typeAtEnd(sideEditor, "。");
        stored += "。";
        ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(sideEditor, manuscript); }));
        saveEditor(sideEditor, frame->sideView());
        ASSERT_TRUE(s_waitFor([&] { return storedBody(manuscript) == stored; })) << storedBody(manuscript);
    };
    // Types into the field as the user does: focus, keys, and the caret left inside the text.
    const auto typeInto = [&](QWebEngineView* view, const std::string& selector, const std::string& text, int caret) {
        view->window()->activateWindow();
        view->setFocus();
        // Keys go to the field once the page's document and the field have the focus.
        ASSERT_TRUE(until(view, "(() => { const f = document.querySelector(" + nlohmann::json(selector).dump() + "); f.focus();"
                                " f.setSelectionRange(f.value.length, f.value.length); return document.hasFocus() && document.activeElement === f; })()"));
        QTest::keyClicks(view->focusProxy(), QString::fromStdString(text));
        ASSERT_TRUE(until(view, "document.querySelector(" + nlohmann::json(selector).dump() + ").value.endsWith(" +
                                    nlohmann::json(text).dump() + ")"));
        js(view, "document.querySelector(" + nlohmann::json(selector).dump() + ").setSelectionRange(" + std::to_string(caret) +
                     ", " + std::to_string(caret) + "); 1");
    };
    const auto countDashboards = [&](QWebEngineView* view, const std::string& type) {
        js(view, "window.__dashboards = 0; window.chrome.webview.addEventListener('message', (e) => {"
                 " if (String(e.data).includes('\"" + type + "\"')) window.__dashboards += 1; }); 1");
    };
    const auto fieldState = [&](QWebEngineView* view, const std::string& selector) {
        return js(view, "(() => { const f = document.querySelector(" + nlohmann::json(selector).dump() + ");"
                        " return [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f].join('|'); })()");
    };

    // A registration's synopsis.
    showInMain(registration);
    KolvaPostingSiteView* posting = frame->mainView()->postingSiteView();
    QWebEngineView* postingPage = posting->webView();
    ASSERT_TRUE(until(postingPage, "!!document.querySelector('.publication-form textarea')"));
    countDashboards(postingPage, "posting-site:dashboard");
    typeInto(postingPage, ".publication-form textarea", "draft synopsis", 5);
    otherPaneSaves();
    ASSERT_TRUE(until(postingPage, "window.__dashboards >= 1"));
    EXPECT_EQ(fieldState(postingPage, ".publication-form textarea"), "draft synopsis|5|5|true");
    EXPECT_EQ(js(postingPage, "document.querySelector('.publication-form .unsaved').textContent"), "未保存");
    // A field nobody touched takes the stored value that changed meanwhile.
    KolvaPostingSitePublication record = app->session()->fetchPostingSitePublication(
        outline().getNode(site).m_data.m_nodeId, outline().getNode(published).m_data.m_nodeId);
    record.readerUrl = "https://example.com/read";
    app->session()->savePostingSitePublication(site, published, record);
    ASSERT_TRUE(until(postingPage, "window.__dashboards >= 2"));
    EXPECT_EQ(js(postingPage, "document.querySelector('input[placeholder=\"読者向けURL\"]').value"), "https://example.com/read");
    EXPECT_EQ(fieldState(postingPage, ".publication-form textarea"), "draft synopsis|5|5|true");
    // Leaving the field stores it.
    js(postingPage, "document.activeElement.blur(); 1");
    const auto storedSynopsis = [&] {
        return app->session()->fetchPostingSitePublication(outline().getNode(site).m_data.m_nodeId,
                                                           outline().getNode(published).m_data.m_nodeId).synopsis;
    };
    EXPECT_TRUE(s_waitFor([&] { return storedSynopsis() == "draft synopsis"; })) << storedSynopsis();

    // A contest's requirement.
    showInMain(kobo);
    KolvaKoboView* contest = frame->mainView()->koboView();
    QWebEngineView* contestPage = contest->webView();
    ASSERT_TRUE(until(contestPage, "!!document.querySelector('[name=requirementText]')"));
    countDashboards(contestPage, "kobo:dashboard");
    typeInto(contestPage, "[name=requirementText]", "up to 100k chars", 3);
    otherPaneSaves();
    ASSERT_TRUE(until(contestPage, "window.__dashboards >= 1"));
    EXPECT_EQ(fieldState(contestPage, "[name=requirementText]"), "up to 100k chars|3|3|true");
    js(contestPage, "document.activeElement.blur(); 1");
    const auto storedRequirement = [&] {
        return app->session()->fetchKoboSettings(outline().getNode(kobo).m_data.m_nodeId).requirementText.value_or("");
    };
    EXPECT_TRUE(s_waitFor([&] { return storedRequirement() == "up to 100k chars"; })) << storedRequirement();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    // What the vault's file holds once the program lets it go.
    app->closeVault();
    EXPECT_EQ(query("select synopsis || '|' || readerUrl from posting_site_publications;"), "draft synopsis|https://example.com/read");
    EXPECT_EQ(query("select requirementText from kobos;"), "up to 100k chars");
}
