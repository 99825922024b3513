// The posting summary's rebuild, which runs on the UI thread after every edit: 50 posting
// sites with 200 registrations each (10,000 registrations of 200 published manuscripts of
// one work), the records committed to the vault. Target: at most 50 ms per rebuild.
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Each of these sites registers all the published manuscripts: 50 × 200 = 10,000 registrations.
constexpr uint32_t kSites = 50;
// Spread over 10 revisions at 20 each, by the build loop below.
constexpr uint32_t kPublished = 200;

// mkdtemp fills in the XXXXXX of the buffer in place, so the returned path is the new directory;
// on failure this throws.
std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Appends a node with a fresh GUID under parent and returns its index. The caller holds the
// exclusive lock.
uint32_t s_append(KolvaOutlineState& outline, uint32_t parent, uint32_t type, uint32_t kind, const std::string& name)
{
    KolvaOutlineState::s_reserveNodeCapacity(KolvaOutlineStateTestAccess(outline).nodes());
    const uint32_t index =
        KolvaOutlineStateTestAccess(outline).appendNode(KolvaOutlineNode(KolvaOutlineNodeData(type, kind, s_newGuid(), false, name)));
    KolvaOutlineStateTestAccess(outline).linkChild(parent, index);
    return index;
}

// Sets the forward link and records the back-reference on the target, so both directions agree.
void s_link(KolvaOutlineState& outline, uint32_t from, uint32_t to)
{
    KolvaOutlineStateTestAccess(outline).nodes()[from].m_data.m_linkTo = to;
    KolvaOutlineStateTestAccess(outline).nodes()[to].m_data.m_linkedFrom.push_back(from);
}

// Builds the tree through the outline's primitives and the records through the persistence
// slots, all in one commit.
void s_buildVault(KolvaWorkspaceSession& session)
{
    using K = KolvaNodeKind::Value;
    constexpr uint32_t U = KolvaNodeType::User;
    constexpr uint32_t S = KolvaNodeType::System;
    KolvaOutlineState& outline = *session.outlineState();
    // New nodes take the indices from here to nodeCount(), the range recomputed and marked dirty
    // after the lock is released.
    const uint32_t firstNew = outline.nodeCount();
    std::vector<uint32_t> published;
    std::vector<uint32_t> sites;
    {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        const uint32_t works = s_append(outline, outline.indexOf(KolvaFixedNodeId::WorksRoot), U, K::Works, "作品");
        s_append(outline, works, S, K::Dictionary, "辞書");
        const uint32_t draft = s_append(outline, works, S, K::Draft, "稿");
        const uint32_t folder = s_append(outline, works, S, K::Published, "公開原稿");
        for (uint32_t r = 0; r < 10; ++r) {
            const uint32_t revision = s_append(outline, draft, U, K::Revision, "第" + std::to_string(r + 1) + "稿");
            s_append(outline, revision, S, K::Setting, "設定");
            const uint32_t manuscripts = s_append(outline, revision, S, K::ManuscriptsRoot, "原稿");
            for (uint32_t m = 0; m < 5; ++m)
                s_append(outline, manuscripts, U, K::Manuscript, "章");
            for (uint32_t p = 0; p < kPublished / 10; ++p) {
                // Names repeat across revisions ("公開0" to "公開19" for each of the 10), so the nodes
                // are told apart only by index and GUID.
                const uint32_t node = s_append(outline, folder, U, K::PublishedRevision, "公開" + std::to_string(p));
                s_link(outline, node, revision);
                published.push_back(node);
            }
        }
        for (uint32_t s = 0; s < kSites; ++s) {
            const uint32_t site =
                s_append(outline, outline.indexOf(KolvaFixedNodeId::PostingSiteRoot), U, K::PostingSite, "サイト");
            sites.push_back(site);
            // Every site registers the same 200 published nodes in the same order, each
            // registration named after and linked to its manuscript.
            for (const uint32_t p : published) {
                const uint32_t registration =
                    s_append(outline, site, S, K::PostingSitePublication, KolvaOutlineStateTestAccess(outline).nodes()[p].m_data.m_name);
                s_link(outline, registration, p);
            }
        }
    }
    // Runs outside the lock scope, after every node and link is in place.
    outline.recomputeMetricsFrom(firstNew, 0);
    for (uint32_t i = firstNew; i < outline.nodeCount(); ++i)
        outline.markDirty(i);
    // Recomputed after the dirty marks, before the records are stored.
    outline.recomputeFamilyRoots(false);

    // All 10,000 registration records are written in this single bulk and commit.
    auto bulk = session.beginBulk();
    for (const uint32_t site : sites) {
        const KolvaOutlineNode siteNode = outline.getNode(site);
        for (const uint32_t registration : siteNode.children()) {
            const KolvaOutlineNode node = outline.getNode(registration);
            KolvaPostingSitePublication publication;
            publication.postingSiteNodeId = siteNode.m_data.m_nodeId;
            // The record names the published manuscript the registration links to, not the
            // registration itself, which is publicationNodeId.
            publication.publishedRevisionNodeId = outline.getNode(node.m_data.m_linkTo).m_data.m_nodeId;
            publication.publicationNodeId = node.m_data.m_nodeId;
            publication.tags = R"(["タグ"])";
            session.storePostingSitePublication(publication);
        }
    }
    bulk.commit();
}

void BM_RebuildPostingSummary(benchmark::State& state)
{
    const std::filesystem::path folder = s_makeTempDir();
    {
        auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        // The vault is built before timing starts; only the rebuild loop below is measured.
        s_buildVault(*session);
        // An untimed first rebuild. Its totals must count 200 published manuscripts, the distinct
        // ones behind the 10,000 registrations, or the run is marked as failed.
        session->rebuildPostingSummary();
        if (session->postingSummaryTotals().publishedRevisionCount != kPublished)
            state.SkipWithError("the vault was not built as planned");
        for (auto _ : state)
            benchmark::DoNotOptimize(session->rebuildPostingSummary());
        // Reports the 10,000 registrations each rebuild walks, to set beside the time.
        state.counters["registrations"] = static_cast<double>(kSites * kPublished);
    }
    // The error_code overload keeps a cleanup failure from throwing; the session has already
    // closed with its scope.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_RebuildPostingSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
