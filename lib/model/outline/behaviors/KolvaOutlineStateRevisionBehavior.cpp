// Rules of a revision: no new children; clones copy it by plan.
#include "model/outline/behaviors/KolvaOutlineStateRevisionBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// The kinds a clone of a revision may contain.
static const std::vector<uint32_t>& s_revisionCloneKinds()
{
    namespace K = KolvaNodeKind;
    static const std::vector<uint32_t> kinds = s_kindList({
        K::Revision,     K::Setting,        K::LinkedUniverseRoot, K::LinkedUniverse,
        K::LedgerRoot,   K::LedgerCategory, K::LedgerEntity,       K::GraphRoot,
        K::GraphContext, K::GraphAlias,     K::ManuscriptsRoot,    K::ManuscriptsFolder,
        K::Manuscript,   K::Binder,         K::VirtualAgentRoot,   K::VirtualAgentMemoFolder,
        K::Generic,      K::Note,           K::AgentsNote,         K::AgentsTask,
        K::AgentsOrder,
    });
    return kinds;
}

std::vector<uint32_t> KolvaOutlineStateRevisionBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateRevisionBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                        uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    throw std::logic_error("bad operation!");
}

bool KolvaOutlineStateRevisionBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return false;
}

bool KolvaOutlineStateRevisionBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Revision);
}

void KolvaOutlineStateRevisionBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                          uint32_t index) const
{
    s_validateCloneScope(nodes, cloneRoot, index, KolvaNodeKind::Revision, s_revisionCloneKinds());
}

bool KolvaOutlineStateRevisionBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                      const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Revision);
}

void KolvaOutlineStateRevisionBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                       const KolvaOutlineCloneOptions& options,
                                                       KolvaClonePlan& out) const
{
    namespace K = KolvaNodeKind;
    const KolvaCloneChildrenRule children = [&nodes, &options](uint32_t node, std::vector<uint32_t>& list) {
        const uint32_t kind = nodes[node].m_data.m_kind;
        if (kind == K::Setting) {
            s_appendSettingFixedChildren(nodes, node, list);
        } else if (kind == K::ManuscriptsRoot) {
            if (options.cloneManuscripts)
                s_appendAllChildren(nodes, node, list);
        } else if (kind == K::Binder) {
            if (options.cloneBinder)
                s_appendAllChildren(nodes, node, list);
        } else {
            s_appendAllChildren(nodes, node, list);
        }
    };
    s_walkClonePlan(nodes, index, K::Revision, s_revisionCloneKinds(), children, s_revisionCloneLinkMode, out);
}
