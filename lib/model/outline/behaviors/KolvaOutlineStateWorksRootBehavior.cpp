// Rules of 作品管理 and the fixed structure of a new works.
#include "model/outline/behaviors/KolvaOutlineStateWorksRootBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"
#include "model/outline/behaviors/KolvaOutlineStateBehaviorFactory.h"
#include "platform/KolvaGuid.h"

KolvaOutlineStateWorksRootBehavior::KolvaOutlineStateWorksRootBehavior()
    : KolvaOutlineStateEntityRootBehavior(KolvaNodeKind::Works)
{
}

uint32_t KolvaOutlineStateWorksRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                         uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    const KolvaNodeType::Value sys = KolvaNodeType::System;

    const uint32_t worksIndex = _appendOpenEntity(op, nodes, parentIndex, node, "作品辞書");
    // The draft second, after the dictionary; its first revision comes with its whole
    // structure before the next sibling of 草稿.
    const uint32_t draft = s_appendFixedNode(nodes, worksIndex, sys, K::Draft, true, "草稿");
    const KolvaOutlineNodeData revision(KolvaNodeType::User, K::Revision, s_newGuid(), true, "新しいリビジョン");
    s_createOutlineStateBehavior(nodes[draft].m_data)->createChild(op, nodes, draft, revision);
    s_appendFixedNode(nodes, worksIndex, sys, K::Published, false, "公開原稿");
    s_appendFixedNode(nodes, worksIndex, sys, K::GenericRoot, false, "雑記帳");
    return worksIndex;
}
