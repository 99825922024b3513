// The manuscript output job: the outline copy, the collection, the option mapping and the
// output file name.
#include "io/KolvaManuscriptOutputJob.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/text/KolvaManuscriptParser.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cstdio>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The highest counter tried, so one stamp and base name allow 10,000 names (the bare name plus "
// 1" to " 9999").
constexpr uint32_t kMaxCounter = 9999;
// A name holds 255 bytes; the stamp "YYYY-MM-DD hhmmss " (18), the longest counter
// " 9999" (5) and ".epub" (5) must fit beside the base name.
constexpr size_t kMaxBaseNameBytes = 255 - 18 - 5 - 5;

// One manuscript found in the outline copy: what the collection reads after the lock.
struct PlannedManuscript {
    // The identifier by which the body is fetched after the lock is released.
    GUID nodeId;
    std::vector<std::u16string> headings;
    // True when headings are off or grouped by folder; copied into the output source as it stands.
    bool grouped = false;
};

// Everything the run copies from the outline under one lock: work name, target name and the
// planned manuscripts.
struct OutputPlan {
    std::string workName;
    std::string targetName;
    std::vector<PlannedManuscript> manuscripts;
};

// Guards both the index range and liveness, so a stale or kNoNodeIndex index reads as not alive.
bool s_aliveAt(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    return index < nodes.size() && nodes[index].m_alive;
}

// The depth-first walk of the collection over the locked store. Frames carry the names
// from the first node below a non-manuscript target down to the node.
std::vector<PlannedManuscript> s_planManuscripts(const KolvaOutlineState::NodeStore& nodes, uint32_t target,
                                                 bool writeHeadings, bool groupManuscriptsByFolder)
{
    // Each child frame gets its own copy of the path, so siblings never see one another's names.
    struct Frame {
        uint32_t index;
        std::vector<std::string> path;
        bool isTarget;
    };
    std::vector<PlannedManuscript> planned;
    std::vector<Frame> stack;
    // The target's own name joins the path only when the target is a manuscript, so collecting a
    // folder gives headings from the level below it.
    stack.push_back({target, {}, true});
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        const KolvaOutlineNodeData& node = nodes[frame.index].m_data;
        if (!frame.isTarget || node.m_kind == KolvaNodeKind::Manuscript)
            frame.path.push_back(node.m_name);
        if (node.m_kind == KolvaNodeKind::Manuscript) {
            PlannedManuscript m;
            m.nodeId = node.m_nodeId;
            if (writeHeadings) {
                // The manuscript's own name is always pushed, so the path is never empty here.
                // Grouping drops that last name. Example: folder target F holding folder A with
                // manuscript M gives the path [A, M]; grouped, the heading is A, otherwise A and
                // M.
                const size_t count = groupManuscriptsByFolder ? frame.path.size() - 1 : frame.path.size();
                for (size_t i = 0; i < count; ++i)
                    m.headings.push_back(s_u8ToWString(frame.path[i]));
            }
            m.grouped = !writeHeadings || groupManuscriptsByFolder;
            planned.push_back(std::move(m));
            // A manuscript's children are never walked.
            continue;
        }
        // Children are pushed in reverse so that popping visits them in outline order; dead
        // children are skipped.
        for (auto it = node.m_children.rbegin(); it != node.m_children.rend(); ++it) {
            if (s_aliveAt(nodes, *it))
                stack.push_back({*it, frame.path, false});
        }
    }
    return planned;
}

void s_requireTarget(const KolvaOutlineState::NodeStore& nodes, uint32_t target)
{
    if (!s_aliveAt(nodes, target))
        s_throwRuntimeError("原稿出力対象のノードが見つかりません。");
}

// A character that may follow "<img" for it to start a tag.
bool s_isTagBoundary16(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'>';
}

bool s_isHex16(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Whether the 36 units are a media identifier: 8-4-4-4-12 hexadecimal digits.
bool s_isMediaId16(std::u16string_view text)
{
    // Dashes must sit at 8, 13, 18 and 23; every other unit must be a hexadecimal digit, in either
    // case.
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != u'-' : !s_isHex16(text[i]))
            return false;
    }
    return true;
}

// The body without its pictures: a book carries text only, and the tag the editor keeps
// for a picture (<img src="media id" ...>) is no text of the work. A line that held
// nothing but pictures goes with them, so no blank line takes its place. Any other "<img"
// is the author's own text and stays.
std::u16string s_withoutImageTags(std::u16string body)
{
    constexpr std::u16string_view kOpen = u"<img";
    constexpr std::u16string_view kSrc = u"src=\"";
    // A body with no "<img" is returned untouched, with no copy.
    if (body.find(kOpen) == std::u16string::npos)
        return body;
    std::u16string out;
    out.reserve(body.size());
    // lineStart marks where the current line began in out, so the check below sees only what was
    // kept of the line.
    size_t lineStart = 0; // in `out`
    bool lineHadPicture = false;
    size_t at = 0;
    while (at < body.size()) {
        const char16_t c = body[at];
        if (c == u'\n' || c == u'\r') {
            // CRLF counts as one break of two units; a lone CR or LF is one unit.
            const size_t breakLength = (c == u'\r' && at + 1 < body.size() && body[at + 1] == u'\n') ? 2 : 1;
            bool blank = true;
            // A line that held a picture and now has only spaces, tabs or U+3000 is cut back to
            // its start, and its break is not copied. Example: "A\n<img src=\"<media id>\">\nB"
            // becomes "A\nB".
            for (size_t i = lineStart; i < out.size() && blank; ++i)
                blank = out[i] == u' ' || out[i] == u'\t' || out[i] == u'\u3000';
            if (lineHadPicture && blank)
                out.resize(lineStart);
            else
                out.append(body, at, breakLength);
            at += breakLength;
            lineStart = out.size();
            lineHadPicture = false;
            continue;
        }
        // "<img" counts only before a boundary or at the end of the body, so "<image" is copied as
        // text.
        if (body.compare(at, kOpen.size(), kOpen) == 0 &&
            (at + kOpen.size() >= body.size() || s_isTagBoundary16(body[at + kOpen.size()]))) {
            const size_t end = body.find(u'>', at);
            const size_t src = body.find(kSrc, at);
            // The src must sit inside this tag (before its first '>'), and its quoted value must
            // close before that '>' and be a media id. Otherwise the '<' is copied and the scan
            // goes on one unit later.
            if (end != std::u16string::npos && src != std::u16string::npos && src < end) {
                const size_t valueStart = src + kSrc.size();
                const size_t valueEnd = body.find(u'"', valueStart);
                if (valueEnd != std::u16string::npos && valueEnd < end &&
                    s_isMediaId16(std::u16string_view(body).substr(valueStart, valueEnd - valueStart))) {
                    // The whole tag, through its '>', is dropped.
                    at = end + 1;
                    lineHadPicture = true;
                    continue;
                }
            }
        }
        out.push_back(c);
        ++at;
    }
    // The last line has no break after it, so the same rule runs once more here. A trailing
    // picture-only line goes, but the break before it stays.
    bool blank = true;
    for (size_t i = lineStart; i < out.size() && blank; ++i)
        blank = out[i] == u' ' || out[i] == u'\t' || out[i] == u'\u3000';
    if (lineHadPicture && blank)
        out.resize(lineStart);
    return out;
}

// The documents of the planned manuscripts, read by identifier in one batch (a node deleted
// after the copy reads as an empty body) and parsed.
std::vector<KolvaManuscriptOutputSource> s_loadSources(KolvaWorkspaceSession& session,
                                                       std::vector<PlannedManuscript>& planned,
                                                       const KolvaSceneChangeSettings& settings)
{
    // Refused when the walk found no manuscript under the target.
    if (planned.empty())
        s_throwRuntimeError("原稿出力対象に原稿ノードがありません。");
    std::vector<GUID> nodeIds;
    nodeIds.reserve(planned.size());
    for (const PlannedManuscript& m : planned)
        nodeIds.push_back(m.nodeId);
    // The bodies come as UTF-16, the vault's own text encoding and the parser's: no
    // conversion to UTF-8 and back for every manuscript.
    std::vector<std::u16string> bodies = session.fetchDocumentBodiesUtf16(nodeIds);
    std::vector<KolvaManuscriptOutputSource> sources;
    sources.reserve(planned.size());
    for (size_t i = 0; i < planned.size(); ++i) {
        PlannedManuscript& m = planned[i];
        // Taken out of the list: each body is freed once parsed.
        const std::u16string body = s_withoutImageTags(std::move(bodies[i]));
        KolvaManuscriptOutputSource source;
        // The headings are moved out of the plan, which is not read again.
        source.headings = std::move(m.headings);
        source.grouped = m.grouped;
        // A fresh parser is made for each manuscript, so nothing carries over between bodies.
        KolvaManuscriptParser parser;
        source.scenes = parser.parse(body, settings);
        sources.push_back(std::move(source));
    }
    return sources;
}

bool s_isNameSpaceOrDot(char16_t c)
{
    return c == u' ' || c == u'.';
}

// The UTF-8 length of one BMP unit; surrogate pairs are counted apart as four bytes.
size_t s_utf8Length(char32_t cp)
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

void s_trimTrailing(std::u16string& name)
{
    while (!name.empty() && s_isNameSpaceOrDot(name.back()))
        name.pop_back();
}

} // namespace

// Turns a node name into a file base name: reserved characters are replaced, spaces and dots at
// either end are trimmed, the UTF-8 form is cut to kMaxBaseNameBytes, and an empty result falls
// back to a fixed name.
std::u16string s_makeOutputBaseName(std::string_view nameUtf8)
{
    std::u16string name = s_u8ToWString(nameUtf8);
    for (char16_t& c : name) {
        switch (c) {
        // Each of these becomes '_', so "a:b?" becomes "a_b_".
        case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
            c = u'_';
            break;
        default:
            break;
        }
    }
    // Trailing spaces and dots go first, then leading ones, so " .name. " becomes "name".
    s_trimTrailing(name);
    size_t lead = 0;
    while (lead < name.size() && s_isNameSpaceOrDot(name[lead]))
        ++lead;
    name.erase(0, lead);
    // Cut between characters (never inside a surrogate pair) so that the UTF-8 form fits.
    size_t bytes = 0;
    // Counts UTF-8 bytes and cuts before the first character that would pass the bound, then trims
    // again, since the cut may leave a trailing space or dot. Example: with 227 bytes allowed, 75
    // three-byte characters make 225; the 76th would make 228, so the name keeps 75.
    for (size_t i = 0; i < name.size();) {
        const bool pair = i + 1 < name.size() && name[i] >= 0xD800 && name[i] <= 0xDBFF && name[i + 1] >= 0xDC00 &&
                          name[i + 1] <= 0xDFFF;
        const size_t units = pair ? 2 : 1;
        const size_t length = pair ? 4 : s_utf8Length(name[i]);
        if (bytes + length > kMaxBaseNameBytes) {
            name.resize(i);
            s_trimTrailing(name);
            break;
        }
        bytes += length;
        i += units;
    }
    // The name can still be empty here if it held only spaces and dots.
    if (name.empty())
        name = u"原稿";
    return name;
}

fs::path KolvaManuscriptOutputJob::makeUniqueOutputPath(const fs::path& folder, std::string_view targetNameUtf8,
                                                        std::string_view format)
{
    // The stamp uses local time, through POSIX localtime_r.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return makeUniqueOutputPath(folder, targetNameUtf8, format, local);
}

fs::path KolvaManuscriptOutputJob::makeUniqueOutputPath(const fs::path& folder, std::string_view targetNameUtf8,
                                                        std::string_view format, const std::tm& localTime)
{
    char stamp[64];
    // "YYYY-MM-DD hhmmss" is 17 characters; with the space added below it makes the 18 bytes
    // reserved in kMaxBaseNameBytes.
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u%02u%02u", static_cast<unsigned>(localTime.tm_year + 1900),
                  static_cast<unsigned>(localTime.tm_mon + 1), static_cast<unsigned>(localTime.tm_mday),
                  static_cast<unsigned>(localTime.tm_hour), static_cast<unsigned>(localTime.tm_min),
                  static_cast<unsigned>(localTime.tm_sec));
    const std::string name = std::string(stamp) + " " + s_wstringToU8(s_makeOutputBaseName(targetNameUtf8));
    // Any format other than "epub" gets ".odt", as run writes ODT for any other format.
    const char* extension = format == "epub" ? ".epub" : ".odt";
    // n = 0 tries the bare name; later tries append " n", so "<stamp> name.epub" is followed by
    // "<stamp> name 1.epub".
    for (uint32_t n = 0; n <= kMaxCounter; ++n) {
        std::string candidate = name;
        if (n > 0)
            candidate += " " + std::to_string(n);
        candidate += extension;
        const fs::path path = folder / candidate;
        std::error_code ec;
        // A dangling link counts as taken too: the name is not free to write.
        if (!fs::exists(fs::symlink_status(path, ec)))
            return path;
    }
    // Reached only after all 10,000 names are taken.
    s_throwRuntimeError("重複しない原稿出力ファイル名を作成できませんでした。");
}

// Carries the scene-change fields into the parser's settings, converting the marker to UTF-16.
KolvaSceneChangeSettings KolvaManuscriptOutputJob::sceneChangeSettings(const KolvaManuscriptOutputRequest& request)
{
    KolvaSceneChangeSettings settings;
    settings.sceneChangeMarker = s_u8ToWString(request.sceneChangeMarker);
    settings.softSceneChangeLines = request.softSceneChangeLines;
    settings.preserveBlankLines = request.preserveBlankLines;
    return settings;
}

namespace {

// Any other text, unknown ones included, gives 0: every ruby is written.
uint32_t s_rubyPolicy(const std::string& text)
{
    if (text == "firstInChapter")
        return 1;
    if (text == "firstInBook")
        return 2;
    return 0;
}

} // namespace

KolvaOdtOptions KolvaManuscriptOutputJob::odtOptions(const KolvaManuscriptOutputRequest& request, std::u16string title)
{
    KolvaOdtOptions options;
    options.writeHeadings = request.writeHeadings;
    options.mergeDialogueLines = request.mergeDialogueLines;
    options.pageCharacters = request.pageCharacters;
    options.pageLines = request.pageLines;
    // "secondPage" gives 1, anything else 0. For the separator, "blank" gives 1, "none" gives 2,
    // and anything else 0.
    options.synopsisPlacement = request.synopsisPlacement == "secondPage" ? 1 : 0;
    options.manuscriptSeparator = request.manuscriptSeparator == "blank" ? 1 : request.manuscriptSeparator == "none" ? 2 : 0;
    options.rubyPolicy = s_rubyPolicy(request.rubyPolicy);
    options.sceneChangeMarker = s_u8ToWString(request.sceneChangeMarker);
    options.author = s_u8ToWString(request.author);
    options.title = std::move(title);
    return options;
}

KolvaEpubOptions KolvaManuscriptOutputJob::epubOptions(const KolvaManuscriptOutputRequest& request, std::u16string title)
{
    KolvaEpubOptions options;
    options.writeHeadings = request.writeHeadings;
    options.mergeDialogueLines = request.mergeDialogueLines;
    options.verticalWriting = request.epubVerticalWriting;
    options.rubyPolicy = s_rubyPolicy(request.rubyPolicy);
    options.sceneChangeMarker = s_u8ToWString(request.sceneChangeMarker);
    options.author = s_u8ToWString(request.author);
    options.title = std::move(title);
    return options;
}

// The same collection run uses, without the name lookup or the file. A null session or outline is
// refused before any read.
std::vector<KolvaManuscriptOutputSource> KolvaManuscriptOutputJob::collectManuscripts(
    KolvaWorkspaceSession* session, uint32_t targetNodeIndex, const KolvaSceneChangeSettings& settings,
    bool writeHeadings, bool groupManuscriptsByFolder)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    if (!outline)
        s_throwRuntimeError("原稿出力対象のノードが見つかりません。");
    // Under the lock only the plan is copied; the documents are fetched afterwards by
    // s_loadSources.
    std::vector<PlannedManuscript> planned = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        s_requireTarget(nodes, targetNodeIndex);
        return s_planManuscripts(nodes, targetNodeIndex, writeHeadings, groupManuscriptsByFolder);
    });
    return s_loadSources(*session, planned, settings);
}

// The function try block routes a throw from anywhere in the body, the options mapping included,
// to the handler below.
fs::path KolvaManuscriptOutputJob::run(KolvaWorkspaceSession& session, const KolvaManuscriptOutputRequest& request)
try {
    const KolvaSceneChangeSettings settings = sceneChangeSettings(request);
    KolvaOutlineState* outline = session.outlineState();
    if (!outline)
        s_throwRuntimeError("原稿出力対象のノードが見つかりません。");
    // One copy of everything the run reads from the outline, under one shared lock.
    OutputPlan plan = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        const uint32_t target = request.targetNodeIndex;
        s_requireTarget(nodes, target);
        OutputPlan p;
        p.targetName = nodes[target].m_data.m_name;
        // Climbs parents until a Works node is found. The climb stops at kNoNodeIndex or a dead
        // node, and the check after it refuses then.
        uint32_t works = target;
        while (works != kNoNodeIndex && s_aliveAt(nodes, works) && nodes[works].m_data.m_kind != KolvaNodeKind::Works)
            works = nodes[works].m_data.m_parent;
        if (!s_aliveAt(nodes, works))
            s_throwRuntimeError("原稿出力対象の作品ノードが見つかりません。");
        p.workName = nodes[works].m_data.m_name;
        p.manuscripts = s_planManuscripts(nodes, target, request.writeHeadings, request.groupManuscriptsByFolder);
        return p;
    });
    const std::vector<KolvaManuscriptOutputSource> sources = s_loadSources(session, plan.manuscripts, settings);
    // With no vault folder, the folder stays empty, and the output name is relative to the current
    // directory.
    const fs::path folder = session.vaultFolder().empty() ? fs::path() : s_publishFolderPath(session.vaultFolder());
    const fs::path path = makeUniqueOutputPath(folder, plan.targetName, request.format);
    const std::u16string title = s_u8ToWString(plan.workName);
    // The book is titled with the work's name, not the target's; the target's name goes only into
    // the file name.
    if (request.format == "epub")
        return writeEpub(sources, path, epubOptions(request, title));
    return writeOdt(sources, path, odtOptions(request, title));
} catch (...) {
    // The page shows this text as it is: a system's or the store's words get the output's own
    // head, and their cause in Japanese.
    s_rethrowUnderHead("原稿出力に失敗しました。");
}
