// Contests (kobo): their two fixed folders, entry nodes of published manuscripts and event
// nodes kept in step with the stored entries and events, entering under the contest's route,
// the contest overview and candidate list, and the upkeep at open, at a retarget and when a
// subtree goes to the trash.
//
// Lock order as in KolvaOutlinePostingUpkeep.cpp: the bulk (persistence lock) first, and the
// outline lock never held across a persistence call made outside a bulk.
#include "model/outline/KolvaOutlineKoboUpkeep.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaKoboEntryCandidates.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "model/ports/IKolvaPersistence.h"
#include "platform/KolvaTime.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

// Fixed names. The first two are given to the entries and events folders and put back if a folder
// was renamed. The third names an event node whose event has no name. The fourth is the
// posting-site display name of an entry that went through no site.
constexpr const char* kEntriesFolderName = "応募作品";
constexpr const char* kEventsFolderName = "発表イベント";
constexpr const char* kDefaultEventName = "公募イベント";
constexpr const char* kUnpublished = "未公表";

// Only ever called with one of the two folder kinds, so any kind other than KoboEntriesFolder gets
// the events-folder name.
const char* s_fixedFolderName(uint32_t kind)
{
    return kind == K::KoboEntriesFolder ? kEntriesFolderName : kEventsFolderName;
}

// Used both when an event node is created and when restore and sync compare names, so an event
// with an empty name never looks renamed.
std::string s_eventNodeName(const std::string& eventName)
{
    return eventName.empty() ? std::string(kDefaultEventName) : eventName;
}

} // namespace

// ---- Folders and nodes ----

uint32_t KolvaOutlineKoboUpkeep::findKoboSubFolder(uint32_t kobo, uint32_t kind) const
{
    // Returns the first live child of the kind. A kind other than the two folder kinds, or an
    // index that is not a live Kobo node, gives kNoNodeIndex.
    std::shared_lock lock(m_outline.m_lock);
    if ((kind != K::KoboEntriesFolder && kind != K::KoboEventsFolder) || !m_outline._isLiveOfKind(kobo, K::Kobo))
        return kNoNodeIndex;
    const std::vector<uint32_t> folders = m_outline._liveChildrenOfKind(kobo, kind);
    return folders.empty() ? kNoNodeIndex : folders.front();
}

uint32_t KolvaOutlineKoboUpkeep::ensureKoboSubFolder(uint32_t kobo, uint32_t kind)
{
    uint32_t position = 0;
    {
        std::unique_lock lock(m_outline.m_lock);
        // The checks and the lookup run under the exclusive lock, so they see one state. An
        // existing folder whose name differs from its fixed name is marked dirty and then renamed
        // back.
        if (kobo >= m_outline.m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (kind != K::KoboEntriesFolder && kind != K::KoboEventsFolder)
            throw std::logic_error("公募サブノード種別が不正です。");
        if (!m_outline._isLiveOfKind(kobo, K::Kobo))
            s_throwRuntimeError("公募サブノードは公募配下にだけ作成できます。");
        const uint32_t existing = findKoboSubFolder(kobo, kind);
        if (existing != kNoNodeIndex) {
            if (m_outline.m_nodes[existing].m_data.m_name != s_fixedFolderName(kind)) {
                m_outline.markDirty(existing);
                m_outline.m_nodes[existing].m_data.m_name = s_fixedFolderName(kind);
            }
            return existing;
        }
        // With no folder yet, the entries folder goes at position 0, and the events folder at 1
        // when the contest has any children, else 0. For example, 3 children give 1 and none gives
        // 0.
        if (kind == K::KoboEventsFolder)
            position = std::min<uint32_t>(static_cast<uint32_t>(m_outline.m_nodes[kobo].m_data.m_children.size()), 1);
    }
    // The lock is released here because insertChild takes it on its own. The folder is a System
    // node with a fresh identifier.
    const KolvaOutlineNodeData folder(KolvaNodeType::System, kind, s_newGuid(), true, s_fixedFolderName(kind));
    return m_outline.insertChild(kobo, folder, position);
}

bool KolvaOutlineKoboUpkeep::_arrangeKoboChildren(uint32_t kobo)
{
    // Both folders are ensured first, each call taking the lock itself, so every move below has a
    // target.
    const uint32_t entries = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
    const uint32_t events = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
    std::unique_lock lock(m_outline.m_lock);
    bool changed = false;
    bool moved = false;
    // The loop walks a copy, because it erases from the real child list.
    const std::vector<uint32_t> children = m_outline.m_nodes[kobo].m_data.m_children;
    // Live entry and event nodes directly under the contest move to the end of their folder. The
    // contest, the folder and the child are marked dirty before the change, the folder is
    // expanded, and a child already listed in the folder is not added twice.
    for (const uint32_t child : children) {
        const bool isEntry = m_outline._isLiveOfKind(child, K::KoboEntry);
        if (!isEntry && !m_outline._isLiveOfKind(child, K::KoboEvent))
            continue;
        const uint32_t folder = isEntry ? entries : events;
        m_outline.markDirty(kobo);
        m_outline.markDirty(folder);
        m_outline.markDirty(child);
        std::erase(m_outline.m_nodes[kobo].m_data.m_children, child);
        auto& folderChildren = m_outline.m_nodes[folder].m_data.m_children;
        if (std::find(folderChildren.begin(), folderChildren.end(), child) == folderChildren.end())
            folderChildren.push_back(child);
        m_outline.m_nodes[child].m_data.m_parent = folder;
        m_outline.m_nodes[folder].m_data.m_isExpand = 1;
        changed = moved = true;
    }
    m_outline._saveSlot(kobo);
    // The contest's children are reordered so the entries folder comes first and the events folder
    // second, while other children keep their order. For example, [X, events, entries] becomes
    // [entries, events, X]. The contest is marked dirty only if the order changed.
    auto& list = m_outline.m_nodes[kobo].m_data.m_children;
    const std::vector<uint32_t> before = list;
    std::erase(list, entries);
    std::erase(list, events);
    list.insert(list.begin(), events);
    list.insert(list.begin(), entries);
    if (list != before) {
        m_outline.markDirty(kobo);
        changed = true;
    }
    // Metrics are recomputed only when nodes moved; a reorder alone changes no subtree's counts.
    if (moved) {
        m_outline.m_metrics.recomputeChangedSubtree(kobo);
    }
    // Feeds the changed flag of restoreKoboNodes.
    return changed;
}

uint32_t KolvaOutlineKoboUpkeep::createKoboEntryNode(uint32_t kobo, uint32_t publishedRevision, uint32_t position)
{
    KolvaOutlineNodeData record;
    {
        // The pair is validated and the record built under a shared lock. That lock is released
        // before ensureKoboSubFolder and insertChild, which take the lock exclusively. The entry
        // node is a System node named after the published revision and linked to it.
        std::shared_lock lock(m_outline.m_lock);
        m_outline.m_posting.requireRecordPair(kobo, K::Kobo, publishedRevision,
                                              "応募作品ノードは公募配下にだけ作成できます。",
                                              "応募作品ノードのリンク先は公開原稿である必要があります。");
        record = KolvaOutlineNodeData(KolvaNodeType::System, K::KoboEntry, s_newGuid(), false,
                                      m_outline.m_nodes[publishedRevision].m_data.m_name);
        record.m_linkTo = publishedRevision;
    }
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
    const auto count = static_cast<uint32_t>(m_outline.getNode(folder).children().size());
    // A position past the end is clamped to an append. For example, position 5 with 2 children
    // becomes 2.
    return m_outline.insertChild(folder, record, std::min(count, position));
}

uint32_t KolvaOutlineKoboUpkeep::findKoboEntryNode(uint32_t kobo, uint32_t publishedRevision) const
{
    // Out-of-range indices give kNoNodeIndex instead of throwing. A match is a live KoboEntry
    // linked to the published revision.
    std::shared_lock lock(m_outline.m_lock);
    if (kobo >= m_outline.m_nodes.size() || publishedRevision >= m_outline.m_nodes.size() ||
        !m_outline._isLiveOfKind(kobo, K::Kobo))
        return kNoNodeIndex;
    const auto search = [&](uint32_t parent) {
        for (const uint32_t child : m_outline.m_nodes[parent].m_data.m_children) {
            if (m_outline._isLiveOfKind(child, K::KoboEntry) &&
                m_outline.m_nodes[child].m_data.m_linkTo == publishedRevision)
                return child;
        }
        return kNoNodeIndex;
    };
    const std::vector<uint32_t> folders = m_outline._liveChildrenOfKind(kobo, K::KoboEntriesFolder);
    // The first entries folder is searched first, then the contest's direct children, so an entry
    // that _arrangeKoboChildren has not yet moved is still found.
    const uint32_t inFolder = folders.empty() ? kNoNodeIndex : search(folders.front());
    return inFolder != kNoNodeIndex ? inFolder : search(kobo);
}

uint32_t KolvaOutlineKoboUpkeep::createKoboEventNode(uint32_t kobo, const GUID& eventId, const std::string& name,
                                                     uint32_t position)
{
    {
        // The event node takes the event's own identifier, which is how findKoboEventNode matches
        // it later. For that reason, a null identifier or one any node already has is refused.
        std::shared_lock lock(m_outline.m_lock);
        m_outline._requireLiveIndex(kobo);
        if (m_outline.m_nodes[kobo].m_data.m_kind != K::Kobo)
            s_throwRuntimeError("イベントノードは公募配下にだけ作成できます。");
        // The event's identifier becomes a node identifier: two nodes must never share one.
        if (eventId.isNull() || m_outline.m_nodeIndexById.count(eventId))
            throw std::logic_error("event identifier is already in use.");
    }
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
    const auto count = static_cast<uint32_t>(m_outline.getNode(folder).children().size());
    const KolvaOutlineNodeData record(KolvaNodeType::System, K::KoboEvent, eventId, false, s_eventNodeName(name));
    return m_outline.insertChild(folder, record, std::min(count, position));
}

uint32_t KolvaOutlineKoboUpkeep::findKoboEventNode(uint32_t kobo, const GUID& eventId) const
{
    std::shared_lock lock(m_outline.m_lock);
    // A null event identifier never matches. The search covers the same two places as
    // findKoboEntryNode, but matches on the node identifier.
    if (eventId.isNull() || !m_outline._isLiveOfKind(kobo, K::Kobo))
        return kNoNodeIndex;
    const auto search = [&](uint32_t parent) {
        for (const uint32_t child : m_outline.m_nodes[parent].m_data.m_children) {
            if (m_outline._isLiveOfKind(child, K::KoboEvent) && m_outline.m_nodes[child].m_data.m_nodeId == eventId)
                return child;
        }
        return kNoNodeIndex;
    };
    const std::vector<uint32_t> folders = m_outline._liveChildrenOfKind(kobo, K::KoboEventsFolder);
    const uint32_t inFolder = folders.empty() ? kNoNodeIndex : search(folders.front());
    return inFolder != kNoNodeIndex ? inFolder : search(kobo);
}

// ---- Entries ----

uint32_t KolvaOutlineKoboUpkeep::applyToKobo(uint32_t kobo, uint32_t postingSite, uint32_t publishedRevision)
{
    // Checks that need no stored data run before the bulk. The bulk, which holds the persistence
    // lock, is taken before any outline lock.
    m_outline.m_posting.requireRecordPair(kobo, K::Kobo, publishedRevision, "応募先の公募エンティティを選択してください。",
                                          "応募する公開原稿を選択してください。");
    const GUID koboId = m_outline.getNode(kobo).m_data.m_nodeId;
    const GUID publishedId = m_outline.getNode(publishedRevision).m_data.m_nodeId;
    const KolvaPublishedRevisionInfo info = m_outline.publishedRevisionInfo(publishedRevision);
    const GUID revisionId = m_outline.getNode(info.revisionIndex).m_data.m_nodeId;

    auto bulk = m_outline.m_persistence->beginBulk();
    const KolvaKoboSettings settings = m_outline.m_persistence->fetchKoboSettings(koboId);
    GUID entrySite{};
    // On the posting-site route, the site must be a live PostingSite, be the one the contest's
    // settings name, and already hold a publication of this published revision. On any other
    // route, the revision must not be registered on any posting site.
    if (settings.entryRoute == "postingSite") {
        m_outline._requireLiveIndex(postingSite);
        const KolvaOutlineNode site = m_outline.getNode(postingSite);
        if (site.kind() != K::PostingSite)
            s_throwRuntimeError("応募元の投稿サイトエンティティを選択してください。");
        if (site.m_data.m_nodeId != settings.postingSiteNodeId)
            s_throwRuntimeError("この公募の応募対象投稿サイトではありません。");
        if (!m_outline.m_persistence->fetchPostingSitePublication(site.m_data.m_nodeId, publishedId).found)
            s_throwRuntimeError("公募へ登録できるのは指定投稿サイトへ登録済みの公開原稿だけです。");
        entrySite = site.m_data.m_nodeId;
    } else if (m_outline.m_posting.registeredRevisions().count(info.revisionIndex)) {
        s_throwRuntimeError("未公表原稿提出へ登録できるのは投稿サイト未登録の公開原稿だけです。");
    }
    // One entry per revision per contest: a stored entry for the same revision is refused, even if
    // it came through another published revision.
    for (const KolvaKoboEntry& entry : m_outline.m_persistence->fetchKoboEntries(koboId)) {
        if (entry.revisionNodeId == revisionId)
            s_throwRuntimeError("この原稿リビジョンはすでに公募へ登録されています。");
    }

    // The node is created first and the entry is stored with the node's identifier. The commit
    // comes last, so a throw before it leaves the bulk uncommitted.
    _arrangeKoboChildren(kobo);
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
    const uint32_t node = createKoboEntryNode(kobo, publishedRevision,
                                              static_cast<uint32_t>(m_outline.getNode(folder).children().size()));
    KolvaKoboEntry entry;
    entry.koboNodeId = koboId;
    entry.entryNodeId = m_outline.getNode(node).m_data.m_nodeId;
    entry.revisionNodeId = revisionId;
    entry.postingSiteNodeId = entrySite;
    entry.publishedRevisionNodeId = publishedId;
    m_outline.m_persistence->storeKoboEntry(entry);
    bulk.commit();
    return node;
}

void KolvaOutlineKoboUpkeep::updateKoboEntry(uint32_t kobo, uint32_t publishedRevision, const KolvaKoboEntry& data)
{
    // Only the status is taken from data. Every other field comes from the stored row, with the
    // owner and published identifiers restamped from the edit.
    auto edit = m_outline.m_posting.beginStoredRecordEdit<KolvaKoboEntry>(kobo, publishedRevision,
                                                                          "公募への応募登録が見つかりません。");
    KolvaKoboEntry entry = edit.stored;
    entry.koboNodeId = edit.ownerId;
    entry.publishedRevisionNodeId = edit.publishedId;
    entry.entryStatus = data.entryStatus;
    m_outline.m_persistence->storeKoboEntry(entry);
    edit.bulk.commit();
}

void KolvaOutlineKoboUpkeep::withdrawFromKobo(uint32_t kobo, uint32_t publishedRevision)
{
    KolvaOutlinePostingUpkeep& posting = m_outline.m_posting;
    auto edit = posting.beginStoredRecordEdit<KolvaKoboEntry>(kobo, publishedRevision);
    // When no entry is stored, or trashRecordNode returns false, the row is deleted here by
    // contest and published-revision identifiers. Otherwise no delete is issued here. Both paths
    // end with the commit.
    if (!edit.stored.found ||
        !posting.trashRecordNode(findKoboEntryNode(kobo, publishedRevision), edit.stored.entryNodeId, K::KoboEntry))
        m_outline.m_persistence->deleteKoboEntry(edit.ownerId, GUID{}, edit.publishedId);
    edit.bulk.commit();
}

std::vector<KolvaKoboEntry> KolvaOutlineKoboUpkeep::entriesMovedToRevision(uint32_t publishedRevision,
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
        // Identifiers and the live contests are copied under a shared lock, which is released
        // before any persistence read to keep the lock order.
        std::shared_lock lock(m_outline.m_lock);
        publishedId = m_outline.m_nodes[publishedRevision].m_data.m_nodeId;
        revisionId = m_outline.m_nodes[revision].m_data.m_nodeId;
        for (const KolvaOutlineState::NodeSlot& slot : m_outline.m_nodes) {
            if (slot.m_alive && slot.m_data.m_kind == K::Kobo)
                contests.push_back({slot.m_data.m_nodeId, slot.m_data.m_name});
        }
    }
    std::vector<KolvaKoboEntry> moved;
    // Contests with no entry for this published revision are skipped. If another published
    // revision's entry in a contest already names the target revision, the whole call throws and
    // names that contest. Otherwise the entry is copied with its revision replaced. Nothing is
    // stored; the records are only returned.
    for (const Contest& contest : contests) {
        const std::vector<KolvaKoboEntry> entries = m_outline.m_persistence->fetchKoboEntries(contest.id);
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

uint32_t KolvaOutlineKoboUpkeep::addKoboEvent(uint32_t kobo, const KolvaKoboEvent& event)
{
    // If a stored event's node already exists, the node name is synced, the row stored, and the
    // existing node returned.
    m_outline._requireKind(kobo, K::Kobo, "公募イベントは公募エンティティでのみ使用できます。");
    auto bulk = m_outline.m_persistence->beginBulk();
    KolvaKoboEvent copy = event;
    copy.koboNodeId = m_outline.getNode(kobo).m_data.m_nodeId;
    if (!copy.eventId.isNull()) {
        const uint32_t node = findKoboEventNode(kobo, copy.eventId);
        if (node != kNoNodeIndex) {
            _syncKoboEventNodeName(kobo, copy);
            m_outline.m_persistence->storeKoboEvent(copy);
            bulk.commit();
            return node;
        }
    }
    // Otherwise the event gets a fresh identifier when its own is null or belongs to any node. The
    // old row is dropped only if there was a non-null identifier. The new node goes at the end of
    // the events folder, and the row is stored under its final identifier.
    _rekeyEventIfTaken(copy, !copy.eventId.isNull());
    _arrangeKoboChildren(kobo);
    const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
    const uint32_t node = createKoboEventNode(kobo, copy.eventId, copy.eventName,
                                              static_cast<uint32_t>(m_outline.getNode(folder).children().size()));
    m_outline.m_persistence->storeKoboEvent(copy);
    bulk.commit();
    return node;
}

bool KolvaOutlineKoboUpkeep::_rekeyEventIfTaken(KolvaKoboEvent& event, bool dropStoredRow)
{
    // An all-zero identifier, or one that another node (live or deleted) already has, gets a
    // fresh one; a row stored under the old key goes in the same bulk, so it is not re-keyed
    // once more at every open.
    if (!event.eventId.isNull() && m_outline.indexOf(event.eventId) == kNoNodeIndex)
        return false;
    const GUID old = event.eventId;
    // Identifiers are drawn until indexOf knows none, so the node made from it cannot collide with
    // any slot, live or deleted.
    do {
        event.eventId = s_newGuid();
    } while (m_outline.indexOf(event.eventId) != kNoNodeIndex);
    if (dropStoredRow)
        m_outline.m_persistence->deleteKoboEvent(event.koboNodeId, old);
    return true;
}

void KolvaOutlineKoboUpkeep::_syncKoboEventNodeName(uint32_t kobo, const KolvaKoboEvent& event)
{
    // Does nothing for an event without a node, or when the name already matches after the
    // empty-name default. Otherwise, under the exclusive lock, the node is marked dirty and then
    // renamed.
    const uint32_t node = findKoboEventNode(kobo, event.eventId);
    if (node == kNoNodeIndex)
        return;
    const std::string name = s_eventNodeName(event.eventName);
    {
        std::unique_lock lock(m_outline.m_lock);
        if (m_outline.m_nodes[node].m_data.m_name == name)
            return;
        m_outline.markDirty(node);
        m_outline.m_nodes[node].m_data.m_name = name;
    }
}

// ---- Upkeep ----

bool KolvaOutlineKoboUpkeep::restoreKoboNodes()
{
    KolvaOutlinePostingUpkeep& posting = m_outline.m_posting;
    // Run per contest by restoreOwnedRecordNodes. It first arranges the contest's children into
    // the two folders.
    const auto restoreContest = [&](uint32_t kobo, const GUID& koboId) {
        bool changed = _arrangeKoboChildren(kobo);

        // The route tells reconcileRecordNode three things: find entry nodes with
        // findKoboEntryNode, match them by link to the published revision, and create missing ones
        // at the end of the entries folder.
        const KolvaOutlinePostingUpkeep::RecordNodeRoute route{
            K::KoboEntry, [&](uint32_t published) { return findKoboEntryNode(kobo, published); },
            [](const KolvaOutlineNodeData& named, uint32_t published) { return named.m_linkTo == published; },
            [&](uint32_t published) {
                const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEntriesFolder);
                return createKoboEntryNode(kobo, published,
                                           static_cast<uint32_t>(m_outline.getNode(folder).children().size()));
            }};
        for (KolvaKoboEntry record : m_outline.m_persistence->fetchKoboEntries(koboId)) {
            // The call is placed before "|| changed", so every record is reconciled even after an
            // earlier change.
            changed = posting.reconcileRecordNode(record.publishedRevisionNodeId, record.entryNodeId, route, [&] {
                m_outline.m_persistence->storeKoboEntry(record);
            }) || changed;
        }

        // Each stored event without a node is re-keyed when its identifier is null or taken, which
        // drops the old row. Its node is then created and the row stored. An existing node whose
        // name differs from the event's name, or the default, is renamed.
        for (KolvaKoboEvent record : m_outline.m_persistence->fetchKoboEvents(koboId)) {
            const uint32_t node = findKoboEventNode(kobo, record.eventId);
            if (node == kNoNodeIndex) {
                _rekeyEventIfTaken(record, true);
                const uint32_t folder = ensureKoboSubFolder(kobo, K::KoboEventsFolder);
                createKoboEventNode(kobo, record.eventId, record.eventName,
                                    static_cast<uint32_t>(m_outline.getNode(folder).children().size()));
                m_outline.m_persistence->storeKoboEvent(record);
                changed = true;
                continue;
            }
            const std::string name = s_eventNodeName(record.eventName);
            if (m_outline.getNode(node).name() != name) {
                _syncKoboEventNodeName(kobo, record);
                changed = true;
            }
        }
        return changed;
    };
    return posting.restoreOwnedRecordNodes(KolvaFixedNodeId::KoboRoot, K::Kobo, restoreContest);
}

void KolvaOutlineKoboUpkeep::detachKoboNodesInSubtree(uint32_t index, std::vector<uint32_t>& touched)
{
    // The walk over the subtree belongs to releaseRecordsInSubtree. This method supplies the kinds
    // and the two deleters, which remove stored entry and event rows by contest identifier.
    IKolvaPersistence* persistence = m_outline.m_persistence;
    const auto dropEntry = [persistence](const GUID& kobo, const GUID& published) {
        persistence->deleteKoboEntry(kobo, GUID{}, published);
    };
    const auto dropEvent = [persistence](const GUID& kobo, const GUID& event) {
        persistence->deleteKoboEvent(kobo, event);
    };
    const KolvaOutlinePostingUpkeep::TrashRelease release{K::Kobo, K::KoboEntry, dropEntry, K::KoboEvent, dropEvent};
    m_outline.m_posting.releaseRecordsInSubtree(index, release, touched);
}

// ---- Deletion for good ----

void KolvaOutlineKoboUpkeep::checkPostingSitesNotNamedByKobos(const std::vector<uint32_t>& doomed) const
{
    struct Site {
        GUID id;
        std::string name;
    };
    std::vector<Site> sites;
    std::vector<std::pair<GUID, std::string>> contests;
    {
        // Live posting sites among the doomed nodes are collected first. With none, the method
        // returns before any persistence read. Contests that are themselves doomed are skipped.
        std::shared_lock lock(m_outline.m_lock);
        const std::unordered_set<uint32_t> set(doomed.begin(), doomed.end());
        for (const uint32_t index : doomed) {
            if (m_outline._isLiveOfKind(index, K::PostingSite))
                sites.push_back({m_outline.m_nodes[index].m_data.m_nodeId, m_outline.m_nodes[index].m_data.m_name});
        }
        if (sites.empty())
            return;
        for (uint32_t index = 0; index < m_outline.m_nodes.size(); ++index) {
            if (!set.count(index) && m_outline._isLiveOfKind(index, K::Kobo))
                contests.emplace_back(m_outline.m_nodes[index].m_data.m_nodeId, m_outline.m_nodes[index].m_data.m_name);
        }
    }
    // Settings are read after the lock is released. A surviving contest on the posting-site route
    // that names a doomed site makes the whole deletion throw. For example, deleting site S while
    // a kept contest C targets S is refused, and the message names both.
    for (const auto& [koboId, koboName] : contests) {
        const KolvaKoboSettings settings = m_outline.m_persistence->fetchKoboSettings(koboId);
        if (settings.entryRoute != "postingSite")
            continue;
        for (const Site& site : sites) {
            if (settings.postingSiteNodeId == site.id)
                s_throwRuntimeError(("投稿サイト「" + site.name + "」は公募「" + koboName +
                                     "」の応募先に指定されているため、完全に削除できません。公募の応募形式を変更してか"
                                     "ら削除してください。")
                                        .c_str());
        }
    }
}

// ---- Overview: reads only; the stored records are fetched before the outline lock is taken ----

const char* s_koboEntryPeriodStatus(int64_t entryStartAt, int64_t entryEndAt, int64_t now)
{
    // Zero means an unset bound, and both bounds are inclusive. With start 100 and end 200: now 99
    // gives before, 100 and 200 give open, 201 gives closed. With only an end set, only open or
    // closed can result.
    if (entryStartAt == 0 && entryEndAt == 0)
        return "notSet";
    if (entryStartAt != 0 && now < entryStartAt)
        return "before";
    if (entryEndAt != 0 && entryEndAt < now)
        return "closed";
    return "open";
}

KolvaKoboOverview KolvaOutlineKoboUpkeep::koboOverview(uint32_t kobo) const
{
    return koboOverview(kobo, s_fileTimeNow());
}

KolvaKoboOverview KolvaOutlineKoboUpkeep::koboOverview(uint32_t kobo, int64_t now) const
{
    // A one-element batch; koboOverviews returns one overview per input, so front() exists.
    return std::move(koboOverviews(std::span<const uint32_t>(&kobo, 1), now).front());
}

std::vector<KolvaKoboOverview> KolvaOutlineKoboUpkeep::koboOverviews(std::span<const uint32_t> kobos,
                                                                     int64_t now) const
{
    // Each index is checked as a Kobo node before any read, so a bad index throws before
    // persistence is touched.
    std::vector<GUID> ids;
    ids.reserve(kobos.size());
    for (const uint32_t kobo : kobos) {
        m_outline._requireKind(kobo, K::Kobo, "公募設定は公募エンティティでのみ使用できます。");
        ids.push_back(m_outline.getNode(kobo).m_data.m_nodeId);
    }
    // One read per kind for all the contests, before the outline lock is taken (lock order).
    IKolvaPersistence& persistence = *m_outline.m_persistence;
    // The batch results are used by position, so settings[i], events[i] and entries[i] are taken
    // as those of kobos[i].
    std::vector<KolvaKoboSettings> settings = persistence.fetchKoboSettingsBatch(ids);
    std::vector<std::vector<KolvaKoboEvent>> events = persistence.fetchKoboEventsBatch(ids);
    std::vector<std::vector<KolvaKoboEntry>> entries = persistence.fetchKoboEntriesBatch(ids);

    std::vector<KolvaKoboOverview> overviews(kobos.size());
    for (size_t i = 0; i < kobos.size(); ++i) {
        KolvaKoboOverview& overview = overviews[i];
        overview.koboIndex = kobos[i];
        overview.displayName = m_outline.getNode(kobos[i]).name();
        overview.settings = std::move(settings[i]);
        overview.entryPeriodStatus =
            s_koboEntryPeriodStatus(overview.settings.entryStartAt, overview.settings.entryEndAt, now);

        for (KolvaKoboEvent& event : events[i]) {
            KolvaKoboEventView view;
            view.eventNodeIndex = m_outline.indexOf(event.eventId);
            // An event is active once its range has started, meaning its start is non-zero and at
            // or before now; the range end is not read.
            view.active = event.rangeStartAt != 0 && event.rangeStartAt <= now;
            view.event = std::move(event);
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
        // Entries whose published revision is not live are dropped. Entries through a posting site
        // are also dropped when the site is not live or no publication is found there. These
        // checks read persistence, so they run before the shared lock.
        for (KolvaKoboEntry& entry : entries[i]) {
            const uint32_t published = m_outline._liveIndexOf(entry.publishedRevisionNodeId, K::PublishedRevision);
            if (published == kNoNodeIndex)
                continue;
            uint32_t site = kNoNodeIndex;
            if (!entry.postingSiteNodeId.isNull()) {
                site = m_outline._liveIndexOf(entry.postingSiteNodeId, K::PostingSite);
                if (site == kNoNodeIndex ||
                    !persistence.fetchPostingSitePublication(entry.postingSiteNodeId, entry.publishedRevisionNodeId)
                         .found)
                    continue;
            }
            pending.push_back({std::move(entry), published, site});
        }

        // The shared lock is taken only after all persistence calls for this contest.
        std::shared_lock lock(m_outline.m_lock);
        for (Pending& p : pending) {
            const KolvaPublishedRevisionInfo info = m_outline.publishedRevisionInfo(p.published);
            KolvaKoboEntryView view;
            view.entryNodeIndex = m_outline.indexOf(p.entry.entryNodeId);
            view.postingSiteIndex = p.site;
            view.publishedRevisionIndex = p.published;
            view.revisionIndex = info.revisionIndex;
            view.postingSiteDisplayName =
                p.site == kNoNodeIndex ? kUnpublished : m_outline.m_nodes[p.site].m_data.m_name;
            view.publishedDisplayName = m_outline.m_nodes[p.published].m_data.m_name;
            view.revisionDisplayName = info.displayName;
            view.manuscriptCount = info.manuscriptCount;
            view.charCount = info.charCount;
            view.entry = std::move(p.entry);
            // The contest's totals, like entryCount, sum only the entries that survived filtering.
            overview.manuscriptCount += info.manuscriptCount;
            overview.charCount += info.charCount;
            overview.entries.push_back(std::move(view));
        }
        overview.entryCount = overview.entries.size();
    }
    return overviews;
}

std::vector<KolvaKoboEntryCandidate> KolvaOutlineKoboUpkeep::listKoboEntries(uint32_t kobo) const
{
    // Runs the batch candidate lister for one contest; its first result is this contest's list.
    return std::move(s_listKoboEntryCandidates(m_outline, std::span<const uint32_t>(&kobo, 1)).front());
}
