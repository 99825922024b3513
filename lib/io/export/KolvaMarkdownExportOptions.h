// The options of one Markdown export, filled by the sidebar's export preparation from the
// export dialog and read by KolvaMarkdownExporter and its synchronisation.
#pragma once

#include <filesystem>

class KolvaManualResetEvent;

struct KolvaMarkdownExportOptions {
    bool createTimestampRoot = false; // write into a new time-stamped subfolder of the chosen folder
    bool syncFolder = false;          // keep the chosen folder in step with its previous export
    bool skipSyncBackup = false;      // in sync mode, make no backup archive first
    std::filesystem::path backupFolder;       // receives the backup archives (<vault>/exports/backups)
    std::filesystem::path managementJsonPath; // <vault>/exports/markdown-export-targets.json
    // Set by whoever runs the export to stop the backup's archiver (the program closing);
    // the backup then fails and the sync changes nothing. Not owned; may be null.
    const KolvaManualResetEvent* cancel = nullptr;
};
