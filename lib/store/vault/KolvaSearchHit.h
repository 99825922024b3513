// One hit of the vault's name and character-count searches.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>

struct KolvaSearchHit {
    GUID nodeId;
    uint64_t charCount = 0; // the node's document count; 0 without a document
};
