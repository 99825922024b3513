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

namespace {

std::string s_position(const char* sourceFile, int line)
{
    return std::string(sourceFile ? sourceFile : "") + "(" + std::to_string(line) + "): ";
}

// Writes the text to the debug output before throwing. Form::Diagnostic marks the text as meant
// for the log, so the user's cause is later taken from hr or error instead.
[[noreturn]] void s_throwDiagnostic(const std::string& text, HRESULT hr, int error)
{
    s_debugOutput(text);
    throw KolvaSystemFailure(text, hr, error, KolvaSystemFailure::Form::Diagnostic);
}

std::string s_hrText(HRESULT hr, const char* expression, const char* sourceFile, int line)
{
    return s_position(sourceFile, line) + (expression ? expression : "") + "\n" +
           s_formatSystemMessage(static_cast<uint32_t>(hr)) + "\n";
}

std::string s_win32Text(HRESULT hr, const char* sourceFile, int line)
{
    return s_position(sourceFile, line) + "\n" + s_formatSystemMessage(static_cast<uint32_t>(hr));
}

[[noreturn]] void s_throwWithSystemCause(const std::string& text, HRESULT hr, int error, const char* sourceFile,
                                         int line)
{
    // Formats the system message once. It goes into the debug line with the source position and
    // becomes the user's cause, or kCauseUnexpected when it is empty.
    const std::string systemMessage = s_formatSystemMessage(static_cast<uint32_t>(hr));
    s_debugOutput(s_position(sourceFile, line) + text + "\n" + systemMessage);
    // Form::UserText lets s_failureCause read the cause carried in this text.
    throw KolvaSystemFailure(s_withCause(text, systemMessage.empty() ? kCauseUnexpected : systemMessage), hr, error,
                             KolvaSystemFailure::Form::UserText);
}

} // namespace

void s_throwHrFailure(HRESULT hr, const char* expression, const char* sourceFile, int line)
{
    // Passes error 0, meaning no errno, so the cause is later told from hr alone.
    s_throwDiagnostic(s_hrText(hr, expression, sourceFile, line), hr, 0);
}

void s_throwWin32Failure(HRESULT hr, const char* sourceFile, int line)
{
    s_throwDiagnostic(s_win32Text(hr, sourceFile, line), hr, 0);
}

void s_throwErrnoHrFailure(int error, const char* expression, const char* sourceFile, int line)
{
    // Keeps the errno value beside the HRESULT made from it, so the cause comes from the errno
    // mapping.
    const HRESULT hr = s_hresultFromErrno(error);
    s_throwDiagnostic(s_hrText(hr, expression, sourceFile, line), hr, error);
}

void s_throwErrnoWin32Failure(int error, const char* sourceFile, int line)
{
    const HRESULT hr = s_hresultFromErrno(error);
    s_throwDiagnostic(s_win32Text(hr, sourceFile, line), hr, error);
}

void s_throwFailureWithSystemCause(const std::string& text, HRESULT hr, const char* sourceFile, int line)
{
    s_throwWithSystemCause(text, hr, 0, sourceFile, line);
}

void s_throwErrnoWithCause(const std::string& text, int err, const char* sourceFile, int line)
{
    s_throwWithSystemCause(text, s_hresultFromErrno(err), err, sourceFile, line);
}

void s_rethrowUnderHead(const std::string& head)
{
    try {
        // Rethrows the exception being handled, which is why this must run inside a catch block.
        // Without one, `throw;` calls std::terminate, and exceptions that are not
        // std::runtime_error pass out unchanged.
        throw;
    } catch (const std::runtime_error& e) {
        if (s_isOwnFailure(e))
            throw;
        // Replaces the foreign failure with a plain std::runtime_error built from the head and its
        // cause. This drops the KolvaSystemFailure type and its numbers.
        throw std::runtime_error(s_failureWithCause(head, e));
    }
}
