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

// One work whose first revision holds ten folders of 50 manuscripts, each 4,000 characters of
// narration and dialogue with a writing period; the metrics are stored by the saves.
struct MetricsVault {
    std::filesystem::path folder = s_makeTempDir();
    std::unique_ptr<KolvaWorkspaceSession> session = KolvaWorkspaceSession::open(folder, "Sorvandel");
    uint32_t root = kNoNodeIndex;
    std::vector<uint32_t> manuscripts;

    MetricsVault()
    {
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
        const uint32_t work = session->appendChild(
            worksRoot, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Works, s_newGuid(), false, "作品"));
        root = s_firstOfKind(outline, s_firstOfKind(outline, work, KolvaNodeKind::Revision), KolvaNodeKind::ManuscriptsRoot);
        std::string body;
        while (body.size() < static_cast<size_t>(kCharsPerManuscript) * 3) {
            body += "吾輩は猫である。名前はまだ無い。\n「どこで生れたかとんと見当がつかぬ」\n";
        }
        const int64_t start = s_fileTimeNow() - 1000LL * 3600 * 10000000LL;
        uint32_t folderIndex = kNoNodeIndex;
        for (int i = 0; i < kManuscripts; ++i) {
            if (i % kFolderSize == 0)
                folderIndex = session->appendChild(
                    root, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::ManuscriptsFolder, s_newGuid(), false,
                                               "第" + std::to_string(i / kFolderSize + 1) + "部"));
            const GUID id = s_newGuid();
            const uint32_t index = session->appendChild(
                folderIndex, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Manuscript, id, false,
                                                  "第" + std::to_string(i + 1) + "話"));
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
            manuscripts.push_back(index);
        }
    }
    ~MetricsVault()
    {
        session.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

MetricsVault& s_vault()
{
    static MetricsVault vault;
    return vault;
}

void BM_MetricsPayload500Manuscripts(benchmark::State& state)
{
    MetricsVault& vault = s_vault();
    for (auto _ : state) {
        nlohmann::json payload = buildManuscriptsMetricsPayload(vault.session.get(), vault.root, nullptr);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_MetricsPayload500Manuscripts)->Unit(benchmark::kMillisecond);

// The floor: the one batch read the payload makes, in a bulk of its own.
void BM_BareBatchRead500Manuscripts(benchmark::State& state)
{
    MetricsVault& vault = s_vault();
    for (auto _ : state) {
        auto bulk = vault.session->beginBulk();
        std::vector<KolvaManuscriptMetricsBatchRow> rows = vault.session->loadManuscriptMetrics(vault.manuscripts, nullptr);
        bulk.commit();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_BareBatchRead500Manuscripts)->Unit(benchmark::kMillisecond);

} // namespace
