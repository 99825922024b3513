// Rules of ユニバース管理 and the fixed structure of a new universe.
#include "model/outline/behaviors/KolvaOutlineStateUniverseRootBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateUniverseRootBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Universe});
}

uint32_t KolvaOutlineStateUniverseRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                            uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    const KolvaNodeType::Value sys = KolvaNodeType::System;

    s_requireParentIndex(nodes, parentIndex);
    _requireUserOfKinds(node, {K::Universe});
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    s_requireParentAlive(nodes, parentIndex);
    s_expandParentThroughOperator(op, nodes, parentIndex);

    KolvaOutlineNodeData universe = node;
    universe.m_isExpand = 1;
    const uint32_t universeIndex = s_appendChildSlot(nodes, parentIndex, universe);
    // Child positions are relied on: the dictionary first, 設定 second.
    s_appendFixedNode(nodes, universeIndex, sys, K::Dictionary, false, "ユニバース辞書");
    s_appendSettingStructure(nodes, universeIndex);
    s_appendFixedNode(nodes, universeIndex, sys, K::GenericRoot, false, "雑記帳");
    return universeIndex;
}

bool KolvaOutlineStateUniverseRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return child.m_kind == KolvaNodeKind::Universe;
}
