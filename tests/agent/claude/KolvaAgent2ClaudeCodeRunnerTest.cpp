// One run of a child through the Claude Code runner, with real processes: the two time
// limits and their texts, separate output streams, the interruptions, and the end of the
// whole process group however the run ends.
#include "agent/claude/KolvaAgent2ClaudeCodeRunner.h"

#include "agent/claude/KolvaClaudeFakeTool.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

class KolvaAgent2ClaudeCodeRunnerTest : public ::testing::Test {
protected:
    KolvaAgent2ClaudeCodeRunnerTest() : runner({stop, cancel, turnRunning, cancelRequested, tick}) {}

    ClaudeCommandResult sh(const std::string& script, uint32_t timeoutMs, bool idle,
                           const std::optional<std::string>& input = std::nullopt)
    {
        return runner.run({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, temp.path(), timeoutMs, idle, input);
    }
    std::string failure(const std::string& script, uint32_t timeoutMs, bool idle,
                        const std::optional<std::string>& input = std::nullopt)
    {
        try {
            sh(script, timeoutMs, idle, input);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    KolvaTestTempDir temp;
    KolvaManualResetEvent stop;
    KolvaManualResetEvent cancel;
    std::atomic<bool> turnRunning{true};
    std::atomic<bool> cancelRequested{false};
    std::atomic<uint64_t> tick{0};
    KolvaAgent2ClaudeCodeRunner runner;
};

} // namespace

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, StdoutAndStderrArriveSeparatelyWithTheExitCode)
{
    const ClaudeCommandResult result =
        sh("cat; echo '{\"ok\":true}'; echo 'warning: {' >&2; exit 3", 20000, false, std::string("input\n"));
    EXPECT_EQ(result.exitCode, 3u);
    EXPECT_EQ(result.output, "input\n{\"ok\":true}\n");
    EXPECT_EQ(result.errorOutput, "warning: {\n");
    // An absent input is an empty one: the child sees its end at once.
    EXPECT_EQ(sh("cat; echo end", 20000, false).output, "end\n");
}

// An input larger than any pipe holds is written whole only once the child reads it, and
// the children below read it only after their first line: both limits start counting from
// the input's end or the first output, so that line is in before either can end the run,
// however slowly the child starts.
const std::string kInputAfterTheFirstLine(4 * 1024 * 1024, 'x');

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, ElapsedLimitEndsAChildThatKeepsPrinting)
{
    const std::string text = failure("echo busy; cat >/dev/null; while :; do echo busy; sleep 0.05; done", 600, false,
                                     kInputAfterTheFirstLine);
    EXPECT_EQ(text.rfind("Claude Codeコマンドがタイムアウトしました。\nbusy\n", 0), 0u) << text;
    EXPECT_EQ(runner.childProcessId(), -1);
}

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, IdleLimitAcceptsACompleteResultThenAHang)
{
    // No activity yet (tick 0): the idle limit counts from the first the run itself stamps.
    tick = 0;
    const ClaudeCommandResult done = sh(
        "echo '{\"is_error\":false,\"result\":\"答え\",\"session_id\":\"s\"}'; cat >/dev/null; exec sleep 300", 500,
        true, kInputAfterTheFirstLine);
    EXPECT_EQ(done.exitCode, 0u);
    EXPECT_TRUE(s_isCompleteClaudeTurnOutput(done.output));

    tick = 0;
    const std::string text = failure("echo partial; cat >/dev/null; exec sleep 300", 500, true, kInputAfterTheFirstLine);
    EXPECT_EQ(text, "Claude Codeコマンドが一定時間進行しませんでした。\npartial\n");
}

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, StopCancelAndTheCancelFlagInterrupt)
{
    struct Case {
        const char* name;
        std::function<void()> interrupt;
        bool idle;
    };
    const Case cases[] = {
        {"stop, elapsed", [&] { stop.set(); }, false},
        {"cancel event, idle", [&] { cancel.set(); }, true},
        {"cancel flag, idle", [&] { cancelRequested = true; }, true},
    };
    for (const Case& c : cases) {
        stop.reset();
        cancel.reset();
        cancelRequested = false;
        std::thread interrupter([&] {
            KolvaClaudeFakeTool::waitUntil([&] { return runner.childProcessId() > 0; });
            c.interrupt();
        });
        EXPECT_EQ(failure("exec sleep 300", 60000, c.idle), "Claude Codeコマンドを中断しました。") << c.name;
        interrupter.join();
    }
}

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, TerminateChildEndsTheWholeGroup)
{
    pid_t group = -1;
    std::thread canceller([&] {
        KolvaClaudeFakeTool::waitUntil([&] { return runner.childProcessId() > 0; });
        group = runner.childProcessId();
        // Let the child start its grandchild first.
        KolvaClaudeFakeTool::waitUntil([&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(group).size() >= 2; });
        runner.terminateChild();
    });
    const ClaudeCommandResult result = sh("sleep 300 & wait", 60000, false);
    canceller.join();
    EXPECT_NE(result.exitCode, 0u);
    ASSERT_GT(group, 0);
    // SIGKILL has been sent to the whole group; its delivery takes a moment.
    EXPECT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(group).empty(); },
                                              kTestWaitLimit));
}

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, AHelperLeftByAFinishedChildIsEndedToo)
{
    const ClaudeCommandResult result = sh("sleep 300 >/dev/null 2>&1 & echo $$", 60000, false);
    const pid_t group = static_cast<pid_t>(std::stol(result.output));
    ASSERT_GT(group, 0);
    // SIGKILL has been sent to the whole group; its delivery takes a moment.
    EXPECT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(group).empty(); },
                                              kTestWaitLimit));
}

TEST_F(KolvaAgent2ClaudeCodeRunnerTest, AMissingProgramFailsToStart)
{
    EXPECT_THROW(runner.run({(temp.path() / "missing").string()}, {}, temp.path(), 1000, false, std::nullopt),
                 std::runtime_error);
}

// However a program ends, its agent runs end with it: a program blocked in a scripted run
// whose tool has started a grandchild is killed with SIGKILL (no destructor runs), and then
// no process of the run's group is left. How soon (well within a second) is measured by
// bench/KolvaChildProcessBench.
TEST(KolvaAgent2ClaudeCodeRunnerOrphanTest, AProgramKilledDuringARunLeavesNoProcessOfTheRunsGroup)
{
    KolvaTestTempDir temp;
    KolvaClaudeFakeTool fake(temp.path());
    fake.setScenario({{"turn", {{"child", true}, {"hang", 300}}}});
    const std::string helper = KolvaTestPaths::claudeRunChild();
    std::vector<std::string> args{helper, fake.toolsRoot().string(), temp.path().string()};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t program = -1;
    ASSERT_EQ(::posix_spawn(&program, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0) << helper;

    // The helper program and the scripted tool (Python) each take seconds to start on a busy
    // machine: these limits only tell a hang from a slow start.
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return fake.runs("turn").size() == 1; }, std::chrono::seconds(120)));
    const pid_t group = fake.runs("turn").front()["pgid"].get<pid_t>();
    // The tool and its grandchild both run in the run's own group.
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil(
        [&] { return KolvaClaudeFakeTool::liveProcessesOfGroup(group).size() >= 2; }, std::chrono::seconds(120)));

    ASSERT_EQ(::kill(program, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(KolvaClaudeFakeTool::waitUntil([&] { return !KolvaClaudeFakeTool::anyProcessInGroup(group); },
                                               kTestWaitLimit));
    // Nothing to leave behind, whatever the check above saw.
    ::kill(-group, SIGKILL);
}
