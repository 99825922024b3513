// Optional values as JSON, shared by the contest page's dashboard and the agent tools'
// result builders: an absent value is JSON null, never a zero or an empty string.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// A signed JSON integer, or null when empty.
nlohmann::json s_optionalInt64ToJson(const std::optional<int64_t>& value);
// A JSON string (UTF-8), or null when empty.
nlohmann::json s_optionalStringToJson(const std::optional<std::string>& value);
