// The editor with the real page and a real vault, one manuscript of 300,000 counted
// characters:
//   - BM_BareSaveDocument: the session's saveDocument of the text alone (the floor);
//   - BM_BodyRoundTrip: a save started in the page, its "body:" through the view into the
//     committed vault and "save-ok:" back to the page, each round after a bare save of the
//     same length so that both see the same load (target: at most 2x the floor, medians);
//   - BM_OpenToFirstPosition: openNode to the page's first "editor-position:" report
//     (target: 300 ms or less);
//   - BM_NativeCount / BM_PageCount: the count of the whole text, natively and by the page's
//     script in the engine (target for the page: 20 ms or less; the native count is the floor);
//   - BM_TypingToPaint/<ms between keys>: real key events into the page, each from its keydown
//     to the first frame painted after it (target: 16 ms or less, median and 95th percentile),
//     and the same keys into bare CodeMirror 6 (minimal setup, line wrapping, same box, font
//     and text) on a page only this program carries, in alternating rounds so that both see
//     the same load (target: the page's median and 95th percentile each within 1.3x the bare
//     editor's, x_bare_median and x_bare_p95); a key every 150 ms, and every 50 ms (a quick
//     typist). Between keys the window's thread waits in its event loop as the program's does,
//     and a few keys into each editor first leave out what only the first keys cost. Beside
//     it, the editor view's own time for each copy message of the page's text it handled
//     meanwhile (view_copy_*: count, median, 95th percentile and longest in microseconds,
//     median size in bytes), how soon after each key the view's copy had it (copy_median_ms,
//     copy_p95_ms, copy_max_ms: from the key sent to the first "draft-changes:" after it;
//     target 50 ms or less on an idle machine), and the cores the program may use (cpus);
//   - BM_TypeAndEraseToPaint/<ms between keys>: the same, with a letter and Backspace in turn
//     into a manuscript the page holds as stored, so that every Backspace brings the text back
//     to the stored one: the page compares its text with the stored text after every key and
//     lets the node go (target: as BM_TypingToPaint's, and no worse than its own x_bare);
//     clean says whether the page shows its text as saved at the end (1);
//   - BM_KeyWork: the page's own work for a key, within the key's task (the transaction and
//     everything the page does on it: the copy, the lock, the comparison with the stored text,
//     the status bar), timed in the engine over batches of 50 and given per key in
//     microseconds, median of 20 batches: typing (type_us: a letter, the text longer than the
//     stored one), and a letter and its Backspace in turn (erase_us, per key: every Backspace
//     brings the text back to the stored one, compared as long as the stored text, and the
//     node is let go); the bare editor's the same (bare_*), and x_bare_type, x_bare_erase;
//   - BM_VerticalPreviewUpdate: "vertical-preview:update" of the text to the page laid out
//     where it is shown, the current line centred (target: 1 s or less).
// Run it on two cores to see the target machine: taskset -c 0-1 build/bench/KolvaEditorBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchPage.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaApp.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaGuid.h"
#include "views/editor/IKolvaEditorBehavior.h"
#include "views/editor/KolvaEditorView.h"
#include "views/editor/KolvaVerticalPreviewView.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sched.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTargetChars = 300000;

class KolvaSilentDialogs : public IKolvaDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget*, const std::string& text, const std::string&, KolvaMessageBoxStyle) override
    {
        last = text;
        return KolvaMessageBoxAnswer::Ok;
    }
    std::string last;
};

struct KolvaMainBehavior : IKolvaEditorBehavior {
    const char* surfaceName() const override { return "main"; }
};

// The benchmark's clock, in ms.
double s_nowMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// The editor view, noting how long it takes to handle each copy message of its page's text.
class KolvaTimedEditorView : public KolvaEditorView {
public:
    KolvaTimedEditorView(KolvaApp* app, IKolvaEditorBehavior* behavior, QWidget* parent)
        : KolvaEditorView(app, behavior, parent, "editor")
    {
    }

    std::vector<double> copyMicros;
    std::vector<double> copyBytes;
    // When each "draft-changes:" came, in ms of the benchmark's clock, and the length of the
    // text it leaves.
    std::vector<std::pair<double, long long>> changesAt;

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        if (text.rfind("draft", 0) != 0) {
            KolvaEditorView::onWebMessageReceived(text);
            return;
        }
        QElapsedTimer clock;
        clock.start();
        KolvaEditorView::onWebMessageReceived(text);
        copyMicros.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e3);
        if (text.rfind("draft-changes:", 0) == 0) {
            // draft-changes:<id>:<seq>:<lengthBefore>:<lengthAfter>:<json>
            size_t at = 0;
            for (int field = 0; field < 4 && at != std::string::npos; ++field)
                at = text.find(':', at + 1);
            if (at != std::string::npos)
                changesAt.emplace_back(s_nowMs(), std::atoll(text.c_str() + at + 1));
        }
        copyBytes.push_back(static_cast<double>(text.size()));
    }
};

std::string s_manuscript(uint64_t* count)
{
    std::string text;
    int paragraph = 0;
    while (s_countManuscriptChars(s_u8ToWString(text)) < kTargetChars) {
        text += "　吾輩は猫である。名前はまだ無い。どこで生れたか頓と見当がつかぬ。";
        text += "何でも薄暗いじめじめした所で｜泣《な》いていた事だけは記憶している。\n";
        text += "「2024年のv1.2では!?」と彼は言った。\n\n";
        if (++paragraph % 40 == 0)
            text += "＊＊＊＊\n\n";
    }
    *count = s_countManuscriptChars(s_u8ToWString(text));
    return text;
}

// Bare CodeMirror on a page of the benchmark's own resources.
class KolvaBareEditorHost : public KolvaWebViewBase {
public:
    KolvaBareEditorHost(KolvaApp* app, QWidget* parent)
        : KolvaWebViewBase(app, parent, "bench-bare-codemirror", "bench-bare-codemirror")
    {
    }

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        if (text == "ready" && !isPageReady())
            reportReady();
    }
};

struct Fixture {
    fs::path root;
    KolvaSilentDialogs dialogs;
    std::unique_ptr<KolvaApp> app;
    KolvaMainBehavior behavior;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<KolvaTimedEditorView> editor;
    std::unique_ptr<KolvaVerticalPreviewView> preview;
    std::unique_ptr<QWidget> bareWindow;
    KolvaBareEditorHost* bare = nullptr;
    uint32_t manuscripts[2] = {kNoNodeIndex, kNoNodeIndex};
    std::string text;
    uint64_t count = 0;
    std::vector<std::string> posted;
    std::vector<std::string> received;

    Fixture()
    {
        s_setDialogs(&dialogs);
        root = s_makeBenchTempDir();
        fs::create_directories(root / "vault");
        app = KolvaApp::create();
        app->installSession(KolvaWorkspaceSession::open(root / "vault", KolvaApp::appTitle()));
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        text = s_manuscript(&count);
        {
            auto bulk = session.beginBulk();
            for (uint32_t& manuscript : manuscripts) {
                manuscript = session.appendChild(outline.genericRootNode().m_data.m_index,
                                                 KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(),
                                                                      false, "原稿"));
            }
            bulk.commit();
        }
        for (uint32_t manuscript : manuscripts)
            session.saveDocument(outline.getNode(manuscript).m_data.m_nodeId, text, count);

        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        editor = std::make_unique<KolvaTimedEditorView>(app.get(), &behavior, window.get());
        editor->setGeometry(0, 0, 800, 900);
        editor->applyTheme();
        editor->show();
        editor->setupWebView();
        preview = KolvaVerticalPreviewView::createInstance(app.get(), window.get());
        preview->setGeometry(800, 0, 480, 900);
        preview->show();
        window->show();
        QObject::connect(editor.get(), &KolvaEditorView::webMessagePosted,
                         [this](const QString& message) { posted.push_back(message.left(64).toStdString()); });
        QObject::connect(editor.get(), &KolvaWebViewBase::webMessageReceived,
                         [this](const QString& message) { received.push_back(message.left(64).toStdString()); });
        // The bare editor gets a window of its own, the editor's size, so that both lay out
        // the same lines.
        bareWindow = std::make_unique<QWidget>();
        bareWindow->resize(800, 900);
        bare = new KolvaBareEditorHost(app.get(), bareWindow.get());
        bare->setGeometry(0, 0, 800, 900);
        bareWindow->show();
        bare->setupWebView();
        if (!s_pumpUntil([&] { return editor->pageConfigured() && preview->isPageReady() && bare->isPageReady(); }, 60000))
            throw std::runtime_error("the pages never became ready");
    }
    ~Fixture()
    {
        editor.reset();
        preview.reset();
        window.reset();
        bareWindow.reset();
        app.reset();
        s_setDialogs(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    GUID idOf(uint32_t node) { return app->session()->outlineState()->getNode(node).m_data.m_nodeId; }
    QVariant page(const std::string& script) { return s_run(editor->webView(), QString::fromStdString(script)); }
    // Opens the manuscript and waits for the page's caret report of it (a node the page
    // shows already is not opened again: its report would not repeat).
    bool open(uint32_t node)
    {
        if (node == shown)
            return true;
        received.clear();
        editor->openNode(node, idOf(node), &text, true);
        const std::string report = "editor-position:" + s_guidToString(idOf(node));
        const bool reported = s_pumpUntil(
            [&] { return std::any_of(received.begin(), received.end(), [&](const std::string& m) { return m.rfind(report, 0) == 0; }); },
            30000);
        shown = reported ? node : kNoNodeIndex;
        return reported;
    }
    uint32_t shown = kNoNodeIndex;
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

void BM_BareSaveDocument(benchmark::State& state)
{
    Fixture& f = s_fixture();
    KolvaWorkspaceSession& session = *f.app->session();
    const GUID id = f.idOf(f.manuscripts[1]);
    uint64_t round = 0;
    for (auto _ : state) {
        const std::string body = f.text + std::to_string(++round);
        session.saveDocument(id, body, f.count + 1);
    }
    state.counters["chars"] = static_cast<double>(f.count);
}
BENCHMARK(BM_BareSaveDocument)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BodyRoundTrip(benchmark::State& state)
{
    Fixture& f = s_fixture();
    if (!f.open(f.manuscripts[0])) {
        state.SkipWithError("the manuscript never opened");
        return;
    }
    const std::string ok = "save-ok:" + s_guidToString(f.idOf(f.manuscripts[0]));
    KolvaWorkspaceSession& session = *f.app->session();
    const GUID other = f.idOf(f.manuscripts[1]);
    std::vector<double> floorMs;
    std::vector<double> tripMs;
    uint64_t round = 0;
    for (auto _ : state) {
        // The floor in the same round, so that both see the same load: the session's save
        // of a text of the same length into the other manuscript.
        {
            const std::string body = f.text + std::to_string(++round % 10);
            QElapsedTimer clock;
            clock.start();
            session.saveDocument(other, body, f.count + 1);
            floorMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        // A change, untimed; then the page's own save (Ctrl+S) is timed until the page has
        // the answer in hand.
        f.page("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: 'あ'}, userEvent: 'input.type'}); return 1; })()");
        f.posted.clear();
        QElapsedTimer clock;
        clock.start();
        f.editor->webView()->page()->runJavaScript(
            "window.kolvaEditorView.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 's', code: 'KeyS', ctrlKey: true, bubbles: true, cancelable: true}))");
        if (!s_pumpUntil([&] { return std::find(f.posted.begin(), f.posted.end(), ok) != f.posted.end(); }, 30000)) {
            state.SkipWithError("no save-ok");
            return;
        }
        tripMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        state.SetIterationTime(tripMs.back() / 1e3);
    }
    std::sort(floorMs.begin(), floorMs.end());
    std::sort(tripMs.begin(), tripMs.end());
    state.counters["floor_median_ms"] = floorMs[floorMs.size() / 2];
    state.counters["median_ms"] = tripMs[tripMs.size() / 2];
    state.counters["x_floor_median"] = tripMs[tripMs.size() / 2] / floorMs[floorMs.size() / 2];
}
BENCHMARK(BM_BodyRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OpenToFirstPosition(benchmark::State& state)
{
    Fixture& f = s_fixture();
    int which = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        if (!f.open(f.manuscripts[which ^= 1])) {
            state.SkipWithError("no editor-position report");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_OpenToFirstPosition)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_NativeCount(benchmark::State& state)
{
    Fixture& f = s_fixture();
    const std::u16string text = s_u8ToWString(f.text);
    for (auto _ : state)
        benchmark::DoNotOptimize(s_countManuscriptChars(text));
}
BENCHMARK(BM_NativeCount)->Unit(benchmark::kMillisecond);

void BM_PageCount(benchmark::State& state)
{
    Fixture& f = s_fixture();
    if (!f.open(f.manuscripts[0])) {
        state.SkipWithError("the manuscript never opened");
        return;
    }
    for (auto _ : state) {
        // Timed inside the engine: the bridge's round trip is not the count's.
        const double ms = f.page("(() => { const t = window.kolvaEditorView.state.doc.toString(); const s = performance.now();"
                                 " window.__n = window.kolvaCountManuscriptChars(t); return performance.now() - s; })()")
                              .toDouble();
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["count"] = f.page("window.__n").toDouble();
}
BENCHMARK(BM_PageCount)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Each keydown notes its time; the first frame after it, and the task after that frame
// (the paint is done by then), note the end. Run again, it starts a new list.
const char* const kLatencyProbe =
    "(() => { window.__lat = []; const v = window.kolvaEditorView;"
    " v.dispatch({selection: {anchor: Math.floor(v.state.doc.length / 2)}, scrollIntoView: true});"
    " if (!window.__latProbe) { window.__latProbe = true;"
    " document.addEventListener('keydown', () => { const s = performance.now();"
    " requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - s), 0)); }, true); }"
    " v.focus(); return 1; })()";

// Waits in the event loop, asleep until the time or an event comes, as the program's window
// thread does between keys (a loop that polls would hold one of the cores the pages need).
void s_wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Types keys into view, one every intervalMs; keyAtMs gets when each was sent. With erase,
// every second key is Backspace, taking back the letter before it.
void s_typeKeys(QWebEngineView* view, int keys, int intervalMs, std::vector<double>* keyAtMs = nullptr, bool erase = false)
{
    view->window()->activateWindow();
    view->setFocus();
    QWidget* target = view->focusProxy();
    for (int i = 0; i < keys; ++i) {
        if (keyAtMs)
            keyAtMs->push_back(s_nowMs());
        if (erase && i % 2 == 1)
            QTest::keyClick(target, Qt::Key_Backspace);
        else
            QTest::keyClick(target, static_cast<char>('a' + i % 26));
        s_wait(intervalMs);
    }
    s_wait(200);
}

// The cores the program may run on.
int s_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::vector<double> s_latencies(QWebEngineView* view)
{
    std::vector<double> ms;
    for (const QVariant& value : s_run(view, "window.__lat").toList())
        ms.push_back(value.toDouble());
    std::sort(ms.begin(), ms.end());
    return ms;
}

double s_median(const std::vector<double>& ms) { return ms[ms.size() / 2]; }
double s_p95(const std::vector<double>& ms) { return ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]; }

std::vector<double> s_sorted(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

// Opens the manuscript in the page and the same text in the bare editor, and types `warmKeys`
// into each: the first keys into a page cost what later ones do not (the lock request, code not
// yet optimised), so the probes start their lists afresh after them. False (the run skipped)
// when either editor never took its text.
bool s_startTyping(benchmark::State& state, Fixture& f, uint32_t manuscript, int warmKeys, bool erase)
{
    if (!f.open(manuscript)) {
        state.SkipWithError("the manuscript never opened");
        return false;
    }
    QWebEngineView* bare = f.bare->webView();
    const std::string literal = nlohmann::json(f.text).dump();
    if (s_run(bare, QString::fromStdString("window.kolvaBareOpen(" + literal + ")")).toLongLong() <= 0) {
        state.SkipWithError("the bare editor never took the text");
        return false;
    }
    const int intervalMs = static_cast<int>(state.range(0));
    f.page(kLatencyProbe);
    s_run(bare, kLatencyProbe);
    s_typeKeys(f.editor->webView(), warmKeys, intervalMs, nullptr, erase);
    s_typeKeys(bare, warmKeys, intervalMs, nullptr, erase);
    f.page(kLatencyProbe);
    s_run(bare, kLatencyProbe);
    return true;
}

// The timed keys: rounds of keys into the page and into the bare editor in turn, so that both
// see the same load; enough of them that the 95th percentile rests on several.
void s_typeRounds(benchmark::State& state, Fixture& f, std::vector<double>* keyAtMs, bool erase)
{
    const int intervalMs = static_cast<int>(state.range(0));
    const int rounds = 6;
    const int keys = 20;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            s_typeKeys(f.editor->webView(), keys, intervalMs, keyAtMs, erase);
            s_typeKeys(f.bare->webView(), keys, intervalMs, nullptr, erase);
        }
    }
}

// Each editor's key-to-frame times as counters, the page's against the bare editor's; false
// (the run skipped) when no key reached a page.
bool s_setLatencyCounters(benchmark::State& state, Fixture& f)
{
    const std::vector<double> ms = s_latencies(f.editor->webView());
    const std::vector<double> floor = s_latencies(f.bare->webView());
    if (ms.empty() || floor.empty()) {
        state.SkipWithError("no keystroke reached a page");
        return false;
    }
    state.counters["cpus"] = s_cpus();
    state.counters["keys"] = static_cast<double>(ms.size());
    state.counters["median_ms"] = s_median(ms);
    state.counters["p95_ms"] = s_p95(ms);
    state.counters["bare_keys"] = static_cast<double>(floor.size());
    state.counters["bare_median_ms"] = s_median(floor);
    state.counters["bare_p95_ms"] = s_p95(floor);
    state.counters["x_bare_median"] = s_median(ms) / std::max(0.001, s_median(floor));
    state.counters["x_bare_p95"] = s_p95(ms) / std::max(0.001, s_p95(floor));
    return true;
}

void BM_TypingToPaint(benchmark::State& state)
{
    Fixture& f = s_fixture();
    if (!s_startTyping(state, f, f.manuscripts[0], 5, false))
        return;
    f.editor->copyMicros.clear();
    f.editor->copyBytes.clear();
    f.editor->changesAt.clear();
    std::vector<double> keyAtMs;
    // Each key adds one character to the page's text.
    const long long lengthBefore = f.page("window.kolvaEditorView.state.doc.length").toLongLong();
    s_typeRounds(state, f, &keyAtMs, false);
    // Each key is with the view at the first copy of the page's changes that holds it.
    std::vector<double> copyMs;
    for (size_t k = 0; k < keyAtMs.size(); ++k) {
        const long long length = lengthBefore + static_cast<long long>(k) + 1;
        const auto reached = std::find_if(f.editor->changesAt.begin(), f.editor->changesAt.end(),
                                          [&](const auto& c) { return c.second >= length; });
        if (reached != f.editor->changesAt.end())
            copyMs.push_back(reached->first - keyAtMs[k]);
    }
    std::sort(copyMs.begin(), copyMs.end());
    if (!s_setLatencyCounters(state, f))
        return;
    const std::vector<double> copyMicros = s_sorted(f.editor->copyMicros);
    if (!copyMs.empty()) {
        state.counters["copy_median_ms"] = s_median(copyMs);
        state.counters["copy_p95_ms"] = s_p95(copyMs);
        state.counters["copy_max_ms"] = copyMs.back();
    }
    state.counters["view_copy_msgs"] = static_cast<double>(copyMicros.size());
    if (!copyMicros.empty()) {
        state.counters["view_copy_median_us"] = s_median(copyMicros);
        state.counters["view_copy_p95_us"] = s_p95(copyMicros);
        state.counters["view_copy_max_us"] = copyMicros.back();
        state.counters["view_copy_median_bytes"] = s_median(s_sorted(f.editor->copyBytes));
    }
}
BENCHMARK(BM_TypingToPaint)->Arg(150)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TypeAndEraseToPaint(benchmark::State& state)
{
    Fixture& f = s_fixture();
    // The other manuscript, which nothing was typed into: the page holds it as stored.
    if (!s_startTyping(state, f, f.manuscripts[1], 6, true))
        return;
    s_typeRounds(state, f, nullptr, true);
    if (!s_setLatencyCounters(state, f))
        return;
    state.counters["clean"] =
        f.page("document.getElementById('editor-save-state').textContent").toString() == QStringLiteral("保存済み") ? 1 : 0;
}
BENCHMARK(BM_TypeAndEraseToPaint)->Arg(150)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

// Per key, in microseconds: the median over batches of `keys` transactions typed in one task at
// the middle of the text, a letter each, or (erase) a letter and its deletion in turn.
const char* const kKeyWorkProbe =
    "((keys, batches, erase) => { const v = window.kolvaEditorView; const out = [];"
    " for (let b = 0; b < batches; b += 1) {"
    "   const at = Math.floor(v.state.doc.length / 2); const start = performance.now();"
    "   for (let k = 0; k < keys; k += 1) {"
    "     if (erase && k % 2 === 1) v.dispatch({changes: {from: at, to: at + 1}, selection: {anchor: at}, userEvent: 'delete.backward'});"
    "     else v.dispatch({changes: {from: at, insert: 'a'}, selection: {anchor: at + 1}, userEvent: 'input.type'}); }"
    "   out.push((performance.now() - start) * 1000 / keys);"
    "   if (!erase) v.dispatch({changes: {from: at, to: at + keys}, selection: {anchor: at}, userEvent: 'delete.backward'}); }"
    " out.sort((a, b) => a - b); return out[Math.floor(out.length / 2)]; })";

void BM_KeyWork(benchmark::State& state)
{
    Fixture& f = s_fixture();
    // The manuscript nothing was typed into, or was typed and erased again.
    if (!f.open(f.manuscripts[1])) {
        state.SkipWithError("the manuscript never opened");
        return;
    }
    QWebEngineView* bare = f.bare->webView();
    const std::string literal = nlohmann::json(f.text).dump();
    if (s_run(bare, QString::fromStdString("window.kolvaBareOpen(" + literal + ")")).toLongLong() <= 0) {
        state.SkipWithError("the bare editor never took the text");
        return;
    }
    const auto work = [&](QWebEngineView* view, bool erase) {
        return s_run(view, QString(kKeyWorkProbe) + (erase ? "(50, 20, true)" : "(50, 20, false)")).toDouble();
    };
    // Once each first: code not yet optimised costs what later keys do not.
    for (QWebEngineView* view : {f.editor->webView(), bare}) {
        work(view, false);
        work(view, true);
    }
    double type = 0;
    double erase = 0;
    double bareType = 0;
    double bareErase = 0;
    for (auto _ : state) {
        type = work(f.editor->webView(), false);
        bareType = work(bare, false);
        erase = work(f.editor->webView(), true);
        bareErase = work(bare, true);
    }
    state.counters["type_us"] = type;
    state.counters["erase_us"] = erase;
    state.counters["bare_type_us"] = bareType;
    state.counters["bare_erase_us"] = bareErase;
    state.counters["x_bare_type"] = type / std::max(0.001, bareType);
    state.counters["x_bare_erase"] = erase / std::max(0.001, bareErase);
}
BENCHMARK(BM_KeyWork)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VerticalPreviewUpdate(benchmark::State& state)
{
    Fixture& f = s_fixture();
    int round = 0;
    for (auto _ : state) {
        const std::string title = "原稿" + std::to_string(++round);
        QElapsedTimer clock;
        clock.start();
        f.preview->postUpdate({{"type", "vertical-preview:update"}, {"title", title}, {"body", f.text}, {"charCount", f.count}, {"currentLine", 400}});
        // Shown: the new title, and the current line in its place; reading the laid-out
        // width forces the layout of what is rendered.
        const QString probe = QString::fromStdString(
            "(() => { const t = document.querySelector('.vertical-preview-title'); if (!t || t.textContent !== '" + title +
            "') return ''; const c = document.querySelector('.vertical-preview-current-line'); if (!c) return '';"
            " document.body.scrollWidth; const r = c.getBoundingClientRect(); return r.width > 0 ? c.dataset.line : ''; })()");
        if (!s_pumpUntil([&] { return s_run(f.preview->webView(), probe).toString().toStdString() == "400"; }, 30000)) {
            state.SkipWithError("the preview never showed the text");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_VerticalPreviewUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
