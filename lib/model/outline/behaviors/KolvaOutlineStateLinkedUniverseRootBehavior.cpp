// Rules of 採用世界観, the list of adopted universes.
#include "model/outline/behaviors/KolvaOutlineStateLinkedUniverseRootBehavior.h"

#include "core/KolvaErrors.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateLinkedUniverseRootBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::LinkedUniverse});
}

uint32_t KolvaOutlineStateLinkedUniverseRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                                  uint32_t parentIndex,
                                                                  const KolvaOutlineNodeData& node)
{
    s_requireParentIndex(nodes, parentIndex);
    _requireUserOfKinds(node, {KolvaNodeKind::LinkedUniverse});
    // An entry must link somewhere. One with m_linkTo equal to kNoNodeIndex is refused before any
    // capacity is reserved.
    if (node.m_linkTo == kNoNodeIndex)
        throw std::logic_error("リンクするユニバースを指定してください。");
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    s_requireParentAlive(nodes, parentIndex);
    // Callers pass a universe; the target's kind is theirs to choose.
    if (!s_isValidNode(nodes, node.m_linkTo))
        s_throwRuntimeError("parent node has been deleted.");
    // The parent's liveness and the link target's validity are both checked before this append, so
    // a refused request adds no slot.
    const uint32_t index = s_appendChildSlot(nodes, parentIndex, node);
    // Setting m_isExpand to 1 leaves the parent expanded after each successful add.
    nodes[parentIndex].m_data.m_isExpand = 1;
    return index;
}

bool KolvaOutlineStateLinkedUniverseRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Unlike createChild, this checks only the kind; it looks at neither the node type nor
    // m_linkTo.
    return child.m_kind == KolvaNodeKind::LinkedUniverse;
}
