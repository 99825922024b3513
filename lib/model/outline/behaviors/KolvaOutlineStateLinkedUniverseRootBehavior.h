// 採用世界観: holds adopted-universe entries, each linking to a universe.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateLinkedUniverseRootBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
};
