// Rules of a contest.
#include "model/outline/behaviors/KolvaOutlineStateKoboEntityBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateKoboEntityBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateKoboEntityBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Goes through _createAccepted with the message that the node kind cannot be added to a
    // contest.
    return _createAccepted(nodes, parentIndex, node, "公募に追加できないノード種別です。");
}

bool KolvaOutlineStateKoboEntityBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Besides user memos, the contest's two System folders, which link nowhere.
    if (child.m_type == KolvaNodeType::User)
        return s_isMemoKind(child.m_kind);
    // A node type other than User or System always ends up false here. Example: a System
    // KoboEntriesFolder whose m_linkTo is set is refused, while the same node with m_linkTo equal
    // to kNoNodeIndex is accepted.
    return child.m_type == KolvaNodeType::System &&
           s_isKindOneOf(child.m_kind, {KolvaNodeKind::KoboEntriesFolder, KolvaNodeKind::KoboEventsFolder}) &&
           child.m_linkTo == kNoNodeIndex;
}
