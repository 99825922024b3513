// Rules of published manuscripts and of the AI memo list folder.
#include "model/outline/behaviors/KolvaOutlineStateLeafBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateLeafBehavior::allowedChildKinds() const
{
    return {};
}

uint32_t KolvaOutlineStateLeafBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                    uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Every create request on this class throws. allowedChildKinds is empty and canAcceptChild is
    // false, so no child is placed here.
    throw std::logic_error("bad operation!");
}

bool KolvaOutlineStateLeafBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    return false;
}

bool KolvaOutlineStateLeafBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // Only a source of kind PublishedRevision can be cloned. usesClonePlan applies the same test,
    // so each node this accepts is copied by plan.
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::PublishedRevision);
}

void KolvaOutlineStateLeafBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                      uint32_t index) const
{
    if (!s_isValidNode(nodes, cloneRoot) || !s_isValidNode(nodes, index))
        throw std::out_of_range("複製対象ノードが不正です。");
    // Requiring index == cloneRoot means only the root itself passes. Any node below a published
    // manuscript fails with a logic_error.
    if (index != cloneRoot || !s_isNodeOfKind(nodes, index, KolvaNodeKind::PublishedRevision))
        throw std::logic_error("複製できないノード種別です。");
    // The copy must point at an existing Revision. An invalid m_linkTo throws out_of_range, and a
    // link to any other kind throws logic_error.
    const uint32_t revision = nodes[index].m_data.m_linkTo;
    if (!s_isValidNode(nodes, revision))
        throw std::out_of_range("公開原稿のリンク先リビジョンが不正です。");
    if (nodes[revision].m_data.m_kind != KolvaNodeKind::Revision)
        throw std::logic_error("公開原稿のリンク先はリビジョンである必要があります。");
}

bool KolvaOutlineStateLeafBehavior::usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                  const KolvaOutlineCloneOptions& options) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::PublishedRevision);
}

void KolvaOutlineStateLeafBehavior::buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                                                   const KolvaOutlineCloneOptions& options, KolvaClonePlan& out) const
{
    // The copy is a further published manuscript of the same revision; registrations and
    // contest entries of the source stay with the source.
    validateCloneNode(nodes, index, index);
    // Validation runs first, so on a throw out keeps its previous contents. On success the plan
    // holds exactly one entry: the source, with no parent in the plan and an External link mode.
    out.clear();
    out.push_back({index, kNoNodeIndex, KolvaClonePlanLinkMode::External});
}
