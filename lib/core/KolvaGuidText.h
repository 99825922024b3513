// The one text form of identifiers used in JSON, web messages and file names:
// 36 characters, lower-case hexadecimal, hyphenated 8-4-4-4-12, no braces
// (Data1, Data2, Data3 as numbers, then the eight bytes of Data4).
#pragma once

#include "platform/KolvaGuid.h"

#include <string>

std::string s_guidToString(const GUID& guid);
// The text of a new random identifier.
std::string s_newGuidString();
// Parses the hyphenated form, hexadecimal digits in either case. An empty text gives the
// all-zero GUID; anything else (braces, blanks, wrong length, a bad digit) throws
// std::runtime_error "UUID convert failed.".
GUID s_guidFromString(const std::string& text);
