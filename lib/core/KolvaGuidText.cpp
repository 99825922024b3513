// GUID <-> text without the locale's character classes.
#include "core/KolvaGuidText.h"

#include "core/KolvaErrors.h"

#include <stdexcept>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the value's low `digits` nibbles, most significant first, and returns the end.
char* s_putHex(char* out, uint64_t value, int digits)
{
    // The shift starts at the highest requested nibble and steps down by 4, so bits above the
    // requested digits are ignored. For example, digits 4 and value 0x1A2B give shifts 12, 8, 4
    // and 0, which write "1a2b" in lower case.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = kHexDigits[(value >> shift) & 0xF];
    return out;
}

int s_hexValue(char c)
{
    // Plain character ranges are compared instead of locale classes, so the same text gives the
    // same result in every locale. Either case is accepted, and -1 marks any other character.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[noreturn]] void s_throwConvertFailed()
{
    s_throwRuntimeError("UUID convert failed.");
}

uint64_t s_parseHex(const std::string& text, size_t pos, size_t digits)
{
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int v = s_hexValue(text[pos + i]);
        if (v < 0)
            s_throwConvertFailed();
        // Digits accumulate most significant first. For example, "ff" gives 15 and then 255. At
        // most 8 digits are parsed per call, so the value never exceeds 32 bits.
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    return value;
}

} // namespace

std::string s_guidToString(const GUID& guid)
{
    // One copy out of a buffer, not 36 appends: payloads format one per row, thousands at a time.
    char text[36];
    // Each field is written from its numeric value, not its bytes in memory. For example, Data1
    // 0x12345678 always gives "12345678", whatever the byte order.
    char* out = s_putHex(text, guid.Data1, 8);
    *out++ = '-';
    out = s_putHex(out, guid.Data2, 4);
    *out++ = '-';
    out = s_putHex(out, guid.Data3, 4);
    *out++ = '-';
    out = s_putHex(out, guid.Data4[0], 2);
    out = s_putHex(out, guid.Data4[1], 2);
    *out++ = '-';
    for (int i = 2; i < 8; ++i)
        out = s_putHex(out, guid.Data4[i], 2);
    // out - text is always 36 here: 32 hexadecimal digits plus four hyphens.
    return std::string(text, static_cast<size_t>(out - text));
}

std::string s_newGuidString()
{
    return s_guidToString(s_newGuid());
}

GUID s_guidFromString(const std::string& text)
{
    GUID guid;
    // An empty text returns the GUID as it was default-constructed, without any parsing.
    if (text.empty())
        return guid;
    // The length and the hyphen positions are checked before any digit is read. Braces or blanks
    // fail either here or on a digit.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        s_throwConvertFailed();
    // The offsets step over the hyphens: 0–7, 9–12, 14–17, 19–22, then 24–35.
    guid.Data1 = static_cast<uint32_t>(s_parseHex(text, 0, 8));
    guid.Data2 = static_cast<uint16_t>(s_parseHex(text, 9, 4));
    guid.Data3 = static_cast<uint16_t>(s_parseHex(text, 14, 4));
    guid.Data4[0] = static_cast<uint8_t>(s_parseHex(text, 19, 2));
    guid.Data4[1] = static_cast<uint8_t>(s_parseHex(text, 21, 2));
    for (size_t i = 0; i < 6; ++i)
        guid.Data4[2 + i] = static_cast<uint8_t>(s_parseHex(text, 24 + 2 * i, 2));
    return guid;
}
