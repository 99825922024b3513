// The staging form of one row of the vault's `nodes` table: the node record with every
// reference written as an identifier instead of a slot index.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>
#include <vector>

struct KolvaVaultNodeRow {
    GUID nodeId;
    GUID familyRootNodeId;   // all zero: none (still written as 16 bytes)
    GUID revisionRootNodeId; // all zero: none (written as NULL)
    int32_t type = 0;
    int32_t kind = 0;
    uint8_t isExpand = 0;
    std::string displayName; // UTF-8
    GUID linkTo;             // all zero: no link
    std::vector<GUID> children;
};
