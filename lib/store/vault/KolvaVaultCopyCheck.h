// SQLite's verdict on a vault database file that no session holds: a backup before it is listed
// or restored, and the database a swap put in place before the open keeps it. A file is whole
// when this program can open it: SQLite reads it as a database that passes `pragma
// quick_check`, its schema is one the vault's own open takes (KolvaVault::judgeSchema: the
// schema version, and the tables and columns the program reads), and it holds the vault's node
// and document tables, with node rows. A header read by hand would pass a full-length copy whose
// pages after the first are zeros, or a copy cut short behind an altered header; only SQLite
// knows.
//
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

class KolvaVaultCopyCheck {
public:
    enum class State {
        Whole,
        NotAFile,         // a link, a folder or anything else but a regular file
        LogBeside,        // a -wal lies beside it: the file alone is not the database
        HotJournalBeside, // a -journal with an unfinished transaction lies beside it
        Damaged,          // SQLite finds no database, or a damaged one
        NotAVault,        // a sound database without the vault's tables or without node rows, or
                          // whose tables lack columns the program reads
        Unreadable,       // it cannot be read now (missing, I/O, permission, a live vault file)
        NewerVersion,     // a vault a later version wrote with another schema: a real backup,
                          // which this version cannot open
    };
    struct Verdict {
        State state = State::NotAFile;
        std::string message; // SQLite's message where there is one; for NotAVault and
                             // NewerVersion what does not fit (KolvaVault::SchemaFit::detail)
        int error = 0;       // the system's errno value where a system call failed
        int resultCode = 0;  // SQLite's result code (extended where known) where SQLite judged
        bool whole() const { return state == State::Whole; }
    };

    // A copy lying in a backups folder, judged without creating or changing anything beside it:
    // a -wal or a hot -journal beside it makes it not whole, since SQLite would replay them (and
    // write there); otherwise the file is opened read-only as immutable (no lock, no -shm) and
    // checked. A link at the name is not a copy; links in the folders above it are followed (a
    // vault under a linked folder, a backups folder on another disk).
    static Verdict judgeCopy(const std::filesystem::path& path);

    // The database at a vault's own name, no session open: SQLite replays a log or rolls back a
    // hot journal as at any open, but neither checkpoints nor deletes the log at close, so a
    // file found damaged goes aside with its log as it was. True when quick_check passes; false
    // when SQLite finds no database or a damaged one. A busy, locked or unreadable file raises
    // SQLite's message: that says nothing of the file.
    static bool passesQuickCheckInPlace(const std::filesystem::path& path);
};
