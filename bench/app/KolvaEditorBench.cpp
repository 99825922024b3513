// The editor with the real page and a real vault, one manuscript of 300,000 counted
// characters, and for typing manuscripts of three sizes:
//   - BM_BareSaveDocument: the session's saveDocument of the text alone (the floor);
//   - BM_BodyRoundTrip: a save started in the page, its "body:" through the view into the
//     committed vault and "save-ok:" back to the page, each round after a bare save of the
//     same length so that both see the same load (target: at most 2x the floor, medians);
//   - BM_OpenToFirstPosition: openNode to the page's first "editor-position:" report
//     (target: 300 ms or less);
//   - BM_NativeCount / BM_PageCount: the count of the whole text, natively and by the page's
//     script in the engine (target for the page: 20 ms or less; the native count is the floor);
//   - BM_TypingToPaint/kb:<size>/ms:<between keys>: real key events into the page, each from its
//     keydown to the first frame painted after it, at the end of a line in the middle of a
//     manuscript of 10 KB, 2 MB and 6 MB (bytes, chars: its size), and the same keys into bare
//     CodeMirror 6 (minimal setup, line wrapping, same box, font and text) on a page only this
//     program carries, in alternating rounds so that both see the same load (targets: 16 ms
//     or less, median and 95th percentile, and the page's median and 95th percentile each
//     within 1.3x the bare editor's at the same size, x_bare_median and x_bare_p95, the
//     manuscript's size no matter); a key every 150 ms, and every 50 ms (a quick
//     typist). Between keys the window's thread waits in its event loop as the program's does,
//     and a few keys into each editor first leave out what only the first keys cost; the page
//     saves what an earlier run typed first, so that no autosave falls among the keys. Beside
//     it, the editor view's own time for each copy message of the page's text it handled
//     meanwhile (view_copy_*: count, median, 95th percentile and longest in microseconds,
//     median size in bytes), how soon after each key the view's copy had it (copy_median_ms,
//     copy_p95_ms, copy_max_ms: from the key sent to the first "draft-changes:" after it;
//     target 50 ms or less on an idle machine), and the cores the program may use (cpus);
//   - BM_TypeAndEraseToPaint/kb:<size>/ms:<between keys>: the same, with a letter and Backspace
//     in turn into a manuscript the page holds as stored, so that every Backspace brings the
//     text back to the stored one and the page lets the node go (target: as BM_TypingToPaint's);
//     besides, each editor's letters and Backspaces apart (letter_median_ms, back_median_ms,
//     back_p95_ms, and bare_* of the bare editor) and x_letter_back_median, a Backspace's median
//     over a letter's (target: 1 or less, a Backspace back to the stored text no dearer than a
//     letter; bare_x_letter_back_median beside it); clean says whether the page shows its text
//     as saved at the end (1);
//   - BM_KeyWork/kb:<size>: the page's own work for a key, within the key's task (the
//     transaction and everything the page does on it: the parse, the widgets, the copy, the
//     lock, the comparison with the stored text, the status bar), timed in the engine over
//     batches of 50 and given per key in microseconds, median of 20 batches: typing (type_us:
//     a letter, the text longer than the stored one), and a letter and its Backspace in turn
//     (erase_us, per key: every Backspace brings the text back to the stored one, and the node
//     is let go); the bare editor's the same (bare_*), and x_bare_type, x_bare_erase,
//     x_type_erase (erase_us over type_us);
//   - BM_VerticalPreviewUpdate: "vertical-preview:update" of the text to the page laid out
//     where it is shown, the current line centred (target: 1 s or less).
// Run it on two cores to see the target machine: taskset -c 0-1 build/bench/KolvaEditorBench;
// the typing targets are judged at the median of five runs (--benchmark_repetitions=5, the
// _median rows).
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
#include <map>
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

// Paragraphs of a manuscript, in turn, each with its count: ruby, numbers, a scene break.
std::vector<std::pair<std::string, uint64_t>> s_paragraphs()
{
    std::vector<std::pair<std::string, uint64_t>> paragraphs;
    for (int paragraph = 1; paragraph <= 40; ++paragraph) {
        std::string text = "　吾輩は猫である。名前はまだ無い。どこで生れたか頓と見当がつかぬ。";
        text += "何でも薄暗いじめじめした所で｜泣《な》いていた事だけは記憶している。\n";
        text += "「2024年のv1.2では!?」と彼は言った。\n\n";
        if (paragraph % 40 == 0)
            text += "＊＊＊＊\n\n";
        paragraphs.emplace_back(text, s_countManuscriptChars(s_u8ToWString(text)));
    }
    return paragraphs;
}

// A manuscript of at least `chars` counted characters and at least `bytes` bytes (nothing
// counted spans a line break: the count of paragraphs joined is the sum of theirs).
std::string s_manuscript(uint64_t chars, size_t bytes, uint64_t* count)
{
    static const std::vector<std::pair<std::string, uint64_t>> paragraphs = s_paragraphs();
    std::string text;
    uint64_t n = 0;
    for (size_t i = 0; n < chars || text.size() < bytes; ++i) {
        const auto& [paragraph, paragraphCount] = paragraphs[i % paragraphs.size()];
        text += paragraph;
        n += paragraphCount;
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

// A manuscript the typing benchmarks open, stored twice: one node to type into, and one the
// page holds as stored (each of its keys is taken back again).
struct KolvaSizedManuscript {
    std::string text;
    uint64_t count = 0;
    uint32_t typed = kNoNodeIndex;
    uint32_t erased = kNoNodeIndex;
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
    std::map<int, KolvaSizedManuscript> sized;

    Fixture()
    {
        s_setDialogs(&dialogs);
        root = s_makeBenchTempDir();
        fs::create_directories(root / "vault");
        app = KolvaApp::create();
        app->installSession(KolvaWorkspaceSession::open(root / "vault", KolvaApp::appTitle()));
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        text = s_manuscript(kTargetChars, 0, &count);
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
    // The manuscripts of `kb` KB, stored at the first ask.
    const KolvaSizedManuscript& ofSize(int kb)
    {
        auto [it, added] = sized.try_emplace(kb);
        KolvaSizedManuscript& m = it->second;
        if (!added)
            return m;
        m.text = s_manuscript(0, static_cast<size_t>(kb) * 1024, &m.count);
        KolvaWorkspaceSession& session = *app->session();
        KolvaOutlineState& outline = *session.outlineState();
        {
            auto bulk = session.beginBulk();
            for (uint32_t* node : {&m.typed, &m.erased}) {
                *node = session.appendChild(outline.genericRootNode().m_data.m_index,
                                            KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false,
                                                                 "原稿" + std::to_string(kb) + "KB"));
            }
            bulk.commit();
        }
        for (uint32_t node : {m.typed, m.erased})
            session.saveDocument(idOf(node), m.text, m.count);
        return m;
    }
    QVariant page(const std::string& script) { return s_run(editor->webView(), QString::fromStdString(script)); }
    // Opens the manuscript and waits for the page's caret report of it (a node the page
    // shows already is not opened again: its report would not repeat).
    bool open(uint32_t node) { return open(node, text); }
    bool open(uint32_t node, const std::string& body)
    {
        if (node == shown)
            return true;
        received.clear();
        editor->openNode(node, idOf(node), &body, true);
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

// Where the typing benchmarks type: the end of the line in the middle of the text (the one
// before it when that line is empty), the same spot in the page and in the bare editor. A
// function of the editor's document.
const std::string kTypingSpot =
    "((d) => { let l = d.lineAt(Math.floor(d.length / 2)); if (!l.length && l.number > 1) l = d.line(l.number - 1); return l.to; })";

// Each keydown notes its time; the first frame after it, and the task after that frame
// (the paint is done by then), note the end: a Backspace's in __latBack, any other key's in
// __lat. Run again, it starts new lists.
const QString kLatencyProbe = QString::fromStdString(
    "(() => { window.__lat = []; window.__latBack = []; const v = window.kolvaEditorView;"
    " v.dispatch({selection: {anchor: " + kTypingSpot + "(v.state.doc)}, scrollIntoView: true});"
    " if (!window.__latProbe) { window.__latProbe = true;"
    " document.addEventListener('keydown', (e) => { const s = performance.now();"
    " const list = e.key === 'Backspace' ? window.__latBack : window.__lat;"
    " requestAnimationFrame(() => setTimeout(() => list.push(performance.now() - s), 0)); }, true); }"
    " v.focus(); return 1; })()");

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

std::vector<double> s_latencies(QWebEngineView* view, const char* list = "window.__lat")
{
    std::vector<double> ms;
    for (const QVariant& value : s_run(view, list).toList())
        ms.push_back(value.toDouble());
    std::sort(ms.begin(), ms.end());
    return ms;
}

double s_median(const std::vector<double>& ms) { return ms[ms.size() / 2]; }
double s_p95(const std::vector<double>& ms) { return ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]; }
double s_ratio(double value, double floor) { return value / std::max(0.001, floor); }

std::vector<double> s_sorted(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

// The typing benchmarks' arguments: the manuscript's size in KB, and (the key-to-paint ones)
// the ms between keys.
int s_sizeKb(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
int s_intervalMs(const benchmark::State& state) { return static_cast<int>(state.range(1)); }

void s_setSizeCounters(benchmark::State& state, const KolvaSizedManuscript& m)
{
    state.counters["bytes"] = static_cast<double>(m.text.size());
    state.counters["chars"] = static_cast<double>(m.count);
    state.counters["cpus"] = s_cpus();
}

// Opens the manuscript in the page and the same text in the bare editor. Saved first when
// the page holds it unsaved (typed into by an earlier run), so that no autosave falls among
// the timed keys: a run takes less than the autosave's minute. False (the run skipped) when
// either editor never took its text.
bool s_openBoth(benchmark::State& state, Fixture& f, uint32_t manuscript, const std::string& text)
{
    if (!f.open(manuscript, text)) {
        state.SkipWithError("the manuscript never opened");
        return false;
    }
    const QString stateScript = QStringLiteral("document.getElementById('editor-save-state').textContent");
    if (f.page(stateScript.toStdString()).toString() != QStringLiteral("保存済み")) {
        f.page("(() => { window.kolvaEditorView.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 's', code: 'KeyS',"
               " ctrlKey: true, bubbles: true, cancelable: true})); return 1; })()");
        if (!s_pumpUntil([&] { return f.page(stateScript.toStdString()).toString() == QStringLiteral("保存済み"); }, 60000)) {
            state.SkipWithError("the manuscript was never saved");
            return false;
        }
    }
    QWebEngineView* bare = f.bare->webView();
    const std::string literal = nlohmann::json(text).dump();
    if (s_run(bare, QString::fromStdString("window.kolvaBareOpen(" + literal + ")")).toLongLong() <= 0) {
        state.SkipWithError("the bare editor never took the text");
        return false;
    }
    return true;
}

// Opens both editors and types `warmKeys` into each: the first keys into a page cost what
// later ones do not (the lock request, code not yet optimised), so the probes start their
// lists afresh after them.
bool s_startTyping(benchmark::State& state, Fixture& f, uint32_t manuscript, const std::string& text, int warmKeys, bool erase)
{
    if (!s_openBoth(state, f, manuscript, text))
        return false;
    QWebEngineView* bare = f.bare->webView();
    const int intervalMs = s_intervalMs(state);
    s_run(f.editor->webView(), kLatencyProbe);
    s_run(bare, kLatencyProbe);
    s_typeKeys(f.editor->webView(), warmKeys, intervalMs, nullptr, erase);
    s_typeKeys(bare, warmKeys, intervalMs, nullptr, erase);
    s_run(f.editor->webView(), kLatencyProbe);
    s_run(bare, kLatencyProbe);
    return true;
}

// The timed keys: rounds of keys into the page and into the bare editor in turn, so that both
// see the same load; enough of them that the 95th percentile rests on several.
void s_typeRounds(benchmark::State& state, Fixture& f, std::vector<double>* keyAtMs, bool erase)
{
    const int intervalMs = s_intervalMs(state);
    const int rounds = 6;
    const int keys = 20;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            s_typeKeys(f.editor->webView(), keys, intervalMs, keyAtMs, erase);
            s_typeKeys(f.bare->webView(), keys, intervalMs, nullptr, erase);
        }
    }
}

// Each editor's key-to-frame times (every key's, letters and Backspaces alike) as counters,
// the page's against the bare editor's; false (the run skipped) when no key reached a page.
bool s_setLatencyCounters(benchmark::State& state, Fixture& f)
{
    std::vector<double> ms = s_latencies(f.editor->webView());
    std::vector<double> floor = s_latencies(f.bare->webView());
    const std::vector<double> back = s_latencies(f.editor->webView(), "window.__latBack");
    const std::vector<double> bareBack = s_latencies(f.bare->webView(), "window.__latBack");
    if (ms.empty() || floor.empty()) {
        state.SkipWithError("no keystroke reached a page");
        return false;
    }
    if (!back.empty() && !bareBack.empty()) {
        // A letter, and a Backspace that takes it back: the page's of each against each other.
        state.counters["letter_median_ms"] = s_median(ms);
        state.counters["back_median_ms"] = s_median(back);
        state.counters["back_p95_ms"] = s_p95(back);
        state.counters["x_letter_back_median"] = s_ratio(s_median(back), s_median(ms));
        state.counters["bare_letter_median_ms"] = s_median(floor);
        state.counters["bare_back_median_ms"] = s_median(bareBack);
        state.counters["bare_x_letter_back_median"] = s_ratio(s_median(bareBack), s_median(floor));
        ms = s_sorted([&] { auto all = ms; all.insert(all.end(), back.begin(), back.end()); return all; }());
        floor = s_sorted([&] { auto all = floor; all.insert(all.end(), bareBack.begin(), bareBack.end()); return all; }());
    }
    state.counters["keys"] = static_cast<double>(ms.size());
    state.counters["median_ms"] = s_median(ms);
    state.counters["p95_ms"] = s_p95(ms);
    state.counters["bare_keys"] = static_cast<double>(floor.size());
    state.counters["bare_median_ms"] = s_median(floor);
    state.counters["bare_p95_ms"] = s_p95(floor);
    state.counters["x_bare_median"] = s_ratio(s_median(ms), s_median(floor));
    state.counters["x_bare_p95"] = s_ratio(s_p95(ms), s_p95(floor));
    return true;
}

void BM_TypingToPaint(benchmark::State& state)
{
    Fixture& f = s_fixture();
    const KolvaSizedManuscript& m = f.ofSize(s_sizeKb(state));
    if (!s_startTyping(state, f, m.typed, m.text, 5, false))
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
    s_setSizeCounters(state, m);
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

// The manuscript sizes the typing benchmarks take, in KB.
const std::vector<int64_t> kSizesKb = {10, 2048, 6144};

BENCHMARK(BM_TypingToPaint)
    ->ArgNames({"kb", "ms"})
    ->ArgsProduct({kSizesKb, {150, 50}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_TypeAndEraseToPaint(benchmark::State& state)
{
    Fixture& f = s_fixture();
    // The manuscript nothing was typed into: the page holds it as stored.
    const KolvaSizedManuscript& m = f.ofSize(s_sizeKb(state));
    if (!s_startTyping(state, f, m.erased, m.text, 6, true))
        return;
    s_typeRounds(state, f, nullptr, true);
    if (!s_setLatencyCounters(state, f))
        return;
    s_setSizeCounters(state, m);
    state.counters["clean"] =
        f.page("document.getElementById('editor-save-state').textContent").toString() == QStringLiteral("保存済み") ? 1 : 0;
}
BENCHMARK(BM_TypeAndEraseToPaint)
    ->ArgNames({"kb", "ms"})
    ->ArgsProduct({kSizesKb, {150, 50}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Per key, in microseconds: the median over batches of `keys` transactions typed in one task at
// the typing spot, a letter each, or (erase) a letter and its deletion in turn.
const QString kKeyWorkProbe = QString::fromStdString(
    "((keys, batches, erase) => { const v = window.kolvaEditorView; const out = [];"
    " for (let b = 0; b < batches; b += 1) {"
    "   const at = " + kTypingSpot + "(v.state.doc); const start = performance.now();"
    "   for (let k = 0; k < keys; k += 1) {"
    "     if (erase && k % 2 === 1) v.dispatch({changes: {from: at, to: at + 1}, selection: {anchor: at}, userEvent: 'delete.backward'});"
    "     else v.dispatch({changes: {from: at, insert: 'a'}, selection: {anchor: at + 1}, userEvent: 'input.type'}); }"
    "   out.push((performance.now() - start) * 1000 / keys);"
    "   if (!erase) v.dispatch({changes: {from: at, to: at + keys}, selection: {anchor: at}, userEvent: 'delete.backward'}); }"
    " out.sort((a, b) => a - b); return out[Math.floor(out.length / 2)]; })");

void BM_KeyWork(benchmark::State& state)
{
    Fixture& f = s_fixture();
    // The manuscript nothing was typed into, or was typed and erased again.
    const KolvaSizedManuscript& m = f.ofSize(s_sizeKb(state));
    if (!s_openBoth(state, f, m.erased, m.text))
        return;
    QWebEngineView* bare = f.bare->webView();
    const auto work = [&](QWebEngineView* view, bool erase) {
        return s_run(view, kKeyWorkProbe + (erase ? "(50, 20, true)" : "(50, 20, false)")).toDouble();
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
    s_setSizeCounters(state, m);
    state.counters["type_us"] = type;
    state.counters["erase_us"] = erase;
    state.counters["bare_type_us"] = bareType;
    state.counters["bare_erase_us"] = bareErase;
    state.counters["x_bare_type"] = s_ratio(type, bareType);
    state.counters["x_bare_erase"] = s_ratio(erase, bareErase);
    state.counters["x_type_erase"] = s_ratio(erase, type);
}
BENCHMARK(BM_KeyWork)->ArgName("kb")->ArgsProduct({kSizesKb})->Unit(benchmark::kMillisecond)->Iterations(1);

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
