// The graph-alias target dialog over a ledger of 5,000 entities in 200 categories:
//   - the opener to the dialog shown on the real page (target: 1 s or less);
//   - the native check of a submitted whole tree (the message read, the index sets built,
//     every node checked; the check refuses at its last step, so nothing is written;
//     target: 50 ms or less).
// Run it on two cores to see the target machine: taskset -c 0,1 build/bench/KolvaGraphAliasTargetBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowBase.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaModalView.h"
#include "webview/KolvaWebViewBase.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QWebEnginePage>
#include <QWidget>
#include <QWebEngineView>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Builds one shared workspace with a large ledger and times two paths through the graph-alias
// target dialog. The fixture starts the application, waits for its window, opens a session in a
// temporary vault and bulk-inserts the ledger under the setting of a new work; both benchmarks
// reuse it through a function-local static. The opener benchmark measures wall time from the show
// call until the modal view reports it is shown. The submit benchmark stores a prebuilt message in
// the page once, then posts it repeatedly and takes each iteration's time from the event clock and
// the silent dialog's timestamps.
constexpr int kCategories = 200;
// 200 categories times 25 entities gives the 5,000 ledger entities.
constexpr int kEntitiesPerCategory = 25;

// When the event loop began delivering its latest event: the page's message reaches the view
// inside one delivery (the bridge's read of it included), and the refusal's message box is
// called inside the same delivery, so the difference is the native side's whole work.
class KolvaEventClock : public QObject {
public:
    // The clock starts once, so lastStart and the dialog's timestamp share one origin and can be
    // subtracted.
    KolvaEventClock() { clock.start(); }
    bool eventFilter(QObject*, QEvent*) override
    {
        // Once installed on the application, the filter runs for every event, so lastStart is
        // overwritten on each delivery; only the value read inside the message box is used.
        lastStart = clock.nsecsElapsed();
        // Returning false lets every event reach its target unchanged.
        return false;
    }
    QElapsedTimer clock;
    qint64 lastStart = 0;
};

// Non-null only while the submit benchmark's loop runs, so message boxes raised at other times
// record no timestamps.
KolvaEventClock* g_eventClock = nullptr;

// Message boxes of refusals are counted, never shown.
class KolvaSilentDialogs : public IKolvaDialogs {
public:
    // Keeps the text and bumps the count so the benchmark can tell a new refusal from earlier
    // ones; it answers Ok so the caller continues as if a user had pressed it.
    KolvaMessageBoxAnswer messageBox(QWidget*, const std::string& text, const std::string&, KolvaMessageBoxStyle) override
    {
        last = text;
        ++count;
        if (g_eventClock) {
            at = g_eventClock->clock.nsecsElapsed();
            deliveryStart = g_eventClock->lastStart;
        }
        return KolvaMessageBoxAnswer::Ok;
    }
    int count = 0;
    std::string last;
    qint64 at = 0;
    qint64 deliveryStart = 0;
};

// Ignores every message; it exists to supply a handle to the dialog opener.
class KolvaNotifyWindow : public KolvaWindowBase {
public:
    using KolvaWindowBase::KolvaWindowBase;
    intptr_t handleMessage(uint32_t, uintptr_t, KolvaMessageParam&) override { return 0; }
};

struct Fixture {
    fs::path root;
    std::unique_ptr<KolvaApp> app;
    std::unique_ptr<KolvaNotifyWindow> notify;
    uint32_t setting = kNoNodeIndex;
    uint32_t graph = kNoNodeIndex;
    KolvaSilentDialogs dialogs;

    // The dialog stub is installed before the app is created, and the window must be shown before
    // a session is installed.
    Fixture()
    {
        s_setDialogs(&dialogs);
        root = s_makeBenchTempDir();
        app = KolvaApp::create();
        app->initialize();
        if (!s_pumpUntil([&] { return app->mainWindowShown(); }, 60000))
            throw std::runtime_error("the program never showed its window");
        fs::create_directories(root / "vault");
        app->installSession(KolvaWorkspaceSession::open(root / "vault", KolvaApp::appTitle()));
        notify = std::make_unique<KolvaNotifyWindow>(app.get());
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        auto insert = [&](uint32_t parent, uint32_t kind, const std::string& name) {
            return session.appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
        };
        // The setting is reached by walking from the new work to its draft, then the draft's first
        // child, then that child's first child; at throws std::out_of_range if either list is
        // empty.
        const uint32_t works = insert(outline.worksRootNode().m_data.m_index, KolvaNodeKind::Works, "作品");
        const uint32_t draft = outline.draftOf(works);
        const uint32_t revision = outline.getNode(draft).children().at(0);
        setting = outline.getNode(revision).children().at(0);
        const uint32_t ledger = outline.ledgerRootOfSetting(setting);
        // Iterates a copy of the children; if several GraphRoot children exist the last one wins,
        // and if none exists graph stays kNoNodeIndex.
        for (uint32_t child : std::vector<uint32_t>(outline.getNode(setting).children())) {
            if (outline.getNode(child).kind() == KolvaNodeKind::GraphRoot)
                graph = child;
        }
        // All 5,200 inserts run inside one bulk while the session is busy; the bulk is committed
        // before busy is cleared.
        session.setBusy(true);
        auto bulk = session.beginBulk();
        for (int c = 0; c < kCategories; ++c) {
            const uint32_t category = insert(ledger, KolvaNodeKind::LedgerCategory, "分類" + std::to_string(c));
            for (int e = 0; e < kEntitiesPerCategory; ++e)
                insert(category, KolvaNodeKind::LedgerEntity, "原本" + std::to_string(c) + "-" + std::to_string(e));
        }
        bulk.commit();
        session.setBusy(false);
    }
    // The notify window is released before the app it was built with, then the dialog stub is
    // cleared; a failure to remove the temp dir is swallowed into ec.
    ~Fixture()
    {
        notify.reset();
        app.reset();
        s_setDialogs(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& s_fixture()
{
    // Built on first use, so both benchmarks share one app and ledger; it is destroyed only at
    // static destruction.
    static Fixture fixture;
    return fixture;
}

void BM_OpenerToDialogShown(benchmark::State& state)
{
    Fixture& f = s_fixture();
    KolvaModalView* modal = f.app->mainFrame()->modalView();
    // Each iteration opens, times and closes the dialog; waiting for it to hide keeps the next
    // iteration from seeing it as already shown.
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        f.app->showChooseGraphAliasTargetModal(f.setting, f.graph, 0, f.notify->handle(), KOLVA_NO_NODE);
        if (!s_pumpUntil([&] { return modal->isShownToUser(); }, 30000)) {
            state.SkipWithError("the dialog was never shown");
            return;
        }
        // Manual time counts only open-to-shown, not the close.
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        modal->close();
        s_pumpUntil([&] { return !modal->isShownToUser(); }, 5000);
    }
}
BENCHMARK(BM_OpenerToDialogShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_NativeSubmitCheck(benchmark::State& state)
{
    Fixture& f = s_fixture();
    KolvaModalView* modal = f.app->mainFrame()->modalView();
    f.app->showChooseGraphAliasTargetModal(f.setting, f.graph, 0, f.notify->handle(), KOLVA_NO_NODE);
    if (!s_pumpUntil([&] { return modal->isShownToUser(); }, 30000)) {
        state.SkipWithError("the dialog was never shown");
        return;
    }
    // The whole tree as the page sends it back, with a category as the "selection": the
    // check reads and checks everything and refuses at its last step, writing nothing.
    KolvaOutlineState& outline = *f.app->session()->outlineState();
    const uint32_t ledger = outline.ledgerRootOfSetting(f.setting);
    // Root and category nodes carry their children recursively, while entity nodes get an empty
    // list; any kind other than root or category is labelled entity. The ref is "n:" plus the
    // index, so node 42 becomes "n:42".
    std::function<nlohmann::json(uint32_t)> node = [&](uint32_t index) {
        const KolvaOutlineNode n = outline.getNode(index);
        const char* kind = n.kind() == KolvaNodeKind::LedgerRoot       ? "root"
                           : n.kind() == KolvaNodeKind::LedgerCategory ? "category"
                                                                       : "entity";
        nlohmann::json out = {{"ref", "n:" + std::to_string(index)}, {"existingIndex", index}, {"kind", kind},
                              {"name", n.name()}, {"children", nlohmann::json::array()}};
        if (n.kind() != KolvaNodeKind::LedgerEntity) {
            for (uint32_t child : std::vector<uint32_t>(n.children()))
                out["children"].push_back(node(child));
        }
        return out;
    };
    nlohmann::json workGroup = {{"ref", "group:work-ledger"}, {"kind", "group"}, {"name", "作品内台帳"},
                                {"children", nlohmann::json::array()}};
    workGroup["children"].push_back(node(ledger));
    nlohmann::json universes = {{"ref", "group:universe-ledgers"}, {"kind", "group"}, {"name", "ユニバース台帳"},
                                {"readOnly", true}, {"children", nlohmann::json::array()}};
    nlohmann::json root = {{"ref", "group:ledger-root"}, {"kind", "group"}, {"name", "台帳"},
                           {"children", nlohmann::json::array()}};
    root["children"].push_back(universes);
    root["children"].push_back(workGroup);
    // The selection is the ledger's first category rather than an entity, which is what the check
    // refuses at its last step.
    const std::string category = "n:" + std::to_string(outline.getNode(ledger).children().at(0));
    nlohmann::json message = {{"type", "modal:choose-graph-alias-target:submit"},
                              {"token", f.app->mainFrame()->currentModalToken()}};
    message["payload"] = {{"selectedRef", category}, {"aliasName", ""}};
    message["payload"]["root"] = root;
    // Dumping the message and then dumping that string as JSON yields a quoted, escaped literal,
    // so the page holds the message as text.
    const QString quoted = QString::fromStdString(nlohmann::json(message.dump()).dump());
    QWebEnginePage* page = modal->webView()->page();
    page->runJavaScript(QStringLiteral("window.__benchMessage = %1; 0;").arg(quoted));
    // The predicate is never true, so this pumps events for the full 500 ms to let the script run
    // before timing begins.
    s_pumpUntil([] { return false; }, 500);

    KolvaEventClock eventClock;
    qApp->installEventFilter(&eventClock);
    g_eventClock = &eventClock;
    for (auto _ : state) {
        // Recording the count before posting lets the wait detect this iteration's refusal alone.
        const int before = f.dialogs.count;
        page->runJavaScript(QStringLiteral("window.chrome.webview.postMessage(window.__benchMessage);"));
        // An iteration passes only if a new box appears within 10000 ms and its text matches the
        // expected refusal.
        if (!s_pumpUntil([&] { return f.dialogs.count > before; }, 10000) ||
            f.dialogs.last != "原本を選択してください。") {
            state.SkipWithError("the check did not refuse as expected");
            break;
        }
        // Iteration time is the box's timestamp minus the start of the delivery that raised it;
        // with at 12,000,000 ns and deliveryStart 4,000,000 ns, that is 8 ms.
        state.SetIterationTime(static_cast<double>(f.dialogs.at - f.dialogs.deliveryStart) / 1e9);
    }
    // Cleared before the filter is removed, so later boxes record no times.
    g_eventClock = nullptr;
    qApp->removeEventFilter(&eventClock);
    modal->close();
}
BENCHMARK(BM_NativeSubmitCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
