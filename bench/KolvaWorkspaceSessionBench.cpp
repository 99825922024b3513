// Opening a large vault whose metrics cache is valid (100,000 nodes, 20,000 documents; target
// at most 1.5 s), and the cost of an empty bulk (target at most 1 ms).
#include "model/KolvaNodeKind.h"
#include "model/KolvaOutlineState.h"
#include "store/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 20000;
constexpr uint32_t kFolderSize = 100;

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A vault under the generic outline: folders of 100 generic nodes each, every fifth node
// with a document of about 800 characters. Closing it writes the metrics cache.
void s_buildLargeVault(const std::filesystem::path& folder)
{
    auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
    KolvaOutlineState& outline = *session->outlineState();
    const uint32_t genericRoot = outline.indexOf(outline.genericRootNode().m_data.m_nodeId);
    std::vector<GUID> documentNodes;
    {
        auto lock = outline.lockExclusive();
        uint32_t folderIndex = genericRoot;
        for (uint32_t n = 0; n < kNodes; ++n) {
            KolvaOutlineState::s_reserveNodeCapacity(outline._nodes());
            const uint32_t parent = n % kFolderSize == 0 ? genericRoot : folderIndex;
            const uint32_t index = outline._appendNode(KolvaOutlineNode(KolvaOutlineNodeData(
                KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, "ノード" + std::to_string(n))));
            outline._linkChild(parent, index);
            if (n % kFolderSize == 0)
                folderIndex = index;
            if (documentNodes.size() < kDocuments && n % (kNodes / kDocuments) == 1)
                documentNodes.push_back(outline._nodes()[index].m_data.m_nodeId);
        }
    }
    for (uint32_t index = 0; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    outline.recomputeFamilyRoots(false);
    std::string body;
    for (int i = 0; i < 40; ++i)
        body += "吾輩は猫である。名前はまだ無い。";
    auto bulk = session->beginBulk();
    for (const GUID& id : documentNodes) {
        KolvaDocument document;
        document.body = body;
        document.charCount = 640;
        session->storeDocument(1, document, id, 0, 0);
    }
    bulk.commit();
}

struct LargeVault {
    std::filesystem::path folder = s_makeTempDir();
    LargeVault()
    {
        s_buildLargeVault(folder);
        // One open and close more, so that the cache matches what an ordinary open restores.
        KolvaWorkspaceSession::open(folder, "Sorvandel");
    }
    ~LargeVault()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

void BM_OpenLargeVaultWithValidCache(benchmark::State& state)
{
    static LargeVault vault;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto session = KolvaWorkspaceSession::open(vault.folder, "Sorvandel");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (session->outlineState()->nodeCount() < kNodes)
            state.SkipWithError("the vault was not restored");
        session.reset(); // the close (which saves the cache again) is not timed
    }
}
BENCHMARK(BM_OpenLargeVaultWithValidCache)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EmptyBulk(benchmark::State& state)
{
    const std::filesystem::path folder = s_makeTempDir();
    {
        auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        for (auto _ : state) {
            auto bulk = session->beginBulk();
            bulk.commit();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_EmptyBulk)->Unit(benchmark::kMicrosecond);

} // namespace
