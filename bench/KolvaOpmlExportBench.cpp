// OPML export of 50,000 nodes carrying 200 MB of bodies: the resident memory it adds over
// the open session must stay within 30 MB (the 1 MiB write buffer, one body at a time and
// the tree's snapshot). Reported as the counter "rss_growth_mb" (peak resident size during
// the export, sampled, minus the resident size before it). The file is larger than the bodies:
// their quotes, ampersands and angle brackets are escaped.
#include "io/export/KolvaOpmlExporter.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <malloc.h>
#include <thread>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kNodes = 50000;
constexpr uint32_t kFolderSize = 100;
constexpr size_t kBodyBytes = 200u * 1000u * 1000u / kNodes; // 4,000 bytes each

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// VmRSS or VmHWM of this process in kB.
long s_statusKb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    }
    return -1;
}

// The largest resident size seen while fn runs, sampled every 2 ms (the kernel's own peak
// figure is only brought up to date at unmaps and exit).
template <class F>
long s_peakRssKbDuring(F&& fn)
{
    std::atomic<bool> done{false};
    std::atomic<long> peak{s_statusKb("VmRSS")};
    std::thread sampler([&] {
        while (!done.load()) {
            const long now = s_statusKb("VmRSS");
            if (now > peak.load())
                peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    fn();
    done.store(true);
    sampler.join();
    const long now = s_statusKb("VmRSS");
    return now > peak.load() ? now : peak.load();
}

void BM_OpmlExport50kNodes200MB(benchmark::State& state)
{
    const std::filesystem::path dir = s_makeTempDir();
    std::filesystem::create_directories(dir / "vault");
    auto session = KolvaWorkspaceSession::open(dir / "vault", "Sorvandel");
    const uint32_t genericRoot = session->outlineState()->genericRootNode().m_data.m_index;
    {
        // One bulk, as an import builds it; bodies of mixed text, 4,000 bytes each.
        KolvaBulkPersistenceGuard bulk = session->beginBulk();
        std::string body;
        while (body.size() < kBodyBytes)
            body += "本文の一行です。\"引用\" & <記号>\n";
        body.resize(kBodyBytes);
        uint32_t folder = kNoNodeIndex;
        for (uint32_t i = 0; i < kNodes; ++i) {
            if (i % kFolderSize == 0)
                folder = session->appendChild(genericRoot, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic,
                                                                                s_newGuid(), false, "章" + std::to_string(i)));
            const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false,
                                              "話 " + std::to_string(i));
            session->appendChild(folder, record);
            session->saveImportedDocument(record.m_nodeId, body, kBodyBytes / 3, 0, 0, 0, 0);
        }
        bulk.commit();
    }
    KolvaOpmlExportOptions options;
    options.includeBody = true;
    const std::filesystem::path out = dir / "out.opml";
    double growthMb = 0;
    for (auto _ : state) {
        // Heap the setup freed but malloc kept would hide the export's own needs.
        ::malloc_trim(0);
        const long before = s_statusKb("VmRSS");
        const long peak = s_peakRssKbDuring(
            [&] { KolvaOpmlExporter::exportNodes(session.get(), {genericRoot}, out, options, nullptr); });
        growthMb = static_cast<double>(peak - before) / 1024.0;
        state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
    }
    state.counters["rss_growth_mb"] = growthMb;
    session.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpmlExport50kNodes200MB)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
