// Text in the Windows ANSI code page of Japanese systems (CP932, Shift_JIS with the
// Microsoft extensions), as files written by Windows tools carry it, decoded to UTF-8
// through iconv. A byte that does not decode becomes U+FFFD and decoding goes on after it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

std::string s_ansiToU8(std::span<const uint8_t> bytes);
