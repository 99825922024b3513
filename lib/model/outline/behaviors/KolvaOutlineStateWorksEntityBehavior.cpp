// Rules of a works: no new children; clones copy its fixed structure by plan.
#include "model/outline/behaviors/KolvaOutlineStateWorksEntityBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// The kinds a clone of a works may contain.
static const std::vector<uint32_t>& s_worksCloneKinds()
{
    namespace K = KolvaNodeKind;
    static const std::vector<uint32_t> kinds = s_kindList({
        K::Works,
        K::Dictionary,
        K::Draft,
        K::Revision,
        K::Setting,
        K::LinkedUniverseRoot,
        K::LinkedUniverse,
        K::LedgerRoot,
        K::LedgerCategory,
        K::LedgerEntity,
        K::GraphRoot,
        K::GraphContext,
        K::GraphAlias,
        K::ManuscriptsRoot,
        K::ManuscriptsFolder,
        K::Manuscript,
        K::Binder,
        K::VirtualAgentRoot,
        K::VirtualAgentMemoFolder,
        K::Published,
        K::PublishedRevision,
        K::GenericRoot,
        K::Generic,
        K::Note,
        K::AgentsNote,
        K::AgentsTask,
        K::AgentsOrder,
    });
    return kinds;
}

std::vector<uint32_t> KolvaOutlineStateWorksEntityBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateWorksEntityBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                           uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    throw std::logic_error("bad operation!");
}

bool KolvaOutlineStateWorksEntityBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return false;
}

bool KolvaOutlineStateWorksEntityBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Works);
}

void KolvaOutlineStateWorksEntityBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                             uint32_t index) const
{
    s_validateCloneScope(nodes, cloneRoot, index, KolvaNodeKind::Works, s_worksCloneKinds());
}

bool KolvaOutlineStateWorksEntityBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                         const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Works);
}

void KolvaOutlineStateWorksEntityBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                          const KolvaOutlineCloneOptions& options,
                                                          KolvaClonePlan& out) const
{
    namespace K = KolvaNodeKind;
    // The revisions of 草稿 come before 公開原稿, so published manuscripts link to copied revisions.
    const KolvaCloneChildrenRule children = [&nodes, &options](uint32_t node, std::vector<uint32_t>& list) {
        const uint32_t kind = nodes[node].m_data.m_kind;
        if (kind == K::Works) {
            for (K::Value fixed : {K::Dictionary, K::Draft, K::Published, K::GenericRoot})
                list.push_back(s_findFixedChild(nodes, node, fixed));
        } else if (kind == K::Setting) {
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
    s_walkClonePlan(nodes, index, K::Works, s_worksCloneKinds(), children, s_revisionCloneLinkMode, out);
}
