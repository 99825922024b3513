// Entry candidates of contests: the stored settings, entries and site records first, then
// one read of the outline under its shared lock (lock order: no outline lock across a read
// of the persistence).
#include "model/outline/KolvaKoboEntryCandidates.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/ports/IKolvaPersistence.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

// Raised when a requested node is live but is not a contest.
constexpr const char* kNotAContest = "公募設定は公募エンティティでのみ使用できます。";
constexpr const char* kUnpublished = "未公表";

// The bounds test lets kNoNodeIndex and stale indices fail instead of reading past the store.
bool s_isLiveOfKind(const KolvaOutlineState::NodeStore& nodes, uint32_t index, uint32_t kind)
{
    return index < nodes.size() && nodes[index].m_alive && nodes[index].m_data.m_kind == kind;
}

// The node of the identifier when it is live and of the kind; ~0 otherwise.
uint32_t s_liveIndexOf(const KolvaOutlineState& outline, const KolvaOutlineState::NodeStore& nodes, const GUID& id,
                       uint32_t kind)
{
    // A null identifier resolves to no node without a lookup.
    if (id.isNull())
        return kNoNodeIndex;
    const uint32_t index = outline.indexOf(id);
    return s_isLiveOfKind(nodes, index, kind) ? index : kNoNodeIndex;
}

// Per-contest state built from the batch reads, in the order of the requested indices; viaSite
// chooses between the site route and the unpublished route.
struct Contest {
    KolvaKoboSettings settings;
    std::vector<KolvaKoboEntry> entries;
    bool viaSite = false;
};

} // namespace

// Returns one candidate list per requested contest, in request order. Validation, persistence
// reads and outline reads alternate, and the shared lock is held only inside the readNodes calls,
// never around a persistence fetch.
std::vector<std::vector<KolvaKoboEntryCandidate>> s_listKoboEntryCandidates(const KolvaOutlineState& outline,
                                                                            std::span<const uint32_t> kobos)
{
    IKolvaPersistence& persistence = *outline.persistence();
    std::vector<GUID> koboIds;
    koboIds.reserve(kobos.size());
    for (const uint32_t kobo : kobos) {
        // Each index is checked in its own read; an out-of-range index throws std::out_of_range, a
        // deleted or non-contest node throws std::runtime_error, and any such throw happens before
        // persistence is read.
        koboIds.push_back(outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            if (kobo >= nodes.size())
                throw std::out_of_range("node index is out of range.");
            if (!nodes[kobo].m_alive)
                s_throwRuntimeError("node has been deleted.");
            if (nodes[kobo].m_data.m_kind != K::Kobo)
                s_throwRuntimeError(kNotAContest);
            return nodes[kobo].m_data.m_nodeId;
        }));
    }
    // One read per kind for all the contests.
    std::vector<KolvaKoboSettings> settings = persistence.fetchKoboSettingsBatch(koboIds);
    // Both batch results are taken as parallel to koboIds, so element i belongs to kobos[i].
    std::vector<std::vector<KolvaKoboEntry>> entries = persistence.fetchKoboEntriesBatch(koboIds);
    std::vector<Contest> contests(kobos.size());
    for (size_t i = 0; i < kobos.size(); ++i) {
        contests[i].settings = std::move(settings[i]);
        contests[i].entries = std::move(entries[i]);
        // Any entry route other than the exact text postingSite, an empty one included, takes the
        // unpublished route.
        contests[i].viaSite = contests[i].settings.entryRoute == "postingSite";
    }
    std::vector<std::vector<KolvaKoboEntryCandidate>> result(kobos.size());

    // The sites as they stand now; their records are read once each, outside the lock.
    std::vector<GUID> liveSites;
    // Takes the first child of the novel root with the PostingSiteRoot kind and collects its live
    // PostingSite children. No such child makes every list empty; a dead site root still returns
    // true but leaves liveSites empty.
    const bool hasSiteRoot = outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        uint32_t siteRoot = kNoNodeIndex;
        for (const uint32_t child : nodes[outline.novelRootNode().m_data.m_index].m_data.m_children) {
            if (child < nodes.size() && nodes[child].m_data.m_kind == K::PostingSiteRoot) {
                siteRoot = child;
                break;
            }
        }
        if (siteRoot == kNoNodeIndex || !nodes[siteRoot].m_alive)
            return siteRoot != kNoNodeIndex;
        for (const uint32_t site : nodes[siteRoot].m_data.m_children) {
            if (s_isLiveOfKind(nodes, site, K::PostingSite))
                liveSites.push_back(nodes[site].m_data.m_nodeId);
        }
        return true;
    });
    if (!hasSiteRoot)
        return result;

    // Only the published manuscripts the sites register matter here, so only their identifiers
    // are read: one read for every site needed, each site once.
    std::vector<GUID> wanted;
    std::unordered_set<GUID> wantedSet;
    const auto want = [&](const GUID& site) {
        if (wantedSet.insert(site).second)
            wanted.push_back(site);
    };
    bool anyUnpublished = false;
    for (const Contest& contest : contests) {
        if (!contest.viaSite) {
            anyUnpublished = true;
            continue;
        }
        const GUID& site = contest.settings.postingSiteNodeId;
        // Each contest's site is checked in its own short read, so a site that is missing, deleted
        // or of another kind is never added to wanted.
        const bool live = outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            return s_liveIndexOf(outline, nodes, site, K::PostingSite) != kNoNodeIndex;
        });
        if (live)
            want(site);
    }
    // The unpublished route needs every live site's records to know which revisions are registered
    // anywhere. Example: one contest routed to site S plus one unpublished contest, with live
    // sites A and S, give wanted = [S, A].
    if (anyUnpublished) {
        for (const GUID& site : liveSites)
            want(site);
    }
    // Fetched outside the lock; registered[i] belongs to wanted[i], and records maps each wanted
    // site to its published identifiers.
    std::vector<std::vector<GUID>> registered = persistence.fetchPostingSitePublishedRevisionIdsBatch(wanted);
    std::unordered_map<GUID, std::vector<GUID>> records;
    for (size_t i = 0; i < wanted.size(); ++i)
        records.emplace(wanted[i], std::move(registered[i]));

    outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        struct Published {
            KolvaPublishedRevisionInfo info;
            GUID revisionId;
        };
        std::unordered_map<uint32_t, Published> publishedInfo;
        // Memoises publishedRevisionInfo and the revision's identifier per published node; the
        // returned reference stays valid because unordered_map does not move its elements on
        // insert.
        const auto infoOf = [&](uint32_t published) -> const Published& {
            if (const auto it = publishedInfo.find(published); it != publishedInfo.end())
                return it->second;
            KolvaPublishedRevisionInfo info = outline.publishedRevisionInfo(published);
            const GUID revisionId = nodes[info.revisionIndex].m_data.m_nodeId;
            return publishedInfo.emplace(published, Published{std::move(info), revisionId}).first->second;
        };

        // The unpublished route offers the same manuscripts to every such contest: those whose
        // revision is registered on no site, in the works' and folders' order.
        std::vector<uint32_t> unregistered;
        if (anyUnpublished) {
            std::unordered_set<uint32_t> registeredRevisions;
            for (const GUID& site : liveSites) {
                // at() finds every live site here, since all of liveSites were added to wanted
                // when anyUnpublished is set.
                for (const GUID& publishedId : records.at(site)) {
                    const uint32_t published = s_liveIndexOf(outline, nodes, publishedId, K::PublishedRevision);
                    if (published != kNoNodeIndex)
                        registeredRevisions.insert(infoOf(published).info.revisionIndex);
                }
            }
            // Registration is compared by revision index, so a published node is left out when any
            // published node of the same revision is registered on a live site.
            const KolvaOutlineNode worksRoot = outline.worksRootNode();
            for (const uint32_t works : worksRoot.children()) {
                if (outline.getNode(works).kind() != K::Works)
                    continue;
                const KolvaOutlineNode folder = outline.getNode(outline.publishedRootOf(works));
                for (const uint32_t published : folder.children()) {
                    if (outline.getNode(published).kind() != K::PublishedRevision)
                        continue;
                    if (!registeredRevisions.count(infoOf(published).info.revisionIndex))
                        unregistered.push_back(published);
                }
            }
        }

        for (size_t i = 0; i < contests.size(); ++i) {
            const Contest& contest = contests[i];
            std::unordered_set<GUID> entered;
            // entered holds revision identifiers: an entry naming a revision counts directly, one
            // naming a published node counts through its revision, and one whose published node is
            // no longer live counts for nothing.
            for (const KolvaKoboEntry& entry : contest.entries) {
                if (!entry.revisionNodeId.isNull()) {
                    entered.insert(entry.revisionNodeId);
                    continue;
                }
                const uint32_t published =
                    s_liveIndexOf(outline, nodes, entry.publishedRevisionNodeId, K::PublishedRevision);
                if (published != kNoNodeIndex)
                    entered.insert(infoOf(published).revisionId);
            }
            const uint32_t site =
                contest.viaSite ? s_liveIndexOf(outline, nodes, contest.settings.postingSiteNodeId, K::PostingSite)
                                : kNoNodeIndex;
            // The site name falls back to the unpublished label; only unpublished-route candidates
            // keep it, since a site contest whose site is no longer live is skipped below.
            const std::string siteName = site == kNoNodeIndex ? std::string(kUnpublished) : nodes[site].m_data.m_name.str();
            std::vector<KolvaKoboEntryCandidate>& candidates = result[i];
            // Skips missing or non-published nodes and any manuscript whose revision this contest
            // has already entered.
            const auto add = [&](uint32_t published) {
                if (published == kNoNodeIndex || outline.getNode(published).kind() != K::PublishedRevision)
                    return;
                const Published& p = infoOf(published);
                if (entered.count(p.revisionId))
                    return;
                candidates.push_back({site, published, p.info.revisionIndex, siteName, nodes[published].m_data.m_name,
                                      p.info.displayName, p.info.manuscriptCount, p.info.charCount});
            };
            // Every unpublished-route contest draws from the same unregistered list, filtered only
            // by its own entries.
            if (!contest.viaSite) {
                for (const uint32_t published : unregistered)
                    add(published);
                continue;
            }
            // A site that went away after its records were read offers nothing.
            const auto it = records.find(contest.settings.postingSiteNodeId);
            if (site == kNoNodeIndex || it == records.end())
                continue;
            for (const GUID& publishedId : it->second)
                add(outline.indexOf(publishedId));
        }
        return 0;
    });
    return result;
}
