// The natural order of file names the importers sort by: digit runs compare by value
// ("file2" < "file10"), letters without case ("a" < "B"), full-width forms like their ASCII
// counterparts ("Ｂ" like "b"). The Markdown importer's variant also orders the Roman
// numeral characters Ⅰ–Ⅻ and ⅰ–ⅻ by value. Strings are UTF-16 code units.
//
// Case folding is fixed here, never the locale's: full-width U+FF01–U+FF5E become ASCII,
// then ASCII A–Z become a–z, and no other character changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when a orders before b.
bool s_compareNatural(std::u16string_view a, std::u16string_view b);
// The same, with Roman numeral characters compared by value (Ⅲ equals ⅲ).
bool s_compareNaturalRoman(std::u16string_view a, std::u16string_view b);

// Reads the digit run (ASCII 0–9 or full-width U+FF10–U+FF19) at pos, moves pos past it
// and returns it in ASCII without leading zeros ("0" for zeros only).
std::string s_readDigitRun(std::u16string_view text, size_t& pos);

// 1 to 12 for Ⅰ–Ⅻ (U+2160–U+216B) and ⅰ–ⅻ (U+2170–U+217B), else 0.
int s_romanNumeralValue(char16_t c);

// The folding of the order: full-width forms to ASCII, then ASCII A–Z to a–z.
char16_t s_foldNaturalOrderChar(char16_t c);
