// Rules of the graph nodes that hold contexts, links and memos.
#include "model/outline/behaviors/KolvaOutlineStateGraphNodeBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateGraphNodeBehavior::allowedChildKinds() const
{
    // The menu span is copied into a vector, in menu order.
    return {m_menuKinds.begin(), m_menuKinds.end()};
}

uint32_t KolvaOutlineStateGraphNodeBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                         uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Creation admits childKinds, not menuKinds. A context's menu lacks AgentsNote and AgentsTask,
    // yet creating them under a context succeeds.
    return _createOfKinds(nodes, parentIndex, node, m_childKinds);
}

bool KolvaOutlineStateGraphNodeBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Moves use the same childKinds list as creation, and the record's type is not tested.
    return s_isKindOneOf(child.m_kind, m_childKinds);
}

std::string KolvaOutlineStateGraphNodeBehavior::cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                          uint32_t index, bool addCopySuffix) const
{
    // Graph copies keep their names: they stand for the same relations.
    validateCloneNode(nodes, cloneRoot, index);
    // addCopySuffix is ignored, and validation runs first, so a node outside the clone scope
    // throws before any name is returned.
    return nodes[index].m_data.m_name;
}

bool KolvaOutlineStateGraphNodeBehavior::canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                                uint32_t destParentIndex, uint32_t position,
                                                                const KolvaOutlineCloneOptions& options) const
{
    // position and options do not affect the answer; the helper decides from the source, the
    // destination and the root kind.
    return s_graphCanCloneIntoOwnSubtree(nodes, sourceIndex, destParentIndex, _rootKind());
}

void KolvaOutlineStateGraphNodeBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                        const KolvaOutlineCloneOptions& options,
                                                        KolvaClonePlan& out) const
{
    // The descendant flag works as follows: a link node (on request) with options.cloneDescendants
    // false copies no descendants, while a context always copies them.
    s_buildGraphClonePlan(nodes, index, _rootKind(), _cloneKinds(), _copiesDescendants(options), out);
}

void KolvaOutlineStateGraphNodeBehavior::buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex,
                                                          uint32_t destParentIndex,
                                                          const KolvaOutlineCloneOptions& options,
                                                          KolvaClonePlan& out) const
{
    // The destination variant uses the same kinds and the same descendant flag as buildClonePlan,
    // so both plans agree on what is copied.
    s_buildGraphClonePlanTo(nodes, sourceIndex, destParentIndex, _rootKind(), _cloneKinds(),
                            _copiesDescendants(options), out);
}
