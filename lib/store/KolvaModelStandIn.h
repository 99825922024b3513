// TEMPORARY stand-in for the outline's node slot and the family-root record until the
// outline state lands on main. Removed before this branch lands.
#pragma once

#include "model/KolvaOutlineNode.h"
#include "platform/KolvaGuid.h"

#include <cstdint>

class KolvaOutlineState {
public:
    struct NodeSlot {
        uint8_t m_alive = 1;
        KolvaOutlineNodeData m_data;
    };
};

struct KolvaNodeFamilyRoot {
    GUID nodeId{};
    GUID familyRootNodeId{};
    GUID revisionRootNodeId{};
};
