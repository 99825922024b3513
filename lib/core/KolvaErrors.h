// Raising failures: the diagnostic-line exceptions of system calls and the plain
// message exceptions the vault, journal and session use for their own texts.
#pragma once

#include "platform/KolvaHresult.h"
#include "platform/KolvaSystemFailure.h"

#include <cstdint>
#include <stdexcept>
#include <string>

// Throws std::runtime_error(message): the one way every layer from here up raises a
// failure text of its own. Failures whose type callers tell apart (std::logic_error for
// a refused argument, std::out_of_range for a bad index, KolvaLinkAlivedError) keep
// their own throw; system-call failures go through s_throwHrFailure/s_throwWin32Failure.
[[noreturn]] void s_throwRuntimeError(const char* message);
[[noreturn]] void s_throwRuntimeError(const std::string& message);

// The system message of an HRESULT or Win32 code; empty when there is none.
std::string s_formatSystemMessage(uint32_t code);

// Writes "<sourceFile>(<line>): <expression>\n<system message>\n" to the debug output,
// then throws a KolvaSystemFailure (a std::runtime_error) with that text and the HRESULT, from
// which the cause a user reads is told (s_failureText); the text itself is for the log.
[[noreturn]] void s_throwHrFailure(HRESULT hr, const char* expression, const char* sourceFile, int line);
// The same with an empty expression and no final line feed:
// "<sourceFile>(<line>): \n<system message>". Callers pass HRESULT_FROM_WIN32 of the error.
[[noreturn]] void s_throwWin32Failure(HRESULT hr, const char* sourceFile, int line);
// s_throwHrFailure and s_throwWin32Failure for a failed call's errno value: the HRESULT of the
// Win32 code it stands for, and the errno value itself kept with the exception.
[[noreturn]] void s_throwErrnoHrFailure(int error, const char* expression, const char* sourceFile, int line);
[[noreturn]] void s_throwErrnoWin32Failure(int error, const char* sourceFile, int line);

// A failed system call as the user reads it: "<text>\n\n原因：<system message>" (the
// system message of hr, in Japanese), for an operation whose own text names what failed; a
// KolvaSystemFailure of the user's form, with the number. The diagnostic text of
// s_throwWin32Failure, with the source position, goes to the debug output only.
[[noreturn]] void s_throwFailureWithSystemCause(const std::string& text, HRESULT hr, const char* sourceFile, int line);
// The same for an errno value (HRESULT_FROM_WIN32 of the Win32 code it stands for, the errno
// value kept).
[[noreturn]] void s_throwErrnoWithCause(const std::string& text, int err, const char* sourceFile, int line);

// Inside a catch block: raises the exception being handled again, unless it is a
// std::runtime_error whose text is not the program's own Japanese one (a system call's failure,
// a std::filesystem failure, SQLite's or the store's English words); that one becomes
// "<head>\n\n原因：<cause>" (s_failureWithCause). For the boundary of a job whose failure the
// user reads as it is.
[[noreturn]] void s_rethrowUnderHead(const std::string& head);

// Evaluates an HRESULT expression once and raises it with its own source text when failed.
#define KOLVA_THROW_IF_FAILED(expr)                                   \
    do {                                                              \
        const HRESULT kolvaHr_ = (expr);                              \
        if (FAILED(kolvaHr_))                                         \
            s_throwHrFailure(kolvaHr_, #expr, __FILE__, __LINE__);    \
    } while (0)

// Raises the current errno as a Win32 failure of this source line.
#define KOLVA_THROW_LAST_ERRNO() s_throwErrnoWin32Failure(errno, __FILE__, __LINE__)
