// Runtime selection (always "not found") and the version text.
#include "webview/KolvaWebView2RuntimeSelection.h"

#include <array>
#include <charconv>

KolvaWebView2RuntimeSelection s_findFixedWebView2Runtime(const std::filesystem::path&)
{
    return {};
}

std::string s_formatVersionText(std::string_view version)
{
    std::array<uint32_t, 4> parts{};
    size_t count = 0;
    size_t pos = 0;
    // Each pass reads one dotted part. A fifth part hits the count check before it is read, so
    // "1.2.3.4.5" gives "unknown".
    while (true) {
        if (count == parts.size())
            return "unknown";
        const size_t dot = version.find('.', pos);
        const std::string_view part = version.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // An empty part (from "1..2" or a trailing dot) or one longer than five characters is
        // refused before parsing.
        if (part.empty() || part.size() > 5)
            return "unknown";
        uint32_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Each part is a 16-bit word of the version, as the version resources store it.
        if (error != std::errc() || end != part.data() + part.size() || value > 0xFFFF)
            return "unknown";
        parts[count++] = value;
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    // Fewer than three parts is refused: "1.2" gives "unknown". "1.2.3" leaves parts[3] at its
    // zeroed 0.
    if (count < 3)
        return "unknown";
    std::string text = "Version " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
    if (parts[3] != 0)
        text += "." + std::to_string(parts[3]);
    return text;
}

std::string s_formatExeVersion()
{
    return s_formatVersionText(SORVANDEL_VERSION);
}
