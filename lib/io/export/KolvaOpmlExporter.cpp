// OPML export; the format is in the header.
#include "io/export/KolvaOpmlExporter.h"

#include "core/KolvaErrors.h"
#include "io/export/KolvaExportTreeSnapshot.h"
#include "io/export/KolvaOpmlWriter.h"
#include "model/outline/IProgress.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Clamps at the largest value instead of wrapping; e.g. a = max - 1 and b = 5 give max.
uint64_t s_addSaturating(uint64_t a, uint64_t b)
{
    return a > kMaxU64 - b ? kMaxU64 : a + b;
}

uint64_t s_mulSaturating(uint64_t a, uint64_t b)
{
    // A zero factor never overflows; otherwise the product is clamped at the largest value.
    return (b != 0 && a > kMaxU64 / b) ? kMaxU64 : a * b;
}

// Bytes as GiB with two decimals, independent of the process locale (a UI locale must not
// turn the point into a comma).
std::string s_formatGigabytes(uint64_t bytes)
{
    char text[64];
    // Fixed notation with two decimals; e.g. 1610612736 bytes gives "1.50".
    const auto result = std::to_chars(text, text + sizeof text,
                                      static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0),
                                      std::chars_format::fixed, 2);
    return std::string(text, result.ptr);
}

} // namespace

// Shared state of one export run: the writing functions read the session, snapshot and options
// from here, and count written nodes for progress.
struct KolvaOpmlExporter::Context {
    KolvaWorkspaceSession* session = nullptr;
    const KolvaExportTreeSnapshot* snapshot = nullptr;
    IProgress* progress = nullptr;
    uint64_t written = 0;
    bool includeBody = false;
};

std::string s_formatOpmlDateCreated(int64_t unixSeconds)
{
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm local {};
    localtime_r(&t, &local);
    // tm_gmtoff is in seconds east of UTC; e.g. 19800 gives 330 minutes and prints "+0530", and
    // -18000 prints "-0500".
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absMinutes = std::labs(offsetMinutes);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offsetMinutes >= 0 ? '+' : '-', absMinutes / 60, absMinutes % 60);
    return text;
}

fs::path KolvaOpmlExporter::exportFolderOf(const fs::path& destination)
{
    fs::path folder = destination.parent_path();
    // A bare file name has no parent folder, so it cannot be checked for free space and is
    // rejected.
    if (folder.empty())
        s_throwRuntimeError("OPMLエクスポート先フォルダーが未指定です。");
    return folder;
}

KolvaOpmlSizeEstimate KolvaOpmlExporter::estimateSize(const KolvaOutlineState& outline,
                                                      const std::vector<uint32_t>& nodes, bool includeBody)
{
    return _estimate(outline, KolvaExportTreeSnapshot::take(outline, nodes), includeBody);
}

KolvaOpmlSizeEstimate KolvaOpmlExporter::_estimate(const KolvaOutlineState& outline,
                                                   const KolvaExportTreeSnapshot& snapshot, bool includeBody)
{
    KolvaOpmlSizeEstimate estimate;
    // The size is counted from 1024 bytes for the header and footer, then 128 per node, 6 per name
    // byte and 16 per body character, all saturating.
    uint64_t bytes = 1024;
    for (const KolvaExportTreeSnapshot::Entry& entry : snapshot.entries()) {
        ++estimate.nodeCount;
        bytes = s_addSaturating(bytes, 128);
        bytes = s_addSaturating(bytes, s_mulSaturating(6, entry.name.size()));
        if (includeBody) {
            // Kinds that keep no own count report zero and add nothing.
            const uint64_t chars = outline.nodeMetrics(entry.nodeIndex).ownCharCount;
            if (chars > 0)
                bytes = s_addSaturating(bytes, s_mulSaturating(16, chars));
        }
    }
    estimate.estimatedBytes = bytes;
    // The margin is 5% of the estimate but at least 1 MiB; e.g. one node with a 10-byte name and
    // no body estimates 1212 bytes and requires 1212 + 1048576.
    const uint64_t margin = bytes / 20 > 1048576 ? bytes / 20 : 1048576;
    estimate.requiredBytes = s_addSaturating(bytes, margin);
    return estimate;
}

void KolvaOpmlExporter::writeHeader(KolvaOpmlWriter& writer)
{
    // The fixed markup goes through write as it is; the title and date go through writeText so
    // that any special characters in them are escaped.
    writer.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<opml version=\"1.0\">\n<head>\n<title>");
    writer.writeText("Sorvandel OPML Export");
    writer.write("</title>\n<dateCreated>");
    writer.writeText(s_formatOpmlDateCreated(static_cast<int64_t>(::time(nullptr))));
    writer.write("</dateCreated>\n</head>\n<body>\n");
}

void KolvaOpmlExporter::writeOutlineOpenTag(Context& context, KolvaOpmlWriter& writer, uint32_t position)
{
    // The tag is left open: writeOutline closes it with " />" for a leaf or ">" before the
    // children.
    const KolvaExportTreeSnapshot::Entry& entry = context.snapshot->entries()[position];
    writer.write("<outline text=\"");
    writer.writeAttribute(entry.name);
    writer.write("\"");
    if (context.includeBody) {
        // One body in memory at a time.
        const KolvaDocument document = context.session->fetchDocument(entry.nodeId);
        if (!document.body.empty()) {
            writer.write(" _note=\"");
            writer.writeAttribute(document.body);
            writer.write("\"");
        }
    }
    // Progress counts opened nodes, matching the maximum set from the estimate's node count.
    ++context.written;
    if (context.progress)
        context.progress->setProgress(context.written);
}

void KolvaOpmlExporter::writeOutline(Context& context, KolvaOpmlWriter& writer, uint32_t position)
{
    // The walk keeps its own stack, so a deep outline does not deepen the call stack.
    struct OutlineFrame {
        uint32_t position;
        size_t nextChild;
        bool opened;
    };
    // A frame is visited three ways: first to open its tag, then once per child to push it, and
    // finally to write the closing tag and pop.
    std::vector<OutlineFrame> stack{{position, 0, false}};
    while (!stack.empty()) {
        OutlineFrame& top = stack.back();
        const KolvaExportTreeSnapshot::Entry& entry = context.snapshot->entries()[top.position];
        const auto children = context.snapshot->children(entry);
        if (!top.opened) {
            writeOutlineOpenTag(context, writer, top.position);
            if (children.empty()) {
                writer.write(" />\n");
                stack.pop_back();
                continue;
            }
            writer.write(">\n");
            top.opened = true;
            continue;
        }
        // Children are pushed one at a time, so the whole subtree of one child is written before
        // the next child's tag.
        if (top.nextChild < children.size()) {
            const uint32_t child = children[top.nextChild++];
            stack.push_back({child, 0, false});
            continue;
        }
        writer.write("</outline>\n");
        stack.pop_back();
    }
}

fs::path KolvaOpmlExporter::exportNodes(KolvaWorkspaceSession* session, const std::vector<uint32_t>& nodes,
                                        const fs::path& destination, KolvaOpmlExportOptions options,
                                        IProgress* progress)
try {
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    if (nodes.empty())
        s_throwRuntimeError("OPMLエクスポート対象がありません。");
    if (destination.empty())
        s_throwRuntimeError("OPMLエクスポート先が未指定です。");

    // The snapshot fixes the node list before writing, and the estimate uses the same snapshot, so
    // both see the same nodes.
    const KolvaOutlineState& outline = *session->outlineState();
    const KolvaExportTreeSnapshot snapshot = KolvaExportTreeSnapshot::take(outline, nodes);
    const KolvaOpmlSizeEstimate estimate = _estimate(outline, snapshot, options.includeBody);

    if (options.checkFreeSpace) {
        // A caller that already knows the free space supplies it; otherwise it is read from the
        // destination's folder.
        uint64_t freeBytes = options.freeBytes;
        if (!options.freeSpaceKnown) {
            const fs::path folder = exportFolderOf(destination);
            struct statvfs st {};
            if (::statvfs(folder.c_str(), &st) != 0)
                KOLVA_THROW_LAST_ERRNO();
            // Only the blocks available to unprivileged users count, in units of the fragment
            // size.
            freeBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
        }
        // The check runs before the file is created, so a lack of space fails without leaving
        // anything at the destination.
        if (estimate.requiredBytes > freeBytes) {
            s_throwRuntimeError("OPMLエクスポート先の空き容量が不足しています。必要容量の概算: " +
                                s_formatGigabytes(estimate.requiredBytes) +
                                " GB / 空き容量: " + s_formatGigabytes(freeBytes) + " GB");
        }
    }

    if (progress) {
        progress->setMaximum(estimate.nodeCount);
        progress->setDescription("OPMLファイルを書き出しています...");
    }

    // The writer removes its temporary file on any failure before the commit.
    KolvaOpmlWriter writer(destination);
    Context context;
    context.session = session;
    context.snapshot = &snapshot;
    context.progress = progress;
    context.includeBody = options.includeBody;
    writeHeader(writer);
    // Each selected root is written as its own top-level outline under body.
    for (const uint32_t root : snapshot.rootPositions())
        writeOutline(context, writer, root);
    writer.write("</body>\n</opml>\n");
    // Nothing is written to the destination until the commit, so a failure earlier leaves the
    // destination as it was.
    writer.commit();
    return destination;
} catch (...) {
    // The job shows this text as it is: a system's or the store's words get the export's own
    // head, and their cause in Japanese.
    s_rethrowUnderHead("Scrivener OPMLエクスポートに失敗しました。");
}
