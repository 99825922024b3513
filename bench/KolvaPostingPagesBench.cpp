// The contest, posting-site and publication-search pages' work per message, on the UI
// thread: the contest dashboard in management mode over 100 contests of 50 entries each
// (target 100 ms), the publication search over 20 sites of 1,000 registrations, pages 1
// and 10 (target 50 ms each), and the dashboard of a site with 200 registrations (target
// 30 ms). The floor of each is serialising the message it builds, measured in the same run.
#include "io/posting/IKolvaPostingPageHost.h"
#include "io/posting/KolvaKoboPageHandler.h"
#include "io/posting/KolvaPostingSitePageHandler.h"
#include "io/posting/KolvaPublicationSearchPageHandler.h"
#include "model/outline/KolvaKoboEntryCandidates.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using K = KolvaNodeKind::Value;
// Shorthand for the node types passed to s_append below.
constexpr uint32_t U = KolvaNodeType::User;
constexpr uint32_t S = KolvaNodeType::System;
constexpr uint32_t kContests = 100;
// Used both as the number of revisions and as the entries per contest. So kPublished / kEntries =
// 20 published manuscripts per revision, and each contest enters one of them from every revision.
constexpr uint32_t kEntries = 50;
// The build loop runs s from 0 to this value inclusive: 20 search sites of kPublished
// registrations, plus one more site, the big site, with kBigSiteRegistrations.
constexpr uint32_t kSearchSites = 20;
constexpr uint32_t kPublished = 1000;
constexpr uint32_t kBigSiteRegistrations = 200;

// A page that only keeps the last message's size.
class NullHost : public IKolvaPostingPageHost {
public:
    explicit NullHost(KolvaWorkspaceSession* session) : m_session(session) {}
    KolvaWorkspaceSession* pageSession() override { return m_session; }
    bool hasPage() const override { return true; }
    bool postToPage(const nlohmann::json& message) override
    {
        // Overwritten on every post, so `last` holds only the most recent message.
        last = message.dump();
        return true;
    }
    void applyPageThemeAndFont() override {}
    void finishPageReady() override {}
    void openNodeFromPage(uint32_t) override {}
    void openUrlInBrowserPane(const std::string&, uint32_t) override {}
    void openUrlExternally(const std::string&) override {}
    void copyTextToClipboard(const std::string&) override {}
    std::string readClipboardText() override { return {}; }
    void traceLine(const std::string&) override {}
    std::string last;

private:
    KolvaWorkspaceSession* m_session;
};

std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Appends a new node with a fresh GUID under parent and returns its index. The callers hold the
// outline's exclusive lock while calling it.
uint32_t s_append(KolvaOutlineState& outline, uint32_t parent, uint32_t type, uint32_t kind, const std::string& name)
{
    KolvaOutlineState::s_reserveNodeCapacity(KolvaOutlineStateTestAccess(outline).nodes());
    const uint32_t index = KolvaOutlineStateTestAccess(outline).appendNode(
        KolvaOutlineNode(KolvaOutlineNodeData(type, kind, s_newGuid(), false, name)));
    KolvaOutlineStateTestAccess(outline).linkChild(parent, index);
    return index;
}

// Sets both sides of the link, the forward m_linkTo and the back-reference in m_linkedFrom.
// Calling it twice for the same pair adds the back-reference twice.
void s_link(KolvaOutlineState& outline, uint32_t from, uint32_t to)
{
    KolvaOutlineStateTestAccess(outline).nodes()[from].m_data.m_linkTo = to;
    KolvaOutlineStateTestAccess(outline).nodes()[to].m_data.m_linkedFrom.push_back(from);
}

GUID s_id(KolvaOutlineState& outline, uint32_t index)
{
    return outline.getNode(index).m_data.m_nodeId;
}

// One vault for all three: 50 revisions of one work with 1,000 published manuscripts (20 per
// revision), 20 sites registering all of them plus one site with 200, and 100 contests each
// entering one published manuscript of each of the 50 revisions.
struct BenchVault {
    std::filesystem::path folder;
    std::unique_ptr<KolvaWorkspaceSession> session;
    // Index of the fixed contest root, which the contest dashboard and the loaders start from.
    uint32_t koboRoot = 0;
    // Index of the last site built, the one with 200 registrations.
    uint32_t bigSite = 0;
};

std::unique_ptr<BenchVault> s_buildVault()
{
    auto vault = std::make_unique<BenchVault>();
    vault->folder = s_makeTempDir();
    vault->session = KolvaWorkspaceSession::open(vault->folder, "Sorvandel");
    KolvaWorkspaceSession& session = *vault->session;
    KolvaOutlineState& outline = *session.outlineState();
    // New nodes occupy indices from here to nodeCount(), the range given to the metrics
    // recomputation and the dirty marks after the lock is released.
    const uint32_t firstNew = outline.nodeCount();
    std::vector<uint32_t> revisions;
    std::vector<uint32_t> published;
    std::vector<uint32_t> sites;
    std::vector<uint32_t> kobos;
    {
        auto lock = KolvaOutlineStateTestAccess(outline).lockExclusive();
        const uint32_t works = s_append(outline, outline.indexOf(KolvaFixedNodeId::WorksRoot), U, K::Works, "作品");
        s_append(outline, works, S, K::Dictionary, "辞書");
        const uint32_t draft = s_append(outline, works, S, K::Draft, "稿");
        const uint32_t folder = s_append(outline, works, S, K::Published, "公開原稿");
        for (uint32_t r = 0; r < kEntries; ++r) {
            const uint32_t revision = s_append(outline, draft, U, K::Revision, "第" + std::to_string(r + 1) + "稿");
            revisions.push_back(revision);
            s_append(outline, revision, S, K::Setting, "設定");
            const uint32_t manuscripts = s_append(outline, revision, S, K::ManuscriptsRoot, "原稿");
            for (uint32_t m = 0; m < 3; ++m)
                s_append(outline, manuscripts, U, K::Manuscript, "章");
            // The 20 published manuscripts of revision r land in published at indices r * 20 to r
            // * 20 + 19, all in the one Published folder and each linked to its revision.
            for (uint32_t p = 0; p < kPublished / kEntries; ++p) {
                const uint32_t node = s_append(outline, folder, U, K::PublishedRevision, "公開" + std::to_string(r) + "-" + std::to_string(p));
                s_link(outline, node, revision);
                published.push_back(node);
            }
        }
        const uint32_t siteRoot = outline.indexOf(KolvaFixedNodeId::PostingSiteRoot);
        for (uint32_t s = 0; s <= kSearchSites; ++s) {
            const uint32_t site = s_append(outline, siteRoot, U, K::PostingSite, "サイト" + std::to_string(s));
            sites.push_back(site);
            // Only the last site, s == kSearchSites, is the big site. It registers
            // published[0..199], which are the manuscripts of the first 10 revisions.
            const uint32_t count = s == kSearchSites ? kBigSiteRegistrations : kPublished;
            for (uint32_t p = 0; p < count; ++p) {
                const uint32_t registration = s_append(outline, site, S, K::PostingSitePublication,
                                                       KolvaOutlineStateTestAccess(outline).nodes()[published[p]].m_data.m_name);
                s_link(outline, registration, published[p]);
            }
        }
        vault->bigSite = sites.back();
        vault->koboRoot = outline.indexOf(KolvaFixedNodeId::KoboRoot);
        for (uint32_t k = 0; k < kContests; ++k) {
            const uint32_t kobo = s_append(outline, vault->koboRoot, U, K::Kobo, "公募" + std::to_string(k));
            kobos.push_back(kobo);
            // Appended before the events folder, so it is children()[0] of the contest when the
            // records are written below.
            const uint32_t entries = s_append(outline, kobo, S, K::KoboEntriesFolder, "応募作品");
            s_append(outline, kobo, S, K::KoboEventsFolder, "発表イベント");
            for (uint32_t r = 0; r < kEntries; ++r) {
                // Trace for k = 3, r = 5: index 5 * 20 + 3 = 103. The entry is the fourth
                // published manuscript of the sixth revision. Contests k and k + 20 therefore
                // enter the same manuscripts.
                const uint32_t p = published[r * (kPublished / kEntries) + (k % (kPublished / kEntries))];
                const uint32_t entry = s_append(outline, entries, S, K::KoboEntry, "応募");
                s_link(outline, entry, p);
            }
        }
    }
    outline.recomputeMetricsFrom(firstNew, 0);
    for (uint32_t i = firstNew; i < outline.nodeCount(); ++i)
        outline.markDirty(i);
    // Runs after the lock's scope, once every new node has its metrics and dirty mark.
    outline.recomputeFamilyRoots(false);

    // One bulk holds all the records of the registrations, contests and entries, so they reach the
    // vault in a single commit along with the dirty nodes.
    auto bulk = session.beginBulk();
    for (const uint32_t site : sites) {
        // Held by value, and its children list drives the loop.
        const KolvaOutlineNode siteNode = outline.getNode(site);
        for (const uint32_t registration : siteNode.children()) {
            const KolvaOutlineNode node = outline.getNode(registration);
            KolvaPostingSitePublication publication;
            publication.postingSiteNodeId = s_id(outline, site);
            publication.publishedRevisionNodeId = s_id(outline, node.m_data.m_linkTo);
            publication.publicationNodeId = node.m_data.m_nodeId;
            publication.synopsis = "王都を舞台にした長い物語のあらすじ";
            // The tags hold the term that the publication search below queries, so every
            // registration's record carries it.
            publication.tags = R"(["ファンタジー","長編"])";
            publication.publicationState = "serializing";
            session.storePostingSitePublication(publication);
        }
    }
    for (const uint32_t kobo : kobos) {
        KolvaKoboSettings settings;
        settings.koboNodeId = s_id(outline, kobo);
        session.storeKoboSettings(settings.koboNodeId, settings);
        const uint32_t entries = outline.getNode(kobo).children()[0];
        const KolvaOutlineNode entriesNode = outline.getNode(entries);
        for (const uint32_t entryNode : entriesNode.children()) {
            const KolvaOutlineNode node = outline.getNode(entryNode);
            KolvaKoboEntry entry;
            entry.koboNodeId = settings.koboNodeId;
            entry.entryNodeId = node.m_data.m_nodeId;
            entry.publishedRevisionNodeId = s_id(outline, node.m_data.m_linkTo);
            // Follows two links: from the entry to the published manuscript, then from there to
            // its revision.
            entry.revisionNodeId = s_id(outline, outline.getNode(node.m_data.m_linkTo).m_data.m_linkTo);
            session.storeKoboEntry(entry);
        }
    }
    bulk.commit();
    return vault;
}

// Built once and closed before the process ends (the session must close while everything
// it uses still exists).
std::unique_ptr<BenchVault>& s_vaultSlot()
{
    // Function-local static, so it is empty until the first benchmark that asks for the vault
    // builds it.
    static std::unique_ptr<BenchVault> vault;
    return vault;
}

BenchVault& s_vault()
{
    // The first benchmark to run pays the whole build, outside its timed loop; later ones reuse
    // the same vault.
    if (!s_vaultSlot())
        s_vaultSlot() = s_buildVault();
    return *s_vaultSlot();
}

void s_closeVault()
{
    std::unique_ptr<BenchVault>& vault = s_vaultSlot();
    if (!vault)
        return;
    // The path is copied first because resetting the vault destroys the object that holds it.
    const std::filesystem::path folder = vault->folder;
    // The session is closed before the rest of the vault, and both before the folder is removed.
    vault->session.reset();
    vault.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

void BM_ContestDashboardManagement(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    NullHost host(vault.session.get());
    KolvaKoboPageHandler handler(host);
    handler.setNodeIndex(vault.koboRoot);
    // An untimed first call checks that the dashboard lists all 100 contests before the loop
    // measures repeated calls.
    handler.showDashboard();
    if (nlohmann::json::parse(host.last)["kobos"].size() != kContests)
        state.SkipWithError("the vault was not built as planned");
    for (auto _ : state)
        handler.showDashboard();
    // Size of the last serialised dashboard, so the floor benchmark's dump can be related to the
    // same message.
    state.counters["bytes"] = static_cast<double>(host.last.size());
}
BENCHMARK(BM_ContestDashboardManagement)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The loaders the dashboard runs for the same contests (each overview, every contest's
// candidates in one pass): what the dashboard adds is the rest.
void BM_Floor_ContestLoaders(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    KolvaOutlineState& outline = *vault.session->outlineState();
    // A copy taken once; its children, the 100 contests, drive each iteration.
    const KolvaOutlineNode root = outline.getNode(vault.koboRoot);
    for (auto _ : state) {
        for (const uint32_t kobo : root.children())
            benchmark::DoNotOptimize(vault.session->loadKoboOverview(kobo));
        benchmark::DoNotOptimize(s_listKoboEntryCandidates(outline, root.children()));
    }
}

// Candidates asked for one contest at a time, as the dashboard once did: every contest on
// the unpublished route reads every site's registrations again.
void BM_ContestCandidatesOneByOne(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    KolvaOutlineState& outline = *vault.session->outlineState();
    const KolvaOutlineNode root = outline.getNode(vault.koboRoot);
    for (auto _ : state) {
        for (const uint32_t kobo : root.children())
            benchmark::DoNotOptimize(vault.session->loadKoboEntryCandidates(kobo));
    }
}
// Registered before the floor, so the one-by-one loaders run first, on a vault that the contest
// dashboard has already built.
BENCHMARK(BM_ContestCandidatesOneByOne)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Floor_ContestLoaders)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Floor_ContestDashboardDump(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    NullHost host(vault.session.get());
    KolvaKoboPageHandler handler(host);
    // Built once outside the loop, so only its serialisation is timed.
    const nlohmann::json message = handler.buildDashboard(vault.koboRoot);
    for (auto _ : state)
        benchmark::DoNotOptimize(message.dump());
}
BENCHMARK(BM_Floor_ContestDashboardDump)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PublicationSearchPage(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    NullHost host(vault.session.get());
    KolvaPublicationSearchPageHandler handler(host);
    const nlohmann::json request = {{"type", "publication-search:request"}, {"searchId", "b"},
                                    {"fuzzyQuery", "ファンタジー"}, {"limit", 100}, {"offset", state.range(0)}};
    const std::string text = request.dump();
    handler.handleMessage(text);
    // value() yields 0 when totalCount is missing, which also trips the check. The bound covers
    // only the 20 search sites' 20,000 registrations.
    if (nlohmann::json::parse(host.last).value("totalCount", 0u) < kSearchSites * kPublished)
        state.SkipWithError("the search did not see every registration");
    for (auto _ : state)
        handler.handleMessage(text);
}
BENCHMARK(BM_PublicationSearchPage)->Arg(0)->Arg(900)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Serialising the page of results the search above posts.
void BM_Floor_PublicationSearchDump(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    NullHost host(vault.session.get());
    KolvaPublicationSearchPageHandler handler(host);
    const nlohmann::json request = {{"type", "publication-search:request"}, {"searchId", "b"},
                                    {"fuzzyQuery", "ファンタジー"}, {"limit", 100}, {"offset", state.range(0)}};
    handler.handleMessage(request.dump());
    // The posted page is parsed back once, so the loop times only serialising that same page.
    const nlohmann::json message = nlohmann::json::parse(host.last);
    for (auto _ : state)
        benchmark::DoNotOptimize(message.dump());
}
BENCHMARK(BM_Floor_PublicationSearchDump)->Arg(0)->Arg(900)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PostingSiteDashboard(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    NullHost host(vault.session.get());
    KolvaPostingSitePageHandler handler(host);
    handler.setNodeIndex(vault.bigSite);
    handler.showDashboard();
    // The dashboard must list exactly the big site's 200 registrations before the timed loop runs.
    if (nlohmann::json::parse(host.last)["publications"].size() != kBigSiteRegistrations)
        state.SkipWithError("the site was not built as planned");
    for (auto _ : state)
        handler.showDashboard();
}
BENCHMARK(BM_PostingSiteDashboard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Floor_PostingSiteDashboardDump(benchmark::State& state)
{
    BenchVault& vault = s_vault();
    NullHost host(vault.session.get());
    KolvaPostingSitePageHandler handler(host);
    const nlohmann::json message = handler.buildDashboard(vault.bigSite);
    for (auto _ : state)
        benchmark::DoNotOptimize(message.dump());
}
BENCHMARK(BM_Floor_PostingSiteDashboardDump)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

// A custom main instead of the library's default, so that s_closeVault runs after every benchmark
// and before main returns.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Leftover arguments end the run with status 1 before any benchmark builds the vault.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    s_closeVault();
    return 0;
}
