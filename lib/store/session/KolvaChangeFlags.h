// What changed in a vault, as a bit set carried by the session's change notices to its
// observers; notices are OR-ed together while they wait for the UI thread.
#pragma once

#include <cstdint>

struct KolvaChangeFlags {
    enum : uint32_t {
        // Posting-site registrations, contest entries or contest events changed.
        Registrations = 0x1,
        // A node's document, writing metrics or attribute record changed.
        Attributes = 0x2,
        // The tree's structure changed (only ever sent as part of All).
        Structure = 0x4,
        // Anything may have changed.
        All = 0xFFFFFFFFu,
    };
};
