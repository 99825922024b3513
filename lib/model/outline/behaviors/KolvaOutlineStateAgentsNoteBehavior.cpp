// Rules of AI memos and AI task memos.
#include "model/outline/behaviors/KolvaOutlineStateAgentsNoteBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

// Reports Note as the single listed child kind; creation and attach below admit a wider memo set.
std::vector<uint32_t> KolvaOutlineStateAgentsNoteBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateAgentsNoteBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    // Creation checks the parent index (std::out_of_range), then requires a User node of one of
    // these three kinds (std::logic_error), then appends the node as the last child and marks the
    // parent expanded.
    return _createOfKinds(nodes, parentIndex, node, {K::AgentsNote, K::AgentsTask, K::Note});
}

bool KolvaOutlineStateAgentsNoteBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Attach in the base throws "INVALID PARAMETER!!" when this is false; any node type passes as
    // long as its kind is a memo kind.
    return s_isMemoKind(child.m_kind);
}

bool KolvaOutlineStateAgentsNoteBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // An AgentsNote must pass the shared clone-source test, while an AgentsTask is accepted by its
    // kind alone; index must already be valid, since the second test reads nodes[index] directly.
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::AgentsNote) ||
           nodes[index].m_data.m_kind == KolvaNodeKind::AgentsTask;
}

void KolvaOutlineStateAgentsNoteBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                            uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // Since rootPassesItself is false, the AgentsNote or AgentsTask root is also tested against
    // the list below, which it passes; every descendant must be one of the three memo kinds.
    s_validateCopiedNode(nodes, cloneRoot, index, {K::AgentsNote, K::AgentsTask},
                         {K::AgentsNote, K::AgentsTask, K::Note}, false,
                         "AIメモにはAIメモ、AIタスクメモ、または作者メモ以外の子孫を含められません。");
}
