// 原稿 of a revision: holds folders, manuscripts and memos; generic nodes dropped in become manuscripts.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateBehaviorBase.h"

class KolvaOutlineStateManuscriptsRootBehavior final : public KolvaOutlineStateBehaviorBase {
public:
    std::vector<uint32_t> allowedChildKinds() const override;
    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
    bool canAcceptChild(const KolvaOutlineNodeData& child) const override;
    bool needsConversionOnAttach(const KolvaNodeSlots& nodes, uint32_t childIndex) const override;
    bool convertOnAttach(IKolvaOutlineMutationSink* sink, KolvaNodeSlots& nodes, uint32_t childIndex) override;
};
