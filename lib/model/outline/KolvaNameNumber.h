// Default names of new manuscripts: the number inside a name ("第12話", "07_決戦",
// "第０９話"), the name with that number replaced, and the name a new manuscript gets
// from the manuscripts before its place. Digits are recognised by their bytes only (ASCII
// 0-9 and the full-width U+FF10-U+FF19), never through the locale's character classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class KolvaOutlineState;

enum class KolvaDigitForm : uint32_t { Ascii = 0, FullWidth = 1 };

// The first run of digits of one form that fits in 64 bits.
struct KolvaNameNumber {
    size_t begin = 0;  // byte offset of the first digit
    size_t end = 0;    // byte offset after the last digit
    uint64_t value = 0;
    size_t digits = 0;
    KolvaDigitForm form = KolvaDigitForm::Ascii;
};

// Scans the UTF-8 name from the start. A run that would overflow 64 bits is abandoned and
// the scan goes on from the byte after the one the run began at. None without digits.
std::optional<KolvaNameNumber> s_findNameNumber(std::string_view name);
// The name with the run replaced by value, zero-padded to the run's digit count (a longer
// value is kept whole), in the run's digit form.
std::string s_replaceNameNumber(std::string_view name, const KolvaNameNumber& number, uint64_t value);
// The name of a manuscript inserted under parentIndex at position: the nearest numbered
// manuscript before the position, counted on by one (unchanged at the 64-bit maximum);
// else "第<n+1>話" with n the manuscripts of the nearest manuscripts root from the parent
// up; else "第1話".
std::string s_newManuscriptName(const KolvaOutlineState* outline, uint32_t parentIndex, uint32_t position);
