// The SEP importer (the header describes the format and the body-path rules).
#include "io/import/KolvaSepImporter.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "core/KolvaLiveFiles.h"
#include "io/import/KolvaImportBulk.h"
#include "io/import/KolvaImportFolderWalk.h"
#include "io/import/KolvaImportText.h"
#include "io/import/KolvaLocalCalendar.h"
#include "model/outline/IProgress.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaAnsiCodePage.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <tinyxml2.h>

namespace fs = std::filesystem;

namespace {

// UTF-8 as the file holds it, malformed bytes as U+FFFD.
std::string s_cleanUtf8(const char* text)
{
    // A missing attribute arrives as a null pointer and yields the empty string, which
    // resolveBodyPath then treats as no body.
    return text ? s_wstringToU8(s_u8ToWString(text)) : std::string();
}

// Compares component by component: true only when every folder component matches in order and the
// path has at least one more. With folder /a/b, /a/b/c.txt is inside, /a/b itself is not, and
// /a/bc is not, since "bc" differs from "b" as a whole component.
bool s_isInside(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f)
            return false;
    }
    return p != path.end();
}

// Case-insensitive for ASCII letters only, in UTF-16 code units.
bool s_pathLessIgnoringAsciiCase(const std::u16string& a, const std::u16string& b)
{
    // Only A to Z are lowered, so "Ärger" and "ärger" stay distinct. A proper prefix sorts first,
    // e.g. "a" before "AB".
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char16_t x, char16_t y) { return fold(x) < fold(y); });
}

// A vault's data folder holds databases SQLite may have open and their backups: never a body.
constexpr const char* kDataFolderName = ".Sorvandel";

// Any component equal to the folder name counts, at any depth of the relative path, e.g.
// "notes/.Sorvandel/x.txt". Whole components are compared, not substrings, so ".Sorvandel2" does
// not count.
bool s_passesDataFolder(const fs::path& relative)
{
    for (const fs::path& part : relative) {
        if (part == kDataFolderName)
            return true;
    }
    return false;
}

// There is no digit or bounds check here: the caller has verified that positions pos to pos +
// count - 1 exist and hold ASCII digits. For "ab0412" from position 2 with count 4 the value is
// 412.
int s_digits(std::u16string_view text, size_t pos, size_t count)
{
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i)
        value = value * 10 + (text[i] - u'0');
    return value;
}

} // namespace

std::optional<fs::path> KolvaSepImporter::resolveBodyPath(const fs::path& sepPath, std::string_view bodyFileName)
{
    // An empty name means the element names no body.
    if (bodyFileName.empty())
        return std::nullopt;
    // The files come from Windows: a backslash separates folders there.
    std::string name(bodyFileName);
    std::replace(name.begin(), name.end(), '\\', '/');
    // A drive prefix such as "C:" is tested by hand because on a POSIX build std::filesystem gives
    // no root name for it, and it would pass as relative.
    const bool driveName = name.size() >= 2 && name[1] == ':' &&
                           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    const fs::path relative(name);
    if (driveName || relative.has_root_name() || relative.has_root_directory())
        return std::nullopt;
    // A ".." is refused even where it would lead back inside the folder, and this happens before
    // anything touches the file system.
    for (const fs::path& part : relative) {
        if (part == "..")
            return std::nullopt;
    }
    std::error_code ec;
    // A bare SEP file name has an empty parent, so "." stands for the current folder and canonical
    // still gets a path. If canonical fails on the folder, every body of the file is refused.
    const fs::path folder = fs::canonical(sepPath.parent_path().empty() ? fs::path(".") : sepPath.parent_path(), ec);
    if (ec)
        return std::nullopt;
    // canonical resolves every link and fails when the target does not exist, so a missing body
    // ends here. The containment test runs on the resolved path, so a link inside the folder that
    // points out of it is refused.
    const fs::path resolved = fs::canonical(folder / relative, ec);
    // symlink_status on the resolved path sees the final target. Folders, devices and anything
    // whose status fails are not regular files.
    if (ec || !s_isInside(resolved, folder) || !fs::is_regular_file(fs::symlink_status(resolved, ec)))
        return std::nullopt;
    // The open vault's own database says so plainly rather than count as a missing body.
    KolvaLiveFiles::refuseIfLive(resolved);
    // Only the components below the SEP file's folder are checked, so a ".Sorvandel" above that
    // folder does not refuse its bodies.
    if (s_passesDataFolder(resolved.lexically_relative(folder)))
        return std::nullopt;
    return resolved;
}

int64_t KolvaSepImporter::bodyFileStamp(std::string_view bodyFileName)
{
    // Positions count UTF-16 code units, so a non-ASCII character before the stamp takes one place
    // like an ASCII one, or two outside the BMP.
    const std::u16string name = s_u8ToWString(bodyFileName);
    constexpr size_t kStart = 4;
    constexpr size_t kDigits = 17;
    // The name must reach index 20 (4 + 17 characters). A shorter name, or any non-digit among
    // those seventeen, means no stamp.
    if (name.size() < kStart + kDigits)
        return 0;
    for (size_t i = kStart; i < kStart + kDigits; ++i) {
        if (name[i] < u'0' || name[i] > u'9')
            return 0;
    }
    KolvaCalendarFields f;
    // The fields are taken from fixed positions: 4 to 7 year, 8 to 9 month, 10 to 11 day, 12 to 13
    // hour, 14 to 15 minute, 16 to 17 second and 18 to 20 millisecond. None of them is
    // range-checked here.
    f.year = s_digits(name, 4, 4);
    f.month = s_digits(name, 8, 2);
    f.day = s_digits(name, 10, 2);
    f.hour = s_digits(name, 12, 2);
    f.minute = s_digits(name, 14, 2);
    f.second = s_digits(name, 16, 2);
    f.millisecond = s_digits(name, 18, 3);
    int64_t fileTime = 0;
    // When the conversion rejects the fields (a month of 13, for instance), the stamp is 0, as for
    // a name without one.
    return s_localCalendarToFileTime(f, fileTime) ? fileTime : 0;
}

KolvaSepImporter::SepNode KolvaSepImporter::readElement(const fs::path& sepPath, const tinyxml2::XMLElement& element)
{
    SepNode node;
    node.title = s_cleanUtf8(element.Attribute("title"));
    node.bodyFileName = s_cleanUtf8(element.Attribute("body"));
    const tinyxml2::XMLAttribute* expand = element.FindAttribute("isExpand");
    // Only the exact value "true" expands; "True" or "1" leave the node collapsed.
    node.isExpand = expand && std::string_view(expand->Value()) == "true";
    // The Refused exception for a live database file passes through this function and every caller
    // up to importFolder, before anything is written.
    const std::optional<fs::path> bodyPath = resolveBodyPath(sepPath, node.bodyFileName);
    // Without a resolvable body, bodyText stays empty and both stamps stay 0, so the node is
    // created with a name and no document.
    if (!bodyPath)
        return node;
    // The body file's bytes are taken as ANSI code page text and converted to UTF-8.
    node.bodyText = s_ansiToU8(KolvaFile::readAll(*bodyPath));
    // A name without a stamp leaves createdAt at 0.
    node.createdAt = bodyFileStamp(node.bodyFileName);
    KolvaImportFolderEntry entry;
    // A failed stat, whether it returns false or throws a std::exception, leaves updatedAt at 0
    // rather than failing the import.
    try {
        if (KolvaImportFolderWalk::stat(*bodyPath, entry))
            node.updatedAt = entry.updatedAt;
    } catch (const std::exception&) {
        node.updatedAt = 0;
    }
    return node;
}

void KolvaSepImporter::readElementTree(const fs::path& sepPath, const tinyxml2::XMLElement& element, SepNode& parent)
{
    // The node is added first and then filled with its children through a reference into
    // parent.children. That reference stays valid because only node.children grows during the
    // recursion. The recursion depth follows the element nesting.
    parent.children.push_back(readElement(sepPath, element));
    SepNode& node = parent.children.back();
    for (const tinyxml2::XMLElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement())
        readElementTree(sepPath, *child, node);
}

void KolvaSepImporter::readSepFile(const fs::path& path, std::vector<SepFile>& list)
{
    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    tinyxml2::XMLDocument document;
    // A file that fails to parse is skipped silently.
    if (document.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != tinyxml2::XML_SUCCESS)
        return;
    // FirstChildElement skips the declaration and comments, so the root is the first element
    // whatever precedes it.
    const tinyxml2::XMLElement* rootElement = document.FirstChildElement();
    // A document without any element is skipped like one that does not parse.
    if (!rootElement)
        return;
    // The root element goes through readElement directly, since it becomes the SepFile's own root
    // rather than a child. Its children are then appended recursively.
    SepFile file{path, readElement(path, *rootElement)};
    for (const tinyxml2::XMLElement* child = rootElement->FirstChildElement(); child;
         child = child->NextSiblingElement())
        readElementTree(path, *child, file.root);
    list.push_back(std::move(file));
}

void KolvaSepImporter::collectSepFiles(KolvaImportFolderWalk& walk, const fs::path& folder, std::vector<SepFile>& list)
{
    // When the walk declines the folder (enter returns false), nothing below it is collected.
    if (!walk.enter(folder))
        return;
    for (const KolvaImportFolderEntry& entry : KolvaImportFolderWalk::list(folder)) {
        // A "loadBackup" entry is skipped whether it is a folder or a file.
        if (entry.name == "loadBackup")
            continue;
        if (entry.isFolder) {
            collectSepFiles(walk, entry.path, list);
            continue;
        }
        const size_t dot = entry.name.rfind('.');
        // The extension test is case-sensitive: "a.sep" is read, "a.SEP" is not.
        if (dot != std::string::npos && entry.name.compare(dot, std::string::npos, ".sep") == 0)
            readSepFile(entry.path, list);
    }
    // Every recursive call sorts the whole list collected so far, and the outermost call's sort
    // sets the final order.
    sortSepFiles(list);
}

int64_t KolvaSepImporter::earliestCreatedAt(const SepNode& node)
{
    // Zero counts as no stamp, so a tree without any stamped body gives 0.
    return timeRange(node).first;
}

std::pair<int64_t, int64_t> KolvaSepImporter::timeRange(const SepNode& node)
{
    // Zeros are skipped only for the earliest value. For the latest, taking the max over
    // non-negative FILETIMEs makes 0 neutral. A root with createdAt 0 and children stamped 5 and 3
    // yields 3.
    int64_t earliest = node.createdAt;
    int64_t latest = node.updatedAt;
    for (const SepNode& child : node.children) {
        const auto [childEarliest, childLatest] = timeRange(child);
        if (childEarliest != 0 && (earliest == 0 || childEarliest < earliest))
            earliest = childEarliest;
        latest = std::max(latest, childLatest);
    }
    return {earliest, latest};
}

void KolvaSepImporter::sortSepFiles(std::vector<SepFile>& list)
{
    // Keys are computed once per file, and the files are moved through the pointers only after
    // sorting, so the comparator never recomputes a tree's range.
    struct Keyed {
        int64_t stamp;
        std::u16string path;
        SepFile* file;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(list.size());
    for (SepFile& file : list)
        keyed.push_back({earliestCreatedAt(file.root), s_u8ToWString(file.path.string()), &file});
    // With stamps 0, 7 and 4 the order is 4, 7, 0. Two non-zero stamps compare by value, and a
    // non-zero stamp comes before a zero one. Equal stamps, zeros included, fall back to the path.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.stamp != b.stamp) {
            if (a.stamp != 0 && b.stamp != 0)
                return a.stamp < b.stamp;
            return a.stamp != 0;
        }
        return s_pathLessIgnoringAsciiCase(a.path, b.path);
    });
    // The pointers point into list, so the files are moved into a new vector that then replaces
    // list.
    std::vector<SepFile> sorted;
    sorted.reserve(list.size());
    for (const Keyed& k : keyed)
        sorted.push_back(std::move(*k.file));
    list = std::move(sorted);
}

namespace {

uint32_t s_appendElementNode(KolvaWorkspaceSession& session, uint32_t parent, const KolvaSepImporter::SepNode& node)
{
    // Each element gets a fresh identifier. The document is saved under it only when the body was
    // read, so an element without a body has no document.
    const GUID nodeId = s_newGuid();
    const uint32_t index = session.appendChild(
        parent, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, nodeId, node.isExpand, node.title));
    if (node.bodyText) {
        // The count is taken on the UTF-16 form of the body.
        const uint64_t count = s_countManuscriptChars(s_u8ToWString(*node.bodyText));
        session.saveImportedDocument(nodeId, *node.bodyText, count, node.createdAt, node.updatedAt, node.createdAt,
                                     node.updatedAt);
    }
    return index;
}

} // namespace

void KolvaSepImporter::createNodes(KolvaWorkspaceSession& session, uint32_t parent, const SepNode& node)
{
    // The walk is depth first: a node is appended before its children, so each child gets its
    // parent's index.
    const uint32_t index = s_appendElementNode(session, parent, node);
    for (const SepNode& child : node.children)
        createNodes(session, index, child);
    session.setExpanded(index, node.isExpand);
}

void KolvaSepImporter::importFolder(KolvaWorkspaceSession* session, const fs::path& folder, IProgress* progress)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    KolvaImportFolderWalk::requireFolder(folder);
    if (progress)
        progress->setDescription("SEPファイルを収集中...");
    std::vector<SepFile> files;
    KolvaImportFolderWalk walk;
    // Everything is collected and parsed, bodies included, before the bulk begins, so a failure up
    // to here writes nothing.
    collectSepFiles(walk, folder, files);
    if (progress) {
        progress->setMaximum(files.size());
        progress->setDescription("SEPファイルを取り込んでいます...");
    }

    KolvaImportBulk bulk(*session);
    const uint32_t root = bulk.appendImportRoot();
    uint64_t done = 0;
    for (const SepFile& file : files) {
        const GUID fileId = s_newGuid();
        // Each SEP file gets one node, named by its file name and created collapsed, above the
        // tree of its elements; the nodes follow the sorted file order.
        const uint32_t fileNode = session->appendChild(
            root, KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, fileId, false,
                                       s_fileNameToU8(file.path.filename().string())));
        const auto [earliest, latest] = timeRange(file.root);
        // The file node's document is empty, and its creation and update times span its whole tree
        // (0 when no element has a stamp).
        session->saveImportedDocument(fileId, "", 0, earliest, latest, earliest, latest);
        // The SEP root element becomes the only child of the file node.
        const uint32_t rootElement = s_appendElementNode(*session, fileNode, file.root);
        for (const SepNode& child : file.root.children)
            createNodes(*session, rootElement, child);
        // The root element and the file node are collapsed whatever the root's isExpand said;
        // deeper elements keep their own setting.
        session->setExpanded(rootElement, false);
        session->setExpanded(fileNode, false);
        // Progress counts SEP files, matching the maximum set from files.size().
        if (progress)
            progress->setProgress(++done);
    }
    session->setExpanded(root, false);
    bulk.commit();
}
