// The agent tools' shared value formatters.
#include "agent/core/KolvaAgent2Formatters.h"

#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

using nlohmann::json;

// The output never grows past the input, since each recognised escape shrinks two or four
// characters to one, so reserving text.size() covers the whole result.
std::string s_unescapeAgentText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that is the last character has no partner, so it is copied as it stands.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n') {
            out.push_back('\n');
            ++i;
        } else if (next == 't') {
            out.push_back('\t');
            ++i;
        } else if (next == 'r' && text.compare(i, 4, "\\r\\n") == 0) {
            out.push_back('\n');
            i += 3;
        } else {
            // Only the backslash is emitted and the following character is read on the next pass,
            // so "\\x" stays as is, while the three characters backslash, backslash, n give one
            // backslash and a line feed.
            out.push_back('\\');
        }
    }
    return out;
}

json s_fileTimeToIsoLocal(int64_t fileTime)
{
    if (fileTime <= 0)
        return nullptr;
    const time_t seconds = static_cast<time_t>(s_fileTimeToUnixSeconds(fileTime));
    struct tm local {};
    // errno is cleared first so a failure that leaves it unset is still reported, as EOVERFLOW.
    errno = 0;
    if (!::localtime_r(&seconds, &local))
        s_throwErrnoWin32Failure(errno ? errno : EOVERFLOW, __FILE__, __LINE__);
    // tm_gmtoff is seconds east of UTC; -16200 gives -270 minutes, magnitude 270, and the suffix
    // "-04:30", the sign coming from offsetMinutes because the magnitude is already positive.
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long magnitude = std::labs(offsetMinutes);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

json s_optionalDoubleToJson(std::optional<double> value)
{
    if (!value)
        return nullptr;
    return *value;
}

json s_optionalUuidToJson(std::optional<GUID> value)
{
    if (!value)
        return nullptr;
    return s_guidToString(*value);
}

std::string s_guidToU8String(const GUID& guid)
{
    return s_guidToString(guid);
}

std::string s_memorySourceToJson(const std::string& source)
{
    // Only this one stored value is renamed.
    if (source == "user_explicit")
        return "user";
    return source;
}
