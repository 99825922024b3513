// Rules of a contest entry or event.
#include "model/outline/behaviors/KolvaOutlineStateKoboChildBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateKoboChildBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateKoboChildBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                         uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Hands the node to _createAccepted with the message that only memos can be added to a
    // contest-management node.
    return _createAccepted(nodes, parentIndex, node, "公募管理ノードにはメモだけを追加できます。");
}

bool KolvaOutlineStateKoboChildBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // A memo kind is not enough on its own: a System node of a memo kind is refused, and so is a
    // User node of any other kind.
    return child.m_type == KolvaNodeType::User && s_isMemoKind(child.m_kind);
}
