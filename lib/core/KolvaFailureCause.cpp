// Failure causes in the user's words.
#include "core/KolvaFailureCause.h"

#include <cerrno>
#include <cstring>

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

// SQLite's result texts and the system messages of the file layer, most telling first.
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
        {"quota", kCauseDiskFull},
        {"disk I/O error", kCauseDiskIo},
        {"I/O device error", kCauseDiskIo},
        {"device attached", kCauseDiskIo},
        {"file is not a database", kCauseDatabaseDamaged},
        {"malformed", kCauseDatabaseDamaged},
        {"database is locked", kCauseDatabaseBusy},
        {"table is locked", kCauseDatabaseBusy},
        {"in use", kCauseFileBusy},
        {"locked a portion", kCauseFileBusy},
        {"readonly", kCauseNoWrite},
        {"read-only", kCauseNoWrite},
        {"access is denied", kCauseNoAccess},
        {"write protected", kCauseNoWrite},
        {"permission", kCauseNoAccess},
        {"unable to open", kCauseCannotOpen},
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
        if (systemMessage.empty())
            return kCauseUnexpected;
        if (s_hasNonAscii(systemMessage))
            return std::string(systemMessage);
        return s_englishCause(systemMessage);
    }
    if (s_hasNonAscii(message))
        return std::string(message);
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
    case EACCES:
    case EPERM:
    case EROFS:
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

std::string s_failureWithCause(std::string_view head, std::string_view message)
{
    if (message.substr(0, head.size()) == head)
        return std::string(message);
    return s_withCause(head, s_failureCauseText(message));
}

bool s_isOwnFailureText(std::string_view message)
{
    bool isDiagnostic = false;
    s_diagnosticSystemMessage(message, isDiagnostic);
    return !isDiagnostic && s_hasNonAscii(s_withoutCause(message));
}
