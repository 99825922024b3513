// The contest form with its real page, its real view and a real vault:
//   - BM_FieldKeyToViewCopy: real keys typed one at a time into the form's requirement field,
//     each timed from the key sent until the view holds the field's new value (the page's
//     "kobo:draft" copy, which is what the view stores when the page's renderer ends before
//     anything saved the field); copy_median_ms, copy_p95_ms and copy_max_ms over the keys
//     (target: a median of 100 ms or less, long before a quick typist's next key), and the
//     cores the program may use (cpus).
// Run it on two cores to see the target machine: taskset -c 0-1 build/bench/KolvaPostingFormsBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchPage.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaApp.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaGuid.h"
#include "views/posting/KolvaKoboView.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class KolvaSilentDialogs : public IKolvaDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget*, const std::string&, const std::string&, KolvaMessageBoxStyle) override
    {
        return KolvaMessageBoxAnswer::Ok;
    }
};

struct Fixture {
    fs::path root;
    KolvaSilentDialogs dialogs;
    std::unique_ptr<KolvaApp> app;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<KolvaKoboView> view;
    // The copies the page sent, with when each came (ms of the clock).
    std::vector<std::pair<double, std::string>> copies;
    QElapsedTimer clock;

    Fixture()
    {
        s_setDialogs(&dialogs);
        root = s_makeBenchTempDir();
        fs::create_directories(root / "vault");
        app = KolvaApp::create();
        app->installSession(KolvaWorkspaceSession::open(root / "vault", KolvaApp::appTitle()));
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        uint32_t contest = kNoNodeIndex;
        {
            auto bulk = session.beginBulk();
            contest = session.appendChild(outline.indexOf(KolvaFixedNodeId::KoboRoot),
                                          KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Kobo, s_newGuid(), false, "新人賞"));
            bulk.commit();
        }
        window = std::make_unique<QWidget>();
        window->resize(1000, 760);
        view = KolvaKoboView::createInstance(app.get(), window.get());
        view->setGeometry(0, 0, 1000, 760);
        view->show();
        window->show();
        clock.start();
        QObject::connect(view.get(), &KolvaWebViewBase::webMessageReceived, [this](const QString& text) {
            if (text.contains("\"kobo:draft\""))
                copies.emplace_back(static_cast<double>(clock.nsecsElapsed()) / 1e6, text.toStdString());
        });
        if (!s_pumpUntil([&] { return view->isPageReady(); }, 60000))
            throw std::runtime_error("the contest page never became ready");
        view->setNodeIndex(contest);
        view->showDashboard();
        if (!s_pumpUntil([&] { return page("String(!!document.querySelector('[name=requirementText]'))") == "true"; }, 60000))
            throw std::runtime_error("the contest form never showed");
        window->activateWindow();
        view->webView()->setFocus();
        if (!s_pumpUntil([&] { return page("(() => { const f = document.querySelector('[name=requirementText]'); f.focus();"
                                           " return String(document.hasFocus() && document.activeElement === f); })()") == "true"; },
                         60000))
            throw std::runtime_error("the field never took the focus");
    }
    ~Fixture()
    {
        view.reset();
        window.reset();
        app.reset();
        s_setDialogs(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::string page(const std::string& script) { return s_run(view->webView(), QString::fromStdString(script)).toString().toStdString(); }
};

std::unique_ptr<Fixture> g_fixture;

// The fixture's views must go before the application object does.
Fixture& s_fixture()
{
    if (!g_fixture) {
        g_fixture = std::make_unique<Fixture>();
        qAddPostRoutine([] { g_fixture.reset(); });
    }
    return *g_fixture;
}

void BM_FieldKeyToViewCopy(benchmark::State& state)
{
    Fixture& f = s_fixture();
    std::string typed = f.page("document.querySelector('[name=requirementText]').value");
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        const char key = static_cast<char>('a' + n++ % 26);
        typed += key;
        const std::string value = "\"requirementText\":" + nlohmann::json(typed).dump();
        const size_t from = f.copies.size();
        const double sent = static_cast<double>(f.clock.nsecsElapsed()) / 1e6;
        QTest::keyClick(f.view->webView()->focusProxy(), key);
        double came = -1;
        const bool ok = s_pumpUntil(
            [&] {
                for (size_t i = from; i < f.copies.size(); ++i)
                    if (f.copies[i].second.find(value) != std::string::npos) {
                        came = f.copies[i].first;
                        return true;
                    }
                return false;
            },
            30000);
        if (!ok) {
            state.SkipWithError("a key never reached the view's copy");
            return;
        }
        ms.push_back(came - sent);
        state.SetIterationTime(ms.back() / 1e3);
        // A pause between keys, as the loop waits for the next key in the program.
        s_pumpUntil([] { return false; }, 60);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["copy_median_ms"] = ms[ms.size() / 2];
    state.counters["copy_p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["copy_max_ms"] = ms.back();
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    state.counters["cpus"] = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}
BENCHMARK(BM_FieldKeyToViewCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
