// A termination signal as an orderly quit. Inside the running application: a manuscript typed
// and not yet saved is stored and the loop ends with status 0; a logout's signal to the whole
// process group, which ends the browser engine's helpers too, still ends the loop with 0 and
// stores what was typed into the editor and a contest field, even while the keys still come; a
// second signal joins the first
// without a word; a signal while an import's progress window is up waits for the import, and
// the window says so; once the loop has ended the signals have their default action again.
// What was typed is stored before a job takes the vault: a backup made right after typing holds
// it, and a logout while an import holds the vault keeps it, the UI thread never waiting for the
// import. A signal closes a real dialog opened from a page's message and ends the program as
// quickly as without one. The desktop's session ending stores what the pages hold.
// The real program ends with 0 on a signal from the first line of its start on, and leaves no
// process of its group behind.
//
// The logout tests end the test process's own group: run each in a process of its own (as
// ctest does), since the browser engine cannot start pages again after its helpers died.
#include "platform/KolvaQuitSignals.h"

#include "KolvaApp.h"
#include "KolvaMainCaptionView.h"
#include "KolvaMainFrame.h"
#include "KolvaNoticeBar.h"
#include "KolvaProcessEntry.h"
#include "KolvaWindowMessages.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "platform/KolvaSingleInstance.h"
#include "views/editor/KolvaEditorMessage.h"
#include "views/editor/KolvaEditorView.h"
#include "views/posting/KolvaKoboView.h"
#include "views/sidebar/KolvaSidebarView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "webview/KolvaModalRecords.h"
#include "webview/KolvaLauncerView.h"
#include "webview/KolvaModalView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/maintenance/KolvaBackupCatalog.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaProcessState.h"
#include "support/KolvaSqliteFaultVfs.h"
#include "support/KolvaTestPaths.h"
#include "store/KolvaStoreTestSupport.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using K = KolvaNodeKind::Value;

constexpr const char* kRequirement = "[name=requirementText]";

class KolvaQuitSignalsTest : public KolvaRunningAppTest {
protected:
    // The application with a vault holding a manuscript (shown in the side pane's editor)
    // and a contest (shown on the main pane's contest page).
    void startWithManuscriptAndContest()
    {
        folder = root() / "vaults" / "原稿";
        startWithVault(folder);
        if (HasFatalFailure())
            return;
        KolvaOutlineState& outline = *app->session()->outlineState();
        const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
        manuscript = s_appendTestNode(outline, work.manuscriptsRoot, K::Manuscript, "第一話");
        kobo = s_appendTestNode(outline, outline.indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
        for (uint32_t index = 0; index < outline.nodeCount(); ++index)
            outline.markDirty(index);
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }
    KolvaEditorView* sideEditorShowingManuscript()
    {
        // The side pane's tree shows what the main pane's node opens to.
        EXPECT_TRUE(frame->mainView()->selectNode(manuscript));
        frame->sideView()->setDisplayMode(KolvaViewStateDisplayMode::All);
        EXPECT_TRUE(frame->sideView()->selectNode(manuscript));
        KolvaEditorView* editor = frame->sideView()->editorView();
        EXPECT_TRUE(s_waitFor([&] {
            return editor->pageConfigured() && editor->currentNodeIndex() == manuscript &&
                   s_runJavaScript(editor->webView()->page(), "window.kolvaEditorView ? 1 : 0").toInt() == 1;
        }));
        return editor;
    }
    // For a signal to the whole group: the test process leads a group of its own, which the
    // engine's helpers join when they start; the side pane's editor shows the manuscript.
    KolvaEditorView* startInOwnGroupWithSideEditor()
    {
        if (::getpgrp() != ::getpid()) {
            EXPECT_EQ(::setpgid(0, 0), 0);
        }
        startWithManuscriptAndContest();
        if (HasFatalFailure())
            return nullptr;
        KolvaEditorView* editor = sideEditorShowingManuscript();
        if (::getpgid(static_cast<pid_t>(editor->webView()->page()->renderProcessPid())) != ::getpgrp()) {
            ADD_FAILURE() << "the engine's helpers started in another group: run this test in a process of its own";
            return nullptr;
        }
        return editor;
    }
    QWebEngineView* contestPage()
    {
        EXPECT_TRUE(frame->mainView()->selectNode(kobo));
        QWebEngineView* page = frame->mainView()->koboView()->webView();
        EXPECT_TRUE(s_waitFor([&] {
            return s_runJavaScript(page->page(), QString("String(!!document.querySelector('%1'))").arg(kRequirement)).toString() == "true";
        }));
        return page;
    }
    // Text typed at the end of the editor's document, as a key press types it.
    static void typeIntoEditor(KolvaEditorView* editor, const std::string& text)
    {
        s_runJavaScript(editor->webView()->page(),
                        QString::fromStdString("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: " +
                                               nlohmann::json(text).dump() + "}, userEvent: 'input.type'}); return 1; })()"));
    }
    // Keys typed into the contest's requirement, the caret left there.
    static void typeIntoContest(QWebEngineView* page, const std::string& text)
    {
        page->window()->activateWindow();
        page->setFocus();
        s_runJavaScript(page->page(), QString("(() => { const f = document.querySelector('%1'); f.focus(); return 1; })()").arg(kRequirement));
        ASSERT_TRUE(s_waitFor([&] {
            return page->focusProxy()->hasFocus() &&
                   s_runJavaScript(page->page(), QString("String(document.hasFocus() && document.activeElement === "
                                                         "document.querySelector('%1'))").arg(kRequirement))
                           .toString() == "true";
        })) << "the field never had the keyboard's focus";
        QTest::keyClicks(page->focusProxy(), QString::fromStdString(text));
        ASSERT_TRUE(s_waitFor([&] {
            return s_runJavaScript(page->page(), QString("document.querySelector('%1').value").arg(kRequirement)).toString().toStdString() == text;
        }));
    }
    // Typed at the end of the title strip as its page takes keys. The window's own focus is left
    // where it is: on a desktop it moves only as the window manager hands it over, which may come
    // after the program has ended, so nothing but the ending itself may keep the title.
    static void typeIntoTitle(KolvaTitleEditView* title, const std::string& text)
    {
        s_runJavaScript(title->webView()->page(),
                        QString::fromStdString("(() => { const v = window.kolvaTitleView; v.dispatch({changes: {from: v.state.doc.length, insert: " +
                                               nlohmann::json(text).dump() + "}, userEvent: 'input.type'}); return 1; })()"));
    }
    // Whether the editor's view has received a copy message of its page holding that text.
    static std::function<bool()> viewReceives(KolvaEditorView* editor, const std::string& text)
    {
        auto seen = std::make_shared<bool>(false);
        QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, editor, [seen, text](const QString& m) {
            *seen = *seen || (m.startsWith("draft") && m.contains(QString::fromStdString(text)));
        });
        return [seen] { return *seen; };
    }
    std::string manuscriptBody()
    {
        return sqlite("select d.body from documents d join nodes n on n.nodeId = d.nodeId where n.displayName = '第一話';");
    }
    std::string noteCount() { return sqlite("select count(*) from nodes where displayName like '%の競合した編集内容';"); }
    // What the sqlite3 tool reads from the vault now, without the last line break.
    std::string sqlite(const std::string& sql)
    {
        std::string out = kolva_test::sqliteOut(s_vaultDatabasePath(folder, KolvaApp::appTitle()), sql);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The loop with its quit signals, ended by whatever the test scheduled; a loop still
    // running after the guard's time ends with 99 instead of hanging the test.
    int runLoop(std::chrono::milliseconds guard = kTestWaitLimit)
    {
        KolvaApp* const appObject = app.get();
        KolvaQuitSignals quitSignals([appObject](int) { s_quitOnSignal(*appObject); });
        KolvaLoopGuard guardTimer(guard);
        return app->run();
    }

    // Waits until the editor's and the contest page's views hold the page's copy of what was typed.
    void waitForCopies(KolvaEditorView* editor, const std::string& editorText, const std::string& contestText)
    {
        bool editorCopy = false;
        bool contestCopy = false;
        const QMetaObject::Connection a = QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
            editorCopy = editorCopy || (text.startsWith("draft") && text.contains(QString::fromStdString(editorText)));
        });
        const QMetaObject::Connection b =
            QObject::connect(frame->mainView()->koboView(), &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
                contestCopy = contestCopy || (text.contains("\"kobo:draft\"") && text.contains(QString::fromStdString(contestText)));
            });
        typeIntoEditor(editor, editorText);
        typeIntoContest(contestPage(), contestText);
        EXPECT_TRUE(s_waitFor([&] { return editorCopy && contestCopy; }));
        QObject::disconnect(a);
        QObject::disconnect(b);
    }

    // A Markdown import of one file started through the sidebar and held before its first write:
    // the moment its progress window opens (the editors' save gate passed, the worker not yet
    // started), another thread takes a bulk and keeps the vault until release().
    class HeldImport : public QObject {
    public:
        explicit HeldImport(KolvaQuitSignalsTest& test) : m_test(test) {}
        ~HeldImport() override
        {
            release();
            if (m_holder.joinable())
                m_holder.join();
        }
        void start()
        {
            KolvaMainFrame* frame = m_test.frame;
            const fs::path markdown = m_test.root() / "取り込み";
            fs::create_directories(markdown);
            std::ofstream(markdown / "序章.md") << "はじめに\n";
            KolvaSidebarView* sidebar = frame->sidebarView();
            sidebar->setMenuChooser([](const std::vector<KolvaTreeMenuItem>&, const QPoint&) { return 4u; });
            m_test.dialogs.folderToPick = markdown;
            QTest::mouseClick(sidebar, Qt::LeftButton, {},
                              KolvaSidebarView::s_buttonRect(KolvaSidebarButton::Import, sidebar->size()).center().toPoint());
            ASSERT_NE(frame->modalView()->pendingToken(KolvaModalKind::MarkdownImportOptions), 0u);
            frame->modalView()->close();
            KolvaWorkspaceSession* session = m_test.app->session();
            m_holder = std::thread([this, session] {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_take || m_released; });
                if (m_released)
                    return;
                lock.unlock();
                auto bulk = session->beginBulk();
                lock.lock();
                m_holding = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
            });
            frame->modalView()->installEventFilter(this);
            KolvaMessageParam options = KolvaMessageParam::make<KolvaMarkdownImportOptionsAnswer>();
            sidebar->handleMessage(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, 0, options);
            ASSERT_TRUE(s_waitFor([&] { return sidebar->isImportRunning(); })) << "the import never started";
            std::lock_guard lock(m_mutex);
            ASSERT_TRUE(m_holding);
        }
        void release()
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
            m_changed.notify_all();
        }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* modal = static_cast<QWidget*>(watched);
            if (event->type() == QEvent::Move && modal->geometry().intersects(m_test.frame->rect())) {
                watched->removeEventFilter(this);
                std::unique_lock lock(m_mutex);
                m_take = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_holding || m_released; });
            }
            return false;
        }

    private:
        KolvaQuitSignalsTest& m_test;
        std::thread m_holder;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_take = false;
        bool m_holding = false;
        bool m_released = false;
    };

    KolvaRecordingDialogs dialogs;
    fs::path folder;
    uint32_t manuscript = 0;
    uint32_t kobo = 0;
};

TEST_F(KolvaQuitSignalsTest, ATerminationSignalStoresTheTypedManuscriptAndEndsTheLoopWithZero)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* editor = frame->mainView()->editorView();
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    ASSERT_TRUE(s_waitFor([&] {
        return s_runJavaScript(editor->webView()->page(), "window.kolvaEditorView ? 1 : 0").toInt() == 1 &&
               editor->currentNodeIndex() == manuscript;
    }));
    // Typed, and only in the page so far.
    typeIntoEditor(editor, "終わりの前に。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(editor, manuscript); }));

    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    EXPECT_EQ(app->session(), nullptr);
    EXPECT_EQ(sqlite("select body from documents where body like '終わりの前に。%';"), "終わりの前に。");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A logout ends every process of the group at once: the renderers of the pages are gone before
// the quit can ask them for anything. The editor's and the contest page's views hold what was
// typed; the quit stores that, waits for nothing that is gone, and ends with 0.
class KolvaLogoutTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<int> {};

TEST_P(KolvaLogoutTest, TheWholeGroupSignalledEndsWithZeroAndStoresWhatWasTyped)
{
    KolvaEditorView* editor = startInOwnGroupWithSideEditor();
    ASSERT_NE(editor, nullptr);
    QWebEngineView* contest = contestPage();

    // What each page tells its view of the text it has not saved.
    bool editorCopy = false;
    bool contestCopy = false;
    QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
        editorCopy = editorCopy || (text.startsWith("draft") && text.contains("ログアウトの直前に。"));
    });
    QObject::connect(frame->mainView()->koboView(), &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
        contestCopy = contestCopy || (text.contains("\"kobo:draft\"") && text.contains("One entry per person"));
    });
    typeIntoEditor(editor, "ログアウトの直前に。");
    typeIntoContest(contest, "One entry per person");
    ASSERT_TRUE(s_waitFor([&] { return editorCopy && contestCopy; }));

    // How soon a quit ends with pages that cannot answer is bench/app/KolvaQuitBench's.
    const int signal = GetParam();
    QTimer::singleShot(0, [signal] { ::kill(0, signal); });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    EXPECT_EQ(sqlite("select body from documents where body like '%ログアウトの直前に。';"), "ログアウトの直前に。");
    EXPECT_EQ(sqlite("select requirementText from kobos;"), "One entry per person");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(Signals, KolvaLogoutTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == SIGTERM ? "Sigterm" : "Sighup"; });

// A logout while an import holds the vault (a session manager's SIGTERM to the group, its SIGKILL
// a few seconds later): what was typed into the editor and a contest field before the import is in
// the vault the whole time. The disk is read while the quit waits for the import, as the SIGKILL
// would freeze it; then the hold goes and the program ends with 0.
TEST_F(KolvaQuitSignalsTest, ALogoutDuringAnImportKeepsWhatWasTypedBeforeIt)
{
    if (::getpgrp() != ::getpid()) {
        ASSERT_EQ(::setpgid(0, 0), 0);
    }
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* editor = sideEditorShowingManuscript();
    waitForCopies(editor, "取り込みの前に。", "Before the import");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::getpgid(static_cast<pid_t>(editor->webView()->page()->renderProcessPid())), ::getpgrp())
        << "the engine's helpers started in another group: run this test in a process of its own";
    HeldImport import(*this);
    import.start();
    ASSERT_FALSE(HasFatalFailure());

    // The progress window's page goes with its renderer: the window's own notice line says
    // that the program will close (how soon is bench/app/KolvaQuitBench's). At that moment the
    // quit waits for the import, which still holds the vault: what was typed is on the disk, as a
    // session manager's SIGKILL would find it. Then the hold goes.
    bool told = false;
    std::string editorAtKill;
    std::string contestAtKill;
    QObject::connect(KolvaNoticeBar::s_bar(frame), &KolvaNoticeBar::noticeShown, [&](const QString& text) {
        if (told || text != QString::fromUtf8(KolvaMainFrame::kQuitAfterWorkNotice))
            return;
        told = true;
        editorAtKill = sqlite("select count(*) from documents where body like '%取り込みの前に。';");
        contestAtKill = sqlite("select requirementText from kobos;");
        import.release();
    });
    QTimer::singleShot(0, [] { ::kill(0, SIGTERM); });
    const int exitCode = runLoop();
    EXPECT_TRUE(told) << "the notice never showed";
    EXPECT_EQ(editorAtKill, "1");
    EXPECT_EQ(contestAtKill, "Before the import");
    EXPECT_EQ(exitCode, 0);
    app->shutdown();
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '取り込み';"), "1");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A logout while the user types without a pause, a key every 50 ms, on a machine that may be
// busy: every key the page handed to its view before the signal is in the manuscript's body, and
// what is stored is exactly the keys in their order, never text the page did not hold, and never a
// note (the view stores its copy at the quit, lets go of the node, and one more key reaching it
// is stored into the body again, as its last writer). How soon the page hands a key over is the
// editor benchmark's (BM_TypingToPaint's copy counters).
class KolvaLogoutWhileTypingTest : public KolvaQuitSignalsTest {};

TEST_F(KolvaLogoutWhileTypingTest, EveryKeyThePageHandedToItsViewIsStoredInTheBody)
{
    KolvaEditorView* editor = startInOwnGroupWithSideEditor();
    ASSERT_NE(editor, nullptr);
    editor->window()->activateWindow();
    editor->webView()->setFocus();
    s_runJavaScript(editor->webView()->page(), "window.kolvaEditorView.focus(); 1");
    ASSERT_TRUE(s_waitFor([&] {
        return editor->webView()->focusProxy()->hasFocus() &&
               s_runJavaScript(editor->webView()->page(), "String(document.hasFocus() && window.kolvaEditorView.hasFocus)").toString() ==
                   "true";
    })) << "the editor never had the keyboard's focus";

    // The keys come every 50 ms until the quit is under way. The logout comes as the view takes
    // a copy holding the twentieth key: a moment the program names, with keys still coming.
    constexpr uint64_t kHandedAtTheLogout = 20;
    uint64_t handed = 0;
    bool signalSent = false;
    uint64_t handedAtSignal = 0;
    QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
        const KolvaEditorMessage::Draft draft = KolvaEditorMessage::readDraft(text.toStdString());
        if (!draft.wellFormed)
            return;
        if (draft.kind == KolvaEditorMessage::Draft::Kind::Changes)
            handed = std::max(handed, draft.lengthAfter);
        else if (draft.kind != KolvaEditorMessage::Draft::Kind::Open)
            handed = std::max<uint64_t>(handed, draft.text.size());
        if (signalSent || handed < kHandedAtTheLogout)
            return;
        handedAtSignal = handed;
        signalSent = true;
        ::kill(0, SIGTERM);
    });

    std::string typed;
    QPointer<QWidget> input = editor->webView()->focusProxy();
    QTimer keys;
    keys.setTimerType(Qt::PreciseTimer);
    QObject::connect(&keys, &QTimer::timeout, [&] {
        if (!input || frame->isClosing()) {
            keys.stop();
            return;
        }
        const char key = static_cast<char>('a' + typed.size() % 26);
        QTest::keyClick(input, key);
        typed += key;
    });
    keys.start(50);
    EXPECT_EQ(runLoop(), 0);
    keys.stop();
    app->shutdown();
    ASSERT_TRUE(signalSent) << "the view never had a copy of " << kHandedAtTheLogout << " keys; typed: " << typed;
    const std::string stored = sqlite("select body from documents where body <> '';");
    EXPECT_EQ(typed.rfind(stored, 0), 0u) << "stored: " << stored << "\ntyped: " << typed;
    EXPECT_GE(stored.size(), handedAtSignal) << "stored: " << stored << "\ntyped: " << typed;
    EXPECT_EQ(noteCount(), "0");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The second signal comes while the first quit waits for the editor's answer: it joins it,
// with no message, and the text is stored once.
TEST_F(KolvaQuitSignalsTest, TwoSignalsInARowQuitOnceWithoutAWord)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* editor = sideEditorShowingManuscript();
    contestPage();
    typeIntoEditor(editor, "二度の合図。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(editor, manuscript); }));

    QTimer::singleShot(0, [] {
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    EXPECT_EQ(sqlite("select body from documents where body like '%二度の合図。';"), "二度の合図。");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A backup copies what the vault holds: text typed a moment before, still only in the page, is
// stored first and is in the backup.
TEST_F(KolvaQuitSignalsTest, ABackupMadeRightAfterTypingHoldsTheTypedText)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* editor = sideEditorShowingManuscript();
    typeIntoEditor(editor, "BEFOREBACKUP2");
    dialogs.nameToType = "直前";
    app->backupVault();
    ASSERT_TRUE(s_waitFor([&] { return !app->isVaultOperationRunning() && !app->isSaveGatePending() && frame->isWorkspaceMode(); }));
    ASSERT_TRUE(s_waitFor([&] { return !s_listBackups(folder, KolvaApp::appTitle()).empty(); }));
    const std::vector<KolvaBackupEntry> backups = s_listBackups(folder, KolvaApp::appTitle());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].comment, "直前");
    const fs::path copy = s_vaultBackupsFolder(folder, KolvaApp::appTitle()) / backups[0].dbFile;
    EXPECT_EQ(kolva_test::sqliteOut(copy, "select count(*) from documents where body like '%BEFOREBACKUP2';"), "1\n");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The desktop's session is ending: before any signal, while the pages live, what the editor and
// the contest page hold of what was typed is stored, and the program goes on as it was.
TEST_F(KolvaQuitSignalsTest, TheSessionsEndStoresWhatTheEditorAndAFormHold)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* editor = sideEditorShowingManuscript();
    waitForCopies(editor, "ログアウトの前に。", "Two entries at most");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sqlite("select count(*) from documents where body like '%ログアウトの前に。';"), "0");

    app->commitSessionData();
    EXPECT_EQ(sqlite("select count(*) from documents where body like '%ログアウトの前に。';"), "1");
    EXPECT_EQ(sqlite("select requirementText from kobos;"), "Two entries at most");
    EXPECT_FALSE(frame->isClosing());
    EXPECT_TRUE(editor->isRendererAlive());
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A quit from outside while a dialog runs its own loop (in which no page's answer reaches its
// view): the dialog goes as if cancelled, and the quit ends as without one. Real Qt
// dialogs, opened from a page's message: the launcher page's folder picker, and the error box of
// an editor page message that names no node.
class KolvaQuitWithADialogTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KolvaQuitWithADialogTest, ASignalClosesTheDialogAndEndsWithZeroAtOnce)
{
    const bool picker = GetParam();
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* editor = sideEditorShowingManuscript();
    typeIntoEditor(editor, "箱の向こうで。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(editor, manuscript); }));
    s_setDialogs(nullptr);
    QWebEnginePage* page = picker ? frame->launcherView()->webView()->page() : editor->webView()->page();
    page->runJavaScript(picker ? "window.chrome.webview.postMessage(JSON.stringify({type: 'select-folder'}))"
                               : "window.chrome.webview.postMessage('body:not-a-node:1:x')");

    // The dialog stays until it is answered, so looking for it now and then cannot miss it. How
    // soon the quit ends with it open is bench/app/KolvaQuitBench's.
    bool signalled = false;
    QString seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (signalled || !modal)
            return;
        seen = modal->metaObject()->className();
        signalled = true;
        ::kill(::getpid(), SIGTERM);
    });
    poll.start(20);
    const int exitCode = runLoop();
    ASSERT_TRUE(signalled) << "no dialog opened";
    EXPECT_EQ(seen, picker ? "QFileDialog" : "QMessageBox");
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    app->shutdown();
    EXPECT_EQ(sqlite("select body from documents where body like '%箱の向こうで。';"), "箱の向こうで。");
}

INSTANTIATE_TEST_SUITE_P(Dialogs, KolvaQuitWithADialogTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "FolderPicker" : "ErrorBox"; });

// The same manuscript in both panes: the side pane types first and holds it, the main pane
// types as well. A termination signal shows no box and never stores the main pane's text over
// the side pane's: the manuscript keeps the side pane's text, the main pane's goes into a note
// beside it, and the loop ends with 0. Whether the side pane still holds the manuscript when the
// signal comes, or saved it already and the main page shows the conflict bar.
class KolvaConflictQuitTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KolvaConflictQuitTest, TheHoldersTextStaysAndTheOtherIsKeptBesideIt)
{
    const bool holderSavedFirst = GetParam();
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* side = sideEditorShowingManuscript();
    KolvaEditorView* main = frame->mainView()->editorView();
    const auto pageSays = [](KolvaEditorView* editor, const char* script) {
        return s_runJavaScript(editor->webView()->page(), script).toString().toStdString();
    };
    ASSERT_TRUE(s_waitFor([&] { return main->currentNodeIndex() == manuscript && main->pageConfigured(); }));
    typeIntoEditor(side, "側の本文。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(side, manuscript); }));
    ASSERT_TRUE(s_waitFor([&] { return pageSays(main, "document.getElementById('editor-save-state').textContent") == "別ビューで編集中"; }));
    typeIntoEditor(main, "主の本文。");
    ASSERT_TRUE(s_waitFor([&] { return pageSays(main, "window.kolvaEditorView.state.doc.toString()") == "主の本文。"; }));
    if (holderSavedFirst) {
        ASSERT_TRUE(side->saveIfDirty(1, frame->sideView()->handle()));
        ASSERT_TRUE(s_waitFor([&] {
            return pageSays(main, "String(!(document.getElementById('editor-conflict-bar') || {hidden: true}).hidden)") == "true";
        }));
    }

    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    EXPECT_EQ(sqlite("select d.body from documents d join nodes n on n.nodeId = d.nodeId where n.displayName = '第一話';"),
              "側の本文。");
    EXPECT_EQ(sqlite("select n.kind || '|' || d.body from documents d join nodes n on n.nodeId = d.nodeId"
                     " where n.displayName = '「第一話」の競合した編集内容';"),
              std::to_string(static_cast<int>(K::Note)) + "|主の本文。");
}

INSTANTIATE_TEST_SUITE_P(Holder, KolvaConflictQuitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SavedFirst" : "StillHolding"; });

// Two panes on one manuscript: the main pane types and saves, and the side pane, which never
// typed, takes the saved text. Whatever ends then (the desktop's session, a termination signal,
// the side page's renderer), the side pane holds nothing of its own: no note beside the
// manuscript, whose body is the saved text.
enum class KolvaEnding { SessionEnd, Signal, RendererEnd };

class KolvaFollowerPaneTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<KolvaEnding> {};

TEST_P(KolvaFollowerPaneTest, ThePaneThatOnlyTookTheSavedTextKeepsNothingBesideIt)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* side = sideEditorShowingManuscript();
    KolvaEditorView* main = frame->mainView()->editorView();
    ASSERT_TRUE(s_waitFor([&] { return main->currentNodeIndex() == manuscript && main->pageConfigured(); }));
    const std::function<bool()> sideTook = viewReceives(side, "主の本文。");
    typeIntoEditor(main, "主の本文。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(main, manuscript); }));
    ASSERT_TRUE(main->saveIfDirty(1, frame->mainView()->handle()));
    ASSERT_TRUE(s_waitFor(sideTook)) << "the side page never took the saved text";
    ASSERT_EQ(manuscriptBody(), "主の本文。");

    switch (GetParam()) {
    case KolvaEnding::SessionEnd:
        app->commitSessionData();
        break;
    case KolvaEnding::Signal:
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        EXPECT_EQ(runLoop(), 0);
        app->shutdown();
        break;
    case KolvaEnding::RendererEnd: {
        const qint64 renderer = side->webView()->page()->renderProcessPid();
        ASSERT_GT(renderer, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(renderer), SIGKILL), 0);
        // The view has stored what it held once it knows its page gone.
        ASSERT_TRUE(s_waitFor([&] { return !side->pageConfigured(); }));
        break;
    }
    }
    EXPECT_EQ(noteCount(), "0");
    EXPECT_EQ(manuscriptBody(), "主の本文。");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(Endings, KolvaFollowerPaneTest,
                         ::testing::Values(KolvaEnding::SessionEnd, KolvaEnding::Signal, KolvaEnding::RendererEnd),
                         [](const ::testing::TestParamInfo<KolvaEnding>& info) {
                             switch (info.param) {
                             case KolvaEnding::SessionEnd:
                                 return "SessionEnd";
                             case KolvaEnding::Signal:
                                 return "Sigterm";
                             default:
                                 return "RendererEnd";
                             }
                         });

// A Narou merge rewrites the manuscript an editor shows, its page clean: the page takes the
// merged text, and the desktop's session ending then keeps nothing beside it.
TEST_F(KolvaQuitSignalsTest, AMergeIntoAnOpenEditorKeepsNothingBesideIt)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaWorkspaceSession* session = app->session();
    KolvaOutlineState& outline = *session->outlineState();
    // The manuscript's work is registered on a posting site as "星の話".
    const uint32_t revision = outline.getNode(outline.getNode(manuscript).m_data.m_parent).m_data.m_parent;
    const uint32_t works = outline.getNode(outline.getNode(revision).m_data.m_parent).m_data.m_parent;
    uint32_t publishedRoot = kNoNodeIndex;
    const KolvaOutlineNode work = outline.getNode(works);
    for (const uint32_t child : work.children())
        if (outline.getNode(child).kind() == K::Published)
            publishedRoot = child;
    ASSERT_NE(publishedRoot, kNoNodeIndex);
    const uint32_t site = s_appendTestNode(outline, outline.indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイト");
    outline.markDirty(site);
    session->beginBulk().commit();
    const uint32_t published = session->addPublishedRevision(publishedRoot, revision, 0);
    outline.registerToPostingSite(site, published);
    session->renameNode(published, "星の話");
    session->saveDocument(outline.getNode(manuscript).m_data.m_nodeId, "古い本文", 4);
    const fs::path source = root() / "なろう";
    fs::create_directories(source);
    std::ofstream(source / "星.txt") << "【タイトル】\n星の話\n【エピソードタイトル】\n第一話\n【本文】\n新しい本文\n";

    KolvaEditorView* editor = frame->mainView()->editorView();
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    ASSERT_TRUE(s_waitFor([&] {
        return editor->currentNodeIndex() == manuscript &&
               s_runJavaScript(editor->webView()->page(), "window.kolvaEditorView.state.doc.toString()").toString() == "古い本文";
    }));
    const std::function<bool()> took = viewReceives(editor, "新しい本文");
    frame->mainView()->treeView()->startNarouTextMerge(site, source);
    ASSERT_TRUE(s_waitFor([&] { return !frame->mainView()->treeView()->hasRunningJob(); }));
    ASSERT_TRUE(s_waitFor(took)) << "the editor page never took the merged text";
    ASSERT_EQ(manuscriptBody(), "新しい本文");

    app->commitSessionData();
    EXPECT_EQ(noteCount(), "0");
    EXPECT_EQ(manuscriptBody(), "新しい本文");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// Every page's renderer stopped (SIGSTOP: a machine so loaded that nothing runs, a debugger):
// a logout's SIGTERM to the whole group still ends the program with 0, and what the editor's view
// holds of the typed text is in the vault before any page is asked anything.
TEST_F(KolvaQuitSignalsTest, WithEveryRendererStoppedALogoutEndsAndStoresBeforeAskingAnyPage)
{
    KolvaEditorView* editor = startInOwnGroupWithSideEditor();
    ASSERT_NE(editor, nullptr);
    const std::function<bool()> handed = viewReceives(editor, "止まる前に。");
    typeIntoEditor(editor, "止まる前に。");
    ASSERT_TRUE(s_waitFor(handed));

    // The renderers with the browser's other helpers (its zygotes, the renderers' parents): were
    // a zygote left running, the logout's signal would end it, and the kernel wakes the stopped
    // processes a dying parent leaves behind.
    std::set<pid_t> renderers = s_descendantProcesses(::getpid());
    for (KolvaWebViewBase* view : frame->findChildren<KolvaWebViewBase*>())
        if (view->webView() && view->webView()->page()->renderProcessPid() > 0)
            ASSERT_TRUE(renderers.contains(static_cast<pid_t>(view->webView()->page()->renderProcessPid())));
    ASSERT_FALSE(renderers.empty());
    const auto stopped = [](pid_t pid) { return s_processState(pid) == 'T'; };
    for (auto it = renderers.begin(); it != renderers.end();) {
        if (::kill(*it, SIGSTOP) == 0) {
            ++it;
            continue;
        }
        ASSERT_EQ(errno, ESRCH);  // a helper that ended since it was listed
        it = renderers.erase(it);
    }
    ASSERT_TRUE(s_waitFor([&] { return std::all_of(renderers.begin(), renderers.end(), stopped); }));

    // The moment the quit has stored what the views hold, before it asks any page anything: the
    // text is in the vault, and every renderer is still stopped. How soon that comes after the
    // signal, and how soon the quit ends, is bench/app/KolvaQuitBench's.
    std::optional<std::string> atTheStore;
    bool stillStopped = false;
    KolvaMainFrame::s_setQuitStoredHookForTesting([&] {
        atTheStore = sqlite("select count(*) from documents where body like '%止まる前に。';");
        stillStopped = std::all_of(renderers.begin(), renderers.end(), stopped);
    });
    struct Unhook {
        ~Unhook() { KolvaMainFrame::s_setQuitStoredHookForTesting(nullptr); }
    } unhook;
    QTimer::singleShot(0, [] { ::kill(0, SIGTERM); });
    const int exitCode = runLoop();
    // The stopped renderers hold the signal until they run again: they go now.
    for (const pid_t pid : renderers)
        ::kill(pid, SIGKILL);
    EXPECT_EQ(exitCode, 0);
    ASSERT_TRUE(atTheStore.has_value()) << "the quit stored nothing at once";
    EXPECT_EQ(*atTheStore, "1");
    EXPECT_TRUE(stillStopped);
    app->shutdown();
    EXPECT_EQ(sqlite("select body from documents where body like '%止まる前に。';"), "止まる前に。");
    EXPECT_EQ(noteCount(), "0");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// A title typed in the main pane's strip, without Enter and before any focus change, is the
// node's name after a termination signal, and after the desktop's session ends (the program
// going on as it was).
class KolvaTitleAtTheEndTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<KolvaEnding> {};

TEST_P(KolvaTitleAtTheEndTest, TheTitleBeingTypedIsTheNodesName)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    KolvaTitleEditView* title = frame->mainView()->titleEditView();
    QWebEnginePage* page = title->webView()->page();
    ASSERT_TRUE(s_waitFor([&] {
        return s_runJavaScript(page, "window.kolvaTitleView ? window.kolvaTitleView.state.doc.toString() : ''").toString() == "第一話";
    }));
    typeIntoTitle(title, "改");
    ASSERT_TRUE(s_waitFor([&] { return title->title() == "第一話改"; }));

    if (GetParam() == KolvaEnding::Signal) {
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        EXPECT_EQ(runLoop(), 0);
        app->shutdown();
    } else {
        app->commitSessionData();
        EXPECT_FALSE(frame->isClosing());
        EXPECT_EQ(app->session()->outlineState()->getNode(manuscript).name(), "第一話改");
    }
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '第一話改';"), "1");
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '第一話';"), "0");
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(Endings, KolvaTitleAtTheEndTest, ::testing::Values(KolvaEnding::Signal, KolvaEnding::SessionEnd),
                         [](const ::testing::TestParamInfo<KolvaEnding>& info) {
                             return info.param == KolvaEnding::Signal ? "Sigterm" : "SessionEnd";
                         });

// The disk fails under the vault while a title is being typed: at a termination signal the
// title cannot become the node's name, and nobody is there to read why. The next start says so,
// once, over its window.
TEST_F(KolvaQuitSignalsTest, ATitleThatCannotBeStoredAtAQuitIsToldAtTheNextStart)
{
    std::optional<kolva_test::SqliteFaultVfs> disk(std::in_place);
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    KolvaTitleEditView* title = frame->mainView()->titleEditView();
    QWebEnginePage* page = title->webView()->page();
    ASSERT_TRUE(s_waitFor([&] {
        return s_runJavaScript(page, "window.kolvaTitleView ? window.kolvaTitleView.state.doc.toString() : ''").toString() == "第一話";
    }));
    typeIntoTitle(title, "改");
    ASSERT_TRUE(s_waitFor([&] { return title->title() == "第一話改"; }));

    disk->arm("Sorvandel.db", kolva_test::SqliteFaultCall::Write, 1, kolva_test::SqliteFaultMode::FromThenOn);
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    app.reset();
    EXPECT_TRUE(disk->struck());
    disk.reset();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '第一話';"), "1");
    const fs::path notice = KolvaApp::s_nextStartNoticePath(dataFolder());
    ASSERT_TRUE(fs::exists(notice));

    startApp();
    ASSERT_FALSE(HasFatalFailure());
    const std::string told = "「第一話」の名前を「第一話改」に変更できませんでした。";
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_NE(dialogs.shown[0].text.find(told), std::string::npos) << dialogs.shown[0].text;
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Information);
    EXPECT_FALSE(fs::exists(notice));
}

// An import runs (held at its first write by a bulk another thread keeps open) when the signal
// comes: the quit is kept, the progress window says the program will close, and once the
// import has ended the program ends with 0, with no message and the import stored.
TEST_F(KolvaQuitSignalsTest, ASignalDuringAnImportEndsTheProgramOnceTheImportHasEnded)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path markdown = root() / "取り込み";
    fs::create_directories(markdown);
    std::ofstream(markdown / "序章.md") << "はじめに\n";
    KolvaSidebarView* sidebar = frame->sidebarView();
    sidebar->setMenuChooser([](const std::vector<KolvaTreeMenuItem>&, const QPoint&) { return 4u; });
    dialogs.folderToPick = markdown;
    QTest::mouseClick(sidebar, Qt::LeftButton, {},
                      KolvaSidebarView::s_buttonRect(KolvaSidebarButton::Import, sidebar->size()).center().toPoint());
    ASSERT_NE(frame->modalView()->pendingToken(KolvaModalKind::MarkdownImportOptions), 0u);
    frame->modalView()->close();

    // Another thread's bulk holds the vault until the quit has been seen.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    KolvaWorkspaceSession* session = app->session();
    std::thread holder([&] {
        auto bulk = session->beginBulk();
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    KolvaMessageParam options = KolvaMessageParam::make<KolvaMarkdownImportOptionsAnswer>();
    sidebar->handleMessage(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, 0, options);
    // The import starts once the editors and the form pages have answered.
    if (!s_waitFor([&] { return sidebar->isImportRunning(); })) {
        {
            std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        }
        holder.join();
        FAIL() << "the import never started";
    }
    const uint64_t progress = frame->modalView()->progressToken();
    ASSERT_NE(progress, 0u);

    bool told = false;
    // Once the window has said it, the hold goes.
    bool importRanAtNotice = false;
    QObject::connect(frame->modalView(), &KolvaWebViewBase::webMessagePosted, [&](const QString& text) {
        if (told || !text.contains("modal:progress-notice") || !text.contains(KolvaMainFrame::kQuitAfterWorkNotice))
            return;
        told = true;
        importRanAtNotice = sidebar->isImportRunning() && frame->isVisible();
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    });
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    const int exitCode = runLoop();
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(told) << "the progress window says that the program will close";
    EXPECT_TRUE(importRanAtNotice);
    EXPECT_FALSE(sidebar->isImportRunning());
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    app->shutdown();
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '取り込み';"), "1");
}

// Once the loop has ended, a signal ends the process as it always did: a shut-down that hangs
// can still be ended. Seen as the frame is destroyed, inside the shut-down.
TEST_F(KolvaAppTest, TheSignalsHaveTheirDefaultActionOnceTheLoopHasEnded)
{
    KolvaRecordingDialogs dialogs;
    KolvaSingleInstance instance;
    ASSERT_TRUE(instance.tryAcquire());
    std::optional<bool> defaultsDuringShutdown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* frame = qobject_cast<KolvaMainFrame*>(widget);
            if (!frame || !frame->isVisible() || frame->property("watched").toBool())
                continue;
            frame->setProperty("watched", true);
            QObject::connect(frame, &QObject::destroyed, [&] {
                bool defaults = true;
                for (const int signal : KolvaQuitSignals::kSignals) {
                    struct sigaction now = {};
                    ::sigaction(signal, nullptr, &now);
                    defaults = defaults && now.sa_handler == SIG_DFL;
                }
                defaultsDuringShutdown = defaults;
            });
            ::kill(::getpid(), SIGTERM);
        }
    });
    poll.start(100);
    KolvaLoopGuard guard;
    EXPECT_EQ(s_runApplication(instance), 0);
    poll.stop();
    instance.stopListening();
    ASSERT_TRUE(defaultsDuringShutdown.has_value()) << "the frame was never shown";
    EXPECT_TRUE(*defaultsDuringShutdown);
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

// The quit handler and the thread count of a running process, as /proc tells them.
struct KolvaChildSignals {
    bool sigtermCaught = false;
    int threads = 0;
};

std::optional<KolvaChildSignals> s_childSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    KolvaChildSignals found;
    bool read = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            found.sigtermCaught = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1u;
            read = true;
        } else if (line.rfind("Threads:", 0) == 0) {
            found.threads = std::stoi(line.substr(8));
        }
    }
    return read ? std::optional<KolvaChildSignals>(found) : std::nullopt;
}

// The real program, signalled at two moments of its start: at its first line, where the quit
// handler is in and no thread of the Qt application or the browser engine exists yet (the
// program holds still there for the test), and as soon as it takes activation requests (its
// window on the way). It ends with 0, not by the signal, and leaves no process of its group behind.
class KolvaRealProgramSignalTest : public KolvaAppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KolvaRealProgramSignalTest, ASignalDuringTheStartEndsItWithZero)
{
    const bool atTheFirstLine = GetParam();
    QProcess program;
    // A group of its own, so that what it started can be found once it has gone.
    program.setChildProcessModifier([] { ::setpgid(0, 0); });
    // The desktop's own platform where there is a display: its connection is part of the start.
    QProcessEnvironment env = childEnvironment();
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        env.insert("QT_QPA_PLATFORM", "xcb");
    program.setProcessEnvironment(env);
    program.setProgram(QString::fromStdString(KolvaTestPaths::appBinary()));
    // The program's own entry run by the test program, which holds it still right after the
    // first line until it has been looked at.
    if (atTheFirstLine) {
        program.setProgram(QCoreApplication::applicationFilePath());
        program.setArguments({QString::fromUtf8(kRunProgramHeldAtItsStart)});
    }
    program.start();
    ASSERT_TRUE(program.waitForStarted(kTestWaitLimitMs));
    const pid_t group = static_cast<pid_t>(program.processId());
    if (atTheFirstLine) {
        ASSERT_TRUE(s_waitUntil([&] { return s_processState(group) == 'T'; })) << "the program never held still";
        const std::optional<KolvaChildSignals> seen = s_childSignals(group);
        ASSERT_TRUE(seen && seen->sigtermCaught) << "the program never took the signal";
        EXPECT_EQ(seen->threads, 1) << "the handler came only after the program had started its threads";
        // The signal waits while the program holds still; it is handled as the program goes on.
        ASSERT_EQ(::kill(group, SIGTERM), 0);
        ASSERT_EQ(::kill(group, SIGCONT), 0);
    } else {
        ASSERT_TRUE(s_waitUntil([&] {
            return fs::exists(runtimeDir() / "Sorvandel" / "{6D9D57E8-413A-4B05-9D77-F0F344F1950E}");
        }));
    }
    if (!atTheFirstLine) {
        ASSERT_EQ(::kill(group, SIGTERM), 0);
    }
    ASSERT_TRUE(s_waitUntil([&] { return program.state() == QProcess::NotRunning; }));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by the signal";
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(s_waitUntil([&] { return ::kill(-group, 0) != 0; }));
    ::kill(-group, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Moments, KolvaRealProgramSignalTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AtItsFirstLine" : "AsItListens";
                         });


// ---- nothing is told or kept that the user did not lose ----

// A title being typed could not become the node's name (the disk refused it) at the desktop's
// session end, or at a job's start (the job was refused with the reason); the user then took
// the edit back with Escape, and the strip shows the stored name. A quit then leaves nothing to
// tell at the next start.
enum class KolvaTitleFailure { SessionEnd, RefusedJob };

class KolvaTitleTakenBackTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<KolvaTitleFailure> {};

TEST_P(KolvaTitleTakenBackTest, ATitleTheUserTookBackIsNotToldAtTheNextStart)
{
    std::optional<kolva_test::SqliteFaultVfs> disk(std::in_place);
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    KolvaTitleEditView* title = frame->mainView()->titleEditView();
    QWebEnginePage* page = title->webView()->page();
    const auto shown = [&] {
        return s_runJavaScript(page, "window.kolvaTitleView ? window.kolvaTitleView.state.doc.toString() : ''").toString().toStdString();
    };
    ASSERT_TRUE(s_waitFor([&] { return shown() == "第一話"; }));
    typeIntoTitle(title, "改");
    ASSERT_TRUE(s_waitFor([&] { return title->title() == "第一話改"; }));

    disk->arm("Sorvandel.db", kolva_test::SqliteFaultCall::Write, 1, kolva_test::SqliteFaultMode::FromThenOn);
    const std::string failure = "「第一話」の名前を「第一話改」に変更できませんでした。";
    if (GetParam() == KolvaTitleFailure::SessionEnd) {
        app->commitSessionData();
    } else {
        dialogs.nameToType = "直前";
        app->backupVault();
        ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
        EXPECT_NE(dialogs.shown[0].text.find(failure), std::string::npos) << dialogs.shown[0].text;
        EXPECT_FALSE(app->isVaultOperationRunning());
        dialogs.shown.clear();
    }
    ASSERT_NE(frame->mainView()->titleNotStored().find(failure), std::string::npos) << "the store did not fail";

    s_runJavaScript(page, "window.kolvaTitleView.contentDOM.dispatchEvent(new KeyboardEvent('keydown', "
                          "{key: 'Escape', code: 'Escape', bubbles: true, cancelable: true})); 1");
    ASSERT_TRUE(s_waitFor([&] { return title->title() == "第一話" && shown() == "第一話"; }));

    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    app.reset();
    disk.reset();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName = '第一話';"), "1");
    EXPECT_FALSE(fs::exists(KolvaApp::s_nextStartNoticePath(dataFolder())));
}

INSTANTIATE_TEST_SUITE_P(Failures, KolvaTitleTakenBackTest,
                         ::testing::Values(KolvaTitleFailure::SessionEnd, KolvaTitleFailure::RefusedJob),
                         [](const ::testing::TestParamInfo<KolvaTitleFailure>& info) {
                             return info.param == KolvaTitleFailure::SessionEnd ? "SessionEnd" : "RefusedJob";
                         });

// Two panes on the manuscript 「元の本文」: the main pane types and holds it; the side pane types a
// letter and undoes it with real keys, so that it shows the stored text again. The side pane
// holds nothing: leaving the node keeps no note beside it, and a backup goes through with the
// main pane's text in it.
enum class KolvaAfterUndo { LeaveTheNode, Backup };

class KolvaTypedAndUndoneTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<KolvaAfterUndo> {};

TEST_P(KolvaTypedAndUndoneTest, ThePaneThatDoesNotHoldTheNodeKeepsNothingAndHoldsNothingBack)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaWorkspaceSession* session = app->session();
    KolvaOutlineState& outline = *session->outlineState();
    session->saveDocument(outline.getNode(manuscript).m_data.m_nodeId, "元の本文", 4);
    const uint32_t second = s_appendTestNode(outline, outline.getNode(manuscript).m_data.m_parent, K::Manuscript, "第二話");
    outline.markDirty(second);
    session->beginBulk().commit();
    KolvaEditorView* side = sideEditorShowingManuscript();
    KolvaEditorView* main = frame->mainView()->editorView();
    const auto says = [](KolvaEditorView* editor, const char* script) {
        return s_runJavaScript(editor->webView()->page(), script).toString().toStdString();
    };
    const char* doc = "window.kolvaEditorView.state.doc.toString()";
    ASSERT_TRUE(s_waitFor([&] {
        return main->currentNodeIndex() == manuscript && main->pageConfigured() && says(main, doc) == "元の本文" &&
               says(side, doc) == "元の本文";
    }));
    typeIntoEditor(main, "主の本文。");
    ASSERT_TRUE(s_waitFor([&] { return session->nodeEditRegistry().isOwner(main, manuscript); }));
    ASSERT_TRUE(s_waitFor([&] { return says(side, "document.getElementById('editor-save-state').textContent") == "別ビューで編集中"; }));

    QWebEngineView* sidePage = side->webView();
    sidePage->window()->activateWindow();
    sidePage->setFocus();
    s_runJavaScript(sidePage->page(), "window.kolvaEditorView.focus(); 1");
    ASSERT_TRUE(s_waitFor([&] {
        return sidePage->focusProxy()->hasFocus() &&
               says(side, "String(document.hasFocus() && window.kolvaEditorView.hasFocus)") == "true";
    })) << "the side editor never had the keyboard's focus";
    QTest::keyClick(sidePage->focusProxy(), Qt::Key_X);
    ASSERT_TRUE(s_waitFor([&] { return says(side, doc) == "x元の本文"; }));
    QTest::keyClick(sidePage->focusProxy(), Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(s_waitFor([&] { return says(side, doc) == "元の本文"; }));

    if (GetParam() == KolvaAfterUndo::LeaveTheNode) {
        // What the page sends on leaving comes before its answer to the next node's open.
        bool answered = false;
        const QMetaObject::Connection watch = QObject::connect(
            side, &KolvaWebViewBase::webMessageReceived, [&](const QString& m) { answered = answered || m.startsWith("draft-open:"); });
        ASSERT_TRUE(frame->sideView()->selectNode(second));
        ASSERT_TRUE(s_waitFor([&] { return answered && side->currentNodeIndex() == second; }));
        QObject::disconnect(watch);
        EXPECT_EQ(noteCount(), "0");
        EXPECT_EQ(manuscriptBody(), "元の本文");
    } else {
        dialogs.nameToType = "直前";
        app->backupVault();
        ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty() || !s_listBackups(folder, KolvaApp::appTitle()).empty(); }));
        ASSERT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
        const std::vector<KolvaBackupEntry> backups = s_listBackups(folder, KolvaApp::appTitle());
        ASSERT_EQ(backups.size(), 1u);
        const fs::path copy = s_vaultBackupsFolder(folder, KolvaApp::appTitle()) / backups[0].dbFile;
        EXPECT_EQ(kolva_test::sqliteOut(copy, "select count(*) from documents where body = '元の本文主の本文。';"), "1\n");
        ASSERT_TRUE(s_waitFor([&] { return !app->isVaultOperationRunning() && frame->isWorkspaceMode(); }));
        EXPECT_EQ(noteCount(), "0");
        EXPECT_EQ(says(side, doc), "元の本文主の本文。") << "the side page follows the main pane's save";
    }
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
}

INSTANTIATE_TEST_SUITE_P(Then, KolvaTypedAndUndoneTest, ::testing::Values(KolvaAfterUndo::LeaveTheNode, KolvaAfterUndo::Backup),
                         [](const ::testing::TestParamInfo<KolvaAfterUndo>& info) {
                             return info.param == KolvaAfterUndo::LeaveTheNode ? "LeaveTheNode" : "Backup";
                         });

// A real conflict: the side pane types and holds the manuscript, the main pane types against it.
// The desktop's session ends and the logout is cancelled (the program goes on): the main pane's
// text goes into a note. Both panes type more, and a termination signal comes: the manuscript
// holds the side pane's text, and the one note the main pane's whole text.
TEST_F(KolvaQuitSignalsTest, OneConflictKeepsOneNoteThroughACancelledLogoutAndASignal)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* side = sideEditorShowingManuscript();
    KolvaEditorView* main = frame->mainView()->editorView();
    ASSERT_TRUE(s_waitFor([&] { return main->currentNodeIndex() == manuscript && main->pageConfigured(); }));
    const std::function<bool()> sideHanded = viewReceives(side, "側の本文。");
    typeIntoEditor(side, "側の本文。");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(side, manuscript) && sideHanded(); }));
    ASSERT_TRUE(s_waitFor([&] {
        return s_runJavaScript(main->webView()->page(), "document.getElementById('editor-save-state').textContent").toString() ==
               QStringLiteral("別ビューで編集中");
    }));
    const std::function<bool()> mainHanded = viewReceives(main, "主の本文。");
    typeIntoEditor(main, "主の本文。");
    ASSERT_TRUE(s_waitFor(mainHanded));

    app->commitSessionData();
    EXPECT_FALSE(frame->isClosing());
    ASSERT_EQ(noteCount(), "1");
    EXPECT_EQ(manuscriptBody(), "側の本文。");

    const std::function<bool()> sideHandedMore = viewReceives(side, "側の続き。");
    const std::function<bool()> mainHandedMore = viewReceives(main, "主の続き。");
    typeIntoEditor(side, "側の続き。");
    typeIntoEditor(main, "主の続き。");
    ASSERT_TRUE(s_waitFor([&] { return sideHandedMore() && mainHandedMore(); }));
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(runLoop(), 0);
    app->shutdown();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;
    EXPECT_EQ(manuscriptBody(), "側の本文。側の続き。");
    EXPECT_EQ(noteCount(), "1");
    EXPECT_EQ(sqlite("select d.body from documents d join nodes n on n.nodeId = d.nodeId"
                     " where n.displayName = '「第一話」の競合した編集内容';"),
              "主の本文。主の続き。");
}

// Each pane's caret is where the program's end left it, however it ended: the window's ✕, a
// termination signal, or the desktop's session ending (read from the disk at once, as a logout's
// kill a moment later would leave it). The next start puts both carets back.
enum class KolvaProgramEnd { Close, Signal, SessionEnd };

class KolvaCaretAtTheEndTest : public KolvaQuitSignalsTest, public ::testing::WithParamInterface<KolvaProgramEnd> {
protected:
    void setBody(uint32_t node, const std::string& body)
    {
        app->session()->saveDocument(app->session()->outlineState()->getNode(node).m_data.m_nodeId, body,
                                     s_countManuscriptChars(s_u8ToWString(body)));
    }
    std::string nodeId(uint32_t node) { return s_guidToString(app->session()->outlineState()->getNode(node).m_data.m_nodeId); }
    // The caret of the editor's page as "<line>:<column>".
    static std::string pageCaret(KolvaEditorView* editor)
    {
        return s_runJavaScript(editor->webView()->page(),
                               "(() => { const v = window.kolvaEditorView; const h = v.state.selection.main.head;"
                               " const l = v.state.doc.lineAt(h); return l.number + ':' + (h - l.from + 1); })()")
            .toString()
            .toStdString();
    }
    // Puts the page's caret there as a click does; the page reports it to its view.
    static void moveCaret(KolvaEditorView* editor, int line, int column)
    {
        s_runJavaScript(editor->webView()->page(),
                        QString("(() => { const v = window.kolvaEditorView;"
                                " v.dispatch({selection: {anchor: v.state.doc.line(%1).from + %2}, userEvent: 'select.pointer'});"
                                " return 1; })()")
                            .arg(line)
                            .arg(column - 1));
        ASSERT_TRUE(s_waitFor([&] {
            return editor->currentLine() == static_cast<uint32_t>(line) && editor->currentColumn() == static_cast<uint32_t>(column);
        })) << "the page never reported its caret";
    }
    // The main pane shows the manuscript and the side pane the second episode, both pages ready.
    void showBothEpisodes(uint32_t second)
    {
        KolvaEditorView* main = frame->mainView()->editorView();
        KolvaEditorView* side = frame->sideView()->editorView();
        ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
        frame->sideView()->setDisplayMode(KolvaViewStateDisplayMode::All);
        ASSERT_TRUE(frame->sideView()->selectNode(second));
        ASSERT_TRUE(s_waitFor([&] {
            return main->pageConfigured() && main->currentNodeIndex() == manuscript && side->pageConfigured() &&
                   side->currentNodeIndex() == second;
        }));
    }
};

TEST_P(KolvaCaretAtTheEndTest, EachPanesCaretIsWhereTheEndLeftItAndTheNextStartPutsItThere)
{
    startWithManuscriptAndContest();
    ASSERT_FALSE(HasFatalFailure());
    KolvaOutlineState& outline = *app->session()->outlineState();
    const uint32_t second = app->session()->appendChild(
        outline.getNode(manuscript).m_data.m_parent,
        KolvaOutlineNodeData(KolvaNodeType::User, K::Manuscript, s_newGuid(), false, "第二話"));
    setBody(manuscript, "一行目\n二行目\n三行目の終わり");
    setBody(second, "あ\nいろは\nうえお");
    {
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }
    showBothEpisodes(second);
    ASSERT_FALSE(HasFatalFailure());
    moveCaret(frame->mainView()->editorView(), 3, 4);
    moveCaret(frame->sideView()->editorView(), 2, 3);
    ASSERT_FALSE(HasFatalFailure());

    switch (GetParam()) {
    case KolvaProgramEnd::Close:
        QTimer::singleShot(0, [this] {
            KolvaMainCaptionView* caption = frame->captionView();
            QTest::mouseClick(caption, Qt::LeftButton, {}, caption->buttonRect(KolvaMainCaptionView::CloseButton).center());
        });
        EXPECT_EQ(runLoop(), 0);
        break;
    case KolvaProgramEnd::Signal:
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        EXPECT_EQ(runLoop(), 0);
        break;
    case KolvaProgramEnd::SessionEnd:
        app->commitSessionData();
        break;
    }
    EXPECT_EQ(sqlite("select value from settings where key = 'main-view-state.editorRowsCols';"), nodeId(manuscript) + ":3:4");
    EXPECT_EQ(sqlite("select value from settings where key = 'side-view-state.editorRowsCols';"), nodeId(second) + ":2:3");
    app->shutdown();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown.front().text;

    // The next start opens the vault on the same nodes with the carets where they were.
    app.reset();
    startWithVault(folder);
    ASSERT_FALSE(HasFatalFailure());
    KolvaEditorView* main = frame->mainView()->editorView();
    KolvaEditorView* side = frame->sideView()->editorView();
    EXPECT_TRUE(s_waitFor([&] { return main->currentNodeIndex() == manuscript && pageCaret(main) == "3:4"; }))
        << pageCaret(main);
    EXPECT_TRUE(s_waitFor([&] { return side->currentNodeIndex() == second && pageCaret(side) == "2:3"; }))
        << side->currentNodeIndex() << " " << pageCaret(side);
}

INSTANTIATE_TEST_SUITE_P(Ends, KolvaCaretAtTheEndTest,
                         ::testing::Values(KolvaProgramEnd::Close, KolvaProgramEnd::Signal, KolvaProgramEnd::SessionEnd),
                         [](const ::testing::TestParamInfo<KolvaProgramEnd>& info) {
                             return info.param == KolvaProgramEnd::Close    ? "Close"
                                    : info.param == KolvaProgramEnd::Signal ? "Signal"
                                                                             : "SessionEnd";
                         });

} // namespace
