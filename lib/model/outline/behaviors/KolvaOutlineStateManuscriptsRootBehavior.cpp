// Rules of a revision's 原稿.
#include "model/outline/behaviors/KolvaOutlineStateManuscriptsRootBehavior.h"

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateManuscriptsRootBehavior::allowedChildKinds() const
{
    namespace K = KolvaNodeKind;
    return s_kindList({K::ManuscriptsFolder, K::Manuscript, K::Note});
}

uint32_t KolvaOutlineStateManuscriptsRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                               uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    // Creates the three listed kinds plus AgentsNote and AgentsTask; allowedChildKinds lists only
    // the first three.
    return _createOfKinds(nodes, parentIndex, node,
                          {K::ManuscriptsFolder, K::Manuscript, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateManuscriptsRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    // Generic is accepted but never created here; needsConversionOnAttach flags it so that
    // convertOnAttach can turn it.
    return s_isKindOneOf(child.m_kind,
                         {K::ManuscriptsFolder, K::Manuscript, K::Note, K::Generic, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateManuscriptsRootBehavior::needsConversionOnAttach(const KolvaNodeSlots& nodes,
                                                                       uint32_t childIndex) const
{
    // Only a Generic child asks for conversion; manuscripts, folders and memos attach as they are.
    return nodes[childIndex].m_data.m_kind == KolvaNodeKind::Generic;
}

bool KolvaOutlineStateManuscriptsRootBehavior::convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                               uint32_t childIndex)
{
    // The folder rule uses the same helper, so a Generic subtree converts the same way at the root
    // and in any folder.
    return s_convertIntoManuscripts(sink, nodes, childIndex);
}
