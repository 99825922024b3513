// The files SQLite holds open for a live vault session (the vault database, the journal
// database and their -wal, -shm and -journal files), registered for the session's life so
// that the file layer never reads one of them. POSIX record locks belong to the process and
// the file: closing any descriptor of such a file drops every lock SQLite holds on it, and the
// next outside reader may then take itself for the last connection and delete the -wal.
//
// Files are told apart by device and inode. Those the session has open are recorded once it
// opened them and kept until it closes, so a file renamed over a database's name, or the
// database reached through a hard link or /proc/self/fd, is still recognised; names are looked
// at again at every check, so side files made later are covered too. The file layer judges the
// descriptor it opened (an O_PATH descriptor, which can neither read nor drop a lock), never a
// name it looked at before.
//
// Process-wide; safe from any thread. Several sessions may register at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

class KolvaLiveFiles {
public:
    // The refusal the file layer raises instead of opening a live file.
    class Refused : public std::runtime_error {
    public:
        Refused();
    };

    // Keeps its names registered until it goes (move-only).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept : m_id(other.m_id) { other.m_id = 0; }
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset() noexcept;
        // Records the device and inode each registered name holds now (not a -journal, which
        // comes and goes with each transaction and holds no lock); called once the databases
        // are open. Kept until the registration goes, whatever later happens to the names.
        void recordOpenedFiles();

    private:
        friend class KolvaLiveFiles;
        explicit Registration(uint64_t id) : m_id(id) {}
        uint64_t m_id = 0;
    };

    // Registers each database with its -wal, -shm and -journal files.
    static Registration add(const std::vector<std::filesystem::path>& databases);

    // True when the file with this status (from fstat of an opened descriptor) is a live file.
    static bool isLive(const struct stat& file);
    // True when the path names (links followed) a live file now. For a message before any
    // open; the file layer itself judges the descriptor it opened.
    static bool isLive(const std::filesystem::path& path);
    // Raise Refused when the file is live.
    static void refuseIfLive(const struct stat& file);
    static void refuseIfLive(const std::filesystem::path& path);
};
