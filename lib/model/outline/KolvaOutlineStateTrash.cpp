// Deletion in two stages: moving a subtree to the trash (the nodes stay, take the trash
// as family and lose their revision root and their posting records), and deleting for
// good (purge of one trashed subtree, emptying the whole trash), refused while a node that
// stays still links into what would go. Deleted slots stay in the store, not alive; their
// rows leave the vault at the flush of the bulk that marked them.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaLinkAlivedError.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

// Record nodes (posting-site publications, contest entries and contest events) are System-typed.
// Unlike every other System node, they may still be moved to the trash and purged.
// _isUserPlacedOutsideTrash and canPurge use this test to exempt them from the System refusal.
bool s_isRecordNodeKind(uint32_t kind)
{
    return kind == KolvaNodeKind::PostingSitePublication || kind == KolvaNodeKind::KoboEntry ||
           kind == KolvaNodeKind::KoboEvent;
}

// The nodes to delete for good, in order, and a flag per slot for "in the set".
struct KolvaDeletionSet {
    // Deletion order: each index appears once, in the order add first met it. The id list sent to
    // markNodesDeleted and the unhooking in _deleteNodesForGood both follow this order.
    std::vector<uint32_t> nodes;
    // One byte per slot, sized to the slot count at construction. add indexes it without a bounds
    // check, so every index it receives must lie inside the store as it was when the set was
    // built.
    std::vector<uint8_t> inSet;

    explicit KolvaDeletionSet(size_t slotCount) : inSet(slotCount, 0) {}
    // The bounds check makes any index at or past the slot count read as outside. Callers can
    // therefore pass a raw m_linkTo that holds kNoNodeIndex without testing it first.
    bool contains(uint32_t index) const { return index < inSet.size() && inSet[index]; }
    // Overlapping subtrees add only their new members. Example: add({4,5}) then add({5,6}) leaves
    // nodes = {4,5,6}. This matters in purge, where a link target's subtree may already be partly
    // collected.
    void add(const std::vector<uint32_t>& subtree)
    {
        for (const uint32_t index : subtree) {
            if (inSet[index])
                continue;
            inSet[index] = 1;
            nodes.push_back(index);
        }
    }
};

// Whether a live node outside the set links into it.
bool s_isLinkedFromOutside(const KolvaOutlineState::NodeStore& nodes, const KolvaDeletionSet& set)
{
    // Every slot is scanned; dead slots and the set's own members are skipped. Only a survivor's
    // m_linkTo is tested: a survivor pointing into the set would be left with a dangling link, and
    // the callers then throw KolvaLinkAlivedError.
    for (uint32_t index = 0; index < nodes.size(); ++index) {
        if (!nodes[index].m_alive || set.contains(index))
            continue;
        if (set.contains(nodes[index].m_data.m_linkTo))
            return true;
    }
    return false;
}

} // namespace

// Requires a live index and throws otherwise. A node qualifies when it is user-typed, or a record
// kind, and has no Trash ancestor. A node already in the trash therefore cannot be trashed again.
bool KolvaOutlineState::_isUserPlacedOutsideTrash(uint32_t index) const
{
    _requireLiveIndex(index);
    const KolvaOutlineNodeData& data = m_nodes[index].m_data;
    if (data.m_type == KolvaNodeType::System && !s_isRecordNodeKind(data.m_kind))
        return false;
    return findAncestorById(index, KolvaFixedNodeId::Trash) == kNoNodeIndex;
}

// Takes the shared lock only for the check. moveToTrash calls this from its check lambda before
// any change is made.
bool KolvaOutlineState::canMoveToTrash(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    return _isUserPlacedOutsideTrash(index);
}

// The checks run in this order. An out-of-range index throws. The trash node itself answers false
// even before its liveness is tested. A dead node throws. Non-record System nodes answer false.
// Anything else answers true only when it has a Trash ancestor.
bool KolvaOutlineState::canPurge(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("node index is out of range.");
    const KolvaOutlineNodeData& data = m_nodes[index].m_data;
    if (data.m_nodeId == KolvaFixedNodeId::Trash)
        return false;
    if (!m_nodes[index].m_alive)
        s_throwRuntimeError("node has been deleted.");
    if (data.m_type == KolvaNodeType::System && !s_isRecordNodeKind(data.m_kind))
        return false;
    return findAncestorById(index, KolvaFixedNodeId::Trash) != kNoNodeIndex;
}

void KolvaOutlineState::moveToTrash(uint32_t index)
{
    // Refusals are raised before anything changes: the node is not movable, it has no parent, or
    // the kind's behaviour rejects it because a live node outside its subtree links into it. The
    // lambda returns true once every refusal has passed.
    auto check = [&] {
        if (!canMoveToTrash(index))
            throw std::out_of_range("このノードは削除できません。");
        if (m_nodes[index].m_data.m_parent == kNoNodeIndex)
            s_throwRuntimeError("親を持たないノードは削除できません。");
        s_createOutlineStateBehavior(m_nodes[index].m_data)->checkIncomingLinks(m_nodes, index);
        return true;
    };
    _runStructuralEdit(check, check, [&] {
        // The trash is looked up by its fixed id each time. A missing or dead trash aborts before
        // the posting and contest registries are detached from the subtree.
        const uint32_t trash = indexOf(KolvaFixedNodeId::Trash);
        if (trash >= m_nodes.size() || !m_nodes[trash].m_alive)
            s_throwRuntimeError("ゴミ箱ノードが削除されています。");

        // Collects the nodes that the two detach calls report as changed, so that they are marked
        // dirty once the move is complete.
        std::vector<uint32_t> touched;
        m_posting.detachRegistrationsInSubtree(index, touched);
        m_kobo.detachKoboNodesInSubtree(index, touched);

        const uint32_t oldParent = m_nodes[index].m_data.m_parent;
        // Saved before the first change, so that a failure at any later step (the family roots'
        // store, the writing metrics) is taken back by the bulk's rollback.
        _saveSlot(oldParent);
        _saveSlot(trash);
        _saveSlot(index);
        // The node is removed from its old parent's children only if it is found there. It then
        // becomes the last child of the trash, and its parent index is switched to the trash.
        auto& siblings = m_nodes[oldParent].m_data.m_children;
        const auto it = std::find(siblings.begin(), siblings.end(), index);
        if (it != siblings.end())
            siblings.erase(it);
        m_nodes[trash].m_data.m_children.push_back(index);
        m_nodes[index].m_data.m_parent = trash;

        // GUID_NULL gives every node of the subtree an empty revision root. Roots that changed are
        // written in their own bulk, and that bulk is opened only when there is something to
        // store.
        std::vector<KolvaNodeFamilyRoot> roots;
        _assignTrashFamilyRoots(index, GUID_NULL, &roots);
        if (!roots.empty()) {
            auto rootsBulk = m_persistence->beginBulk();
            m_persistence->storeNodeFamilyRoots(roots);
            rootsBulk.commit();
        }

        // Records are ensured for every slot before recomputing. Both ancestor chains are
        // recomputed: the moved subtree's counts leave the old parent's chain and join the trash's
        // chain.
        m_metrics.ensureRecords(m_nodes.size());
        m_metrics.recomputeAncestorMetrics(trash);
        m_metrics.recomputeAncestorMetrics(oldParent);
        m_metrics.bumpRevision();

        markDirty(oldParent);
        markDirty(trash);
        for (const uint32_t node : touched)
            markDirty(node);
        // A manuscript that went with its manuscripts root stays counted; every other node
        // of the subtree has its writing metrics deleted.
        updateWritingMetrics(index);
    });
}

// The caller must already have unhooked survivors from these nodes. Each slot is saved before it
// changes, so the bulk's rollback can restore it. The slot stays in the store but is marked dead,
// and its parent, link and child lists are emptied so that it holds no index into the store.
void KolvaOutlineState::_deleteNodesForGood(const std::vector<uint32_t>& nodes)
{
    for (const uint32_t index : nodes) {
        _saveSlot(index);
        KolvaOutlineNodeData& data = m_nodes[index].m_data;
        data.m_parent = kNoNodeIndex;
        data.m_linkTo = kNoNodeIndex;
        data.m_children.clear();
        data.m_children.shrink_to_fit();
        data.m_linkedFrom.clear();
        data.m_linkedFrom.shrink_to_fit();
        m_nodes[index].m_alive = 0;
    }
}

void KolvaOutlineState::emptyTrash()
{
    // Fills the set with the subtrees of the trash's children; false when the trash is empty.
    auto collect = [&](uint32_t& trash, KolvaDeletionSet& set) {
        // The trash must exist and be alive. An empty trash returns false, and no set is built.
        trash = indexOf(KolvaFixedNodeId::Trash);
        if (trash >= m_nodes.size())
            s_throwRuntimeError("ゴミ箱ノードが見つかりません。");
        if (!m_nodes[trash].m_alive)
            s_throwRuntimeError("ゴミ箱ノードが削除されています。");
        if (m_nodes[trash].m_data.m_children.empty())
            return false;
        // A single buffer is reused for each child's subtree. add skips members that are already
        // present.
        std::vector<uint32_t> subtree;
        for (const uint32_t child : m_nodes[trash].m_data.m_children) {
            subtree.clear();
            _collectSubtree(child, subtree);
            set.add(subtree);
        }
        // The purge is refused as a whole if any live node outside the trashed subtrees still
        // links into one of them.
        if (s_isLinkedFromOutside(m_nodes, set))
            throw KolvaLinkAlivedError();
        return true;
    };
    uint32_t trash = kNoNodeIndex;
    // Each run of check rebuilds the set from scratch, sized to the store at that moment. The edit
    // lambda uses whatever the last run produced.
    std::optional<KolvaDeletionSet> doomed;
    auto check = [&] {
        doomed.emplace(m_nodes.size());
        return collect(trash, *doomed);
    };
    _runStructuralEdit(check, check, [&] {
        const KolvaDeletionSet& set = *doomed;
        // A contest that stays may not lose the posting site of its route.
        checkPostingSitesNotNamedByKobos(set.nodes);
        // Node ids are gathered in set order for markNodesDeleted.
        std::vector<GUID> nodeIds;
        nodeIds.reserve(set.nodes.size());
        for (const uint32_t index : set.nodes)
            nodeIds.push_back(m_nodes[index].m_data.m_nodeId);
        // Survivors drop back-links from nodes being deleted. none_of runs first so that only
        // slots which actually change are saved. Example: m_linkedFrom {3,9} with 9 in the set
        // becomes {3}.
        for (uint32_t index = 0; index < m_nodes.size(); ++index) {
            if (!m_nodes[index].m_alive || set.contains(index) || m_nodes[index].m_data.m_linkedFrom.empty())
                continue;
            auto& sources = m_nodes[index].m_data.m_linkedFrom;
            if (std::none_of(sources.begin(), sources.end(), [&](uint32_t source) { return set.contains(source); }))
                continue;
            _saveSlot(index);
            std::erase_if(sources, [&](uint32_t source) { return set.contains(source); });
        }
        // Every child of the trash is in the set, so the trash's child list is cleared wholesale
        // instead of node by node.
        _saveSlot(trash);
        m_nodes[trash].m_data.m_children.clear();
        _deleteNodesForGood(set.nodes);

        m_metrics.ensureRecords(m_nodes.size());
        m_metrics.recomputeAncestorMetrics(trash);
        m_metrics.bumpRevision();
        markDirty(trash);

        // Deletion is recorded in its own bulk. The rows leave the vault at that bulk's flush.
        auto deleteBulk = m_persistence->beginBulk();
        m_persistence->markNodesDeleted(nodeIds);
        deleteBulk.commit();
    });
}

void KolvaOutlineState::purge(uint32_t index)
{
    // Whether the node's parent chain fails to reach the fixed root.
    auto isDetached = [&](uint32_t node, std::vector<uint8_t>& seen, std::vector<uint32_t>& seenList) {
        bool detached = true;
        for (uint32_t current = node;;) {
            if (current >= m_nodes.size() || !m_nodes[current].m_alive || seen[current])
                break;
            if (m_nodes[current].m_data.m_nodeId == KolvaFixedNodeId::Root) {
                detached = false;
                break;
            }
            seen[current] = 1;
            seenList.push_back(current);
            current = m_nodes[current].m_data.m_parent;
            if (current == kNoNodeIndex)
                break;
        }
        // Only the visited entries are reset. This lets one seen buffer be reused across calls
        // without clearing all of it.
        for (const uint32_t visited : seenList)
            seen[visited] = 0;
        seenList.clear();
        return detached;
    };
    auto collect = [&](KolvaDeletionSet& set) {
        // canPurge takes its own shared lock. A refusal is turned into out_of_range here.
        if (!canPurge(index))
            throw std::out_of_range("このノードは完全削除できません。");
        std::vector<uint32_t> subtree;
        _collectSubtree(index, subtree);
        set.add(subtree);
        // Link targets left hanging outside the tree go with the nodes that link to them.
        std::vector<uint8_t> seen(m_nodes.size(), 0);
        std::vector<uint32_t> seenList;
        // The loop runs by position because add appends while the loop is running. The links of
        // subtrees pulled in are therefore followed too. Example: purging A, which links to
        // detached B, adds B's subtree, and B's own link targets are then checked as well.
        for (size_t position = 0; position < set.nodes.size(); ++position) {
            const uint32_t target = m_nodes[set.nodes[position]].m_data.m_linkTo;
            // A target is skipped when there is no link, when it is already in the set, or when it
            // is out of range or dead.
            if (target == kNoNodeIndex || set.contains(target) || target >= m_nodes.size() || !m_nodes[target].m_alive)
                continue;
            if (!isDetached(target, seen, seenList))
                continue;
            subtree.clear();
            _collectSubtree(target, subtree);
            set.add(subtree);
        }
        if (s_isLinkedFromOutside(m_nodes, set))
            throw KolvaLinkAlivedError();
    };
    std::optional<KolvaDeletionSet> doomed;
    auto check = [&] {
        doomed.emplace(m_nodes.size());
        collect(*doomed);
        return true;
    };
    _runStructuralEdit(check, check, [&] {
        const KolvaDeletionSet& set = *doomed;
        // A contest that stays may not lose the posting site of its route.
        checkPostingSitesNotNamedByKobos(set.nodes);
        std::vector<GUID> nodeIds;
        nodeIds.reserve(set.nodes.size());
        for (const uint32_t node : set.nodes)
            nodeIds.push_back(m_nodes[node].m_data.m_nodeId);

        // Holds each surviving node whose child list or back-link list changed, once each. These
        // drive the metrics recompute and the dirty marks.
        std::vector<uint32_t> affected;
        std::vector<uint8_t> isAffected(m_nodes.size(), 0);
        auto addAffected = [&](uint32_t node) {
            if (!isAffected[node]) {
                isAffected[node] = 1;
                affected.push_back(node);
            }
        };
        // Only parents outside the set lose a child; parents inside the set are deleted with it. A
        // parent counts as affected only if erase actually removed the node.
        for (const uint32_t node : set.nodes) {
            const uint32_t parent = m_nodes[node].m_data.m_parent;
            if (parent >= m_nodes.size() || !m_nodes[parent].m_alive || set.contains(parent))
                continue;
            _saveSlot(parent);
            if (std::erase(m_nodes[parent].m_data.m_children, node) != 0)
                addAffected(parent);
        }
        // Same back-link cleanup as emptyTrash. A slot is saved only when one of its sources is in
        // the set.
        for (uint32_t node = 0; node < m_nodes.size(); ++node) {
            if (!m_nodes[node].m_alive || set.contains(node) || m_nodes[node].m_data.m_linkedFrom.empty())
                continue;
            auto& sources = m_nodes[node].m_data.m_linkedFrom;
            if (std::none_of(sources.begin(), sources.end(), [&](uint32_t source) { return set.contains(source); }))
                continue;
            _saveSlot(node);
            if (std::erase_if(m_nodes[node].m_data.m_linkedFrom, [&](uint32_t source) { return set.contains(source); }) != 0)
                addAffected(node);
        }
        _deleteNodesForGood(set.nodes);

        m_metrics.ensureRecords(m_nodes.size());
        // Each affected chain is recomputed. The trash is recomputed as well, unless it was
        // already affected or is dead.
        for (const uint32_t node : affected)
            m_metrics.recomputeAncestorMetrics(node);
        const uint32_t trash = indexOf(KolvaFixedNodeId::Trash);
        if (trash < m_nodes.size() && !isAffected[trash] && m_nodes[trash].m_alive)
            m_metrics.recomputeAncestorMetrics(trash);
        m_metrics.bumpRevision();

        for (const uint32_t node : affected)
            markDirty(node);
        auto deleteBulk = m_persistence->beginBulk();
        m_persistence->markNodesDeleted(nodeIds);
        deleteBulk.commit();
    });
}
