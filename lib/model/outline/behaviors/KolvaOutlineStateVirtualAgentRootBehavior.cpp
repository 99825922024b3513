// Rules of a revision's AIメモ.
#include "model/outline/behaviors/KolvaOutlineStateVirtualAgentRootBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateVirtualAgentRootBehavior::allowedChildKinds() const
{
    // Only AgentsOrder is offered, the one kind canAcceptChild admits.
    return s_kindList({KolvaNodeKind::AgentsOrder});
}

uint32_t KolvaOutlineStateVirtualAgentRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                                uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    return _createAccepted(nodes, parentIndex, node, "AIメモrootへ追加できるのはAIオーダーメモだけです。", true);
}

bool KolvaOutlineStateVirtualAgentRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Both tests must hold: a system AgentsOrder node or a user node of another memo kind is
    // refused, so the root holds only user AI orders.
    return child.m_type == KolvaNodeType::User && child.m_kind == KolvaNodeKind::AgentsOrder;
}
