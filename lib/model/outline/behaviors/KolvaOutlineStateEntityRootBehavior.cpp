// Rules of the containers of one kind: 公開原稿, 投稿サイト管理 and 公募管理.
#include "model/outline/behaviors/KolvaOutlineStateEntityRootBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateEntityRootBehavior::allowedChildKinds() const
{
    // Exactly one kind is offered, the one given to the constructor.
    return {m_childKind};
}

uint32_t KolvaOutlineStateEntityRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // Plain creation: unlike _appendOpenEntity, it adds no dictionary and does not use op; the
    // parent is opened by _appendAdmitted.
    _admit(nodes, parentIndex, node);
    return _appendAdmitted(nodes, parentIndex, node);
}

void KolvaOutlineStateEntityRootBehavior::_admit(const KolvaNodeSlots& nodes, uint32_t parentIndex,
                                                 const KolvaOutlineNodeData& node) const
{
    s_requireParentIndex(nodes, parentIndex);
    // The type is tested before the kind, so a System record of the right kind fails with "invalid
    // node type!".
    if (node.m_type != KolvaNodeType::User)
        throw std::logic_error("invalid node type!");
    if (node.m_kind != m_childKind)
        throw std::logic_error("invalid node kind!");
}

uint32_t KolvaOutlineStateEntityRootBehavior::_appendOpenEntity(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                                uint32_t parentIndex, const KolvaOutlineNodeData& node,
                                                                const char* dictionaryName) const
{
    _admit(nodes, parentIndex, node);
    // Growth is reserved before the parent is checked and before either of the two appends, the
    // entity and its dictionary.
    KolvaOutlineState::s_reserveNodeCapacity(nodes);
    s_requireParentAlive(nodes, parentIndex);
    s_expandParentThroughOperator(op, nodes, parentIndex);
    KolvaOutlineNodeData entity = node;
    // Only the copy is forced open, so the entity is stored expanded whatever m_isExpand the
    // caller passed.
    entity.m_isExpand = 1;
    const uint32_t index = s_appendChildSlot(nodes, parentIndex, entity);
    // The dictionary is appended directly after the entity, which makes it the entity's first
    // child; subclasses rely on that position.
    s_appendFixedNode(nodes, index, KolvaNodeType::System, KolvaNodeKind::Dictionary, false, dictionaryName);
    return index;
}

// Acceptance is looser than creation: a System node of the child kind may be moved in, though
// _admit refuses it for creation.
bool KolvaOutlineStateEntityRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Any type: moves bring System nodes of this kind too; creation makes User nodes only.
    return child.m_kind == m_childKind;
}
