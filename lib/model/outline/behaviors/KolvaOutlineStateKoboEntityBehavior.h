// A contest: holds user memos and its entries and events folders.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateKoboEntityBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
};
