// Defaults of the behaviour slots and the two forms of creation.
#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

#include "core/KolvaErrors.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

bool KolvaOutlineStateBehaviorBase::attachChild(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                uint32_t childIndex, uint32_t parentIndex, uint32_t position)
{
    // The kind test runs before any conversion, so a child is judged by the kind it has on
    // arrival, not by what convertOnAttach may turn it into.
    if (!canAcceptChild(nodes[childIndex].m_data))
        s_throwRuntimeError("INVALID PARAMETER!!");
    // A failed conversion returns false before _insertAt, so the child is not inserted; the
    // defaults below never ask for a conversion.
    if (needsConversionOnAttach(nodes, childIndex) && !convertOnAttach(sink, nodes, childIndex))
        return false;
    _insertAt(nodes, childIndex, parentIndex, position);
    return true;
}

void KolvaOutlineStateBehaviorBase::checkIncomingLinks(const KolvaNodeSlots& nodes, uint32_t index) const
{
    s_checkIncomingLinks(nodes, index);
}

bool KolvaOutlineStateBehaviorBase::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // Default for kinds that cannot be cloned: a bad index throws, any valid node is refused with
    // false.
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("複製対象ノードが不正です。");
    return false;
}

void KolvaOutlineStateBehaviorBase::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                      uint32_t index) const
{
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("複製対象ノードが不正です。");
    // This throws for every valid node, so cloneName also throws for any class that does not
    // override this check.
    throw std::logic_error("複製できないノード種別です。");
}

std::string KolvaOutlineStateBehaviorBase::cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                                                     bool addCopySuffix) const
{
    // Validation comes first, so a name is only built for a node the clone accepts; a node named
    // "A" with addCopySuffix gets "Aのコピー", without it "A".
    validateCloneNode(nodes, cloneRoot, index);
    std::string name = nodes[index].m_data.m_name;
    if (addCopySuffix)
        name += "のコピー";
    return name;
}

bool KolvaOutlineStateBehaviorBase::canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                           uint32_t destParentIndex, uint32_t position,
                                                           const KolvaOutlineCloneOptions& options) const
{
    // Both the source and the destination parent must be valid before the default answer of false.
    if (!s_isValidNode(nodes, sourceIndex) || !s_isValidNode(nodes, destParentIndex))
        throw std::out_of_range("複製対象ノードが不正です。");
    return false;
}

bool KolvaOutlineStateBehaviorBase::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                  const KolvaOutlineCloneOptions& options) const
{
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("複製対象ノードが不正です。");
    return false;
}

void KolvaOutlineStateBehaviorBase::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                   const KolvaOutlineCloneOptions& options, KolvaClonePlan& out) const
{
    if (!s_isValidNode(nodes, index))
        throw std::out_of_range("複製対象ノードが不正です。");
    // Every valid node is refused, so only classes that override this may be asked for a plan.
    throw std::logic_error("複製計画を持たないノード種別です。");
}

void KolvaOutlineStateBehaviorBase::buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                     uint32_t destParentIndex, const KolvaOutlineCloneOptions& options,
                                                     KolvaClonePlan& out) const
{
    // destParentIndex and the destination are ignored here; the plan is the same as one built
    // without a destination.
    buildClonePlan(nodes, sourceIndex, options, out);
}

bool KolvaOutlineStateBehaviorBase::needsConversionOnAttach(const KolvaNodeSlots& nodes, uint32_t childIndex) const
{
    return false;
}

bool KolvaOutlineStateBehaviorBase::convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                    uint32_t childIndex)
{
    return false;
}

std::vector<uint32_t> KolvaOutlineStateBehaviorBase::conversionTargetKinds(const KolvaNodeSlots& nodes,
                                                                           uint32_t index) const
{
    return {};
}

void KolvaOutlineStateBehaviorBase::convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t index,
                                                uint32_t newKind)
{
    // The default refuses every conversion, matching the empty target list that
    // conversionTargetKinds returns by default.
    s_throwRuntimeError("invalid operation!");
}

namespace {

// A template so the initializer_list and span forms of _createOfKinds share one check; the type is
// tested before the kind, so a non-User node always reports "invalid node type!".
template <class Kinds>
void s_requireUserOfKinds(const KolvaOutlineNodeData& node, const Kinds& kinds)
{
    if (node.m_type != KolvaNodeType::User)
        throw std::logic_error("invalid node type!");
    if (!s_isKindOneOf(node.m_kind, kinds))
        throw std::logic_error("invalid node kind!");
}

} // namespace

uint32_t KolvaOutlineStateBehaviorBase::_createOfKinds(KolvaNodeSlots& nodes, uint32_t parentIndex,
                                                       const KolvaOutlineNodeData& node,
                                                       std::initializer_list<KolvaNodeKind::Value> kinds)
{
    // The index range check throws std::out_of_range before the node is examined; the parent's
    // liveness is only tested later, in _appendAdmitted.
    s_requireParentIndex(nodes, parentIndex);
    s_requireUserOfKinds(node, kinds);
    return _appendAdmitted(nodes, parentIndex, node);
}

uint32_t KolvaOutlineStateBehaviorBase::_createOfKinds(KolvaNodeSlots& nodes, uint32_t parentIndex,
                                                       const KolvaOutlineNodeData& node,
                                                       std::span<const uint32_t> kinds)
{
    s_requireParentIndex(nodes, parentIndex);
    s_requireUserOfKinds(node, kinds);
    return _appendAdmitted(nodes, parentIndex, node);
}

void KolvaOutlineStateBehaviorBase::_requireUserOfKinds(const KolvaOutlineNodeData& node,
                                                        std::initializer_list<KolvaNodeKind::Value> kinds)
{
    s_requireUserOfKinds(node, kinds);
}

uint32_t KolvaOutlineStateBehaviorBase::_createAccepted(KolvaNodeSlots& nodes, uint32_t parentIndex,
                                                        const KolvaOutlineNodeData& node, const char* refusal,
                                                        bool requireUser) const
{
    s_requireParentIndex(nodes, parentIndex);
    if (requireUser && node.m_type != KolvaNodeType::User)
        throw std::logic_error("invalid node type!");
    // canAcceptChild is virtual, so the subclass's own rule decides, and the caller supplies the
    // refusal text.
    if (!canAcceptChild(node))
        throw std::logic_error(refusal);
    return _appendAdmitted(nodes, parentIndex, node);
}

uint32_t KolvaOutlineStateBehaviorBase::_appendAdmitted(KolvaNodeSlots& nodes, uint32_t parentIndex,
                                                        const KolvaOutlineNodeData& node)
{
    // Capacity is reserved first, then the parent must be alive ("parent node has been deleted."),
    // then the copy is appended as the last child.
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    s_requireParentAlive(nodes, parentIndex);
    const uint32_t index = s_appendChildSlot(nodes, parentIndex, node);
    // Every creation leaves the parent expanded, even one that was collapsed before.
    nodes[parentIndex].m_data.m_isExpand = 1;
    return index;
}

void KolvaOutlineStateBehaviorBase::_insertAt(KolvaNodeSlots& nodes, uint32_t childIndex, uint32_t parentIndex,
                                              uint32_t position)
{
    // childIndex is expected to be detached already; this only inserts it and sets its parent
    // link.
    auto& children = nodes[parentIndex].m_data.m_children;
    // The move checks the position before it detaches the node; this guards the store itself.
    if (position > children.size())
        s_throwRuntimeError("移動先の挿入位置が不正です。");
    // Valid positions run from 0 to the child count: with three children, 3 appends at the end and
    // 4 throws above.
    children.insert(children.begin() + position, childIndex);
    nodes[childIndex].m_data.m_parent = parentIndex;
}
