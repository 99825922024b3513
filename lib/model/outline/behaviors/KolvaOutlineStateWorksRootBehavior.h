// 作品管理: creates a works with its dictionary, draft and first revision, published folder and notebook.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateEntityRootBehavior.h"

class KolvaOutlineStateWorksRootBehavior final : public KolvaOutlineStateEntityRootBehavior {
public:
    KolvaOutlineStateWorksRootBehavior();

    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
};
