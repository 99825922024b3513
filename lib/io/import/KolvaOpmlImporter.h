// KolvaOpmlImporter: an OPML file (the program's own export or Scrivener's) into the open
// vault. Every `outline` element of the root's first `body`, at any depth, becomes a Generic
// node nested as in the file: its "text" attribute the name, its "_note" attribute (when
// present, also empty) the document body. The tree hangs under one node for the file (the
// head's title, else the file name without ".opml"), under a new import root named
// "YYYY-MM-DD hh:mm:ss にインポート" at the end of the general outline.
//
// The file is read twice with libxml2's streaming parser (SAX2 over the file, no tree is
// built): a count pass that checks the whole file and changes nothing, then the create pass
// inside one bulk. The parser runs without network access and stops at any DOCTYPE before
// its declarations are read, so no entity is ever declared; its size limits are lifted, so
// an attribute over 10 MB (a long body of our own export) is read. libxml2's pull reader
// (xmlTextReader) is not used: it feeds its parser in 512-byte pieces and rescans the open
// start tag for each, so one 12 MB body took minutes. A failure in the create pass rolls the
// bulk back and takes the import root out of the outline again.
//
// Threads: runs on the import worker, which holds the session's busy flag; no state is kept
// between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class IProgress;
class KolvaWorkspaceSession;

struct KolvaOpmlFileInfo {
    int64_t createdAt = 0; // FILETIME: the birth time where the file system keeps one, else the modification time
    int64_t updatedAt = 0; // FILETIME: the modification time
    uint64_t sizeBytes = 0;
};

struct KolvaOpmlImportStorageEstimate {
    uint32_t level = 0; // 0 enough space, 1 below the recommended size, 2 below the required size
    uint64_t opmlFileBytes = 0;
    uint64_t freeBytes = ~0ull; // all ones when not measured
    uint64_t requiredBytes = 0;
    uint64_t recommendedBytes = 0;
};

class KolvaOpmlImporter {
public:
    struct FreeSpaceOverride {
        bool known = false;
        uint64_t bytes = 0;
    };

    static KolvaOpmlImportStorageEstimate estimateImportStorage(KolvaWorkspaceSession* session,
                                                                const std::filesystem::path& file,
                                                                FreeSpaceOverride freeSpace);
    // Imports the file; returns the index of the import root. Throws std::runtime_error with
    // the user's message or the Win32 failure of a system call; after a failure the vault and
    // the outline hold nothing of the import.
    static uint32_t importFile(KolvaWorkspaceSession* session, const std::filesystem::path& file, IProgress* progress);

    static KolvaOpmlFileInfo readFileInfo(const std::filesystem::path& file);
    // The document node's name when the file has no title: the last path component, a final
    // ".opml" (any letter case) cut from a name of at least five characters; "OPML" for none.
    static std::string fileDisplayName(const std::filesystem::path& file);
    static std::string documentNodeName(const std::string& title, const std::filesystem::path& file);

private:
    struct ReadContext;
    static void readDocument(const std::filesystem::path& file, ReadContext& context);
};
