// Fuzzes how the Claude Code back-end reads a run of the tool: the input is one run's
// result (first byte: exit code 0, 1 or 2; then standard output, a NUL byte, standard
// error), read by the turn, authentication, model-probe and usage readers in the order the
// provider reads them, and as the vendor's usage body. A reader may refuse the run with an
// exception, never crash.
#include "agent/claude/KolvaAgent2ClaudeCodeReaders.h"
#include "core/KolvaJsonText.h"

#include "KolvaFuzzTry.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    ClaudeCommandResult result;
    result.exitCode = data[0] % 3;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = rest.find('\0');
    result.output = std::string(rest.substr(0, split));
    if (split != std::string_view::npos)
        result.errorOutput = std::string(rest.substr(split + 1));

    (void)s_isCompleteClaudeTurnOutput(result.output);
    (void)result.combinedText();
    s_fuzzTry([&] {
        const json object = s_extractClaudeJson(result, "no JSON");
        (void)s_formatClaudeJsonTrace("turn/receive", "unhandled", object);
        s_fuzzTry([&] { (void)s_readClaudeString(object, "result"); });
        s_fuzzTry([&] { (void)s_readClaudeBool(object, "is_error"); });
        s_fuzzTry([&] { (void)s_readClaudeString(object, "session_id"); });
        s_fuzzTry([&] { (void)s_parseClaudeUsage(object); });
    });
    s_fuzzTry([&] { (void)s_parseClaudeAuthStatus(result); });
    s_fuzzTry([&] { (void)s_parseClaudeModelProbe(result); });
    s_fuzzTry([&] {
        const json body = s_parseJsonText(result.output);
        (void)s_parseClaudeUsage(body);
        if (body.is_object()) {
            for (const char* window : {"five_hour", "seven_day"}) {
                if (!body.contains(window))
                    continue;
                s_fuzzTry([&] { (void)s_parseClaudeUtilization(body[window]); });
                s_fuzzTry([&] { (void)s_parseClaudeResetsAt(body[window]); });
            }
        }
    });
    const std::optional<std::string> session = s_claudeSessionIdFromKey(result.output);
    if (session && !s_isUuidText(*session))
        __builtin_trap(); // only a UUID may reach the tool's command line
    return 0;
}
