// Debug lines to stderr with bearer tokens redacted.
#include "platform/KolvaDebugOutput.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Whitespace, both quote marks, the comma and the closing brace end a token, so a token inside a
// header value or a JSON string stops at its delimiter.
bool s_endsToken(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == '}';
}

} // namespace

std::string s_redactBearerTokens(std::string_view text)
{
    static constexpr std::string_view kBearer = "Bearer ";
    static constexpr std::string_view kRedacted = "<redacted>";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        const size_t hit = text.find(kBearer, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        // Example: for "Authorization: Bearer abc123\r\n", hit is 15, tokenStart 22 and tokenEnd
        // stops at the '\r' at 28. The output gets "Authorization: Bearer " and "<redacted>", and
        // pos moves to 28, so the next round copies "\r\n".
        const size_t tokenStart = hit + kBearer.size();
        size_t tokenEnd = tokenStart;
        while (tokenEnd < text.size() && !s_endsToken(text[tokenEnd]))
            ++tokenEnd;
        out.append(text.substr(pos, tokenStart - pos));
        // A "Bearer " followed directly by a delimiter or the end of the text is copied unchanged,
        // with nothing inserted.
        if (tokenEnd > tokenStart)
            out.append(kRedacted);
        pos = tokenEnd;
    }
}

void s_debugOutput(std::string_view text)
{
    std::string line = s_redactBearerTokens(text);
    // Empty text becomes a lone line feed.
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // EINTR retries the write; any other error, or a write of zero bytes, drops the rest of
        // the line.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
