// The huge-page hint through madvise.
#include "platform/KolvaMemoryAdvice.h"

#include "platform/KolvaDebugOutput.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Below a few huge pages the hint saves little and may round a small block up to 2 MB.
constexpr size_t kMinimumAdvisedBytes = size_t{8} << 20;

} // namespace

void s_adviseHugePages(void* data, size_t bytes) noexcept
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!data || pageSize <= 0)
        return;
    const auto page = static_cast<uintptr_t>(pageSize);
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin || end - begin < kMinimumAdvisedBytes)
        return;
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0)
        return;
    const int error = errno;
    try {
        s_debugOutput(std::string("s_adviseHugePages(): madvise failed: ") + std::strerror(error));
    } catch (...) {
        // Nothing more to do for a hint.
    }
}
