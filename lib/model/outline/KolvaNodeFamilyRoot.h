// One family assignment of a node as it travels to storage: the node, the top node of
// its family and the revision it lies in (all zero for none, stored as NULL).
#pragma once

#include "platform/KolvaGuid.h"

struct KolvaNodeFamilyRoot {
    GUID nodeId{};
    GUID familyRootNodeId{};
    GUID revisionRootNodeId{};

    friend bool operator==(const KolvaNodeFamilyRoot&, const KolvaNodeFamilyRoot&) = default;
};
