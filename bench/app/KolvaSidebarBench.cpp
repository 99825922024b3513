// The sidebar's costs over a real vault on disk:
//   - opening the settings menu with 2,000 backups in backup.json: the catalogue read and
//     every label made (target: 100 ms or less);
//   - opening the settings menu with ten backups of 500 MB, once with a sound backup.json and
//     once with a damaged one (target: the damaged within 3 times the sound: the menu lists
//     the folder without opening a backup). The ten are hard links of one real vault database
//     padded to 500 MB, so each is as large to SQLite as a backup of its own;
//   - a Markdown folder import of 200 files through the sidebar's job (worker thread,
//     progress posts, the end message and its notice dispatch) against the same importer
//     called directly (target: the job within 1.1 times the direct call).
// Each import goes into a fresh vault, so both paths write the same amount.
#include "KolvaAppBenchMain.h"

#include "KolvaApp.h"
#include "KolvaWindowMessages.h"
#include "io/import/KolvaMarkdownImporter.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaKeepAwake.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "views/sidebar/KolvaSidebarView.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QApplication>
#include <QMouseEvent>

#include <sqlite3.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Picks the folder the benchmark names; answers every question with its default.
class BenchDialogs : public IKolvaDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget*, const std::string&, const std::string&, KolvaMessageBoxStyle) override
    {
        return KolvaMessageBoxAnswer::No;
    }
    std::optional<fs::path> pickFolder(QWidget*, const fs::path&) override { return folder; }
    fs::path folder;
};

fs::path s_benchRoot()
{
    static const fs::path root = [] {
        std::string path = (fs::temp_directory_path() / "sorvandel-sidebar-bench-XXXXXX").string();
        if (!::mkdtemp(path.data()))
            std::abort();
        return fs::path(path);
    }();
    return root;
}

fs::path s_markdownFolder()
{
    static const fs::path folder = [] {
        const fs::path root = s_benchRoot() / "markdown";
        for (int chapter = 0; chapter < 10; ++chapter) {
            const fs::path dir = root / ("第" + std::to_string(chapter + 1) + "章");
            fs::create_directories(dir);
            for (int i = 0; i < 20; ++i) {
                std::ofstream file(dir / (std::to_string(i + 1) + "話.md"));
                for (int line = 0; line < 40; ++line)
                    file << "　彼女は窓の外を見た。雨はまだ止まない。「行こう」と言った。\n";
            }
        }
        return root;
    }();
    return folder;
}

// A left click at the point, as the window system delivers it.
void s_click(QWidget* widget, const QPoint& point)
{
    const QPointF local(point);
    const QPointF global(widget->mapToGlobal(point));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

std::unique_ptr<KolvaApp> s_appWithVault(const fs::path& vault)
{
    fs::remove_all(vault);
    fs::create_directories(vault);
    auto app = KolvaApp::create();
    app->installSession(KolvaWorkspaceSession::open(vault, KolvaApp::appTitle()));
    return app;
}

void BM_SettingsMenuWith2000Backups(benchmark::State& state)
{
    BenchDialogs dialogs;
    s_setDialogs(&dialogs);
    const fs::path vault = s_benchRoot() / "backups-vault";
    auto app = s_appWithVault(vault);
    fs::create_directories(s_vaultBackupsFolder(vault, KolvaApp::appTitle()));
    nlohmann::json catalog = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "backup-202601%02d-000000-%03d.db", 1 + i / 1000, i % 1000);
        catalog.push_back({{"comment", "定期"}, {"createdAt", 133'000'000'000'000'000 + i}, {"dbFile", name}});
    }
    std::ofstream(s_backupIndexPath(vault, KolvaApp::appTitle())) << catalog.dump(4);
    auto sidebar = KolvaSidebarView::createInstance(app.get(), nullptr);
    sidebar->resize(30, 800);
    size_t items = 0;
    sidebar->setMenuChooser([&](const std::vector<KolvaTreeMenuItem>& menu, const QPoint&) {
        items = menu.size();
        return 0u;
    });
    const QPoint settings =
        KolvaSidebarView::s_buttonRect(KolvaSidebarButton::Settings, sidebar->size()).center().toPoint();
    for (auto _ : state)
        s_click(sidebar.get(), settings);
    benchmark::DoNotOptimize(items);
    sidebar.reset();
    app.reset();
    s_setDialogs(nullptr);
}
BENCHMARK(BM_SettingsMenuWith2000Backups)->Unit(benchmark::kMillisecond);

// One vault database of 500 MB, made once: a vault's schema and root nodes, and a padding table
// whose zeros SQLite writes out, so that a judgement of the file reads 500 MB.
fs::path s_largeVaultDatabase()
{
    static const fs::path path = [] {
        const fs::path source = s_benchRoot() / "large-source";
        fs::create_directories(source);
        KolvaWorkspaceSession::open(source, KolvaApp::appTitle()).reset();
        const fs::path database = s_vaultDatabasePath(source, KolvaApp::appTitle());
        sqlite3* db = nullptr;
        if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "pragma journal_mode = delete; create table pad(b); insert into pad values(zeroblob(524288000));",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(db);
        return database;
    }();
    return path;
}

// The settings menu of a vault with ten backups of 500 MB; argument 0: a sound backup.json,
// 1: the same catalogue cut short after its last entry (damaged, every comment still reads).
void BM_SettingsMenuWith10LargeBackups(benchmark::State& state)
{
    const bool damaged = state.range(0) != 0;
    BenchDialogs dialogs;
    s_setDialogs(&dialogs);
    const fs::path vault = s_benchRoot() / "large-backups-vault";
    auto app = s_appWithVault(vault);
    const fs::path backups = s_vaultBackupsFolder(vault, KolvaApp::appTitle());
    fs::create_directories(backups);
    nlohmann::json catalog = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "backup-20260101-0000%02d-000.db", i);
        fs::create_hard_link(s_largeVaultDatabase(), backups / name);
        catalog.push_back({{"comment", "定期"}, {"createdAt", 133'000'000'000'000'000 + i}, {"dbFile", name}});
    }
    std::string text = catalog.dump(4);
    if (damaged)
        text.pop_back(); // the closing bracket
    std::ofstream(s_backupIndexPath(vault, KolvaApp::appTitle())) << text;
    auto sidebar = KolvaSidebarView::createInstance(app.get(), nullptr);
    sidebar->resize(30, 800);
    size_t backupItems = 0;
    sidebar->setMenuChooser([&](const std::vector<KolvaTreeMenuItem>& menu, const QPoint&) {
        backupItems = 0;
        for (const KolvaTreeMenuItem& item : menu)
            backupItems += item.children.size();
        return 0u;
    });
    const QPoint settings =
        KolvaSidebarView::s_buttonRect(KolvaSidebarButton::Settings, sidebar->size()).center().toPoint();
    for (auto _ : state)
        s_click(sidebar.get(), settings);
    if (backupItems != 20) // ten to restore, ten to delete
        state.SkipWithError("the menu does not list the ten backups");
    sidebar.reset();
    app.reset();
    s_setDialogs(nullptr);
}
BENCHMARK(BM_SettingsMenuWith10LargeBackups)->ArgName("damaged")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MarkdownImportDirect(benchmark::State& state)
{
    const fs::path folder = s_markdownFolder();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto app = s_appWithVault(s_benchRoot() / ("direct-" + std::to_string(run++)));
        state.ResumeTiming();
        KolvaMarkdownImporter::importFolder(app->session(), folder, KolvaMarkdownImportOptions{}, nullptr);
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MarkdownImportDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MarkdownImportThroughTheJob(benchmark::State& state)
{
    BenchDialogs dialogs;
    dialogs.folder = s_markdownFolder();
    s_setDialogs(&dialogs);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto app = s_appWithVault(s_benchRoot() / ("job-" + std::to_string(run++)));
        auto sidebar = KolvaSidebarView::createInstance(app.get(), nullptr);
        sidebar->resize(30, 800);
        sidebar->setMenuChooser([](const std::vector<KolvaTreeMenuItem>&, const QPoint&) { return 4u; });
        const QPoint import =
            KolvaSidebarView::s_buttonRect(KolvaSidebarButton::Import, sidebar->size()).center().toPoint();
        // The folder is chosen from the menu; the options' answer starts the job.
        s_click(sidebar.get(), import);
        state.ResumeTiming();
        KolvaMessageParam options = KolvaMessageParam::make<KolvaMarkdownImportOptionsAnswer>();
        sidebar->handleMessage(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT, 0, options);
        while (sidebar->isImportRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        state.PauseTiming();
        sidebar.reset();
        app.reset();
        state.ResumeTiming();
    }
    s_setDialogs(nullptr);
}
BENCHMARK(BM_MarkdownImportThroughTheJob)->Unit(benchmark::kMillisecond)->Iterations(10);

// What keeping the machine awake costs a job (one inhibitor taken and given back).
void BM_KeepAwakeOfOneJob(benchmark::State& state)
{
    for (auto _ : state) {
        KolvaKeepAwake awake;
        benchmark::DoNotOptimize(awake.isHeld());
    }
}
BENCHMARK(BM_KeepAwakeOfOneJob)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int result = s_runWebAppBenchmarks(argc, argv);
    std::error_code error;
    fs::remove_all(s_benchRoot(), error);
    return result;
}
