// KolvaOpmlExporter: chosen nodes and their subtrees as an OPML 1.0 file (the menus' Scrivener
// OPML), read back by KolvaOpmlImporter.
//
// File format: UTF-8 without byte-order mark, every line ended by LF, no indentation:
//   <?xml version="1.0" encoding="utf-8"?>
//   <opml version="1.0">
//   <head>
//   <title>Sorvandel OPML Export</title>                 (text escaping)
//   <dateCreated>YYYY-MM-DD hh:mm:ss +hhmm</dateCreated> (local time and its UTC offset)
//   </head>
//   <body>
//   one line per node, in document order (a node, then its children's subtrees):
//     <outline text="NAME"[ _note="BODY"] />   a node without children
//     <outline text="NAME"[ _note="BODY"]>     a node with children, followed by their
//     ...                                      lines and a closing line
//     </outline>
//   </body>
//   </opml>
// NAME is the node's name, BODY its stored document (written only with includeBody and
// when not empty), both through the attribute escaping: & < > " ' TAB LF CR become
// &amp; &lt; &gt; &quot; &apos; &#9; &#10; &#13;, any other byte below 0x20 fails the
// export, every other byte is copied. The text escaping (title, date) turns & < > into
// entities and copies TAB, LF, CR and quotes.
//
// The file is written through KolvaOpmlWriter (a 1 MiB buffer, a temporary file beside the
// destination renamed over it at the end); bodies are loaded one node at a time.
//
// Threads: runs on the export worker. The tree is copied under the outline's shared lock at
// the start (KolvaExportTreeSnapshot); documents are read through the session without a bulk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class IProgress;
class KolvaExportTreeSnapshot;
class KolvaOutlineState;
class KolvaOpmlWriter;
class KolvaWorkspaceSession;

struct KolvaOpmlExportOptions {
    bool checkFreeSpace = false; // refuse to start on a volume without room
    bool includeBody = false;    // write "_note" attributes and count bodies in the estimate
    bool freeSpaceKnown = false; // freeBytes already holds the destination volume's free space
    uint64_t freeBytes = 0;
};

struct KolvaOpmlSizeEstimate {
    uint64_t nodeCount = 0;      // nodes that will be written
    uint64_t estimatedBytes = 0;
    uint64_t requiredBytes = 0;  // estimate plus margin
};

class KolvaOpmlExporter {
public:
    // Writes the nodes in order, each with its subtree; returns the destination. Throws
    // std::runtime_error with the user's message: the writer's "OPMLファイルの書き込みに失敗しました。"
    // with the system's message as its cause, any other system or store failure
    // "Scrivener OPMLエクスポートに失敗しました。" with its cause.
    // Nothing is written before the free-space check; a failure leaves no temporary file
    // and the destination as it was.
    static std::filesystem::path exportNodes(KolvaWorkspaceSession* session, const std::vector<uint32_t>& nodes,
                                             const std::filesystem::path& destination, KolvaOpmlExportOptions options,
                                             IProgress* progress);
    static KolvaOpmlSizeEstimate estimateSize(const KolvaOutlineState& outline, const std::vector<uint32_t>& nodes,
                                              bool includeBody);
    // The destination's folder; "OPMLエクスポート先フォルダーが未指定です。" when it has none.
    static std::filesystem::path exportFolderOf(const std::filesystem::path& destination);

private:
    struct Context;
    static KolvaOpmlSizeEstimate _estimate(const KolvaOutlineState& outline, const KolvaExportTreeSnapshot& snapshot,
                                           bool includeBody);
    static void writeHeader(KolvaOpmlWriter& writer);
    static void writeOutline(Context& context, KolvaOpmlWriter& writer, uint32_t position);
    static void writeOutlineOpenTag(Context& context, KolvaOpmlWriter& writer, uint32_t position);
};

// "YYYY-MM-DD hh:mm:ss +hhmm" of the local time and its offset east of UTC.
std::string s_formatOpmlDateCreated(int64_t unixSeconds);
