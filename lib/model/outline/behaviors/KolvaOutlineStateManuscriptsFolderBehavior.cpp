// Rules of a manuscripts folder.
#include "model/outline/behaviors/KolvaOutlineStateManuscriptsFolderBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateManuscriptsFolderBehavior::allowedChildKinds() const
{
    namespace K = KolvaNodeKind;
    return s_kindList({K::ManuscriptsFolder, K::Manuscript, K::Note});
}

uint32_t KolvaOutlineStateManuscriptsFolderBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                                 uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    return _createOfKinds(nodes, parentIndex, node,
                          {K::ManuscriptsFolder, K::Manuscript, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateManuscriptsFolderBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    // Generic is accepted though never created here; s_convertIntoManuscripts turns it when it is
    // attached.
    return s_isKindOneOf(child.m_kind,
                         {K::ManuscriptsFolder, K::Manuscript, K::Note, K::Generic, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateManuscriptsFolderBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::ManuscriptsFolder);
}

void KolvaOutlineStateManuscriptsFolderBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                                   uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // The root must be a ManuscriptsFolder. Below it, folders, manuscripts and memos may be
    // copied, so a folder's whole manuscript tree can be cloned.
    s_validateCopiedNode(nodes, cloneRoot, index, {K::ManuscriptsFolder},
                         {K::Manuscript, K::Note, K::ManuscriptsFolder, K::AgentsNote, K::AgentsTask}, false,
                         "複製できないノード種別が含まれています。");
}

bool KolvaOutlineStateManuscriptsFolderBehavior::needsConversionOnAttach(const KolvaNodeSlots& nodes,
                                                                         uint32_t childIndex) const
{
    return nodes[childIndex].m_data.m_kind == KolvaNodeKind::Generic;
}

bool KolvaOutlineStateManuscriptsFolderBehavior::convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                                 uint32_t childIndex)
{
    // Shares s_convertIntoManuscripts with the 原稿 root, so a Generic dropped into a folder
    // converts as it would at the root.
    return s_convertIntoManuscripts(sink, nodes, childIndex);
}

std::vector<uint32_t> KolvaOutlineStateManuscriptsFolderBehavior::conversionTargetKinds(const KolvaNodeSlots& nodes,
                                                                                        uint32_t index) const
{
    // Fixed list: a folder may become a Manuscript or a Note, whatever it holds.
    return s_kindList({KolvaNodeKind::Manuscript, KolvaNodeKind::Note});
}

void KolvaOutlineStateManuscriptsFolderBehavior::convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                             uint32_t index, uint32_t newKind)
{
    // A folder that becomes a manuscript or a memo keeps its subtree as memos: its
    // manuscripts and sub-folders leave the writing metrics. AI memos stay as they are.
    nodes[index].m_data.m_kind = newKind;
    // newKind is written as given. The folder itself is not passed to s_reportIfManuscript; only
    // its descendants are.
    s_reportChanged(sink, index);

    // The walk starts from the children, so the node just converted is not then turned into a
    // Note.
    std::vector<uint32_t> stack(nodes[index].m_data.m_children.begin(), nodes[index].m_data.m_children.end());
    size_t steps = 0;
    // Depth-first with an explicit stack, last child first. Example: a folder holds Manuscript M,
    // which holds AgentsNote A, which holds Manuscript X. M becomes Note, A is kept, and X still
    // becomes Note because A's children were pushed before A was skipped.
    while (!stack.empty()) {
        const uint32_t current = stack.back();
        stack.pop_back();
        // An invalid index throws out_of_range; the folder's new kind and the descendants
        // converted so far stay as set.
        if (!s_isValidNode(nodes, current))
            throw std::out_of_range("原稿メトリクス削除対象ノードが不正です。");
        s_countWalkStep(nodes, steps);
        KolvaOutlineNodeData& data = nodes[current].m_data;
        // Children are pushed before the AI memo check, so skipping a node never skips its
        // subtree.
        stack.insert(stack.end(), data.m_children.begin(), data.m_children.end());
        if (data.m_kind == KolvaNodeKind::AgentsNote || data.m_kind == KolvaNodeKind::AgentsTask)
            continue;
        // Reported before the kind becomes Note, while a manuscript still has its old kind.
        s_reportIfManuscript(sink, nodes, current);
        data.m_kind = KolvaNodeKind::Note;
        s_reportChanged(sink, current);
    }
}
