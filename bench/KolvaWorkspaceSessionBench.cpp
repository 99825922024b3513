// Opening a large vault whose metrics cache is valid (100,000 nodes, 20,000 documents; target
// at most 1.5 s), the cost of an empty bulk (target at most 1 ms), and the editor's save of a
// 300,000-character manuscript from the call to the committed vault, counting, parsing, the
// full-text update and the metrics included (target at most 150 ms), and the same save in the
// large vault against the raw update of the same row.
#include "KolvaBenchLargeVault.h"
#include "model/text/KolvaManuscriptText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kNodes = 100000;
constexpr uint32_t kDocuments = 20000;
constexpr uint32_t kFolderSize = 100;

// Built once for every benchmark of the run that needs it.
KolvaBenchLargeVault& s_largeVault()
{
    static KolvaBenchLargeVault vault(kNodes, kDocuments, kFolderSize);
    return vault;
}

void BM_OpenLargeVaultWithValidCache(benchmark::State& state)
{
    KolvaBenchLargeVault& vault = s_largeVault();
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

// A manuscript inside a work's manuscripts folder of the large vault; its body of 300,000
// characters in scenes of narration and dialogue.
struct SaveTarget {
    GUID id;
    std::string text;
};

SaveTarget s_addManuscript(KolvaWorkspaceSession& session)
{
    KolvaOutlineState& outline = *session.outlineState();
    const auto append = [&](uint32_t parent, uint32_t kind) {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        KolvaOutlineState::s_reserveNodeCapacity(KolvaOutlineStateTestAccess(outline).nodes());
        const uint32_t index = KolvaOutlineStateTestAccess(outline).appendNode(
            KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, "節")));
        KolvaOutlineStateTestAccess(outline).linkChild(parent, index);
        return index;
    };
    const uint32_t first = static_cast<uint32_t>(outline.nodeCount());
    const uint32_t works = append(outline.indexOf(outline.worksRootNode().m_data.m_nodeId), KolvaNodeKind::Works);
    const uint32_t draft = append(works, KolvaNodeKind::Draft);
    const uint32_t revision = append(draft, KolvaNodeKind::Revision);
    const uint32_t manuscripts = append(revision, KolvaNodeKind::ManuscriptsRoot);
    const uint32_t manuscript = append(manuscripts, KolvaNodeKind::Manuscript);
    outline.recomputeMetricsFrom(first, works);
    for (uint32_t index = first; index < outline.nodeCount(); ++index)
        outline.markDirty(index);
    {
        auto bulk = session.beginBulk();
        bulk.commit();
    }
    SaveTarget target{outline.getNode(manuscript).m_data.m_nodeId, {}};
    while (s_countManuscriptChars(s_u8ToWString(target.text)) < 300000) {
        target.text += "　吾輩は猫である。名前はまだ無い。どこで生れたか頓と見当がつかぬ。\n";
        target.text += "「何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している」\n\n\n";
        if (target.text.size() % 7 == 0)
            target.text += "＊＊＊＊\n";
    }
    return target;
}

// Bytes the process has handed to write calls so far (the vault's WAL and the journal's
// database and rollback journal alike).
double s_writtenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return 0;
}

// The floor of a save: the vault's own update of the body, count and time of the row, with
// the full-text triggers it fires, in a transaction of its own on the vault's connection.
void s_rawUpdate(sqlite3* db, const GUID& id, const std::string& body, uint64_t count)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_exec(db, "begin immediate;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "update documents set body = ?, charCount = ?, updatedAt = ? where nodeId = ?;", -1,
                           &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_bind_text(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(count));
    sqlite3_bind_int64(stmt, 3, s_fileTimeNow());
    sqlite3_bind_blob(stmt, 4, &id, sizeof id, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE || sqlite3_changes(db) != 1 || sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("the raw update failed");
}

// The editor's save of the 300,000-character manuscript in the 100,000-node vault, from the
// call to the committed vault (count given by the caller, as the editor's page sends it;
// parse, metrics, full-text update and flush included), beside its floor, the raw update of
// the same row, in interleaved pairs (target: save at most 1.15 x the floor, and no more
// bytes written per save than the update's own beyond the metrics row). The manual time is
// the save's; counters give both sides and their ratio.
void BM_SaveAgainstRawUpdate(benchmark::State& state)
{
    KolvaBenchLargeVault& vault = s_largeVault();
    std::thread([] {}).join(); // a threaded process, as the program is
    auto session = KolvaWorkspaceSession::open(vault.folder, "Sorvandel");
    static const SaveTarget target = s_addManuscript(*session);
    sqlite3* db = session->vault()->connection();
    uint64_t round = 0;
    double updateSeconds = 0;
    double saveSeconds = 0;
    // The fewest bytes one call wrote: a WAL checkpoint lands on whichever side crosses its
    // threshold, so the sums would charge it to one side at random.
    double updateBytes = 1e18;
    double saveBytes = 1e18;
    for (auto _ : state) {
        const std::string updated = target.text + std::to_string(++round);
        const uint64_t updatedCount = s_countManuscriptChars(s_u8ToWString(updated));
        double written = s_writtenBytes();
        auto start = std::chrono::steady_clock::now();
        s_rawUpdate(db, target.id, updated, updatedCount);
        updateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        updateBytes = std::min(updateBytes, s_writtenBytes() - written);

        const std::string saved = target.text + std::to_string(++round);
        const uint64_t savedCount = s_countManuscriptChars(s_u8ToWString(saved));
        written = s_writtenBytes();
        start = std::chrono::steady_clock::now();
        session->saveDocument(target.id, saved, savedCount);
        const double save = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        saveBytes = std::min(saveBytes, s_writtenBytes() - written);
        saveSeconds += save;
        state.SetIterationTime(save);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["update_ms"] = updateSeconds * 1000 / iterations;
    state.counters["save_ms"] = saveSeconds * 1000 / iterations;
    state.counters["save_per_update"] = updateSeconds > 0 ? saveSeconds / updateSeconds : 0;
    state.counters["update_written_MB"] = updateBytes / 1e6;
    state.counters["save_written_MB"] = saveBytes / 1e6;
    state.counters["chars"] = static_cast<double>(s_countManuscriptChars(s_u8ToWString(target.text)));
}
BENCHMARK(BM_SaveAgainstRawUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

} // namespace
