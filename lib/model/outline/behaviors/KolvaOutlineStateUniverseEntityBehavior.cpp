// Rules of a universe: no new children; clones copy its fixed structure by plan.
#include "model/outline/behaviors/KolvaOutlineStateUniverseEntityBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// The kinds a clone of a universe may contain.
static const std::vector<uint32_t>& s_universeCloneKinds()
{
    namespace K = KolvaNodeKind;
    static const std::vector<uint32_t> kinds = s_kindList({
        K::Universe,
        K::Dictionary,
        K::Setting,
        K::LinkedUniverseRoot,
        K::LinkedUniverse,
        K::LedgerRoot,
        K::LedgerCategory,
        K::LedgerEntity,
        K::GraphRoot,
        K::GraphContext,
        K::GraphAlias,
        K::GenericRoot,
        K::Generic,
        K::Note,
        K::AgentsNote,
        K::AgentsTask,
    });
    return kinds;
}

std::vector<uint32_t> KolvaOutlineStateUniverseEntityBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateUniverseEntityBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                              uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    throw std::logic_error("bad operation!");
}

bool KolvaOutlineStateUniverseEntityBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return false;
}

bool KolvaOutlineStateUniverseEntityBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Universe);
}

void KolvaOutlineStateUniverseEntityBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                                uint32_t index) const
{
    s_validateCloneScope(nodes, cloneRoot, index, KolvaNodeKind::Universe, s_universeCloneKinds());
}

bool KolvaOutlineStateUniverseEntityBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                            const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Universe);
}

void KolvaOutlineStateUniverseEntityBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                             const KolvaOutlineCloneOptions& options,
                                                             KolvaClonePlan& out) const
{
    namespace K = KolvaNodeKind;
    const KolvaCloneChildrenRule children = [&nodes](uint32_t node, std::vector<uint32_t>& list) {
        const uint32_t kind = nodes[node].m_data.m_kind;
        if (kind == K::Universe) {
            for (K::Value fixed : {K::Dictionary, K::Setting, K::GenericRoot})
                list.push_back(s_findFixedChild(nodes, node, fixed));
        } else if (kind == K::Setting) {
            s_appendSettingFixedChildren(nodes, node, list);
        } else {
            s_appendAllChildren(nodes, node, list);
        }
    };
    s_walkClonePlan(nodes, index, K::Universe, s_universeCloneKinds(), children, s_defaultCloneLinkMode, out);
}
