// One attachment image as stored in the vault's media table.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>
#include <vector>

struct KolvaMedia {
    GUID mediaId;
    bool found = false; // a stored row was read
    std::string mimeType;
    std::vector<uint8_t> bytes;
};
