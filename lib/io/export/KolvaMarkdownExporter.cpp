// The Markdown export pass, its names and its file helpers; the format is in the header.
#include "io/export/KolvaMarkdownExporter.h"

#include "core/KolvaAtomicFile.h"
#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaMediaExtension.h"
#include "io/export/KolvaExportTreeSnapshot.h"
#include "model/outline/IProgress.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The highest " n" suffix that makeUniqueName and makeUniqueEntry try. With n = 0 meaning no
// suffix, each of them tests 100000 candidates before it gives up and raises.
constexpr uint32_t kMaxUniqueSuffix = 99999;
// A file name holds at most 255 bytes; the longest suffix " 99999" and ".md" must still fit.
constexpr size_t kMaxNameBytes = 255;
// 255 − 6 (for " 99999") − 3 (for ".md") leaves 246 bytes for a sanitized base name, so even the
// longest suffixed Markdown file name stays within 255 bytes.
constexpr size_t kMaxBaseNameBytes = kMaxNameBytes - 6 - 3;

// The head that s_rethrowUnderHead puts over every failure leaving exportNodes.
constexpr const char* kExportFailedText = "Markdownエクスポートに失敗しました。";
// The message for a file that fails to open, write or commit. The errno text becomes its cause.
constexpr const char* kWriteFailedText = "ファイル書き込みに失敗しました。";

[[noreturn]] void s_throwErrno(int err, int line)
{
    // Raises a system failure for the errno value. It carries this source file and the caller's
    // line for the diagnostic text.
    s_throwErrnoWin32Failure(err, __FILE__, line);
}

// A document or asset file that could not be written: the exporter's own text with the
// system's message as its cause.
[[noreturn]] void s_throwWriteFailure(int err, int line)
{
    s_throwErrnoWithCause(kWriteFailedText, err, __FILE__, line);
}

[[noreturn]] void s_throwFileInTheWay()
{
    // Raised wherever something other than a folder occupies a path that must be a folder:
    // s_folderExists, removeFolderTree and the chosen export folder.
    s_throwRuntimeError("同名のファイルが存在するため、フォルダーを作成できません。");
}

// Whether a folder already stands at the path (stat, or lstat when links are not
// followed): false when nothing is there; a file or other entry in the way raises.
bool s_folderExists(const fs::path& path, bool followLinks)
{
    struct stat st {};
    // With followLinks false, a symlink to a folder is seen as the link itself. S_ISDIR then
    // fails, and it raises as a file in the way.
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc == 0) {
        if (!S_ISDIR(st.st_mode))
            s_throwFileInTheWay();
        return true;
    }
    // Any failure other than absence, such as EACCES or ENOTDIR, is raised rather than reported as
    // "no folder".
    if (errno != ENOENT)
        s_throwErrno(errno, __LINE__);
    return false;
}

bool s_isBlank(char c)
{
    // The six ASCII whitespace characters of isspace in the C locale, tested without consulting a
    // locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool s_isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The position right after "<img" … ">" of an image tag at `at` ("<img" there), with the
// src value, or npos. The tag is what the editor writes: <img src="ID"> with an optional
// width="Npx" and blanks before ">".
size_t s_matchImageTag(std::string_view text, size_t at, std::string_view& src)
{
    // `at` points at "<img", so p starts just after it. At least one blank must follow, which
    // rejects text such as "<imgx".
    size_t p = at + 4;
    size_t blanks = p;
    while (p < text.size() && s_isBlank(text[p]))
        ++p;
    if (p == blanks)
        return std::string_view::npos;
    constexpr std::string_view kSrc = "src=\"";
    if (text.substr(p, kSrc.size()) != kSrc)
        return std::string_view::npos;
    p += kSrc.size();
    const size_t valueStart = p;
    // The value runs to the closing quote. An empty value, a line break, or the end of the text
    // before the quote rejects the whole tag.
    while (p < text.size() && text[p] != '"' && text[p] != '\r' && text[p] != '\n')
        ++p;
    if (p == valueStart || p >= text.size() || text[p] != '"')
        return std::string_view::npos;
    src = text.substr(valueStart, p - valueStart);
    ++p;
    // The optional width attribute; when it does not match whole, the tag may still end.
    size_t q = p;
    while (q < text.size() && s_isBlank(text[q]))
        ++q;
    constexpr std::string_view kWidth = "width=\"";
    // q > p demands a blank before width. For `<img src="a" width="120px" >` this branch returns
    // the position after '>', with src "a".
    if (q > p && text.substr(q, kWidth.size()) == kWidth) {
        size_t w = q + kWidth.size();
        const size_t digits = w;
        while (w < text.size() && s_isDigit(text[w]))
            ++w;
        if (w > digits && text.substr(w, 3) == "px\"") {
            w += 3;
            while (w < text.size() && s_isBlank(text[w]))
                ++w;
            if (w < text.size() && text[w] == '>')
                return w + 1;
        }
    }
    // Without a whole width attribute, only blanks and then '>' may follow the src value. `<img
    // src="a" width="x">` fails here too, because 'w' follows the blanks, so that tag stays in the
    // text unchanged.
    while (p < text.size() && s_isBlank(text[p]))
        ++p;
    if (p < text.size() && text[p] == '>')
        return p + 1;
    return std::string_view::npos;
}

// A stored FILETIME as the modification time of an open file; the access time stays.
int s_setModificationTime(int fd, int64_t fileTime)
{
    // FILETIME counts 100 ns ticks. Subtracting the Unix epoch in ticks gives ticks since 1970,
    // which are then split into seconds and leftover ticks.
    const int64_t sinceUnix = fileTime - kFileTimeUnixEpoch;
    int64_t seconds = sinceUnix / kFileTimeTicksPerSecond;
    int64_t ticks = sinceUnix % kFileTimeTicksPerSecond;
    // Division truncates toward zero, so a time before 1970 leaves negative ticks. Borrowing a
    // second keeps tv_nsec in range: −5 ticks becomes seconds −1 and ticks 9999995.
    if (ticks < 0) {
        ticks += kFileTimeTicksPerSecond;
        --seconds;
    }
    timespec times[2];
    // UTIME_OMIT in the first entry leaves the access time as it is. The second entry is the
    // modification time, with ticks × 100 as nanoseconds.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(ticks * 100);
    // Returns 0 or errno instead of raising, so the caller chooses which failure to raise.
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

} // namespace

// The state of one export pass. The naming pass and the writing pass each get their own Context,
// so one pass's names and cache never leak into the other.
struct KolvaMarkdownExporter::Context {
    KolvaWorkspaceSession* session = nullptr;
    const KolvaExportTreeSnapshot* snapshot = nullptr;
    fs::path rootFolder;
    fs::path assetsFolder;
    bool syncMode = false;
    bool dryRun = false;
    // Asset file name per media id. It lets each image be fetched, listed and written once per
    // pass, however many bodies use it.
    std::map<GUID, std::string> mediaFileNames;
    std::unordered_set<std::string> usedNames; // folded relative paths taken in this pass
    // Relative paths in naming order. Assets appear once each thanks to mediaFileNames. The sync
    // plan and the management record are built from this list.
    std::vector<std::string> exportedFiles;
    // Nodes whose whole subtree is done. It is fed to the progress bar, whose maximum is the sum
    // of the subtree sizes.
    uint64_t processedCount = 0;
};

// ---- Names ----

bool KolvaMarkdownExporter::isReservedDeviceName(std::string_view upperName)
{
    // Expects a name already upper-cased. Only the whole base name matches, so "CONSOLE" passes.
    // "COM0" passes too, since only digits 1 to 9 count.
    if (upperName == "CON" || upperName == "PRN" || upperName == "AUX" || upperName == "NUL")
        return true;
    if (upperName.size() != 4)
        return false;
    const std::string_view stem = upperName.substr(0, 3);
    return (stem == "COM" || stem == "LPT") && upperName[3] >= '1' && upperName[3] <= '9';
}

std::string KolvaMarkdownExporter::sanitizeFileName(std::string_view name)
{
    // Through UTF-16 and back: malformed bytes become U+FFFD, and the text ends at a NUL.
    std::string text = s_wstringToU8(s_u8ToWString(name));
    // Only bytes below 0x20 and the listed ASCII characters become '_'. Bytes of multibyte UTF-8
    // characters are all 0x80 or above, so they pass untouched. For example, "a/b:c" becomes
    // "a_b_c".
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
            c == '\\' || c == '|')
            c = '_';
    }
    // Cut between characters: a UTF-8 continuation byte never starts the cut-off part.
    if (text.size() > kMaxBaseNameBytes) {
        // text[cut] is the first byte dropped. Stepping back over continuation bytes (10xxxxxx)
        // lands on a lead byte: a 3-byte character at bytes 245..247 gives cut 245 and a 245-byte
        // name.
        size_t cut = kMaxBaseNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    // Runs after the cut, so a space or full stop the cut exposes is stripped as well. "notes. "
    // becomes "notes", and "..." empties the text and becomes "_".
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "_";
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    // Tested on an upper-cased copy, so "nul" and "Nul" are both caught. The original case stays,
    // giving "nul_".
    if (isReservedDeviceName(upper))
        text += "_";
    return text;
}

fs::path KolvaMarkdownExporter::makeUniqueName(const fs::path& folder, const std::string& baseName,
                                               const std::string& extension)
{
    // n = 0 tries the bare name, then "base 1", "base 2", and so on. lstat counts any entry as
    // taken, even a dangling symlink.
    for (uint32_t n = 0; n <= kMaxUniqueSuffix; ++n) {
        std::string candidate = baseName;
        if (n > 0)
            candidate += " " + std::to_string(n);
        candidate += extension;
        fs::path path = folder / candidate;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT)
            s_throwErrno(errno, __LINE__);
        return path;
    }
    s_throwRuntimeError("重複しないファイル名を作成できませんでした。");
}

fs::path KolvaMarkdownExporter::makeUniqueEntry(Context& context, const fs::path& folder, const std::string& prefix,
                                                const std::string& baseName, const std::string& extension,
                                                std::string& relativePath)
{
    // A plain export consults the disk, so files of an earlier export into the same folder push
    // new names to a suffix.
    if (!context.syncMode) {
        fs::path path = makeUniqueName(folder, baseName, extension);
        const std::string name = path.filename().string();
        relativePath = prefix.empty() ? name : prefix + "\\" + name;
        return path;
    }
    // The disk is not consulted, so both passes of a sync export name every entry alike.
    for (uint32_t n = 0; n <= kMaxUniqueSuffix; ++n) {
        std::string candidate = baseName;
        if (n > 0)
            candidate += " " + std::to_string(n);
        candidate += extension;
        std::string relative = prefix.empty() ? candidate : prefix + "\\" + candidate;
        if (!context.usedNames.insert(_foldCase(relative)).second)
            continue;
        relativePath = std::move(relative);
        return folder / candidate;
    }
    s_throwRuntimeError("重複しないファイル名を作成できませんでした。");
}

// Only ASCII letters fold, so names that differ in the case of non-ASCII letters count as
// distinct.
std::string KolvaMarkdownExporter::_foldCase(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

std::string KolvaMarkdownExporter::_localTimeText(const char* format)
{
    const time_t now = ::time(nullptr);
    struct tm local {};
    // localtime_r fills a caller-owned struct rather than shared static storage. tm_year counts
    // from 1900 and tm_mon from 0, hence the +1900 and +1.
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec));
    // The format must hold six unsigned conversions in year, month, day, hour, minute, second
    // order. Output beyond 63 bytes is cut by snprintf.
    return text;
}

// ---- File helpers ----

void KolvaMarkdownExporter::ensureFolder(const fs::path& path)
{
    // Uses lstat, so a symlink standing where the folder belongs raises instead of being written
    // through.
    if (s_folderExists(path, false))
        return;
    if (::mkdir(path.c_str(), 0755) != 0)
        s_throwErrno(errno, __LINE__);
}

void KolvaMarkdownExporter::ensureFolderTree(const fs::path& path)
{
    // Follows links, since the user's or vault's path may pass through them. An existing folder
    // ends the recursion at once.
    if (path.empty() || s_folderExists(path, true))
        return;
    fs::path trimmed = path;
    // A trailing separator ("a/b/") leaves an empty file name. Trimming to "a/b" makes parent_path
    // step up a real level.
    if (!trimmed.has_filename())
        trimmed = trimmed.parent_path();
    const fs::path parent = trimmed.parent_path();
    // Parents are created first, top down. Comparing with trimmed stops the recursion at a root,
    // whose parent is itself.
    if (!parent.empty() && parent != trimmed)
        ensureFolderTree(parent);
    // EEXIST is accepted, so a folder that appears between the check and mkdir is no failure.
    if (::mkdir(trimmed.c_str(), 0755) != 0 && errno != EEXIST)
        s_throwErrno(errno, __LINE__);
}

void KolvaMarkdownExporter::writeFileBytes(const fs::path& path, std::string_view bytes,
                                           std::optional<int64_t> lastWriteTime)
{
    // A folder already flushed after each file would make a large export crawl; the file
    // itself is on disk before its name is.
    KolvaAtomicFile file(path, KolvaSyncPolicy::BestEffort);
    // open, write and commit return an errno-style code, zero on success. Each nonzero code is
    // raised with the write-failure message.
    if (const int err = file.open(0644))
        s_throwWriteFailure(err, __LINE__);
    // Written in 1 MiB pieces: 2.5 MiB goes out as 1, 1 and 0.5 MiB. Empty bytes skip the loop and
    // still commit an empty file.
    constexpr size_t kChunk = 1048576;
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const size_t size = bytes.size() - offset < kChunk ? bytes.size() - offset : kChunk;
        if (const int err = file.write(bytes.data() + offset, size))
            s_throwWriteFailure(err, __LINE__);
    }
    if (lastWriteTime) {
        // The time is set on the open descriptor before commit, so the file never appears under
        // its name with the wrong time. A failure here raises as a general system failure.
        if (const int err = s_setModificationTime(file.descriptor(), *lastWriteTime))
            s_throwErrno(err, __LINE__);
    }
    if (const int err = file.commit())
        s_throwWriteFailure(err, __LINE__);
}

void KolvaMarkdownExporter::removeFolderTree(const fs::path& path)
{
    struct stat st {};
    // The root is seen with lstat, so a symlink given as the folder raises as a file in the way
    // instead of emptying its target.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        s_throwErrno(errno, __LINE__);
    }
    if (!S_ISDIR(st.st_mode))
        s_throwFileInTheWay();
    // Depth first with an explicit stack; a folder is emptied, then removed on the way back.
    struct Frame {
        fs::path folder;
        bool expanded;
    };
    // Each folder's (device, inode) is entered once, so one folder reached twice is never expanded
    // twice.
    std::set<std::pair<dev_t, ino_t>> visited{{st.st_dev, st.st_ino}};
    std::vector<Frame> stack{{path, false}};
    while (!stack.empty()) {
        // Second visit: subfolders were pushed above this frame and removed before it comes back,
        // and its files were unlinked, so rmdir finds the folder empty.
        if (stack.back().expanded) {
            if (::rmdir(stack.back().folder.c_str()) != 0)
                s_throwErrno(errno, __LINE__);
            stack.pop_back();
            continue;
        }
        stack.back().expanded = true;
        const fs::path folder = stack.back().folder;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat entry {};
            if (::lstat(it->path().c_str(), &entry) != 0)
                s_throwErrno(errno, __LINE__);
            // lstat reports a symlink to a folder as a link, not S_ISDIR, so the link is unlinked
            // and its target left alone.
            if (S_ISDIR(entry.st_mode)) {
                if (!visited.insert({entry.st_dev, entry.st_ino}).second)
                    continue;
                stack.push_back({it->path(), false});
                continue;
            }
            if (::unlink(it->path().c_str()) != 0)
                s_throwErrno(errno, __LINE__);
        }
        if (ec)
            s_throwErrno(ec.value(), __LINE__);
    }
}

void KolvaMarkdownExporter::removeFolderTreeQuietly(const fs::path& path) noexcept
{
    // Only std::exception is caught and only logged, so a cleanup failure never replaces the
    // failure already in flight.
    try {
        removeFolderTree(path);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("[MarkdownExport] 一時フォルダーを削除できません: ") + e.what() + "\n");
    }
}

fs::path KolvaMarkdownExporter::_joinRelative(const fs::path& folder, std::string_view relativePath)
{
    fs::path path = folder;
    size_t start = 0;
    // Both separators split. Empty components are skipped, so "a\\\\b" and "a/b" both give
    // folder/a/b. start runs to size()+1 so the last component is appended before the loop ends.
    while (start <= relativePath.size()) {
        size_t end = relativePath.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = relativePath.size();
        if (end > start)
            path /= std::string(relativePath.substr(start, end - start));
        start = end + 1;
    }
    return path;
}

bool KolvaMarkdownExporter::isSafeRelativePath(std::string_view relativePath)
{
    // "ch\\b.md" passes, while "..\\x", "a\\" (empty last component) and "C:x" fail.
    if (relativePath.empty())
        return false;
    size_t start = 0;
    while (true) {
        size_t end = relativePath.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = relativePath.size();
        const std::string_view component = relativePath.substr(start, end - start);
        // An empty component is a root ("\x", "/etc") or a doubled separator; a colon
        // marks a drive ("C:") or a stream, and no exported name holds one.
        if (component.empty() || component == "." || component == ".." ||
            component.find(':') != std::string_view::npos || component.find('\0') != std::string_view::npos)
            return false;
        if (end == relativePath.size())
            return true;
        start = end + 1;
    }
}

KolvaMarkdownExporter::EntryType KolvaMarkdownExporter::_entryInside(const fs::path& root,
                                                                     std::string_view relativePath, fs::path& fullPath)
{
    // fullPath grows one component at a time and keeps its partial value when the result is
    // Missing.
    fullPath = root;
    if (!isSafeRelativePath(relativePath))
        return EntryType::Missing;
    size_t start = 0;
    while (true) {
        size_t end = relativePath.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = relativePath.size();
        fullPath /= std::string(relativePath.substr(start, end - start));
        struct stat st {};
        if (::lstat(fullPath.c_str(), &st) != 0) {
            // ENOTDIR, a component changed into a non-folder after its check, is treated as
            // absence like ENOENT.
            if (errno == ENOENT || errno == ENOTDIR)
                return EntryType::Missing;
            s_throwErrno(errno, __LINE__);
        }
        if (end == relativePath.size()) {
            // lstat on the last component: a link there is Other, never the file or folder it
            // points to.
            if (S_ISDIR(st.st_mode))
                return EntryType::Folder;
            return S_ISREG(st.st_mode) ? EntryType::File : EntryType::Other;
        }
        // A link or file on the way leads outside the folder's own tree.
        if (!S_ISDIR(st.st_mode))
            return EntryType::Missing;
        start = end + 1;
    }
}

// ---- The export ----

std::string KolvaMarkdownExporter::exportMediaAsset(Context& context, const GUID& mediaId)
{
    // Cached per pass, so a second use returns the name without fetching or writing again.
    if (const auto it = context.mediaFileNames.find(mediaId); it != context.mediaFileNames.end())
        return it->second;
    // Fetched even in the naming pass, because the file name needs the MIME type's extension.
    const KolvaMedia media = context.session->fetchMedia(mediaId);
    if (!media.found)
        s_throwRuntimeError("エクスポート対象の画像が見つかりません。");
    const std::string name = s_guidToString(mediaId) + s_mediaExtensionFromMimeType(media.mimeType);
    const std::string relative = "assets\\" + name;
    // Recorded for the plan and the record in both passes. In a plain export the file is written
    // only when nothing stands at its path.
    context.usedNames.insert(_foldCase(relative));
    context.exportedFiles.push_back(relative);
    if (!context.dryRun) {
        const fs::path path = context.assetsFolder / name;
        struct stat st {};
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        // A plain export leaves an asset file of an earlier run as it is.
        if (context.syncMode || !exists) {
            writeFileBytes(path,
                           std::string_view(reinterpret_cast<const char*>(media.bytes.data()), media.bytes.size()),
                           std::nullopt);
        }
    }
    context.mediaFileNames.emplace(mediaId, name);
    return name;
}

std::string KolvaMarkdownExporter::rewriteImages(Context& context, std::string_view body, uint32_t depth)
{
    std::string out;
    out.reserve(body.size());
    // `copied` marks how far body has been moved into out. Text between rewritten tags is appended
    // unchanged at each match and at the end.
    size_t copied = 0;
    size_t search = 0;
    while (true) {
        const size_t at = body.find("<img", search);
        if (at == std::string_view::npos)
            break;
        std::string_view src;
        const size_t end = s_matchImageTag(body, at, src);
        if (end == std::string_view::npos) {
            // Not a tag of the editor's form: search resumes one byte on, and the text stays.
            search = at + 1;
            continue;
        }
        search = end;
        GUID mediaId;
        try {
            // Only 36-character text, the 8-4-4-4-12 GUID form, is parsed. Otherwise search is
            // already past the tag, copied is not, and the tag is kept as written.
            if (src.size() != 36)
                continue;
            mediaId = s_guidFromString(std::string(src));
        } catch (const std::runtime_error&) {
            // Not an identifier: the tag stays in the text as it was.
            continue;
        }
        out.append(body.substr(copied, at - copied));
        out += "![画像](";
        for (uint32_t i = 0; i < depth; ++i)
            out += "../";
        out += "assets/";
        out += exportMediaAsset(context, mediaId);
        out += ")";
        copied = end;
    }
    out.append(body.substr(copied));
    return out;
}

void KolvaMarkdownExporter::writeNodeFile(Context& context, const fs::path& folder, const std::string& prefix,
                                          const std::string& baseName, const KolvaDocument& document, uint32_t depth)
{
    std::string relative;
    // Named before anything else, so the dry pass and the writing pass hand out names in the same
    // order.
    const fs::path path = makeUniqueEntry(context, folder, prefix, baseName, ".md", relative);
    // Also runs in the naming pass, so the images' asset paths enter exportedFiles for the plan.
    const std::string text = rewriteImages(context, document.body, depth);
    context.exportedFiles.push_back(relative);
    if (context.dryRun)
        return;
    // The file system keeps no settable creation time here: only the modification time
    // carries the document's time.
    std::optional<int64_t> modified;
    // Zero counts as unset: writeEndAt first, then updatedAt. With both zero no time is passed,
    // and the file keeps the time of writing.
    if (document.writeEndAt)
        modified = document.writeEndAt;
    else if (document.updatedAt)
        modified = document.updatedAt;
    writeFileBytes(path, text, modified);
}

void KolvaMarkdownExporter::exportPass(Context& context, IProgress* progress)
{
    // Each node: its file (a document kind), then its folder and children; done (and
    // counted) once its whole subtree is. An explicit stack keeps deep outlines off the
    // call stack.
    struct Frame {
        Frame(uint32_t position, fs::path folder, std::string prefix, uint32_t depth)
            : position(position), folder(std::move(folder)), prefix(std::move(prefix)), depth(depth)
        {
        }
        uint32_t position;
        fs::path folder;
        std::string prefix;
        uint32_t depth;
        size_t nextChild = 0;
        bool started = false;
        fs::path childFolder;
        std::string childPrefix;
    };
    const KolvaExportTreeSnapshot& snapshot = *context.snapshot;
    // Every root gets its own stack. They share the Context, so roots placed in one folder get
    // distinct names and share assets.
    for (const uint32_t root : snapshot.rootPositions()) {
        std::vector<Frame> stack;
        stack.emplace_back(root, context.rootFolder, std::string(), 0);
        while (!stack.empty()) {
            // top is not touched after push_back, which may move the vector's storage.
            Frame& top = stack.back();
            const KolvaExportTreeSnapshot::Entry& entry = snapshot.entries()[top.position];
            const auto children = snapshot.children(entry);
            if (!top.started) {
                top.started = true;
                const std::string baseName = sanitizeFileName(entry.name);
                const bool hasDocument = s_kindHasDocument(entry.kind);
                if (hasDocument) {
                    const KolvaDocument document = context.session->fetchDocument(entry.nodeId);
                    // A leaf document always gets a file, even an empty one. A document node with
                    // children gets one only with a body, so "Ch" may give both "Ch.md" and the
                    // folder "Ch".
                    if (children.empty() || !document.body.empty())
                        writeNodeFile(context, top.folder, top.prefix, baseName, document, top.depth);
                }
                // A folder is made for children, and also for a childless node of a kind without
                // document, which ends as an empty folder.
                if (!children.empty() || !hasDocument) {
                    top.childFolder = makeUniqueEntry(context, top.folder, top.prefix, baseName, "", top.childPrefix);
                    if (!context.dryRun)
                        ensureFolder(top.childFolder);
                }
            }
            if (top.nextChild < children.size()) {
                const uint32_t child = children[top.nextChild++];
                Frame next(child, top.childFolder, top.childPrefix, top.depth + 1);
                stack.push_back(std::move(next));
                continue;
            }
            stack.pop_back();
            // Counted only after its subtree, matching the subtreeSize totals set as the maximum.
            ++context.processedCount;
            if (progress)
                progress->setProgress(context.processedCount);
        }
    }
}

fs::path KolvaMarkdownExporter::exportNodes(KolvaWorkspaceSession* session, const std::vector<uint32_t>& nodes,
                                            const fs::path& folder, const KolvaMarkdownExportOptions& options,
                                            IProgress* progress)
try {
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    if (nodes.empty())
        s_throwRuntimeError("エクスポート対象がありません。");
    if (folder.empty())
        s_throwRuntimeError("エクスポート先フォルダーが未指定です。");
    // Sync needs a fixed root to compare with its record, and a place for the record and, unless
    // skipped, for the backup.
    if (options.syncFolder) {
        if (options.createTimestampRoot)
            s_throwRuntimeError("フォルダー同期はタイムスタンプ付きフォルダーを作成しない場合だけ有効です。");
        if (!options.skipSyncBackup && options.backupFolder.empty())
            s_throwRuntimeError("Markdown Exportバックアップ先が未指定です。");
        if (options.managementJsonPath.empty())
            s_throwRuntimeError("Markdown Export管理JSONの保存先が未指定です。");
    }

    // One view of the tree for every pass (the sync's naming pass and its writing pass).
    const KolvaExportTreeSnapshot snapshot = KolvaExportTreeSnapshot::take(*session->outlineState(), nodes);

    // The chosen folder is the user's: it may be reached through a link. One level only.
    {
        struct stat st {};
        // stat follows a link for the chosen folder. Only its last level is created; a missing
        // parent makes mkdir fail and raise.
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                s_throwFileInTheWay();
        } else if (errno != ENOENT) {
            s_throwErrno(errno, __LINE__);
        } else if (::mkdir(folder.c_str(), 0755) != 0) {
            s_throwErrno(errno, __LINE__);
        }
    }
    fs::path root = folder;
    if (options.createTimestampRoot) {
        // Two exports within one second get the same stamp; makeUniqueName then adds " 1".
        root = makeUniqueName(folder, _localTimeText("%04u-%02u-%02u %02u%02u%02u sorvandel エクスポート"), "");
        ensureFolder(root);
    }

    KolvaMarkdownSyncPlan plan;
    if (options.syncFolder) {
        if (progress)
            progress->setDescription("同期先を確認しています...");
        Context dry;
        dry.session = session;
        dry.snapshot = &snapshot;
        dry.rootFolder = root;
        dry.assetsFolder = root / "assets";
        dry.syncMode = true;
        dry.dryRun = true;
        // Reserved so that no node takes the assets folder's name.
        dry.usedNames.insert("assets");
        exportPass(dry, nullptr);
        // Sorted and unique for the comparison with the previous record.
        const std::vector<std::string> planned = sortUnique(std::move(dry.exportedFiles));
        const std::vector<KolvaMarkdownExportTarget> targets = loadManagementJson(options.managementJsonPath);
        const KolvaMarkdownExportTarget* previous = nullptr;
        for (const KolvaMarkdownExportTarget& target : targets) {
            // Exact: on this file system "Export" and "export" are two folders.
            if (target.path == root) {
                previous = &target;
                break;
            }
        }
        // The plan also carries the backup archive's path, which is recorded after the writing
        // pass.
        plan = planSync(root, options, previous, planned, progress);
        // Stale files go before the writing pass, so a deleted file's name never meets a newly
        // written one.
        deleteStaleFiles(root, plan.deleteFiles);
    }

    if (progress)
        progress->setDescription("Markdownファイルを書き出しています...");
    Context context;
    context.session = session;
    context.snapshot = &snapshot;
    context.rootFolder = root;
    context.assetsFolder = root / "assets";
    context.syncMode = options.syncFolder;
    if (context.syncMode)
        context.usedNames.insert("assets");
    // Made on every export, even without images. A file named "assets" in the way raises.
    ensureFolder(context.assetsFolder);
    if (progress) {
        uint64_t total = 0;
        for (const uint32_t position : snapshot.rootPositions())
            total += snapshot.subtreeSize(position);
        progress->setMaximum(total);
    }
    exportPass(context, progress);

    if (options.syncFolder)
        recordSyncTarget(options.managementJsonPath, root, options, context.exportedFiles, plan.backupArchivePath);
    return root;
} catch (...) {
    // The job shows this text as it is: a system's or the store's words get the export's own
    // head, and their cause in Japanese.
    s_rethrowUnderHead(kExportFailedText);
}
