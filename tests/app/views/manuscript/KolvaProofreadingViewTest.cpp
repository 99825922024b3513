// The proofreading tab of the running application with its real page: a run over the
// revision's manuscripts, a finding opened in the main editor at its place, a second run
// while one is under way, a worker that cannot start, and pages of 100 findings.
#include "views/manuscript/KolvaProofreadingView.h"

#include "app/views/manuscript/KolvaManuscriptToolTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideViewHeader.h"

#include <future>

using K = KolvaNodeKind::Value;

namespace {

class KolvaProofreadingViewTest : public KolvaManuscriptEpisodeTest {
protected:
    void SetUp() override
    {
        // setUpEpisode returns false after a fatal failure in the base setup; returning then
        // leaves view null, and the test body is skipped by gtest's fatal-failure handling.
        if (!setUpEpisode("「開いたまま\n\n地の文。"))
            return;
        view = side->proofreadingView();
        ASSERT_NE(view, nullptr);
        // Scripts sent through js before the page has loaded would read an empty document, so
        // every test waits here for the page to report ready.
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
    }
    // Polls the status line until it matches; on timeout waitForText adds a failure quoting both
    // the script and the last text it read.
    bool waitForStatus(const std::string& expected)
    {
        return waitForText(view, "document.querySelector('.status-line').textContent", expected);
    }
    // String() turns the button's disabled property into "true" or "false" so it compares as text.
    std::string runDisabled() { return js(view, "String(document.querySelector('.primary-button').disabled)"); }

    KolvaProofreadingView* view = nullptr;
};

TEST_F(KolvaProofreadingViewTest, AFindingOpensInTheMainEditorAtItsPlace)
{
    KolvaMainView* main = frame->mainView();
    ASSERT_TRUE(main->selectNode(episode));
    KolvaEditorView* editor = main->editorView();
    ASSERT_TRUE(s_waitFor([&] { return editor->pageConfigured() && editor->currentNodeIndex() == episode; }));

    // The test relies on tab 4 being the proofreading tab, which the next line checks through
    // isVisible.
    side->tabStrip()->selectTab(4);
    EXPECT_TRUE(view->isVisible());
    // With the episode current, the view takes the work's manuscripts root as its root and the
    // episode as its current node.
    EXPECT_EQ(view->m_rootNodeIndex, root);
    EXPECT_EQ(view->m_currentNodeIndex, episode);
    ASSERT_TRUE(waitForStatus("校正を実行できます。"));
    EXPECT_EQ(js(view, "document.querySelector('.target-title').textContent"), name(root) + "（原稿全体）");
    // The current node lies under the root: its subtree may be chosen.
    EXPECT_EQ(js(view, "String(document.querySelector('input[value=currentSubtree]').disabled)"), "false");

    // The run finishes asynchronously, so the finding count is polled rather than read right after
    // the click.
    js(view, "document.querySelector('.primary-button').click()");
    ASSERT_TRUE(waitForText(view, "String(document.querySelectorAll('.diagnostic-item').length)", "1"));
    EXPECT_EQ(js(view, "document.querySelector('.status-line').textContent"), "校正候補を表示しています。");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-message').textContent"),
              "未閉じの台詞・モノローグが空行で途切れています（行 1 から 2）");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-line').textContent"), "1-2行目");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-path').textContent"), name(root) + " / 第一部 / 第1話");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-snippet').textContent"), "1: 「開いたまま\n2: ");
    EXPECT_EQ(js(view, "document.querySelector('.summary-line').textContent"), "1件の候補があります。");
    // A single finding fits on one page, so the pager stays hidden.
    EXPECT_EQ(js(view, "String(document.querySelector('.pager').hidden)"), "true");

    // Another node is current; the click brings the finding's node back and marks it.
    ASSERT_TRUE(main->selectNode(folder));
    ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == folder; }));
    js(view, "document.querySelector('.diagnostic-item').click()");
    ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == episode; }));
    EXPECT_EQ(main->currentNodeIndex(), episode);
    // The caret at the focus end: after 「開いたまま on line 1; lines 1 and 2 marked.
    EXPECT_TRUE(waitForText(editor, "String(window.kolvaEditorView.state.selection.main.head)", "6"));
    EXPECT_TRUE(waitForText(editor, "String(document.querySelectorAll('.cm-proofreading-diagnostic-line').length)", "2"));
    // One insertion marker appears, apart from the two marked lines.
    EXPECT_EQ(js(editor, "String(document.querySelectorAll('.cm-proofreading-insertion-marker').length)"), "1");
    EXPECT_TRUE(dialogs.texts().empty());

    // An open request with a 0 does nothing.
    sendFromPage(view, {{"type", "proofreading:open-diagnostic"}, {"nodeIndex", folder}, {"line", 0}, {"endLine", 1},
                        {"focusLine", 1}, {"focusColumn", 1}, {"focusEndLine", 1}, {"focusEndColumn", 1}});
    // The request, and what its handling posted, has been handled.
    ASSERT_TRUE(s_pageRoundTrip(view->webView()->page()));
    EXPECT_EQ(main->currentNodeIndex(), episode);
}

TEST_F(KolvaProofreadingViewTest, AFindingClickedWhileTheEditorHoldsUnsavedTextSavesItAndThenJumps)
{
    KolvaMainView* main = frame->mainView();
    // The second episode's body closes nothing it opens, so the run still reports the one finding
    // from the first episode.
    const uint32_t second = append(folder, K::Manuscript, "第2話");
    setBody(second, "二話目。");
    // The main editor shows the second episode; the run covers the whole manuscript root.
    ASSERT_TRUE(main->selectNode(second));
    KolvaEditorView* editor = main->editorView();
    ASSERT_TRUE(s_waitFor([&] { return editor->pageConfigured() && editor->currentNodeIndex() == second; }));
    // The document must be loaded before typing; otherwise the dispatched change could land in the
    // previous document.
    ASSERT_TRUE(waitForText(editor, "window.kolvaEditorView.state.doc.toString()", "二話目。"));
    side->tabStrip()->selectTab(4);
    ASSERT_TRUE(waitForStatus("校正を実行できます。"));
    js(view, "document.querySelector('.primary-button').click()");
    ASSERT_TRUE(waitForText(view, "String(document.querySelectorAll('.diagnostic-item').length)", "1"));

    // Typed text not yet saved.
    js(editor, "(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: '追記'},"
               " userEvent: 'input.type'}); return ''; })()");
    // Waiting until the edit registry lists the editor as owner of the second node ensures the
    // click below meets unsaved text rather than racing the edit's registration.
    ASSERT_TRUE(s_waitFor([&] { return session().nodeEditRegistry().isOwner(editor, second); }));

    js(view, "document.querySelector('.diagnostic-item').click()");
    ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == episode; }));
    EXPECT_EQ(session().loadDocument(second).body, "二話目。追記") << "the other node's text is saved first";
    EXPECT_TRUE(waitForText(editor, "String(window.kolvaEditorView.state.selection.main.head)", "6"));
    EXPECT_TRUE(waitForText(editor, "String(document.querySelectorAll('.cm-proofreading-diagnostic-line').length)", "2"));
    EXPECT_TRUE(dialogs.texts().empty());
    EXPECT_EQ(js(view, "document.querySelector('.status-line').textContent"), "校正候補を表示しています。");
}

TEST_F(KolvaProofreadingViewTest, ASecondRunWaitsAndAFailedStartAnswersThePage)
{
    ASSERT_TRUE(frame->mainView()->selectNode(episode));
    side->showProofreadingTab();
    ASSERT_TRUE(waitForStatus("校正を実行できます。"));

    // A worker held at its start: the run is under way.
    std::promise<void> gate;
    // A shared_future is copyable, so the worker lambda can hold its own copy while the test keeps
    // the promise.
    std::shared_future<void> opened = gate.get_future().share();
    // The replacement starter delays every worker at opened.wait() until gate.set_value(), holding
    // the first run in progress so that a second request can arrive while it is under way.
    view->m_startThread = [opened](std::function<void()> fn) {
        return KolvaThreadHandle::start([opened, fn = std::move(fn)] {
            opened.wait();
            fn();
        });
    };
    js(view, "document.querySelector('.primary-button').click()");
    ASSERT_TRUE(s_waitFor([&] { return view->isRunning(); }));
    EXPECT_EQ(runDisabled(), "true");
    // A run request sent while one is under way starts nothing; the page only shows the running
    // status.
    sendFromPage(view, {{"type", "proofreading:run"}, {"rootNodeIndex", root}, {"targetNodeIndex", root}});
    EXPECT_TRUE(waitForStatus("校正処理を実行中です。"));
    gate.set_value();
    // Releasing the gate lets the held run finish and post its single finding.
    EXPECT_TRUE(waitForText(view, "String(document.querySelectorAll('.diagnostic-item').length)", "1"));
    ASSERT_TRUE(s_waitFor([&] { return !view->isRunning(); }));

    // Requests the view refuses.
    sendFromPage(view, {{"type", "proofreading:run"}, {"rootNodeIndex", folder}, {"targetNodeIndex", folder}});
    EXPECT_TRUE(waitForStatus("校正対象が更新されています。もう一度実行してください。"));
    // A negative root index is refused as an invalid target.
    sendFromPage(view, {{"type", "proofreading:run"}, {"rootNodeIndex", -1}, {"targetNodeIndex", root}});
    EXPECT_TRUE(waitForStatus("校正対象が不正です。"));

    // A thread that cannot start: the page is told and may run again.
    view->m_startThread = [](std::function<void()>) { return KolvaThreadHandle(); };
    js(view, "document.querySelector('.primary-button').click()");
    EXPECT_TRUE(waitForStatus("校正処理の開始に失敗しました。"));
    // After the failed start the run button is enabled again, so the user can retry.
    EXPECT_EQ(runDisabled(), "false");
}

TEST_F(KolvaProofreadingViewTest, FindingsComeInPagesOfAHundred)
{
    ASSERT_TRUE(frame->mainView()->selectNode(episode));
    side->showProofreadingTab();
    ASSERT_TRUE(waitForStatus("校正を実行できます。"));
    // Builds count synthetic findings and posts them straight to the page, bypassing the worker;
    // the empty middle path segment is expected to be dropped, which gives "a / b", and the empty
    // rawSnippet hides the snippet.
    auto update = [&](size_t count) {
        nlohmann::json diagnostics = nlohmann::json::array();
        for (size_t i = 0; i < count; ++i)
            diagnostics.push_back({{"nodeIndex", episode}, {"message", "候補" + std::to_string(i + 1)}, {"line", 3},
                                   {"endLine", 3}, {"pathSegments", {"a", "", "b"}}, {"rawSnippet", ""}});
        ASSERT_TRUE(view->_postWebJsonMessage({{"type", "proofreading:update"}, {"rootNodeIndex", root},
                                               {"scannedNodeCount", 1234}, {"diagnostics", diagnostics}}));
    };
    // Exactly 100 findings still fit on one page, so the summary adds no range and the pager stays
    // hidden.
    update(100);
    ASSERT_TRUE(waitForText(view, "document.querySelector('.summary-line').textContent", "100件の候補があります。"));
    EXPECT_EQ(js(view, "String(document.querySelector('.pager').hidden)"), "true");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-line').textContent"), "3行目");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-path').textContent"), "a / b");
    EXPECT_EQ(js(view, "String(document.querySelector('.diagnostic-snippet').hidden)"), "true");

    // With 101 findings the list splits into two pages: 1-100 and 101-101.
    update(101);
    ASSERT_TRUE(waitForText(view, "document.querySelector('.summary-line').textContent",
                            "101件の候補があります。 1-100件目を表示中。"));
    EXPECT_EQ(js(view, "String(document.querySelector('.pager').hidden)"), "false");
    EXPECT_EQ(js(view, "document.querySelector('.page-status').textContent"), "1 / 2 ページ（100件ずつ表示）");
    // The summary is read right after the click with no wait, so this relies on the page
    // re-rendering synchronously inside its click handler.
    js(view, "[...document.querySelectorAll('.pager-button')].find((b) => b.textContent === '末尾').click()");
    EXPECT_EQ(js(view, "document.querySelector('.summary-line').textContent"), "101件の候補があります。 101-101件目を表示中。");
    EXPECT_EQ(js(view, "document.querySelector('.diagnostic-message').textContent"), "候補101");

    // An update for another root is dropped; nothing found shows the scanned count.
    ASSERT_TRUE(view->_postWebJsonMessage(
        {{"type", "proofreading:update"}, {"rootNodeIndex", folder}, {"diagnostics", nlohmann::json::array()}}));
    ASSERT_TRUE(view->_postWebJsonMessage({{"type", "proofreading:update"}, {"rootNodeIndex", root},
                                           {"scannedNodeCount", 1234}, {"diagnostics", nlohmann::json::array()}}));
    // The scanned count 1234 is shown with a thousands separator.
    EXPECT_TRUE(waitForText(view, "document.querySelector('.summary-line').textContent", "1,234件の本文ノードを確認しました。"));
    EXPECT_EQ(js(view, "document.querySelector('.status-line').textContent"), "機械判定で検出された候補はありません。");

    // Closing the vault empties the page.
    app->closeVault();
    EXPECT_TRUE(waitForStatus("校正対象のノードが選択されていません。"));
    EXPECT_EQ(js(view, "document.querySelector('.target-title').textContent"), "未選択");
    EXPECT_EQ(runDisabled(), "true");
}

} // namespace
