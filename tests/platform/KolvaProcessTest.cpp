// The bounded run of a short outside program: its exit status, a start that fails, and the
// time limit and the cancel, each of which ends the program's whole group.
#include "platform/KolvaProcess.h"

#include "platform/KolvaManualResetEvent.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(KolvaProcessTest, ARunEndsWithItsStatusOrWhyItWasStopped)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::chrono::milliseconds limit;
        bool cancelled;
        int result;
        int exitCode; // checked when result is 0
    };
    // The cancelled run's program marks that it runs; the cancel comes only then.
    KolvaTestTempDir temp;
    const std::string running = (temp.path() / "running").string();
    const Case cases[] = {
        {"status", {"/bin/sh", "-c", "exit 3"}, 20000ms, false, 0, 3},
        {"signal", {"/bin/sh", "-c", "kill -TERM $$"}, 20000ms, false, 0, 128 + SIGTERM},
        {"missing program", {"/nonexistent/tool"}, 20000ms, false, ENOENT, 0},
        {"time limit", {"/bin/sh", "-c", "sleep 300 & wait"}, 200ms, false, ETIMEDOUT, 0},
        {"cancelled", {"/bin/sh", "-c", ": > \"$0\"; sleep 300 & wait", running}, 20000ms, true, ECANCELED, 0},
    };
    for (const Case& c : cases) {
        KolvaManualResetEvent cancel;
        std::thread canceller;
        if (c.cancelled)
            canceller = std::thread([&] {
                const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
                while (!std::filesystem::exists(running) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                cancel.set();
            });
        int exitCode = -1;
        EXPECT_EQ(s_runAndWait(c.argv, c.limit, &cancel, exitCode), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(exitCode, c.exitCode) << c.name;
        }
        if (canceller.joinable())
            canceller.join();
    }
}

} // namespace
