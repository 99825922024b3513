// The locks a process holds on a file, read from /proc/locks by device and inode. SQLite's
// own locks on a vault database are fcntl record locks of the process ("POSIX"); a vault
// session in WAL mode keeps a shared one on the database as long as it is open. When they are
// gone an outside reader takes itself for the last connection and deletes the -wal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace kolva_test {

struct ProcLock {
    std::string type; // POSIX, FLOCK, OFDLCK
    std::string mode; // READ, WRITE
    long pid = 0;
};

// The locks /proc/locks lists on the file the path names now (links followed); empty when the
// file is missing.
inline std::vector<ProcLock> procLocksOn(const std::filesystem::path& path)
{
    std::vector<ProcLock> locks;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return locks;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: POSIX  ADVISORY  READ 1234 fe:00:5678 128 128"; a waiting lock has "->" after the number.
        std::istringstream words(line);
        std::string number, type, kind, mode, pid, file;
        words >> number >> type;
        if (type == "->")
            continue;
        words >> kind >> mode >> pid >> file;
        if (file != id)
            continue;
        locks.push_back({type, mode, std::strtol(pid.c_str(), nullptr, 10)});
    }
    return locks;
}

// True when this process holds an fcntl record lock (SQLite's kind) on the file.
inline bool holdsSqliteLock(const std::filesystem::path& databasePath, long pid = ::getpid())
{
    for (const ProcLock& lock : procLocksOn(databasePath)) {
        if (lock.type == "POSIX" && lock.pid == pid)
            return true;
    }
    return false;
}

// A failure naming what was expected when the process has lost SQLite's lock on the vault.
inline ::testing::AssertionResult sqliteLockHeld(const std::filesystem::path& databasePath, long pid = ::getpid())
{
    if (holdsSqliteLock(databasePath, pid))
        return ::testing::AssertionSuccess();
    std::string held;
    for (const ProcLock& lock : procLocksOn(databasePath))
        held += " " + lock.type + "/" + lock.mode + "/" + std::to_string(lock.pid);
    return ::testing::AssertionFailure() << "process " << pid << " holds no SQLite lock on " << databasePath
                                         << " (locks there:" << (held.empty() ? " none" : held) << ")";
}

} // namespace kolva_test
