// Rules of a manuscript.
#include "model/outline/behaviors/KolvaOutlineStateManuscriptsBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateManuscriptsBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateManuscriptsBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                           uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    // Creates only the three memo kinds; of these, allowedChildKinds lists just Note.
    return _createOfKinds(nodes, parentIndex, node, {K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateManuscriptsBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    // Generic is accepted though never created here. needsConversionOnAttach flags it, and
    // convertOnAttach turns it into Note.
    return s_isKindOneOf(child.m_kind, {K::Generic, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateManuscriptsBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // Only a Manuscript source can be cloned; validateCloneNode then limits what may be copied
    // below it.
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Manuscript);
}

void KolvaOutlineStateManuscriptsBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                             uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // Only the clone root may be a manuscript; below it only memos are copied.
    s_validateCopiedNode(nodes, cloneRoot, index, {K::Manuscript}, {K::Note, K::AgentsNote, K::AgentsTask}, true,
                         "複製できないノード種別が含まれています。");
}

bool KolvaOutlineStateManuscriptsBehavior::needsConversionOnAttach(const KolvaNodeSlots& nodes,
                                                                   uint32_t childIndex) const
{
    return nodes[childIndex].m_data.m_kind == KolvaNodeKind::Generic;
}

bool KolvaOutlineStateManuscriptsBehavior::convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                           uint32_t childIndex)
{
    namespace K = KolvaNodeKind;
    // A Manuscript root also passes here, although needsConversionOnAttach asks only for Generic;
    // either way the Generic nodes in its subtree become Notes. Any other kind, or an invalid
    // index, returns false with nothing changed.
    if (!s_isValidNode(nodes, childIndex) ||
        !s_isKindOneOf(nodes[childIndex].m_data.m_kind, {K::Manuscript, K::Generic}))
        return false;
    // Checked before the walk, so no kind has changed yet if this requirement fails.
    s_requireNoLinksInSubtree(nodes, childIndex);
    for (uint32_t member : s_walkSubtree(nodes, childIndex, "変換対象サブツリーが不正です。")) {
        if (nodes[member].m_data.m_kind != K::Generic)
            continue;
        // Example: a Generic holding a Generic and a Note ends with all three as Note. Only the
        // two former Generic nodes are reported.
        nodes[member].m_data.m_kind = K::Note;
        s_reportChanged(sink, member);
    }
    return true;
}

std::vector<uint32_t> KolvaOutlineStateManuscriptsBehavior::conversionTargetKinds(const KolvaNodeSlots& nodes,
                                                                                  uint32_t index) const
{
    // The list does not depend on the node. convertKind below acts only when the node is a
    // Manuscript.
    return s_kindList({KolvaNodeKind::ManuscriptsFolder, KolvaNodeKind::Note});
}

void KolvaOutlineStateManuscriptsBehavior::convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                       uint32_t index, uint32_t newKind)
{
    namespace K = KolvaNodeKind;
    // Any other pair is left as it is; the children keep their kinds.
    if (!s_isNodeOfKind(nodes, index, K::Manuscript) || !s_isKindOneOf(newKind, {K::Note, K::ManuscriptsFolder}))
        return;
    // Runs before the kind is set, while the node is still a Manuscript.
    s_reportIfManuscript(sink, nodes, index);
    nodes[index].m_data.m_kind = newKind;
    s_reportChanged(sink, index);
}
