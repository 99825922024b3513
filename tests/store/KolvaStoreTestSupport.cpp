// Helpers of the store tests.
#include "store/KolvaStoreTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawnp so the child inherits the test process's environment.
extern char** environ;

namespace kolva_test {

CliResult runSqlite(const std::filesystem::path& db, const std::string& sql, const std::vector<std::string>& extra)
{
    // The SQL goes in as a single argument after the database path, so the tool reads no script
    // from stdin.
    std::vector<std::string> args = {"sqlite3", "-batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(db.string());
    args.push_back(sql);
    // argv points into the strings of args, which must stay alive and unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is /dev/null, so the tool can never block waiting for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child closes its copies of the read ends; it only writes to the pipes.
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends; otherwise read would never see end of file once the child
    // exits.
    close(outPipe[1]);
    close(errPipe[1]);
    CliResult result;
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "spawn sqlite3 failed";
        return result;
    }
    // Both pipes are drained together so the child cannot block on one full pipe while the parent
    // waits on the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1, the same value as a CliResult that was never filled.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string sqliteOut(const std::filesystem::path& db, const std::string& sql)
{
    const CliResult r = runSqlite(db, sql);
    // A non-fatal check: the test goes on, and stdout is returned even when the tool failed.
    EXPECT_EQ(r.exitCode, 0) << sql << "\n" << r.err;
    return r.out;
}

std::string hexOf(const GUID& guid)
{
    static const char* digits = "0123456789ABCDEF";
    // Reads the GUID's bytes as they lie in memory, so Data1, Data2 and Data3 come out in host
    // byte order, matching what sqlite3's hex() shows for a stored blob.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    std::string hex;
    for (size_t i = 0; i < sizeof guid; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}

std::string blobLiteral(const GUID& guid)
{
    return "x'" + hexOf(guid) + "'";
}

GUID testGuid(uint32_t n)
{
    GUID g;
    // n = 0 gives Data1 = 1 and Data2 = 3; Data1 is n + 1, so it is nonzero for every n below
    // UINT32_MAX.
    g.Data1 = n + 1;
    g.Data2 = static_cast<uint16_t>(n * 7 + 3);
    g.Data3 = 0x4abc;
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<uint8_t>((n >> (i % 4 * 8)) ^ (0x5a + i));
    return g;
}

} // namespace kolva_test
