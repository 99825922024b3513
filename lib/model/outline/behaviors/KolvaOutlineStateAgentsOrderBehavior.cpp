// Rules of an AI order memo.
#include "model/outline/behaviors/KolvaOutlineStateAgentsOrderBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateAgentsOrderBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateAgentsOrderBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                           uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    // The kind test is left to canAcceptChild; with requireUser true a non-User node fails first
    // with "invalid node type!" and only then can this refusal message be thrown.
    return _createAccepted(nodes, parentIndex, node,
                           "AIオーダーメモには作者メモ、AIメモ、AIタスクメモだけを追加できます。", true);
}

bool KolvaOutlineStateAgentsOrderBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Both creation and attach go through this test, so a non-User memo can be neither created nor
    // attached under an order memo.
    return child.m_type == KolvaNodeType::User && s_isMemoKind(child.m_kind);
}

bool KolvaOutlineStateAgentsOrderBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // Only an AgentsOrder itself is a clone source here.
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::AgentsOrder);
}

void KolvaOutlineStateAgentsOrderBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                             uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // rootPassesItself is true because AgentsOrder is not in the list below; without it every
    // clone of an order memo would be refused at its own root.
    s_validateCopiedNode(nodes, cloneRoot, index, {K::AgentsOrder}, {K::Note, K::AgentsNote, K::AgentsTask}, true,
                         "AIオーダーメモには作者メモ、AIメモ、AIタスクメモ以外の子孫を含められません。");
}
