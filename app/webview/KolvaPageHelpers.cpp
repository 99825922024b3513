/*
 * Three fixed lookups for the page views: a font-preset name checked against six names, a copy of
 * a text with its control bytes removed, and the Japanese label of a context command. Each one is
 * a plain linear scan with no shared state.
 */
#include "webview/KolvaPageHelpers.h"

#include <array>
#include <string_view>
#include <utility>

bool s_isValidFontPreset(const std::string& utf8)
{
    static constexpr std::array<std::string_view, 6> presets = {"default", "gothic", "mincho", "mono-gothic", "mono-mincho", "custom"};
    for (std::string_view preset : presets)
        if (utf8 == preset)
            return true;
    return false;
}

std::string s_stripControlChars(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        // Without the cast, a plain char holding a UTF-8 byte may be negative and would count as
        // below 32.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127)
            continue;
        out.push_back(c);
    }
    return out;
}

const char16_t* s_contextCommandLabel(const std::string& command)
{
    static constexpr std::array<std::pair<std::string_view, const char16_t*>, 5> labels = {{
        {"cut", u"切り取り"},
        {"copy", u"コピー"},
        {"paste", u"貼り付け"},
        {"selectAll", u"すべて選択"},
        {"copyFullText", u"URLをコピー"},
    }};
    for (const auto& [name, label] : labels)
        if (command == name)
            return label;
    return nullptr;
}
