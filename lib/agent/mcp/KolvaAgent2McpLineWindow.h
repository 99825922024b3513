// Bodies handed to agents a window of lines at a time: the split into lines and the
// window within a line budget and a byte budget. Shared by the node-content and AI-memo
// tools. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The lines of a body: a line ends at CR, LF or CR LF (one break); the break is not part
// of the line; a body ending in a break has an empty last line; "" has no lines.
std::vector<std::string_view> s_buildMemoLines(std::string_view text);

struct KolvaAgent2McpLineWindow {
    std::string content;         // the window's lines joined by "\n"
    uint32_t nextLineOffset = 0; // 0 when nothing follows
    bool hasMore = false;
};

// Lines from lineOffset on, at most maxLines (0 and anything above 1000 mean 1000).
// maxCharacters (0 = no bound) bounds the UTF-8 bytes of content, separators included;
// lines are never cut, and the first line of a window is always given whole.
KolvaAgent2McpLineWindow s_takeLineWindow(std::string_view text, uint32_t lineOffset, uint32_t maxLines,
                                          uint32_t maxCharacters);

// The window a reading request (lineOffset, maxLines, maxCharacters) asks for, put into a
// reading tool's result (content, nextLineOffset, hasMore).
template <typename Content, typename Request>
void s_putLineWindow(Content& content, std::string_view body, const Request& request)
{
    KolvaAgent2McpLineWindow window = s_takeLineWindow(body, request.lineOffset, request.maxLines, request.maxCharacters);
    content.content = std::move(window.content);
    content.nextLineOffset = window.nextLineOffset;
    content.hasMore = window.hasMore;
}
