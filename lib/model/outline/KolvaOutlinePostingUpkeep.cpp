// Published manuscripts and their registrations on posting sites: choosing, adding and
// retargeting published manuscripts, registration nodes kept in step with their stored
// publications, the site overview and the candidate list, and the upkeep at open, at a
// rename and when a subtree goes to the trash.
//
// Lock order: an operation that writes begins its bulk (the persistence lock) before it
// touches the outline lock, and no operation calls the persistence while it holds the
// outline lock unless its bulk already holds the persistence lock.
#include "model/outline/KolvaOutlinePostingUpkeep.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "model/ports/IKolvaPersistence.h"
#include "model/records/KolvaPostingRecords.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

} // namespace

// ---- Checks ----

bool KolvaOutlinePostingUpkeep::_sameWorks(uint32_t a, uint32_t b) const
{
    // Two nodes share a Works only when both have a Works ancestor and it is the same node. A node
    // with no Works ancestor matches nothing, not even another node without one, because a
    // kNoNodeIndex result returns false before the comparison.
    const uint32_t worksA = m_outline.findAncestorOfKind(a, K::Works);
    return worksA != kNoNodeIndex && worksA == m_outline.findAncestorOfKind(b, K::Works);
}

// ---- Published manuscripts ----

std::vector<KolvaPublishedRevisionInfo>
KolvaOutlinePostingUpkeep::publishCandidateRevisions(uint32_t publishedFolder) const
{
    // Lists the Revision children of the draft that belongs to the Works holding this Published
    // folder, in the draft's child order. Children of other kinds are skipped. A Published folder
    // outside any Works throws before the draft is read.
    std::shared_lock lock(m_outline.m_lock);
    m_outline._requireKind(publishedFolder, K::Published, "公開原稿ノードでリビジョンを選択してください。");
    const uint32_t works = m_outline.findAncestorOfKind(publishedFolder, K::Works);
    if (works == kNoNodeIndex)
        s_throwRuntimeError("作品エンティティが見つかりません。");
    const uint32_t draft = m_outline.draftOf(works);
    std::vector<KolvaPublishedRevisionInfo> result;
    for (const uint32_t child : m_outline.m_nodes[draft].m_data.m_children) {
        // A child index in the draft that is not live throws here, so the whole list fails rather
        // than coming back short.
        m_outline._requireLiveIndex(child);
        if (m_outline.m_nodes[child].m_data.m_kind != K::Revision)
            continue;
        result.push_back(_revisionInfo(child));
    }
    return result;
}

// A revision's manuscripts lie under its second child, which must be a live ManuscriptsRoot. That
// root's metrics give both figures. A revision with fewer than two children throws, and so does
// one whose second child is of another kind.
KolvaPublishedRevisionInfo KolvaOutlinePostingUpkeep::_revisionInfo(uint32_t revision) const
{
    std::shared_lock lock(m_outline.m_lock);
    const auto& children = m_outline.m_nodes[revision].m_data.m_children;
    if (children.size() < 2 || !m_outline._isLiveOfKind(children[1], K::ManuscriptsRoot))
        s_throwRuntimeError("リビジョンの原稿ルートが見つかりません。");
    // For example, a manuscripts root whose metrics read manuscriptCount 3 and subtreeCharCount
    // 12000 yields an info with 3 manuscripts and 12000 characters.
    const KolvaNodeMetrics metrics = m_outline.nodeMetrics(children[1]);
    KolvaPublishedRevisionInfo info;
    info.revisionIndex = revision;
    info.displayName = m_outline.m_nodes[revision].m_data.m_name;
    info.manuscriptCount = metrics.manuscriptCount;
    info.charCount = metrics.subtreeCharCount;
    return info;
}

// Follows the published manuscript's link to its revision and returns that revision's info.
KolvaPublishedRevisionInfo KolvaOutlinePostingUpkeep::publishedRevisionInfo(uint32_t publishedRevision) const
{
    std::shared_lock lock(m_outline.m_lock);
    m_outline._requireKind(publishedRevision, K::PublishedRevision, "公開原稿エンティティを選択してください。");
    // The link is checked in three steps, each with its own message: the target must be set and in
    // range, then still alive, then of kind Revision.
    const uint32_t revision = m_outline.m_nodes[publishedRevision].m_data.m_linkTo;
    if (revision == kNoNodeIndex || revision >= m_outline.m_nodes.size())
        s_throwRuntimeError("公開原稿のリンク先リビジョンが見つかりません。");
    if (!m_outline.m_nodes[revision].m_alive)
        s_throwRuntimeError("公開原稿のリンク先リビジョンが削除されています。");
    if (m_outline.m_nodes[revision].m_data.m_kind != K::Revision)
        s_throwRuntimeError("公開原稿のリンク先がリビジョンではありません。");
    return _revisionInfo(revision);
}

// The record is built under the shared lock and inserted only after that lock is released. The new
// node is a User node, named after the revision's name at the time of the call and linked to it.
// Its position is passed unchanged to insertChild.
uint32_t KolvaOutlinePostingUpkeep::addPublishedRevision(uint32_t publishedFolder, uint32_t revision, uint32_t position)
{
    KolvaOutlineNodeData record;
    {
        std::shared_lock lock(m_outline.m_lock);
        m_outline._requireKind(publishedFolder, K::Published, "公開原稿ノードでリビジョンを選択してください。");
        m_outline._requireKind(revision, K::Revision, "公開対象はリビジョンを選択してください。");
        if (!_sameWorks(publishedFolder, revision))
            s_throwRuntimeError("公開原稿には同じ作品内のリビジョンだけを登録できます。");
        record = KolvaOutlineNodeData(KolvaNodeType::User, K::PublishedRevision, s_newGuid(), false,
                                      m_outline.m_nodes[revision].m_data.m_name);
        record.m_linkTo = revision;
    }
    return m_outline.insertChild(publishedFolder, record, position);
}

// Checks run first under the shared lock, then the relink happens under the exclusive lock inside
// one bulk. The stored contest entries that follow the manuscript are saved in that same bulk.
void KolvaOutlinePostingUpkeep::changePublishedRevision(uint32_t publishedRevision, uint32_t revision)
{
    {
        std::shared_lock lock(m_outline.m_lock);
        m_outline._requireKind(publishedRevision, K::PublishedRevision, "公開原稿エンティティを選択してください。");
        m_outline._requireKind(revision, K::Revision, "公開対象はリビジョンを選択してください。");
        if (!_sameWorks(publishedRevision, revision))
            s_throwRuntimeError("公開原稿には同じ作品内のリビジョンだけを登録できます。");
        // Relinking to the current target does nothing: no bulk is begun and no node is marked
        // dirty.
        if (m_outline.m_nodes[publishedRevision].m_data.m_linkTo == revision)
            return;
    }
    // The bulk is begun before the exclusive outline lock, as the lock order in the file header
    // requires. The moved contest entries are computed here as well, while the outline lock is not
    // held.
    auto bulk = m_outline.m_persistence->beginBulk();
    // The contest entries of the manuscript follow it to the new revision, unless the new
    // revision is already entered in that contest (a revision is entered at most once).
    const std::vector<KolvaKoboEntry> moved = m_outline.m_kobo.entriesMovedToRevision(publishedRevision, revision);
    uint32_t oldTarget = kNoNodeIndex;
    {
        std::unique_lock lock(m_outline.m_lock);
        KolvaOutlineState::NodeSlot& published = m_outline.m_nodes[publishedRevision];
        oldTarget = published.m_data.m_linkTo;
        // The old target loses this node from its linkedFrom list and is marked dirty. An old
        // target that is out of range or dead throws before any field changes, and the bulk is
        // then left uncommitted.
        if (oldTarget != kNoNodeIndex) {
            if (oldTarget >= m_outline.m_nodes.size() || !m_outline.m_nodes[oldTarget].m_alive)
                s_throwRuntimeError("公開原稿の差し替え元リビジョンが見つかりません。");
            m_outline.markDirty(oldTarget);
            std::erase(m_outline.m_nodes[oldTarget].m_data.m_linkedFrom, publishedRevision);
        }
        m_outline.markDirty(publishedRevision);
        m_outline.markDirty(revision);
        published.m_data.m_linkTo = revision;
        // The new target gains the node in its linkedFrom list only once, so the list never holds
        // a duplicate even if the node was already there.
        auto& sources = m_outline.m_nodes[revision].m_data.m_linkedFrom;
        if (std::find(sources.begin(), sources.end(), publishedRevision) == sources.end())
            sources.push_back(publishedRevision);
    }
    // The moved entries are stored after the outline lock is released but before the commit, so
    // they land in the same bulk as the relink.
    for (const KolvaKoboEntry& entry : moved)
        m_outline.m_persistence->storeKoboEntry(entry);
    bulk.commit();
}

// ---- Posting registrations ----

uint32_t KolvaOutlinePostingUpkeep::createPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision,
                                                                  uint32_t position)
{
    // A registration node is a System node of kind PostingSitePublication, named after the
    // published manuscript and linked to it. The pair is checked under the shared lock, and the
    // node is inserted after that lock is released.
    KolvaOutlineNodeData record;
    {
        std::shared_lock lock(m_outline.m_lock);
        requireRecordPair(postingSite, K::PostingSite, publishedRevision,
                          "投稿登録ノードは投稿サイト配下にだけ作成できます。",
                          "投稿登録ノードのリンク先は公開原稿である必要があります。");
        record = KolvaOutlineNodeData(KolvaNodeType::System, K::PostingSitePublication, s_newGuid(), false,
                                      m_outline.m_nodes[publishedRevision].m_data.m_name);
        record.m_linkTo = publishedRevision;
    }
    return m_outline.insertChild(postingSite, record, position);
}

// Returns kNoNodeIndex instead of throwing when either index is out of range or the site is not a
// live PostingSite. Otherwise it returns the first live registration child, in child order, whose
// link is publishedRevision.
uint32_t KolvaOutlinePostingUpkeep::findPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision) const
{
    std::shared_lock lock(m_outline.m_lock);
    if (postingSite >= m_outline.m_nodes.size() || publishedRevision >= m_outline.m_nodes.size() ||
        !m_outline._isLiveOfKind(postingSite, K::PostingSite))
        return kNoNodeIndex;
    for (const uint32_t child : m_outline.m_nodes[postingSite].m_data.m_children) {
        if (m_outline._isLiveOfKind(child, K::PostingSitePublication) &&
            m_outline.m_nodes[child].m_data.m_linkTo == publishedRevision)
            return child;
    }
    return kNoNodeIndex;
}

// Both indices must be live. Then the owner's kind is checked, and after it the published
// manuscript's kind, each failure throwing the message the caller passed.
void KolvaOutlinePostingUpkeep::requireRecordPair(uint32_t owner, uint32_t ownerKind, uint32_t publishedRevision,
                                                  const char* notOwner, const char* notPublished) const
{
    std::shared_lock lock(m_outline.m_lock);
    m_outline._requireLiveIndex(owner);
    m_outline._requireLiveIndex(publishedRevision);
    if (m_outline.m_nodes[owner].m_data.m_kind != ownerKind)
        s_throwRuntimeError(notOwner);
    if (m_outline.m_nodes[publishedRevision].m_data.m_kind != K::PublishedRevision)
        s_throwRuntimeError(notPublished);
}

// The registration-specific messages for requireRecordPair, with PostingSite as the owner kind.
void KolvaOutlinePostingUpkeep::_requireRegistrationPair(uint32_t postingSite, uint32_t publishedRevision) const
{
    requireRecordPair(postingSite, K::PostingSite, publishedRevision,
                      "公開原稿の登録先は投稿サイトエンティティを選択してください。",
                      "投稿サイトへ登録する公開原稿を選択してください。");
}

// Both identifiers are read before the bulk is begun. The stored record is then fetched inside the
// bulk, so the caller's later write shares that bulk. The fetch is chosen at compile time:
// fetchKoboEntry for a KolvaKoboEntry, and fetchPostingSitePublication for any other Record. The
// bulk is returned uncommitted for the caller to commit.
template <class Record>
KolvaOutlinePostingUpkeep::StoredRecordEdit<Record>
KolvaOutlinePostingUpkeep::beginStoredRecordEdit(uint32_t owner, uint32_t publishedRevision, const char* missing)
{
    IKolvaPersistence& persistence = *m_outline.m_persistence;
    StoredRecordEdit<Record> edit{m_outline.getNode(owner).m_data.m_nodeId,
                                  m_outline.getNode(publishedRevision).m_data.m_nodeId, persistence.beginBulk(), {}};
    if constexpr (std::is_same_v<Record, KolvaKoboEntry>)
        edit.stored = persistence.fetchKoboEntry(edit.ownerId, GUID{}, edit.publishedId);
    else
        edit.stored = persistence.fetchPostingSitePublication(edit.ownerId, edit.publishedId);
    // With a null missing message, an absent record is returned with found false for the caller to
    // handle. With a message, an absent record throws, and the bulk is released uncommitted.
    if (missing && !edit.stored.found)
        s_throwRuntimeError(missing);
    return edit;
}

// The template is defined in this .cpp, so only these two record types can be used from other
// files.
template KolvaOutlinePostingUpkeep::StoredRecordEdit<KolvaPostingSitePublication>
KolvaOutlinePostingUpkeep::beginStoredRecordEdit(uint32_t, uint32_t, const char*);
template KolvaOutlinePostingUpkeep::StoredRecordEdit<KolvaKoboEntry>
KolvaOutlinePostingUpkeep::beginStoredRecordEdit(uint32_t, uint32_t, const char*);

// Checks the pair, then does the rest inside one bulk. It refuses a manuscript already registered
// on the site, appends the registration node as the site's last child, and stores a record naming
// the site, the manuscript and the new node.
void KolvaOutlinePostingUpkeep::registerToPostingSite(uint32_t postingSite, uint32_t publishedRevision)
{
    _requireRegistrationPair(postingSite, publishedRevision);
    const GUID siteId = m_outline.getNode(postingSite).m_data.m_nodeId;
    const GUID publishedId = m_outline.getNode(publishedRevision).m_data.m_nodeId;
    auto bulk = m_outline.m_persistence->beginBulk();
    if (m_outline.m_persistence->fetchPostingSitePublication(siteId, publishedId).found)
        s_throwRuntimeError("この公開原稿はすでに投稿サイトへ登録されています。");
    // Using the current child count as the position appends the node after every existing child.
    // For example, a site with 4 children gets the new node at position 4.
    const auto end = static_cast<uint32_t>(m_outline.getNode(postingSite).children().size());
    const uint32_t node = createPostingRegistrationNode(postingSite, publishedRevision, end);
    KolvaPostingSitePublication publication;
    publication.postingSiteNodeId = siteId;
    publication.publishedRevisionNodeId = publishedId;
    publication.publicationNodeId = m_outline.getNode(node).m_data.m_nodeId;
    m_outline.m_persistence->storePostingSitePublication(publication);
    bulk.commit();
}

// The caller's data is stored with its three identifiers overwritten from the stored record and
// the outline. Because of this, an update can never move the record to another site or manuscript,
// or point it at another node.
void KolvaOutlinePostingUpkeep::updatePostingSitePublication(uint32_t postingSite, uint32_t publishedRevision,
                                                             const KolvaPostingSitePublication& data)
{
    _requireRegistrationPair(postingSite, publishedRevision);
    auto edit = beginStoredRecordEdit<KolvaPostingSitePublication>(postingSite, publishedRevision,
                                                                   "投稿サイトへの登録が見つかりません。");
    KolvaPostingSitePublication copy = data;
    copy.postingSiteNodeId = edit.ownerId;
    copy.publishedRevisionNodeId = edit.publishedId;
    copy.publicationNodeId = edit.stored.publicationNodeId;
    // When the stored record names no node, the site's registration node for this manuscript is
    // used if one exists. Otherwise the identifier stays null.
    if (copy.publicationNodeId.isNull()) {
        const uint32_t node = findPostingRegistrationNode(postingSite, publishedRevision);
        if (node != kNoNodeIndex)
            copy.publicationNodeId = m_outline.getNode(node).m_data.m_nodeId;
    }
    // Empty tags are stored as "[]" rather than as an empty string.
    if (copy.tags.empty())
        copy.tags = "[]";
    m_outline.m_persistence->storePostingSitePublication(copy);
    edit.bulk.commit();
}

void KolvaOutlinePostingUpkeep::unregisterFromPostingSite(uint32_t postingSite, uint32_t publishedRevision)
{
    _requireRegistrationPair(postingSite, publishedRevision);
    // No missing message is passed here, so an absent record does not throw.
    auto edit = beginStoredRecordEdit<KolvaPostingSitePublication>(postingSite, publishedRevision);
    // When the record exists and its node can be trashed, the trash releases the record together
    // with the node. Otherwise the record is deleted directly. This happens when no record is
    // found, or when neither the found node nor the named node is a live registration.
    if (!edit.stored.found || !trashRecordNode(findPostingRegistrationNode(postingSite, publishedRevision),
                                               edit.stored.publicationNodeId, K::PostingSitePublication))
        m_outline.m_persistence->deletePostingSitePublication(edit.ownerId, edit.publishedId);
    edit.bulk.commit();
}

bool KolvaOutlinePostingUpkeep::trashRecordNode(uint32_t found, const GUID& namedNodeId, uint32_t nodeKind)
{
    // The node found by its link is preferred. Only when there is none is the node named by the
    // record's identifier looked up.
    const uint32_t node = found != kNoNodeIndex ? found : m_outline.indexOf(namedNodeId);
    // Returns false when the chosen node is not a live node of nodeKind, which tells the caller to
    // delete the record itself.
    if (!m_outline._isLiveOfKind(node, nodeKind))
        return false;
    // The trash releases the record with the node.
    m_outline.moveToTrash(node);
    return true;
}

// Orders rows by their registration node's rank in the site's children. A row whose node has no
// rank sorts after every ranked row. Two unranked rows compare equal, so a stable sort keeps their
// record order.
bool s_comparePostingSummaryByNodeOrder(const std::unordered_map<uint32_t, size_t>& ranks,
                                        const KolvaPostingSitePublicationRow& a,
                                        const KolvaPostingSitePublicationRow& b)
{
    const auto rankA = ranks.find(a.registrationIndex);
    const auto rankB = ranks.find(b.registrationIndex);
    if (rankA == ranks.end())
        return false;
    return rankB == ranks.end() || rankA->second < rankB->second;
}

// A single overview is the batch overview of a one-element span.
KolvaPostingSiteOverview KolvaOutlinePostingUpkeep::postingSiteOverview(uint32_t postingSite) const
{
    return std::move(postingSiteOverviews(std::span<const uint32_t>(&postingSite, 1)).front());
}

// Works in two phases. First, each site is checked and its settings read, and all sites' records
// are read in one batch, while the outline lock is not held. Then, under the shared lock, each
// record is matched to its nodes, and the rows and totals are built and put in node order.
std::vector<KolvaPostingSiteOverview>
KolvaOutlinePostingUpkeep::postingSiteOverviews(std::span<const uint32_t> postingSites) const
{
    // One overview per requested site, in the order given. A site listed twice gets two overviews.
    std::vector<KolvaPostingSiteOverview> overviews(postingSites.size());
    std::vector<GUID> siteIds;
    siteIds.reserve(postingSites.size());
    for (size_t i = 0; i < postingSites.size(); ++i) {
        m_outline._requireKind(postingSites[i], K::PostingSite,
                               "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
        const KolvaOutlineNode site = m_outline.getNode(postingSites[i]);
        overviews[i].postingSiteIndex = postingSites[i];
        overviews[i].displayName = site.name();
        // The stored records are read before the outline lock is taken (lock order).
        overviews[i].settings = m_outline.m_persistence->fetchPostingSiteSettings(site.m_data.m_nodeId);
        siteIds.push_back(site.m_data.m_nodeId);
    }
    std::vector<std::vector<KolvaPostingSitePublication>> records =
        m_outline.m_persistence->fetchPostingSitePublicationsBatch(siteIds);

    std::shared_lock lock(m_outline.m_lock);
    // A published manuscript registered on many sites is looked up once.
    std::unordered_map<uint32_t, KolvaPublishedRevisionInfo> infos;
    // Caches publishedRevisionInfo per published node. If that call fails, for example because the
    // linked revision is dead, the exception leaves the whole call.
    const auto infoOf = [&](uint32_t published) -> const KolvaPublishedRevisionInfo& {
        if (const auto it = infos.find(published); it != infos.end())
            return it->second;
        return infos.emplace(published, publishedRevisionInfo(published)).first->second;
    };
    for (size_t i = 0; i < postingSites.size(); ++i) {
        const uint32_t postingSite = postingSites[i];
        KolvaPostingSiteOverview& overview = overviews[i];
        const std::vector<uint32_t> children = m_outline._liveChildrenOfKind(postingSite, K::PostingSitePublication);
        // Each registration node's rank among them, made only when a row's node is not found
        // at its own position (records and nodes usually stand in the same order).
        std::unordered_map<uint32_t, size_t> ranks;
        // The map is built on first use. Ranks run 0, 1, 2 and so on in child order, because
        // ranks.size() is read before each insert.
        const auto rankMap = [&]() -> const std::unordered_map<uint32_t, size_t>& {
            if (ranks.empty()) {
                for (const uint32_t child : children)
                    ranks.emplace(child, ranks.size());
            }
            return ranks;
        };
        std::unordered_set<uint32_t> seenPublished;
        std::unordered_set<uint32_t> seenRevisions;
        // Each row's place in the order of s_comparePostingSummaryByNodeOrder, looked up once:
        // its node's rank, or past every rank when it has none.
        std::vector<size_t> places;
        places.reserve(records[i].size());
        overview.publications.reserve(records[i].size());
        for (size_t position = 0; position < records[i].size(); ++position) {
            KolvaPostingSitePublication& record = records[i][position];
            // The registration node links to its published manuscript, so finding it usually
            // finds both; the record's own identifier decides when the link says otherwise.
            // Identifiers are unique, so the live node at the record's position that carries
            // the record's identifier is the one a lookup would find.
            uint32_t registration = kNoNodeIndex;
            // SIZE_MAX marks a row not yet placed. If it is never given a rank, it sorts after
            // every ranked row.
            size_t place = SIZE_MAX;
            // Fast path: the child at the record's own position carries the record's node
            // identifier, so its place is that position. Otherwise the identifier is looked up
            // among the live registration nodes.
            if (position < children.size() && !record.publicationNodeId.isNull() &&
                m_outline.m_nodes[children[position]].m_data.m_nodeId == record.publicationNodeId) {
                registration = children[position];
                place = position;
            } else {
                registration = m_outline._liveIndexOf(record.publicationNodeId, K::PostingSitePublication);
            }
            uint32_t published = kNoNodeIndex;
            // The registration's link is taken as the published manuscript only when its target is
            // a live PublishedRevision carrying the record's manuscript identifier. Otherwise the
            // record's manuscript identifier is looked up directly.
            if (registration != kNoNodeIndex) {
                const uint32_t target = m_outline.m_nodes[registration].m_data.m_linkTo;
                if (m_outline._isLiveOfKind(target, K::PublishedRevision) &&
                    m_outline.m_nodes[target].m_data.m_nodeId == record.publishedRevisionNodeId)
                    published = target;
            }
            if (published == kNoNodeIndex)
                published = m_outline._liveIndexOf(record.publishedRevisionNodeId, K::PublishedRevision);
            // A record whose manuscript is no longer live is left out of the overview entirely. It
            // adds nothing to any count.
            if (published == kNoNodeIndex)
                continue;
            const KolvaPublishedRevisionInfo& info = infoOf(published);
            KolvaPostingSitePublicationRow row;
            row.registrationIndex = registration;
            // When no node was found for the record, the row falls back to the site's registration
            // node for this manuscript. That may also be kNoNodeIndex.
            if (row.registrationIndex == kNoNodeIndex)
                row.registrationIndex = findPostingRegistrationNode(postingSite, published);
            row.publishedRevisionIndex = published;
            row.revisionIndex = info.revisionIndex;
            row.publishedDisplayName = m_outline.m_nodes[published].m_data.m_name;
            row.revisionDisplayName = info.displayName;
            row.manuscriptCount = info.manuscriptCount;
            row.charCount = info.charCount;
            row.publication = std::move(record);
            // Row totals count every row, but the published and revision counts count distinct
            // nodes. For example, two rows for one manuscript with 5 manuscripts add 10 to
            // manuscriptCount, but only 1 to publishedRevisionCount and 5 to
            // revisionManuscriptCount.
            overview.manuscriptCount += row.manuscriptCount;
            overview.charCount += row.charCount;
            if (seenPublished.insert(published).second)
                ++overview.publishedRevisionCount;
            if (info.revisionIndex != kNoNodeIndex && seenRevisions.insert(info.revisionIndex).second) {
                ++overview.revisionCount;
                overview.revisionManuscriptCount += info.manuscriptCount;
                overview.revisionCharCount += info.charCount;
            }
            // A row matched away from its position gets its node's rank. A row with no ranked node
            // keeps SIZE_MAX and so sorts last, just as the comparator puts it.
            if (place == SIZE_MAX) {
                const auto rank = rankMap().find(row.registrationIndex);
                if (rank != ranks.end())
                    place = rank->second;
            }
            places.push_back(place);
            overview.publications.push_back(std::move(row));
        }
        // Rows usually come in node order already; otherwise a stable sort by place.
        if (!std::is_sorted(places.begin(), places.end())) {
            std::vector<size_t> order(places.size());
            std::iota(order.begin(), order.end(), size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return places[a] < places[b]; });
            std::vector<KolvaPostingSitePublicationRow> sorted;
            sorted.reserve(order.size());
            for (const size_t from : order)
                sorted.push_back(std::move(overview.publications[from]));
            overview.publications = std::move(sorted);
        }
        // In debug builds this checks the rows against s_comparePostingSummaryByNodeOrder. It
        // builds the rank map if the loop never needed it.
        assert(std::is_sorted(overview.publications.begin(), overview.publications.end(),
                              [&](const auto& a, const auto& b) {
                                  return s_comparePostingSummaryByNodeOrder(rankMap(), a, b);
                              }) &&
               "the rows stand in the order the overview promises");
        // Counts only the rows kept, so records whose manuscript is gone are not included.
        overview.publicationCount = overview.publications.size();
    }
    return overviews;
}

// Candidates are the live published manuscripts under each live Works that this site has no record
// for, matched by identifier. The site's records are read before the outline lock is taken. A
// Works or published child index outside the store throws out_of_range, while nodes of other kinds
// are skipped.
std::vector<KolvaPublicationCandidate>
KolvaOutlinePostingUpkeep::listPostingSitePublications(uint32_t postingSite) const
{
    m_outline._requireKind(postingSite, K::PostingSite, "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    const std::vector<KolvaPostingSitePublication> records =
        m_outline.m_persistence->fetchPostingSitePublications(m_outline.getNode(postingSite).m_data.m_nodeId);
    std::unordered_set<GUID> registered;
    for (const KolvaPostingSitePublication& record : records)
        registered.insert(record.publishedRevisionNodeId);

    std::shared_lock lock(m_outline.m_lock);
    std::vector<KolvaPublicationCandidate> candidates;
    const KolvaOutlineNode worksRoot = m_outline.worksRootNode();
    for (const uint32_t works : worksRoot.children()) {
        if (works >= m_outline.m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (!m_outline._isLiveOfKind(works, K::Works))
            continue;
        const uint32_t folder = m_outline.publishedRootOf(works);
        for (const uint32_t published : m_outline.m_nodes[folder].m_data.m_children) {
            if (published >= m_outline.m_nodes.size())
                throw std::out_of_range("node index is out of range.");
            if (!m_outline._isLiveOfKind(published, K::PublishedRevision) ||
                registered.count(m_outline.m_nodes[published].m_data.m_nodeId))
                continue;
            // Fails the whole list if a candidate's linked revision is missing, dead or of another
            // kind.
            const KolvaPublishedRevisionInfo info = publishedRevisionInfo(published);
            candidates.push_back({published, info.revisionIndex, m_outline.m_nodes[published].m_data.m_name,
                                  info.displayName, info.manuscriptCount, info.charCount});
        }
    }
    return candidates;
}

// Finds the revisions reached through any site's registration. Site identifiers are taken under
// one shared lock. The records are read in one batch with no lock held. Then, under a new shared
// lock, each stored manuscript identifier that names a live, linked published manuscript
// contributes its link target. A revision reached twice appears once.
std::unordered_set<uint32_t> KolvaOutlinePostingUpkeep::registeredRevisions() const
{
    // Sites and their records first, then the link targets (no outline lock across a read).
    std::vector<GUID> sites;
    {
        std::shared_lock lock(m_outline.m_lock);
        // The sites are the live PostingSite children of the PostingSiteRoot child of the novel
        // root.
        const uint32_t root = m_outline._findChildOfKind(m_outline.novelRootNode().m_data.m_index, K::PostingSiteRoot);
        for (const uint32_t site : m_outline._liveChildrenOfKind(root, K::PostingSite))
            sites.push_back(m_outline.m_nodes[site].m_data.m_nodeId);
    }
    const std::vector<std::vector<GUID>> published =
        m_outline.m_persistence->fetchPostingSitePublishedRevisionIdsBatch(sites);
    std::shared_lock lock(m_outline.m_lock);
    std::unordered_set<uint32_t> revisions;
    for (const std::vector<GUID>& ids : published) {
        for (const GUID& id : ids) {
            const uint32_t node = m_outline._liveIndexOf(id, K::PublishedRevision);
            if (node != kNoNodeIndex && m_outline.m_nodes[node].m_data.m_linkTo != kNoNodeIndex)
                revisions.insert(m_outline.m_nodes[node].m_data.m_linkTo);
        }
    }
    return revisions;
}

// ---- Upkeep ----

bool KolvaOutlinePostingUpkeep::restoreRegistrationNodes()
{
    // For each stored record of a site, makes sure a registration node exists. It is found under
    // the site by its link, or it is the node the record names when that node is the site's child
    // and links to the manuscript, or it is a new node appended at the end. The record is stored
    // again whenever its node identifier changes.
    const auto restoreSite = [&](uint32_t site, const GUID& siteId) {
        const RecordNodeRoute route{
            K::PostingSitePublication, [&](uint32_t published) { return findPostingRegistrationNode(site, published); },
            [&](const KolvaOutlineNodeData& named, uint32_t published) {
                return named.m_parent == site && named.m_linkTo == published;
            },
            [&](uint32_t published) {
                const auto end = static_cast<uint32_t>(m_outline.getNode(site).children().size());
                return createPostingRegistrationNode(site, published, end);
            }};
        bool changed = false;
        // The record is taken by value so that reconcileRecordNode can rewrite its
        // publicationNodeId and the store lambda writes that copy. The call stands left of || so
        // it still runs for every record after one has reported a change.
        for (KolvaPostingSitePublication record : m_outline.m_persistence->fetchPostingSitePublications(siteId)) {
            changed = reconcileRecordNode(record.publishedRevisionNodeId, record.publicationNodeId, route,
                                          [&] { m_outline.m_persistence->storePostingSitePublication(record); }) ||
                      changed;
        }
        return changed;
    };
    return restoreOwnedRecordNodes(KolvaFixedNodeId::PostingSiteRoot, K::PostingSite, restoreSite);
}

// Returns false without beginning a bulk when the root is not found or has no live owners.
// Otherwise it runs restoreOwner for each owner inside one bulk and reports whether any of them
// changed. The || order makes every owner run.
bool KolvaOutlinePostingUpkeep::restoreOwnedRecordNodes(
    const GUID& rootId, uint32_t ownerKind,
    const std::function<bool(uint32_t owner, const GUID& ownerId)>& restoreOwner)
{
    const uint32_t root = m_outline.indexOf(rootId);
    if (root >= m_outline.nodeCount())
        return false;
    const std::vector<uint32_t> owners = m_outline._liveChildrenOfKind(root, ownerKind);
    if (owners.empty())
        return false;
    bool changed = false;
    auto bulk = m_outline.m_persistence->beginBulk();
    for (const uint32_t owner : owners)
        changed = restoreOwner(owner, m_outline.getNode(owner).m_data.m_nodeId) || changed;
    bulk.commit();
    return changed;
}

// Returns whether the node or the record changed. A record whose manuscript is no longer live is
// left as it is and reports no change.
bool KolvaOutlinePostingUpkeep::reconcileRecordNode(const GUID& publishedRevisionId, GUID& recordNodeId,
                                                    const RecordNodeRoute& route, const std::function<void()>& store)
{
    const uint32_t publishedRevision = m_outline._liveIndexOf(publishedRevisionId, K::PublishedRevision);
    if (publishedRevision == kNoNodeIndex)
        return false;
    uint32_t node = route.find(publishedRevision);
    if (node == kNoNodeIndex) {
        // The node the record names is used only if route.accepts confirms it still belongs to
        // this owner and links to this manuscript.
        const uint32_t named = m_outline._liveIndexOf(recordNodeId, route.nodeKind);
        if (named != kNoNodeIndex && route.accepts(m_outline.getNode(named).m_data, publishedRevision))
            node = named;
    }
    // A node is created only when neither lookup finds one. The record then takes the new
    // identifier and is stored at once.
    if (node == kNoNodeIndex) {
        node = route.create(publishedRevision);
        recordNodeId = m_outline.getNode(node).m_data.m_nodeId;
        store();
        return true;
    }
    bool changed = false;
    const KolvaOutlineNode current = m_outline.getNode(node);
    // When the node found by its link differs from the node the record names, the record is
    // rewritten to name the found node.
    if (recordNodeId != current.m_data.m_nodeId) {
        recordNodeId = current.m_data.m_nodeId;
        store();
        changed = true;
    }
    // The node's name follows the manuscript's name. The node is marked dirty and renamed under
    // the exclusive lock.
    const std::string name = m_outline.getNode(publishedRevision).name();
    if (current.name() != name) {
        {
            std::unique_lock lock(m_outline.m_lock);
            m_outline.markDirty(node);
            m_outline.m_nodes[node].m_data.m_name = name;
        }
        changed = true;
    }
    return changed;
}

// After a rename, copies the published manuscript's name to every live registration node and
// contest entry node that links to it, marking each one dirty. Other linking nodes, and nodes
// whose name already matches, are left alone.
void KolvaOutlinePostingUpkeep::syncLinkedRecordNodeNames(uint32_t publishedRevision)
{
    std::unique_lock lock(m_outline.m_lock);
    if (!m_outline._isLiveOfKind(publishedRevision, K::PublishedRevision))
        return;
    const std::string name = m_outline.m_nodes[publishedRevision].m_data.m_name;
    for (const uint32_t source : m_outline.m_nodes[publishedRevision].m_data.m_linkedFrom) {
        const bool followsName =
            m_outline._isLiveOfKind(source, K::PostingSitePublication) || m_outline._isLiveOfKind(source, K::KoboEntry);
        if (!followsName || m_outline.m_nodes[source].m_data.m_name == name)
            continue;
        m_outline.markDirty(source);
        m_outline.m_nodes[source].m_data.m_name = name;
    }
}

// Handles every node in the subtree. A linking node drops its stored record through dropLink,
// leaves its target's linkedFrom list and has its link cleared. When dropOwn is set, a node of the
// own kind drops its record through dropOwn. Each changed node is added to touched only once.
void KolvaOutlinePostingUpkeep::releaseRecordsInSubtree(uint32_t index, const TrashRelease& release,
                                                        std::vector<uint32_t>& touched)
{
    std::unique_lock lock(m_outline.m_lock);
    KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    const auto touch = [&](uint32_t node) {
        if (std::find(touched.begin(), touched.end(), node) == touched.end())
            touched.push_back(node);
    };
    std::vector<uint32_t> subtree;
    m_outline._collectSubtree(index, subtree);
    for (const uint32_t node : subtree) {
        const bool links = m_outline._isLiveOfKind(node, release.linkKind);
        if (!links && !(release.dropOwn && m_outline._isLiveOfKind(node, release.ownKind)))
            continue;
        // A node with no owner of ownerKind above it drops no stored record, but a linking node
        // still has its link cleared.
        const uint32_t owner = m_outline.findAncestorOfKind(node, release.ownerKind);
        if (links) {
            const uint32_t target = nodes[node].m_data.m_linkTo;
            // A link to a target that is out of range or dead drops no record and touches no
            // target.
            if (owner != kNoNodeIndex && target != kNoNodeIndex && target < nodes.size() && nodes[target].m_alive) {
                release.dropLink(nodes[owner].m_data.m_nodeId, nodes[target].m_data.m_nodeId);
                m_outline._saveSlot(target);
                // The target counts as touched only when the erase actually removed this node from
                // its linkedFrom list.
                if (std::erase(nodes[target].m_data.m_linkedFrom, node) > 0)
                    touch(target);
            }
            m_outline._saveSlot(node);
            nodes[node].m_data.m_linkTo = kNoNodeIndex;
        } else if (owner != kNoNodeIndex) {
            release.dropOwn(nodes[owner].m_data.m_nodeId, nodes[node].m_data.m_nodeId);
        }
        touch(node);
    }
}

void KolvaOutlinePostingUpkeep::detachRegistrationsInSubtree(uint32_t index, std::vector<uint32_t>& touched)
{
    IKolvaPersistence* persistence = m_outline.m_persistence;
    // The owner kind is PostingSite and the linking kind is PostingSitePublication, and the
    // release deletes the site's stored publication for the linked manuscript. The own kind is 0
    // and dropOwn is empty, so only linking nodes are released.
    const TrashRelease release{K::PostingSite, K::PostingSitePublication,
                               [persistence](const GUID& site, const GUID& published) {
                                   persistence->deletePostingSitePublication(site, published);
                               },
                               0, {}};
    releaseRecordsInSubtree(index, release, touched);
}
