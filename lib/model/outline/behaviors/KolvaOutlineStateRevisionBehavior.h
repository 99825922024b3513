// A revision: takes no new children; cloned by plan.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStatePlannedCloneBehavior.h"

class KolvaOutlineStateRevisionBehavior final : public KolvaOutlineStatePlannedCloneBehavior {
public:
    KolvaOutlineStateRevisionBehavior();

private:
    static const std::vector<uint32_t>& s_cloneKinds();
};
