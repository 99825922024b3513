// How soon a quit from outside (SIGTERM, as a logout or a plain kill sends it) does its work,
// with a vault open and text typed into the main editor that only its view holds:
//   BM_QuitWithEveryRendererStopped  every page's renderer stopped (SIGSTOP), so no page can
//       answer: until the loop has ended (target: 5 s or less), and as counters until the text
//       is in the vault (stored_ms, the mean, and stored_max_ms, the slowest; target: 1 s or less);
//   BM_QuitNoticeWhileAJobRuns       a job's progress window up and every renderer ended with the
//       signal: until the window's notice line says the program will close (target: 1 s);
//   BM_QuitWithADialogOpen           a real error box open in its own loop: until the loop has
//       ended (target: 3 s);
//   BM_QuitOnLogout                  a logout: the signal to the program and to every renderer at
//       once, every page having told its view what was typed: until the loop has ended (target:
//       10 s), the text stored.
// Each gives the mean of its rounds as its time and the slowest round as max_ms.
// Each round starts the program afresh (a quit ends it); the start is not timed.
// Run it on two cores to see the target machine: taskset -c 0,1 build/bench/KolvaQuitBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaAppBenchWorkspace.h"
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaNoticeBar.h"
#include "KolvaProcessEntry.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaQuitSignals.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaProcessState.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "webview/KolvaWebViewBase.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTyped = "終わりの前に。";

struct Fixture {
    fs::path root;
    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;
    KolvaEditorView* editor = nullptr;
    uint32_t manuscript = 0;

    // The program with a vault whose manuscript the main editor shows, with text typed that
    // only the editor's view holds.
    bool start()
    {
        root = s_makeBenchTempDir();
        fs::create_directories(root / "vault");
        app = KolvaApp::create();
        app->setReadyGateTimeLimit(std::chrono::milliseconds::zero());
        const std::optional<uint32_t> started = s_startWithManuscript(*app, root / "vault");
        if (!started)
            return false;
        frame = app->mainFrame();
        manuscript = *started;
        editor = frame->mainView()->editorView();
        if (!frame->mainView()->selectNode(manuscript) ||
            !s_pumpUntil([&] { return editor->pageConfigured() && editor->currentNodeIndex() == manuscript; }, 60000))
            return false;
        bool handed = false;
        const QMetaObject::Connection seen = QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, [&](const QString& m) {
            handed = handed || (m.startsWith("draft") && m.contains(QString::fromUtf8(kTyped)));
        });
        editor->webView()->page()->runJavaScript(
            QString::fromStdString("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, "
                                   "insert: " + nlohmann::json(kTyped).dump() + "}, userEvent: 'input.type'}); return 1; })()"));
        const bool arrived = s_pumpUntil([&] { return handed; }, 60000);
        QObject::disconnect(seen);
        return arrived && s_pumpUntil([&] { return everyPageRuns(); }, 60000);
    }
    bool everyPageRuns()
    {
        for (KolvaWebViewBase* view : frame->findChildren<KolvaWebViewBase*>())
            if (!view->isPageReady() || view->webView()->page()->renderProcessPid() <= 0)
                return false;
        return true;
    }
    std::set<pid_t> renderers()
    {
        std::set<pid_t> pids;
        for (KolvaWebViewBase* view : frame->findChildren<KolvaWebViewBase*>())
            if (view->webView() && view->webView()->page()->renderProcessPid() > 0)
                pids.insert(static_cast<pid_t>(view->webView()->page()->renderProcessPid()));
        return pids;
    }
    bool typedIsStored() { return app->session() && app->session()->loadDocument(manuscript).body == kTyped; }
    // The loop with its quit signals; 99 when it still runs after a minute.
    int runLoop()
    {
        KolvaApp* const appObject = app.get();
        KolvaQuitSignals quitSignals([appObject](int) { s_quitOnSignal(*appObject); });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        return app->run();
    }
    ~Fixture()
    {
        if (app)
            app->shutdown();
        app.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The rounds of one benchmark: each round's time, and the slowest as the counter max_ms.
struct Rounds {
    explicit Rounds(benchmark::State& state) : state(state) {}
    ~Rounds() { state.counters["max_ms"] = maxMs; }
    void timed(double seconds)
    {
        state.SetIterationTime(seconds);
        maxMs = std::max(maxMs, seconds * 1000);
    }
    // Starts the program for a round; a start that fails ends the benchmark with an error.
    bool start(Fixture& f)
    {
        if (f.start())
            return true;
        state.SkipWithError("the editor never held the typed text");
        return false;
    }
    benchmark::State& state;
    double maxMs = 0;
};

void BM_QuitWithEveryRendererStopped(benchmark::State& state)
{
    Rounds timing(state);
    double storedMs = 0;
    double storedMaxMs = 0;
    int rounds = 0;
    for (auto _ : state) {
        Fixture f;
        if (!timing.start(f))
            return;
        const std::set<pid_t> renderers = f.renderers();
        for (const pid_t pid : renderers)
            ::kill(pid, SIGSTOP);
        s_pumpUntil([&] { return std::all_of(renderers.begin(), renderers.end(), [](pid_t pid) { return s_processState(pid) == 'T'; }); },
                    60000);
        QElapsedTimer clock;
        double storedAt = -1;
        // Read the vault's way, not the sqlite3 tool's, so the figure is the program's own.
        KolvaMainFrame::s_setQuitStoredHookForTesting([&] {
            if (f.typedIsStored())
                storedAt = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        });
        QTimer::singleShot(0, [&] {
            clock.start();
            ::kill(::getpid(), SIGTERM);
        });
        const int exitCode = f.runLoop();
        const double quitSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        KolvaMainFrame::s_setQuitStoredHookForTesting(nullptr);
        for (const pid_t pid : renderers)
            ::kill(pid, SIGKILL);
        if (exitCode != 0 || storedAt < 0) {
            state.SkipWithError(exitCode != 0 ? "the quit did not end by itself" : "the text was not stored at once");
            return;
        }
        timing.timed(quitSeconds);
        storedMs += storedAt;
        storedMaxMs = std::max(storedMaxMs, storedAt);
        ++rounds;
    }
    state.counters["stored_ms"] = storedMs / std::max(rounds, 1);
    state.counters["stored_max_ms"] = storedMaxMs;
}
BENCHMARK(BM_QuitWithEveryRendererStopped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuitNoticeWhileAJobRuns(benchmark::State& state)
{
    Rounds timing(state);
    for (auto _ : state) {
        Fixture f;
        if (!timing.start(f))
            return;
        const uint64_t progress = f.app->beginProgressModal("書き出し", "書き出しています...", f.frame->handle());
        if (!s_pumpUntil([&] { return f.everyPageRuns(); }, 60000)) {
            state.SkipWithError("the pages never all ran");
            return;
        }
        const std::set<pid_t> renderers = f.renderers();
        QElapsedTimer clock;
        double noticeSeconds = -1;
        QObject::connect(KolvaNoticeBar::s_bar(f.frame), &KolvaNoticeBar::noticeShown, f.frame, [&](const QString& text) {
            if (noticeSeconds >= 0 || text != QString::fromUtf8(KolvaMainFrame::kQuitAfterWorkNotice))
                return;
            noticeSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            f.app->endProgressModal(progress);
        });
        // A logout: the signal and the end of every renderer at once.
        QTimer::singleShot(0, [&] {
            clock.start();
            for (const pid_t pid : renderers)
                ::kill(pid, SIGKILL);
            ::kill(::getpid(), SIGTERM);
        });
        const int exitCode = f.runLoop();
        if (exitCode != 0 || noticeSeconds < 0) {
            state.SkipWithError(exitCode != 0 ? "the quit did not end by itself" : "the notice never showed");
            return;
        }
        timing.timed(noticeSeconds);
    }
}
BENCHMARK(BM_QuitNoticeWhileAJobRuns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuitWithADialogOpen(benchmark::State& state)
{
    Rounds timing(state);
    for (auto _ : state) {
        Fixture f;
        if (!timing.start(f))
            return;
        // A page message naming no node: the editor's view answers it with a real error box.
        f.editor->webView()->page()->runJavaScript("window.chrome.webview.postMessage('body:not-a-node:1:x')");
        QElapsedTimer clock;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (clock.isValid() || !QApplication::activeModalWidget())
                return;
            clock.start();
            ::kill(::getpid(), SIGTERM);
        });
        poll.start(10);
        const int exitCode = f.runLoop();
        const double seconds = clock.isValid() ? static_cast<double>(clock.nsecsElapsed()) / 1e9 : -1;
        if (exitCode != 0 || seconds < 0) {
            state.SkipWithError(seconds < 0 ? "no dialog opened" : "the quit did not end by itself");
            return;
        }
        timing.timed(seconds);
    }
}
BENCHMARK(BM_QuitWithADialogOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuitOnLogout(benchmark::State& state)
{
    Rounds timing(state);
    for (auto _ : state) {
        Fixture f;
        if (!timing.start(f))
            return;
        const std::set<pid_t> renderers = f.renderers();
        QElapsedTimer clock;
        QTimer::singleShot(0, [&] {
            clock.start();
            for (const pid_t pid : renderers)
                ::kill(pid, SIGTERM);
            ::kill(::getpid(), SIGTERM);
        });
        const int exitCode = f.runLoop();
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (exitCode != 0 || !f.typedIsStored()) {
            state.SkipWithError(exitCode != 0 ? "the quit did not end by itself" : "the typed text was not stored");
            return;
        }
        timing.timed(seconds);
    }
}
BENCHMARK(BM_QuitOnLogout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
