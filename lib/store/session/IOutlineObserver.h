// An observer of the open vault's changes; called on the UI thread only.
#pragma once

#include <cstdint>

class IOutlineObserver {
public:
    virtual ~IOutlineObserver() = default;
    // flags: KolvaChangeFlags bits (0 after a dispatch that had nothing collected).
    virtual void onOutlineChanged(uint32_t flags) = 0;
};
