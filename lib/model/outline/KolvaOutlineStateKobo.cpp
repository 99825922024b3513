// Contests (kobo): their two fixed folders, entry nodes of published manuscripts and event
// nodes kept in step with the stored entries and events, entering under the contest's route,
// and the upkeep at open, at a rename, at a retarget and when a subtree goes to the trash.
//
// Lock order as in KolvaOutlineStatePosting.cpp: the bulk (persistence lock) first, and the
// outline lock never held across a persistence call made outside a bulk.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaPostingOverview.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

// The fixed names of the two contest folders, and the name an event node gets when its event has
// no name.
constexpr const char* kEntriesFolderName = "応募作品";
constexpr const char* kEventsFolderName = "発表イベント";
constexpr const char* kDefaultEventName = "公募イベント";

// Any kind other than KoboEntriesFolder yields the events-folder name, so callers pass only the
// two folder kinds.
const char* s_fixedFolderName(uint32_t kind)
{
    return kind == K::KoboEntriesFolder ? kEntriesFolderName : kEventsFolderName;
}

// An empty event name falls back to the default name, so an event node is never left without a
// name.
std::string s_eventNodeName(const std::string& eventName)
{
    return eventName.empty() ? std::string(kDefaultEventName) : eventName;
}

} // namespace

// ---- Folders and nodes ----

uint32_t KolvaOutlineState::findKoboSubFolder(uint32_t kobo, uint32_t kind) const
{
    // An invalid folder kind, or a contest that is not a live Kobo node, gives kNoNodeIndex. When
    // several folders of the kind exist, only the first live one is returned.
    std::shared_lock lock(m_lock);
    if ((kind != K::KoboEntriesFolder && kind != K::KoboEventsFolder) || !_isLiveOfKind(kobo, K::Kobo))
        return kNoNodeIndex;
    const std::vector<uint32_t> folders = _liveChildrenOfKind(kobo, kind);
    return folders.empty() ? kNoNodeIndex : folders.front();
}

// A folder that already exists is reused, and its fixed name is restored if it was renamed. A
// missing folder is created as a system node.
uint32_t KolvaOutlineState::ensureKoboSubFolder(uint32_t kobo, uint32_t kind)
{
    uint32_t position = 0;
    {
        std::unique_lock lock(m_lock);
        // The range check comes first and throws out_of_range. An invalid kind throws logic_error.
        // A live node of the wrong kind gets the runtime refusal.
        if (kobo >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (kind != K::KoboEntriesFolder && kind != K::KoboEventsFolder)
            throw std::logic_error("公募サブノード種別が不正です。");
        if (!_isLiveOfKind(kobo, K::Kobo))
            s_throwRuntimeError("公募サブノードは公募配下にだけ作成できます。");
        const uint32_t existing = findKoboSubFolder(kobo, kind);
        if (existing != kNoNodeIndex) {
            if (m_nodes[existing].m_data.m_name != s_fixedFolderName(kind)) {
                m_nodes[existing].m_data.m_name = s_fixedFolderName(kind);
                markDirty(existing);
            }
            return existing;
        }
        // The entries folder goes first, at position 0. The events folder goes at position 1, or
        // at 0 when the contest has no children yet: 3 children give min(3, 1) = 1, and 0 children
        // give 0.
        if (kind == K::KoboEventsFolder)
            position = std::min<uint32_t>(static_cast<uint32_t>(m_nodes[kobo].m_data.m_children.size()), 1);
    }
    const KolvaOutlineNodeData folder(KolvaNodeType::System, kind, s_newGuid(), true, s_fixedFolderName(kind));
    // The insertion happens after the write lock has been released.
    return insertChild(kobo, folder, position);
}

// Entry and event nodes standing directly under the contest move into their folders, and the two
// folders are then put first, in order. For example, [e1, X, entries, events] becomes [entries,
// events, X], with e1 appended to the entries folder. Returns whether anything changed.
bool KolvaOutlineState::_arrangeKoboChildren(uint32_t kobo)
{
    const uint32_t entries = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
    const uint32_t events = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
    std::unique_lock lock(m_lock);
    bool changed = false;
    bool moved = false;
    // The loop walks a copy, because the contest's own list is edited inside it.
    const std::vector<uint32_t> children = m_nodes[kobo].m_data.m_children;
    for (const uint32_t child : children) {
        const bool isEntry = _isLiveOfKind(child, K::KoboEntry);
        if (!isEntry && !_isLiveOfKind(child, K::KoboEvent))
            continue;
        const uint32_t folder = isEntry ? entries : events;
        std::erase(m_nodes[kobo].m_data.m_children, child);
        auto& folderChildren = m_nodes[folder].m_data.m_children;
        // A node already listed in the folder is not added a second time.
        if (std::find(folderChildren.begin(), folderChildren.end(), child) == folderChildren.end())
            folderChildren.push_back(child);
        m_nodes[child].m_data.m_parent = folder;
        // The receiving folder is marked expanded.
        m_nodes[folder].m_data.m_isExpand = 1;
        markDirty(kobo);
        markDirty(folder);
        markDirty(child);
        changed = moved = true;
    }
    auto& list = m_nodes[kobo].m_data.m_children;
    const std::vector<uint32_t> before = list;
    std::erase(list, entries);
    std::erase(list, events);
    // Events go in front first and entries in front of them, so entries ends up at index 0 and
    // events at index 1.
    list.insert(list.begin(), events);
    list.insert(list.begin(), entries);
    if (list != before) {
        markDirty(kobo);
        changed = true;
    }
    // Metrics are recomputed only if nodes changed parent. The contest's subtree and its ancestors
    // are refreshed, then the metrics revision is bumped.
    if (moved) {
        _ensureMetricsRecords();
        recomputeSubtreeMetrics(kobo);
        recomputeAncestorMetrics(kobo);
        _bumpMetricsRevision();
    }
    return changed;
}

// The entry node is a system node named after the published revision and linked to it. The
// requested position is clamped to the folder's child count: position 10 with 3 children inserts
// at 3, which appends.
uint32_t KolvaOutlineState::createKoboEntryNode(uint32_t kobo, uint32_t publishedRevision, uint32_t position)
{
    KolvaOutlineNodeData record;
    {
        std::shared_lock lock(m_lock);
        if (kobo >= m_nodes.size() || publishedRevision >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        _requireLiveIndex(kobo);
        _requireLiveIndex(publishedRevision);
        if (m_nodes[kobo].m_data.m_kind != K::Kobo)
            s_throwRuntimeError("応募作品ノードは公募配下にだけ作成できます。");
        if (m_nodes[publishedRevision].m_data.m_kind != K::PublishedRevision)
            s_throwRuntimeError("応募作品ノードのリンク先は公開原稿である必要があります。");
        // The record is built under the read lock. The folder is ensured and the node inserted
        // after the lock is released.
        record = KolvaOutlineNodeData(KolvaNodeType::System, K::KoboEntry, s_newGuid(), false,
                                      m_nodes[publishedRevision].m_data.m_name);
        record.m_linkTo = publishedRevision;
    }
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
    const auto count = static_cast<uint32_t>(getNode(folder).children().size());
    return insertChild(folder, record, std::min(count, position));
}

// The first entries folder is searched first, then the contest's own children, which still catches
// nodes that have not been arranged yet. The first entry linked to the published revision is the
// match.
uint32_t KolvaOutlineState::findKoboEntryNode(uint32_t kobo, uint32_t publishedRevision) const
{
    std::shared_lock lock(m_lock);
    if (kobo >= m_nodes.size() || publishedRevision >= m_nodes.size() || !_isLiveOfKind(kobo, K::Kobo))
        return kNoNodeIndex;
    const auto search = [&](uint32_t parent) {
        for (const uint32_t child : m_nodes[parent].m_data.m_children) {
            if (_isLiveOfKind(child, K::KoboEntry) && m_nodes[child].m_data.m_linkTo == publishedRevision)
                return child;
        }
        return kNoNodeIndex;
    };
    const std::vector<uint32_t> folders = _liveChildrenOfKind(kobo, K::KoboEntriesFolder);
    const uint32_t inFolder = folders.empty() ? kNoNodeIndex : search(folders.front());
    return inFolder != kNoNodeIndex ? inFolder : search(kobo);
}

uint32_t KolvaOutlineState::createKoboEventNode(uint32_t kobo, const GUID& eventId, const std::string& name,
                                                uint32_t position)
{
    {
        std::shared_lock lock(m_lock);
        _requireLiveIndex(kobo);
        if (m_nodes[kobo].m_data.m_kind != K::Kobo)
            s_throwRuntimeError("イベントノードは公募配下にだけ作成できます。");
        // The event's identifier becomes a node identifier: two nodes must never share one.
        if (eventId.isNull() || m_nodeIndexById.count(eventId))
            throw std::logic_error("event identifier is already in use.");
    }
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
    const auto count = static_cast<uint32_t>(getNode(folder).children().size());
    // The event's identifier becomes the node identifier, so the event row and its node share one
    // key.
    const KolvaOutlineNodeData record(KolvaNodeType::System, K::KoboEvent, eventId, false, s_eventNodeName(name));
    return insertChild(folder, record, std::min(count, position));
}

// Event nodes are matched by node identifier, which equals the event identifier. The lookup tries
// the events folder first, then the contest itself. A null identifier finds nothing.
uint32_t KolvaOutlineState::findKoboEventNode(uint32_t kobo, const GUID& eventId) const
{
    std::shared_lock lock(m_lock);
    if (eventId.isNull() || !_isLiveOfKind(kobo, K::Kobo))
        return kNoNodeIndex;
    const auto search = [&](uint32_t parent) {
        for (const uint32_t child : m_nodes[parent].m_data.m_children) {
            if (_isLiveOfKind(child, K::KoboEvent) && m_nodes[child].m_data.m_nodeId == eventId)
                return child;
        }
        return kNoNodeIndex;
    };
    const std::vector<uint32_t> folders = _liveChildrenOfKind(kobo, K::KoboEventsFolder);
    const uint32_t inFolder = folders.empty() ? kNoNodeIndex : search(folders.front());
    return inFolder != kNoNodeIndex ? inFolder : search(kobo);
}

// ---- Entries ----

uint32_t KolvaOutlineState::applyToKobo(uint32_t kobo, uint32_t postingSite, uint32_t publishedRevision)
{
    {
        // The indices and kinds are validated under the read lock. The identifiers and the
        // revision information are read after the lock is released and before the bulk opens.
        std::shared_lock lock(m_lock);
        if (kobo >= m_nodes.size() || publishedRevision >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        _requireLiveIndex(kobo);
        _requireLiveIndex(publishedRevision);
        if (m_nodes[kobo].m_data.m_kind != K::Kobo)
            s_throwRuntimeError("応募先の公募エンティティを選択してください。");
        if (m_nodes[publishedRevision].m_data.m_kind != K::PublishedRevision)
            s_throwRuntimeError("応募する公開原稿を選択してください。");
    }
    const GUID koboId = getNode(kobo).m_data.m_nodeId;
    const GUID publishedId = getNode(publishedRevision).m_data.m_nodeId;
    const KolvaPublishedRevisionInfo info = publishedRevisionInfo(publishedRevision);
    const GUID revisionId = getNode(info.revisionIndex).m_data.m_nodeId;

    auto bulk = m_persistence->beginBulk();
    const KolvaKoboSettings settings = m_persistence->fetchKoboSettings(koboId);
    // This value is set only on the posting-site route and is then stored with the entry.
    GUID entrySite{};
    // On the posting-site route, the site must be the contest's configured site, and the published
    // revision must already have a publication record there. On any other route, a revision that
    // any posting site already publishes is refused.
    if (settings.entryRoute == "postingSite") {
        _requireLiveIndex(postingSite);
        const KolvaOutlineNode site = getNode(postingSite);
        if (site.kind() != K::PostingSite)
            s_throwRuntimeError("応募元の投稿サイトエンティティを選択してください。");
        if (site.m_data.m_nodeId != settings.postingSiteNodeId)
            s_throwRuntimeError("この公募の応募対象投稿サイトではありません。");
        if (!m_persistence->fetchPostingSitePublication(site.m_data.m_nodeId, publishedId).found)
            s_throwRuntimeError("公募へ登録できるのは指定投稿サイトへ登録済みの公開原稿だけです。");
        entrySite = site.m_data.m_nodeId;
    } else if (_registeredRevisions().count(info.revisionIndex)) {
        s_throwRuntimeError("未公表原稿提出へ登録できるのは投稿サイト未登録の公開原稿だけです。");
    }
    // Duplicates are judged by the underlying revision. A second published revision of a revision
    // that is already entered is refused.
    for (const KolvaKoboEntry& entry : m_persistence->fetchKoboEntries(koboId)) {
        if (entry.revisionNodeId == revisionId)
            s_throwRuntimeError("この原稿リビジョンはすでに公募へ登録されています。");
    }

    // The contest is arranged first, so the new entry node lands in the entries folder and is
    // appended at its end.
    _arrangeKoboChildren(kobo);
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
    const uint32_t node =
        createKoboEntryNode(kobo, publishedRevision, static_cast<uint32_t>(getNode(folder).children().size()));
    KolvaKoboEntry entry;
    entry.koboNodeId = koboId;
    entry.entryNodeId = getNode(node).m_data.m_nodeId;
    entry.revisionNodeId = revisionId;
    entry.postingSiteNodeId = entrySite;
    entry.publishedRevisionNodeId = publishedId;
    // The record stores the new node's identifier, which ties the stored entry to its node. A
    // throw before the commit leaves both the node and the record uncommitted.
    m_persistence->storeKoboEntry(entry);
    bulk.commit();
    return node;
}

// The method returns the indices of revisions that some posting site under the novel root
// publishes. It goes from site, to publication record, to the live PublishedRevision node, to that
// node's link target. Published revisions that no longer exist, or that have no link, are skipped.
std::unordered_set<uint32_t> KolvaOutlineState::_registeredRevisions() const
{
    // Sites and their records first, then the link targets (no outline lock across a read).
    std::vector<GUID> sites;
    {
        std::shared_lock lock(m_lock);
        const uint32_t root = _findChildOfKind(novelRootNode().m_data.m_index, K::PostingSiteRoot);
        for (const uint32_t site : _liveChildrenOfKind(root, K::PostingSite))
            sites.push_back(m_nodes[site].m_data.m_nodeId);
    }
    // The stored records are read while no outline lock is held, and the lock is taken again for
    // the lookups.
    std::vector<GUID> published;
    for (const GUID& site : sites) {
        for (const KolvaPostingSitePublication& record : m_persistence->fetchPostingSitePublications(site))
            published.push_back(record.publishedRevisionNodeId);
    }
    std::shared_lock lock(m_lock);
    std::unordered_set<uint32_t> revisions;
    for (const GUID& id : published) {
        const uint32_t node = _liveIndexOf(id, K::PublishedRevision);
        if (node != kNoNodeIndex && m_nodes[node].m_data.m_linkTo != kNoNodeIndex)
            revisions.insert(m_nodes[node].m_data.m_linkTo);
    }
    return revisions;
}

// Only entryStatus is taken from data. Every other field keeps its stored value, apart from the
// two identifiers, which are set from the arguments. A missing record throws before anything is
// written.
void KolvaOutlineState::updateKoboEntry(uint32_t kobo, uint32_t publishedRevision, const KolvaKoboEntry& data)
{
    const GUID koboId = getNode(kobo).m_data.m_nodeId;
    const GUID publishedId = getNode(publishedRevision).m_data.m_nodeId;
    auto bulk = m_persistence->beginBulk();
    const KolvaKoboEntry stored = m_persistence->fetchKoboEntry(koboId, GUID{}, publishedId);
    if (!stored.found)
        s_throwRuntimeError("公募への応募登録が見つかりません。");
    KolvaKoboEntry entry = stored;
    entry.koboNodeId = koboId;
    entry.publishedRevisionNodeId = publishedId;
    entry.entryStatus = data.entryStatus;
    m_persistence->storeKoboEntry(entry);
    bulk.commit();
}

// When both the record and a live entry node exist, the node goes to the trash. The node is looked
// up by its link first and by the stored entryNodeId second. In every other case the stored record
// is deleted directly. Both paths commit.
void KolvaOutlineState::withdrawFromKobo(uint32_t kobo, uint32_t publishedRevision)
{
    auto bulk = m_persistence->beginBulk();
    const GUID koboId = getNode(kobo).m_data.m_nodeId;
    const GUID publishedId = getNode(publishedRevision).m_data.m_nodeId;
    const KolvaKoboEntry stored = m_persistence->fetchKoboEntry(koboId, GUID{}, publishedId);
    if (stored.found) {
        uint32_t node = findKoboEntryNode(kobo, publishedRevision);
        if (node == kNoNodeIndex)
            node = indexOf(stored.entryNodeId);
        if (_isLiveOfKind(node, K::KoboEntry)) {
            // The trash releases the record with the node.
            moveToTrash(node);
            bulk.commit();
            return;
        }
    }
    m_persistence->deleteKoboEntry(koboId, GUID{}, publishedId);
    bulk.commit();
}

// Nothing is stored here. For each live contest, the method returns a copy of this published
// revision's entry, re-pointed at the new revision. Example: contest C holds P1→R1 and P2→R2.
// Moving P1 to R3 returns P1→R3, while moving P1 to R2 throws and names C.
std::vector<KolvaKoboEntry> KolvaOutlineState::_koboEntriesMovedToRevision(uint32_t publishedRevision,
                                                                          uint32_t revision) const
{
    struct Contest {
        GUID id;
        std::string name;
    };
    std::vector<Contest> contests;
    GUID publishedId;
    GUID revisionId;
    {
        std::shared_lock lock(m_lock);
        publishedId = m_nodes[publishedRevision].m_data.m_nodeId;
        revisionId = m_nodes[revision].m_data.m_nodeId;
        // The contest identifiers and names are copied under the lock, so the persistence reads
        // below run without holding it.
        for (const NodeSlot& slot : m_nodes) {
            if (slot.m_alive && slot.m_data.m_kind == K::Kobo)
                contests.push_back({slot.m_data.m_nodeId, slot.m_data.m_name});
        }
    }
    std::vector<KolvaKoboEntry> moved;
    for (const Contest& contest : contests) {
        const std::vector<KolvaKoboEntry> entries = m_persistence->fetchKoboEntries(contest.id);
        const auto own = std::find_if(entries.begin(), entries.end(), [&](const KolvaKoboEntry& e) {
            return e.publishedRevisionNodeId == publishedId;
        });
        if (own == entries.end())
            continue;
        const bool taken = std::any_of(entries.begin(), entries.end(), [&](const KolvaKoboEntry& e) {
            return e.publishedRevisionNodeId != publishedId && e.revisionNodeId == revisionId;
        });
        if (taken)
            s_throwRuntimeError(("差し替え先のリビジョンはすでに公募「" + contest.name +
                                 "」へ登録されています。応募を取り下げてから差し替えてください。")
                                    .c_str());
        KolvaKoboEntry entry = *own;
        entry.revisionNodeId = revisionId;
        moved.push_back(entry);
    }
    return moved;
}

// ---- Events ----

uint32_t KolvaOutlineState::addKoboEvent(uint32_t kobo, const KolvaKoboEvent& event)
{
    _requireKind(kobo, K::Kobo, "公募イベントは公募エンティティでのみ使用できます。");
    auto bulk = m_persistence->beginBulk();
    // The copy is always bound to this contest's node, whatever the caller's koboNodeId says.
    KolvaKoboEvent copy = event;
    copy.koboNodeId = getNode(kobo).m_data.m_nodeId;
    if (!copy.eventId.isNull()) {
        // An event that already has a node in this contest is an update: only its node name is
        // synced before the row is stored.
        const uint32_t node = findKoboEventNode(kobo, copy.eventId);
        if (node != kNoNodeIndex) {
            _syncKoboEventNodeName(kobo, copy);
            m_persistence->storeKoboEvent(copy);
            bulk.commit();
            return node;
        }
    }
    // Only an event that came with an identifier can have a stored row under the old key, so only
    // then is that row dropped.
    _rekeyEventIfTaken(copy, !copy.eventId.isNull());
    _arrangeKoboChildren(kobo);
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
    // The contest is arranged first, and the new node is appended at the end of the events folder.
    const uint32_t node = createKoboEventNode(kobo, copy.eventId, copy.eventName,
                                              static_cast<uint32_t>(getNode(folder).children().size()));
    m_persistence->storeKoboEvent(copy);
    bulk.commit();
    return node;
}

bool KolvaOutlineState::_rekeyEventIfTaken(KolvaKoboEvent& event, bool dropStoredRow)
{
    // An all-zero identifier, or one that another node (live or deleted) already has, gets a
    // fresh one; a row stored under the old key goes in the same bulk, so it is not re-keyed
    // once more at every open.
    if (!event.eventId.isNull() && indexOf(event.eventId) == kNoNodeIndex)
        return false;
    const GUID old = event.eventId;
    // New identifiers are drawn until one is unused by any node. The caller's event is updated in
    // place, and true reports the change.
    do {
        event.eventId = s_newGuid();
    } while (indexOf(event.eventId) != kNoNodeIndex);
    if (dropStoredRow)
        m_persistence->deleteKoboEvent(event.koboNodeId, old);
    return true;
}

// The name is compared and set under the write lock. The node is marked dirty after the lock is
// released. A missing node, or a name that already matches, leaves everything untouched.
void KolvaOutlineState::_syncKoboEventNodeName(uint32_t kobo, const KolvaKoboEvent& event)
{
    const uint32_t node = findKoboEventNode(kobo, event.eventId);
    if (node == kNoNodeIndex)
        return;
    const std::string name = s_eventNodeName(event.eventName);
    {
        std::unique_lock lock(m_lock);
        if (m_nodes[node].m_data.m_name == name)
            return;
        m_nodes[node].m_data.m_name = name;
    }
    markDirty(node);
}

// ---- Upkeep ----

bool KolvaOutlineState::_restoreKoboNodes()
{
    const uint32_t root = indexOf(KolvaFixedNodeId::KoboRoot);
    // An index not below the node count means there is no kobo root to restore under.
    if (root >= nodeCount())
        return false;
    const std::vector<uint32_t> contests = _liveChildrenOfKind(root, K::Kobo);
    if (contests.empty())
        return false;
    bool changed = false;
    // One bulk covers every contest, so the restoration is committed only once all of it has
    // succeeded.
    auto bulk = m_persistence->beginBulk();
    for (const uint32_t kobo : contests) {
        const GUID koboId = getNode(kobo).m_data.m_nodeId;
        // The arrangement is written first in the expression, so it runs for every contest even
        // after changed is already true.
        changed = _arrangeKoboChildren(kobo) || changed;

        // The route finds an entry node by its link, accepts a named node linked to the same
        // published revision, and creates a missing node at the end of the entries folder.
        const RecordNodeRoute route{
            K::KoboEntry, [&](uint32_t published) { return findKoboEntryNode(kobo, published); },
            [](const KolvaOutlineNodeData& named, uint32_t published) { return named.m_linkTo == published; },
            [&](uint32_t published) {
                const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
                return createKoboEntryNode(kobo, published, static_cast<uint32_t>(getNode(folder).children().size()));
            }};
        // The record is taken by value, so the store callback writes this iteration's own record.
        for (KolvaKoboEntry record : m_persistence->fetchKoboEntries(koboId)) {
            // Entries whose published revision is gone, or is not a live PublishedRevision, are
            // skipped.
            const uint32_t published = _liveIndexOf(record.publishedRevisionNodeId, K::PublishedRevision);
            if (published == kNoNodeIndex)
                continue;
            changed = _reconcileRecordNode(published, record.entryNodeId, route,
                                           [&] { m_persistence->storeKoboEntry(record); }) ||
                      changed;
        }

        for (KolvaKoboEvent record : m_persistence->fetchKoboEvents(koboId)) {
            const uint32_t node = findKoboEventNode(kobo, record.eventId);
            if (node == kNoNodeIndex) {
                // An event without a node gets a new key if its own is null or already taken, and
                // its old row is dropped. The node is then created and the row stored under the
                // key that node uses.
                _rekeyEventIfTaken(record, true);
                const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
                createKoboEventNode(kobo, record.eventId, record.eventName,
                                    static_cast<uint32_t>(getNode(folder).children().size()));
                m_persistence->storeKoboEvent(record);
                changed = true;
                continue;
            }
            const std::string name = s_eventNodeName(record.eventName);
            if (getNode(node).name() != name) {
                _syncKoboEventNodeName(kobo, record);
                changed = true;
            }
        }
    }
    bulk.commit();
    return changed;
}

void KolvaOutlineState::_detachKoboNodesInSubtree(uint32_t index, std::vector<uint32_t>& touched)
{
    // Persistence rows are deleted here while the outline lock is held, so this must run inside
    // the caller's bulk to keep the lock order in the header. touched collects every node it
    // edits, each once.
    std::unique_lock lock(m_lock);
    const auto touch = [&](uint32_t node) {
        if (std::find(touched.begin(), touched.end(), node) == touched.end())
            touched.push_back(node);
    };
    std::vector<uint32_t> subtree;
    _collectSubtree(index, subtree);
    for (const uint32_t node : subtree) {
        const bool isEntry = _isLiveOfKind(node, K::KoboEntry);
        if (!isEntry && !_isLiveOfKind(node, K::KoboEvent))
            continue;
        // Rows are keyed by the contest above the node. A node with no contest ancestor loses only
        // its link, and no row is deleted for it.
        const uint32_t kobo = findAncestorOfKind(node, K::Kobo);
        if (isEntry) {
            const uint32_t target = m_nodes[node].m_data.m_linkTo;
            if (kobo != kNoNodeIndex && target != kNoNodeIndex && target < m_nodes.size() && m_nodes[target].m_alive) {
                m_persistence->deleteKoboEntry(m_nodes[kobo].m_data.m_nodeId, GUID{}, m_nodes[target].m_data.m_nodeId);
                if (std::erase(m_nodes[target].m_data.m_linkedFrom, node) > 0)
                    touch(target);
            }
            // The link is cleared even when there is no contest, or the target is already gone.
            m_nodes[node].m_data.m_linkTo = kNoNodeIndex;
        } else if (kobo != kNoNodeIndex) {
            m_persistence->deleteKoboEvent(m_nodes[kobo].m_data.m_nodeId, m_nodes[node].m_data.m_nodeId);
        }
        touch(node);
    }
}

// ---- Deletion for good ----

void KolvaOutlineState::checkPostingSitesNotNamedByKobos(const std::vector<uint32_t>& doomed) const
{
    // Deletion is refused when a posting site about to be deleted is still the configured site of
    // a contest on the posting-site route. Contests that are being deleted with it are left out.
    struct Site {
        GUID id;
        std::string name;
    };
    std::vector<Site> sites;
    std::vector<std::pair<GUID, std::string>> contests;
    {
        std::shared_lock lock(m_lock);
        const std::unordered_set<uint32_t> set(doomed.begin(), doomed.end());
        for (const uint32_t index : doomed) {
            if (_isLiveOfKind(index, K::PostingSite))
                sites.push_back({m_nodes[index].m_data.m_nodeId, m_nodes[index].m_data.m_name});
        }
        // With no live posting site among the nodes to be deleted there is nothing to check, and
        // no settings are read.
        if (sites.empty())
            return;
        for (uint32_t index = 0; index < m_nodes.size(); ++index) {
            if (!set.count(index) && _isLiveOfKind(index, K::Kobo))
                contests.emplace_back(m_nodes[index].m_data.m_nodeId, m_nodes[index].m_data.m_name);
        }
    }
    // Each contest's settings are fetched after the read lock has been released.
    for (const auto& [koboId, koboName] : contests) {
        const KolvaKoboSettings settings = m_persistence->fetchKoboSettings(koboId);
        if (settings.entryRoute != "postingSite")
            continue;
        for (const Site& site : sites) {
            if (settings.postingSiteNodeId == site.id)
                s_throwRuntimeError(("投稿サイト「" + site.name + "」は公募「" + koboName +
                                     "」の応募先に指定されているため、完全に削除できません。公募の応募形式を変更してから削除してください。")
                                        .c_str());
        }
    }
}
