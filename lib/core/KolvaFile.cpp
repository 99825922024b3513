// The file layer's primitives over POSIX calls, its fault hook, whole-file read and replace.
#include "core/KolvaFile.h"

#include "core/KolvaAtomicFile.h"
#include "core/KolvaErrors.h"
#include "core/KolvaLiveFiles.h"
#include "platform/KolvaDebugOutput.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The diagnostic lines a failure reports, fixed so that callers and texts stay stable.
constexpr int kLineOpenForRead = 13;
constexpr int kLineSize = 17;
constexpr int kLineRead = 22;
constexpr int kLineCreate = 34;
constexpr int kLineWrite = 37;
constexpr int kLineReplace = 40;

std::atomic<KolvaFile::BeforeReplaceHook> g_beforeReplaceHook{nullptr};

// The armed fault and the refused calls. Only g_faultArmed is read on the normal path.
std::atomic<bool> g_faultArmed{false};
constexpr size_t kFileCallKinds = static_cast<size_t>(KolvaFileCall::Link) + 1;
std::array<std::atomic<int>, kFileCallKinds> g_refusedWith{};
std::atomic<KolvaFileCall> g_faultCall{KolvaFileCall::Write};
std::atomic<uint32_t> g_faultNth{0};
std::atomic<int> g_faultError{0};
std::atomic<uint32_t> g_faultCount{0};
std::atomic<bool> g_faultStruck{false};

// The error the fault hook makes this call fail with, or 0.
int s_injectedFault(KolvaFileCall call)
{
    if (!g_faultArmed.load(std::memory_order_relaxed))
        return 0;
    if (const int refused = g_refusedWith[static_cast<size_t>(call)].load())
        return refused;
    if (g_faultNth.load() == 0 || g_faultCall.load() != call)
        return 0;
    if (g_faultCount.fetch_add(1) + 1 != g_faultNth.load())
        return 0;
    g_faultStruck.store(true);
    return g_faultError.load();
}

[[noreturn]] void s_fail(int err, int line)
{
    s_throwErrnoHrFailure(err, "hr", __FILE__, line);
}

// Some file systems cannot flush (a folder, or anything at all); what was asked has happened.
bool s_cannotFlush(int err)
{
    return err == EINVAL || err == EROFS;
}

int s_applyPolicy(int err, KolvaSyncPolicy policy, std::string_view what, const fs::path& path)
{
    if (err == 0 || s_cannotFlush(err))
        return 0;
    if (policy == KolvaSyncPolicy::Strict)
        return err;
    s_debugOutput("file layer: " + std::string(what) + " " + path.string() + ": " + std::strerror(err));
    return 0;
}

int s_fsync(int fd)
{
    if (const int fault = s_injectedFault(KolvaFileCall::Sync))
        return fault;
    return KolvaFile::retryAfterSignal([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

} // namespace

KolvaFile::Descriptor& KolvaFile::Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

KolvaFile::Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int KolvaFile::Descriptor::close()
{
    const int fd = m_fd;
    m_fd = -1;
    if (fd < 0)
        return 0;
    // Not retried on EINTR: the descriptor is released either way on Linux.
    return ::close(fd) == 0 ? 0 : errno;
}

int KolvaFile::openNew(const fs::path& path, mode_t mode, Descriptor& out)
{
    const int fd = retryAfterSignal(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd < 0)
        return errno;
    out = Descriptor(fd);
    return 0;
}

int KolvaFile::openOrCreate(const fs::path& path, mode_t mode, Descriptor& out)
{
    const int fd = retryAfterSignal([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd < 0)
        return errno;
    out = Descriptor(fd);
    return 0;
}

int KolvaFile::openForRead(const fs::path& path, Descriptor& out, Links links)
{
    // First a descriptor that only names the file (O_PATH): it can neither read nor lock, and
    // closing it drops no record lock, so a live database it turns out to be is let go
    // unharmed. The file is judged by that descriptor, never by the name again, so a link or
    // a name switched in the meantime cannot slip a live database past the check.
    const int pathFlags = O_PATH | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    const int pathFd = retryAfterSignal([&] { return ::open(path.c_str(), pathFlags); });
    if (pathFd < 0)
        return errno;
    Descriptor named(pathFd);
    struct stat st {};
    if (::fstat(pathFd, &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    KolvaLiveFiles::refuseIfLive(st);
    // Reopened for reading through that descriptor: the very file judged, whatever the name
    // holds now. Without blocking, so a FIFO cannot hang the open.
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    const int fd = retryAfterSignal([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0)
        return errno;
    out = Descriptor(fd);
    return 0;
}

int KolvaFile::writeFully(int fd, const void* data, size_t size)
{
    if (const int fault = s_injectedFault(KolvaFileCall::Write))
        return fault;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = retryAfterSignal([&] { return ::write(fd, bytes + done, size - done); });
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int KolvaFile::readFully(int fd, void* data, size_t size, size_t& got)
{
    auto* bytes = static_cast<uint8_t*>(data);
    got = 0;
    while (got < size) {
        const ssize_t n = retryAfterSignal([&] { return ::read(fd, bytes + got, size - got); });
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int KolvaFile::syncFile(int fd, KolvaSyncPolicy policy)
{
    return s_applyPolicy(s_fsync(fd), policy, "sync file", fs::path("#" + std::to_string(fd)));
}

int KolvaFile::syncPath(const fs::path& path, KolvaSyncPolicy policy)
{
    const int fd = retryAfterSignal([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0)
        return s_applyPolicy(errno, policy, "open for sync", path);
    Descriptor file(fd);
    return s_applyPolicy(s_fsync(file.get()), policy, "sync file", path);
}

int KolvaFile::syncFolder(const fs::path& folder, KolvaSyncPolicy policy)
{
    const fs::path name = folder.empty() ? fs::path(".") : folder;
    const int fd = retryAfterSignal([&] { return ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return s_applyPolicy(errno, policy, "open folder for sync", name);
    Descriptor dir(fd);
    if (const int fault = s_injectedFault(KolvaFileCall::SyncFolder))
        return s_applyPolicy(fault, policy, "sync folder", name);
    return s_applyPolicy(s_fsync(dir.get()), policy, "sync folder", name);
}

int KolvaFile::renameFile(const fs::path& from, const fs::path& to)
{
    if (const int fault = s_injectedFault(KolvaFileCall::Rename))
        return fault;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// The kernel does not take the no-replace flag on this file system (NFS answers EINVAL for any
// rename flag, a FUSE file system without rename2 ENOSYS or EOPNOTSUPP).
bool s_flagRefused(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// The file system keeps no hard links (FAT-like, many network and FUSE mounts) or no more of them.
bool s_linkRefused(int err)
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

int s_renameWithNoReplaceFlag(const fs::path& from, const fs::path& to)
{
    if (const int fault = s_injectedFault(KolvaFileCall::NoReplaceFlag))
        return fault;
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int s_link(const fs::path& from, const fs::path& to)
{
    if (const int fault = s_injectedFault(KolvaFileCall::Link))
        return fault;
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A new name by a hard link (which refuses an existing one), then the old name goes. Should
// the old name stay, the new one goes again: the move either happened or did not.
int s_moveByLink(const fs::path& from, const fs::path& to)
{
    if (const int err = s_link(from, to))
        return err;
    if (::unlink(from.c_str()) == 0)
        return 0;
    const int err = errno;
    ::unlink(to.c_str());
    return err;
}

// A plain rename once the name is found free. Between the look and the rename nobody else may
// make that name: callers rename inside a vault's data folder under its folder lock.
int s_renameToFreeName(const fs::path& from, const fs::path& to)
{
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace

int KolvaFile::renameNoReplace(const fs::path& from, const fs::path& to)
{
    if (const int fault = s_injectedFault(KolvaFileCall::Rename))
        return fault;
    const int err = s_renameWithNoReplaceFlag(from, to);
    if (!s_flagRefused(err))
        return err;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return errno;
    // A folder has no hard link: it takes the checked rename at once.
    if (!S_ISDIR(st.st_mode)) {
        const int linkErr = s_moveByLink(from, to);
        if (!s_linkRefused(linkErr))
            return linkErr;
    }
    return s_renameToFreeName(from, to);
}

int KolvaFile::writeNewFile(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode)
{
    Descriptor file;
    if (const int err = openNew(path, mode, file))
        return err;
    int err = writeFully(file.get(), bytes.data(), bytes.size());
    if (err == 0)
        err = syncFile(file.get(), KolvaSyncPolicy::Strict);
    if (const int closed = file.close(); err == 0)
        err = closed;
    if (err != 0)
        ::unlink(path.c_str());
    return err;
}

std::vector<uint8_t> KolvaFile::readAll(const fs::path& path, Links links)
{
    Descriptor file;
    if (const int err = openForRead(path, file, links))
        s_fail(err, kLineOpenForRead);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        s_fail(errno, kLineSize);
    if (S_ISDIR(st.st_mode))
        s_fail(EISDIR, kLineOpenForRead);
    if (!S_ISREG(st.st_mode))
        s_fail(EACCES, kLineOpenForRead);
    ::fcntl(file.get(), F_SETFL, 0);

    std::vector<uint8_t> bytes;
    if (st.st_size == 0)
        return bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    if (const int err = readFully(file.get(), bytes.data(), bytes.size(), got))
        s_fail(err, kLineRead);
    if (got < bytes.size())
        s_throwHrFailure(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "hr", __FILE__, kLineRead);
    return bytes;
}

void KolvaFile::writeAll(const fs::path& path, std::span<const uint8_t> bytes)
{
    // A symlink where the file belongs is an error, never a way to write elsewhere.
    mode_t keepMode = 0;
    bool existed = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            s_fail(ELOOP, kLineCreate);
        if (S_ISDIR(st.st_mode))
            s_fail(EISDIR, kLineCreate);
        if (!S_ISREG(st.st_mode))
            s_fail(EACCES, kLineCreate);
        keepMode = st.st_mode & 07777;
        existed = true;
    } else if (errno != ENOENT) {
        s_fail(errno, kLineCreate);
    }

    KolvaAtomicFile file(path, KolvaSyncPolicy::Strict);
    if (const int err = file.open(0666))
        s_fail(err, kLineCreate);
    if (existed)
        ::fchmod(file.descriptor(), keepMode);
    if (const int err = file.write(bytes.data(), bytes.size()))
        s_fail(err, kLineWrite);
    if (const int err = file.commit()) {
        if (file.failedStep() == KolvaAtomicFile::Step::None)
            throw SavedButNotFlushed(err);
        s_fail(err, kLineReplace);
    }
}

std::string KolvaFile::writeAllSaved(const fs::path& path, std::span<const uint8_t> bytes)
{
    try {
        writeAll(path, bytes);
    } catch (const SavedButNotFlushed& e) {
        s_debugOutput("file layer: saved " + path.string() + " but its folder was not flushed: " + e.what());
        return e.what();
    }
    return {};
}

KolvaFile::SavedButNotFlushed::SavedButNotFlushed(int error)
    : std::runtime_error("保存は完了しましたが、保存先フォルダーをディスクに書き出せませんでした（エラー番号 " +
                         std::to_string(error) + "）。"),
      m_error(error)
{
}

void KolvaFile::setBeforeReplaceHookForTesting(BeforeReplaceHook hook)
{
    g_beforeReplaceHook.store(hook);
}

KolvaFile::BeforeReplaceHook KolvaFile::beforeReplaceHook()
{
    return g_beforeReplaceHook.load();
}

namespace {

// The hook is looked at only while a fault or a refusal is set.
void s_rearmFaults()
{
    bool armed = g_faultNth.load() != 0;
    for (const std::atomic<int>& refused : g_refusedWith)
        armed = armed || refused.load() != 0;
    g_faultArmed.store(armed);
}

} // namespace

void KolvaFile::setFaultForTesting(KolvaFileCall call, uint32_t nth, int error)
{
    g_faultNth.store(0);
    g_faultCall.store(call);
    g_faultError.store(error);
    g_faultCount.store(0);
    g_faultStruck.store(false);
    g_faultNth.store(nth);
    s_rearmFaults();
}

void KolvaFile::clearFaultForTesting()
{
    g_faultNth.store(0);
    g_faultStruck.store(false);
    s_rearmFaults();
}

void KolvaFile::setRefusedForTesting(KolvaFileCall call, int error)
{
    g_refusedWith[static_cast<size_t>(call)].store(error);
    s_rearmFaults();
}

void KolvaFile::clearRefusedForTesting()
{
    for (std::atomic<int>& refused : g_refusedWith)
        refused.store(0);
    s_rearmFaults();
}

bool KolvaFile::faultStruckForTesting()
{
    return g_faultStruck.load();
}
