// Runs a piece of a test on a small disk of its own: a forked child enters a new mount
// namespace (inside a new user namespace when it is not root, mapped onto the caller's uid and
// gid), makes every mount private, mounts a tmpfs of the given size on a folder and runs the job
// there. The job can fill that disk for real (fillDisk), so SQLite and the file layer meet the
// kernel's own ENOSPC. The mount lives and dies with the child: nothing changes in the test's
// namespace, and the folder is empty again afterwards.
//
// A machine that allows neither way into a mount namespace fails the test with the reasons; it
// never skips.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kolva_test {

struct SmallDiskRun {
    std::string setupFailure;         // why no small disk could be had; empty when the job ran
    std::string thrown;               // the text of what the job threw, if it threw
    std::vector<std::string> reports; // what the job reported, in order
};

namespace small_disk_detail {

inline bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

inline bool writeProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, text);
    ::close(fd);
    return ok;
}

// Enters a mount namespace of its own with private mounts; the reasons when it cannot.
inline std::string enterOwnMountNamespace()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        const int plain = errno;
        // Without the right to make one, a user namespace gives it (where the system allows them).
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("unshare(CLONE_NEWNS): ") + std::strerror(plain) +
                   "; unshare(CLONE_NEWUSER | CLONE_NEWNS): " + std::strerror(errno);
        }
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("mapping the user namespace's ids: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    return {};
}

// One record on the pipe: its kind, then the length and the bytes.
inline void sendRecord(int fd, char kind, const std::string& text)
{
    writeAll(fd, std::string(1, kind) + std::to_string(text.size()) + ":" + text);
}

} // namespace small_disk_detail

// Writes a file "filler" into folder until its disk refuses; the errno of the refusal (ENOSPC
// when the disk is full). Smaller writes at the end fill the last page too.
inline int fillDisk(const std::filesystem::path& folder)
{
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int refusal = 0;
    std::vector<char> block(1 << 16, 'x');
    for (size_t size = block.size(); size > 0; size /= 16) {
        while (true) {
            const ssize_t wrote = ::write(fd, block.data(), size);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                refusal = errno;
                break;
            }
        }
    }
    ::fsync(fd);
    ::close(fd);
    return refusal;
}

// Removes what fillDisk wrote, so the disk has room again.
inline void freeDisk(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::remove(folder / "filler", ec);
}

// Runs job in a child process with a tmpfs of `bytes` mounted on mountPoint (an existing, empty
// folder). The job reports with `report` and may throw; a std::exception's text comes back.
inline SmallDiskRun runOnSmallDisk(const std::filesystem::path& mountPoint, size_t bytes,
                                   const std::function<void(const std::function<void(const std::string&)>& report)>& job)
{
    using namespace small_disk_detail;
    SmallDiskRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.setupFailure = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        std::string failure = enterOwnMountNamespace();
        if (failure.empty()) {
            const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
            if (::mount("sorvandel-test", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                failure = "mounting a tmpfs on " + mountPoint.string() + ": " + std::strerror(errno);
        }
        if (!failure.empty()) {
            sendRecord(out, 'S', failure);
            ::_exit(0);
        }
        try {
            job([out](const std::string& text) { sendRecord(out, 'R', text); });
        } catch (const std::exception& e) {
            sendRecord(out, 'E', e.what());
        } catch (...) {
            sendRecord(out, 'E', "(an exception that is no std::exception)");
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        run.setupFailure = std::string("fork: ") + std::strerror(errno);
        return run;
    }
    std::string received;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.setupFailure = "the child ended abnormally (wait status " + std::to_string(status) + ")";
    for (size_t at = 0; at < received.size();) {
        const char kind = received[at];
        const size_t colon = received.find(':', at + 1);
        if (colon == std::string::npos)
            break;
        const size_t length = std::stoul(received.substr(at + 1, colon - at - 1));
        std::string text = received.substr(colon + 1, length);
        at = colon + 1 + length;
        if (kind == 'S')
            run.setupFailure = std::move(text);
        else if (kind == 'E')
            run.thrown = std::move(text);
        else
            run.reports.push_back(std::move(text));
    }
    return run;
}

} // namespace kolva_test
