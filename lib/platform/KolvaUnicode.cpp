// UTF-8 <-> UTF-16 conversion with the replacement rules of the Windows code page 65001.
#include "platform/KolvaUnicode.h"

#include "platform/KolvaHresult.h"

#include <new>
#include <stdexcept>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void s_appendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

} // namespace

char32_t s_decodeUtf8(std::string_view s, size_t& pos)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    if (pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

void s_appendUtf8(std::string& out, char32_t cp)
{
    if (cp >= 0xD800 && cp <= 0xDFFF)
        cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Allocation failures of a conversion surface as the platform's HRESULT exception, as
// every caller of the conversions expects; malformed text never fails.
template <class F>
auto s_convertOrRaise(F convert)
{
    try {
        return convert();
    } catch (const std::bad_alloc&) {
        throw KolvaHresultException(E_OUTOFMEMORY);
    } catch (const std::length_error&) {
        throw KolvaHresultException(E_INVALIDARG);
    }
}

std::u16string s_u8ToWStringUnchecked(std::string_view utf8)
{
    // Text ends at the first NUL, as a NUL-terminated C string would.
    utf8 = utf8.substr(0, utf8.find('\0'));
    std::u16string out;
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size())
        s_appendUtf16(out, s_decodeUtf8(utf8, pos));
    return out;
}

std::string s_wstringToU8Unchecked(std::u16string_view utf16)
{
    utf16 = utf16.substr(0, utf16.find(u'\0'));
    std::string out;
    out.reserve(utf16.size() * 3);
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size()
            && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        s_appendUtf8(out, cp);
    }
    return out;
}

} // namespace

std::u16string s_u8ToWString(std::string_view utf8)
{
    return s_convertOrRaise([utf8] { return s_u8ToWStringUnchecked(utf8); });
}

std::string s_wstringToU8(std::u16string_view utf16)
{
    return s_convertOrRaise([utf16] { return s_wstringToU8Unchecked(utf16); });
}

size_t s_countCodePoints(std::string_view utf8)
{
    size_t n = 0;
    size_t pos = 0;
    while (pos < utf8.size()) {
        s_decodeUtf8(utf8, pos);
        ++n;
    }
    return n;
}
