// Font candidate lists and their resolution against the installed families.
#include "KolvaUiFonts.h"

#include <QFontDatabase>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <set>

namespace {

bool s_isInstalled(const std::string& family)
{
    return QFontDatabase::hasFamily(QString::fromStdString(family));
}

// Case-insensitive order over ASCII letters only (the locale never decides an order).
char s_asciiLower(char c)
{
    // Only A–Z are folded. Other bytes, including each byte of a UTF-8 sequence, compare by their
    // unsigned value.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool s_lessIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    // Example: "arial" sorts before "Bitstream", whereas a plain byte comparison would put
    // uppercase 'B' first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(s_asciiLower(x)) < static_cast<unsigned char>(s_asciiLower(y));
    });
}

} // namespace

const std::vector<std::string>& s_uiFontCandidates()
{
    // The list is a function-local static, built once with thread-safe initialisation. Its order
    // is the preference order.
    static const std::vector<std::string> candidates = {"BIZ UDPGothic", "Yu Gothic UI", "Yu Gothic", "MS PGothic",
                                                        "Noto Sans CJK JP"};
    return candidates;
}

const std::vector<std::string>& s_minchoFontCandidates()
{
    static const std::vector<std::string> candidates = {"BIZ UDPMincho", "Yu Mincho", "MS PMincho",
                                                        "Noto Serif CJK JP"};
    return candidates;
}

const std::vector<std::string>& s_fixedGothicFontCandidates()
{
    static const std::vector<std::string> candidates = {"BIZ UDGothic", "UDEV Gothic 35JPDOC", "MS Gothic",
                                                        "Noto Sans Mono CJK JP"};
    return candidates;
}

const std::vector<std::string>& s_fixedMinchoFontCandidates()
{
    static const std::vector<std::string> candidates = {"BIZ UDMincho", "Yu Mincho", "MS Mincho",
                                                        "Noto Serif CJK JP"};
    return candidates;
}

std::string s_firstInstalledFamily(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates) {
        if (s_isInstalled(candidate))
            return candidate;
    }
    // An empty list gives an empty string. When none is installed, the first candidate comes back
    // anyway, for example "BIZ UDPGothic" for the UI list.
    return candidates.empty() ? std::string() : candidates.front();
}

KolvaResolvedUiFonts s_resolveUiFonts()
{
    // The four lists resolve independently, so two fields may hold the same family. "Yu Mincho"
    // and "Noto Serif CJK JP" appear in both Mincho lists.
    KolvaResolvedUiFonts fonts;
    fonts.uiFamily = s_firstInstalledFamily(s_uiFontCandidates());
    fonts.minchoFamily = s_firstInstalledFamily(s_minchoFontCandidates());
    fonts.fixedGothicFamily = s_firstInstalledFamily(s_fixedGothicFontCandidates());
    fonts.fixedMinchoFamily = s_firstInstalledFamily(s_fixedMinchoFontCandidates());
    return fonts;
}

bool s_isFontPresetName(const std::string& preset)
{
    // An empty preset counts as a valid name.
    return preset.empty() || preset == "default" || preset == "gothic" || preset == "mincho" ||
           preset == "mono-gothic" || preset == "mono-mincho" || preset == "custom";
}

std::vector<std::string> s_listFontFamilies()
{
    std::vector<std::string> families;
    std::set<std::string> seen;
    for (const QString& family : QFontDatabase::families()) {
        std::string name = family.toStdString();
        // The seen set drops repeated and empty names, so each family appears once.
        if (name.empty() || !seen.insert(name).second)
            continue;
        families.push_back(std::move(name));
    }
    // The stable sort keeps the database's order among names that differ only in ASCII case, such
    // as "Foo" and "foo".
    std::stable_sort(families.begin(), families.end(), s_lessIgnoringAsciiCase);
    return families;
}
