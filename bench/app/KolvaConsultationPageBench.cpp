// One reply piece on a consultation page that shows 500 messages: from the host's post of
// "consultation:turn-delta" until the page shows the piece (polled from the host, so the
// figure includes the message channel both ways). The floor beside it: markdown-it alone
// rendering the same 500 messages in Node, what a page that parsed every reply again on
// each piece would pay at least. Target: 50 ms, within 3 times the floor.
#include "KolvaApp.h"
#include "KolvaAppBenchMain.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef SORVANDEL_SOURCE_DIR
#error "SORVANDEL_SOURCE_DIR must name the checkout (for app/web/node_modules)"
#endif

using nlohmann::json;

namespace {

// The consultation page behind a host that only takes "ready".
class KolvaConsultationBenchHost : public KolvaWebViewBase {
public:
    KolvaConsultationBenchHost(KolvaApp* app, QWidget* parent)
        : KolvaWebViewBase(app, parent, "consultation-bench", "consultation")
    {
    }

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        if (text == "ready" && !isPageReady())
            reportReady();
    }
};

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

std::string s_run(QWebEnginePage* page, const QString& script)
{
    bool done = false;
    QString value;
    page->runJavaScript(script, [&](const QVariant& result) {
        value = result.toString();
        done = true;
    });
    s_waitFor([&] { return done; }, 10000);
    return value.toStdString();
}

// A reply of the kind agents write: a heading, a list, emphasis, code and a paragraph.
std::string s_reply(int n)
{
    return "## 第" + std::to_string(n) + "話の感想\n\n- 冒頭の描写が**印象的**です。\n- 会話の`テンポ`が良い。\n- 終盤の展開に"
           "もう一押しほしい。\n\n> 「それでも行く」と彼女は言った。\n\n全体として、場面の切り替えが自然で読みやすい原稿です。"
           "次の話では伏線の回収を意識するとよいでしょう。\n";
}

json s_history(int count)
{
    json messages = json::array();
    for (int i = 0; i < count; ++i) {
        const bool user = i % 2 == 0;
        messages.push_back({{"role", user ? "user" : "assistant"},
                            {"message", user ? "第" + std::to_string(i) + "話について感想をください。" : s_reply(i)},
                            {"utcTimestamp", 1700000000 + i},
                            {"metadata", json::object()}});
    }
    return {{"type", "consultation:history"}, {"selectedProvider", "codex"}, {"activeThreadId", ""}, {"threads", json::array()},
            {"messages", messages}};
}

// Milliseconds markdown-it needs in Node for the texts (the best of five runs).
double s_nodeFloorMs(const json& history)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("sorvandel-consultation-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    json texts = json::array();
    for (const json& m : history["messages"])
        if (m["role"] == "assistant")
            texts.push_back(m["message"]);
    std::ofstream(dir / "texts.json") << texts.dump();
    std::ofstream(dir / "floor.mjs")
        << "import fs from 'node:fs';\n"
        << "import { createRequire } from 'node:module';\n"
        << "const MarkdownIt = createRequire('" << SORVANDEL_SOURCE_DIR << "/app/web/package.json')('markdown-it');\n"
        << "const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));\n"
        << "const md = new MarkdownIt({ html: false, linkify: false, typographer: false });\n"
        << "md.validateLink = () => false;\n"
        << "for (const t of texts) md.render(t);\n"
        << "let best = Infinity;\n"
        << "for (let r = 0; r < 5; r++) { const s = process.hrtime.bigint(); for (const t of texts) md.render(t);"
        << " best = Math.min(best, Number(process.hrtime.bigint() - s) / 1e6); }\n"
        << "console.log(best);\n";
    QProcess node;
    node.start("node", {QString::fromStdString((dir / "floor.mjs").string()), QString::fromStdString((dir / "texts.json").string())});
    const bool finished = node.waitForFinished(60000);
    const double ms = finished ? node.readAllStandardOutput().trimmed().toDouble() : -1.0;
    std::error_code error;
    fs::remove_all(dir, error);
    return ms;
}

double s_percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double s_median(std::vector<double> values)
{
    return s_percentile(std::move(values), 0.5);
}

void BM_TurnDeltaRedrawWith500Messages(benchmark::State& state)
{
    auto app = KolvaApp::create();
    auto frame = std::make_unique<QWidget>();
    frame->resize(600, 900);
    auto* host = new KolvaConsultationBenchHost(app.get(), frame.get());
    host->setGeometry(0, 0, 600, 900);
    frame->show();
    host->setupWebView();
    if (!s_waitFor([&] { return host->isPageReady(); }, 60000)) {
        state.SkipWithError("the consultation page never became ready");
        return;
    }
    QWebEnginePage* page = host->webView()->page();
    const json history = s_history(static_cast<int>(state.range(0)));
    host->_postWebJsonMessage(history);
    if (!s_waitFor([&] { return s_run(page, "String(document.querySelectorAll('#messages article').length)") ==
                                std::to_string(state.range(0)); },
                   60000)) {
        state.SkipWithError("the history never showed");
        return;
    }
    // The page's own time per piece: from the message event's creation until the page's
    // handler returned (a listener added after the page's runs after it), without the channel.
    s_run(page, "window.__pieceMs = []; window.chrome.webview.addEventListener('message', (e) => {"
                " if (String(e.data).includes('turn-delta')) window.__pieceMs.push(performance.now() - e.timeStamp); }); ''");
    // The reply being written, after the last of the shown messages.
    host->_postWebJsonMessage({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "返答 "}});

    // The floor is measured between groups of redraws, so it sees the load they see; the
    // host's poll of the page (one script round trip) is timed beside them, as part of
    // every redraw's figure.
    std::vector<double> floors;
    std::vector<double> redraws;
    std::vector<double> polls;
    int piece = 0;
    for (auto _ : state) {
        if (piece % 10 == 0) {
            floors.push_back(s_nodeFloorMs(history));
            const auto pollStart = std::chrono::steady_clock::now();
            s_run(page, "'1'");
            polls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pollStart).count());
        }
        const std::string marker = "片" + std::to_string(++piece);
        const auto start = std::chrono::steady_clock::now();
        host->_postWebJsonMessage({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", marker}});
        const bool shown = s_waitFor(
            [&] {
                return s_run(page, QString::fromStdString("String(document.querySelector('#messages .message.streaming"
                                                          " .message-body').textContent.trimEnd().endsWith('" +
                                                          marker + "'))")) == "true";
            },
            10000);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!shown) {
            state.SkipWithError("a reply piece never showed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        redraws.push_back(elapsed.count() * 1000.0);
    }
    std::vector<double> pageMs;
    for (const json& ms : json::parse(s_run(page, "JSON.stringify(window.__pieceMs)"), nullptr, false))
        if (ms.is_number())
            pageMs.push_back(ms.get<double>());
    state.counters["page_handling_p50_ms"] = s_median(pageMs);
    state.counters["page_handling_p95_ms"] = s_percentile(pageMs, 0.95);
    const double floorMs = s_median(floors);
    state.counters["nodeFloorMs"] = floorMs;
    state.counters["redraw_p50_ms"] = s_median(redraws);
    state.counters["redraw_p95_ms"] = s_percentile(redraws, 0.95);
    state.counters["poll_round_trip_ms"] = s_median(polls);
    state.counters["p50_over_floor"] = floorMs > 0 ? s_median(redraws) / floorMs : 0;
    delete host;
}
BENCHMARK(BM_TurnDeltaRedrawWith500Messages)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
