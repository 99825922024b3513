// The Base64 codec of the editor's image messages; see the header.
#include "core/KolvaBase64.h"

#include <stdexcept>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value in the standard alphabet, or -1 for anything else. "=" and
// whitespace never reach it because the decoder handles them first.
int s_base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool s_isSkipped(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string s_base64Encode(std::span<const uint8_t> bytes)
{
    std::string out;
    // Each started group of three bytes takes four characters. For example, 5 bytes reserve
    // (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, then reads them back as four 6-bit indices from the top.
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const size_t rest = bytes.size() - i;
    // One byte left gives two characters and "==". For example, 0xFF becomes "/w==": the top six
    // bits give 63, the next six give 48.
    if (rest == 1) {
        const uint32_t group = uint32_t{bytes[i]} << 16;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<uint8_t> s_base64Decode(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    // Only the low bitCount bits are still pending. Older bits may shift out of the 32-bit value
    // without harm, because at most 13 bits are ever pending.
    uint32_t bits = 0;
    int bitCount = 0;
    bool ended = false;
    for (const char c : text) {
        if (s_isSkipped(c))
            continue;
        // After the first "=", only more "=" or skipped whitespace may follow.
        if (ended) {
            if (c != '=')
                throw std::runtime_error("bad base64 padding");
            continue;
        }
        if (c == '=') {
            ended = true;
            continue;
        }
        const int value = s_base64Value(c);
        if (value < 0)
            throw std::runtime_error("bad base64");
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        // Emits the top 8 of the pending bits. For example, after "TW" 12 bits are pending, so one
        // byte is emitted and 4 bits remain.
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<uint8_t>((bits >> bitCount) & 0xFF));
        }
    }
    // Fewer than 8 leftover bits are dropped, such as the four zero bits that "/w==" leaves.
    return out;
}
