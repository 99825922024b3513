// Vaults from the launcher:
//   - cold start to the launcher shown: the real program started as a new process with fresh
//     settings folders, timed until it shows its main window (target: 5 s or less on 2 cores);
//   - cold start with the last vault (100,000 nodes) opened at start against the same start
//     with no vault, alternating (target: 1.1 times or less);
//   - scripts/run.sh on an up-to-date tree against the program started directly (target: 1.2
//     times or less);
//   - open of a 100,000-node vault from the launcher to the workspace shown, in one running
//     program whose pages are ready (target: 2 s or less);
//   - cold start with a 50 MB settings.json, recent.json, recent-folder.json or
//     launcher_bounds.json (a hand edit gone wrong), against a clean start, and with a 50 MB
//     notice-at-next-start.txt against a start with a short notice (both timed until the
//     notice's box opens), alternating: such a file is set aside unread (of the notice only its
//     beginning is read and shown), so the start takes the clean start's time plus a moment
//     (target: 1.1 times or less).
// Run it on two cores to see the target machine: taskset -c 0,1 build/bench/KolvaLauncherBench
#include "KolvaAppBenchMain.h"
#include "KolvaAppBenchSupport.h"
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaWebViewBase.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "support/KolvaTestTempDir.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 20000;
constexpr uint32_t kFolderSize = 100;

// Settings folders of their own for one start of the program; removed with the object.
struct KolvaBenchHome {
    fs::path root = s_makeBenchTempDir();
    KolvaBenchHome()
    {
        for (const char* sub : {"config", "data", "cache", "runtime"})
            fs::create_directories(root / sub);
        fs::permissions(root / "runtime", fs::perms::owner_all);
    }
    ~KolvaBenchHome()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The program's own settings folder, where it keeps settings.json and recent.json.
    fs::path dataFolder() const { return root / "config" / "Sorvandel"; }
    // This process's environment with the home's folders in place of the user's.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((root / "cache").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));
        return environment;
    }
};

// The program's line when its main window shows, and when the notice kept from the last run
// is about to be shown (after the window).
constexpr const char* kMainWindowShownLine = "WebView2 Ready!!";
constexpr const char* kStartNoticeShownLine = "notice of the last run shown";

// Starts the real program as a new process with the home's folders and times it until it
// shows its main window (or prints the line given); -1 when it never does. The program is then
// asked to end the way a session ends, so a vault it opened is closed cleanly for the next start.
double s_timeStartToMainWindow(const KolvaBenchHome& home, const QString& program = QStringLiteral(SORVANDEL_APP_BINARY),
                               const QStringList& arguments = {}, const char* shownLine = kMainWindowShownLine)
{
    QProcessEnvironment environment = home.environment();
    environment.remove("QT_QPA_PLATFORM");
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    QByteArray output;
    bool shown = false;
    while (!shown && clock.elapsed() < 60000 && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(20);
        output += child.readAll();
        shown = output.contains(shownLine);
    }
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    child.terminate();
    if (!child.waitForFinished(20000)) {
        child.kill();
        child.waitForFinished(10000);
    }
    return shown ? ms : -1;
}

double s_median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The floor: the cold start of two bare page views in a program of their own (the
// two-page benchmark), with this process's engine flags; -1 when it fails.
double s_timeTwoPageFloor(const KolvaBenchHome& home)
{
    QProcess floor;
    floor.setProcessEnvironment(home.environment());
    floor.setProcessChannelMode(QProcess::SeparateChannels);
    floor.setStandardErrorFile(QProcess::nullDevice());
    floor.start(QCoreApplication::applicationDirPath() + "/KolvaWebViewReadyBench",
                {"--benchmark_filter=BM_AllPagesReady", "--benchmark_format=json"});
    if (!floor.waitForFinished(120000) || floor.exitCode() != 0)
        return -1;
    try {
        const nlohmann::json report = nlohmann::json::parse(floor.readAllStandardOutput().toStdString());
        return report.at("benchmarks").at(0).at("cold_start_ms").get<double>();
    } catch (const std::exception&) {
        return -1;
    }
}

void BM_ColdStartToLauncherShown(benchmark::State& state)
{
    for (auto _ : state) {
        const KolvaBenchHome home;
        const double ms = s_timeStartToMainWindow(home);
        if (ms < 0) {
            state.SkipWithError("the launcher was never shown");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_ColdStartToLauncherShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Start to the main window with the last vault (100,000 nodes) opened at start, against the
// same start with no vault, in alternating rounds so both sides see the same machine. Its
// figure: the ratio of the medians (target: 1.1 or less); beside it the ratio to the cold
// start of two bare page views, run in the same rounds with the same engine flags.
void BM_ColdStartWithLastVault(benchmark::State& state)
{
    const KolvaBenchLargeVault large(kNodes, kDocuments, kFolderSize);
    const fs::path& vault = large.folder;
    const KolvaBenchHome bare;
    const KolvaBenchHome withVault;
    fs::create_directories(withVault.dataFolder());
    s_writeTextFile(withVault.dataFolder() / "settings.json", R"({"kolva.launcher.openLastVaultOnStartup":"true"})");
    s_writeTextFile(withVault.dataFolder() / "recent.json", nlohmann::json::array({vault.string()}).dump());
    std::vector<double> bareTimes;
    std::vector<double> vaultTimes;
    std::vector<double> floorTimes;
    for (auto _ : state) {
        const double floorMs = s_timeTwoPageFloor(bare);
        const double bareMs = s_timeStartToMainWindow(bare);
        const double vaultMs = s_timeStartToMainWindow(withVault);
        if (floorMs < 0 || bareMs < 0 || vaultMs < 0) {
            state.SkipWithError("the main window was never shown");
            break;
        }
        floorTimes.push_back(floorMs);
        bareTimes.push_back(bareMs);
        vaultTimes.push_back(vaultMs);
        state.SetIterationTime(vaultMs / 1000.0);
    }
    if (!bareTimes.empty()) {
        state.counters["no_vault_ms"] = s_median(bareTimes);
        state.counters["with_vault_ms"] = s_median(vaultTimes);
        state.counters["ratio"] = s_median(vaultTimes) / s_median(bareTimes);
        state.counters["floor_ms"] = s_median(floorTimes);
        state.counters["ratio_to_floor"] = s_median(vaultTimes) / s_median(floorTimes);
    }
}
BENCHMARK(BM_ColdStartWithLastVault)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The start script on an up-to-date tree against starting the program directly, in
// alternating rounds (target: 1.2 times or less). The script builds into the checkout's own
// build folder, so it measures only when this benchmark belongs to that build; an untimed
// first run brings the script's stamps up to date.
void BM_RunScriptStart(benchmark::State& state)
{
    const fs::path source = SORVANDEL_SOURCE_DIR;
    std::error_code ec;
    if (!fs::equivalent(source / "build" / "sorvandel", SORVANDEL_APP_BINARY, ec)) {
        state.SkipWithError("the program is not the one scripts/run.sh builds (build/ of the checkout)");
        return;
    }
    const QString script = QString::fromStdString((source / "scripts" / "run.sh").string());
    const KolvaBenchHome home;
    if (s_timeStartToMainWindow(home, "bash", {script}) < 0) {
        state.SkipWithError("scripts/run.sh never showed the main window");
        return;
    }
    std::vector<double> direct;
    std::vector<double> scripted;
    for (auto _ : state) {
        const double directMs = s_timeStartToMainWindow(home);
        const double scriptMs = s_timeStartToMainWindow(home, "bash", {script});
        if (directMs < 0 || scriptMs < 0) {
            state.SkipWithError("the main window was never shown");
            return;
        }
        direct.push_back(directMs);
        scripted.push_back(scriptMs);
        state.SetIterationTime(scriptMs / 1000.0);
    }
    state.counters["direct_ms"] = s_median(direct);
    state.counters["run_sh_ms"] = s_median(scripted);
    state.counters["ratio"] = s_median(scripted) / s_median(direct);
}
BENCHMARK(BM_RunScriptStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// A settings object of string members, or a recent list of vault entries, of about `bytes`.
std::string s_largeSettingsText(size_t bytes)
{
    std::string text = R"({"kolva.launcher.openLastVaultOnStartup": "false")";
    for (size_t n = 0; text.size() < bytes; ++n)
        text += ",\n    \"kolva.hand.edit." + std::to_string(n) + "\": \"" + std::string(80, 'x') + "\"";
    return text + "\n}";
}

// Writes prefix and makes the file `bytes` long without writing the rest (sparse, at once).
void s_writeSparseFile(const fs::path& file, const std::string& prefix, size_t bytes)
{
    s_writeTextFile(file, prefix);
    fs::resize_file(file, bytes);
}

std::string s_largeRecentText(size_t bytes)
{
    std::string text = "[";
    for (size_t n = 0; text.size() < bytes; ++n)
        text += std::string(n ? "," : "") + "\n    {\"path\": \"/nowhere/" + std::to_string(n) + "\", \"name\": \"" +
                std::string(60, 'x') + "\"}";
    return text + "\n]";
}

// Start to the main window with a 50 MB settings.json, recent.json, recent-folder.json or
// launcher_bounds.json, against a clean start; and to the notice's box with a 50 MB
// notice-at-next-start.txt, against a start with a short notice: in alternating rounds on fresh
// settings folders (each start sets its large file aside). The large files are sparse, made at
// once. Figures: the medians and their ratios to the clean start (the notice: to the short one).
void BM_ColdStartWithLargeSettingsFiles(benchmark::State& state)
{
    constexpr size_t kBytes = 50u * 1024 * 1024;
    const std::string settings = s_largeSettingsText(kBytes);
    const std::string recent = s_largeRecentText(kBytes);
    const struct Large {
        const char* counter;
        const char* file;
        std::function<void(const fs::path&)> make;
    } larges[] = {
        {"settings_50mb_ms", "settings.json", [&](const fs::path& f) { s_writeTextFile(f, settings); }},
        {"recent_50mb_ms", "recent.json", [&](const fs::path& f) { s_writeTextFile(f, recent); }},
        {"recent_folder_50mb_ms", "recent-folder.json", [](const fs::path& f) { s_writeSparseFile(f, R"({"path": ")", kBytes); }},
        {"bounds_50mb_ms", "launcher_bounds.json", [](const fs::path& f) { s_writeSparseFile(f, R"({"bounds": ")", kBytes); }},
    };
    const std::string notice = "「第一話」の名前を「第一話改」に変更できませんでした。";
    std::vector<double> clean;
    std::vector<std::vector<double>> large(std::size(larges));
    std::vector<double> shortNotice;
    std::vector<double> largeNotice;
    for (auto _ : state) {
        const KolvaBenchHome bare;
        const double cleanMs = s_timeStartToMainWindow(bare);
        std::vector<double> round;
        for (const Large& l : larges) {
            const KolvaBenchHome home;
            fs::create_directories(home.dataFolder());
            l.make(home.dataFolder() / l.file);
            const double ms = s_timeStartToMainWindow(home);
            if (!fs::exists(home.dataFolder() / (std::string(l.file) + ".bad"))) {
                state.SkipWithError("a large file was not set aside");
                return;
            }
            round.push_back(ms);
        }
        const KolvaBenchHome withShortNotice;
        const KolvaBenchHome withLargeNotice;
        for (const KolvaBenchHome* home : {&withShortNotice, &withLargeNotice})
            fs::create_directories(home->dataFolder());
        s_writeTextFile(withShortNotice.dataFolder() / "notice-at-next-start.txt", notice);
        s_writeSparseFile(withLargeNotice.dataFolder() / "notice-at-next-start.txt", notice, kBytes);
        const double shortMs = s_timeStartToMainWindow(withShortNotice, QStringLiteral(SORVANDEL_APP_BINARY), {},
                                                       kStartNoticeShownLine);
        const double largeMs = s_timeStartToMainWindow(withLargeNotice, QStringLiteral(SORVANDEL_APP_BINARY), {},
                                                       kStartNoticeShownLine);
        if (cleanMs < 0 || shortMs < 0 || largeMs < 0 || std::ranges::any_of(round, [](double ms) { return ms < 0; })) {
            state.SkipWithError("the main window or the notice was never shown");
            break;
        }
        if (!fs::exists(withLargeNotice.dataFolder() / "notice-at-next-start.txt.bad")) {
            state.SkipWithError("the large notice was not set aside");
            break;
        }
        clean.push_back(cleanMs);
        for (size_t n = 0; n < round.size(); ++n)
            large[n].push_back(round[n]);
        shortNotice.push_back(shortMs);
        largeNotice.push_back(largeMs);
        state.SetIterationTime(round[0] / 1000.0);
    }
    if (!clean.empty()) {
        state.counters["clean_ms"] = s_median(clean);
        double worst = 0;
        for (size_t n = 0; n < std::size(larges); ++n) {
            state.counters[larges[n].counter] = s_median(large[n]);
            worst = std::max(worst, s_median(large[n]) / s_median(clean));
        }
        state.counters["settings_ratio"] = s_median(large[0]) / s_median(clean);
        state.counters["recent_ratio"] = s_median(large[1]) / s_median(clean);
        state.counters["worst_file_ratio"] = worst;
        state.counters["short_notice_ms"] = s_median(shortNotice);
        state.counters["notice_50mb_ms"] = s_median(largeNotice);
        state.counters["notice_ratio"] = s_median(largeNotice) / s_median(shortNotice);
    }
}
BENCHMARK(BM_ColdStartWithLargeSettingsFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenLargeVaultToWorkspaceShown(benchmark::State& state)
{
    const KolvaBenchLargeVault large(kNodes, kDocuments, kFolderSize);
    const fs::path& vault = large.folder;

    auto app = KolvaApp::create();
    app->initialize();
    if (!s_pumpUntil([&] { return app->mainWindowShown(); }, 60000)) {
        state.SkipWithError("the launcher was never shown");
        return;
    }
    KolvaMainFrame* frame = app->mainFrame();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        app->openVault(vault);
        if (!s_pumpUntil([&] { return app->session() && frame->isWorkspaceMode(); }, 60000)) {
            state.SkipWithError("the workspace was never shown");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        if (app->session()->outlineState()->nodeCount() < kNodes) {
            state.SkipWithError("the vault was not restored");
            return;
        }
        app->closeVault(); // the close is not timed
    }
    app.reset();
}
BENCHMARK(BM_OpenLargeVaultToWorkspaceShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return s_runWebAppBenchmarks(argc, argv);
}
