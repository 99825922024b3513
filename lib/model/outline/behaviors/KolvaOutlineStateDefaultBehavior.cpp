// Rules of the kinds without a behaviour of their own.
#include "model/outline/behaviors/KolvaOutlineStateDefaultBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateDefaultBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateDefaultBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                       uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // The add-node menu offers nothing here; callers that create under such a node directly
    // get a plain user node of the generic kind, whatever they asked for.
    s_requireParentIndex(nodes, parentIndex);
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    s_requireParentAlive(nodes, parentIndex);
    KolvaOutlineNodeData record = node;
    record.m_type = KolvaNodeType::User;
    record.m_kind = KolvaNodeKind::Generic;
    return s_appendChildSlot(nodes, parentIndex, record);
}

bool KolvaOutlineStateDefaultBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return false;
}
