// The agent tools that report over many stored rows, each beside the bare store read it
// builds on, measured in the same run: search_text against the vault's family body search
// alone (target within 1.5x; also paired call by call in one benchmark), get_metrics over
// 2,000 manuscripts (target 200 ms) against the bare batch read of their metrics, and
// get_posting_sites over 100 sites with 200 registrations each (target 300 ms). Every vault is committed, so the read-only
// connection the searches use sees it.
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/records/KolvaWritingMetrics.h"
#include "platform/KolvaTime.h"
#include "KolvaAgentBenchVault.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using K = KolvaNodeKind::Value;

// The agent core as the consultation view prepares it, with the given current node.
struct Tools {
    Tools(KolvaAgentBenchVault& v, uint32_t current)
        : filter(v.session->outlineState(), KolvaAgent2McpScope::RevisionAll), tree(v.session.get()),
          mcp(v.session.get(), &rules, &filter, nullptr, &tree)
    {
        mcp.setCurrentNode(current);
    }
    KolvaAgent2RuleProvider rules;
    KolvaAgent2McpSecurityFilter filter;
    KolvaAgent2VirtualAgentMemoTree tree;
    KolvaAgent2McpProvider mcp;
};

// 2,000 manuscripts of about 1,000 characters in one revision, committed; every tenth
// holds the searched word (3 characters: the trigram index) once.
constexpr int kManuscripts = 2000;
constexpr const char* kQuery = "灯台守";

struct ManuscriptVault : KolvaAgentBenchVault {
    ManuscriptVault()
    {
        manuscriptsRoot = firstOfKind(revision, K::ManuscriptsRoot);
        std::string plain;
        while (plain.size() < 3000)
            plain += "吾輩は猫である。名前はまだ無い。\n「どこで生れたかとんと見当がつかぬ」\n";
        const int64_t start = s_fileTimeNow() - 4000LL * 3600 * 10000000LL;
        auto bulk = session->beginBulk();
        uint32_t folder = kNoNodeIndex;
        for (int i = 0; i < kManuscripts; ++i) {
            if (i % 100 == 0)
                folder = append(manuscriptsRoot, K::ManuscriptsFolder, "第" + std::to_string(i / 100 + 1) + "部");
            const uint32_t manuscript = append(folder, K::Manuscript, "第" + std::to_string(i + 1) + "話");
            manuscripts.push_back(manuscript);
            const std::string body = i % 10 == 0 ? plain + "岬の灯台守が手紙を読んだ。\n" : plain;
            const int64_t begin = start + static_cast<int64_t>(i) * 3600 * 10000000LL;
            session->saveImportedDocument(idOf(manuscript), body, 1000, 0, 0, begin, begin + 5400LL * 10000000LL);
        }
        bulk.commit();
        // Store every manuscript's writing metrics once, as the metrics page leaves them.
        auto metrics = session->beginBulk();
        session->loadManuscriptMetrics(manuscripts, nullptr);
        metrics.commit();
    }

    uint32_t manuscriptsRoot = kNoNodeIndex;
    std::vector<uint32_t> manuscripts;
};

void BM_SearchTextTool(benchmark::State& state)
{
    ManuscriptVault v; // closed before exit: a session must not outlive the program's statics
    Tools t(v, v.manuscripts[0]);
    KolvaAgent2McpProvider::NodeSearchRequest request;
    request.baseNodeId = v.idOf(v.revision);
    request.query = kQuery;
    request.limit = 20;
    size_t matches = 0;
    for (auto _ : state) {
        const KolvaAgent2McpProvider::TextSearchPage page = t.mcp.searchText(request);
        matches = page.matches.size();
        benchmark::DoNotOptimize(page.matches.data());
    }
    state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_SearchTextTool)->Unit(benchmark::kMillisecond);

// The floor: the one family search the tool's first batch makes (200 rows asked).
void BM_BareFamilyBodySearch(benchmark::State& state)
{
    ManuscriptVault v; // closed before exit: a session must not outlive the program's statics
    const KolvaOutlineNode revision = v.session->outlineState()->getNode(v.revision);
    const GUID family = revision.m_data.m_familyRootNodeId;
    const GUID revisionRoot = revision.m_data.m_revisionRootNodeId;
    size_t rows = 0;
    for (auto _ : state) {
        uint64_t lastRowId = 0;
        bool complete = false, timedOut = false;
        const std::vector<GUID> hits = v.session->vault()->searchDocumentBodiesInFamily(
            kQuery, family, 200, 0, 0, &lastRowId, &complete, 1000, &timedOut,
            revisionRoot.isNull() ? nullptr : &revisionRoot, std::nullopt);
        rows = hits.size();
        benchmark::DoNotOptimize(hits.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareFamilyBodySearch)->Unit(benchmark::kMillisecond);

// The two above side by side in one run: each iteration makes the bare family search and
// the tool's call back to back (their order alternating), so both meet the same load on a
// shared machine. "ratio" is the tool's median over the floor's median.
void BM_SearchTextToolBesideFamilySearch(benchmark::State& state)
{
    ManuscriptVault v; // closed before exit: a session must not outlive the program's statics
    Tools t(v, v.manuscripts[0]);
    KolvaAgent2McpProvider::NodeSearchRequest request;
    request.baseNodeId = v.idOf(v.revision);
    request.query = kQuery;
    request.limit = 20;
    const KolvaOutlineNode revision = v.session->outlineState()->getNode(v.revision);
    const GUID family = revision.m_data.m_familyRootNodeId;
    const GUID revisionRoot = revision.m_data.m_revisionRootNodeId;
    const auto timed = [](auto&& run) {
        const auto start = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto tool = [&] { benchmark::DoNotOptimize(t.mcp.searchText(request).matches.size()); };
    const auto floor = [&] {
        uint64_t lastRowId = 0;
        bool complete = false, timedOut = false;
        benchmark::DoNotOptimize(v.session->vault()->searchDocumentBodiesInFamily(
            kQuery, family, 200, 0, 0, &lastRowId, &complete, 1000, &timedOut,
            revisionRoot.isNull() ? nullptr : &revisionRoot, std::nullopt));
    };
    std::vector<double> tools, floors;
    bool toolFirst = false;
    for (auto _ : state) {
        toolFirst = !toolFirst;
        if (toolFirst)
            tools.push_back(timed(tool));
        floors.push_back(timed(floor));
        if (!toolFirst)
            tools.push_back(timed(tool));
    }
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    if (tools.empty())
        return;
    state.counters["tool_ms"] = median(tools) * 1000;
    state.counters["floor_ms"] = median(floors) * 1000;
    state.counters["ratio"] = median(tools) / median(floors);
}
BENCHMARK(BM_SearchTextToolBesideFamilySearch)->Unit(benchmark::kMillisecond);

void BM_GetMetrics2000Manuscripts(benchmark::State& state)
{
    ManuscriptVault v; // closed before exit: a session must not outlive the program's statics
    Tools t(v, v.manuscripts[0]);
    uint64_t count = 0;
    for (auto _ : state) {
        const KolvaAgent2McpProvider::MetricsReport report = t.mcp.getMetrics(std::nullopt);
        count = report.summary.manuscriptCount;
        benchmark::DoNotOptimize(report.manuscripts.data());
    }
    state.counters["manuscripts"] = static_cast<double>(count);
}
BENCHMARK(BM_GetMetrics2000Manuscripts)->Unit(benchmark::kMillisecond);

// The floor: the one batch read of the same manuscripts' metrics, in a bulk of its own.
void BM_BareMetricsBatchRead2000Manuscripts(benchmark::State& state)
{
    ManuscriptVault v; // closed before exit: a session must not outlive the program's statics
    for (auto _ : state) {
        auto bulk = v.session->beginBulk();
        std::vector<KolvaManuscriptMetricsBatchRow> rows = v.session->loadManuscriptMetrics(v.manuscripts, nullptr);
        bulk.commit();
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_BareMetricsBatchRead2000Manuscripts)->Unit(benchmark::kMillisecond);

// 100 posting sites, each with the same 200 published revisions of one work registered.
struct PostingVault : KolvaAgentBenchVault {
    PostingVault()
    {
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t manuscripts = firstOfKind(revision, K::ManuscriptsRoot);
        append(manuscripts, K::Manuscript, "第一話");
        const uint32_t publishedRoot = outline.publishedRootOf(work);
        const uint32_t siteRoot = outline.indexOf(KolvaFixedNodeId::PostingSiteRoot);
        auto bulk = session->beginBulk();
        std::vector<uint32_t> published;
        for (int i = 0; i < 200; ++i)
            published.push_back(session->addPublishedRevision(publishedRoot, revision, 0));
        for (int s = 0; s < 100; ++s) {
            const uint32_t site = append(siteRoot, K::PostingSite, "投稿サイト" + std::to_string(s));
            for (const uint32_t p : published)
                outline.registerToPostingSite(site, p);
        }
        bulk.commit();
        current = manuscripts;
    }
    uint32_t current = kNoNodeIndex;
};

void BM_GetPostingSites100x200(benchmark::State& state)
{
    PostingVault v;
    Tools t(v, v.current);
    KolvaAgent2McpProvider::PageRequest request;
    size_t sites = 0;
    uint64_t registrations = 0;
    for (auto _ : state) {
        const KolvaAgent2McpProvider::PostingSitePage page = t.mcp.getPostingSites(request);
        sites = page.postingSites.size();
        registrations = 0;
        for (const auto& site : page.postingSites)
            registrations += site.publicationCount;
        benchmark::DoNotOptimize(page.postingSites.data());
    }
    state.counters["sites"] = static_cast<double>(sites);
    state.counters["registrations"] = static_cast<double>(registrations);
}
BENCHMARK(BM_GetPostingSites100x200)->Unit(benchmark::kMillisecond);

} // namespace
