// Fuzzes the manuscript count and parser with arbitrary UTF-16 text: the bytes are read
// as little-endian code units (unpaired surrogates included), the first two bytes also
// pick the scene settings.
#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KolvaSceneChangeSettings settings;
    if (size >= 2) {
        settings.softSceneChangeLines = data[0] % 5;
        settings.preserveBlankLines = (data[1] & 1) != 0;
        if (data[1] & 2)
            settings.sceneChangeMarker = u"*";
        if (data[1] & 4)
            settings.sceneChangeMarker.clear();
    }
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));

    const uint64_t count = s_countManuscriptChars(text);
    if (count > text.size())
        __builtin_trap();
    const KolvaManuscriptTextMetrics metrics = s_computeManuscriptMetrics(text, settings);
    (void)metrics;
    KolvaManuscriptParser parser;
    (void)parser.parse(text, settings);
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find(u'\n', pos);
        const std::u16string_view line =
            std::u16string_view(text).substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos);
        (void)s_splitRubySegments(line);
        if (end == std::u16string::npos)
            break;
        pos = end + 1;
    }
    return 0;
}
