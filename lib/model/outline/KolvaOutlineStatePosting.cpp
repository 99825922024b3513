// Published manuscripts and their registrations on posting sites: choosing, adding and
// retargeting published manuscripts, registration nodes kept in step with their stored
// publications, the site overview and the candidate list, and the upkeep at open, at a
// rename and when a subtree goes to the trash.
//
// Lock order: an operation that writes begins its bulk (the persistence lock) before it
// touches the outline lock, and no operation calls the persistence while it holds the
// outline lock unless its bulk already holds the persistence lock.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaPostingOverview.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

} // namespace

// ---- Shared checks ----

void KolvaOutlineState::_requireLiveIndex(uint32_t index) const
{
    // Throws std::out_of_range for an index past the table and std::runtime_error for a deleted
    // node; the callers below take the shared lock again around it.
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("node index is out of range.");
    if (!m_nodes[index].m_alive)
        throw std::runtime_error("node has been deleted.");
}

void KolvaOutlineState::_requireKind(uint32_t index, uint32_t kind, const char* message) const
{
    std::shared_lock lock(m_lock);
    // Liveness is checked before kind, so a deleted node reports deletion instead of the caller's
    // kind message.
    _requireLiveIndex(index);
    if (m_nodes[index].m_data.m_kind != kind)
        s_throwRuntimeError(message);
}

bool KolvaOutlineState::_isLiveOfKind(uint32_t index, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    // Never throws. It is false for an out-of-range, deleted or differently kinded index.
    return index < m_nodes.size() && m_nodes[index].m_alive && m_nodes[index].m_data.m_kind == kind;
}

uint32_t KolvaOutlineState::_liveIndexOf(const GUID& nodeId, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    // Null, unknown, deleted or wrongly kinded ids all map to kNoNodeIndex, so callers need only
    // that one check.
    if (nodeId.isNull())
        return kNoNodeIndex;
    const auto it = m_nodeIndexById.find(nodeId);
    if (it == m_nodeIndexById.end() || !_isLiveOfKind(it->second, kind))
        return kNoNodeIndex;
    return it->second;
}

std::vector<uint32_t> KolvaOutlineState::_liveChildrenOfKind(uint32_t parent, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    std::vector<uint32_t> found;
    // Returns an empty list for an out-of-range or dead parent. Otherwise the children keep their
    // outline order, which postingSiteOverview uses as ranks.
    if (parent >= m_nodes.size() || !m_nodes[parent].m_alive)
        return found;
    for (const uint32_t child : m_nodes[parent].m_data.m_children) {
        if (_isLiveOfKind(child, kind))
            found.push_back(child);
    }
    return found;
}

bool KolvaOutlineState::_sameWorks(uint32_t a, uint32_t b) const
{
    const uint32_t worksA = findAncestorOfKind(a, K::Works);
    // Both nodes must share one Works ancestor. If a has none, the result is false even when b
    // also has none.
    return worksA != kNoNodeIndex && worksA == findAncestorOfKind(b, K::Works);
}

// ---- Published manuscripts ----

std::vector<KolvaPublishedRevisionInfo> KolvaOutlineState::publishCandidateRevisions(uint32_t publishedFolder) const
{
    std::shared_lock lock(m_lock);
    // Lists the revisions under the draft of the works that holds the folder. A dead child of the
    // draft throws instead of being skipped.
    _requireKind(publishedFolder, K::Published, "公開原稿ノードでリビジョンを選択してください。");
    const uint32_t works = findAncestorOfKind(publishedFolder, K::Works);
    if (works == kNoNodeIndex)
        s_throwRuntimeError("作品エンティティが見つかりません。");
    const uint32_t draft = draftOf(works);
    std::vector<KolvaPublishedRevisionInfo> result;
    for (const uint32_t child : m_nodes[draft].m_data.m_children) {
        _requireLiveIndex(child);
        if (m_nodes[child].m_data.m_kind != K::Revision)
            continue;
        result.push_back(_revisionInfo(child));
    }
    return result;
}

KolvaPublishedRevisionInfo KolvaOutlineState::_revisionInfo(uint32_t revision) const
{
    std::shared_lock lock(m_lock);
    const auto& children = m_nodes[revision].m_data.m_children;
    // Metrics come from the revision's second child, which must be a live ManuscriptsRoot; a
    // revision with fewer than two children throws.
    if (children.size() < 2 || !_isLiveOfKind(children[1], K::ManuscriptsRoot))
        s_throwRuntimeError("リビジョンの原稿ルートが見つかりません。");
    const NodeMetrics metrics = nodeMetrics(children[1]);
    KolvaPublishedRevisionInfo info;
    info.revisionIndex = revision;
    info.displayName = m_nodes[revision].m_data.m_name;
    info.manuscriptCount = metrics.manuscriptCount;
    info.charCount = metrics.subtreeCharCount;
    return info;
}

KolvaPublishedRevisionInfo KolvaOutlineState::publishedRevisionInfo(uint32_t publishedRevision) const
{
    std::shared_lock lock(m_lock);
    _requireKind(publishedRevision, K::PublishedRevision, "公開原稿エンティティを選択してください。");
    // Follows the manuscript's link and throws separately for a missing, deleted or non-revision
    // target, before reading the target's info.
    const uint32_t revision = m_nodes[publishedRevision].m_data.m_linkTo;
    if (revision == kNoNodeIndex || revision >= m_nodes.size())
        s_throwRuntimeError("公開原稿のリンク先リビジョンが見つかりません。");
    if (!m_nodes[revision].m_alive)
        s_throwRuntimeError("公開原稿のリンク先リビジョンが削除されています。");
    if (m_nodes[revision].m_data.m_kind != K::Revision)
        s_throwRuntimeError("公開原稿のリンク先がリビジョンではありません。");
    return _revisionInfo(revision);
}

uint32_t KolvaOutlineState::addPublishedRevision(uint32_t publishedFolder, uint32_t revision, uint32_t position)
{
    KolvaOutlineNodeData record;
    {
        std::shared_lock lock(m_lock);
        _requireKind(publishedFolder, K::Published, "公開原稿ノードでリビジョンを選択してください。");
        _requireKind(revision, K::Revision, "公開対象はリビジョンを選択してください。");
        if (!_sameWorks(publishedFolder, revision))
            s_throwRuntimeError("公開原稿には同じ作品内のリビジョンだけを登録できます。");
        // The new user node takes the revision's name and links to it. The shared lock is released
        // before insertChild performs the insertion and returns the new index.
        record = KolvaOutlineNodeData(KolvaNodeType::User, K::PublishedRevision, s_newGuid(), false,
                                      m_nodes[revision].m_data.m_name);
        record.m_linkTo = revision;
    }
    return insertChild(publishedFolder, record, position);
}

void KolvaOutlineState::changePublishedRevision(uint32_t publishedRevision, uint32_t revision)
{
    {
        std::shared_lock lock(m_lock);
        _requireKind(publishedRevision, K::PublishedRevision, "公開原稿エンティティを選択してください。");
        _requireKind(revision, K::Revision, "公開対象はリビジョンを選択してください。");
        if (!_sameWorks(publishedRevision, revision))
            s_throwRuntimeError("公開原稿には同じ作品内のリビジョンだけを登録できます。");
        // Returns before any bulk is begun when the link is unchanged, so retargeting to the same
        // revision writes nothing.
        if (m_nodes[publishedRevision].m_data.m_linkTo == revision)
            return;
    }
    // The bulk is begun before the exclusive outline lock, following the file's lock order. The
    // moved entries are read from persistence before that lock is taken.
    auto bulk = m_persistence->beginBulk();
    // The contest entries of the manuscript follow it to the new revision, unless the new
    // revision is already entered in that contest (a revision is entered at most once).
    const std::vector<KolvaKoboEntry> moved = _koboEntriesMovedToRevision(publishedRevision, revision);
    uint32_t oldTarget = kNoNodeIndex;
    {
        std::unique_lock lock(m_lock);
        NodeSlot& published = m_nodes[publishedRevision];
        oldTarget = published.m_data.m_linkTo;
        if (oldTarget != kNoNodeIndex) {
            // A dead or out-of-range old target throws before the link is changed, and the moved
            // entries are not stored.
            if (oldTarget >= m_nodes.size() || !m_nodes[oldTarget].m_alive)
                s_throwRuntimeError("公開原稿の差し替え元リビジョンが見つかりません。");
            std::erase(m_nodes[oldTarget].m_data.m_linkedFrom, publishedRevision);
        }
        published.m_data.m_linkTo = revision;
        auto& sources = m_nodes[revision].m_data.m_linkedFrom;
        // The back-link is added only once, so linkedFrom holds no duplicates.
        if (std::find(sources.begin(), sources.end(), publishedRevision) == sources.end())
            sources.push_back(publishedRevision);
        markDirty(publishedRevision);
        markDirty(revision);
        if (oldTarget != kNoNodeIndex)
            markDirty(oldTarget);
    }
    // The moved entries are stored only after the outline lock is released, and then the bulk is
    // committed.
    for (const KolvaKoboEntry& entry : moved)
        m_persistence->storeKoboEntry(entry);
    bulk.commit();
}

// ---- Posting registrations ----

uint32_t KolvaOutlineState::createPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision,
                                                          uint32_t position)
{
    KolvaOutlineNodeData record;
    {
        std::shared_lock lock(m_lock);
        _requireLiveIndex(postingSite);
        _requireLiveIndex(publishedRevision);
        if (m_nodes[postingSite].m_data.m_kind != K::PostingSite)
            s_throwRuntimeError("投稿登録ノードは投稿サイト配下にだけ作成できます。");
        if (m_nodes[publishedRevision].m_data.m_kind != K::PublishedRevision)
            s_throwRuntimeError("投稿登録ノードのリンク先は公開原稿である必要があります。");
        // Builds only the outline node: a System node of kind PostingSitePublication, named after
        // and linked to the manuscript. It stores no publication record.
        record = KolvaOutlineNodeData(KolvaNodeType::System, K::PostingSitePublication, s_newGuid(), false,
                                      m_nodes[publishedRevision].m_data.m_name);
        record.m_linkTo = publishedRevision;
    }
    return insertChild(postingSite, record, position);
}

uint32_t KolvaOutlineState::findPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision) const
{
    std::shared_lock lock(m_lock);
    // Bad indexes or a non-site parent give kNoNodeIndex instead of throwing. Otherwise, the first
    // live registration child linked to the manuscript is returned.
    if (postingSite >= m_nodes.size() || publishedRevision >= m_nodes.size() ||
        !_isLiveOfKind(postingSite, K::PostingSite))
        return kNoNodeIndex;
    for (const uint32_t child : m_nodes[postingSite].m_data.m_children) {
        if (_isLiveOfKind(child, K::PostingSitePublication) && m_nodes[child].m_data.m_linkTo == publishedRevision)
            return child;
    }
    return kNoNodeIndex;
}

void KolvaOutlineState::_requireRegistrationPair(uint32_t postingSite, uint32_t publishedRevision) const
{
    std::shared_lock lock(m_lock);
    _requireLiveIndex(postingSite);
    _requireLiveIndex(publishedRevision);
    if (m_nodes[postingSite].m_data.m_kind != K::PostingSite)
        s_throwRuntimeError("公開原稿の登録先は投稿サイトエンティティを選択してください。");
    if (m_nodes[publishedRevision].m_data.m_kind != K::PublishedRevision)
        s_throwRuntimeError("投稿サイトへ登録する公開原稿を選択してください。");
}

void KolvaOutlineState::registerToPostingSite(uint32_t postingSite, uint32_t publishedRevision)
{
    // Throws unless both nodes are live and of the right kinds; the node GUIDs are read before the
    // bulk begins.
    _requireRegistrationPair(postingSite, publishedRevision);
    const GUID siteId = getNode(postingSite).m_data.m_nodeId;
    const GUID publishedId = getNode(publishedRevision).m_data.m_nodeId;
    auto bulk = m_persistence->beginBulk();
    // The duplicate check runs inside the bulk, and the new node is appended as the site's last
    // child. The stored record keeps that node's GUID.
    if (m_persistence->fetchPostingSitePublication(siteId, publishedId).found)
        s_throwRuntimeError("この公開原稿はすでに投稿サイトへ登録されています。");
    const auto end = static_cast<uint32_t>(getNode(postingSite).children().size());
    const uint32_t node = createPostingRegistrationNode(postingSite, publishedRevision, end);
    KolvaPostingSitePublication publication;
    publication.postingSiteNodeId = siteId;
    publication.publishedRevisionNodeId = publishedId;
    publication.publicationNodeId = getNode(node).m_data.m_nodeId;
    m_persistence->storePostingSitePublication(publication);
    bulk.commit();
}

void KolvaOutlineState::updatePostingSitePublication(uint32_t postingSite, uint32_t publishedRevision,
                                                     const KolvaPostingSitePublication& data)
{
    _requireRegistrationPair(postingSite, publishedRevision);
    const GUID siteId = getNode(postingSite).m_data.m_nodeId;
    const GUID publishedId = getNode(publishedRevision).m_data.m_nodeId;
    auto bulk = m_persistence->beginBulk();
    const KolvaPostingSitePublication stored = m_persistence->fetchPostingSitePublication(siteId, publishedId);
    if (!stored.found)
        s_throwRuntimeError("投稿サイトへの登録が見つかりません。");
    // The identity fields are overwritten from the arguments, so data cannot retarget the record.
    // The node id is kept from the stored record, or looked up by link when the stored one is
    // null.
    KolvaPostingSitePublication copy = data;
    copy.postingSiteNodeId = siteId;
    copy.publishedRevisionNodeId = publishedId;
    copy.publicationNodeId = stored.publicationNodeId;
    if (copy.publicationNodeId.isNull()) {
        const uint32_t node = findPostingRegistrationNode(postingSite, publishedRevision);
        if (node != kNoNodeIndex)
            copy.publicationNodeId = getNode(node).m_data.m_nodeId;
    }
    // Empty tags are stored as "[]".
    if (copy.tags.empty())
        copy.tags = "[]";
    m_persistence->storePostingSitePublication(copy);
    bulk.commit();
}

void KolvaOutlineState::unregisterFromPostingSite(uint32_t postingSite, uint32_t publishedRevision)
{
    _requireRegistrationPair(postingSite, publishedRevision);
    const GUID siteId = getNode(postingSite).m_data.m_nodeId;
    const GUID publishedId = getNode(publishedRevision).m_data.m_nodeId;
    auto bulk = m_persistence->beginBulk();
    const KolvaPostingSitePublication stored = m_persistence->fetchPostingSitePublication(siteId, publishedId);
    // When a live registration node exists, found by link or by the stored node id, it goes to the
    // trash. In every other case, including a missing record, the record is deleted directly.
    if (stored.found) {
        uint32_t node = findPostingRegistrationNode(postingSite, publishedRevision);
        if (node == kNoNodeIndex)
            node = indexOf(stored.publicationNodeId);
        if (_isLiveOfKind(node, K::PostingSitePublication)) {
            // The trash releases the record with the node.
            moveToTrash(node);
            bulk.commit();
            return;
        }
    }
    m_persistence->deletePostingSitePublication(siteId, publishedId);
    bulk.commit();
}

// Rows are ordered by the rank of their registration node. An unranked row never goes before
// another row, and any ranked row goes before an unranked one. Example ranks {7:0, 9:1}: a row
// with index 9 goes before an unranked row, and two unranked rows compare equal, so stable_sort
// keeps their stored order.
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

KolvaPostingSiteOverview KolvaOutlineState::postingSiteOverview(uint32_t postingSite) const
{
    _requireKind(postingSite, K::PostingSite, "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    const KolvaOutlineNode site = getNode(postingSite);
    KolvaPostingSiteOverview overview;
    overview.postingSiteIndex = postingSite;
    overview.displayName = site.name();
    // The stored records are read before the outline lock is taken (lock order).
    overview.settings = m_persistence->fetchPostingSiteSettings(site.m_data.m_nodeId);
    const std::vector<KolvaPostingSitePublication> records =
        m_persistence->fetchPostingSitePublications(site.m_data.m_nodeId);

    std::shared_lock lock(m_lock);
    std::unordered_map<uint32_t, size_t> ranks;
    for (const uint32_t child : _liveChildrenOfKind(postingSite, K::PostingSitePublication))
        ranks.emplace(child, ranks.size());
    std::unordered_set<uint32_t> seenPublished;
    std::unordered_set<uint32_t> seenRevisions;
    for (const KolvaPostingSitePublication& record : records) {
        const uint32_t published = _liveIndexOf(record.publishedRevisionNodeId, K::PublishedRevision);
        if (published == kNoNodeIndex)
            continue;
        const KolvaPublishedRevisionInfo info = publishedRevisionInfo(published);
        KolvaPostingSitePublicationRow row;
        // The stored node id is preferred; when it no longer resolves, the node is found by its
        // link to the manuscript.
        row.registrationIndex = _liveIndexOf(record.publicationNodeId, K::PostingSitePublication);
        if (row.registrationIndex == kNoNodeIndex)
            row.registrationIndex = findPostingRegistrationNode(postingSite, published);
        row.publishedRevisionIndex = published;
        row.revisionIndex = info.revisionIndex;
        row.publishedDisplayName = m_nodes[published].m_data.m_name;
        row.revisionDisplayName = info.displayName;
        row.manuscriptCount = info.manuscriptCount;
        row.charCount = info.charCount;
        row.publication = record;
        overview.manuscriptCount += row.manuscriptCount;
        overview.charCount += row.charCount;
        // The published and revision counts are distinct counts. manuscriptCount and charCount add
        // every row, while the revision totals add each revision once. Example: two manuscripts
        // linking one revision with 3 manuscripts give manuscriptCount 6 and
        // revisionManuscriptCount 3.
        if (seenPublished.insert(published).second)
            ++overview.publishedRevisionCount;
        if (info.revisionIndex != kNoNodeIndex && seenRevisions.insert(info.revisionIndex).second) {
            ++overview.revisionCount;
            overview.revisionManuscriptCount += info.manuscriptCount;
            overview.revisionCharCount += info.charCount;
        }
        overview.publications.push_back(std::move(row));
    }
    // stable_sort is used so rows of equal rank keep the order in which they were fetched.
    std::stable_sort(overview.publications.begin(), overview.publications.end(),
                     [&](const auto& a, const auto& b) { return s_comparePostingSummaryByNodeOrder(ranks, a, b); });
    overview.publicationCount = overview.publications.size();
    return overview;
}

std::vector<KolvaPublicationCandidate> KolvaOutlineState::listPostingSitePublications(uint32_t postingSite) const
{
    _requireKind(postingSite, K::PostingSite, "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    const std::vector<KolvaPostingSitePublication> records =
        m_persistence->fetchPostingSitePublications(getNode(postingSite).m_data.m_nodeId);
    // registered holds the GUIDs of manuscripts already on this site; the candidates are the live
    // published manuscripts not among them.
    std::unordered_set<GUID> registered;
    for (const KolvaPostingSitePublication& record : records)
        registered.insert(record.publishedRevisionNodeId);

    std::shared_lock lock(m_lock);
    std::vector<KolvaPublicationCandidate> candidates;
    const KolvaOutlineNode worksRoot = worksRootNode();
    for (const uint32_t works : worksRoot.children()) {
        // A child index past the table throws std::out_of_range instead of being skipped.
        if (works >= m_nodes.size())
            throw std::out_of_range("node index is out of range.");
        if (!_isLiveOfKind(works, K::Works))
            continue;
        const uint32_t folder = publishedRootOf(works);
        for (const uint32_t published : m_nodes[folder].m_data.m_children) {
            if (published >= m_nodes.size())
                throw std::out_of_range("node index is out of range.");
            if (!_isLiveOfKind(published, K::PublishedRevision) ||
                registered.count(m_nodes[published].m_data.m_nodeId))
                continue;
            const KolvaPublishedRevisionInfo info = publishedRevisionInfo(published);
            candidates.push_back({published, info.revisionIndex, m_nodes[published].m_data.m_name, info.displayName,
                                  info.manuscriptCount, info.charCount});
        }
    }
    return candidates;
}

// ---- Upkeep ----

bool KolvaOutlineState::_restorePostingRegistrationNodes()
{
    // Returns false when there is no posting-site root or no live site. Otherwise every site's
    // stored records are reconciled inside one bulk.
    const uint32_t root = indexOf(KolvaFixedNodeId::PostingSiteRoot);
    if (root >= nodeCount())
        return false;
    const std::vector<uint32_t> sites = _liveChildrenOfKind(root, K::PostingSite);
    if (sites.empty())
        return false;
    bool changed = false;
    auto bulk = m_persistence->beginBulk();
    for (const uint32_t site : sites) {
        const GUID siteId = getNode(site).m_data.m_nodeId;
        // The node is found by its link under this site. A named node is accepted only if it is a
        // child of this site and linked to the manuscript. New nodes are appended at the end.
        const RecordNodeRoute route{
            K::PostingSitePublication,
            [&](uint32_t published) { return findPostingRegistrationNode(site, published); },
            [&](const KolvaOutlineNodeData& named, uint32_t published) {
                return named.m_parent == site && named.m_linkTo == published;
            },
            [&](uint32_t published) {
                const auto end = static_cast<uint32_t>(getNode(site).children().size());
                return createPostingRegistrationNode(site, published, end);
            }};
        // The record is a per-iteration copy, so the reconcile step can rewrite its node id and
        // the store lambda writes that copy.
        for (KolvaPostingSitePublication record : m_persistence->fetchPostingSitePublications(siteId)) {
            const uint32_t published = _liveIndexOf(record.publishedRevisionNodeId, K::PublishedRevision);
            // Records whose manuscript no longer resolves are skipped and stay stored.
            if (published == kNoNodeIndex)
                continue;
            // The call is placed before "|| changed" so it runs for every record even after a
            // change has been seen.
            changed = _reconcileRecordNode(published, record.publicationNodeId, route,
                                           [&] { m_persistence->storePostingSitePublication(record); }) ||
                      changed;
        }
    }
    bulk.commit();
    return changed;
}

bool KolvaOutlineState::_reconcileRecordNode(uint32_t publishedRevision, GUID& recordNodeId,
                                             const RecordNodeRoute& route, const std::function<void()>& store)
{
    // The node is resolved in this order: a search by link, then the record's named node if
    // route.accepts it, then a new node. Each result that differs from the record is stored.
    uint32_t node = route.find(publishedRevision);
    if (node == kNoNodeIndex) {
        const uint32_t named = _liveIndexOf(recordNodeId, route.nodeKind);
        if (named != kNoNodeIndex && route.accepts(getNode(named).m_data, publishedRevision))
            node = named;
    }
    if (node == kNoNodeIndex) {
        node = route.create(publishedRevision);
        recordNodeId = getNode(node).m_data.m_nodeId;
        store();
        return true;
    }
    bool changed = false;
    const KolvaOutlineNode current = getNode(node);
    if (recordNodeId != current.m_data.m_nodeId) {
        recordNodeId = current.m_data.m_nodeId;
        store();
        changed = true;
    }
    const std::string name = getNode(publishedRevision).name();
    // The node takes the manuscript's name under the exclusive lock, and markDirty runs after that
    // lock is released.
    if (current.name() != name) {
        {
            std::unique_lock lock(m_lock);
            m_nodes[node].m_data.m_name = name;
        }
        markDirty(node);
        changed = true;
    }
    return changed;
}

// Copies the manuscript's current name onto every live registration or contest entry node linked
// from it. Other linking nodes keep their names.
void KolvaOutlineState::_syncLinkedRecordNodeNames(uint32_t publishedRevision)
{
    std::unique_lock lock(m_lock);
    if (!_isLiveOfKind(publishedRevision, K::PublishedRevision))
        return;
    const std::string name = m_nodes[publishedRevision].m_data.m_name;
    for (const uint32_t source : m_nodes[publishedRevision].m_data.m_linkedFrom) {
        const bool followsName = _isLiveOfKind(source, K::PostingSitePublication) || _isLiveOfKind(source, K::KoboEntry);
        if (!followsName || m_nodes[source].m_data.m_name == name)
            continue;
        m_nodes[source].m_data.m_name = name;
        markDirty(source);
    }
}

// Calls the persistence while holding the exclusive outline lock, so by the file's lock order the
// caller must already have begun a bulk. touched collects each changed node once.
void KolvaOutlineState::_detachPostingRegistrationsInSubtree(uint32_t index, std::vector<uint32_t>& touched)
{
    std::unique_lock lock(m_lock);
    const auto touch = [&](uint32_t node) {
        if (std::find(touched.begin(), touched.end(), node) == touched.end())
            touched.push_back(node);
    };
    std::vector<uint32_t> subtree;
    _collectSubtree(index, subtree);
    for (const uint32_t node : subtree) {
        if (!_isLiveOfKind(node, K::PostingSitePublication))
            continue;
        const uint32_t site = findAncestorOfKind(node, K::PostingSite);
        const uint32_t target = m_nodes[node].m_data.m_linkTo;
        // The stored record and the back-link are removed only when the node has a site ancestor
        // and a live target, but the link is cleared in every case.
        if (site != kNoNodeIndex && target != kNoNodeIndex && target < m_nodes.size() && m_nodes[target].m_alive) {
            m_persistence->deletePostingSitePublication(m_nodes[site].m_data.m_nodeId, m_nodes[target].m_data.m_nodeId);
            if (std::erase(m_nodes[target].m_data.m_linkedFrom, node) > 0)
                touch(target);
        }
        m_nodes[node].m_data.m_linkTo = kNoNodeIndex;
        touch(node);
    }
}
