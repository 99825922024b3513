// The files SQLite holds open for a live vault session (the vault database, the journal
// database and their -wal, -shm and -journal files), registered for the session's life so
// that the file layer never opens one of them for reading. POSIX record locks belong to the
// process and the file: closing any descriptor of such a file drops every lock SQLite holds on
// it, and the next outside reader may then take itself for the last connection and delete the
// -wal. Files are compared by device and inode through stat (no descriptor), so a hard link, a
// symlink or another spelling of the name is recognised too.
//
// Process-wide; safe from any thread. Several sessions may register at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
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

    private:
        friend class KolvaLiveFiles;
        explicit Registration(uint64_t id) : m_id(id) {}
        uint64_t m_id = 0;
    };

    // Registers each database with its -wal, -shm and -journal files. The names are looked at
    // when a file is checked, so side files made or replaced later are covered too.
    static Registration add(const std::vector<std::filesystem::path>& databases);

    // True when the path names (links followed) a file that is one of the registered files now.
    static bool isLive(const std::filesystem::path& path);
    // Raises Refused when isLive(path).
    static void refuseIfLive(const std::filesystem::path& path);
};
