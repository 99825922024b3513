// The Markdown folder importer (the header describes the tree and the front matter).
#include "io/import/KolvaMarkdownImporter.h"

#include "core/KolvaErrors.h"
#include "io/import/KolvaImportBulk.h"
#include "io/import/KolvaImportFolderWalk.h"
#include "io/import/KolvaImportText.h"
#include "io/import/KolvaLocalCalendar.h"
#include "io/import/KolvaNaturalOrder.h"
#include "model/outline/IProgress.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>

namespace {

bool s_isMarkdownName(std::string_view name)
{
    // The last three bytes are compared case-insensitively, so "a.MD" passes. A name of just ".md"
    // also passes and yields a node with an empty name.
    if (name.size() < 3)
        return false;
    const std::string_view suffix = name.substr(name.size() - 3);
    return suffix[0] == '.' && (suffix[1] == 'm' || suffix[1] == 'M') && (suffix[2] == 'd' || suffix[2] == 'D');
}

void s_sortSiblings(std::vector<KolvaMarkdownImportEntry>& entries)
{
    // Each name's key is computed once into a pair instead of in every comparison.
    std::vector<std::pair<std::u16string, KolvaMarkdownImportEntry>> keyed;
    keyed.reserve(entries.size());
    for (KolvaMarkdownImportEntry& entry : entries)
        keyed.emplace_back(s_u8ToWString(entry.name), std::move(entry));
    // Names equal under the natural order put a file before a folder.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (s_compareNaturalRoman(a.first, b.first))
            return true;
        if (s_compareNaturalRoman(b.first, a.first))
            return false;
        return !a.second.isFolder && b.second.isFolder;
    });
    entries.clear();
    for (auto& [key, entry] : keyed)
        entries.push_back(std::move(entry));
}

// One line from pos: its text and the offset after its line end (CR, LF or CR LF).
std::string_view s_nextLine(std::string_view text, size_t& pos, bool& ended)
{
    // Example: "a\r\nb" gives "a" with pos 3 and ended true, then "b" with pos 4 and ended false.
    // A lone CR also ends a line.
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
        const std::string_view line = text.substr(pos);
        pos = text.size();
        ended = false;
        return line;
    }
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n')
        ++pos;
    ended = true;
    return line;
}

// 1 or 2 ASCII digits at pos (greedy).
bool s_readDigits(std::string_view text, size_t& pos, size_t minDigits, size_t maxDigits, int& out)
{
    size_t count = 0;
    int value = 0;
    // Reading stops at the first non-digit or after maxDigits. Fewer than minDigits fails and
    // leaves out unchanged, though pos has already moved.
    while (pos < text.size() && count < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++count;
    }
    if (count < minDigits)
        return false;
    out = value;
    return true;
}

bool s_isDateSeparator(std::string_view text, size_t pos)
{
    // Either separator is accepted at each place, so "2024/01-05" reads as a date.
    return pos < text.size() && (text[pos] == '-' || text[pos] == '/');
}

} // namespace

std::string_view s_trimAsciiSpace(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::string s_unquoteFrontMatterValue(std::string_view value)
{
    value = s_trimAsciiSpace(value);
    // Only one pair of matching outer quotes is removed, and the inside is kept as written; a
    // value such as 'x" keeps both quotes.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\'')))
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

std::string KolvaMarkdownImporter::folderDisplayName(const std::filesystem::path& folder)
{
    std::string text = folder.string();
    // Trailing separators are dropped first, so "/notes/" gives "notes". A path of only separators
    // leaves no name, and the fixed default is used.
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    const size_t slash = text.find_last_of("/\\");
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    return name.empty() ? "Markdownフォルダ" : s_fileNameToU8(name);
}

void KolvaMarkdownImporter::_scan(KolvaImportFolderWalk& walk, std::string& path, KolvaMarkdownImportEntry& folder)
{
    // A folder the walk refuses (a link into the tree, entered before, gone) gets no children, and
    // the caller then drops it as empty.
    if (!walk.enter(path))
        return;
    std::vector<KolvaImportFolderEntry> items = KolvaImportFolderWalk::list(path);
    // A level keeps its folders' names, not their paths: the one path of the walk grows on
    // the way down and shrinks on the way back, so a deep tree costs its depth, not its
    // depth squared.
    for (KolvaImportFolderEntry& item : items) {
        if (item.isFolder)
            item.path = std::filesystem::path();
    }
    for (KolvaImportFolderEntry& item : items) {
        if (item.isFolder) {
            // Folders of this name are skipped at every level, not only at the top.
            if (item.name == ".obsidian")
                continue;
            KolvaMarkdownImportEntry child{{}, s_fileNameToU8(item.name), true, item.createdAt, item.updatedAt, {}};
            // The path is extended for the recursion and cut back to its saved length afterwards,
            // so the next sibling starts from this folder's path again.
            const size_t length = path.size();
            if (!path.empty() && path.back() != '/')
                path += '/';
            path += item.name;
            _scan(walk, path, child);
            path.resize(length);
            // A folder with no Markdown file anywhere below it is left out.
            if (!child.children.empty())
                folder.children.push_back(std::move(child));
            continue;
        }
        if (!s_isMarkdownName(item.name))
            continue;
        // The node name is the file name without its three-byte suffix; the file keeps its listed
        // path for reading later.
        folder.children.push_back({std::move(item.path), s_fileNameToU8(item.name.substr(0, item.name.size() - 3)),
                                   false, item.createdAt, item.updatedAt, {}});
    }
    // Sorting runs after filtering, over files and folders together.
    s_sortSiblings(folder.children);
}

KolvaMarkdownImportEntry KolvaMarkdownImporter::scanFolder(const std::filesystem::path& folder)
{
    // requireFolder throws before any walk when the path is not a folder.
    const KolvaImportFolderEntry self = KolvaImportFolderWalk::requireFolder(folder);
    KolvaImportFolderWalk walk;
    // The chosen folder is an entry of its own, so the import root gets one child named after it
    // even when no file was found.
    KolvaMarkdownImportEntry tree{folder, folderDisplayName(folder), true, self.createdAt, self.updatedAt, {}};
    std::string path = folder.string();
    _scan(walk, path, tree);
    return tree;
}

uint64_t KolvaMarkdownImporter::countFiles(const KolvaMarkdownImportEntry& entry)
{
    // Only files count; a folder counts the files below it. This matches the one progress step
    // _createNodes makes per file.
    if (!entry.isFolder)
        return 1;
    uint64_t count = 0;
    for (const KolvaMarkdownImportEntry& child : entry.children)
        count += countFiles(child);
    return count;
}

uint64_t KolvaMarkdownImporter::countEntries(const KolvaMarkdownImportEntry& entry)
{
    // Counts the entry itself, so folders and the top are included.
    uint64_t count = 1;
    for (const KolvaMarkdownImportEntry& child : entry.children)
        count += countEntries(child);
    return count;
}

std::string KolvaMarkdownImporter::readUtf8File(const std::filesystem::path& path)
{
    return s_readStrictUtf8File(path, "MarkdownファイルはUTF-8として読み込める必要があります。");
}

KolvaMarkdownFrontMatter KolvaMarkdownImporter::parseFrontMatter(std::string_view text)
{
    KolvaMarkdownFrontMatter frontMatter;
    size_t pos = 0;
    bool ended = false;
    // Front matter must start on the very first line with "---" followed by a line break; a file
    // that is only "---" has none.
    if (s_trimAsciiSpace(s_nextLine(text, pos, ended)) != "---" || !ended)
        return frontMatter;
    std::unordered_map<std::string, std::string> fields;
    while (pos < text.size()) {
        const std::string_view line = s_nextLine(text, pos, ended);
        // The closing line needs no break after it; bodyOffset is then the end of the text and the
        // body is empty.
        if (s_trimAsciiSpace(line) == "---") {
            frontMatter.found = true;
            frontMatter.bodyOffset = pos;
            frontMatter.fields = std::move(fields);
            return frontMatter;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // The key ends at the first colon, so "time: 10:30" gives key "time" and value "10:30". A
        // later line with the same key replaces the earlier value.
        const std::string key(s_trimAsciiSpace(line.substr(0, colon)));
        if (key.empty())
            continue;
        fields[key] = s_unquoteFrontMatterValue(line.substr(colon + 1));
    }
    // Without a closing line the collected fields are dropped and found stays false.
    return frontMatter;
}

int64_t KolvaMarkdownImporter::parseFrontMatterDate(std::string_view value)
{
    const std::string text = s_unquoteFrontMatterValue(value);
    const std::string_view v = text;
    // Leading whitespace is skipped; anything after the date and the optional time is not
    // examined.
    size_t pos = v.find_first_not_of(" \t\n\v\f\r");
    if (pos == std::string_view::npos)
        return 0;
    KolvaCalendarFields f;
    // The year needs exactly four digits, month and day one or two. Example: "2024-3-7 9:05" gives
    // 2024-03-07 09:05:00; "2024-123" fails because month reads 12 and then '3' is no separator.
    if (!s_readDigits(v, pos, 4, 4, f.year) || !s_isDateSeparator(v, pos++) || !s_readDigits(v, pos, 1, 2, f.month) ||
        !s_isDateSeparator(v, pos++) || !s_readDigits(v, pos, 1, 2, f.day))
        return 0;
    // The optional time: taken only when it is whole, as an optional group of a pattern is.
    if (pos < v.size() && (v[pos] == ' ' || v[pos] == 'T')) {
        size_t at = pos + 1;
        int hour = 0;
        int minute = 0;
        // Hour and minute are set only together, so "2024-03-07T10" stays at midnight. Seconds are
        // optional beyond that.
        if (s_readDigits(v, at, 1, 2, hour) && at < v.size() && v[at] == ':' && s_readDigits(v, ++at, 1, 2, minute)) {
            f.hour = hour;
            f.minute = minute;
            int second = 0;
            if (at < v.size() && v[at] == ':' && s_readDigits(v, ++at, 1, 2, second))
                f.second = second;
        }
    }
    int64_t fileTime = 0;
    // A date the calendar check refuses, such as 2023-02-29, gives 0, the same as no date.
    return s_localCalendarToFileTime(f, fileTime) ? fileTime : 0;
}

int64_t KolvaMarkdownImporter::frontMatterDate(const KolvaMarkdownFrontMatter& frontMatter, const std::string& key)
{
    // An empty key in the options means this time is not taken from front matter.
    if (key.empty())
        return 0;
    const auto it = frontMatter.fields.find(key);
    return it == frontMatter.fields.end() ? 0 : parseFrontMatterDate(it->second);
}

uint32_t KolvaMarkdownImporter::_createNodes(KolvaWorkspaceSession& session, uint32_t parent,
                                             const KolvaMarkdownImportEntry& entry,
                                             const KolvaMarkdownImportOptions& options, IProgress* progress,
                                             uint64_t& done)
{
    const GUID nodeId = s_newGuid();
    // Each entry, folder or file, becomes a new Generic node with a fresh id, appended last under
    // parent, so the sorted order carries over.
    const uint32_t node =
        session.appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, nodeId, false,
                                                         entry.name));
    if (entry.isFolder) {
        // A folder node holds no text; only its file-system times are recorded.
        session.setDocumentTimestamps(nodeId, entry.createdAt, entry.updatedAt);
        for (const KolvaMarkdownImportEntry& child : entry.children)
            _createNodes(session, node, child, options, progress, done);
        // The folder node is collapsed once its children are in place.
        session.setExpanded(node, false);
        return node;
    }
    // A file that is not strict UTF-8 throws here and ends the whole import; the open bulk then
    // rolls back everything made so far.
    const std::string text = readUtf8File(entry.path);
    const KolvaMarkdownFrontMatter frontMatter = parseFrontMatter(text);
    // The block is cut off only when the option is set and the front matter is closed; otherwise
    // the stored body is the whole file.
    const std::string body =
        options.removeFrontMatter && frontMatter.found ? text.substr(frontMatter.bodyOffset) : text;
    // 0 marks an unset write time, whether the key is missing, empty or its date unreadable.
    const int64_t writeBeginAt = frontMatterDate(frontMatter, options.writeBeginAtFrontMatterKey);
    const int64_t writeEndAt = frontMatterDate(frontMatter, options.writeEndAtFrontMatterKey);
    // The character count is taken on the UTF-16 form of the stored body, so removed front matter
    // is not counted.
    const uint64_t count = s_countManuscriptChars(s_u8ToWString(body));
    session.saveImportedDocument(nodeId, body, count, entry.createdAt, entry.updatedAt, writeBeginAt, writeEndAt);
    if (progress)
        progress->setProgress(++done);
    return node;
}

void KolvaMarkdownImporter::importFolder(KolvaWorkspaceSession* session, const std::filesystem::path& folder,
                                         const KolvaMarkdownImportOptions& options, IProgress* progress)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    if (progress)
        progress->setDescription("Markdownファイルを収集中...");
    // The scan runs before the bulk begins, so a scan failure ends the import before anything is
    // added to the outline.
    const KolvaMarkdownImportEntry tree = scanFolder(folder);
    if (progress) {
        progress->setMaximum(countFiles(tree));
        progress->setDescription("文書を保存しています...");
    }
    // From here, an exception before commit leaves the bulk to roll back at destruction, the
    // import root included.
    KolvaImportBulk bulk(*session);
    const uint32_t root = bulk.appendImportRoot();
    uint64_t done = 0;
    _createNodes(*session, root, tree, options, progress, done);
    // The import root is collapsed only after every node is in it.
    session->setExpanded(root, false);
    bulk.commit();
}
