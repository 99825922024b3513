// JSON files of the web views and launcher: bytes in, bytes out.
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

// Parses the bytes, skipping a leading UTF-8 byte-order mark (EF BB BF); a malformed
// text throws the parser's error.
nlohmann::json s_parseJsonBytes(const std::vector<uint8_t>& bytes);
// The value indented by 4 spaces, as bytes (how the launcher writes its files).
std::vector<uint8_t> s_jsonToBytes(const nlohmann::json& value);
