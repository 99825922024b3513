// Small value formatters that the agent tools' JSON builders share: times as local ISO
// text with the zone offset, optional values as JSON or null, identifiers as text, and
// the literal escapes some agents send. Stateless; safe from any thread.
#pragma once

#include "core/KolvaOptionalJson.h"
#include "platform/KolvaGuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// "\n" and "\t" written as two characters become a line feed and a tab; "\r\n" written as
// four characters becomes one line feed; any other backslash stays.
std::string s_unescapeAgentText(const std::string& text);
// A UTC FILETIME as "YYYY-MM-DDThh:mm:ss+hh:mm" in the local time zone (localtime_r, so the
// TZ in force decides); null for a value <= 0.
nlohmann::json s_fileTimeToIsoLocal(int64_t fileTime);
// A JSON floating-point number, or null.
nlohmann::json s_optionalDoubleToJson(std::optional<double> value);
// Lower-case GUID text without braces, or null.
nlohmann::json s_optionalUuidToJson(std::optional<GUID> value);
// Lower-case GUID text without braces.
std::string s_guidToU8String(const GUID& guid);
// "user_explicit" is shown to agents as "user"; any other source unchanged.
std::string s_memorySourceToJson(const std::string& source);
