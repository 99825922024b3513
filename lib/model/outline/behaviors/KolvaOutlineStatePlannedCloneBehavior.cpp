// The clone rules of the nodes cloned by plan with their fixed structure.
#include "model/outline/behaviors/KolvaOutlineStatePlannedCloneBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStatePlannedCloneBehavior::_joinKinds(std::initializer_list<KindGroup> groups)
{
    std::vector<uint32_t> kinds;
    for (const KindGroup group : groups)
        kinds.insert(kinds.end(), group.begin(), group.end());
    return kinds;
}

std::vector<uint32_t> KolvaOutlineStatePlannedCloneBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStatePlannedCloneBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                            uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    throw std::logic_error("bad operation!");
}

bool KolvaOutlineStatePlannedCloneBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return false;
}

void KolvaOutlineStatePlannedCloneBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                           const KolvaOutlineCloneOptions& options,
                                                           KolvaClonePlan& out) const
{
    namespace K = KolvaNodeKind;
    // The root brings its fixed children in their order (a works: the revisions of 草稿 before
    // 公開原稿, so that published manuscripts link to copied revisions); 設定 brings its fixed
    // three; manuscripts and the binder only when the options ask. The walk checks every node
    // against the clone kinds before its children are asked for, so a kind outside them (a
    // manuscripts root under a universe) never reaches this rule.
    const KolvaCloneChildrenRule children = [&](uint32_t node, std::vector<uint32_t>& list) {
        const uint32_t kind = nodes[node].m_data.m_kind;
        if (kind == _rootKind() && !m_rootFixedChildren.empty()) {
            for (const K::Value fixed : m_rootFixedChildren)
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
    s_walkClonePlan(nodes, index, _rootKind(), _cloneKinds(), children, m_linkRule, out);
}
