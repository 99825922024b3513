// Opening a large vault whose metrics cache is valid (100,000 nodes, 20,000 documents; target
// at most 1.5 s), the cost of an empty bulk (target at most 1 ms), and the editor's save of a
// 300,000-character manuscript from the call to the committed vault, counting, parsing, the
// full-text update and the metrics included (target at most 150 ms).
#include "KolvaBenchLargeVault.h"
#include "model/text/KolvaManuscriptText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 20000;
constexpr uint32_t kFolderSize = 100;

struct LargeVault {
    std::filesystem::path folder = s_makeBenchTempDir();
    LargeVault() { s_buildLargeGenericVault(folder, "Sorvandel", kNodes, kDocuments, kFolderSize); }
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
    const std::filesystem::path folder = s_makeBenchTempDir();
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

// A manuscript inside a work's manuscripts folder, saved again and again with a body of
// 300,000 characters in scenes of narration and dialogue.
void BM_SaveLargeManuscript(benchmark::State& state)
{
    const std::filesystem::path folder = s_makeBenchTempDir();
    {
        auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const auto append = [&](uint32_t parent, uint32_t kind) {
            auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
            const uint32_t index = KolvaOutlineStateTestAccess(outline).appendNode(
                KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, "節")));
            KolvaOutlineStateTestAccess(outline).linkChild(parent, index);
            return index;
        };
        const uint32_t works = append(outline.indexOf(outline.worksRootNode().m_data.m_nodeId), KolvaNodeKind::Works);
        const uint32_t draft = append(works, KolvaNodeKind::Draft);
        const uint32_t revision = append(draft, KolvaNodeKind::Revision);
        const uint32_t manuscripts = append(revision, KolvaNodeKind::ManuscriptsRoot);
        const uint32_t manuscript = append(manuscripts, KolvaNodeKind::Manuscript);
        outline.recomputeMetricsFrom(works, works);
        for (uint32_t index = 0; index < outline.nodeCount(); ++index)
            outline.markDirty(index);
        {
            auto bulk = session->beginBulk();
            bulk.commit();
        }
        const GUID id = outline.getNode(manuscript).m_data.m_nodeId;

        std::string text;
        while (s_countManuscriptChars(s_u8ToWString(text)) < 300000) {
            text += "　吾輩は猫である。名前はまだ無い。どこで生れたか頓と見当がつかぬ。\n";
            text += "「何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している」\n\n\n";
            if (text.size() % 7 == 0)
                text += "＊＊＊＊\n";
        }
        uint64_t round = 0;
        for (auto _ : state) {
            const std::string body = text + std::to_string(++round);
            const uint64_t count = s_countManuscriptChars(s_u8ToWString(body));
            session->saveDocument(id, body, count);
        }
        state.counters["chars"] = static_cast<double>(s_countManuscriptChars(s_u8ToWString(text)));
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_SaveLargeManuscript)->Unit(benchmark::kMillisecond);

} // namespace
