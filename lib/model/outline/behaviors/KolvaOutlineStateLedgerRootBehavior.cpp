// Rules of 台帳 and its categories.
#include "model/outline/behaviors/KolvaOutlineStateLedgerRootBehavior.h"

#include <stdexcept>

#include "model/outline/behaviors/KolvaOutlineBehaviorHelpers.h"

std::vector<uint32_t> KolvaOutlineStateLedgerRootBehavior::allowedChildKinds() const
{
    namespace K = KolvaNodeKind;
    return s_kindList({K::LedgerCategory, K::LedgerEntity, K::Note});
}

uint32_t KolvaOutlineStateLedgerRootBehavior::createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes,
                                                          uint32_t parentIndex, const KolvaOutlineNodeData& node)
{
    namespace K = KolvaNodeKind;
    return _createOfKinds(nodes, parentIndex, node,
                          {K::LedgerCategory, K::LedgerEntity, K::Note, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateLedgerRootBehavior::canAcceptChild(const KolvaOutlineNodeData& child) const
{
    namespace K = KolvaNodeKind;
    // Generic is accepted here but never created. needsConversionOnAttach flags it, and
    // convertOnAttach turns it and its Generic descendants into ledger kinds.
    return s_isKindOneOf(child.m_kind,
                         {K::LedgerCategory, K::LedgerEntity, K::Note, K::Generic, K::AgentsNote, K::AgentsTask});
}

bool KolvaOutlineStateLedgerRootBehavior::needsConversionOnAttach(const KolvaNodeSlots& nodes,
                                                                  uint32_t childIndex) const
{
    return nodes[childIndex].m_data.m_kind == KolvaNodeKind::Generic;
}

bool KolvaOutlineStateLedgerRootBehavior::convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes,
                                                          uint32_t childIndex)
{
    namespace K = KolvaNodeKind;
    // Returns false and changes nothing unless the attached node is Generic.
    if (!s_isNodeOfKind(nodes, childIndex, K::Generic))
        return false;
    // Checked before the walk, so no node's kind has changed yet if this requirement fails.
    s_requireNoLinksInSubtree(nodes, childIndex);
    // Parents come before their children in the walk, so each decision sees the children
    // as they were before their own conversion.
    for (uint32_t member : s_walkSubtree(nodes, childIndex, "変換対象サブツリーが不正です。")) {
        // Non-Generic members keep their kind and are not reported to the sink.
        if (nodes[member].m_data.m_kind != K::Generic)
            continue;
        bool holdsMoreThanMemos = false;
        for (uint32_t child : nodes[member].m_data.m_children) {
            // An invalid child index throws out_of_range. Members converted earlier in the walk
            // keep their new kind.
            if (!s_isValidNode(nodes, child))
                throw std::out_of_range("変換対象サブツリーが不正です。");
            if (!s_isMemoKind(nodes[child].m_data.m_kind))
                holdsMoreThanMemos = true;
        }
        // Any non-memo child makes a category; children that are all memos make an entry. Example:
        // a Generic with no children leaves holdsMoreThanMemos false and becomes LedgerEntity.
        nodes[member].m_data.m_kind = holdsMoreThanMemos ? K::LedgerCategory : K::LedgerEntity;
        s_reportChanged(sink, member);
    }
    return true;
}
