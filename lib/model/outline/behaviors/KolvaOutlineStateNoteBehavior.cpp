// Rules of an author memo.
#include "model/outline/behaviors/KolvaOutlineStateNoteBehavior.h"

#include "core/KolvaErrors.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateNoteBehavior::allowedChildKinds() const
{
    return s_kindList({KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateNoteBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                    uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    // Also creates AgentsNote and AgentsTask children, which allowedChildKinds does not list.
    return _createOfKinds(nodes, parentIndex, node, {K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateNoteBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    // Checks the kind only, so memo-kind children of any node type are accepted.
    return s_isMemoKind(child.m_kind);
}

bool KolvaOutlineStateNoteBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Note);
}

void KolvaOutlineStateNoteBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                      uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // The root and every copied node below it are limited to memo kinds, so a memo can be cloned
    // only while its subtree holds nothing but memos.
    s_validateCopiedNode(nodes, cloneRoot, index, {K::Note}, {K::Note, K::AgentsNote, K::AgentsTask}, false,
                         "複製できないノード種別が含まれています。");
}

std::vector<uint32_t> KolvaOutlineStateNoteBehavior::conversionTargetKinds(const KolvaNodeSlots& nodes,
                                                                           uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // A memo can take the kind of the area it stands in.
    if (!s_isValidNode(nodes, index))
        return {};
    // An invalid node or parent index gives an empty list rather than a throw.
    const uint32_t parent = nodes[index].m_data.m_parent;
    if (!s_isValidNode(nodes, parent))
        return {};
    const uint32_t parentKind = nodes[parent].m_data.m_kind;
    // Example: a memo under a ManuscriptsFolder gets {Manuscript}, and one under a Binder gets
    // {Generic}. Under any other parent, such as a LedgerRoot, the list is empty.
    if (s_isKindOneOf(parentKind, {K::ManuscriptsRoot, K::ManuscriptsFolder}))
        return s_kindList({K::Manuscript});
    if (s_isKindOneOf(parentKind, {K::GenericRoot, K::Generic, K::Binder}))
        return s_kindList({K::Generic});
    return {};
}

void KolvaOutlineStateNoteBehavior::convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t index,
                                                uint32_t newKind)
{
    namespace K = KolvaNodeKind;
    // Any other newKind throws. The index and the node's current kind are not checked here.
    if (!s_isKindOneOf(newKind, {K::Manuscript, K::Generic}))
        s_throwRuntimeError("INVALID KIND!");
    // Only the memo itself changes; its children stay memos.
    nodes[index].m_data.m_kind = newKind;
    s_reportChanged(sink, index);
}
