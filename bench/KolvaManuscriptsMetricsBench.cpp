// The metrics page's full payload for one revision of 500 manuscripts holding 2,000,000
// characters in all, with their writing metrics already stored (target at most 300 ms,
// and within twice the bare batch read of the same manuscripts, measured beside it).
#include "io/metrics/KolvaManuscriptsMetricsPayload.h"

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "model/records/KolvaWritingMetrics.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr int kManuscripts = 500;
constexpr int kCharsPerManuscript = 4000;
constexpr int kFolderSize = 50;

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

uint32_t s_firstOfKind(KolvaOutlineState& outline, uint32_t parent, uint32_t kind)
{
    const KolvaOutlineNode node = outline.getNode(parent);
    for (uint32_t child : node.children()) {
        if (outline.getNode(child).kind() == kind)
            return child;
        const uint32_t below = s_firstOfKind(outline, child, kind);
        if (below != kNoNodeIndex)
            return below;
    }
    return kNoNodeIndex;
}

uint32_t s_manuscriptsRoot(KolvaOutlineState& outline)
{
    const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
    const uint32_t work = s_firstOfKind(outline, worksRoot, KolvaNodeKind::Works);
    return s_firstOfKind(outline, s_firstOfKind(outline, work, KolvaNodeKind::Revision), KolvaNodeKind::ManuscriptsRoot);
}

// One work whose first revision holds ten folders of 50 manuscripts, each 4,000 characters of
// narration and dialogue with a writing period; the saves store their writing metrics. Only
// the folder outlives the build: each benchmark opens its own session, so no session is
// left to close while the program's statics go away.
struct MetricsVaultFolder {
    std::filesystem::path folder = s_makeTempDir();

    MetricsVaultFolder()
    {
        auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
        session->appendChild(worksRoot,
                             KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Works, s_newGuid(), false, "作品"));
        const uint32_t root = s_manuscriptsRoot(outline);
        std::string body;
        while (body.size() < static_cast<size_t>(kCharsPerManuscript) * 3)
            body += "吾輩は猫である。名前はまだ無い。\n「どこで生れたかとんと見当がつかぬ」\n";
        const int64_t start = s_fileTimeNow() - 1000LL * 3600 * 10000000LL;
        uint32_t folderIndex = kNoNodeIndex;
        for (int i = 0; i < kManuscripts; ++i) {
            if (i % kFolderSize == 0)
                folderIndex = session->appendChild(
                    root, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::ManuscriptsFolder, s_newGuid(), false,
                                               "第" + std::to_string(i / kFolderSize + 1) + "部"));
            const GUID id = s_newGuid();
            session->appendChild(folderIndex, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Manuscript, id,
                                                                   false, "第" + std::to_string(i + 1) + "話"));
            session->saveDocument(id, body, kCharsPerManuscript);
            const int64_t begin = start + static_cast<int64_t>(i) * 3600 * 10000000LL;
            auto bulk = session->beginBulk();
            KolvaDocument document = session->fetchDocument(id);
            document.nodeId = id;
            document.writeBeginAt = begin;
            document.writeEndAt = begin + 5400LL * 10000000LL;
            session->storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::WritePeriod), document, id, begin,
                                   *document.writeEndAt);
            bulk.commit();
        }
    }
    ~MetricsVaultFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

const std::filesystem::path& s_vaultFolder()
{
    static MetricsVaultFolder vault;
    return vault.folder;
}

void BM_MetricsPayload500Manuscripts(benchmark::State& state)
{
    auto session = KolvaWorkspaceSession::open(s_vaultFolder(), "Sorvandel");
    const uint32_t root = s_manuscriptsRoot(*session->outlineState());
    for (auto _ : state) {
        nlohmann::json payload = buildManuscriptsMetricsPayload(session.get(), root, nullptr);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_MetricsPayload500Manuscripts)->Unit(benchmark::kMillisecond);

// The floor: the one batch read the payload makes, in a bulk of its own.
void BM_BareBatchRead500Manuscripts(benchmark::State& state)
{
    auto session = KolvaWorkspaceSession::open(s_vaultFolder(), "Sorvandel");
    const std::vector<uint32_t> manuscripts = session->outlineState()->listManuscripts(s_manuscriptsRoot(*session->outlineState()));
    for (auto _ : state) {
        auto bulk = session->beginBulk();
        std::vector<KolvaManuscriptMetricsBatchRow> rows = session->loadManuscriptMetrics(manuscripts, nullptr);
        bulk.commit();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_BareBatchRead500Manuscripts)->Unit(benchmark::kMillisecond);

} // namespace
