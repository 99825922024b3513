// A page renderer ended with kill -9 while the main editor shows a manuscript with text not yet
// saved: the time from the kill until the editor's page is back with that text, has taken keys
// and saved them (target: 5 s or less), and, as a counter, until the page shows the text again.
// Each round first waits, untimed, for every page to run and for the time within which a second
// end would leave the pages empty to pass. The time is the mean of the rounds, max_ms the slowest.
// Run it on two cores to see the target machine: taskset -c 0,1 build/bench/KolvaRendererEndBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchPage.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaAppBenchWorkspace.h"
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "webview/KolvaWebViewBase.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* kStored = "吾輩は猫である。";
constexpr const char* kUnsaved = "名前はまだ無い。";

// Runs the event loop for that long.
void s_pumpFor(qint64 ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct Fixture {
    fs::path root;
    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;
    KolvaEditorView* editor = nullptr;
    uint32_t manuscript = 0;
    std::string text = kStored;

    // The program with a vault whose manuscript the main editor shows, with text typed after
    // the last save.
    bool start()
    {
        root = s_makeBenchTempDir();
        fs::create_directories(root / "vault");
        app = KolvaApp::create();
        const std::optional<uint32_t> started = s_startWithManuscript(*app, root / "vault");
        if (!started)
            return false;
        frame = app->mainFrame();
        manuscript = *started;
        KolvaOutlineState& outline = *app->session()->outlineState();
        app->session()->saveDocument(outline.getNode(manuscript).m_data.m_nodeId, kStored, 8);
        editor = frame->mainView()->editorView();
        if (!frame->mainView()->selectNode(manuscript) || !s_pumpUntil([&] { return shows(text); }, 60000))
            return false;
        return type(kUnsaved);
    }
    bool shows(const std::string& expected)
    {
        return editor->pageConfigured() && editor->currentNodeIndex() == manuscript &&
               editor->webView()->page()->renderProcessPid() > 0 &&
               s_run(editor->webView(), "window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : '-'")
                       .toString()
                       .toStdString() == expected;
    }
    // Typed at the end of the text as a key press types it, and handed to the view.
    bool type(const std::string& typed)
    {
        bool handed = false;
        const QMetaObject::Connection seen =
            QObject::connect(editor, &KolvaWebViewBase::webMessageReceived, [&](const QString& message) {
                handed = handed || (message.startsWith("draft") && message.contains(QString::fromStdString(typed)));
            });
        s_run(editor->webView(),
              QString::fromStdString("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: "
                                     "v.state.doc.length, insert: " +
                                     nlohmann::json(typed).dump() + "}, userEvent: 'input.type'}); return ''; })()"));
        const bool arrived = s_pumpUntil([&] { return handed; }, 60000);
        QObject::disconnect(seen);
        text += typed;
        return arrived;
    }
    std::string storedBody()
    {
        return app->session()->loadDocument(manuscript).body;
    }
    bool everyPageRuns()
    {
        for (KolvaWebViewBase* view : frame->findChildren<KolvaWebViewBase*>()) {
            if (!view->isPageReady() || view->webView()->page()->renderProcessPid() <= 0)
                return false;
        }
        return true;
    }
    ~Fixture()
    {
        app.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_EditorBackAndSavingAfterItsRendererEnds(benchmark::State& state)
{
    Fixture f;
    if (!f.start()) {
        state.SkipWithError("the editor never showed the manuscript");
        return;
    }
    double backMs = 0;
    double maxMs = 0;
    int round = 0;
    for (auto _ : state) {
        if (!s_pumpUntil([&] { return f.everyPageRuns(); }, 60000)) {
            state.SkipWithError("the pages never all ran");
            return;
        }
        s_pumpFor(KolvaWebViewBase::kRepeatedEndMs + 1000);
        const std::string key = "k" + std::to_string(++round);
        QElapsedTimer clock;
        clock.start();
        ::kill(static_cast<pid_t>(f.editor->webView()->page()->renderProcessPid()), SIGKILL);
        if (!s_pumpUntil([&] { return !f.editor->isPageReady(); }, 60000) ||
            !s_pumpUntil([&] { return f.shows(f.text); }, 60000)) {
            state.SkipWithError("the editor's page never came back");
            return;
        }
        backMs += static_cast<double>(clock.nsecsElapsed()) / 1e6;
        // Keys typed into the page as the user types them, then the page's save key.
        QWidget* input = f.editor->webView()->focusProxy();
        f.editor->webView()->window()->activateWindow();
        f.editor->webView()->setFocus();
        s_run(f.editor->webView(), "window.kolvaEditorView.focus(); window.kolvaEditorView.dispatch({selection: "
                                   "{anchor: window.kolvaEditorView.state.doc.length}}); ''");
        QTest::keyClicks(input, QString::fromStdString(key));
        QTest::keyClick(input, Qt::Key_S, Qt::ControlModifier);
        f.text += key;
        if (!s_pumpUntil([&] { return f.storedBody() == f.text; }, 60000)) {
            state.SkipWithError("the keys typed after the page came back were never saved");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        maxMs = std::max(maxMs, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    state.counters["page_back_ms"] = backMs / std::max(round, 1);
    state.counters["max_ms"] = maxMs;
}
BENCHMARK(BM_EditorBackAndSavingAfterItsRendererEnds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
