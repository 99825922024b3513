// Strict UTF-8 reading of the importers' text files.
#include "io/import/KolvaImportText.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "platform/KolvaUnicode.h"

bool s_isStrictUtf8(std::span<const uint8_t> bytes)
{
    const size_t size = bytes.size();
    // Only bytes of 0x80 and up need decoding; each ASCII byte advances by one.
    for (size_t i = 0; i < size;) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A continuation byte in lead position, or a lead of 0xF8 or above, is rejected.
            return false;
        }
        // A sequence cut off by the end of the buffer is rejected.
        if (size - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Checked after decoding: C0 80 decodes to 0, below its minimum 0x80, so it is overlong;
        // ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, above the
        // limit.
        if (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

std::string s_readStrictUtf8File(const std::filesystem::path& path, const char* message)
{
    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    // The whole file is validated before the mark is dropped; EF BB BF is itself well-formed. Only
    // one leading mark is removed.
    if (!s_isStrictUtf8(bytes))
        s_throwRuntimeError(message);
    size_t start = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        start = 3;
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

std::string s_fileNameToU8(std::string_view name)
{
    // The name goes to the UTF-16 form and back, so the result is whatever that round trip makes
    // of the bytes.
    return s_wstringToU8(s_u8ToWString(name));
}
