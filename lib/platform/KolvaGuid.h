// The 16-byte identifier of nodes, media and records.
// Same memory layout as the Windows GUID (Data1..Data3 little-endian numbers, then
// eight bytes), so the 16 bytes stored in a vault are the bytes of this struct.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    bool isNull() const
    {
        static const GUID zero{};
        return std::memcmp(this, &zero, sizeof(GUID)) == 0;
    }
    friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
    friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
    friend bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes like the stored blobs");

inline constexpr GUID GUID_NULL{};

template <>
struct std::hash<GUID> {
    size_t operator()(const GUID& g) const noexcept
    {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

// A new random (version 4, variant 10) identifier from the kernel's generator.
// Throws std::runtime_error if no randomness can be had; there is no weak fallback.
GUID s_newGuid();
// Fills `out` with `size` random bytes from getrandom (retrying short reads).
void s_randomBytes(void* out, size_t size);
