// The trash: accepts every node after an incoming-link check and keeps its kinds.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateTrashBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    bool attachChild(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex, uint32_t parentIndex,
                     uint32_t position) override;
};
