// Rules of a posting site.
#include "model/outline/behaviors/KolvaOutlineStatePostingSiteEntityBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStatePostingSiteEntityBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStatePostingSiteEntityBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                                 uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    return _createAccepted(nodes, parentIndex, node, "投稿サイトに追加できないノード種別です。");
}

bool KolvaOutlineStatePostingSiteEntityBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Besides user memos, the registration nodes the posting operations create, each linked
    // to its published manuscript.
    if (child.m_type == KolvaNodeType::User)
        return s_isMemoKind(child.m_kind);
    return child.m_type == KolvaNodeType::System && child.m_kind == KolvaNodeKind::PostingSitePublication &&
           child.m_linkTo != kNoNodeIndex;
}
