// Failure causes in the user's words.
#include "core/KolvaFailureCause.h"

#include "platform/KolvaSystemFailure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace {

char s_asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool s_containsFolded(std::string_view text, std::string_view part)
{
    if (part.size() > text.size())
        return false;
    for (size_t start = 0; start + part.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < part.size() && s_asciiLower(text[start + i]) == s_asciiLower(part[i]))
            ++i;
        if (i == part.size())
            return true;
    }
    return false;
}

bool s_hasNonAscii(std::string_view text)
{
    for (const unsigned char c : text) {
        if (c >= 0x80)
            return true;
    }
    return false;
}

// The system message of a diagnostic text: "<file>(<line>): <expression>" on the first line,
// then the message (ended by a line feed or not). Empty for any other text.
std::string_view s_diagnosticSystemMessage(std::string_view message, bool& isDiagnostic)
{
    isDiagnostic = false;
    const size_t lineEnd = message.find('\n');
    if (lineEnd == std::string_view::npos)
        return {};
    const std::string_view first = message.substr(0, lineEnd);
    for (size_t at = first.find("): "); at != std::string_view::npos; at = first.find("): ", at + 1)) {
        size_t digits = at;
        while (digits > 0 && first[digits - 1] >= '0' && first[digits - 1] <= '9')
            --digits;
        if (digits == at || digits == 0 || first[digits - 1] != '(')
            continue;
        isDiagnostic = true;
        std::string_view rest = message.substr(lineEnd + 1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' '))
            rest.remove_suffix(1);
        return rest;
    }
    return {};
}

// SQLite's result texts and the system's English messages (Windows' and Linux's strerror), most
// telling first; only for texts that come without a number.
std::string s_englishCause(std::string_view message)
{
    struct Cause {
        const char* part;
        const char* text;
    };
    static constexpr Cause kCauses[] = {
        {"database or disk is full", kCauseDiskFull},
        {"disk full", kCauseDiskFull},
        {"not enough space", kCauseDiskFull},
        {"no space left", kCauseDiskFull},
        {"quota", kCauseDiskFull},
        {"file too large", kCauseDiskFull},
        {"disk I/O error", kCauseDiskIo},
        {"I/O device error", kCauseDiskIo},
        {"input/output error", kCauseDiskIo},
        {"device attached", kCauseDiskIo},
        {"file is not a database", kCauseDatabaseDamaged},
        {"malformed", kCauseDatabaseDamaged},
        {"database is locked", kCauseDatabaseBusy},
        {"table is locked", kCauseDatabaseBusy},
        {"in use", kCauseFileBusy},
        {"resource busy", kCauseFileBusy},
        {"locked a portion", kCauseFileBusy},
        {"read-only file system", kCauseReadOnly},
        {"readonly", kCauseNoWrite},
        {"read-only", kCauseNoWrite},
        {"access is denied", kCauseNoAccess},
        {"write protected", kCauseNoWrite},
        {"permission", kCauseNoAccess},
        {"operation not permitted", kCauseNoAccess},
        {"unable to open", kCauseCannotOpen},
        {"no such file or directory", kCauseNotFound},
        {"not a directory", kCauseNotFound},
        {"cannot find", "ファイルが見つかりません。"},
        {"cannot open", kCauseCannotOpen},
        {"memory", kCauseNoMemory},
        {"too long", kCausePathTooLong},
    };
    for (const Cause& cause : kCauses) {
        if (s_containsFolded(message, cause.part))
            return cause.text;
    }
    return kCauseUnexpected;
}

bool s_isDiagnostic(std::string_view message)
{
    bool isDiagnostic = false;
    s_diagnosticSystemMessage(message, isDiagnostic);
    return isDiagnostic;
}

// A failure whose text the program did not word: a failed system call's diagnostic text, a
// library's exception (its own English, or a path it was handed). The program raises its own
// texts as std::runtime_error or as a std::logic_error (a refused argument, a bad index);
// anything else (a parser's exception, std::bad_alloc) is not its.
bool s_isForeign(const std::exception& failure)
{
    if (const auto* system = dynamic_cast<const KolvaSystemFailure*>(&failure))
        return system->form() == KolvaSystemFailure::Form::Diagnostic;
    if (dynamic_cast<const std::system_error*>(&failure))
        return true;
    return !dynamic_cast<const std::runtime_error*>(&failure) && !dynamic_cast<const std::logic_error*>(&failure);
}

// The cause of a failed system call by its number.
std::string s_systemFailureCause(const KolvaSystemFailure& failure)
{
    return failure.error() != 0 ? s_errnoCauseText(failure.error()) : s_hresultCauseText(failure.hr());
}

// A std::error_code of the system's (std::filesystem's failures give one) names an errno value.
std::string s_errorCodeCause(const std::error_code& code)
{
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return s_errnoCauseText(code.value());
    return kCauseUnexpected;
}

} // namespace

std::string s_withCause(std::string_view text, std::string_view cause)
{
    std::string out(text);
    if (!cause.empty()) {
        out += kCauseLead;
        out += cause;
    }
    return out;
}

std::string_view s_carriedCause(std::string_view message)
{
    const size_t at = message.find(kCauseLead);
    if (at == std::string_view::npos)
        return {};
    return message.substr(at + std::strlen(kCauseLead));
}

std::string_view s_withoutCause(std::string_view message)
{
    return message.substr(0, message.find(kCauseLead));
}

std::string s_failureCauseText(std::string_view message)
{
    if (const std::string_view carried = s_carriedCause(message); !carried.empty())
        return std::string(carried);
    bool isDiagnostic = false;
    const std::string_view systemMessage = s_diagnosticSystemMessage(message, isDiagnostic);
    if (isDiagnostic) {
        // The program's own table gave that line for the failed number: it is Japanese, or
        // missing for a number the table lacks.
        if (systemMessage.empty() || !s_hasNonAscii(systemMessage))
            return systemMessage.empty() ? kCauseUnexpected : s_englishCause(systemMessage);
        return std::string(systemMessage);
    }
    return s_englishCause(message);
}

std::string s_errnoCauseText(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return kCauseDiskFull;
    case EIO:
        return kCauseDiskIo;
    case EROFS:
        return kCauseReadOnly;
    case EACCES:
    case EPERM:
        return kCauseNoAccess;
    case ENOENT:
    case ENOTDIR:
        return kCauseNotFound;
    case ENAMETOOLONG:
        return kCausePathTooLong;
    case ENOMEM:
        return kCauseNoMemory;
    case EBUSY:
    case ETXTBSY:
        return kCauseFileBusy;
    case ELOOP:
    case EISDIR:
    case EEXIST:
        return "同じ名前のリンクやフォルダーがあります。";
    default:
        return "予期しないエラーが発生しました（エラー番号 " + std::to_string(error) + "）。";
    }
}

std::string s_hresultCauseText(HRESULT hr)
{
    const auto code = static_cast<uint32_t>(hr);
    const uint32_t win32 = (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
    switch (win32) {
    case ERROR_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
    case ERROR_FILE_TOO_LARGE:
        return kCauseDiskFull;
    case ERROR_WRITE_PROTECT:
        return kCauseReadOnly;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return kCauseNotFound;
    case ERROR_ACCESS_DENIED:
        return kCauseNoAccess;
    case ERROR_IO_DEVICE:
        return kCauseDiskIo;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return kCauseNoMemory;
    case ERROR_FILENAME_EXCED_RANGE:
        return kCausePathTooLong;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return kCauseFileBusy;
    default:
        break;
    }
    if (std::string message = s_systemMessageText(code); !message.empty())
        return message;
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
    return std::string("予期しないエラーが発生しました（エラー番号 ") + number + "）。";
}

std::string s_failureCause(const std::exception& failure)
{
    if (const auto* system = dynamic_cast<const KolvaSystemFailure*>(&failure)) {
        if (system->form() == KolvaSystemFailure::Form::UserText) {
            if (const std::string_view carried = s_carriedCause(system->what()); !carried.empty())
                return std::string(carried);
        }
        return s_systemFailureCause(*system);
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
        return s_errorCodeCause(system->code());
    if (dynamic_cast<const std::bad_alloc*>(&failure))
        return kCauseNoMemory;
    const std::string_view message = failure.what();
    if (s_isOwnFailure(failure)) {
        // The program's own words say what went wrong when they carry no cause of their own.
        const std::string_view carried = s_carriedCause(message);
        return std::string(carried.empty() ? message : carried);
    }
    return s_failureCauseText(message);
}

bool s_isOwnFailure(const std::exception& failure)
{
    if (s_isForeign(failure))
        return false;
    // One of the program's own texts: shown as it is when it is written for the user (Japanese),
    // not when it is the program's English words for a developer.
    const std::string_view message = failure.what();
    return !s_isDiagnostic(message) && s_hasNonAscii(s_withoutCause(message));
}

std::string s_failureWithCause(std::string_view head, const std::exception& failure)
{
    const std::string_view message = failure.what();
    if (s_isOwnFailure(failure) && message.substr(0, head.size()) == head)
        return std::string(message);
    return s_withCause(head, s_failureCause(failure));
}

std::string s_failureText(std::string_view head, const std::exception& failure)
{
    if (s_isOwnFailure(failure))
        return failure.what();
    return s_withCause(head, s_failureCause(failure));
}

std::string s_withoutForeignText(std::string_view head, const std::exception& failure)
{
    if (s_isForeign(failure) || s_isDiagnostic(failure.what()))
        return s_withCause(head, s_failureCause(failure));
    return failure.what();
}

std::string s_failureWithCause(std::string_view head, std::string_view message)
{
    if (message.substr(0, head.size()) == head)
        return std::string(message);
    return s_withCause(head, s_failureCauseText(message));
}
