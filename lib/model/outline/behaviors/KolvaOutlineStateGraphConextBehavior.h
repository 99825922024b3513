// A graph context: like 関係図, and cloned by plan with all its descendants.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateGraphNodeBehavior.h"

class KolvaOutlineStateGraphConextBehavior final : public KolvaOutlineStateGraphNodeBehavior {
public:
    KolvaOutlineStateGraphConextBehavior();
};
