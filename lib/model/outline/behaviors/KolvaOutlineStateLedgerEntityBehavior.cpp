// Rules of a ledger entry.
#include "model/outline/behaviors/KolvaOutlineStateLedgerEntityBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateLedgerEntityBehavior::allowedChildKinds() const
{
    // Only Note is listed, while createChild also makes AgentsNote and AgentsTask children.
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateLedgerEntityBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                            uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    return _createOfKinds(nodes, parentIndex, node, {K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateLedgerEntityBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Checks the kind only, so a memo-kind child of any node type is accepted.
    return s_isMemoKind(child.m_kind);
}
