// Clone and duplicate: copies of a node and (as its behaviour decides) its subtree under a
// destination, by plain subtree copy or by the behaviour's clone plan with remapped links,
// with their documents, family roots, metrics and writing metrics. A clone that fails at
// any step, its bulk's commit included, leaves the outline as it was.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/IProgress.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"
#include "model/ports/IKolvaPersistence.h"
#include "model/records/KolvaDocument.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace {

// The step by which the store grows ahead of a clone, so that the copies append with at
// most one reallocation.
constexpr size_t kCloneCapacityStep = 4096;
constexpr size_t kMinimumSpare = 100;

// Grows the store once for `copies` more slots (keeping the usual spare room). Growing by
// the step on every clone, needed or not, would let many small clones reserve without end.
void s_reserveForCopies(KolvaOutlineState::NodeStore& nodes, size_t copies)
{
    // Checks free room rather than capacity alone. With capacity 5000, size 4950 and 20 copies,
    // the 50 free slots fall short of 120, so the store grows.
    if (nodes.capacity() - nodes.size() >= copies + kMinimumSpare)
        return;
    // Takes the larger of one step past the current capacity and the exact need. In the example
    // above, max(9096, 5070) gives 9096, and a clone larger than the step still fits in one
    // reserve.
    nodes.reserve(std::max(nodes.capacity() + kCloneCapacityStep, nodes.size() + copies + kMinimumSpare));
}

} // namespace

// Holds the state of one clone, shared by _cloneSubtree or _executeClonePlan, by _makeCloneCopy
// for each copy, and by _finishClone at the end.
struct KolvaOutlineState::CloneWork {
    uint32_t source = kNoNodeIndex;
    uint32_t destParent = kNoNodeIndex;
    // Borrowed from the behaviour that cloneNode's mutate step owns, so it is valid only during
    // that call.
    const IKolvaOutlineStateBehavior* behavior = nullptr;
    // The first slot index of the copies. Every slot from here to the end of the store is a copy
    // of this clone, which _finishClone relies on to register ids, mark dirty and recompute
    // metrics.
    uint32_t oldNodeCount = 0;
    // Plans: source index to copy index (the first copy of a source stays the mapped one),
    // and the targets outside the copied set that gained a link source.
    std::unordered_map<uint32_t, uint32_t> copyOf;
    std::vector<uint32_t> touchedTargets;
    // Progress steps reported so far, one for each copy made.
    uint64_t counter = 0;
};

// Only user-placed nodes outside the trash qualify; after that, the source's own behaviour
// decides.
bool KolvaOutlineState::canClone(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (!_isUserPlacedOutsideTrash(index))
        return false;
    return s_createOutlineStateBehavior(m_nodes[index].m_data)->canClone(m_nodes, index);
}

// A position equal to the destination's child count means appending after the last child.
bool KolvaOutlineState::canCloneTo(uint32_t source, uint32_t destParent, uint32_t position) const
{
    std::shared_lock lock(m_lock);
    if (!canClone(source))
        return false;
    if (destParent >= m_nodes.size() || !m_nodes[destParent].m_alive)
        return false;
    if (position > m_nodes[destParent].m_data.m_children.size())
        return false;
    const KolvaOutlineNodeData& sourceData = m_nodes[source].m_data;
    bool intoOwnSubtree = false;
    try {
        // The destination counts as inside the source when the ancestor lookup from destParent
        // finds the source's id.
        intoOwnSubtree = findAncestorById(destParent, sourceData.m_nodeId) != kNoNodeIndex;
    } catch (const std::exception&) {
        // A lookup that throws, as on a broken parent chain, is taken as a refusal rather than
        // passed on.
        return false;
    }
    if (intoOwnSubtree) {
        // Default-constructed options are used here, since canCloneTo takes none from its caller.
        const KolvaOutlineCloneOptions everything;
        if (!s_createOutlineStateBehavior(sourceData)
                 ->canCloneIntoOwnSubtree(m_nodes, source, destParent, position, everything))
            return false;
    }
    // Last, the destination's behaviour decides whether it takes a node like the source.
    return s_createOutlineStateBehavior(m_nodes[destParent].m_data)->canAcceptChild(sourceData);
}

uint32_t KolvaOutlineState::duplicateNode(uint32_t index, const KolvaOutlineCloneOptions& options, IProgress* progress)
{
    uint32_t parent = kNoNodeIndex;
    uint32_t position = 0;
    // Serves as both precheck and recheck, so parent and position are computed again under the
    // exclusive lock and any values from the shared-lock pass are overwritten.
    auto place = [&] {
        if (!canClone(index))
            throw std::out_of_range("このノードは複製できません。");
        parent = m_nodes[index].m_data.m_parent;
        if (parent >= m_nodes.size())
            s_throwRuntimeError("複製元ノードの親が見つかりません。");
        const auto& siblings = m_nodes[parent].m_data.m_children;
        const auto it = std::find(siblings.begin(), siblings.end(), index);
        if (it == siblings.end())
            s_throwRuntimeError("複製元ノードの親子関係が壊れています。");
        // The copy goes right after its source. A source at sibling position 2 puts the copy at 3.
        position = static_cast<uint32_t>(it - siblings.begin()) + 1;
        return true;
    };
    uint32_t copy = kNoNodeIndex;
    _runStructuralEdit(place, place, [&] { copy = cloneNode(index, parent, position, options, progress); });
    return copy;
}

uint32_t KolvaOutlineState::cloneNode(uint32_t source, uint32_t destParent, uint32_t position,
                                      const KolvaOutlineCloneOptions& options, IProgress* progress)
{
    auto check = [&] {
        if (!canClone(source))
            throw std::out_of_range("このノードは複製できません。");
        return true;
    };
    CloneWork work;
    std::unique_ptr<IKolvaOutlineStateBehavior> behavior;
    uint32_t rootCopy = kNoNodeIndex;
    auto mutate = [&] {
        // The destination takes the root copy.
        _saveSlot(destParent);
        // The behaviour comes from the source. The destination's behaviour is asked only later, in
        // _finishClone.
        behavior = s_createOutlineStateBehavior(m_nodes[source].m_data);
        work.source = source;
        work.destParent = destParent;
        work.behavior = behavior.get();
        // A plan can carry links into the copies. The plain subtree copy passes no step, so
        // _makeCloneCopy leaves every copy without links.
        if (behavior->usesClonePlan(m_nodes, source, options)) {
            std::vector<ClonePlanStep> plan;
            behavior->buildClonePlanTo(m_nodes, source, destParent, options, plan);
            rootCopy = _executeClonePlan(work, position, plan, progress);
        } else {
            rootCopy = _cloneSubtree(work, position, progress);
        }
    };
    // A failed clone leaves no copy: the rollback of its bulk cuts off the copies and drops
    // their pending documents with the journal's rows.
    _runStructuralEdit(check, check, mutate);
    return rootCopy;
}

// Appends one slot at the end of the store and adds it as the last child of parentIndex. Because
// of this, copies take consecutive indices from oldNodeCount, and the root copy must be moved
// afterwards by _placeRootCopy.
uint32_t KolvaOutlineState::_makeCloneCopy(CloneWork& work, uint32_t sourceIndex, uint32_t parentIndex, bool isRoot,
                                           const ClonePlanStep* step)
{
    if (sourceIndex >= m_nodes.size() || parentIndex >= m_nodes.size())
        throw std::out_of_range("clone index is out of range.");
    // Copied by value because push_back below may reallocate, which would invalidate a reference
    // into m_nodes.
    KolvaOutlineNodeData record = m_nodes[sourceIndex].m_data;
    // The behaviour may refuse this node by throwing before its slot is appended. Copies made
    // earlier are then removed by the bulk's rollback.
    work.behavior->validateCloneNode(m_nodes, work.source, sourceIndex);
    record.m_nodeId = s_newGuid();
    record.m_name = work.behavior->cloneName(m_nodes, work.source, sourceIndex, isRoot);
    record.m_parent = parentIndex;
    // Children are filled in as their own copies are made. Links are set only by a plan step
    // below, never copied from the source.
    record.m_linkTo = kNoNodeIndex;
    record.m_linkedFrom.clear();
    record.m_children.clear();
    const auto copy = static_cast<uint32_t>(m_nodes.size());
    record.m_index = copy;
    m_nodes.push_back(NodeSlot{1, std::move(record)});
    m_nodes[parentIndex].m_data.m_children.push_back(copy);
    if (!step)
        return copy;

    // Registered before links are resolved, so a node whose link points to itself maps to its own
    // copy.
    work.copyOf.emplace(sourceIndex, copy);
    const uint32_t target = m_nodes[sourceIndex].m_data.m_linkTo;
    switch (step->mode) {
    case KolvaClonePlanLinkMode::None:
        break;
    // The target must have been copied by an earlier step, so a plan has to list each internal
    // target before the node that links to it.
    case KolvaClonePlanLinkMode::Internal: {
        if (target == kNoNodeIndex)
            throw std::logic_error("複製計画の内部リンク指定が不正です。");
        const auto mapped = work.copyOf.find(target);
        if (mapped == work.copyOf.end())
            s_throwRuntimeError("複製対象外へのリンクを持つノードは複製できません。");
        m_nodes[copy].m_data.m_linkTo = mapped->second;
        m_nodes[mapped->second].m_data.m_linkedFrom.push_back(copy);
        break;
    }
    // The copy links to the original target. The target's slot is saved before its source list
    // grows, so that a rollback restores it, and it is recorded for dirty marking.
    case KolvaClonePlanLinkMode::External:
        if (target == kNoNodeIndex || target >= m_nodes.size() || !m_nodes[target].m_alive)
            s_throwRuntimeError("複製元リンク先ノードが見つかりません。");
        m_nodes[copy].m_data.m_linkTo = target;
        _saveSlot(target);
        m_nodes[target].m_data.m_linkedFrom.push_back(copy);
        work.touchedTargets.push_back(target);
        break;
    default:
        throw std::logic_error("複製計画のリンク指定が不正です。");
    }
    return copy;
}

// The root copy was appended last. Given children [a,b,c,R] and position 1, erasing R gives
// [a,b,c] and inserting gives [a,R,b,c]. A position past the end appends.
void KolvaOutlineState::_placeRootCopy(uint32_t destParent, uint32_t rootCopy, uint32_t position)
{
    auto& children = m_nodes[destParent].m_data.m_children;
    const auto it = std::find(children.begin(), children.end(), rootCopy);
    if (it == children.end())
        s_throwRuntimeError("複製ノードの親子関係が壊れています。");
    children.erase(it);
    children.insert(children.begin() + std::min<size_t>(position, children.size()), rootCopy);
}

// Fetches the source's document from persistence. A document with a body, a character count or an
// update time is stored in full for the copy. Otherwise only its write period is stored, if it has
// one, and a document with neither stores nothing.
void KolvaOutlineState::_cloneNodeDocument(uint32_t sourceIndex, uint32_t copyIndex)
{
    const KolvaDocument document = m_persistence->fetchDocument(m_nodes[sourceIndex].m_data.m_nodeId);
    const GUID& copyId = m_nodes[copyIndex].m_data.m_nodeId;
    const int64_t begin = document.writeBeginAt.value_or(0);
    const int64_t end = document.writeEndAt.value_or(0);
    if (!document.body.empty() || document.charCount != 0 || document.updatedAt.has_value()) {
        // The metrics records are grown first, because the copy's index may lie past the last
        // record.
        m_metrics.ensureRecords(m_nodes.size());
        m_metrics.record(copyIndex).ownCharCount = document.charCount;
        m_persistence->storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::CloneInsert), document, copyId,
                                     begin, end);
        return;
    }
    if (document.writeBeginAt.has_value() || document.writeEndAt.has_value())
        m_persistence->storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::WritePeriod), document, copyId,
                                     begin, end);
}

uint32_t KolvaOutlineState::_cloneSubtree(CloneWork& work, uint32_t position, IProgress* progress)
{
    if (!work.behavior)
        s_throwRuntimeError("複製ルールが見つかりません。");
    const uint32_t dest = work.destParent;
    if (dest >= m_nodes.size() || !m_nodes[dest].m_alive)
        s_throwRuntimeError("複製先ノードが見つかりません。");
    if (position > m_nodes[dest].m_data.m_children.size())
        throw std::out_of_range("複製先の挿入位置が不正です。");
    // Recorded before any copy is made, so that _finishClone sees exactly this clone's slots.
    work.oldNodeCount = static_cast<uint32_t>(m_nodes.size());

    // The copied part is fixed before the first copy: pre-order, children in child order,
    // each with the position of its parent's entry (~0: the root copy). A destination
    // inside the source can then never make the walk copy its own copies.
    struct Entry {
        uint32_t source;
        size_t parent;
    };
    std::vector<Entry> order;
    std::vector<Entry> stack;
    const auto& rootChildren = m_nodes[work.source].m_data.m_children;
    // Pushed in reverse, so that popping the stack yields the children in their original order.
    for (auto it = rootChildren.rbegin(); it != rootChildren.rend(); ++it)
        stack.push_back({*it, static_cast<size_t>(-1)});
    while (!stack.empty()) {
        const Entry entry = stack.back();
        stack.pop_back();
        // More entries than slots can only come from a cycle in the children lists, which would
        // otherwise never end.
        if (order.size() > m_nodes.size())
            s_throwRuntimeError("bad structure.");
        order.push_back(entry);
        if (entry.source >= m_nodes.size())
            continue; // the copy refuses it with its own message
        const auto& children = m_nodes[entry.source].m_data.m_children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, order.size() - 1});
    }

    // The extra slot is for the root, which has no entry in order.
    s_reserveForCopies(m_nodes, order.size() + 1);
    if (progress)
        progress->setMaximum(order.size() + 1);
    // Made first, so that every entry with parent ~0 has its parent copy ready.
    const uint32_t rootCopy = _makeCloneCopy(work, work.source, dest, true, nullptr);
    if (progress)
        progress->setProgress(++work.counter);
    _placeRootCopy(dest, rootCopy, position);
    _cloneNodeDocument(work.source, rootCopy);

    std::vector<uint32_t> copies;
    copies.reserve(order.size());
    for (const Entry& entry : order) {
        // copies runs parallel to order, so copies[entry.parent] is the copy of that entry's
        // parent. Pre-order guarantees the parent's copy was made before its child's.
        const uint32_t parentCopy = entry.parent == static_cast<size_t>(-1) ? rootCopy : copies[entry.parent];
        const uint32_t copy = _makeCloneCopy(work, entry.source, parentCopy, false, nullptr);
        copies.push_back(copy);
        if (progress)
            progress->setProgress(++work.counter);
        _cloneNodeDocument(entry.source, copy);
    }
    return _finishClone(work, rootCopy, progress);
}

// The first step must be the source itself, copied under the destination. Each later step is
// attached under the copy of its parentSourceIndex, which an earlier step must have made.
uint32_t KolvaOutlineState::_executeClonePlan(CloneWork& work, uint32_t position, const std::vector<ClonePlanStep>& plan,
                                              IProgress* progress)
{
    if (!work.behavior)
        s_throwRuntimeError("複製ルールが見つかりません。");
    if (plan.empty() || plan.front().sourceIndex != work.source)
        throw std::logic_error("複製計画が不正です。");
    const uint32_t dest = work.destParent;
    if (dest >= m_nodes.size() || !m_nodes[dest].m_alive)
        s_throwRuntimeError("複製先ノードが見つかりません。");
    if (position > m_nodes[dest].m_data.m_children.size())
        throw std::out_of_range("複製先の挿入位置が不正です。");
    work.oldNodeCount = static_cast<uint32_t>(m_nodes.size());
    work.copyOf.reserve(plan.size());
    // The plan already includes the root, so no extra slot is added, unlike in _cloneSubtree.
    s_reserveForCopies(m_nodes, plan.size());
    if (progress)
        progress->setMaximum(plan.size());

    uint32_t rootCopy = kNoNodeIndex;
    for (size_t i = 0; i < plan.size(); ++i) {
        const ClonePlanStep& step = plan[i];
        uint32_t parent = dest;
        if (i != 0) {
            const auto mapped = work.copyOf.find(step.parentSourceIndex);
            if (mapped == work.copyOf.end())
                throw std::logic_error("複製計画の親子関係が不正です。");
            parent = mapped->second;
        }
        const uint32_t copy = _makeCloneCopy(work, step.sourceIndex, parent, i == 0, &step);
        if (i == 0) {
            rootCopy = copy;
            // Placed at once, so the root keeps its position while its descendants are appended
            // under it.
            _placeRootCopy(dest, rootCopy, position);
        }
        if (progress)
            progress->setProgress(++work.counter);
        _cloneNodeDocument(step.sourceIndex, copy);
    }
    return _finishClone(work, rootCopy, progress);
}

// Ends both clone paths. The destination may convert the root copy, new ids are registered, family
// roots are inherited from the destination, and then metrics and dirty marks are updated.
uint32_t KolvaOutlineState::_finishClone(CloneWork& work, uint32_t rootCopy, IProgress* progress)
{
    const uint32_t dest = work.destParent;
    const auto destination = s_createOutlineStateBehavior(m_nodes[dest].m_data);
    // When the destination requires conversion, a refused conversion fails the whole clone, and
    // the bulk's rollback removes the copies.
    if (destination->needsConversionOnAttach(m_nodes, rootCopy) && !destination->convertOnAttach(nullptr, m_nodes, rootCopy))
        s_throwRuntimeError("複製先に合わせたノード変換に失敗しました。");

    // Marked dirty: the destination, which gained a child; each external target, which gained a
    // link source; and every new slot.
    std::vector<uint32_t> dirty{dest};
    dirty.insert(dirty.end(), work.touchedTargets.begin(), work.touchedTargets.end());
    for (uint32_t index = work.oldNodeCount; index < m_nodes.size(); ++index) {
        dirty.push_back(index);
        m_nodeIndexById.emplace(m_nodes[index].m_data.m_nodeId, index);
    }
    const KolvaOutlineNodeData& destData = m_nodes[dest].m_data;
    _assignFamilyRoots(rootCopy, destData.m_familyRootNodeId, destData.m_revisionRootNodeId, nullptr);
    // Recomputes from the first copy upward through the destination, covering both the new slots
    // and the ancestors whose totals change.
    m_metrics.recomputeMetricsFrom(work.oldNodeCount, dest);
    m_metrics.bumpRevision();
    for (const uint32_t index : dirty)
        markDirty(index);
    updateWritingMetrics(rootCopy);
    if (progress)
        progress->setDescription("文章を保存中...");
    return rootCopy;
}
