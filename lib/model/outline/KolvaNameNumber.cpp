/*
 * Finds the first digit run in a name, rewrites it with a new value, and picks the name for a new
 * manuscript. s_newManuscriptName runs s_findNameNumber over earlier sibling manuscripts and
 * counts the first match on with s_replaceNameNumber; failing that it uses the manuscript count of
 * the nearest manuscripts root.
 */
#include "model/outline/KolvaNameNumber.h"

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/outline/KolvaOutlineState.h"

#include <algorithm>
#include <limits>

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The digit at offset in the form, or -1.
int s_digitAt(std::string_view s, size_t at, KolvaDigitForm form)
{
    if (form == KolvaDigitForm::Ascii) {
        if (at < s.size() && s[at] >= '0' && s[at] <= '9')
            return s[at] - '0';
        return -1;
    }
    // A full-width digit is the three bytes EF BC 90 to EF BC 99, and all three must lie inside
    // the string.
    if (at + 2 < s.size() && static_cast<unsigned char>(s[at]) == 0xEF && static_cast<unsigned char>(s[at + 1]) == 0xBC) {
        const unsigned char last = static_cast<unsigned char>(s[at + 2]);
        if (last >= 0x90 && last <= 0x99)
            return last - 0x90;
    }
    return -1;
}

// The run of the form starting at offset; none when it overflows.
std::optional<KolvaNameNumber> s_readRun(std::string_view s, size_t at, KolvaDigitForm form)
{
    const size_t width = form == KolvaDigitForm::Ascii ? 1 : 3;
    KolvaNameNumber n;
    n.begin = at;
    n.form = form;
    size_t p = at;
    for (int d; (d = s_digitAt(s, p, form)) >= 0; p += width) {
        // Stops before value * 10 + d could pass 64 bits, so an over-long run yields nothing
        // instead of a wrapped value.
        if (n.value > (kMax - static_cast<uint64_t>(d)) / 10)
            return std::nullopt;
        n.value = n.value * 10 + static_cast<uint64_t>(d);
        ++n.digits;
    }
    n.end = p;
    return n;
}

} // namespace

std::optional<KolvaNameNumber> s_findNameNumber(std::string_view name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        // ASCII is tried first at each byte; an overflowing run falls through to the next byte, so
        // a shorter tail of that same run can still be returned.
        for (const KolvaDigitForm form : {KolvaDigitForm::Ascii, KolvaDigitForm::FullWidth}) {
            if (s_digitAt(name, i, form) < 0)
                continue;
            if (std::optional<KolvaNameNumber> run = s_readRun(name, i, form))
                return run;
        }
    }
    return std::nullopt;
}

std::string s_replaceNameNumber(std::string_view name, const KolvaNameNumber& number, uint64_t value)
{
    std::string digits = std::to_string(value);
    // Run "07" with value 8 gives "08"; 99 counted on to 100 simply grows.
    if (digits.size() < number.digits)
        digits.insert(0, number.digits - digits.size(), '0');
    std::string out(name.substr(0, std::min(number.begin, name.size())));
    for (const char c : digits) {
        if (number.form == KolvaDigitForm::Ascii) {
            out += c;
        } else {
            out += static_cast<char>(0xEF);
            out += static_cast<char>(0xBC);
            // Each ASCII digit becomes EF BC (0x90 + digit), so "第０９話" with 10 becomes "第１０話".
            out += static_cast<char>(0x90 + (c - '0'));
        }
    }
    if (number.end < name.size())
        out.append(name.substr(number.end));
    return out;
}

std::string s_newManuscriptName(const KolvaOutlineState* outline, uint32_t parentIndex, uint32_t position)
{
    if (!outline || parentIndex == kNoNodeIndex)
        return "第1話";
    const KolvaOutlineNode parent = outline->getNode(parentIndex);
    const std::vector<uint32_t>& children = parent.children();
    // Walks back from the slot before position, clamped to the child count; other kinds and
    // unnumbered names are skipped, so the nearest numbered manuscript wins.
    for (size_t k = std::min<size_t>(position, children.size()); k > 0; --k) {
        const KolvaOutlineNode child = outline->getNode(children[k - 1]);
        if (child.kind() != KolvaNodeKind::Manuscript)
            continue;
        const std::optional<KolvaNameNumber> number = s_findNameNumber(child.name());
        if (!number)
            continue;
        return number->value < kMax ? s_replaceNameNumber(child.name(), *number, number->value + 1) : child.name().str();
    }
    const uint32_t root = outline->findAncestorOfKind(parentIndex, KolvaNodeKind::ManuscriptsRoot);
    if (root == kNoNodeIndex)
        return "第1話";
    const uint64_t count = outline->nodeMetrics(root).manuscriptCount;
    // With 5 manuscripts under the root the name is "第6話".
    return "第" + std::to_string(count < kMax ? count + 1 : count) + "話";
}
