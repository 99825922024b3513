// The vertical preview view over its real page: stored and live texts, the empty states,
// the font, a node asked for before the page was ready; and, in the running application,
// the side pane's preview tab fed by the main editor's live text, its saves and its images.
#include "views/editor/KolvaVerticalPreviewView.h"

#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"

#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <functional>

namespace fs = std::filesystem;

namespace {

using K = KolvaNodeKind::Value;

// Runs the script in the view's page through s_runJavaScript and hands back its result as a
// std::string, so every page check below compares plain strings.
std::string s_pageText(QWebEngineView* view, const std::string& script)
{
    return s_runJavaScript(view->page(), QString::fromStdString(script)).toString().toStdString();
}

// Yields the status text only while the status element is visible and an empty string while it is
// hidden, so a wait for a message cannot pass on stale text left in a hidden element.
const char* const kStatus = "document.getElementById('vertical-preview-status').hidden ? '' : "
                            "document.getElementById('vertical-preview-status').textContent";
const char* const kTitle = "(document.querySelector('.vertical-preview-title') || {}).textContent || ''";
const char* const kShown = "document.getElementById('vertical-preview-content').hidden ? '' : "
                           "[document.querySelector('.vertical-preview-header').textContent,"
                           " document.querySelector('.vertical-preview-title').textContent,"
                           " (document.querySelector('.vertical-preview-current-line') || {dataset: {}}).dataset.line || '-',"
                           " [...document.querySelectorAll('.vertical-preview-source-line')].map((e) => e.textContent).join('/')].join('|')";

// Builds preview views on the workspace fixture's app inside one shared top-level window that
// lives for the whole test.
class KolvaVerticalPreviewViewTest : public KolvaWorkspaceTest {
protected:
    // Drops the host window first, then runs the workspace fixture's own teardown.
    void TearDown() override
    {
        window.reset();
        KolvaWorkspaceTest::TearDown();
    }

    // The host window is made and shown only on the first call. Each view gets the same 600x400
    // geometry so it fills the window, and the caller owns the returned view.
    std::unique_ptr<KolvaVerticalPreviewView> makeView()
    {
        if (!window) {
            window = std::make_unique<QWidget>();
            window->resize(600, 400);
            window->show();
        }
        auto view = KolvaVerticalPreviewView::createInstance(app.get(), window.get());
        view->setGeometry(0, 0, 600, 400);
        view->show();
        return view;
    }
    // Polls the script until it yields the expected text. The last value seen goes into the
    // failure message, and the result is returned so a caller can stop early.
    bool waitFor(KolvaVerticalPreviewView& view, const char* script, const std::string& expected)
    {
        std::string last;
        // The lambda stores each poll's result in last before comparing it, so the message shows
        // the final state rather than the first.
        const bool ok = s_waitFor([&] { return (last = s_pageText(view.webView(), script)) == expected; });
        EXPECT_TRUE(ok) << "last seen: " << last;
        return ok;
    }

    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(KolvaVerticalPreviewViewTest, ShowsStoredAndLiveTextsAndTellsWhyNothingIsShown)
{
    const KolvaTestWork work = addWork();
    const uint32_t node = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    commit();
    // The 6 passed with the body is the count the header later shows as 6文字; the page does not
    // recount the text.
    session().saveDocument(outline().getNode(node).m_data.m_nodeId, "一行目\n二行目", 6);

    // Asked for before its page is ready: the page shows the node once it is.
    std::unique_ptr<KolvaVerticalPreviewView> view = makeView();
    view->showNode(node, 0);
    ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
    EXPECT_EQ(view->currentLine(), 1u);
    waitFor(*view, kShown, "6文字|第一話|1|一行目/二行目");

    view->showText(node, "", "改行\nあり\n三", 42, 2);
    waitFor(*view, kShown, "42文字|縦書きプレビュー|2|改行/あり/三");

    // The font fields are set directly and then posted. The page exposes the size as the
    // --preview-font-size custom property, read back as "20px".
    view->m_fontFamily = "'Noto Serif CJK JP', serif";
    view->m_fontSizePx = 20;
    view->postFont();
    waitFor(*view, "getComputedStyle(document.documentElement).getPropertyValue('--preview-font-size').trim()", "20px");

    view->showNode(kNoNodeIndex, 5);
    waitFor(*view, kStatus, "ノードが選択されていません。");
    EXPECT_EQ(view->nodeIndex(), kNoNodeIndex);

    // A node that is gone, and a live text that cannot be sent, leave the empty state.
    for (const auto& show : std::vector<std::function<void()>>{
             [&] { view->showNode(outline().nodeCount() + 10, 1); },
             [&] { view->showText(node, "題", std::string("\xff\xfe"), 1, 1); },
         }) {
        view->showNode(node, 2);
        waitFor(*view, kShown, "6文字|第一話|2|一行目/二行目");
        show();
        waitFor(*view, kStatus, "縦書きプレビューを更新できませんでした。");
    }

    // An empty postEmpty argument gives the "未取得" status, unlike the failure and no-node messages
    // above.
    view->postEmpty("");
    waitFor(*view, kStatus, "縦書きプレビューは未取得です。");
}

// ---- in the running application ----

class KolvaVerticalPreviewPaneTest : public KolvaRunningAppTest {
protected:
    std::string editorText(KolvaEditorView* editor, const std::string& script)
    {
        return s_pageText(editor->webView(), script);
    }
    // Runs the sqlite3 command-line tool on the vault's database file and returns its trimmed
    // standard output, so a single value compares directly. The expectation fails if the process
    // does not finish within kTestWaitLimitMs.
    std::string sqlite(const fs::path& folder, const std::string& sql)
    {
        QProcess process;
        process.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                                  QString::fromStdString(sql)});
        EXPECT_TRUE(process.waitForFinished(kTestWaitLimitMs));
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString();
    }

    // Records dialogs the app shows, checked at the end to prove the whole flow raised none.
    KolvaRecordingDialogs dialogs;
};

// A 1x1 PNG.
const char* const kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

TEST_F(KolvaVerticalPreviewPaneTest, ThePreviewTabFollowsTheMainEditorAndItsImagesAreStoredWithTheSave)
{
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path folder = root() / "vaults" / "縦書き";
    openVault(folder);
    ASSERT_FALSE(HasFatalFailure());

    KolvaOutlineState& outline = *app->session()->outlineState();
    // Appends the test work under the works root node, whose index is looked up by its node id.
    const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript = s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "第一話");
    // Every node is marked dirty so the bulk commit below writes all of them before the document
    // body is saved.
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    {
        // The bulk is committed inside its own scope, so it has ended before saveDocument runs.
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }
    // 16 is the stored count that the preview header shows as 16文字.
    app->session()->saveDocument(outline.getNode(manuscript).m_data.m_nodeId, "吾輩は猫である。\n名前はまだ無い。", 16);

    KolvaEditorView* editor = frame->mainView()->editorView();
    KolvaSideView* side = frame->sideView();
    KolvaVerticalPreviewView* preview = side->verticalPreviewView();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    ASSERT_TRUE(s_waitFor([&] {
        return editorText(editor, "window.kolvaEditorView.state.doc.toString()") == "吾輩は猫である。\n名前はまだ無い。";
    }));
    // The panes hand the vault's body font to the editor page (the engine writes the
    // family names back in double quotes).
    app->session()->setSetting("kolva.editor.fontPreset", "custom");
    app->session()->setSetting("kolva.editor.fontFamily", "Noto Serif CJK JP");
    app->session()->setSetting("kolva.editor.fontSizePx", "21");
    frame->applyFontSettings();
    std::string font;
    // The expected family carries double quotes because the engine writes the names back quoted,
    // even though the setting has none.
    EXPECT_TRUE(s_waitFor([&] {
        return (font = editorText(editor, "['--editor-font', '--editor-font-size'].map((name) =>"
                                          " getComputedStyle(document.documentElement).getPropertyValue(name).trim()).join('|')")) ==
               "\"Noto Serif CJK JP\", serif|21px";
    })) << font;

    // The tab shows the stored document, then the main editor's live text as it changes.
    side->showVerticalPreviewTab();
    // Showing the tab is what switches the main editor's live text to the preview on.
    EXPECT_TRUE(editor->m_verticalPreviewEnabled);
    EXPECT_TRUE(preview->isVisible());
    ASSERT_TRUE(s_waitFor([&] { return s_pageText(preview->webView(), kShown) == "16文字|第一話|1|吾輩は猫である。/名前はまだ無い。"; }));
    // The preview keeps its own 18px size; the editor's 21px setting does not reach it.
    EXPECT_EQ(s_pageText(preview->webView(), "getComputedStyle(document.documentElement).getPropertyValue('--preview-font-size').trim()"),
              "18px");
    // Real keys at the end of the text.
    editor->webView()->setFocus();
    // Puts the caret at the end of the document so the typed keys append to the last line.
    editorText(editor, "(() => { const v = window.kolvaEditorView; v.dispatch({selection: {anchor: v.state.doc.length}}); return ''; })()");
    // Keys go to the editor once its page and the editor have the focus.
    ASSERT_TRUE(s_waitFor([&] { return editorText(editor, "(window.kolvaEditorView.focus(), String(window.kolvaEditorView.hasFocus))") == "true"; }));
    // Keys go to the focus proxy, the child widget that actually takes input for a QWebEngineView.
    QWidget* keys = editor->webView()->focusProxy();
    QTest::keyClick(keys, Qt::Key_Return);
    QTest::keyClicks(keys, "abc");
    std::string shown;
    EXPECT_TRUE(s_waitFor([&] {
        return (shown = s_pageText(preview->webView(), kShown)) == "19文字|第一話|3|吾輩は猫である。/名前はまだ無い。/abc";
    })) << shown;
    EXPECT_EQ(editor->currentLine(), 3u);

    // A pasted image is held by the session until the save, shown in the text meanwhile.
    editorText(editor, std::string("(() => { const bytes = Uint8Array.from(atob('") + kPngBase64 +
                           "'), (c) => c.charCodeAt(0)); const data = new DataTransfer();"
                           " data.items.add(new File([bytes], 'a.png', {type: 'image/png'}));"
                           " window.kolvaEditorView.contentDOM.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));"
                           " return ''; })()");
    std::string mediaId;
    ASSERT_TRUE(s_waitFor([&] {
        // Extracts the 36-character id from the inserted img tag; the fallback array yields ''
        // until the tag appears.
        mediaId = editorText(editor, "(window.kolvaEditorView.state.doc.toString().match(/<img src=\"([0-9a-f-]{36})\" width=\"96px\">/) || ['', ''])[1]");
        return !mediaId.empty();
    }));
    EXPECT_TRUE(s_waitFor([&] { return editorText(editor, "String(document.querySelectorAll('.image-wrapper.is-ready').length)") == "1"; }));
    const GUID media = s_guidFromString(mediaId);
    EXPECT_TRUE(fs::exists(s_tempImageBinPath(app->session()->tempImagesFolder(), media)));
    // Before the save the image exists only in the session's temp folder, and the media table
    // still has no row.
    EXPECT_EQ(sqlite(folder, "select count(*) from media;"), "0");

    // Ctrl+S (a real key) stores the image first, then the body; the preview shows the stored text.
    QTest::keyClick(keys, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(s_waitFor([&] { return editorText(editor, "document.getElementById('editor-save-state').textContent") == "保存済み"; }));
    // After the save the media row exists and the temp file is gone.
    EXPECT_EQ(sqlite(folder, "select mimeType from media;"), "image/png");
    EXPECT_FALSE(fs::exists(s_tempImageBinPath(app->session()->tempImagesFolder(), media)));
    const std::string body = sqlite(folder, "select body from documents where body like '吾輩%';");
    // The image tag follows "abc" directly, with no separator.
    EXPECT_EQ(body, "吾輩は猫である。\n名前はまだ無い。\nabc<img src=\"" + mediaId + "\" width=\"96px\">");
    // The stored charCount must equal s_countManuscriptChars applied to the wide-string form of
    // the stored body.
    EXPECT_EQ(sqlite(folder, "select charCount from documents where body like '吾輩%';"),
              std::to_string(s_countManuscriptChars(s_u8ToWString(body))));
    EXPECT_TRUE(s_waitFor([&] { return s_pageText(preview->webView(), kTitle) == "第一話"; }));

    // Leaving the tab stops the live text.
    side->showTreeTab();
    EXPECT_FALSE(editor->m_verticalPreviewEnabled);
    EXPECT_FALSE(preview->isVisible());
    // gtest evaluates the streamed message only when the check fails, so front() is read only when
    // shown is not empty.
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}
