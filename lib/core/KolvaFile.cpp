// Whole-file read and atomic replace over POSIX calls, looping on short transfers.
#include "core/KolvaFile.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaGuid.h"

#include <atomic>
#include <cerrno>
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

[[noreturn]] void s_fail(int err, int line)
{
    s_throwHrFailure(s_hresultFromErrno(err), "hr", __FILE__, line);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now and reports close's own failure (data not written back).
    int close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd);
    }

private:
    int m_fd;
};

// Removes the temporary file unless the rename took it.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : m_path(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    const fs::path& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    fs::path m_path;
};

fs::path s_temporaryNameBeside(const fs::path& path)
{
    uint8_t random[8];
    s_randomBytes(random, sizeof random);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (uint8_t b : random) {
        suffix.push_back(kHex[b >> 4]);
        suffix.push_back(kHex[b & 0xF]);
    }
    // Keep the temporary name within the 255-byte limit of a name.
    std::string name = path.filename().string().substr(0, 200);
    fs::path folder = path.parent_path();
    return folder / ("." + name + "." + suffix + ".tmp");
}

void s_syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        s_fail(errno, kLineReplace);
    FileDescriptor dir(fd);
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS)
        s_fail(errno, kLineReplace);
}

} // namespace

std::vector<uint8_t> KolvaFile::readAll(const fs::path& path)
{
    // Non-blocking so that a FIFO standing at the name cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        s_fail(errno, kLineOpenForRead);
    FileDescriptor file(fd);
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
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            s_fail(errno, kLineRead);
        }
        if (n == 0)
            s_throwHrFailure(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "hr", __FILE__, kLineRead);
        done += static_cast<size_t>(n);
    }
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

    const fs::path temporaryPath = s_temporaryNameBeside(path);
    const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        s_fail(errno, kLineCreate);
    FileDescriptor file(fd);
    TemporaryFile temporary(temporaryPath);
    if (existed)
        ::fchmod(file.get(), keepMode);

    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            s_fail(errno, kLineWrite);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(file.get()) != 0)
        s_fail(errno, kLineReplace);
    if (file.close() != 0)
        s_fail(errno, kLineReplace);

    if (const BeforeReplaceHook hook = g_beforeReplaceHook.load())
        hook(temporaryPath);

    if (::rename(temporaryPath.c_str(), path.c_str()) != 0)
        s_fail(errno, kLineReplace);
    temporary.keep();
    s_syncFolder(path.parent_path());
}

void KolvaFile::setBeforeReplaceHookForTesting(BeforeReplaceHook hook)
{
    g_beforeReplaceHook.store(hook);
}
