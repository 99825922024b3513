// The line split and line window of the body-reading tools.
#include "agent/mcp/KolvaAgent2McpLineWindow.h"

#include <algorithm>

// One pass, cutting at each CR or LF; a CR directly followed by LF is skipped as one break.
// "a\r\nb\n" gives "a", "b", "". The views point into text and are valid only while its storage
// is.
std::vector<std::string_view> s_buildMemoLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    if (text.empty())
        return lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    // Also the empty line after a final break.
    lines.push_back(text.substr(start));
    return lines;
}

// Example: lines "aaa", "bb", "c" with maxCharacters 5. "aaa" is taken (3 bytes); "bb" would need
// 3 + 1 + 2 = 6 > 5, so the window stops with hasMore and nextLineOffset 1. A first line over the
// bound is taken alone, and the window stops right after it when more lines remain.
KolvaAgent2McpLineWindow s_takeLineWindow(std::string_view text, uint32_t lineOffset, uint32_t maxLines,
                                          uint32_t maxCharacters)
{
    const std::vector<std::string_view> lines = s_buildMemoLines(text);
    const uint64_t count = lines.size();
    const uint64_t start = std::min<uint64_t>(lineOffset, count);
    const uint64_t budget = (maxLines == 0 || maxLines > 1000) ? 1000 : maxLines;
    const uint64_t end = std::min<uint64_t>(start + budget, count);

    KolvaAgent2McpLineWindow window;
    uint64_t taken = 0;
    for (uint64_t line = start; line < end; ++line) {
        const uint64_t needed = window.content.size() + (taken > 0 ? 1 : 0) + lines[line].size();
        if (maxCharacters != 0 && taken > 0 && needed > maxCharacters) {
            window.hasMore = true;
            window.nextLineOffset = static_cast<uint32_t>(start + taken);
            return window;
        }
        if (taken > 0)
            window.content += '\n';
        window.content += lines[line];
        ++taken;
        if (maxCharacters != 0 && needed > maxCharacters && line + 1 < end) {
            window.hasMore = true;
            window.nextLineOffset = static_cast<uint32_t>(start + taken);
            return window;
        }
    }
    window.hasMore = start + taken < count;
    window.nextLineOffset = window.hasMore ? static_cast<uint32_t>(start + taken) : 0;
    return window;
}
