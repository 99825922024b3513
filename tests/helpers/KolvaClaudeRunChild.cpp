// A child for the test that kills a program while one of its agent runs is under way: it
// starts one Claude Code run through the runner, with the launch the provider uses, and
// blocks in it until it is killed.
// Usage: kolva_claude_run_child <tools root> <working folder>
#include "agent/claude/KolvaAgent2ClaudeCodeLaunch.h"
#include "agent/claude/KolvaAgent2ClaudeCodeRunner.h"
#include "agent/codex/KolvaAgent2CodexLaunch.h"
#include "platform/KolvaManualResetEvent.h"

#include <atomic>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <tools root> <working folder>\n", argv[0]);
        return 2;
    }
    try {
        KolvaManualResetEvent stop;
        KolvaManualResetEvent cancel;
        std::atomic<bool> turnRunning{false};
        std::atomic<bool> cancelRequested{false};
        std::atomic<uint64_t> lastActivity{0};
        KolvaAgent2ClaudeCodeRunner runner({stop, cancel, turnRunning, cancelRequested, lastActivity});
        const std::filesystem::path toolsRoot = argv[1];
        runner.run(s_buildClaudeArgv(toolsRoot, {"-p", "--output-format", "json"}),
                   s_buildClaudeEnvironment(s_currentEnvironment(), toolsRoot, {}), argv[2], 600000, false,
                   std::string("hello"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
