// Base64 of the editor's image exchange with its page: the standard alphabet with "="
// padding. The page sends image bytes this way and reads them back the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Four characters for every three bytes, the last group padded with "=".
std::string s_base64Encode(std::span<const uint8_t> bytes);
// Skips space, tab, CR and LF. "=" ends the data: any other character after it throws
// std::runtime_error "bad base64 padding"; a character outside the alphabet "bad base64".
// Bits left over at the end are dropped without error.
std::vector<uint8_t> s_base64Decode(std::string_view text);
