// An author memo: holds memos; converts into its parent area's kind (manuscript or generic).
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

// conversionTargetKinds and convertKind work as a pair. The first reads the parent's kind to offer
// Manuscript or Generic; the second writes one of those two and throws on any other.
class KolvaOutlineStateNoteBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    // Accepts only a Note source; validateCloneNode then limits the copy to memo kinds.
    bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const override;
    std::vector<uint32_t> conversionTargetKinds(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void convertKind(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t index, uint32_t newKind) override;
};
