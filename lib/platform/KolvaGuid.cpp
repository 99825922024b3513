// Random identifiers from getrandom(2).
#include "platform/KolvaGuid.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

void s_randomBytes(void* out, size_t size)
{
    auto* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(p + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed.");
        }
        done += static_cast<size_t>(n);
    }
}

GUID s_newGuid()
{
    GUID g;
    s_randomBytes(&g, sizeof g);
    // Version 4 in the high nibble of Data3, variant 10 in the top bits of Data4[0].
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}
