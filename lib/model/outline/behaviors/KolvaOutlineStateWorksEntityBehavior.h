// A works: takes no new children; cloned by plan with its fixed structure.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStatePlannedCloneBehavior.h"

class KolvaOutlineStateWorksEntityBehavior final : public KolvaOutlineStatePlannedCloneBehavior {
public:
    KolvaOutlineStateWorksEntityBehavior();

private:
    static const std::vector<uint32_t>& s_cloneKinds();
};
