// The reading half of the Narou-notation importer: collecting a folder, strict UTF-8
// reading, and parsing the notation into a work (the header of KolvaNarouTextImporter.h
// describes the notation).
#include "io/import/KolvaNarouTextImporter.h"

#include "core/KolvaErrors.h"
#include "io/import/KolvaImportFolderWalk.h"
#include "io/import/KolvaImportText.h"
#include "io/import/KolvaNaturalOrder.h"
#include "platform/KolvaUnicode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Header lines are recognised by these brackets at both ends of the line. The lengths come from
// size(), so no byte count is hard-coded below.
constexpr std::string_view kOpenBracket = "【";
constexpr std::string_view kCloseBracket = "】";
// Compared against whole lines by s_cutAtDisclaimer. The line has to stand alone to match.
constexpr std::string_view kDisclaimer = "【免責事項】";
constexpr const char* kUtf8Message = "なろう形式テキストファイルはUTF-8として読み込める必要があります。";

// Only these labels open sections in the header part of a file. Any other bracketed line there
// stays as content of the section above it.
constexpr std::array<std::string_view, 21> kWorkLabels = {
    "ユーザ情報", "Nコード",   "タイトル",   "作者名",         "種別",           "完結設定",     "年齢制限",
    "ジャンル",   "作品に含まれる要素", "キーワード", "あらすじ", "掲載エピソード数", "掲載日時",     "初回掲載日時",
    "最終掲載日時", "感想受付", "レビュー受付", "評価受付",       "開示設定",       "評価",         "収益情報",
};
// These episode sections are not mapped onto fields and end up in extraSections. Because
// s_isEpisodeLabel accepts them too, one of them in a file without separators ends the header
// part.
constexpr std::array<std::string_view, 4> kExtraLabels = {"前書き", "後書き", "フリーメモ", "リアクション"};

bool s_isWorkLabel(std::string_view label)
{
    return std::find(kWorkLabels.begin(), kWorkLabels.end(), label) != kWorkLabels.end();
}

bool s_isExtraLabel(std::string_view label)
{
    return std::find(kExtraLabels.begin(), kExtraLabels.end(), label) != kExtraLabels.end();
}

// "第1章", "第三章": more than six bytes, "第" first and "章" last.
bool s_isChapterLabel(std::string_view label)
{
    // "第章" alone is exactly six bytes (two three-byte UTF-8 characters) and is rejected, so at
    // least one character must stand between.
    return label.size() > 6 && label.starts_with("第") && label.ends_with("章");
}

bool s_isEpisodeLabel(std::string_view label)
{
    // Besides splitting an episode into sections, this also decides where the header part ends
    // when a file has no separator lines.
    return label == "エピソードタイトル" || label == "本文" || s_isExtraLabel(label) || s_isChapterLabel(label);
}

// The label of a header line, or nothing for any other line.
std::optional<std::string_view> s_headerLabel(std::string_view line)
{
    // The size check rejects lines too short to hold both brackets, so the length given to substr
    // cannot wrap. "【】" itself passes and yields an empty label.
    if (line.size() < kOpenBracket.size() + kCloseBracket.size() || !line.starts_with(kOpenBracket) ||
        !line.ends_with(kCloseBracket))
        return std::nullopt;
    return line.substr(kOpenBracket.size(), line.size() - kOpenBracket.size() - kCloseBracket.size());
}

// "-"+ " "* "エピソード" digits "開始" " "* "-"+, the number fitting 64 bits.
bool s_isSeparatorLine(std::string_view line)
{
    size_t pos = 0;
    // Returns how many c were skipped, so a required run is checked as nonzero and an optional run
    // is simply ignored.
    auto skipRun = [&](char c) {
        const size_t start = pos;
        while (pos < line.size() && line[pos] == c)
            ++pos;
        return pos - start;
    };
    // Moves pos only on a match, so a failed match leaves the position unchanged.
    auto skipText = [&](std::string_view text) {
        if (line.substr(pos).starts_with(text)) {
            pos += text.size();
            return true;
        }
        return false;
    };
    if (skipRun('-') == 0)
        return false;
    skipRun(' ');
    if (!skipText("エピソード"))
        return false;
    uint64_t number = 0;
    size_t digits = 0;
    // Example: "--- エピソード12開始 ---" matches. "---エピソード開始---" fails for want of digits, and text
    // after the closing dashes fails the final pos check.
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos, ++digits) {
        const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
        // Rejects a digit that would push number past UINT64_MAX, so an over-long number makes the
        // line ordinary text. The value itself is not kept.
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    if (digits == 0 || !skipText("開始"))
        return false;
    skipRun(' ');
    if (skipRun('-') == 0)
        return false;
    return pos == line.size();
}

// Opens a section at every header line whose label passes; lines before the first opening
// line are dropped, and a section's last content line goes when it is empty.
template <class IsLabel>
std::vector<KolvaNarouSection> s_buildSections(std::span<const std::string> lines, IsLabel isLabel)
{
    std::vector<KolvaNarouSection> sections;
    // Drops only one trailing empty line, typically the blank line before the next header.
    auto close = [&] {
        if (!sections.empty() && !sections.back().lines.empty() && sections.back().lines.back().empty())
            sections.back().lines.pop_back();
    };
    for (const std::string& line : lines) {
        const std::optional<std::string_view> label = s_headerLabel(line);
        // A bracketed line whose label isLabel rejects stays as ordinary content. For example, a
        // 【タイトル】 line inside an episode becomes part of the body.
        if (label && isLabel(*label)) {
            close();
            sections.push_back({std::string(*label), {}});
            continue;
        }
        // Lines before the first accepted header have no section to join and are discarded.
        if (!sections.empty())
            sections.back().lines.push_back(line);
    }
    close();
    return sections;
}

// The lines up to the disclaimer line.
void s_cutAtDisclaimer(std::vector<std::string>& lines)
{
    // With no disclaimer line, find returns end and erase removes nothing.
    const auto it = std::find(lines.begin(), lines.end(), kDisclaimer);
    lines.erase(it, lines.end());
}

// Only ASCII digits, at most 64 bits.
bool s_parseCount(std::string_view text, uint64_t& out)
{
    // Only ASCII digits pass: a sign, a space or a full-width digit makes the parse fail.
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Example: value 1844674407370955161 with digit 6 fails, since (UINT64_MAX-6)/10 is
        // 1844674407370955160. Digit 5 passes and gives exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Bytes at or above 0x80 are left alone, so the multi-byte UTF-8 parts of a name are unchanged.
std::string s_lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool s_endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix)
{
    // Only the tail is lowered, so suffix must be passed in lower case.
    return text.size() >= suffix.size() && s_lowerAscii(std::string(text.substr(text.size() - suffix.size()))) == suffix;
}

void s_collect(KolvaImportFolderWalk& walk, const std::filesystem::path& folder, KolvaNarouTextFileSet& set)
{
    // When the walk declines a folder, nothing below it is collected.
    if (!walk.enter(folder))
        return;
    // The listing order does not matter here; collectTextFiles sorts afterwards.
    for (const KolvaImportFolderEntry& entry : KolvaImportFolderWalk::list(folder)) {
        if (entry.isFolder) {
            s_collect(walk, entry.path, set);
            continue;
        }
        if (!s_endsWithIgnoringAsciiCase(entry.name, ".txt"))
            continue;
        const std::string path = entry.path.string();
        KolvaNarouTextFile file{entry.path, {}, entry.createdAt, entry.updatedAt};
        size_t impressionSuffix = 0;
        // The double-underscore suffix is tested first because it also ends with
        // "_impression.txt". Testing the other order would give "a__impression.txt" the key "a_"
        // instead of "a".
        if (s_endsWithIgnoringAsciiCase(path, "__impression.txt"))
            impressionSuffix = std::string_view("__impression.txt").size();
        else if (s_endsWithIgnoringAsciiCase(path, "_impression.txt"))
            impressionSuffix = std::string_view("_impression.txt").size();
        if (impressionSuffix != 0) {
            // The key is the full path minus the suffix, lowered. "Story_Impression.txt" therefore
            // gets the same key as "Story.txt" at the lines below, which is how impressions pair
            // with their text file.
            file.key = s_lowerAscii(path.substr(0, path.size() - impressionSuffix));
            std::vector<KolvaNarouTextFile>& impressions = set.impressionsByKey[file.key];
            impressions.push_back(std::move(file));
            continue;
        }
        // Cutting four bytes removes the ".txt" checked by name above.
        file.key = s_lowerAscii(path.substr(0, path.size() - 4));
        set.files.push_back(std::move(file));
    }
}

// Sorts by the natural order of the paths, each path converted once.
void s_sortNatural(std::vector<KolvaNarouTextFile>& files)
{
    // Each path is converted to UTF-16 once, instead of once per comparison.
    std::vector<std::pair<std::u16string, KolvaNarouTextFile>> keyed;
    keyed.reserve(files.size());
    for (KolvaNarouTextFile& file : files)
        keyed.emplace_back(s_u8ToWString(file.path.string()), std::move(file));
    // std::sort is not stable, but the comparison falls back to plain code units, so only
    // identical paths can tie.
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return s_compareNatural(a.first, b.first); });
    files.clear();
    for (auto& [key, file] : keyed)
        files.push_back(std::move(file));
}

} // namespace

KolvaNarouTextFileSet KolvaNarouTextImporter::collectTextFiles(const std::filesystem::path& folder)
{
    KolvaImportFolderWalk::requireFolder(folder);
    KolvaNarouTextFileSet set;
    KolvaImportFolderWalk walk;
    s_collect(walk, folder, set);
    s_sortNatural(set.files);
    // Each impression list is sorted on its own; the map's key order is left as it is.
    for (auto& [key, impressions] : set.impressionsByKey)
        s_sortNatural(impressions);
    return set;
}

std::string KolvaNarouTextImporter::readUtf8File(const KolvaNarouTextFile& file)
{
    return s_readStrictUtf8File(file.path, kUtf8Message);
}

std::vector<std::string> KolvaNarouTextImporter::splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Empty text gives no lines, and a final newline adds no empty line. Example: "a\r\nb\n" gives
    // "a", "b", while "a\n\n" gives "a", "".
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only one carriage return is removed, which turns CRLF endings into plain lines.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string KolvaNarouTextImporter::firstNonEmptyLine(std::span<const std::string> lines, const char* message)
{
    // The line is returned as it is, so a line of spaces counts as non-empty.
    for (const std::string& line : lines) {
        if (!line.empty())
            return line;
    }
    s_throwRuntimeError(message);
}

std::string KolvaNarouTextImporter::textValue(std::span<const std::string> lines)
{
    // Drops a single trailing empty line and joins the rest with '\n'. Example: {"a", "", "b", ""}
    // gives "a\n\nb".
    if (!lines.empty() && lines.back().empty())
        lines = lines.first(lines.size() - 1);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text += lines[i];
    }
    return text;
}

KolvaNarouEpisode KolvaNarouTextImporter::parseEpisode(std::span<const std::string> lines,
                                                      const std::optional<std::string>& fallbackTitle)
{
    KolvaNarouEpisode episode;
    bool titleSeen = false;
    bool bodySeen = false;
    // A repeated chapter, title or body label overwrites the earlier value, so the last one wins.
    // Extra sections are moved out of the temporary vector in file order.
    for (KolvaNarouSection& section : s_buildSections(lines, s_isEpisodeLabel)) {
        if (s_isChapterLabel(section.label)) {
            episode.chapterName = firstNonEmptyLine(section.lines, "章名が空です。");
        } else if (section.label == "エピソードタイトル") {
            episode.title = firstNonEmptyLine(section.lines, "エピソードタイトルが空です。");
            titleSeen = true;
        } else if (section.label == "本文") {
            episode.body = textValue(section.lines);
            bodySeen = true;
        } else {
            episode.extraSections.push_back(std::move(section));
        }
    }
    // parseText passes the work title only for a file without separators. Separated episodes get
    // none and must carry their own title section.
    if (!titleSeen) {
        if (!fallbackTitle)
            s_throwRuntimeError("エピソードタイトルがありません。");
        episode.title = *fallbackTitle;
    }
    // A 本文 section counts even when it is empty, giving an empty body.
    if (!bodySeen)
        s_throwRuntimeError("本文がありません。");
    return episode;
}

KolvaNarouWork KolvaNarouTextImporter::parseText(std::string_view text)
{
    std::vector<std::string> lines = splitLines(text);
    // The cut comes first, so separators and sections after the disclaimer never count.
    s_cutAtDisclaimer(lines);
    const std::span<const std::string> all(lines);

    std::vector<size_t> separators;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (s_isSeparatorLine(lines[i]))
            separators.push_back(i);
    }
    // headerEnd is the index of the first line that no longer belongs to the header part.
    size_t headerEnd = 0;
    if (separators.empty()) {
        // Without separators, the header ends at the first bracketed line with an episode label,
        // such as 【本文】 or 【第1章】. A file with neither is rejected.
        const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            const std::optional<std::string_view> label = s_headerLabel(line);
            return label && s_isEpisodeLabel(*label);
        });
        if (first == lines.end())
            s_throwRuntimeError("本文がありません。");
        headerEnd = static_cast<size_t>(first - lines.begin());
    } else {
        headerEnd = separators.front();
    }

    KolvaNarouWork work;
    // The separator or episode header line at headerEnd is excluded, so it can never become header
    // content.
    const std::vector<KolvaNarouSection> header = s_buildSections(all.first(headerEnd), s_isWorkLabel);
    const auto titleSection =
        std::find_if(header.begin(), header.end(), [](const KolvaNarouSection& s) { return s.label == "タイトル"; });
    if (titleSection == header.end())
        s_throwRuntimeError("タイトルがありません。");
    // If 【タイトル】 appears twice, the first section supplies the title.
    work.title = firstNonEmptyLine(titleSection->lines, "タイトルが空です。");

    // metaText rebuilds every header section as its bracketed label followed by its lines, with
    // sections joined by '\n'. Trailing blank lines dropped by s_buildSections are not restored.
    for (const KolvaNarouSection& section : header) {
        if (!work.metaText.empty())
            work.metaText.push_back('\n');
        work.metaText += "【" + section.label + "】";
        for (const std::string& line : section.lines)
            work.metaText += "\n" + line;
    }

    if (separators.empty()) {
        // The single episode starts at the first episode header line and runs to the end of the
        // cut lines.
        work.episodes.push_back(parseEpisode(all.subspan(headerEnd), work.title));
    } else {
        for (size_t k = 0; k < separators.size(); ++k) {
            // begin skips the separator line itself. The last episode runs to the end of the lines
            // left after the disclaimer cut.
            const size_t begin = separators[k] + 1;
            const size_t end = k + 1 < separators.size() ? separators[k + 1] : lines.size();
            work.episodes.push_back(parseEpisode(all.subspan(begin, end - begin), std::nullopt));
        }
    }

    const auto countSection = std::find_if(header.begin(), header.end(),
                                           [](const KolvaNarouSection& s) { return s.label == "掲載エピソード数"; });
    // The count is checked only when its section exists. Example: a count of 3 with two separators
    // throws.
    if (countSection != header.end()) {
        const std::string value = firstNonEmptyLine(countSection->lines, "掲載エピソード数が空です。");
        uint64_t count = 0;
        if (!s_parseCount(value, count))
            s_throwRuntimeError("掲載エピソード数が数値ではありません。");
        if (count != work.episodes.size())
            s_throwRuntimeError("掲載エピソード数と実際のエピソード数が一致しません。");
    }
    return work;
}
