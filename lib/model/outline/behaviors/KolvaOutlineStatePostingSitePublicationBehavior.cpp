// Rules of a posting registration.
#include "model/outline/behaviors/KolvaOutlineStatePostingSitePublicationBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// Offers only Note to add, while canAcceptChild below admits any user memo kind.
std::vector<uint32_t> KolvaOutlineStatePostingSitePublicationBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStatePostingSitePublicationBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                                      uint32_t parentIndex,
                                                                      const KolvaOutlineNodeData& node)
{
    return _createAccepted(nodes, parentIndex, node, "投稿登録ノードにはメモだけを追加できます。");
}

bool KolvaOutlineStatePostingSitePublicationBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Only user nodes of a memo kind get in; a system node, such as another registration, is
    // refused, so registrations never nest.
    return child.m_type == KolvaNodeType::User && s_isMemoKind(child.m_kind);
}
