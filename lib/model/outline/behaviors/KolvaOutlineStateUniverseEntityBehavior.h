// A universe: takes no new children; cloned by plan with its fixed structure.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStatePlannedCloneBehavior.h"

class KolvaOutlineStateUniverseEntityBehavior final : public KolvaOutlineStatePlannedCloneBehavior {
public:
    KolvaOutlineStateUniverseEntityBehavior();

private:
    static const std::vector<uint32_t>& s_cloneKinds();
};
