// Fuzzes the metrics cache reader: the bytes are a metrics.cache file; the revision and
// record count it is checked against come from the file's own header (offsets 24 and 32)
// when it has one, so the fuzzer reaches the figures and not only the header checks; a
// second decode checks against figures off by one.
#include "model/outline/KolvaMetricsCache.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    std::vector<KolvaNodeMetrics> out;
    uint64_t revision = 0;
    uint64_t slots = 0;
    if (size >= 40) {
        std::memcpy(&revision, data + 24, 8);
        std::memcpy(&slots, data + 32, 8);
    }
    for (const uint64_t delta : {uint64_t{0}, uint64_t{1}}) {
        if (s_decodeMetricsCache(bytes, revision + delta, slots + delta, out) && out.size() != slots + delta)
            __builtin_trap();
    }
    return 0;
}
