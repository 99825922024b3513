// A keystroke in the title strip until the strip has the page's "title:changed": the key
// goes to the browser's input widget as the keyboard would send it, through the page's
// editor and change listener, and back over the message channel. Target: 16 ms (one frame).
#include "KolvaApp.h"
#include "KolvaAppBenchMain.h"
#include "views/title/KolvaTitleEditView.h"

#include "core/KolvaGuidText.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWebEngineView>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace {

bool s_waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

void BM_KeystrokeToTitleChanged(benchmark::State& state)
{
    auto app = KolvaApp::create();
    auto frame = std::make_unique<QWidget>();
    frame->resize(900, 200);
    std::unique_ptr<KolvaTitleEditView> strip =
        KolvaTitleEditView::createInstance(app.get(), KolvaTitleEditSurfaceRole::Main, frame.get());
    strip->setGeometry(0, 0, 900, KolvaTitleEditView::kInitialHeight);
    int changes = 0;
    strip->setTitleChangedHandler([&] { ++changes; });
    frame->show();
    frame->activateWindow();
    strip->openNode(s_guidFromString("0a1b2c3d-0000-4000-8000-0000000000b1"), "第一話", true);
    if (!s_waitFor([&] { return strip->isPageReady() && strip->webView()->focusProxy(); }, 60000)) {
        state.SkipWithError("the title page never became ready");
        return;
    }
    s_waitFor([&] { return frame->isActiveWindow(); }, 5000);
    strip->focus(false);
    // Let the page take the focus before the first key.
    s_waitFor([] { return false; }, 300);
    QWidget* target = strip->webView()->focusProxy();

    for (auto _ : state) {
        const int before = changes;
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(target, Qt::Key_A);
        if (!s_waitFor([&] { return changes > before; }, 10000)) {
            state.SkipWithError("the keystroke was never reported");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["title_length"] = static_cast<double>(strip->title().size());
}
BENCHMARK(BM_KeystrokeToTitleChanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
