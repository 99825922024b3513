// The OPML import of many outlines under one parent against the same number in a tree, both
// with a short note each, run by turns in the same iterations so that both meet the same
// machine. Targets: the flat import costs at most 1.5 times the tree's ("flatOverTree"), and
// ten times the flat outlines cost at most twelve times the time ("tenfoldOverOne").
//
// The outline counts: 200,000 by default; SORVANDEL_BENCH_OPML_OUTLINES sets another (the
// tenfold run then compares a tenth of it with it, so 2000000 checks 200,000 against
// 2,000,000 flat outlines, which takes minutes).
#include "io/import/KolvaOpmlImporter.h"

#include "store/KolvaSessionTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path s_makeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

int64_t s_outlineCount()
{
    const char* text = std::getenv("SORVANDEL_BENCH_OPML_OUTLINES");
    const int64_t count = text ? std::atoll(text) : 200000;
    return count >= 10 ? count : 200000;
}

void s_writeOutline(std::ofstream& out, int64_t number, bool open)
{
    out << "<outline text=\"項目" << number << "\" _note=\"本文" << number << "\"" << (open ? ">\n" : "/>\n");
}

// count outlines, each with its note: all under the body, or ten under each outline
// (breadth first), a tree a handful of levels deep.
fs::path s_writeOpml(const fs::path& dir, int64_t count, bool flat)
{
    const fs::path file = dir / ((flat ? "flat-" : "tree-") + std::to_string(count) + ".opml");
    if (fs::exists(file))
        return file;
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\"><head><title>bench</title></head><body>\n";
    if (flat) {
        for (int64_t i = 0; i < count; ++i)
            s_writeOutline(out, i, false);
    } else {
        // Outline i (from 0) has the children 10i+1 ... 10i+10 below count.
        auto write = [&](auto&& self, int64_t i) -> void {
            const int64_t first = 10 * i + 1;
            if (first >= count) {
                s_writeOutline(out, i, false);
                return;
            }
            s_writeOutline(out, i, true);
            for (int64_t child = first; child < first + 10 && child < count; ++child)
                self(self, child);
            out << "</outline>\n";
        };
        write(write, 0);
    }
    out << "</body></opml>\n";
    return file;
}

struct Fixture {
    fs::path dir = s_makeTempDir();
    fs::path emptyVault;

    Fixture()
    {
        emptyVault = dir / "empty";
        fs::create_directory(emptyVault);
        KolvaWorkspaceSession::open(emptyVault, "Sorvandel").reset();
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Seconds of one import of the file into a fresh copy of the empty vault, closing it
    // included (the close writes what the import left).
    double importSeconds(const fs::path& file)
    {
        const fs::path vault = dir / "run";
        fs::remove_all(vault);
        fs::copy(emptyVault, vault, fs::copy_options::recursive);
        auto session = KolvaWorkspaceSession::open(vault, "Sorvandel");
        const auto start = std::chrono::steady_clock::now();
        KolvaOpmlImporter::importFile(session.get(), file, nullptr);
        session.reset();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

Fixture& s_fixture()
{
    static Fixture fixture;
    return fixture;
}

// The pair (a, b) imported by turns; the counters hold each side's mean and b over a.
void s_runPair(benchmark::State& state, const fs::path& a, const fs::path& b, const char* aName, const char* bName,
               const char* ratioName)
{
    Fixture& fixture = s_fixture();
    double aSeconds = 0;
    double bSeconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double first = fixture.importSeconds(a);
        const double second = fixture.importSeconds(b);
        aSeconds += first;
        bSeconds += second;
        ++runs;
        state.SetIterationTime(first + second);
    }
    state.counters[aName] = aSeconds / static_cast<double>(runs);
    state.counters[bName] = bSeconds / static_cast<double>(runs);
    state.counters[ratioName] = bSeconds / aSeconds;
}

void BM_FlatAgainstTreeImport(benchmark::State& state)
{
    Fixture& fixture = s_fixture();
    const int64_t count = s_outlineCount();
    const fs::path tree = s_writeOpml(fixture.dir, count, false);
    const fs::path flat = s_writeOpml(fixture.dir, count, true);
    s_runPair(state, tree, flat, "treeS", "flatS", "flatOverTree");
    state.counters["outlines"] = static_cast<double>(count);
}
BENCHMARK(BM_FlatAgainstTreeImport)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

void BM_FlatImportStaysLinear(benchmark::State& state)
{
    Fixture& fixture = s_fixture();
    const int64_t count = s_outlineCount();
    const fs::path tenth = s_writeOpml(fixture.dir, count / 10, true);
    const fs::path whole = s_writeOpml(fixture.dir, count, true);
    s_runPair(state, tenth, whole, "tenthS", "wholeS", "tenfoldOverOne");
    state.counters["outlines"] = static_cast<double>(count);
}
BENCHMARK(BM_FlatImportStaysLinear)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

} // namespace
