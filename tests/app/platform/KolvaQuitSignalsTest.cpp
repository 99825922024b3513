// A termination signal as an orderly quit: inside the running application, a manuscript
// typed and not yet saved is stored and the loop ends with status 0; the real program ends
// with status 0 on SIGTERM and leaves no process of its group behind.
#include "platform/KolvaQuitSignals.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaProcessEntry.h"
#include "app/KolvaRunningAppTest.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <QProcess>
#include <QTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class KolvaQuitSignalsTest : public KolvaRunningAppTest {};

} // namespace

TEST_F(KolvaQuitSignalsTest, ATerminationSignalStoresTheTypedManuscriptAndEndsTheLoopWithZero)
{
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path folder = root() / "vaults" / "原稿";
    openVault(folder);
    ASSERT_FALSE(HasFatalFailure());

    KolvaOutlineState& outline = *app->session()->outlineState();
    const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
    const uint32_t manuscript = s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "第一話");
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    {
        auto bulk = app->session()->beginBulk();
        bulk.commit();
    }
    KolvaEditorView* editor = frame->mainView()->editorView();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(frame->mainView()->selectNode(manuscript));
    ASSERT_TRUE(s_waitFor([&] {
        return s_runJavaScript(editor->webView()->page(), "window.kolvaEditorView ? 1 : 0").toInt() == 1 &&
               editor->currentNodeIndex() == manuscript;
    }));
    // Typed, and only in the page so far.
    s_runJavaScript(editor->webView()->page(),
                    "window.kolvaEditorView.dispatch({changes: {from: 0, insert: '終わりの前に。'}, "
                    "userEvent: 'input.type'}); 1");
    ASSERT_TRUE(s_waitFor([&] { return app->session()->nodeEditRegistry().isOwner(editor, manuscript); }));

    KolvaApp* const appObject = app.get();
    KolvaQuitSignals quitSignals([appObject](int) { s_quitOnSignal(*appObject); });
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(app->run(), 0);
    app->shutdown();
    EXPECT_EQ(app->session(), nullptr);

    QProcess sqlite;
    sqlite.start("sqlite3", {QString::fromStdString(s_vaultDatabasePath(folder, KolvaApp::appTitle()).string()),
                             "select body from documents where body like '終わりの前に。%';"});
    ASSERT_TRUE(sqlite.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toStdString(), "終わりの前に。");
}

TEST_F(KolvaQuitSignalsTest, TheRealProgramEndsWithZeroOnSigtermAndLeavesNoProcessOfItsGroup)
{
    QProcess program;
    // A group of its own, so that what it started can be found once it has gone.
    program.setChildProcessModifier([] { ::setpgid(0, 0); });
    startProgram(program);
    ASSERT_TRUE(program.waitForStarted());
    const pid_t group = static_cast<pid_t>(program.processId());
    // The program listens for a second start once its frame is up.
    ASSERT_TRUE(s_waitUntil([&] {
        return fs::exists(runtimeDir() / "Sorvandel" / "{6D9D57E8-413A-4B05-9D77-F0F344F1950E}");
    }, 60s));
    // A negative wait that must be a sleep: a signal sent while the browser engine starts up
    // can still go unanswered in a program started this way, which is not mended yet.
    std::this_thread::sleep_for(10s);
    ASSERT_EQ(::kill(group, SIGTERM), 0);
    ASSERT_TRUE(s_waitUntil([&] { return program.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(s_waitUntil([&] { return ::kill(-group, 0) != 0; }, 20s));
    ::kill(-group, SIGKILL);
}
