// UTF-8 <-> UTF-16 conversion shared by the whole program. Only a failed allocation
// raises (KolvaHresultException with E_OUTOFMEMORY).
// UTF-16 text is std::u16string (wchar_t is 32-bit here). Both directions stop at
// the first NUL and turn malformed input into U+FFFD, never into a failure.
#pragma once

#include <string>
#include <string_view>

std::u16string s_u8ToWString(std::string_view utf8);
std::string s_wstringToU8(std::u16string_view utf16);

// Decodes one code point at `pos` and advances it; malformed input yields U+FFFD
// and consumes one byte (the maximal subpart rule is not needed by callers).
char32_t s_decodeUtf8(std::string_view utf8, size_t& pos);
// Appends the UTF-8 form of a code point (surrogates become U+FFFD).
void s_appendUtf8(std::string& out, char32_t cp);
// Number of code points in UTF-8 text (malformed bytes count one each).
size_t s_countCodePoints(std::string_view utf8);
