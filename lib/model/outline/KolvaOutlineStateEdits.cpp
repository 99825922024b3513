// Structural edits of the outline: what may be created or converted under a node, insert,
// rename, expand, convert and move, with their dirty marks, metrics updates and bulks.
// The per-kind rules are asked of the node's behaviour; this file owns the checks around
// them and the order of the steps.
//
// Every edit begins its bulk before it takes the outline lock (persistence lock first),
// so the nested bulks it opens while holding the outline lock only re-enter a lock the
// thread already holds. Refusals that need no change are checked once before the bulk
// begins, so that a refused edit does not doom a bulk its caller holds open, and again
// under the exclusive lock: the frame of _runStructuralEdit, shared by the insert, convert,
// move, trash, purge, empty-trash and clone edits.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/IKolvaOutlineMutationSink.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

bool s_isRegistrationKind(uint32_t kind)
{
    return kind == KolvaNodeKind::PostingSitePublication || kind == KolvaNodeKind::KoboEntry ||
           kind == KolvaNodeKind::KoboEvent;
}

std::unique_ptr<IKolvaOutlineStateBehavior> s_behaviorOf(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    return s_createOutlineStateBehavior(nodes[index].m_data);
}

// Position of child in the list, or ~0.
size_t s_positionOf(const std::vector<uint32_t>& list, uint32_t child)
{
    const auto it = std::find(list.begin(), list.end(), child);
    return it == list.end() ? static_cast<size_t>(-1) : static_cast<size_t>(it - list.begin());
}

} // namespace

// ---- Checks ----

void KolvaOutlineState::_requireEditedParent(uint32_t index) const
{
    if (index >= m_nodes.size())
        throw std::out_of_range("parent index is out of range.");
    if (!m_nodes[index].m_alive)
        s_throwRuntimeError("parent node has been deleted.");
}

void KolvaOutlineState::_requireEditedNode(uint32_t index) const
{
    if (index >= m_nodes.size())
        throw std::out_of_range("index is out of range.");
    if (!m_nodes[index].m_alive)
        s_throwRuntimeError("node has been deleted.");
}

// ---- The edit frame ----

void KolvaOutlineState::_runStructuralEdit(const EditCheck& precheck, const EditCheck& recheck,
                                           const EditStep& mutate)
{
    {
        std::shared_lock lock(m_lock);
        if (!precheck())
            return;
    }
    // A failure anywhere from here on is taken back by the rollback of the outermost bulk,
    // from what each step saved before it changed a slot; nothing is undone by hand, so a
    // commit the vault took is never taken out of memory.
    auto bulk = m_persistence->beginBulk();
    {
        std::unique_lock lock(m_lock);
        if (recheck())
            mutate();
    }
    bulk.commit();
}

// ---- Menus ----

std::vector<uint32_t> KolvaOutlineState::allowedChildKinds(uint32_t parentIndex) const
{
    std::shared_lock lock(m_lock);
    _requireEditedParent(parentIndex);
    return s_behaviorOf(m_nodes, parentIndex)->allowedChildKinds();
}

std::vector<uint32_t> KolvaOutlineState::conversionTargetKinds(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    _requireEditedParent(index);
    return s_behaviorOf(m_nodes, index)->conversionTargetKinds(m_nodes, index);
}

bool KolvaOutlineState::canAddChild(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    _requireLiveIndex(index);
    const KolvaOutlineNodeData& data = m_nodes[index].m_data;
    if (data.m_type == KolvaNodeType::User)
        return findAncestorById(index, KolvaFixedNodeId::Trash) == kNoNodeIndex;
    // Whether a system node lies inside the trash is not asked: only registration, entry
    // and event nodes can get there, and they take memos wherever they are.
    return s_systemKindAcceptsChildren(data.m_kind);
}

// ---- Convert ----

void KolvaOutlineState::convertKind(uint32_t index, uint32_t newKind)
{
    auto check = [&] {
        _requireEditedParent(index);
        return true;
    };
    _runStructuralEdit(check, check, [&] {
        KolvaOutlineMutationCollector collector;
        // The conversion may change any node of the subtree.
        _saveSubtree(index);
        s_behaviorOf(m_nodes, index)->convertKind(&collector, m_nodes, index, newKind);

        m_metrics.recomputeChangedSubtree(index);
        for (const uint32_t changed : collector.m_changed)
            markDirty(changed);
        deleteWritingMetrics(collector.m_metricsRemoved);
    });
}

// ---- Insert ----

uint32_t KolvaOutlineState::insertChild(uint32_t parentIndex, const KolvaOutlineNodeData& node, uint32_t position)
{
    auto checkPlace = [&] {
        _requireEditedParent(parentIndex);
        if (position > m_nodes[parentIndex].m_data.m_children.size())
            throw std::out_of_range("insert position is out of range.");
        return true;
    };
    uint32_t newIndex = kNoNodeIndex;
    auto mutate = [&] {
        const auto firstNew = static_cast<uint32_t>(m_nodes.size());
        // The parent takes the child (and may open); a link target takes a source.
        _saveSlot(parentIndex);
        if (node.m_linkTo < firstNew)
            _saveSlot(node.m_linkTo);
        newIndex = s_behaviorOf(m_nodes, parentIndex)->createChild(m_outlineOperator, m_nodes, parentIndex, node);
        if (newIndex >= m_nodes.size() || m_nodes[newIndex].m_data.m_parent != parentIndex)
            s_throwRuntimeError("追加されたノードの親子関係が壊れています。");
        auto& children = m_nodes[parentIndex].m_data.m_children;
        // The behaviours append the new child last; only a list that says otherwise is searched.
        const size_t appendedAt = !children.empty() && children.back() == newIndex ? children.size() - 1
                                                                                   : s_positionOf(children, newIndex);
        if (appendedAt == static_cast<size_t>(-1))
            s_throwRuntimeError("追加されたノードが親に登録されていません。");
        if (appendedAt != position) {
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(appendedAt));
            if (position > children.size())
                throw std::out_of_range("insert position is out of range.");
            children.insert(children.begin() + position, newIndex);
        }

        std::vector<uint32_t> changed;
        const uint32_t target = m_nodes[newIndex].m_data.m_linkTo;
        if (target != kNoNodeIndex) {
            if (target >= m_nodes.size() || !m_nodes[target].m_alive)
                s_throwRuntimeError("リンク先ノードが見つかりません。");
            _saveSlot(target);
            m_nodes[target].m_data.m_linkedFrom.push_back(newIndex);
            changed.push_back(target);
        }
        changed.push_back(parentIndex);
        for (uint32_t index = firstNew; index < m_nodes.size(); ++index) {
            changed.push_back(index);
            m_nodeIndexById.emplace(m_nodes[index].m_data.m_nodeId, index);
        }
        const KolvaOutlineNodeData& parent = m_nodes[parentIndex].m_data;
        _assignFamilyRoots(newIndex, parent.m_familyRootNodeId, parent.m_revisionRootNodeId, nullptr);

        m_metrics.addAppendedSlots(firstNew);
        m_metrics.bumpRevision();
        for (const uint32_t index : changed)
            markDirty(index);
    };
    // A failed insert leaves no node: the rollback of its bulk cuts off the slots it appended.
    _runStructuralEdit(checkPlace, checkPlace, mutate);
    return newIndex;
}

// ---- Rename and expand ----

void KolvaOutlineState::rename(uint32_t index, const std::string& name)
{
    auto check = [&] {
        _requireEditedNode(index);
        if (m_nodes[index].m_data.m_type != KolvaNodeType::User)
            s_throwRuntimeError("このノードは名前を変更できません。");
    };
    {
        std::shared_lock lock(m_lock);
        check();
    }
    auto bulk = m_persistence->beginBulk();
    {
        std::unique_lock lock(m_lock);
        check();
        markDirty(index);
        m_nodes[index].m_data.m_name = name;
        if (m_nodes[index].m_data.m_kind == KolvaNodeKind::PublishedRevision) {
            m_posting.syncLinkedRecordNodeNames(index);
        }
    }
    bulk.commit();
}

bool KolvaOutlineState::setExpanded(uint32_t index, bool expanded)
{
    const uint8_t value = expanded ? 1 : 0;
    {
        std::shared_lock lock(m_lock);
        _requireEditedNode(index);
        if (m_nodes[index].m_data.m_isExpand == value)
            return false;
    }
    auto bulk = m_persistence->beginBulk();
    bool changed = false;
    {
        std::unique_lock lock(m_lock);
        _requireEditedNode(index);
        if (m_nodes[index].m_data.m_isExpand != value) {
            markDirty(index);
            m_nodes[index].m_data.m_isExpand = value;
            changed = true;
        }
    }
    bulk.commit();
    return changed;
}

// ---- Move ----

bool KolvaOutlineState::_isSameLedgerMove(uint32_t index, uint32_t destParent) const
{
    std::shared_lock lock(m_lock);
    const KolvaOutlineNodeData& node = m_nodes[index].m_data;
    if (node.m_parent == destParent)
        return true;
    const bool ledgerNode = node.m_kind == KolvaNodeKind::LedgerEntity || node.m_kind == KolvaNodeKind::LedgerCategory;
    const uint32_t destKind = m_nodes[destParent].m_data.m_kind;
    const bool ledgerDestination = destKind == KolvaNodeKind::LedgerRoot || destKind == KolvaNodeKind::LedgerCategory;
    if (!ledgerNode || !ledgerDestination)
        return false;
    try {
        const uint32_t ledger = findAncestorOfKind(index, KolvaNodeKind::LedgerRoot);
        return ledger != kNoNodeIndex && ledger == findAncestorOfKind(destParent, KolvaNodeKind::LedgerRoot);
    } catch (const std::exception&) {
        return false;
    }
}

bool KolvaOutlineState::canMove(uint32_t index, uint32_t destParent, uint32_t position, bool checkLinks) const
{
    std::shared_lock lock(m_lock);
    if (index == destParent || index >= m_nodes.size() || destParent >= m_nodes.size())
        return false;
    if (!m_nodes[index].m_alive || !m_nodes[destParent].m_alive)
        return false;
    const KolvaOutlineNodeData& node = m_nodes[index].m_data;
    const bool registration = s_isRegistrationKind(node.m_kind);
    if (node.m_type != KolvaNodeType::User && !registration)
        return false;
    if (node.m_parent == kNoNodeIndex || node.m_parent >= m_nodes.size() || !m_nodes[node.m_parent].m_alive)
        return false;
    // Registration, entry and event nodes belong to their record's place.
    if (registration && destParent != node.m_parent)
        return false;
    if (position > m_nodes[destParent].m_data.m_children.size())
        return false;
    try {
        if (findAncestorById(destParent, node.m_nodeId) != kNoNodeIndex)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    const auto destination = s_behaviorOf(m_nodes, destParent);
    if (!destination->canAcceptChild(node))
        return false;
    if (checkLinks && !_isSameLedgerMove(index, destParent)) {
        try {
            destination->checkIncomingLinks(m_nodes, index);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

void KolvaOutlineState::moveNode(uint32_t index, uint32_t destParent, uint32_t position)
{
    auto movable = [&] {
        if (!canMove(index, destParent, position, false))
            s_throwRuntimeError("can not move.");
        return true;
    };
    // The incoming links are checked again under the exclusive lock once the old place
    // is known to be sound.
    auto check = [&] {
        movable();
        if (!_isSameLedgerMove(index, destParent))
            s_behaviorOf(m_nodes, destParent)->checkIncomingLinks(m_nodes, index);
        return true;
    };
    _runStructuralEdit(check, movable, [&] {
        const uint32_t oldParent = m_nodes[index].m_data.m_parent;
        auto& oldSiblings = m_nodes[oldParent].m_data.m_children;
        const size_t oldPosition = s_positionOf(oldSiblings, index);
        if (oldPosition == static_cast<size_t>(-1))
            s_throwRuntimeError("移動元の親子関係が壊れています。");
        const auto destination = s_behaviorOf(m_nodes, destParent);
        if (!_isSameLedgerMove(index, destParent))
            destination->checkIncomingLinks(m_nodes, index);

        // Both parents' lists change, and the subtree may change kind and family.
        _saveSlot(oldParent);
        _saveSlot(destParent);
        _saveSubtree(index);
        oldSiblings.erase(oldSiblings.begin() + static_cast<std::ptrdiff_t>(oldPosition));
        if (destParent == oldParent && oldPosition < position)
            --position;
        KolvaOutlineMutationCollector collector;
        // A refused attach (a linked subtree that would have to change kind, say) must not
        // leave the node outside the tree: it goes back where it was.
        try {
            if (position > m_nodes[destParent].m_data.m_children.size())
                s_throwRuntimeError("移動先の挿入位置が不正です。");
            if (!destination->attachChild(&collector, m_nodes, index, destParent, position))
                s_throwRuntimeError("移動に失敗しました。");
        } catch (...) {
            auto& dest = m_nodes[destParent].m_data.m_children;
            std::erase(dest, index);
            auto& siblings = m_nodes[oldParent].m_data.m_children;
            siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(std::min(oldPosition, siblings.size())), index);
            m_nodes[index].m_data.m_parent = oldParent;
            throw;
        }

        std::vector<uint32_t> changed{oldParent};
        if (destParent != oldParent)
            changed.push_back(destParent);
        changed.insert(changed.end(), collector.m_changed.begin(), collector.m_changed.end());

        std::vector<KolvaNodeFamilyRoot> roots;
        if (findAncestorById(destParent, KolvaFixedNodeId::Trash) != kNoNodeIndex) {
            _assignTrashFamilyRoots(index, GUID_NULL, &roots);
        } else {
            const KolvaOutlineNodeData& dest = m_nodes[destParent].m_data;
            _assignFamilyRoots(index, dest.m_familyRootNodeId, dest.m_revisionRootNodeId, &roots);
        }
        if (!roots.empty()) {
            auto rootsBulk = m_persistence->beginBulk();
            m_persistence->storeNodeFamilyRoots(roots);
            rootsBulk.commit();
        }

        m_metrics.ensureRecords(m_nodes.size());
        const bool converted = !collector.m_changed.empty();
        if (converted)
            m_metrics.recomputeSubtreeMetrics(index);
        if (destParent != oldParent) {
            m_metrics.recomputeAncestorMetrics(destParent);
            m_metrics.recomputeAncestorMetrics(oldParent);
        } else if (converted) {
            m_metrics.recomputeAncestorMetrics(index);
        }
        if (destParent != oldParent || converted)
            m_metrics.bumpRevision();

        for (const uint32_t node : changed)
            markDirty(node);
        if (!collector.m_metricsRemoved.empty())
            deleteWritingMetrics(collector.m_metricsRemoved);
    });
}
