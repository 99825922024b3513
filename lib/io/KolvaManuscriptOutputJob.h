// The manuscript output job: one checked request turned into one EPUB 3 or ODT file in
// the vault's "publish" folder. It copies what it needs of the outline (the target's
// subtree and its work's name) under one shared lock of the outline at its start, so edits
// made meanwhile on the UI thread cannot tear the run; documents are then read by node
// identifier through the session in one batch, parsed with the shared manuscript parser and handed to
// the EPUB or ODT builder, which replaces the file atomically.
//
// File name in the publish folder (every part fits one 255-byte name):
//   "<YYYY-MM-DD> <hhmmss> <base name>[ <n>].<epub|odt>"
// where the stamp is the local time read once, the counter n (1 to 9,999) is added only
// when the plain name exists, and the base name is the target's name with " * / : < > ? \ |"
// replaced by "_", spaces and dots trimmed at both ends ("原稿" when nothing is left) and
// cut between characters so that the longest stamp, counter and extension still fit.
//
// Threads: every function runs on the output worker (or any thread); the session's own
// locks guard the reads (the outline's shared lock is held only while copying).
#pragma once

#include "io/KolvaEpubBuilder.h"
#include "io/KolvaManuscriptOutputSource.h"
#include "io/KolvaOdtBuilder.h"
#include "model/text/KolvaSceneChangeSettings.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class KolvaWorkspaceSession;

// One run as the output view checked it (defaults of a fresh request).
struct KolvaManuscriptOutputRequest {
    uint32_t rootNodeIndex = ~0u;
    uint32_t targetNodeIndex = ~0u;
    std::string format = "odt";                // "epub" or anything else (ODT)
    bool writeHeadings = true;
    bool groupManuscriptsByFolder = false;
    uint32_t pageCharacters = 42;
    uint32_t pageLines = 34;
    std::string synopsisPlacement = "firstPage"; // "secondPage" or anything else
    std::string manuscriptSeparator = "hardScene"; // "blank", "none" or anything else
    bool mergeDialogueLines = true;
    bool preserveBlankLines = false;
    bool epubVerticalWriting = false;
    std::string rubyPolicy = "preserve";       // "firstInChapter", "firstInBook" or anything else
    std::string author;                        // UTF-8
    std::string sceneChangeMarker = "＊＊＊＊";  // UTF-8; empty turns hard scene changes off
    uint32_t softSceneChangeLines = 2;
};

class KolvaManuscriptOutputJob {
public:
    // The whole job: collects, names and writes the file; returns its path. Failures are
    // std::runtime_error with the texts named below or those of the builders; a system's or
    // the store's failure without a text of the program's own is "原稿出力に失敗しました。"
    // with its cause.
    static std::filesystem::path run(KolvaWorkspaceSession& session, const KolvaManuscriptOutputRequest& request);

    // The manuscripts below the target in outline order, parsed. A ManuscriptsRoot or
    // folder target gives headings from the first folder below it down to each manuscript;
    // a Manuscript target gives its own name. "保管庫が開かれていません。" without a session,
    // "原稿出力対象のノードが見つかりません。" for a dead target,
    // "原稿出力対象に原稿ノードがありません。" when none is found.
    static std::vector<KolvaManuscriptOutputSource> collectManuscripts(KolvaWorkspaceSession* session,
                                                                       uint32_t targetNodeIndex,
                                                                       const KolvaSceneChangeSettings& settings,
                                                                       bool writeHeadings, bool groupManuscriptsByFolder);

    // A path in the folder that names no existing file, stamped with the local time now
    // (or the given one). "重複しない原稿出力ファイル名を作成できませんでした。" after 10,000
    // taken names.
    static std::filesystem::path makeUniqueOutputPath(const std::filesystem::path& folder, std::string_view targetNameUtf8,
                                                      std::string_view format);
    static std::filesystem::path makeUniqueOutputPath(const std::filesystem::path& folder, std::string_view targetNameUtf8,
                                                      std::string_view format, const std::tm& localTime);

    // The request's options as the builders take them (title and author included).
    static KolvaSceneChangeSettings sceneChangeSettings(const KolvaManuscriptOutputRequest& request);
    static KolvaOdtOptions odtOptions(const KolvaManuscriptOutputRequest& request, std::u16string title);
    static KolvaEpubOptions epubOptions(const KolvaManuscriptOutputRequest& request, std::u16string title);
};

// The target's name made safe as a file name (see the header comment).
std::u16string s_makeOutputBaseName(std::string_view nameUtf8);
