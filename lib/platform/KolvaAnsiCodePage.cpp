// CP932 to UTF-8 through iconv, bad bytes replaced.
#include "platform/KolvaAnsiCodePage.h"

#include <cerrno>
#include <iconv.h>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

class IconvHandle {
public:
    IconvHandle() : m_cd(::iconv_open("UTF-8", "CP932"))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv_open(UTF-8, CP932) failed.");
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    ~IconvHandle() { ::iconv_close(m_cd); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

} // namespace

std::string s_ansiToU8(std::span<const uint8_t> bytes)
{
    IconvHandle cd;
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 16);
    char buffer[4096];
    char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
    size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = ::iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (result != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ: a byte that starts no valid sequence; EINVAL: a sequence cut by the end.
        // Either way one byte is replaced and decoding starts again after it.
        out.append(kReplacement);
        ++in;
        --inLeft;
        ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}
