// The natural file-name order of the importers.
#include "io/import/KolvaNaturalOrder.h"

namespace {

bool s_isOrderDigit(char16_t c)
{
    // Full-width and ASCII digits both start a digit run, so "２" and "2" compare as the same
    // value.
    return (c >= u'0' && c <= u'9') || (c >= 0xFF10 && c <= 0xFF19);
}

// <0, 0 or >0 for the two digit runs at the positions, which both move past their runs.
int s_compareDigitRuns(std::u16string_view a, size_t& i, std::u16string_view b, size_t& j)
{
    // The start positions are kept to measure each run's raw length, including leading zeros.
    const size_t startA = i;
    const size_t startB = j;
    const std::string runA = s_readDigitRun(a, i);
    const std::string runB = s_readDigitRun(b, j);
    // Runs carry no leading zeros, so the longer run is the larger value: "9" orders before "10".
    // Equal lengths compare digit by digit, which matches numeric order.
    if (runA.size() != runB.size())
        return runA.size() < runB.size() ? -1 : 1;
    if (const int c = runA.compare(runB); c != 0)
        return c;
    // Equal values: fewer leading zeros first.
    const size_t rawA = i - startA;
    const size_t rawB = j - startB;
    if (rawA != rawB)
        return rawA < rawB ? -1 : 1;
    return 0;
}

bool s_compare(std::u16string_view a, std::u16string_view b, bool romanByValue)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (s_isOrderDigit(a[i]) && s_isOrderDigit(b[j])) {
            if (const int c = s_compareDigitRuns(a, i, b, j); c != 0)
                return c < 0;
            // Both positions already stand past their runs.
            continue;
        }
        if (romanByValue) {
            const int romanA = s_romanNumeralValue(a[i]);
            const int romanB = s_romanNumeralValue(b[j]);
            // Only a pair of Roman characters compares by value. A Roman character against any
            // other character falls through to the folded code-unit comparison.
            if (romanA != 0 && romanB != 0) {
                if (romanA != romanB)
                    return romanA < romanB;
                // Ⅲ against ⅲ gives 3 and 3, so both advance as equal.
                ++i;
                ++j;
                continue;
            }
        }
        // Folded code units compare directly, so "a" orders before "B" (a < b), and "_" (0x5F)
        // orders before any letter.
        const char16_t foldedA = s_foldNaturalOrderChar(a[i]);
        const char16_t foldedB = s_foldNaturalOrderChar(b[j]);
        if (foldedA != foldedB)
            return foldedA < foldedB;
        ++i;
        ++j;
    }
    // Undecided: the shorter string, then plain code units, so the order is total.
    if (a.size() != b.size())
        return a.size() < b.size();
    // Example: "A" and "a" fold alike and have the same length, so the raw units decide and "A"
    // (0x41) comes first.
    return a < b;
}

} // namespace

char16_t s_foldNaturalOrderChar(char16_t c)
{
    // Subtracting 0xFEE0 maps U+FF01–U+FF5E onto 0x21–0x7E. U+FF21 becomes "A", which the next
    // step lowers to "a".
    if (c >= 0xFF01 && c <= 0xFF5E)
        c = static_cast<char16_t>(c - 0xFEE0);
    if (c >= u'A' && c <= u'Z')
        c = static_cast<char16_t>(c - u'A' + u'a');
    return c;
}

std::string s_readDigitRun(std::u16string_view text, size_t& pos)
{
    std::string run;
    for (; pos < text.size() && s_isOrderDigit(text[pos]); ++pos) {
        const char16_t c = text[pos];
        // A full-width digit such as U+FF13 becomes '3'; an ASCII digit is kept as it is.
        run.push_back(static_cast<char>(c >= 0xFF10 ? u'0' + (c - 0xFF10) : c));
    }
    // Example: "0042" gives "42" and "000" gives "0".
    const size_t significant = run.find_first_not_of('0');
    if (significant == std::string::npos)
        return std::string(1, '0');
    run.erase(0, significant);
    return run;
}

int s_romanNumeralValue(char16_t c)
{
    // Each block of twelve maps its first code point to 1: U+2160 to 1 and U+216B to 12.
    if (c >= 0x2160 && c <= 0x216B)
        return c - 0x2160 + 1;
    if (c >= 0x2170 && c <= 0x217B)
        return c - 0x2170 + 1;
    return 0;
}

bool s_compareNatural(std::u16string_view a, std::u16string_view b)
{
    return s_compare(a, b, false);
}

bool s_compareNaturalRoman(std::u16string_view a, std::u16string_view b)
{
    return s_compare(a, b, true);
}
