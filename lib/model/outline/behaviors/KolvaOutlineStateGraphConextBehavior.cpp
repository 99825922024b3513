// Rules of a graph context.
#include "model/outline/behaviors/KolvaOutlineStateGraphConextBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// The kinds a clone of a graph context may contain.
static const std::vector<uint32_t>& s_graphContextCloneKinds()
{
    namespace K = KolvaNodeKind;
    static const std::vector<uint32_t> kinds =
        s_kindList({K::GraphContext, K::GraphAlias, K::Note, K::AgentsNote, K::AgentsTask});
    return kinds;
}

std::vector<uint32_t> KolvaOutlineStateGraphConextBehavior::allowedChildKinds() const
{
    namespace K = KolvaNodeKind;
    return s_kindList({K::GraphContext, K::GraphAlias, K::Note});
}

uint32_t KolvaOutlineStateGraphConextBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                           uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    return _createOfKinds(nodes, parentIndex, node,
                          {K::GraphContext, K::GraphAlias, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGraphConextBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    return s_isKindOneOf(child.m_kind, {K::GraphContext, K::GraphAlias, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGraphConextBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::GraphContext);
}

void KolvaOutlineStateGraphConextBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                             uint32_t index) const
{
    s_validateCloneScope(nodes, cloneRoot, index, KolvaNodeKind::GraphContext, s_graphContextCloneKinds());
}

std::string KolvaOutlineStateGraphConextBehavior::cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                            uint32_t index, bool addCopySuffix) const
{
    // Graph copies keep their names: they stand for the same relations.
    validateCloneNode(nodes, cloneRoot, index);
    return nodes[index].m_data.m_name;
}

bool KolvaOutlineStateGraphConextBehavior::canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                                  uint32_t destParentIndex, uint32_t position,
                                                                  const KolvaOutlineCloneOptions& options) const
{
    return s_graphCanCloneIntoOwnSubtree(nodes, sourceIndex, destParentIndex, KolvaNodeKind::GraphContext);
}

bool KolvaOutlineStateGraphConextBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                         const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::GraphContext);
}

void KolvaOutlineStateGraphConextBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                          const KolvaOutlineCloneOptions& options,
                                                          KolvaClonePlan& out) const
{
    // A context always brings all its descendants along.
    s_buildGraphClonePlan(nodes, index, KolvaNodeKind::GraphContext, s_graphContextCloneKinds(), true, out);
}

void KolvaOutlineStateGraphConextBehavior::buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                            uint32_t destParentIndex,
                                                            const KolvaOutlineCloneOptions& options,
                                                            KolvaClonePlan& out) const
{
    s_buildGraphClonePlanTo(nodes, sourceIndex, destParentIndex, KolvaNodeKind::GraphContext,
                            s_graphContextCloneKinds(), true, out);
}
