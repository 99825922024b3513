// One node's stored document character count: an element of the vault's count reads and searches.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>

struct KolvaNodeCharCount {
    GUID nodeId;
    int64_t charCount = 0;
};
