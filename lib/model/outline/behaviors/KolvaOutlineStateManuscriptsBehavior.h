// A manuscript: holds memos; generic nodes dropped in become memos; converts into a folder or a memo.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

// Pairs two kinds of change. needsConversionOnAttach and convertOnAttach turn Generic nodes
// dropped in into memos. conversionTargetKinds lists what convertKind may turn a Manuscript into.
class KolvaOutlineStateManuscriptsBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    // validateCloneNode takes the clone root and one node of the copy, so it can treat the root
    // apart from the nodes under it.
    bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const override;
    bool needsConversionOnAttach(const KolvaNodeSlots& nodes, uint32_t childIndex) const override;
    // Returns false, changing nothing, when the node is neither Manuscript nor Generic.
    bool convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex) override;
    std::vector<uint32_t> conversionTargetKinds(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t index, uint32_t newKind) override;
};
