// The contest and posting-site forms in the running application, typed into with real keys:
// what was typed and not stored yet is saved before the window or the vault goes (a busy page
// is waited for; one that stops answering makes the user's close ask, by its name, whether to
// close with what its view holds, while a quit stores that at once) or the page's renderer
// ends, a field nobody typed
// into follows the vault and is never sent back, a refused save keeps the text and its error,
// a redraw saves nothing, and the next vault's page starts from the vault.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/posting/KolvaKoboView.h"
#include "views/posting/KolvaPostingSiteView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaPostingRecords.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/maintenance/KolvaVaultSwap.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>

namespace fs = std::filesystem;

namespace {

using K = KolvaNodeKind::Value;

// Set once a compaction put its new database in place.
std::atomic<bool> g_swapped{false};

constexpr const char* kRequirement = "[name=requirementText]";
constexpr const char* kSynopsis = ".publication-form textarea";
constexpr const char* kReaderUrl = "input[placeholder=\"読者向けURL\"]";

class KolvaWorkspaceFormsTest : public KolvaRunningAppTest {
protected:
    // The application with a vault holding a manuscript, a contest and a registration.
    void startWithForms()
    {
        folder = root() / "vaults" / "原稿";
        startWithVault(folder);
        if (HasFatalFailure())
            return;
        const KolvaTestWork work = s_appendTestWork(outline(), outline().indexOf(outline().worksRootNode().m_data.m_nodeId));
        manuscript = s_appendTestNode(outline(), work.manuscriptsRoot, K::Manuscript, "第一話");
        site = s_appendTestNode(outline(), outline().indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "投稿先");
        kobo = s_appendTestNode(outline(), outline().indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
        for (uint32_t index = 0; index < outline().nodeCount(); ++index)
            outline().markDirty(index);
        auto bulk = app->session()->beginBulk();
        bulk.commit();
        published = outline().addPublishedRevision(work.published, work.revision, 0);
        outline().registerToPostingSite(site, published);
        registration = outline().getNode(site).children().at(0);
        app->session()->saveDocument(outline().getNode(manuscript).m_data.m_nodeId, "本文", 2);
        storedBody = "本文";
    }
    KolvaOutlineState& outline() { return *app->session()->outlineState(); }
    GUID idOf(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    KolvaKoboSettings storedContest() { return app->session()->fetchKoboSettings(idOf(kobo)); }
    KolvaPostingSitePublication storedRegistration()
    {
        return app->session()->fetchPostingSitePublication(idOf(site), idOf(published));
    }
    std::string sqlite(const std::string& sql)
    {
        QProcess tool;
        tool.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                               QString::fromStdString(sql)});
        EXPECT_TRUE(tool.waitForFinished(kTestWaitLimitMs)) << "sqlite3 did not run";
        EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed().toStdString();
    }
    static std::string js(QWebEngineView* view, const std::string& script)
    {
        return s_runJavaScript(view->page(), QString::fromStdString(script)).toString().toStdString();
    }
    static bool until(QWebEngineView* view, const std::string& condition)
    {
        return s_waitFor([&] { return js(view, "String(" + condition + ")") == "true"; });
    }
    static std::string field(const std::string& selector) { return "document.querySelector(" + nlohmann::json(selector).dump() + ")"; }
    static std::string value(QWebEngineView* view, const std::string& selector)
    {
        return js(view, "(" + field(selector) + " || {}).value || ''");
    }
    static bool marked(QWebEngineView* view, const std::string& selector)
    {
        return js(view, "String((" + field(selector) + " || {dataset: {}}).dataset.edited === '1')") == "true";
    }
    void showIn(KolvaMainView* pane, uint32_t node)
    {
        if (pane == frame->sideView())
            frame->sideView()->setDisplayMode(KolvaViewStateDisplayMode::All);
        if (pane->currentNodeIndex() != node) {
            ASSERT_TRUE(pane->selectNode(node));
        }
    }
    QWebEngineView* contestPage(KolvaMainView* pane)
    {
        showIn(pane, kobo);
        QWebEngineView* page = pane->koboView()->webView();
        EXPECT_TRUE(until(page, "!!" + field(kRequirement)));
        return page;
    }
    QWebEngineView* registrationPage(KolvaMainView* pane)
    {
        showIn(pane, registration);
        QWebEngineView* page = pane->postingSiteView()->webView();
        EXPECT_TRUE(until(page, "!!" + field(kSynopsis)));
        return page;
    }
    // Puts the caret at the end of the field as a click there does; keys go to the field from
    // here on (the page's document and the field have the focus).
    static void clickInto(QWebEngineView* view, const std::string& selector)
    {
        view->window()->activateWindow();
        view->setFocus();
        ASSERT_TRUE(until(view, "(() => { const f = " + field(selector) + "; f.focus(); f.setSelectionRange(f.value.length, f.value.length);"
                                " return document.hasFocus() && document.activeElement === f; })()"));
    }
    // Keys typed into the field, as the user types them (ASCII: the test library types no other).
    static void type(QWebEngineView* view, const std::string& selector, const std::string& text)
    {
        const std::string before = value(view, selector);
        clickInto(view, selector);
        QTest::keyClicks(view->focusProxy(), QString::fromStdString(text));
        ASSERT_TRUE(until(view, field(selector) + ".value === " + nlohmann::json(before + text).dump()));
    }
    // The page's renderer runs a script for that long, as a page busy with work of its own
    // does: nothing of the page answers meanwhile. Returns once the page is busy.
    static void keepBusy(KolvaWebViewBase* view, int milliseconds)
    {
        bool busy = false;
        const QMetaObject::Connection seen = QObject::connect(view, &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
            busy = busy || text.contains("test:busy");
        });
        view->webView()->page()->runJavaScript(
            QString("window.chrome.webview.postMessage(JSON.stringify({type: 'test:busy'}));"
                    "(() => { const end = Date.now() + %1; while (Date.now() < end) {} })(); 1")
                .arg(milliseconds));
        EXPECT_TRUE(s_waitFor([&] { return busy; }));
        QObject::disconnect(seen);
    }
    // Tab: the user leaves the field for the next one.
    static void leave(QWebEngineView* view) { QTest::keyClick(view->focusProxy(), Qt::Key_Tab); }
    // Counts the dashboards the page receives from now on.
    static void countDashboards(QWebEngineView* view)
    {
        js(view, "window.__dashboards = 0; window.chrome.webview.addEventListener('message', (e) => {"
                 " if (/\"type\":\"(kobo|posting-site):dashboard\"/.test(String(e.data))) window.__dashboards += 1; }); 1");
    }
    static int dashboards(QWebEngineView* view) { return std::stoi(js(view, "String(window.__dashboards)")); }
    // The side pane edits the manuscript (its tree follows the main pane's node at first).
    void sideShowsManuscript()
    {
        showIn(frame->mainView(), manuscript);
        showIn(frame->sideView(), manuscript);
        KolvaEditorView* editor = frame->sideView()->editorView();
        ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == manuscript && editor->pageConfigured(); }));
    }
    // An unrelated autosave in the side pane's editor: the outline changes and the main
    // pane's page gets a fresh dashboard.
    void otherPaneSaves()
    {
        KolvaEditorView* editor = frame->sideView()->editorView();
        ASSERT_TRUE(s_waitFor([&] { return editor->currentNodeIndex() == manuscript && editor->pageConfigured(); }));
        js(editor->webView(), "(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length,"
                              " insert: '。'}, userEvent: 'input.type'}); return 1; })()");
        storedBody += "。";
        ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(editor, manuscript); }));
        ASSERT_TRUE(editor->saveIfDirty(++request, frame->sideView()->handle()));
        ASSERT_TRUE(s_waitFor([&] { return app->session()->loadDocument(manuscript).body == storedBody; }));
    }

    // The pages' silence limit while the object lives.
    struct SilenceLimit {
        explicit SilenceLimit(std::chrono::milliseconds limit) { KolvaWebViewBase::s_setPageSilenceLimitForTesting(limit); }
        ~SilenceLimit() { KolvaWebViewBase::s_setPageSilenceLimitForTesting(before); }
        const std::chrono::milliseconds before = KolvaWebViewBase::s_pageSilenceLimit();
    };
    // The main pane's contest page, typed into until the page told its view what it holds.
    QWebEngineView* typeIntoContestUntilItsViewHasACopy(const std::string& text)
    {
        QWebEngineView* contest = contestPage(frame->mainView());
        bool copied = false;
        const QMetaObject::Connection seen =
            QObject::connect(frame->mainView()->koboView(), &KolvaWebViewBase::webMessageReceived, [&](const QString& message) {
                copied = copied || (message.contains("\"kobo:draft\"") && message.contains(QString::fromStdString(text)));
            });
        type(contest, kRequirement, text);
        EXPECT_TRUE(s_waitFor([&] { return copied; }));
        QObject::disconnect(seen);
        return contest;
    }
    // The user's close meets the silent contest page: the question names it, the one that
    // holds typed text, and offers to close with what its view holds.
    void closeAndExpectTheOffer()
    {
        dialogs.shown.clear();
        KolvaMessageParam none;
        frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
        ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
        const KolvaRecordingDialogs::Shown& shown = dialogs.shown.front();
        EXPECT_EQ(shown.style, KolvaMessageBoxStyle::WarningYesNo);
        EXPECT_EQ(shown.text.rfind("「公募」のページが応答しないため", 0), 0u) << shown.text;
        EXPECT_EQ(shown.text.find("「本文エディター」"), std::string::npos) << shown.text;
        EXPECT_NE(shown.text.find("このまま閉じますか"), std::string::npos) << shown.text;
    }

    KolvaRecordingDialogs dialogs;
    fs::path folder;
    uint32_t manuscript = 0, site = 0, kobo = 0, published = 0, registration = 0;
    std::string storedBody;
    uint64_t request = 900;
};

// The window is closed, or the page's renderer ends, while the caret is still in the field just
// typed into.
struct KolvaCloseCase {
    const char* form;
    const char* selector;
    const char* typed;
    const char* sql;
    const char* stored; // the contest page trims the requirement
};

class KolvaWorkspaceFormsCloseTest : public KolvaWorkspaceFormsTest, public ::testing::WithParamInterface<KolvaCloseCase> {};

// The page is asked for the field before the window goes, and the next start reads it from the
// vault.
TEST_P(KolvaWorkspaceFormsCloseTest, ClosingAtOnceStoresTheFieldJustTyped)
{
    const KolvaCloseCase& c = GetParam();
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    QWebEngineView* page = std::string(c.form) == "contest" ? contestPage(frame->mainView()) : registrationPage(frame->mainView());
    type(page, c.selector, c.typed);
    KolvaMessageParam none;
    frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
    ASSERT_TRUE(s_waitFor([&] { return !frame->isVisible(); })) << "the window closes once the page answered";
    app->closeVault();
    EXPECT_EQ(sqlite(c.sql), c.stored);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The page's renderer ends right after the last key, as soon as the page has told its view
// and before anything saved it, as a logout ends it beside the program: the field's copy is
// stored. The page tells its view within 100 ms of its own time after it handled the key (how
// soon on the machine's clock is a figure of the posting forms benchmark, BM_FieldKeyToViewCopy).
TEST_P(KolvaWorkspaceFormsCloseTest, ARendererThatEndsOnceItsViewHasTheLastKeyLosesNone)
{
    const KolvaCloseCase& c = GetParam();
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    const bool contest = std::string(c.form) == "contest";
    QWebEngineView* page = contest ? contestPage(frame->mainView()) : registrationPage(frame->mainView());
    KolvaWebViewBase* view = contest ? static_cast<KolvaWebViewBase*>(frame->mainView()->koboView())
                                     : static_cast<KolvaWebViewBase*>(frame->mainView()->postingSiteView());
    type(page, c.selector, c.typed);
    const QString draft = contest ? QStringLiteral("\"kobo:draft\"") : QStringLiteral("\"posting-site:draft\"");
    const QString last = QString::fromStdString(std::string(c.stored) + "!");
    bool copied = false;
    const QMetaObject::Connection seen = QObject::connect(view, &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
        copied = copied || (text.contains(draft) && text.contains(last));
    });
    s_markKeys(view);
    QTest::keyClick(page->focusProxy(), '!');
    ASSERT_TRUE(s_settleKeys(view, QStringLiteral("!")));
    ASSERT_TRUE(s_pageTimersPassed(page->page(), 100, 1));
    ASSERT_TRUE(copied) << "the page had not sent its copy 100 ms after the key";
    QObject::disconnect(seen);
    ASSERT_EQ(::kill(static_cast<pid_t>(page->page()->renderProcessPid()), SIGKILL), 0);
    const std::string stored = std::string(c.stored) + "!";
    EXPECT_TRUE(s_waitFor([&] { return sqlite(c.sql) == stored; })) << sqlite(c.sql);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KolvaWorkspaceFormsCloseTest,
    ::testing::Values(
        KolvaCloseCase{"contest", kRequirement, " Prize is one million yen.", "select requirementText from kobos;", "Prize is one million yen."},
        KolvaCloseCase{"posting site", kSynopsis, "a synopsis half written", "select synopsis from posting_site_publications;",
                       "a synopsis half written"}),
    [](const ::testing::TestParamInfo<KolvaCloseCase>& info) { return std::string(info.param.form) == "contest" ? "Contest" : "PostingSite"; });

// The page gets to the window's request for its fields only three seconds later (busy with
// work of its own), while every other page answers at once: the close waits for the page's
// answer, so the field just typed is in the vault by the time the window goes.
TEST_F(KolvaWorkspaceFormsTest, ABusyPageIsWaitedForWhenTheWindowCloses)
{
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    QWebEngineView* contest = contestPage(frame->mainView());
    type(contest, kRequirement, "Typed before a busy spell");
    // The bridge hands each message to the page through dispatchEvent: the request waits there.
    js(contest, "(() => { const dispatch = EventTarget.prototype.dispatchEvent;"
                " EventTarget.prototype.dispatchEvent = function (event) {"
                "  if (event.type === 'message' && String(event.data).includes('\"kobo:flush\"')) {"
                "   setTimeout(() => dispatch.call(this, event), 3000); return true; }"
                "  return dispatch.call(this, event); }; return 1; })()");
    KolvaMessageParam none;
    frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
    ASSERT_TRUE(s_waitFor([&] { return !frame->isVisible(); }));
    EXPECT_EQ(storedContest().requirementText.value_or(""), "Typed before a busy spell") << "stored before the window went";
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A page that says nothing for its limit while its renderer runs has stopped answering: the
// user's close asks whether to close with what the page's view holds, naming the page that holds
// typed text (not another page on its busy renderer); "いいえ" keeps the window open, and a quit
// from outside, which nobody may be there to answer, stores what the page last told its view and
// closes without a question.
TEST_F(KolvaWorkspaceFormsTest, APageThatStopsAnsweringHoldsTheUsersCloseButNotAQuit)
{
    const SilenceLimit limit(std::chrono::milliseconds(1000));
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    typeIntoContestUntilItsViewHasACopy("Kept by the view");
    ASSERT_FALSE(HasFatalFailure());
    // Busy for far longer than the test needs it silent (until the question is up), however
    // slowly the machine gets there.
    keepBusy(frame->mainView()->koboView(), 60000);

    closeAndExpectTheOffer();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(storedContest().requirementText, std::nullopt);

    frame->requestQuit();
    ASSERT_TRUE(s_waitFor([&] { return !frame->isVisible(); }));
    EXPECT_EQ(storedContest().requirementText.value_or(""), "Kept by the view");
    EXPECT_EQ(dialogs.shown.size(), 1u) << dialogs.shown.back().text;
}

// A contest page whose script never returns, at the user's close: the question names the contest
// page; after "いいえ" the next close asks again without waiting the page's limit a second time,
// and "はい" closes the window with the field the page's view holds stored.
TEST_F(KolvaWorkspaceFormsTest, AHungPageIsNamedAndTheCloseGoesOnWithWhatItsViewHolds)
{
    const SilenceLimit limit(std::chrono::milliseconds(2000));
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    QWebEngineView* contest = typeIntoContestUntilItsViewHasACopy("Kept through a hang");
    ASSERT_FALSE(HasFatalFailure());
    bool hung = false;
    QObject::connect(frame->mainView()->koboView(), &KolvaWebViewBase::webMessageReceived,
                     [&](const QString& text) { hung = hung || text.contains("test:hang"); });
    // Its script runs for ever from here on.
    contest->page()->runJavaScript("window.chrome.webview.postMessage(JSON.stringify({type: 'test:hang'})); for (;;) {}");
    ASSERT_TRUE(s_waitFor([&] { return hung; }));

    closeAndExpectTheOffer();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(storedContest().requirementText, std::nullopt);

    // Were the close to wait for the page's limit again, it would wait far longer than is waited here.
    KolvaWebViewBase::s_setPageSilenceLimitForTesting(std::chrono::minutes(5));
    dialogs.yesNoAnswer = KolvaMessageBoxAnswer::Yes;
    closeAndExpectTheOffer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(s_waitFor([&] { return !frame->isVisible(); }));
    EXPECT_EQ(storedContest().requirementText.value_or(""), "Kept through a hang");
    EXPECT_EQ(dialogs.shown.size(), 1u) << dialogs.shown.back().text;
}

// A field with the caret but no typing takes the newer value the vault got meanwhile, and a
// later save of another field never sends the old one back.
TEST_F(KolvaWorkspaceFormsTest, AnUntouchedFieldFollowsTheVaultAndIsNeverSentBack)
{
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());

    QWebEngineView* posting = registrationPage(frame->mainView());
    clickInto(posting, kReaderUrl);
    frame->sideView()->treeView()->setFocus();
    KolvaPostingSitePublication record = storedRegistration();
    record.readerUrl = "https://example.com/newer";
    app->session()->savePostingSitePublication(site, published, record);
    ASSERT_TRUE(until(posting, field(kReaderUrl) + ".value === 'https://example.com/newer'"));
    type(posting, kSynopsis, "new synopsis");
    leave(posting);
    ASSERT_TRUE(s_waitFor([&] { return storedRegistration().synopsis == "new synopsis"; })) << storedRegistration().synopsis;
    EXPECT_EQ(storedRegistration().readerUrl, "https://example.com/newer");

    QWebEngineView* contest = contestPage(frame->mainView());
    clickInto(contest, "[name=koboUrl]");
    frame->sideView()->treeView()->setFocus();
    KolvaKoboSettings settings = storedContest();
    settings.koboUrl = "https://example.com/contest";
    app->session()->saveKoboSettings(kobo, settings);
    ASSERT_TRUE(until(contest, field("[name=koboUrl]") + ".value === 'https://example.com/contest'"));
    type(contest, kRequirement, "400 chars a page");
    leave(contest);
    ASSERT_TRUE(s_waitFor([&] { return storedContest().requirementText.value_or("") == "400 chars a page"; }));
    EXPECT_EQ(storedContest().koboUrl, "https://example.com/contest");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The vault refuses the save (a trigger stands for the disk): the text typed and the error
// stay through the next refresh, and the field is saved once the vault takes it.
TEST_F(KolvaWorkspaceFormsTest, ARefusedSaveKeepsTheTextAndItsErrorThroughARefresh)
{
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    sideShowsManuscript();
    ASSERT_FALSE(HasFatalFailure());
    QWebEngineView* contest = contestPage(frame->mainView());
    sqlite("create trigger refuse_kobo_insert before insert on kobos begin select raise(abort, 'disk refused'); end;"
           "create trigger refuse_kobo_update before update on kobos begin select raise(abort, 'disk refused'); end;");
    countDashboards(contest);
    type(contest, kRequirement, "One entry per person");
    leave(contest);
    ASSERT_TRUE(until(contest, "document.getElementById('message-line').classList.contains('error')"));
    const std::string error = js(contest, "document.getElementById('message-line').textContent");
    EXPECT_FALSE(error.empty());

    const int before = dashboards(contest);
    otherPaneSaves();
    ASSERT_TRUE(s_waitFor([&] { return dashboards(contest) > before; }));
    EXPECT_EQ(value(contest, kRequirement), "One entry per person");
    EXPECT_TRUE(marked(contest, kRequirement));
    EXPECT_EQ(js(contest, "document.getElementById('message-line').textContent"), error);
    EXPECT_EQ(storedContest().requirementText, std::nullopt);

    sqlite("drop trigger refuse_kobo_insert; drop trigger refuse_kobo_update;");
    clickInto(contest, kRequirement);
    leave(contest);
    ASSERT_TRUE(s_waitFor([&] { return storedContest().requirementText.value_or("") == "One entry per person"; }));
    EXPECT_TRUE(until(contest, "!" + field(kRequirement) + ".dataset.edited"));
    EXPECT_TRUE(until(contest, "document.getElementById('message-line').textContent === ''"));
}

// The other pane's autosaves redraw the page while the user types: nothing typed reaches the
// vault, or the contest's summary, before the user leaves the field.
TEST_F(KolvaWorkspaceFormsTest, TypingThroughTheOtherPanesAutosaveStoresNoPartialValue)
{
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    sideShowsManuscript();
    ASSERT_FALSE(HasFatalFailure());
    QWebEngineView* contest = contestPage(frame->mainView());
    countDashboards(contest);
    std::string typed;
    for (const char* chunk : {"Maximum ", "100 pages", ". D", "ouble spaced."}) {
        type(contest, kRequirement, chunk);
        typed += chunk;
        const int before = dashboards(contest);
        otherPaneSaves();
        ASSERT_TRUE(s_waitFor([&] { return dashboards(contest) > before; }));
        EXPECT_EQ(value(contest, kRequirement), typed);
        EXPECT_EQ(storedContest().requirementText, std::nullopt) << "after " << typed;
        EXPECT_EQ(js(contest, "document.querySelector('.kobo-card').textContent.includes('Maximum')"), "false");
    }
    leave(contest);
    ASSERT_TRUE(s_waitFor([&] { return storedContest().requirementText.value_or("") == typed; }));
    EXPECT_TRUE(until(contest, "document.querySelector('.kobo-card').textContent.includes('Double spaced.')"));
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// Compaction closes and reopens the vault: the marked field is saved first, and the page of
// the reopened vault shows what the vault holds, with nothing kept from before.
TEST_F(KolvaWorkspaceFormsTest, CompactionSavesTheMarkedFieldAndTheReopenedPageShowsTheVault)
{
    startWithForms();
    ASSERT_FALSE(HasFatalFailure());
    QWebEngineView* contest = contestPage(frame->mainView());
    type(contest, kRequirement, "Deadline is final");
    ASSERT_TRUE(marked(contest, kRequirement));
    g_swapped = false;
    s_setSwapStepHookForTesting([](KolvaSwapStep step) { g_swapped = g_swapped || step == KolvaSwapStep::NewInPlace; });
    app->vacuumVault();
    const bool reopened = s_waitFor([&] {
        return g_swapped && app->session() && frame->isWorkspaceMode() && !app->isVaultOperationRunning();
    });
    s_setSwapStepHookForTesting(nullptr);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(sqlite("select requirementText from kobos;"), "Deadline is final");
    contest = contestPage(frame->mainView());
    EXPECT_TRUE(until(contest, field(kRequirement) + ".value === 'Deadline is final' && !" + field(kRequirement) + ".dataset.edited"));
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

} // namespace
