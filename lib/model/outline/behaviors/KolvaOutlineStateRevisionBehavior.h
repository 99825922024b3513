// A revision: takes no new children; cloned by plan.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateRevisionBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const override;
    bool usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                       const KolvaOutlineCloneOptions& options) const override;
    void buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index, const KolvaOutlineCloneOptions& options,
                        KolvaClonePlan& out) const override;
};
