// The history store killed mid-write: a real child process appends numbered messages and
// acknowledges each one; it is SIGKILLed at a random moment, again and again. After every
// kill the index and the log must parse and the log must hold every acknowledged message,
// in order, with nothing torn.
#include "agent/history/KolvaAgent2HistoryStore.h"

#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kKills = 200;

// Starts the child with its standard output on a pipe; returns its pid and the read end.
pid_t s_spawnChild(const fs::path& vault, const std::string& conversation, long first, int& readEnd)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const std::string firstText = std::to_string(first);
    const std::string child = KolvaTestPaths::historyAppendChild();
    std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>(vault.c_str()),
                               const_cast<char*>(conversation.c_str()), const_cast<char*>(firstText.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start the append child: " + std::string(std::strerror(rc)));
    }
    readEnd = pipeFds[0];
    return pid;
}

// Reads what the child has written so far, waiting at most timeoutMs for something to come.
void s_readSome(int fd, std::string& text, int timeoutMs)
{
    pollfd poller{fd, POLLIN, 0};
    if (::poll(&poller, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    const ssize_t n = KolvaFile::retryAfterSignal([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n > 0)
        text.append(buffer, static_cast<size_t>(n));
}

// Everything the child wrote before it died: the acknowledged numbers.
std::vector<long> s_readAcks(int fd, std::string text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = KolvaFile::retryAfterSignal([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    std::vector<long> acks;
    size_t pos = 0;
    size_t end;
    while ((end = text.find('\n', pos)) != std::string::npos) {
        acks.push_back(std::stol(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return acks;
}

TEST(KolvaAgent2HistoryStoreCrashTest, KilledAppendsKeepEveryAcknowledgedMessage)
{
    KolvaTestTempDir dir;
    const GUID conversation = s_guidFromString("12345678-9abc-4def-8123-456789abcdef");
    const fs::path logPath = dir.path() / "agents_logs" / s_threadLogFileName(conversation);
    const fs::path indexPath = dir.path() / ".Sorvandel" / "agents" / "consultation-threads.json";

    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> delayMicros(0, 25000);
    long stored = 0;
    long acknowledgedTotal = 0;
    int killsDuringAppends = 0;
    bool indexed = false;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int readEnd = -1;
        const pid_t pid = s_spawnChild(dir.path(), s_guidToString(conversation), stored, readEnd);
        // Most rounds kill among the appends: after the first acknowledgement. Every
        // eighth kills wherever the child is, start-up and opening the store included.
        std::string early;
        if (round % 8 != 0)
            s_readSome(readEnd, early, 10000);
        // A deliberate sleep: the point is to kill at an arbitrary moment, not on a condition.
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(KolvaFile::retryAfterSignal([&] { return ::waitpid(pid, &status, 0); }), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
        const std::vector<long> acks = s_readAcks(readEnd, early);
        ::close(readEnd);

        if (fs::exists(indexPath)) {
            const json index = json::parse(s_readTextFile(indexPath), nullptr, false);
            ASSERT_FALSE(index.is_discarded()) << "torn index";
            EXPECT_EQ(index.value("version", 0), 2);
        }
        if (!fs::exists(logPath)) {
            ASSERT_TRUE(acks.empty());
            continue;
        }
        const json log = json::parse(s_readTextFile(logPath), nullptr, false);
        ASSERT_FALSE(log.is_discarded()) << "torn log";
        const json& messages = log.at("messages");
        // Numbers run 0, 1, 2, … without a gap; at most one message past the last
        // acknowledgement (written, then killed before it was acknowledged).
        for (size_t i = 0; i < messages.size(); ++i)
            ASSERT_EQ(messages[i].at("metadata").at("seq").get<long>(), static_cast<long>(i));
        const long count = static_cast<long>(messages.size());
        for (long ack : acks)
            ASSERT_LT(ack, count) << "acknowledged message " << ack << " is missing";
        if (!acks.empty()) {
            EXPECT_LE(count, acks.back() + 2);
            ++killsDuringAppends;
        }
        acknowledgedTotal += static_cast<long>(acks.size());
        for (long ack : acks)
            indexed = indexed || ack % 4 == 0; // the child updates the index at every fourth
        stored = count;
    }
    // The store opens on what the kills left, and reads every message.
    std::unique_ptr<KolvaAgent2HistoryStore> store;
    KolvaAgent2HistoryStore::open(store, dir.path());
    EXPECT_EQ(static_cast<long>(store->readThreadLogLocked(conversation).messages.size()), stored);
    if (indexed) {
        EXPECT_EQ(store->threads.size(), 1u);
    }
    // Most kills must have landed among the appends, or the test proves little.
    EXPECT_GT(killsDuringAppends, kKills / 2);
    EXPECT_GT(acknowledgedTotal, 0);
    std::printf("kills among appends: %d of %d, messages stored: %ld\n", killsDuringAppends, kKills, stored);
}

} // namespace
