// Rules of 関係図.
#include "model/outline/behaviors/KolvaOutlineStateGraphRootBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// Lists GraphContext, GraphAlias and Note; createChild and canAcceptChild below also take
// AgentsNote and AgentsTask, which this list leaves out.
std::vector<uint32_t> KolvaOutlineStateGraphRootBehavior::allowedChildKinds() const
{
    namespace K = KolvaNodeKind;
    return s_kindList({K::GraphContext, K::GraphAlias, K::Note});
}

uint32_t KolvaOutlineStateGraphRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                         uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    return _createOfKinds(nodes, parentIndex, node,
                          {K::GraphContext, K::GraphAlias, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGraphRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    // Goes by kind alone, so a child of any node type with one of these five kinds is accepted.
    return s_isKindOneOf(child.m_kind, {K::GraphContext, K::GraphAlias, K::Note, K::AgentsNote, K::AgentsTask});
}
