// Failure texts: plain messages and the diagnostic lines of failed system calls.
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"

void s_throwRuntimeError(const char* message)
{
    throw std::runtime_error(message);
}

void s_throwRuntimeError(const std::string& message)
{
    throw std::runtime_error(message);
}

std::string s_formatSystemMessage(uint32_t code)
{
    return s_systemMessageText(code);
}

void s_throwHrFailure(HRESULT hr, const char* expression, const char* sourceFile, int line)
{
    std::string text = std::string(sourceFile ? sourceFile : "") + "(" + std::to_string(line) + "): "
        + (expression ? expression : "") + "\n" + s_formatSystemMessage(static_cast<uint32_t>(hr)) + "\n";
    s_debugOutput(text);
    throw std::runtime_error(text);
}

void s_throwWin32Failure(HRESULT hr, const char* sourceFile, int line)
{
    std::string text = std::string(sourceFile ? sourceFile : "") + "(" + std::to_string(line) + "): \n"
        + s_formatSystemMessage(static_cast<uint32_t>(hr));
    s_debugOutput(text);
    throw std::runtime_error(text);
}

void s_throwFailureWithSystemCause(const std::string& text, HRESULT hr, const char* sourceFile, int line)
{
    const std::string systemMessage = s_formatSystemMessage(static_cast<uint32_t>(hr));
    s_debugOutput(std::string(sourceFile ? sourceFile : "") + "(" + std::to_string(line) + "): " + text + "\n" +
                  systemMessage);
    throw std::runtime_error(s_withCause(text, systemMessage.empty() ? kCauseUnexpected : systemMessage));
}

void s_throwErrnoWithCause(const std::string& text, int err, const char* sourceFile, int line)
{
    s_throwFailureWithSystemCause(text, s_hresultFromErrno(err), sourceFile, line);
}

void s_rethrowUnderHead(const std::string& head)
{
    try {
        throw;
    } catch (const std::runtime_error& e) {
        if (s_isOwnFailureText(e.what()))
            throw;
        throw std::runtime_error(s_failureWithCause(head, e.what()));
    }
}
