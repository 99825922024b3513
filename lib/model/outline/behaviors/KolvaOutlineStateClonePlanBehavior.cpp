// The clone rules the behaviours cloned by plan share.
#include "model/outline/behaviors/KolvaOutlineStateClonePlanBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

bool KolvaOutlineStateClonePlanBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // canClone and usesClonePlan apply the same root-kind test, so any node that can be cloned is
    // cloned by plan; the options take no part in the decision.
    return s_isCloneSourceOfKind(nodes, index, m_rootKind);
}

void KolvaOutlineStateClonePlanBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                           uint32_t index) const
{
    // Each node is checked against the root kind and the cloneKinds span held since construction,
    // so that span must still be valid here.
    s_validateCloneScope(nodes, cloneRoot, index, m_rootKind, m_cloneKinds);
}

bool KolvaOutlineStateClonePlanBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                       const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, m_rootKind);
}
