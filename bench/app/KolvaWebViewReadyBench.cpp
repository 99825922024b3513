// Time from creating the page views to every enrolled page having reported ready: the
// modal page plus one more page view, as at start-up. The first iteration also starts the
// browser engine's processes (a cold start); later ones reuse them.
// Run it on two cores to see the target machine: taskset -c 0,1 build/KolvaWebViewReadyBench
#include "KolvaApp.h"
#include "webview/KolvaModalView.h"
#include "webview/KolvaWebViewBase.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

class KolvaBenchPageView : public KolvaWebViewBase {
public:
    KolvaBenchPageView(KolvaApp* app, QWidget* parent)
        : KolvaWebViewBase(app, parent, "bench-page", "modal")
    {
    }

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        if (text == R"({"type":"ready"})" && !isPageReady())
            reportReady();
    }
};

double s_coldStartMs = -1;

void BM_AllPagesReady(benchmark::State& state)
{
    auto app = KolvaApp::create();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto frame = std::make_unique<QWidget>();
        frame->resize(1280, 900);
        auto* modal = new KolvaModalView(app.get(), frame.get());
        auto* page = new KolvaBenchPageView(app.get(), frame.get());
        page->setGeometry(0, 0, 1280, 900);
        frame->show();
        modal->setupWebView();
        modal->placeOver(frame->rect(), false);
        page->setupWebView();
        while (!(modal->isPageReady() && page->isPageReady())) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (clock.elapsed() > 60000) {
                state.SkipWithError("pages never became ready");
                return;
            }
        }
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (s_coldStartMs < 0)
            s_coldStartMs = ms;
        state.SetIterationTime(ms / 1000.0);
        frame.reset();
        QCoreApplication::processEvents();
    }
    state.counters["cold_start_ms"] = s_coldStartMs;
}
BENCHMARK(BM_AllPagesReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    KolvaWebViewBase::s_registerUrlScheme();
    std::string root = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (::mkdtemp(root.data())) {
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    }
    // The floor of scripts/measure-startup.sh: the engine runs with the flags that script
    // gives the program (as root only the sandbox goes), so the ratio compares like with like.
    if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox", 1);
    {
        // The engine writes its profile when the application object goes: remove after it.
        QApplication application(argc, argv);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code error;
    std::filesystem::remove_all(root, error);
    return 0;
}
