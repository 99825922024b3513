// The Markdown import of a folder 2,000 levels deep holding one 4-byte file, against the
// import of an empty folder, run by turns in the same iterations. Target: the deep import's
// resident peak lies less than 10 MiB above the empty one's ("peakAboveEmptyMB").
#include "io/import/KolvaMarkdownImporter.h"

#include "KolvaBenchMemory.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr int kDepth = 2000;

fs::path s_makeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

struct Fixture {
    fs::path dir = s_makeTempDir();
    fs::path empty;
    fs::path deep;
    fs::path emptyVault;

    Fixture()
    {
        empty = dir / "empty-source";
        fs::create_directory(empty);
        // One-letter names keep the deepest path (about 4,000 bytes) under the system's limit.
        deep = dir / "d";
        std::string path = deep.string();
        for (int level = 0; level < kDepth; ++level) {
            if (level > 0)
                path += "/d";
            if (::mkdir(path.c_str(), 0700) != 0)
                throw std::runtime_error("mkdir failed at level " + std::to_string(level));
        }
        std::ofstream(path + "/a.md", std::ios::binary) << "abcd";
        emptyVault = dir / "vault";
        fs::create_directory(emptyVault);
        KolvaWorkspaceSession::open(emptyVault, "Sorvandel").reset();
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The resident peak of one import (in MB above the resident size at its start) into a
    // fresh copy of the empty vault; seconds adds its time.
    double importPeak(const fs::path& source, double& seconds)
    {
        const fs::path vault = dir / "run";
        fs::remove_all(vault);
        fs::copy(emptyVault, vault, fs::copy_options::recursive);
        auto session = KolvaWorkspaceSession::open(vault, "Sorvandel");
        const double base = s_resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        KolvaMarkdownImporter::importFolder(session.get(), source, {}, nullptr);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double peak = s_statusMegabytes("VmHWM") - base;
        session.reset();
        return peak;
    }
};

void BM_DeepMarkdownFolderPeak(benchmark::State& state)
{
    Fixture fixture;
    double emptyPeak = 0;
    double deepPeak = 0;
    for (auto _ : state) {
        double seconds = 0;
        emptyPeak = std::max(emptyPeak, fixture.importPeak(fixture.empty, seconds));
        deepPeak = std::max(deepPeak, fixture.importPeak(fixture.deep, seconds));
        state.SetIterationTime(seconds);
    }
    state.counters["emptyPeakMB"] = emptyPeak;
    state.counters["deepPeakMB"] = deepPeak;
    state.counters["peakAboveEmptyMB"] = deepPeak - emptyPeak;
    state.counters["depth"] = kDepth;
}
BENCHMARK(BM_DeepMarkdownFolderPeak)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
