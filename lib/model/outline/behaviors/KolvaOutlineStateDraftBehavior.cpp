// Rules of 草稿 and the fixed structure of a new revision.
#include "model/outline/behaviors/KolvaOutlineStateDraftBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateDraftBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Revision});
}

uint32_t KolvaOutlineStateDraftBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                     uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    const KolvaNodeType::Value sys = KolvaNodeType::System;

    s_requireParentIndex(nodes, parentIndex);
    _requireUserOfKinds(node, {K::Revision});
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    s_requireParentAlive(nodes, parentIndex);
    // The draft's own expanded flag is left as the user set it.
    const uint32_t revision = s_appendChildSlot(nodes, parentIndex, node);
    // Child positions are relied on: 設定 first, 原稿 second.
    s_appendSettingStructure(nodes, revision);
    s_appendFixedNode(nodes, revision, sys, K::ManuscriptsRoot, false, "原稿");
    s_appendFixedNode(nodes, revision, sys, K::Binder, false, "バインダー");
    const uint32_t agents = s_appendFixedNode(nodes, revision, sys, K::VirtualAgentRoot, false, "AIメモ");
    s_appendFixedNode(nodes, agents, sys, K::VirtualAgentMemoFolder, false, "AIメモ一覧");
    return revision;
}

bool KolvaOutlineStateDraftBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return child.m_kind == KolvaNodeKind::Revision;
}
