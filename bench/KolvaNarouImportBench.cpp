// The Narou import of 2,000 episode files (2 M characters) into a vault, against the sqlite3
// tool inserting the same rows into the same vault (its triggers filling the full-text
// index) in one transaction. Targets: the import takes at most twice the tool's time, and
// the vault sees exactly one COMMIT for the whole import (the "commits" counter).
#include "io/import/KolvaNarouTextImporter.h"

#include "store/KolvaSessionTestSupport.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp takes the environment explicitly; passing this one lets the tool be found on the
// same PATH the benchmark runs with.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;
// 2,000 files of 1,000 characters give the 2 M characters; the body loop below assumes this is a
// multiple of 50.
constexpr int kBodyChars = 1000;

fs::path s_makeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void s_write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs the sqlite3 tool on the database with one command, its output to a file (or nowhere).
void s_runSqlite3(const fs::path& database, const std::string& command, const fs::path& output)
{
    // The file actions redirect only standard output; standard error stays on the benchmark's own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty output path sends the tool's output to /dev/null.
    const std::string out = output.empty() ? std::string("/dev/null") : output.string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string tool = "sqlite3";
    std::string db = database.string();
    // argv needs writable char pointers, hence the local copies of the tool name, path and
    // command.
    std::string cmd = command;
    char* argv[] = {tool.data(), db.data(), cmd.data(), nullptr};
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw std::runtime_error("sqlite3 could not be started");
    int status = 0;
    waitpid(pid, &status, 0);
    // A start failure, a signal or a non-zero exit each throw, naming the command for the last
    // two.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("sqlite3 failed: " + command);
}

// The same with several lines of commands (dot commands included), read from a file.
void s_runSqlite3Script(const fs::path& database, const std::string& text, const fs::path& output)
{
    // The script is written beside the output file, with ".cmd" added to its name.
    const fs::path script = output.string() + ".cmd";
    s_write(script, text + "\n");
    // Going through .read lets the script carry dot commands, which a single command argument
    // would not.
    s_runSqlite3(database, ".read " + script.string(), output);
}

// 2,000 one-episode works of 1,000 characters each; a closed empty vault; and the SQL that
// inserts what the import adds, taken from one import as the tool sees it.
struct Fixture {
    fs::path dir;
    fs::path source;
    fs::path emptyVault;
    fs::path insertScript;

    Fixture()
    {
        dir = s_makeTempDir();
        source = dir / "source";
        fs::create_directory(source);
        const std::u16string text = u"吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗い"
                                    u"じめじめした所でニャーニャー泣いていた事だけは記憶している。";
        for (int i = 0; i < kFiles; ++i) {
            // Twenty lines of fifty characters, each file starting elsewhere in the text.
            std::string body;
            for (int l = 0; l < kBodyChars / 50; ++l) {
                std::u16string line;
                for (int c = 0; c < 50; ++c)
                    line.push_back(text[(i * 7 + l * 13 + c) % text.size()]);
                body += s_wstringToU8(line) + "\n";
            }
            char name[32];
            std::snprintf(name, sizeof name, "話%04d.txt", i);
            // Each file holds one work with one episode, marked by the title, episode-title and
            // body headings.
            s_write(source / name, "【タイトル】\n作品" + std::to_string(i) + "\n【エピソードタイトル】\n第" +
                                       std::to_string(i) + "話\n【本文】\n" + body);
        }
        emptyVault = dir / "empty";
        fs::create_directory(emptyVault);
        // Opening and at once closing a session lays down an empty vault that every later copy
        // starts from.
        KolvaWorkspaceSession::open(emptyVault, "Sorvandel").reset();

        const fs::path imported = copyVault("oracle");
        {
            auto session = KolvaWorkspaceSession::open(imported, "Sorvandel");
            KolvaNarouTextImporter::importFolder(session.get(), source, nullptr);
        }
        const fs::path db = kolva_test::databaseOf(imported);
        const fs::path before = kolva_test::databaseOf(emptyVault);
        const fs::path nodes = dir / "nodes.sql";
        const fs::path documents = dir / "documents.sql";
        const fs::path updates = dir / "updates.sql";
        // The insert mode prints each row as an INSERT INTO nodes statement; the attached empty
        // vault keeps only rows the import added.
        s_runSqlite3Script(db, ".mode insert nodes\nATTACH '" + before.string() +
                             "' AS pre;\nSELECT * FROM nodes WHERE nodeId NOT IN (SELECT nodeId FROM pre.nodes);",
                     nodes);
        s_runSqlite3Script(db, ".mode insert documents\nATTACH '" + before.string() +
                             "' AS pre;\nSELECT * FROM documents WHERE nodeId NOT IN (SELECT nodeId FROM pre.documents);",
                     documents);
        // Rows the empty vault already had are not inserted again; where their children column
        // changed, a quoted UPDATE statement is written instead.
        s_runSqlite3Script(db, ".mode list\nATTACH '" + before.string() +
                             "' AS pre;\nSELECT 'UPDATE nodes SET children = ' || quote(n.children) || "
                             "' WHERE nodeId = ' || quote(n.nodeId) || ';' FROM nodes n JOIN pre.nodes p "
                             "USING (nodeId) WHERE n.children != p.children;",
                     updates);
        insertScript = dir / "insert.sql";
        std::ofstream script(insertScript, std::ios::binary);
        // BEGIN IMMEDIATE and the closing COMMIT put every insert and update in one transaction,
        // matching the one COMMIT the import is held to.
        script << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = ON;\nBEGIN IMMEDIATE;\n";
        for (const fs::path& part : {nodes, documents, updates}) {
            std::ifstream in(part, std::ios::binary);
            script << in.rdbuf();
        }
        script << "COMMIT;\n";
        script.close();

        // The script must give the tool the rows the import made.
        const fs::path check = kolva_test::databaseOf(copyVault("check"));
        // Replaying the script on a fresh copy and comparing node count, document count and total
        // body length with the import's database checks the script before either benchmark runs.
        s_runSqlite3(check, ".read " + insertScript.string(), {});
        const std::string counts = "SELECT (SELECT count(*) FROM nodes) || ' ' || (SELECT count(*) FROM documents) || "
                                   "' ' || (SELECT sum(length(body)) FROM documents);";
        s_runSqlite3Script(db, counts, dir / "oracle.count");
        s_runSqlite3Script(check, counts, dir / "check.count");
        std::ifstream a(dir / "oracle.count"), b(dir / "check.count");
        const std::string expected((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
        const std::string got((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
        // An empty result also throws, since matching empty outputs would prove nothing.
        if (expected != got || expected.empty())
            throw std::runtime_error("the insert script does not rebuild the import: " + expected + " / " + got);
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path copyVault(const std::string& name) const
    {
        const fs::path target = dir / name;
        // Removing first lets the same name be reused, each call giving an exact copy of the empty
        // vault.
        fs::remove_all(target);
        fs::copy(emptyVault, target, fs::copy_options::recursive);
        return target;
    }
};

Fixture& s_fixture()
{
    // Built on first call and shared by both benchmarks, so the source files, the import and the
    // script check run once, outside any timed loop.
    static Fixture fixture;
    return fixture;
}

void BM_NarouImport(benchmark::State& state)
{
    Fixture& fixture = s_fixture();
    size_t commits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path vault = fixture.copyVault("run");
        auto session = KolvaWorkspaceSession::open(vault, "Sorvandel");
        // The trace is attached before the import so it sees every statement the import sends; the
        // commits counter keeps the last iteration's count.
        kolva_test::SqlTrace trace(session->vault()->connection());
        state.ResumeTiming();
        KolvaNarouTextImporter::importFolder(session.get(), fixture.source, nullptr);
        state.PauseTiming();
        commits = trace.count("COMMIT;");
        // Closing the session stays untimed.
        session.reset();
        state.ResumeTiming();
    }
    state.counters["commits"] = static_cast<double>(commits);
    state.counters["files"] = kFiles;
}
// Real time is needed because the tool does its work in a child process, whose time this process's
// CPU time would not include.
BENCHMARK(BM_NarouImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sqlite3InsertsTheSameRows(benchmark::State& state)
{
    Fixture& fixture = s_fixture();
    for (auto _ : state) {
        state.PauseTiming();
        // Only the tool's run is timed, its process start included.
        const fs::path database = kolva_test::databaseOf(fixture.copyVault("tool"));
        state.ResumeTiming();
        s_runSqlite3(database, ".read " + fixture.insertScript.string(), {});
    }
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_Sqlite3InsertsTheSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
