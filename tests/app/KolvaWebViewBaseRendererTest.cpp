// A page renderer that ends while the program runs (kill -9 of the process the engine gave
// it), in the running application with a vault open: every page of that renderer is loaded
// again and gets what its view sends at start; the editor shows its manuscript with the text
// typed before the end, takes keys and saves again within 5 s; the main window says the pages
// were loaded again. A renderer that ends again soon after is not followed: the pages stay
// empty with the message, which the main window says once; one that ends before a page loaded
// again has run in it is not the page's, and the page is loaded once more.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaNoticeBar.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/consultation/KolvaConsultationView2.h"
#include "views/editor/KolvaEditorView.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaSideView.h"
#include "webview/KolvaLauncerView.h"
#include "webview/KolvaModalRecords.h"
#include "webview/KolvaModalView.h"
#include "KolvaWindowMessages.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

using K = KolvaNodeKind::Value;

constexpr const char* kStoredBody = "吾輩は猫である。";
constexpr const char* kTypedBeforeTheEnd = "名前はまだ無い。";

std::string s_js(KolvaWebViewBase* view, const std::string& script)
{
    return s_runJavaScript(view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
}

qint64 s_rendererOf(KolvaWebViewBase* view)
{
    return view->webView() ? view->webView()->page()->renderProcessPid() : 0;
}

class KolvaRendererEndTest : public KolvaRunningAppTest {
protected:
    void SetUp() override
    {
        KolvaRunningAppTest::SetUp();
        folder = root() / "vaults" / "猫";
        startWithVault(folder);
        ASSERT_FALSE(HasFatalFailure());
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
        manuscript = s_appendTestNode(outline, work.manuscriptsRoot, K::Manuscript, "第一話");
        for (uint32_t index = 0; index < outline.nodeCount(); ++index)
            outline.markDirty(index);
        session.beginBulk().commit();
        session.saveDocument(outline.getNode(manuscript).m_data.m_nodeId, kStoredBody, 8);
        editor = frame->mainView()->editorView();
        ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
        ASSERT_TRUE(s_waitFor([&] { return showsManuscript(kStoredBody); }));
        QObject::connect(KolvaNoticeBar::s_bar(frame), &KolvaNoticeBar::noticeShown,
                         [this](const QString& text) { ++notices[text.toStdString()]; });
    }

    // The main editor's page runs, shows the manuscript with that text, and its view has it open.
    bool showsManuscript(const std::string& text)
    {
        return editor->pageConfigured() && editor->currentNodeIndex() == manuscript && s_rendererOf(editor) > 0 &&
               s_js(editor, "window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : '-'") == text;
    }
    // Typed at the end of the document as a key press types it, and handed to the view.
    void typeUnsaved(const std::string& text)
    {
        bool handed = false;
        const QMetaObject::Connection seen = QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, [&](const QString& m) {
            handed = handed || (m.startsWith("draft") && m.contains(QString::fromStdString(text)));
        });
        s_js(editor, "(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: " +
                         nlohmann::json(text).dump() + "}, userEvent: 'input.type'}); return ''; })()");
        const bool arrived = s_waitFor([&] { return handed; });
        QObject::disconnect(seen);
        ASSERT_TRUE(arrived) << "the page's copy of the typed text never reached its view";
    }
    // Every own page of the window, by the renderer that carries it now.
    std::map<qint64, std::vector<KolvaWebViewBase*>> pagesByRenderer()
    {
        std::map<qint64, std::vector<KolvaWebViewBase*>> pages;
        for (KolvaWebViewBase* view : frame->findChildren<KolvaWebViewBase*>())
            pages[s_rendererOf(view)].push_back(view);
        return pages;
    }
    bool everyPageRuns()
    {
        const auto pages = pagesByRenderer();
        return !pages.count(0) && std::all_of(pages.begin(), pages.end(), [](const auto& entry) {
            return std::all_of(entry.second.begin(), entry.second.end(), [](KolvaWebViewBase* view) { return view->isPageReady(); });
        });
    }
    std::string storedBody()
    {
        std::string out = kolva_test::sqliteOut(s_vaultDatabasePath(folder, KolvaApp::appTitle()),
                                                "select body from documents where body like '" + std::string(kStoredBody) + "%';");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    fs::path folder;
    uint32_t manuscript = 0;
    KolvaEditorView* editor = nullptr;
    KolvaRecordingDialogs dialogs;
    // How often each notice came up on the main window.
    std::map<std::string, int> notices;
};

// How soon it takes keys again is measured by bench/app/KolvaRendererEndBench.
TEST_F(KolvaRendererEndTest, TheEditorsRendererKilledComesBackWithTheTypedTextAndSavesAgain)
{
    typeUnsaved(kTypedBeforeTheEnd);
    const qint64 renderer = s_rendererOf(editor);
    ASSERT_GT(renderer, 0);
    const std::vector<KolvaWebViewBase*> sharing = pagesByRenderer()[renderer];
    const std::string before = std::string(kStoredBody) + kTypedBeforeTheEnd;

    ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return showsManuscript(before); })) << "the editor's page never came back";

    // Keys typed into the page as the user types them, then the page's save key.
    editor->webView()->window()->activateWindow();
    editor->webView()->setFocus();
    s_js(editor, "window.kolvaEditorView.focus(); window.kolvaEditorView.dispatch({selection: {anchor: "
                 "window.kolvaEditorView.state.doc.length}}); ''");
    ASSERT_TRUE(s_waitFor([&] {
        return editor->webView()->focusProxy()->hasFocus() &&
               s_js(editor, "String(document.hasFocus() && window.kolvaEditorView.hasFocus)") == "true";
    })) << "the editor never had the keyboard's focus";
    QTest::keyClicks(editor->webView()->focusProxy(), "Again");
    QTest::keyClick(editor->webView()->focusProxy(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(s_waitFor([&] { return storedBody() == before + "Again"; })) << storedBody();

    // The other pages of that renderer came back too.
    EXPECT_GT(sharing.size(), 1u);
    for (KolvaWebViewBase* view : sharing)
        EXPECT_TRUE(s_waitFor([&] { return view->isPageReady() && s_rendererOf(view) > 0; })) << view->host();

    // One notice for every page that came back, and no box.
    KolvaNoticeBar* bar = KolvaNoticeBar::s_bar(frame);
    EXPECT_EQ(bar->text().toStdString(), KolvaWebViewBase::kPageReloadedNotice);
    EXPECT_EQ(notices[KolvaWebViewBase::kPageReloadedNotice], 1);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// Pages that ended twice within the short time stay empty with the message, told once; a
// page of that renderer whose end was its first (it was put there at the reload) comes back.
TEST_F(KolvaRendererEndTest, ARendererThatEndsAgainSoonIsToldOnceAndNotFollowed)
{
    // "Soon" is wider than a busy machine takes to bring the pages back after the first end.
    KolvaWebViewBase::s_setRepeatedEndWindowForTesting(std::chrono::minutes(5));
    struct Restore {
        ~Restore() { KolvaWebViewBase::s_setRepeatedEndWindowForTesting(std::chrono::milliseconds(KolvaWebViewBase::kRepeatedEndMs)); }
    } restore;
    const qint64 first = s_rendererOf(editor);
    const std::vector<KolvaWebViewBase*> endedOnce = pagesByRenderer()[first];
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return showsManuscript(kStoredBody) && everyPageRuns(); }));
    const qint64 second = s_rendererOf(editor);
    ASSERT_NE(second, first);
    const std::vector<KolvaWebViewBase*> sharing = pagesByRenderer()[second];
    std::map<KolvaWebViewBase*, int> loads;
    for (KolvaWebViewBase* view : sharing)
        QObject::connect(view->webView(), &QWebEngineView::loadStarted, view, [&loads, view] { ++loads[view]; });

    ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return editor->isPageStopped(); }));
    for (KolvaWebViewBase* view : sharing) {
        const bool endedTwice = std::find(endedOnce.begin(), endedOnce.end(), view) != endedOnce.end();
        if (!endedTwice) {
            EXPECT_TRUE(s_waitFor([&] { return view->isPageReady() && s_rendererOf(view) > 0; })) << view->host();
        }
    }
    // The others came back through their planned reloads; a page given up has none planned,
    // so nothing can load it later.
    for (KolvaWebViewBase* view : sharing) {
        const bool endedTwice = std::find(endedOnce.begin(), endedOnce.end(), view) != endedOnce.end();
        if (!endedTwice) {
            EXPECT_FALSE(view->isPageStopped()) << view->host();
            continue;
        }
        EXPECT_TRUE(s_waitFor([&] { return view->isPageStopped(); })) << view->host();
        EXPECT_FALSE(view->isReloadPlanned()) << view->host();
        EXPECT_EQ(loads[view], 0) << view->host() << " was loaded again";
        EXPECT_FALSE(view->isPageReady()) << view->host();
    }
    EXPECT_FALSE(editor->pageConfigured());
    const QLabel* message = editor->findChild<QLabel*>();
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text().toStdString(), KolvaWebViewBase::kPageStoppedText);
    EXPECT_EQ(notices[KolvaWebViewBase::kPageStoppedText], 1);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// Every renderer of the program ends at once: the launcher (hidden behind the workspace), the
// consultation page, the title and metadata of the main pane and the metrics of the revision
// come back usable with what their views send at start.
TEST_F(KolvaRendererEndTest, EveryPageComesBackWhenEveryRendererEnds)
{
    KolvaLauncerView* launcher = frame->launcherView();
    KolvaConsultationView2* consultation = frame->sideView()->consultationView();
    KolvaManuscrptsMetricsView* metrics = frame->sideView()->metricsView();
    ASSERT_NE(consultation, nullptr);
    ASSERT_NE(metrics, nullptr);
    ASSERT_TRUE(s_waitFor([&] { return launcher->isPageReady() && consultation->isPageReady() && everyPageRuns(); }));
    int measured = 0;
    QObject::connect(metrics, &KolvaWebViewBase::webMessagePosted, metrics,
                     [&](const QString& text) { measured += text.contains("\"metrics:update\""); });
    metrics->showNode(manuscript, false, true);
    ASSERT_TRUE(s_waitFor([&] { return measured == 1; }));
    const auto launcherShows = [&] {
        return s_js(launcher, "document.querySelectorAll('.mru-item').length + '|' + document.getElementById('folder-path').value");
    };
    ASSERT_TRUE(s_waitFor([&] { return launcherShows().size() > 2; }));
    const std::string shown = launcherShows();
    const auto consultationShows = [&] {
        return s_js(consultation, "[!!document.getElementById('prompt'), !!document.getElementById('send'), "
                                  "document.querySelector('.status-footer').textContent].join('|')");
    };
    ASSERT_TRUE(s_waitFor([&] { return consultationShows().rfind("true|true|", 0) == 0; }));
    const std::string consulted = consultationShows();

    std::set<qint64> renderers;
    for (const auto& [renderer, views] : pagesByRenderer())
        renderers.insert(renderer);
    ASSERT_FALSE(renderers.count(0));
    for (const qint64 renderer : renderers)
        ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return !launcher->isPageReady() && !consultation->isPageReady(); }));

    // The launcher lists its vaults again and offers its folder; the consultation page has
    // its context and an input to type into.
    ASSERT_TRUE(s_waitFor([&] { return launcher->isPageReady() && consultation->isPageReady(); }));
    EXPECT_TRUE(s_waitFor([&] { return launcherShows() == shown; })) << launcherShows() << " instead of " << shown;
    EXPECT_TRUE(s_waitFor([&] { return consultationShows() == consulted; })) << consultationShows() << " instead of " << consulted;
    EXPECT_TRUE(s_waitFor([&] { return showsManuscript(kStoredBody); }));
    KolvaWebViewBase* title = frame->mainView()->titleEditView();
    KolvaWebViewBase* meta = frame->mainView()->metaView();
    EXPECT_TRUE(s_waitFor([&] { return s_js(title, "document.querySelector('#title-root .cm-content').textContent") == "第一話"; }));
    EXPECT_TRUE(s_waitFor([&] { return s_js(meta, "String(document.querySelectorAll('.meta-row').length > 0)") == "true"; }));
    EXPECT_TRUE(s_waitFor([&] { return measured == 2; })) << "the revision was not measured again";
    EXPECT_EQ(notices[KolvaWebViewBase::kPageReloadedNotice], 1);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A renderer that ends while a page given to it at a reload is still loading (one that went
// with the others before the engine saw it end, or one that ends as it starts): the page never
// ran there, so it is loaded once more and comes back with what its view sends at start, the
// metrics page measuring its revision again. Only a page whose every new renderer ends before
// it runs is given up, after a few loads.
class KolvaRendererEndWhileLoadingTest : public KolvaRendererEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KolvaRendererEndWhileLoadingTest, ARendererThatEndsBeforeThePageRunsIsNotThePagesSecondEnd)
{
    const bool everyTime = GetParam();
    KolvaManuscrptsMetricsView* metrics = frame->sideView()->metricsView();
    ASSERT_NE(metrics, nullptr);
    ASSERT_TRUE(s_waitFor([&] { return everyPageRuns(); }));
    int measured = 0;
    QObject::connect(metrics, &KolvaWebViewBase::webMessagePosted, metrics,
                     [&](const QString& text) { measured += text.contains("\"metrics:update\""); });
    metrics->showNode(manuscript, false, true);
    ASSERT_TRUE(s_waitFor([&] { return measured == 1; }));

    // The renderer each page loaded again is given ends at a step the view names: as the page
    // asks for its script, which has not run there yet, so the page cannot have announced
    // itself. For the first page loaded again, or for every one. The ends the pages report are
    // counted.
    const qint64 first = s_rendererOf(metrics);
    std::set<QWebEnginePage*> endedPages{metrics->webView()->page()};
    int endedWhileLoading = 0;
    int pageEnds = 0;
    bool readyBeforeItsEnd = false;
    std::set<QWebEnginePage*> watched;
    QObject counter;
    const auto watchPage = [&](QWebEnginePage* page) {
        if (watched.insert(page).second)
            QObject::connect(page, &QWebEnginePage::renderProcessTerminated, &counter, [&] { ++pageEnds; });
    };
    watchPage(metrics->webView()->page());
    // Other pages may share the renderers ended here and so end twice in a short time: only the
    // metrics page's count is under test, so no page is given up for ending again soon.
    KolvaWebViewBase::s_setRepeatedEndWindowForTesting(std::chrono::milliseconds::zero());
    struct Restore {
        ~Restore()
        {
            KolvaWebViewBase::s_setPageRequestHookForTesting(nullptr);
            KolvaWebViewBase::s_setRepeatedEndWindowForTesting(std::chrono::milliseconds(KolvaWebViewBase::kRepeatedEndMs));
        }
    } restore;
    KolvaWebViewBase::s_setPageRequestHookForTesting([&](KolvaWebViewBase& view, const QString& url) {
        if (&view != metrics || !url.endsWith("/main.js"))
            return;
        QWebEnginePage* page = metrics->webView()->page();
        watchPage(page);
        const qint64 pid = page->renderProcessPid();
        if (pid <= 0 || pid == first || endedPages.count(page) || (!everyTime && endedWhileLoading == 1))
            return;
        readyBeforeItsEnd = readyBeforeItsEnd || metrics->isPageReady();
        endedPages.insert(page);
        ++endedWhileLoading;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);

    if (!everyTime) {
        EXPECT_TRUE(s_waitFor([&] { return measured == 2; })) << "the revision was not measured again";
        EXPECT_EQ(endedWhileLoading, 1);
        EXPECT_EQ(pageEnds, 2);
        EXPECT_TRUE(metrics->isPageReady());
        EXPECT_FALSE(metrics->isPageStopped());
        EXPECT_EQ(notices[KolvaWebViewBase::kPageStoppedText], 0);
    } else {
        ASSERT_TRUE(s_waitFor([&] { return metrics->isPageStopped(); }));
        EXPECT_EQ(endedWhileLoading, KolvaWebViewBase::kEndsBeforeReadyLimit);
        EXPECT_GE(pageEnds, 1 + KolvaWebViewBase::kEndsBeforeReadyLimit);
        EXPECT_FALSE(metrics->isPageReady());
        EXPECT_EQ(measured, 1);
        EXPECT_GE(notices[KolvaWebViewBase::kPageStoppedText], 1);
    }
    EXPECT_FALSE(readyBeforeItsEnd) << "the page ran before its renderer could be ended";
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(OnceOrEveryTime, KolvaRendererEndWhileLoadingTest, ::testing::Bool());

// A renderer that ends while the pages still load at start: its pages load again and the
// start-up gate, given no time limit here, opens once they are ready, as at any start.
class KolvaRendererEndAtStartTest : public KolvaRunningAppTest {};

TEST_F(KolvaRendererEndAtStartTest, APageWhoseRendererEndsBeforeItIsReadyStillOpensTheGate)
{
    KolvaRecordingDialogs dialogs;
    app = KolvaApp::create();
    // No time limit: the gate can open only by the pages being ready.
    app->setReadyGateTimeLimit(std::chrono::milliseconds::zero());
    app->initialize();
    KolvaWebViewBase* ended = nullptr;
    qint64 renderer = 0;
    ASSERT_TRUE(s_waitFor([&] {
        if (!app->mainFrame() || app->mainWindowShown())
            return app->mainWindowShown();
        for (KolvaWebViewBase* view : app->mainFrame()->findChildren<KolvaWebViewBase*>()) {
            if (!view->isPageReady() && (renderer = s_rendererOf(view)) > 0) {
                ended = view;
                return true;
            }
        }
        return false;
    }));
    ASSERT_NE(ended, nullptr) << "every page was ready before one could be ended";
    ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return app->mainWindowShown(); }));
    EXPECT_TRUE(s_waitFor([&] { return ended->isPageReady(); }));
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The modal page's renderer ends under an open dialog, or under a job's progress window: the
// dialog is answered as cancelled and leaves the window free, and the next dialog shows; the
// progress window stays with its job and shows again on the page loaded anew.
class KolvaModalRendererEndTest : public KolvaRendererEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KolvaModalRendererEndTest, ADialogEndsCancelledAndAProgressWindowShowsAgain)
{
    const bool progress = GetParam();
    KolvaModalView* modal = frame->modalView();
    KolvaRecordingWindow asker(app.get());
    const auto cancelled = [&] {
        return std::any_of(asker.received.begin(), asker.received.end(),
                           [](const auto& r) { return r.message == WM_KOLVA_MODAL_CONFIRM_CANCEL; });
    };
    const auto title = [&] {
        return s_js(modal, progress ? "document.getElementById('modal-title').textContent"
                                    : "document.getElementById('confirm-dialog-title').textContent");
    };
    KolvaConfirmDialogRequest request;
    request.confirmKind = "delete-node";
    request.title = "削除の確認";
    uint64_t token = 0;
    if (progress)
        token = app->beginProgressModal("書き出し", "書き出しています...", asker.handle());
    else
        frame->openConfirmDialog(request, asker.handle());
    ASSERT_TRUE(s_waitFor([&] { return modal->isShownToUser() && title() == (progress ? "書き出し" : "削除の確認"); }));

    ASSERT_EQ(::kill(static_cast<pid_t>(s_rendererOf(modal)), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return !modal->isPageReady(); }));
    ASSERT_TRUE(s_waitFor([&] { return modal->isPageReady() && s_rendererOf(modal) > 0; }));
    if (progress) {
        EXPECT_TRUE(s_waitFor([&] { return title() == "書き出し"; }));
        EXPECT_EQ(modal->progressToken(), token);
        EXPECT_TRUE(modal->isShownToUser());
        app->endProgressModal(token);
        EXPECT_FALSE(modal->isShownToUser());
    } else {
        EXPECT_TRUE(cancelled());
        EXPECT_EQ(frame->currentModalToken(), 0u);
        EXPECT_FALSE(modal->isShownToUser());
        frame->openConfirmDialog(request, asker.handle());
        EXPECT_TRUE(s_waitFor([&] { return modal->isShownToUser() && title() == "削除の確認"; }));
        modal->close();
    }
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(Modals, KolvaModalRendererEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Progress" : "Dialog"; });

// A quit from outside waits for a job's progress window when the renderer ends: nothing is
// loaded again and no page is said to be reloaded or stopped; where the progress window's page
// went with that renderer, the window's notice line says the program will close; once the job
// ends the program ends with 0.
TEST_F(KolvaRendererEndTest, ARendererThatEndsWhileAQuitWaitsIsNotLoadedAgain)
{
    const qint64 renderer = s_rendererOf(editor);
    const bool progressPageGoes = s_rendererOf(frame->modalView()) == renderer;
    int loads = 0;
    QObject::connect(editor->webView(), &QWebEngineView::loadStarted, editor, [&] { ++loads; });
    const uint64_t progress = app->beginProgressModal("書き出し", "書き出しています...", frame->handle());
    ASSERT_NE(progress, 0u);

    // The job ends once the editor's view has taken its renderer's end (the view's own handler
    // runs before the test's) and, where the progress window's page went too, once the window's
    // notice line has said the program will close.
    bool killed = false;
    bool endTaken = false;
    bool reloadPlanned = false;
    bool barTold = false;
    bool jobEnded = false;
    int loadsAtTheEnd = -1;
    const auto endTheJobWhenTold = [&] {
        if (jobEnded || !endTaken || (progressPageGoes && !barTold))
            return;
        jobEnded = true;
        app->endProgressModal(progress);
    };
    QObject::connect(editor->webView()->page(), &QWebEnginePage::renderProcessTerminated, editor, [&] {
        endTaken = true;
        reloadPlanned = editor->isReloadPlanned();
        loadsAtTheEnd = loads;
        endTheJobWhenTold();
    });
    QObject::connect(KolvaNoticeBar::s_bar(frame), &KolvaNoticeBar::noticeShown, editor, [&](const QString& text) {
        barTold = barTold || text == QString::fromUtf8(KolvaMainFrame::kQuitAfterWorkNotice);
        endTheJobWhenTold();
    });
    // The quit waits for the job as soon as it is requested; the renderer ends then.
    QTimer::singleShot(0, [&] {
        frame->requestQuit();
        killed = ::kill(static_cast<pid_t>(renderer), SIGKILL) == 0;
    });
    KolvaLoopGuard guard;
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(killed);
    ASSERT_TRUE(endTaken) << "the quit never waited";
    EXPECT_FALSE(reloadPlanned);
    EXPECT_EQ(loadsAtTheEnd, 0);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(notices.count(KolvaWebViewBase::kPageReloadedNotice), 0u);
    EXPECT_EQ(notices.count(KolvaWebViewBase::kPageStoppedText), 0u);
    EXPECT_EQ(notices.count(KolvaMainFrame::kQuitAfterWorkNotice), progressPageGoes ? 1u : 0u);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

} // namespace
