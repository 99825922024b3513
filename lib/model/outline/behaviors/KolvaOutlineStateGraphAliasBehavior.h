// A graph link node: holds contexts and memos; cloned by plan, its descendants only on request.
// Threads: see IKolvaOutlineStateBehavior.h.
#pragma once

#include "model/outline/behaviors/KolvaOutlineStateGraphNodeBehavior.h"

class KolvaOutlineStateGraphAliasBehavior final : public KolvaOutlineStateGraphNodeBehavior {
public:
    KolvaOutlineStateGraphAliasBehavior();
};
