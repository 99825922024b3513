// The program's one file layer over POSIX calls: whole-file read and atomic replace, and the
// primitives every other writer of files in lib/ goes through (the EINTR loop, full transfers,
// exclusive creation, syncing a file or a folder under an explicit policy, rename), plus one
// fault hook that fails the N-th write, sync or rename so tests can prove a crash-safe save,
// and refusals that make a call answer as a file system that does not support it would.
//
// A write never changes a file in place: the bytes go to a new temporary file in the same
// folder (".<name>.<random>.tmp", created exclusively, never through a symlink), which is
// flushed to disk and renamed over the name, and the folder is flushed too (KolvaAtomicFile).
// A failed or interrupted write leaves the old file as it was.
//
// A file of a live vault database (KolvaLiveFiles) is never opened for reading: the open judges
// a descriptor that names the file without reading it (and whose close drops no lock), and
// refuses with KolvaLiveFiles::Refused before any readable descriptor exists.
//
// Stateless apart from the test hooks; safe from any thread (two writers of one name: the
// later rename wins whole).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// What a failed fsync means to the caller. Strict: the failure is the caller's error (the
// data must be on disk before the next step relies on it). BestEffort: the step already
// happened and stands; the failure is written as a debug line and the caller goes on.
// Either way a file system that cannot flush at all (EINVAL, EROFS) counts as flushed.
enum class KolvaSyncPolicy { Strict, BestEffort };

// The calls the fault hook can fail. Sync counts every flush, of files and folders alike;
// SyncFolder counts only the flushes of a folder. Rename counts each renameFile and each
// renameNoReplace once; NoReplaceFlag is the kernel's rename with the no-replace flag inside
// renameNoReplace, and Link the hard link its first fallback makes.
enum class KolvaFileCall { Write, Sync, Rename, SyncFolder, NoReplaceFlag, Link };

class KolvaFile {
public:
    // The whole content. Failures throw std::runtime_error with the diagnostic line of
    // this file: line 13 for the open (missing file, access denied, a folder), 17 for the
    // size, 22 for the read or a short read (end of file). A live database file raises
    // KolvaLiveFiles::Refused. With Links::Refuse a symbolic link at the name fails the open
    // (ELOOP) instead of being followed.
    // Whether an open follows a symbolic link at the name itself (ELOOP when refused).
    enum class Links { Follow, Refuse };
    static std::vector<uint8_t> readAll(const std::filesystem::path& path, Links links = Links::Follow);

    // Replaces the file with exactly these bytes; the folder must exist. A symlink or a
    // folder where the file belongs is refused. Failures throw std::runtime_error with the
    // diagnostic line: 34 for creating the temporary file (or the refusal), 37 for the
    // write, 40 for flushing and renaming. An existing file keeps its permission bits.
    // When only the flush of the folder after the rename fails, the new content is in place
    // and stays: that is reported as SavedButNotFlushed, never as a lost save.
    static void writeAll(const std::filesystem::path& path, std::span<const uint8_t> bytes);

    // writeAll for callers that go on after a completed save: SavedButNotFlushed is written
    // as a debug line and its text returned, for a caller that shows it as a warning after
    // its result. Empty when the save reached the disk; any other failure throws as above.
    static std::string writeAllSaved(const std::filesystem::path& path, std::span<const uint8_t> bytes);

    // The save holds (the file has its new content) but its folder could not be flushed, so
    // a power loss might still bring the old name back. The text says both in Japanese.
    class SavedButNotFlushed : public std::runtime_error {
    public:
        explicit SavedButNotFlushed(int error);
        int error() const { return m_error; }

    private:
        int m_error;
    };

    // Writes a new file (created exclusively, never through a symlink) and flushes it
    // strictly; on any failure the new name is removed again. 0 or the errno value.
    static int writeNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode);

    // An owned descriptor, closed when it goes.
    class Descriptor {
    public:
        Descriptor() = default;
        explicit Descriptor(int fd) : m_fd(fd) {}
        Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
        Descriptor& operator=(Descriptor&& other) noexcept;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
        int get() const { return m_fd; }
        bool valid() const { return m_fd >= 0; }
        // Closes now: 0 or the errno value of close's own failure (data not written back).
        int close();
        // Hands the descriptor over to the caller, who closes it.
        int release()
        {
            const int fd = m_fd;
            m_fd = -1;
            return fd;
        }

    private:
        int m_fd = -1;
    };

    // Repeats a system call interrupted by a signal (-1 with EINTR).
    template <typename Call>
    static auto retryAfterSignal(Call call) -> decltype(call())
    {
        decltype(call()) result;
        do {
            result = call();
        } while (result == -1 && errno == EINTR);
        return result;
    }

    // The primitives below never throw: each answers 0 or the errno value of its failure;
    // only openForRead raises KolvaLiveFiles::Refused for a live database file.

    // Creates a new file for writing: O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC.
    static int openNew(const std::filesystem::path& path, mode_t mode, Descriptor& out);
    // Opens a file for reading and writing, creating it when missing; never through a symlink.
    static int openOrCreate(const std::filesystem::path& path, mode_t mode, Descriptor& out);
    // Opens for reading without blocking (a FIFO at the name cannot hang the open); the
    // caller checks what it found and clears O_NONBLOCK before reading. A file of a live
    // vault database raises KolvaLiveFiles::Refused and is never opened for reading. Needs
    // /proc (the descriptor judged is reopened through it).
    static int openForRead(const std::filesystem::path& path, Descriptor& out, Links links = Links::Follow);
    // Writes every byte, looping on short writes. One call of the fault hook per call.
    static int writeFully(int fd, const void* data, size_t size);
    // Reads until `size` bytes or the end of the file; `got` says how many came.
    static int readFully(int fd, void* data, size_t size, size_t& got);
    // Flushes a file's data to disk.
    static int syncFile(int fd, KolvaSyncPolicy policy);
    // Opens the file (no symlink followed) and flushes it.
    static int syncPath(const std::filesystem::path& path, KolvaSyncPolicy policy);
    // Flushes a folder so that a new name or a rename in it is on disk. Empty means ".".
    static int syncFolder(const std::filesystem::path& folder, KolvaSyncPolicy policy);
    // Renames from over to, replacing it.
    static int renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
    // Renames from to a name that must not exist yet (EEXIST otherwise), a file or a folder;
    // a name already there is never replaced. Works on every file system: where the kernel
    // refuses the no-replace flag (NFS, FUSE without rename2: EINVAL, ENOSYS, EOPNOTSUPP), a
    // file is moved by a hard link, which refuses an existing name, and the removal of the old
    // name; where hard links are refused too (EPERM, EOPNOTSUPP, ...), and for a folder, by a
    // plain rename once the name has been found free. That last way is exclusive only because
    // every caller renames inside a vault's data folder under the vault's folder lock, which
    // keeps every other opener of the vault out.
    static int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

    // Test hook: called after the temporary file of an atomic replace is complete and
    // flushed, right before it is renamed over the name. Null (the default) calls nothing.
    using BeforeReplaceHook = void (*)(const std::filesystem::path& temporaryPath);
    static void setBeforeReplaceHookForTesting(BeforeReplaceHook hook);
    static BeforeReplaceHook beforeReplaceHook();

    // Test hook: the nth call (counting from 1 after this) of that kind fails with `error`
    // and does nothing. One fault at a time; off by default and a single load when off.
    static void setFaultForTesting(KolvaFileCall call, uint32_t nth, int error);
    static void clearFaultForTesting();
    // Test hook: every call of that kind answers `error` and does nothing, as on a file system
    // that does not support it, until cleared; several kinds may be refused at once, beside
    // the one fault above (which clearFaultForTesting clears alone). Off by default.
    static void setRefusedForTesting(KolvaFileCall call, int error);
    static void clearRefusedForTesting();
    // True once the armed fault has struck.
    static bool faultStruckForTesting();
};
