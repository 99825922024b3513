// Text files in the notation of the Narou web-novel site: the reader (collect a folder in
// natural file-name order, read each file as strict UTF-8, parse it into a work), the import
// into a new subtree of the general outline, and the merge into the manuscripts of the
// revision a posting-site registration links to.
//
// The notation, as parseText reads it (bytes of UTF-8, lines split at LF with one CR
// before it dropped, nothing trimmed):
//   - "【免責事項】" alone on a line ends the useful text.
//   - A header line is at least six bytes, "【" label "】". Work labels (21, valid before
//     the first episode) and episode labels (エピソードタイトル, 前書き, 本文, 後書き,
//     フリーメモ, リアクション, and a chapter label "第…章" of more than six bytes) open a
//     section there; any other header line is content.
//   - A separator line is "-"+ " "* "エピソード" digits "開始" " "* "-"+ (a number of at
//     most 64 bits). With separators the work header is everything before the first, and
//     each separator opens one episode; without, the header ends at the first header line
//     with an episode label and the rest is one episode titled like the work.
//   - A section's last content line is dropped when empty; a text value drops one more.
//
// Threads: the import or merge job's worker thread; the reader touches no shared state.
// Failures are std::runtime_error with the user's Japanese message and end the whole job.
#pragma once

#include "io/import/KolvaNarouRecords.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class IProgress;
class KolvaOutlineState;
class KolvaWorkspaceSession;
struct KolvaDocument;

class KolvaNarouTextImporter {
public:
    // ---- Reading (KolvaNarouTextImporterReader.cpp) ----
    // Every ".txt" file below the folder (ASCII case ignored), impression files apart.
    // "指定パスが無効です。" unless the folder is one.
    static KolvaNarouTextFileSet collectTextFiles(const std::filesystem::path& folder);
    // The file's text without byte-order mark;
    // "なろう形式テキストファイルはUTF-8として読み込める必要があります。" unless strict UTF-8.
    static std::string readUtf8File(const KolvaNarouTextFile& file);
    static KolvaNarouWork parseText(std::string_view text);
    static std::vector<std::string> splitLines(std::string_view text);
    // The first non-empty line, whole; std::runtime_error(message) when there is none.
    static std::string firstNonEmptyLine(std::span<const std::string> lines, const char* message);
    static KolvaNarouEpisode parseEpisode(std::span<const std::string> lines,
                                          const std::optional<std::string>& fallbackTitle);
    // The lines without a last empty one, joined with LF.
    static std::string textValue(std::span<const std::string> lines);

    // ---- Import (KolvaNarouTextImporter.cpp) ----
    // One import root under the general outline, one work subtree per text file, committed
    // in one bulk. "保管庫が開かれていません。" without a session; on any failure nothing of
    // the import stays, in the vault or the outline.
    static void importFolder(KolvaWorkspaceSession* session, const std::filesystem::path& folder,
                             IProgress* progress);
    // The start of an import or merge: "保管庫が開かれていません。" without a session, then the
    // folder's text files, with the progress's maximum set and its description then `step`.
    static KolvaNarouTextFileSet collectForSession(KolvaWorkspaceSession* session, const std::filesystem::path& folder,
                                                   IProgress* progress, const char* step);
    // A new collapsed User node of the kind as the parent's last child.
    static uint32_t appendNode(KolvaWorkspaceSession& session, uint32_t parent, uint32_t kind,
                               const std::string& name);
    // Stores the body with its manuscript count and the two file times into the open bulk.
    static void saveBody(KolvaWorkspaceSession& session, uint32_t index, const std::string& body, int64_t createdAt,
                         int64_t updatedAt);
    // A "感想" note under the target per impression file with a non-empty text value; each
    // note made is added to `made` when given. "感想メモの追加先本文ノードがありません。"
    // when files are given but the target is none.
    static void attachImpressions(KolvaWorkspaceSession& session, uint32_t target,
                                  const std::vector<KolvaNarouTextFile>* files, std::vector<uint32_t>* made);
    // The work's subtree under the import root; returns its first episode node.
    static uint32_t createWorkNodes(KolvaWorkspaceSession& session, uint32_t importRoot,
                                    const KolvaNarouTextFile& file, const KolvaNarouWork& work);

    // ---- Merge (KolvaNarouTextImporterMerge.cpp) ----
    // Each text file updates the revision its registration (matched by title among the
    // posting site's registrations) links to: same-named episodes get the new body, the old
    // one kept in a "バックアップ" note; new episodes and their chapter folders are made.
    // One bulk; on failure the vault and the outline hold what they held before (the
    // bulk's rollback puts both back). Returns the existing episodes whose body
    // was rewritten, each once, in order, so that the editors showing them can take the new
    // body.
    static std::vector<uint32_t> mergeIntoPostingSite(KolvaWorkspaceSession* session, uint32_t postingSite,
                                                      const std::filesystem::path& folder, IProgress* progress);
    // Merges one parsed work; returns the first episode node it updated or made (~0: none).
    // Rewritten existing episodes are added to `rewritten`.
    static uint32_t mergeWork(KolvaWorkspaceSession& session, uint32_t postingSite, const KolvaNarouTextFile& file,
                              const KolvaNarouWork& work, std::vector<uint32_t>& rewritten);
    static uint32_t findRegistration(KolvaWorkspaceSession& session, const KolvaNarouTextFile& file,
                                     uint32_t postingSite, const std::string& title);
    // Among the Manuscript nodes below the manuscripts root; ~0 when none.
    // "同名エピソードが複数あるため、なろう形式テキストをマージできません。" for two or more.
    static uint32_t findSameNamedEpisode(const KolvaOutlineState& outline, uint32_t manuscriptsRoot,
                                         const std::string& name);
    // Among the root's direct ManuscriptsFolder children; ~0 when none.
    // "同名の章フォルダが複数あります。" for two or more.
    static uint32_t findChapterFolder(const KolvaOutlineState& outline, uint32_t manuscriptsRoot,
                                      const std::string& name);
    static uint32_t createEpisode(KolvaWorkspaceSession& session, uint32_t manuscriptsRoot,
                                  const KolvaNarouTextFile& file, const KolvaNarouEpisode& episode,
                                  uint32_t& currentChapterFolder);
    // Keeps the episode's document in a new "バックアップ" note and stores the new body;
    // nothing when the bodies are equal. True when the body was replaced.
    static bool replaceEpisodeBody(KolvaWorkspaceSession& session, uint32_t episodeIndex,
                                   const KolvaNarouEpisode& episode);
    // Writes a whole document into a node (KolvaImportBulk::restoreDocument).
    static void restoreDocument(KolvaWorkspaceSession& session, uint32_t nodeIndex, const KolvaDocument& document);
};
