// Emptying a trash that holds 50,000 nodes (folders of 100 generic nodes, every tenth node
// with a document and its full-text entries), committed: target at most 2 s. The nodes'
// rows, documents and index entries leave the vault in that commit.
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Nodes added by each fill; every benchmark iteration adds this many again before emptying them.
constexpr uint32_t kNodes = 50000;
// Every node whose number is a multiple of this goes straight under the trash and takes the next
// 99 as its children, so 50,000 nodes make 500 folders.
constexpr uint32_t kFolderSize = 100;

// mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the returned string names the
// directory it created; on failure this throws instead of returning a path.
std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Fills the trash and commits it: written as the nodes a move into the trash leaves there.
void s_fillTrash(KolvaWorkspaceSession& session)
{
    KolvaOutlineState& outline = *session.outlineState();
    const uint32_t trash = outline.indexOf(KolvaFixedNodeId::Trash);
    // The count before appending: the new nodes take the indices from first up to nodeCount(), the
    // range that recomputeMetricsFrom and markDirty are given below.
    const uint32_t first = outline.nodeCount();
    std::vector<GUID> documents;
    {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        uint32_t folder = trash;
        for (uint32_t n = 0; n < kNodes; ++n) {
            KolvaOutlineState::s_reserveNodeCapacity(KolvaOutlineStateTestAccess(outline).nodes());
            const uint32_t index = KolvaOutlineStateTestAccess(outline).appendNode(KolvaOutlineNode(KolvaOutlineNodeData(
                KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, "削除済み" + std::to_string(n))));
            // Trace: for n = 0 the node goes under the trash and becomes the folder, n = 1..99 go
            // under it, and n = 100 goes under the trash again and becomes the next folder.
            KolvaOutlineStateTestAccess(outline).linkChild(n % kFolderSize == 0 ? trash : folder, index);
            if (n % kFolderSize == 0)
                folder = index;
            // This picks n = 1, 11, 21 and so on, giving 5,000 documents. No folder node gets one,
            // since folders have n % 10 == 0.
            if (n % 10 == 1)
                documents.push_back(KolvaOutlineStateTestAccess(outline).nodes()[index].m_data.m_nodeId);
        }
        KolvaOutlineStateTestAccess(outline).assignTrashFamilyRoots(trash, GUID_NULL, nullptr);
    }
    // This runs after the exclusive lock's scope has closed.
    outline.recomputeMetricsFrom(first, trash);
    // Every new node and the trash itself are marked dirty so the commit below writes their rows
    // together with the documents.
    for (uint32_t index = first; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    outline.markDirty(trash);
    auto bulk = session.beginBulk();
    for (const GUID& id : documents) {
        KolvaDocument document;
        document.body = "ゴミ箱に入れた下書きの本文です。もう使わない。";
        document.charCount = 22;
        session.storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::Body), document, id, 0, 0);
    }
    bulk.commit();
}

// Uses manual time: only emptyTrash is measured, while the refill and the check after it stay
// outside the figure.
void BM_EmptyTrashOfFiftyThousandNodes(benchmark::State& state)
{
    const std::filesystem::path folder = s_makeTempDir();
    {
        // The session lives in an inner scope so it is closed before its folder is removed.
        auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        for (auto _ : state) {
            s_fillTrash(*session);
            const auto start = std::chrono::steady_clock::now();
            session->outlineState()->emptyTrash();
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // An emptied trash must have no children left; any child that remains marks the run as
            // failed.
            if (!session->outlineState()->trashNode().children().empty())
                state.SkipWithError("the trash is not empty");
        }
    }
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing.
    std::filesystem::remove_all(folder, ec);
}
// Runs two fill-and-empty rounds on the same vault, the second starting from the trash that the
// first emptied.
BENCHMARK(BM_EmptyTrashOfFiftyThousandNodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
