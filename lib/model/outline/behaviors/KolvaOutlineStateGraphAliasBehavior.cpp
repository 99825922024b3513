// Rules of a graph link node.
#include "model/outline/behaviors/KolvaOutlineStateGraphAliasBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// The kinds a clone of a graph link node may contain.
static const std::vector<uint32_t>& s_graphAliasCloneKinds()
{
    namespace K = KolvaNodeKind;
    static const std::vector<uint32_t> kinds =
        s_kindList({K::GraphAlias, K::GraphContext, K::Note, K::AgentsNote, K::AgentsTask});
    return kinds;
}

std::vector<uint32_t> KolvaOutlineStateGraphAliasBehavior::allowedChildKinds() const
{
    namespace K = KolvaNodeKind;
    return s_kindList({K::GraphContext, K::Note});
}

uint32_t KolvaOutlineStateGraphAliasBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    return _createOfKinds(nodes, parentIndex, node, {K::GraphContext, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGraphAliasBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    return s_isKindOneOf(child.m_kind, {K::GraphContext, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGraphAliasBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::GraphAlias);
}

void KolvaOutlineStateGraphAliasBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                            uint32_t index) const
{
    s_validateCloneScope(nodes, cloneRoot, index, KolvaNodeKind::GraphAlias, s_graphAliasCloneKinds());
}

std::string KolvaOutlineStateGraphAliasBehavior::cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                           uint32_t index, bool addCopySuffix) const
{
    // Graph copies keep their names: they stand for the same relations.
    validateCloneNode(nodes, cloneRoot, index);
    return nodes[index].m_data.m_name;
}

bool KolvaOutlineStateGraphAliasBehavior::canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                                 uint32_t destParentIndex, uint32_t position,
                                                                 const KolvaOutlineCloneOptions& options) const
{
    return s_graphCanCloneIntoOwnSubtree(nodes, sourceIndex, destParentIndex, KolvaNodeKind::GraphAlias);
}

bool KolvaOutlineStateGraphAliasBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                        const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::GraphAlias);
}

void KolvaOutlineStateGraphAliasBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                         const KolvaOutlineCloneOptions& options,
                                                         KolvaClonePlan& out) const
{
    // A link node brings its contexts and memos only when asked to.
    s_buildGraphClonePlan(nodes, index, KolvaNodeKind::GraphAlias, s_graphAliasCloneKinds(), options.cloneDescendants,
                          out);
}

void KolvaOutlineStateGraphAliasBehavior::buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                           uint32_t destParentIndex,
                                                           const KolvaOutlineCloneOptions& options,
                                                           KolvaClonePlan& out) const
{
    s_buildGraphClonePlanTo(nodes, sourceIndex, destParentIndex, KolvaNodeKind::GraphAlias, s_graphAliasCloneKinds(),
                            options.cloneDescendants, out);
}
