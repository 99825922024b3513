// ユニバース管理: creates universes with their dictionary, settings and notebook.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateEntityRootBehavior.h"

class KolvaOutlineStateUniverseRootBehavior final : public KolvaOutlineStateEntityRootBehavior {
public:
    KolvaOutlineStateUniverseRootBehavior() : KolvaOutlineStateEntityRootBehavior(KolvaNodeKind::Universe) {}

    uint32_t createChild(IKolvaOutlineOperator* op, KolvaNodeSlots& nodes, uint32_t parentIndex,
                         const KolvaOutlineNodeData& node) override;
};
