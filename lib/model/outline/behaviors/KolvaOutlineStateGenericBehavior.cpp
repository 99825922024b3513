// Rules of the generic outlines: 汎用アウトライン, the notebooks, the binders and their nodes.
#include "model/outline/behaviors/KolvaOutlineStateGenericBehavior.h"

#include "core/KolvaErrors.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateGenericBehavior::allowedChildKinds() const
{
    // The menu offers only Generic and Note. createChild also admits AgentsNote and AgentsTask,
    // and canAcceptChild admits more kinds than that.
    return s_kindList({KolvaNodeKind::Generic, KolvaNodeKind::Note});
}

uint32_t KolvaOutlineStateGenericBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                       uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    // Only User records of these four kinds are created; anything else throws a std::logic_error
    // before anything is appended.
    return _createOfKinds(nodes, parentIndex, node, {K::Generic, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGenericBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    // The ledger and manuscript kinds are accepted on a move but never created here. They are
    // exactly the kinds needsConversionOnAttach flags, so convertOnAttach turns them into generic
    // nodes after attachment.
    return s_isKindOneOf(child.m_kind, {K::LedgerCategory, K::LedgerEntity, K::Manuscript, K::Note, K::Generic,
                                        K::ManuscriptsFolder, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateGenericBehavior::canClone(const KolvaNodeSlots& nodes, uint32_t index) const
{
    // Only a node of kind Generic is a clone source.
    return s_isCloneSourceOfKind(nodes, index, KolvaNodeKind::Generic);
}

void KolvaOutlineStateGenericBehavior::validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot,
                                                         uint32_t index) const
{
    namespace K = KolvaNodeKind;
    // The clone root must be Generic, and the other members must be Note, Generic, AgentsNote or
    // AgentsTask; otherwise the Japanese error is raised.
    s_validateCopiedNode(nodes, cloneRoot, index, {K::Generic}, {K::Note, K::Generic, K::AgentsNote, K::AgentsTask},
                         false, "複製できないノード種別が含まれています。");
}

bool KolvaOutlineStateGenericBehavior::needsConversionOnAttach(const KolvaNodeSlots& nodes, uint32_t childIndex) const
{
    namespace K = KolvaNodeKind;
    // Only the attached node's own kind decides this. A Generic node holding a Manuscript
    // descendant needs no conversion.
    return s_isKindOneOf(nodes[childIndex].m_data.m_kind,
                         {K::LedgerCategory, K::LedgerEntity, K::Manuscript, K::ManuscriptsFolder});
}

bool KolvaOutlineStateGenericBehavior::convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                       uint32_t childIndex)
{
    // The method returns false without changing anything, so callers may call it for every attach.
    if (!needsConversionOnAttach(nodes, childIndex))
        return false;
    // The link check covers the whole subtree and runs before any kind changes, so a refusal here
    // leaves every member unaltered.
    s_requireNoLinksInSubtree(nodes, childIndex);
    // Everything but memos becomes generic; former manuscripts leave the writing metrics.
    for (uint32_t member : s_walkSubtree(nodes, childIndex, "変換対象サブツリーが不正です。")) {
        // Members for which s_isMemoKind holds keep their kind.
        if (s_isMemoKind(nodes[member].m_data.m_kind))
            continue;
        // The report runs before the kind is overwritten, while the member is still recognisable
        // as a manuscript. Example: a ManuscriptsFolder with two Manuscript children becomes three
        // Generic nodes, and both children are reported.
        s_reportIfManuscript(sink, nodes, member);
        nodes[member].m_data.m_kind = KolvaNodeKind::Generic;
        s_reportChanged(sink, member);
    }
    return true;
}

std::vector<uint32_t> KolvaOutlineStateGenericBehavior::conversionTargetKinds(const KolvaNodeSlots& nodes,
                                                                              uint32_t index) const
{
    // Fixed generic nodes of a System type get an empty list, so only User Generic nodes offer
    // conversion to Note.
    if (!s_isNodeOfKind(nodes, index, KolvaNodeKind::Generic) || nodes[index].m_data.m_type != KolvaNodeType::User)
        return {};
    return s_kindList({KolvaNodeKind::Note});
}

void KolvaOutlineStateGenericBehavior::convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                   uint32_t index, uint32_t newKind)
{
    // The target is checked again because callers may pass any kind, not only one taken from
    // conversionTargetKinds.
    if (newKind != KolvaNodeKind::Note)
        s_throwRuntimeError("INVALID KIND!");
    // The fixed 汎用アウトライン, notebooks and binders are no user generic nodes.
    if (!s_isNodeOfKind(nodes, index, KolvaNodeKind::Generic) || nodes[index].m_data.m_type != KolvaNodeType::User)
        s_throwRuntimeError("このノードはメモに変換できません。");
    // Only Generic members change. Example: a Generic with a Generic child and an AgentsTask child
    // gives two Notes, and the AgentsTask stays as it is.
    for (uint32_t member : s_walkSubtree(nodes, index, "変換対象サブツリーが不正です。")) {
        if (nodes[member].m_data.m_kind != KolvaNodeKind::Generic)
            continue;
        nodes[member].m_data.m_kind = KolvaNodeKind::Note;
        s_reportChanged(sink, member);
    }
}
