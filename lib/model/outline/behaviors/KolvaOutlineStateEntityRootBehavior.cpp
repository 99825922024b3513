// Rules of the containers of one kind: 公開原稿, 投稿サイト管理 and 公募管理.
#include "model/outline/behaviors/KolvaOutlineStateEntityRootBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateEntityRootBehavior::allowedChildKinds() const
{
    return {m_childKind};
}

uint32_t KolvaOutlineStateEntityRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    s_requireParentIndex(nodes, parentIndex);
    if (node.m_type != KolvaNodeType::User)
        throw std::logic_error("invalid node type!");
    if (node.m_kind != m_childKind)
        throw std::logic_error("invalid node kind!");
    return _appendAdmitted(nodes, parentIndex, node);
}

bool KolvaOutlineStateEntityRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Any type: moves bring System nodes of this kind too; creation makes User nodes only.
    return child.m_kind == m_childKind;
}
