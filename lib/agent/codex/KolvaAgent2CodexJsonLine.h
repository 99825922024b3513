// One JSON message per line, read and written without the general parser's per-character
// buffers: a generated image arrives as a base64 string of many megabytes inside one line,
// and the general parser copies such a string three times and the writer grows its output
// by doubling. Both functions give exactly what nlohmann::json gives (parse without
// exceptions; compact dump, invalid UTF-8 replaced); only long plain strings take the
// short path, everything else is handed to nlohmann piece by piece.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// The value of one line; a discarded value (is_discarded) when it is not JSON.
nlohmann::json s_parseJsonLine(std::string_view line);
// The same value from a line the caller gives up: a string holding at least half the line
// (an image's base64 text) takes line's buffer instead of a copy of its bytes.
nlohmann::json s_parseOwnedJsonLine(std::string&& line);
// The compact text of value, as value.dump(-1, ' ', false, replace) writes it.
size_t s_compactJsonSize(const nlohmann::json& value);
void s_appendCompactJson(std::string& out, const nlohmann::json& value);
