// A graph context: like 関係図, and cloned by plan with all its descendants.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateGraphConextBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    bool canClone(const KolvaNodeSlots& nodes, uint32_t index) const override;
    void validateCloneNode(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index) const override;
    std::string cloneName(const KolvaNodeSlots& nodes, uint32_t cloneRoot, uint32_t index,
                          bool addCopySuffix) const override;
    bool canCloneIntoOwnSubtree(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                                uint32_t position, const KolvaOutlineCloneOptions& options) const override;
    bool usesClonePlan(const KolvaNodeSlots& nodes, uint32_t index,
                       const KolvaOutlineCloneOptions& options) const override;
    void buildClonePlan(const KolvaNodeSlots& nodes, uint32_t index, const KolvaOutlineCloneOptions& options,
                        KolvaClonePlan& out) const override;
    void buildClonePlanTo(const KolvaNodeSlots& nodes, uint32_t sourceIndex, uint32_t destParentIndex,
                          const KolvaOutlineCloneOptions& options, KolvaClonePlan& out) const override;
};
