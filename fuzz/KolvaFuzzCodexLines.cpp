// Fuzzes how the Codex back-end reads its app-server's standard output: the bytes go through
// a real pipe into the line buffer, in reads of the sizes the pipe gives; each line is
// parsed by the short-path JSON reader (owned and borrowed), which must agree with
// nlohmann::json exactly, and its compact writer must agree with dump(); then every payload
// reader of the provider reads the message (a reader may refuse it with an exception).
#include "agent/codex/KolvaAgent2CodexJsonLine.h"

#include "KolvaFuzzTry.h"
#include "agent/codex/KolvaAgent2CodexLineBuffer.h"
#include "agent/codex/KolvaAgent2CodexReaders.h"
#include "core/KolvaJsonText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using nlohmann::json;

void s_readMessage(const json& message)
{
    const json& params = message.is_object() && message.contains("params") ? message["params"] : message;
    const json& result = message.is_object() && message.contains("result") ? message["result"] : message;
    (void)s_readCodexMethod(message);
    (void)s_isAuthErrorResponse(message);
    (void)s_formatCodexJsonTrace("codex/receive", "unhandled", message);
    s_fuzzTry([&] { (void)s_readCodexString(message, "id"); });
    s_fuzzTry([&] { (void)s_readCodexBool(params, "requiresOpenaiAuth"); });
    s_fuzzTry([&] { (void)s_parseCodexAccount(result.is_object() && result.contains("account") ? result["account"] : result); });
    s_fuzzTry([&] { (void)s_parseCodexRateLimits(result); });
    s_fuzzTry([&] { (void)s_parseCodexModelList(result); });
    s_fuzzTry([&] { (void)s_parseCodexTokenUsage(message); });
    s_fuzzTry([&] { (void)s_extractAgentMessageText(params.is_object() && params.contains("item") ? params["item"] : params); });
    s_fuzzTry([&] { (void)s_isContextCompactionItem(message); });
    s_fuzzTry([&] { (void)s_isTurnAuthError(params.is_object() && params.contains("turn") ? params["turn"] : params); });
    s_fuzzTry([&] { (void)s_readThreadId(result); });
    json redacted = message;
    s_redactImageBase64(redacted);
}

void s_readLine(KolvaAgent2CodexLineBuffer::Line& line)
{
    const std::string text(line.text());
    // The reference is the program's general parse, with its bound on nesting. nlohmann stops
    // at a NUL byte as at the end of its input and so accepts a line with anything after one;
    // no JSON text holds a raw NUL, and the line parser refuses it.
    const json expected = text.find('\0') != std::string::npos ? json(json::value_t::discarded)
                                                                 : s_parseJsonTextOrDiscarded(text);
    const json borrowed = s_parseJsonLine(text);
    json owned = s_parseOwnedJsonLine(line.take());
    if (expected.is_discarded() != borrowed.is_discarded() || expected.is_discarded() != owned.is_discarded())
        __builtin_trap(); // the short path and the general parser disagree on validity
    if (expected.is_discarded())
        return;
    if (borrowed != expected || owned != expected)
        __builtin_trap(); // ... or on the value
    std::string compact;
    s_appendCompactJson(compact, expected);
    if (compact != expected.dump(-1, ' ', false, json::error_handler_t::replace) || compact.size() != s_compactJsonSize(expected))
        __builtin_trap(); // the compact writer differs from dump()
    s_readMessage(expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return 0;
    KolvaAgent2CodexLineBuffer buffer;
    size_t written = 0;
    // The input arrives in pieces whose sizes its first byte picks, so lines are split
    // across reads in many ways.
    const size_t piece = size ? 1 + data[0] % 97 : 1;
    while (written < size) {
        const size_t n = std::min(piece, size - written);
        if (::write(pipeFds[1], data + written, n) != static_cast<ssize_t>(n))
            break;
        written += n;
        if (buffer.readFrom(pipeFds[0]) <= 0)
            break;
        buffer.takeLines(s_readLine);
    }
    ::close(pipeFds[1]);
    while (buffer.readFrom(pipeFds[0]) > 0)
        buffer.takeLines(s_readLine);
    ::close(pipeFds[0]);
    return 0;
}
