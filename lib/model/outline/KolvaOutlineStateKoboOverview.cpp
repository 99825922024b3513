// What the contest page, the contest summary and the agent tools show of a contest: its
// settings, recruitment state, events and entries (koboOverview), and the published
// manuscripts that may still be entered under its route (listKoboEntries). Reads only: the
// stored records are fetched before the outline lock is taken.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaPostingOverview.h"
#include "platform/KolvaTime.h"
#include "model/ports/IKolvaPersistence.h"

#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

// Display name used for the posting-site column of an entry or candidate that has no posting site,
// that is, when the site index is kNoNodeIndex.
constexpr const char* kUnpublished = "未公表";

} // namespace

// A zero bound means that side is unset, and the comparisons are strict. Example: start 100, end
// 0. At now 50 the result is "before". At now 150 it is "open", because an unset end never closes.
// When now equals either bound, the result is still "open".
const char* s_koboEntryPeriodStatus(int64_t entryStartAt, int64_t entryEndAt, int64_t now)
{
    if (entryStartAt == 0 && entryEndAt == 0)
        return "notSet";
    if (entryStartAt != 0 && now < entryStartAt)
        return "before";
    if (entryEndAt != 0 && entryEndAt < now)
        return "closed";
    return "open";
}

// Supplies the current file time as now; the two-argument overload lets the period status and
// event activity be computed for any given instant.
KolvaKoboOverview KolvaOutlineState::koboOverview(uint32_t kobo) const
{
    return koboOverview(kobo, s_fileTimeNow());
}

KolvaKoboOverview KolvaOutlineState::koboOverview(uint32_t kobo, int64_t now) const
{
    // Throws unless kobo is a live node of kind Kobo; the shared lock taken inside is released
    // before the persistence reads below.
    _requireKind(kobo, K::Kobo, "公募設定は公募エンティティでのみ使用できます。");
    const KolvaOutlineNode node = getNode(kobo);
    KolvaKoboOverview overview;
    overview.koboIndex = kobo;
    overview.displayName = node.name();
    overview.settings = m_persistence->fetchKoboSettings(node.m_data.m_nodeId);
    overview.entryPeriodStatus =
        s_koboEntryPeriodStatus(overview.settings.entryStartAt, overview.settings.entryEndAt, now);

    const std::vector<KolvaKoboEvent> events = m_persistence->fetchKoboEvents(node.m_data.m_nodeId);
    for (const KolvaKoboEvent& event : events) {
        KolvaKoboEventView view;
        view.event = event;
        view.eventNodeIndex = indexOf(event.eventId);
        // An event is active once its range start is at or before now. A zero start is never
        // active, and no range end is consulted here.
        view.active = event.rangeStartAt != 0 && event.rangeStartAt <= now;
        overview.events.push_back(std::move(view));
    }
    overview.eventCount = overview.events.size();

    // An entry through a posting site counts only while the manuscript stays registered there.
    struct Pending {
        KolvaKoboEntry entry;
        uint32_t published;
        uint32_t site;
    };
    std::vector<Pending> pending;
    // Entries whose published manuscript is gone or no longer of kind PublishedRevision are
    // skipped, so the counts cover only entries that still resolve.
    for (const KolvaKoboEntry& entry : m_persistence->fetchKoboEntries(node.m_data.m_nodeId)) {
        const uint32_t published = _liveIndexOf(entry.publishedRevisionNodeId, K::PublishedRevision);
        if (published == kNoNodeIndex)
            continue;
        uint32_t site = kNoNodeIndex;
        // A null site id means the entry was made without a posting site, so site stays
        // kNoNodeIndex and no publication record is checked.
        if (!entry.postingSiteNodeId.isNull()) {
            site = _liveIndexOf(entry.postingSiteNodeId, K::PostingSite);
            // An entry through a site is also dropped when the site node is dead, or when the
            // stored publication record for this site and manuscript pair no longer exists.
            if (site == kNoNodeIndex ||
                !m_persistence->fetchPostingSitePublication(entry.postingSiteNodeId, entry.publishedRevisionNodeId).found)
                continue;
        }
        pending.push_back({entry, published, site});
    }

    // Every persistence read is done above; from here only outline state is read, under the shared
    // lock.
    std::shared_lock lock(m_lock);
    for (const Pending& p : pending) {
        // publishedRevisionInfo throws if the linked revision is missing, deleted or not a
        // revision, and that aborts the whole overview.
        const KolvaPublishedRevisionInfo info = publishedRevisionInfo(p.published);
        KolvaKoboEntryView view;
        view.entryNodeIndex = indexOf(p.entry.entryNodeId);
        view.postingSiteIndex = p.site;
        view.publishedRevisionIndex = p.published;
        view.revisionIndex = info.revisionIndex;
        view.postingSiteDisplayName = p.site == kNoNodeIndex ? kUnpublished : m_nodes[p.site].m_data.m_name;
        view.publishedDisplayName = m_nodes[p.published].m_data.m_name;
        view.revisionDisplayName = info.displayName;
        view.manuscriptCount = info.manuscriptCount;
        view.charCount = info.charCount;
        view.entry = p.entry;
        // Totals are summed per entry, so a revision entered through two published manuscripts
        // adds its counts twice.
        overview.manuscriptCount += info.manuscriptCount;
        overview.charCount += info.charCount;
        overview.entries.push_back(std::move(view));
    }
    overview.entryCount = overview.entries.size();
    return overview;
}

// With the "postingSite" route, candidates are the manuscripts registered on the configured site.
// With any other route, they are published manuscripts whose revision is registered on no posting
// site. In both cases, revisions already entered in this contest are excluded.
std::vector<KolvaKoboEntryCandidate> KolvaOutlineState::listKoboEntries(uint32_t kobo) const
{
    _requireKind(kobo, K::Kobo, "公募設定は公募エンティティでのみ使用できます。");
    const GUID koboId = getNode(kobo).m_data.m_nodeId;
    const KolvaKoboSettings settings = m_persistence->fetchKoboSettings(koboId);
    const std::vector<KolvaKoboEntry> entries = m_persistence->fetchKoboEntries(koboId);

    // The first PostingSiteRoot child of the novel root is used; without one, the list is empty
    // for every route.
    uint32_t siteRoot = kNoNodeIndex;
    const KolvaOutlineNode novelRoot = novelRootNode();
    for (const uint32_t child : novelRoot.children()) {
        if (getNode(child).kind() == K::PostingSiteRoot) {
            siteRoot = child;
            break;
        }
    }
    std::vector<KolvaKoboEntryCandidate> candidates;
    if (siteRoot == kNoNodeIndex)
        return candidates;

    // Every record the route needs is read before the outline lock is taken.
    const bool viaSite = settings.entryRoute == "postingSite";
    // A configured site that is unset, dead or of another kind yields an empty candidate list.
    const uint32_t routeSite = viaSite ? _liveIndexOf(settings.postingSiteNodeId, K::PostingSite) : kNoNodeIndex;
    std::vector<KolvaPostingSitePublication> routeRecords;
    std::vector<GUID> registered;
    if (viaSite) {
        if (routeSite == kNoNodeIndex)
            return candidates;
        routeRecords = m_persistence->fetchPostingSitePublications(settings.postingSiteNodeId);
    } else {
        // Collects the GUIDs of the published manuscripts registered on any live site, so their
        // revisions can be excluded below.
        for (const uint32_t site : _liveChildrenOfKind(siteRoot, K::PostingSite)) {
            for (const auto& record : m_persistence->fetchPostingSitePublications(getNode(site).m_data.m_nodeId))
                registered.push_back(record.publishedRevisionNodeId);
        }
    }

    std::shared_lock lock(m_lock);
    const auto revisionOf = [&](uint32_t published) { return publishedRevisionInfo(published).revisionIndex; };
    // entered holds revision GUIDs. An entry's own revision id is used when set; otherwise the
    // revision comes from its live published manuscript's link. An entry whose manuscript is gone
    // contributes nothing.
    std::unordered_set<GUID> entered;
    for (const KolvaKoboEntry& entry : entries) {
        if (!entry.revisionNodeId.isNull()) {
            entered.insert(entry.revisionNodeId);
            continue;
        }
        const uint32_t published = _liveIndexOf(entry.publishedRevisionNodeId, K::PublishedRevision);
        if (published != kNoNodeIndex)
            entered.insert(getNode(revisionOf(published)).m_data.m_nodeId);
    }
    const auto addCandidate = [&](uint32_t site, uint32_t published) {
        // indexOf can yield kNoNodeIndex for a record whose node no longer exists; that record,
        // and any node that is not a published manuscript, is skipped.
        if (published == kNoNodeIndex || getNode(published).kind() != K::PublishedRevision)
            return;
        const KolvaPublishedRevisionInfo info = publishedRevisionInfo(published);
        // Matching by revision means that once a revision is entered, every published manuscript
        // linking to it is excluded.
        if (entered.count(getNode(info.revisionIndex).m_data.m_nodeId))
            return;
        candidates.push_back({site, published, info.revisionIndex,
                              site == kNoNodeIndex ? std::string(kUnpublished) : getNode(site).name(),
                              getNode(published).name(), info.displayName, info.manuscriptCount, info.charCount});
    };

    if (viaSite) {
        for (const KolvaPostingSitePublication& record : routeRecords)
            addCandidate(routeSite, indexOf(record.publishedRevisionNodeId));
        return candidates;
    }
    // publishedRevisions holds revision indexes, not published-manuscript indexes, so the
    // exclusion below works per revision.
    std::unordered_set<uint32_t> publishedRevisions;
    for (const GUID& id : registered) {
        const uint32_t published = _liveIndexOf(id, K::PublishedRevision);
        if (published != kNoNodeIndex)
            publishedRevisions.insert(revisionOf(published));
    }
    const KolvaOutlineNode worksRoot = _fixedNode(KolvaFixedNodeId::WorksRoot);
    for (const uint32_t works : worksRoot.children()) {
        if (getNode(works).kind() != K::Works)
            continue;
        // publishedRootOf gives the works' published folder; only its direct children are
        // examined.
        const KolvaOutlineNode folder = getNode(publishedRootOf(works));
        for (const uint32_t published : folder.children()) {
            if (getNode(published).kind() != K::PublishedRevision)
                continue;
            // Revisions registered on any site are left out here, since this branch lists entries
            // made without a site.
            if (publishedRevisions.count(revisionOf(published)))
                continue;
            addCandidate(kNoNodeIndex, published);
        }
    }
    return candidates;
}
