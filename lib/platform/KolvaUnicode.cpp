// UTF-8 <-> UTF-16 conversion with the replacement rules of the Windows code page 65001.
#include "platform/KolvaUnicode.h"

#include "platform/KolvaHresult.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

} // namespace

// Needs pos < s.size(). A malformed sequence advances pos by one byte and yields U+FFFD, so
// decoding resumes at the next byte.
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
    // The lead byte fixes the length, its payload bits and the smallest code point that length may
    // encode; continuation bytes and 0xF8 and above fall to the else branch.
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
    // A sequence cut off by the end of the text is one replacement per byte.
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
    // min refuses overlong forms: C0 80 decodes to 0, below 0x80, so it gives two replacements,
    // one per byte; surrogate values and values past U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

void s_appendUtf8(std::string& out, char32_t cp)
{
    // Surrogate values cannot stand alone in UTF-8 and are written as U+FFFD.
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

// Every input byte gives at most one output unit (a four-byte sequence gives two), so the
// output is sized once and written through a pointer. Runs of ASCII go eight bytes at a time
// and well-formed two- and three-byte sequences (all of Japanese text) are decoded inline;
// anything else takes s_decodeUtf8, whose replacement rules therefore hold unchanged.
std::u16string s_u8ToWStringUnchecked(std::string_view utf8)
{
    // Text ends at the first NUL, as a NUL-terminated C string would.
    utf8 = utf8.substr(0, utf8.find('\0'));
    // One unit per input byte is enough: a four-byte sequence yields two units, shorter ones one,
    // and a replacement consumes at least one byte.
    std::u16string out(utf8.size(), u'\0');
    char16_t* o = out.data();
    const auto* const begin = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = begin + utf8.size();
    const auto* p = begin;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask keeps the high bit of each of the eight bytes; all clear means eight ASCII
            // bytes.
            if ((word & 0x8080808080808080ull) == 0) {
                for (int i = 0; i < 8; ++i)
                    o[i] = p[i];
                o += 8;
                p += 8;
                continue;
            }
        }
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
            *o++ = b0;
            ++p;
            continue;
        }
        // Fast paths: a three-byte form such as E3 81 82 gives U+3042 unless overlong or a
        // surrogate; the two-byte path needs a lead of at least C2, since C0 and C1 only give
        // overlong forms. Anything that fails falls through to the general decoder.
        if ((b0 & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | char32_t(p[2] & 0x3F);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                *o++ = static_cast<char16_t>(cp);
                p += 3;
                continue;
            }
        } else if ((b0 & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80 && b0 >= 0xC2) {
            *o++ = static_cast<char16_t>((char32_t(b0 & 0x1F) << 6) | char32_t(p[1] & 0x3F));
            p += 2;
            continue;
        }
        // The general decoder works on byte offsets, so the pointer is turned into one and back.
        size_t pos = static_cast<size_t>(p - begin);
        const char32_t cp = s_decodeUtf8(utf8, pos);
        p = begin + pos;
        if (cp < 0x10000) {
            *o++ = static_cast<char16_t>(cp);
        } else {
            // Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving
            // D83D and DE00.
            o[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            o[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            o += 2;
        }
    }
    // Shrinks the string to the units actually written.
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

std::string s_wstringToU8Unchecked(std::u16string_view utf16)
{
    utf16 = utf16.substr(0, utf16.find(u'\0'));
    std::string out;
    // A single unit gives at most three bytes and a pair gives four for two units, so three bytes
    // a unit is enough.
    out.reserve(utf16.size() * 3);
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        // A high surrogate followed by a low one is combined; D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = U+1F600. Any other surrogate becomes U+FFFD.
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
    // The lambda copies the view; only the exceptions that the wrapper maps leave the conversion.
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
    // Counts as the decoder steps, so each replacement counts once per byte it consumed; unlike
    // the conversions, this does not stop at a NUL.
    while (pos < utf8.size()) {
        s_decodeUtf8(utf8, pos);
        ++n;
    }
    return n;
}
