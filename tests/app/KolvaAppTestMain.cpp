// Entry point of the application tests.
//
// The tests share one QApplication that is never destroyed, so the browser engine's own
// threads are still running when main returns. Running the libraries' static destructors
// then races with those threads and can corrupt the heap at exit after every test passed;
// the results are written by then, so the process leaves without those destructors. The
// engine's helper processes are ended first: they hold the test's output pipe, and the
// test runner would otherwise wait on it.
//
// With kRunProgramHeldAtItsStart as its first argument the test program is the real program
// instead, held at the first step of its start: the tests start it so to look at that step.
#include "KolvaAppTestSupport.h"
#include "KolvaProcessEntry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Every process below this one, from the parent links in /proc.
std::vector<pid_t> s_descendants()
{
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            // "pid (comm) state ppid …": the name may hold spaces and parentheses.
            const size_t close = line.rfind(')');
            if (close == std::string::npos || close + 4 > line.size())
                continue;
            const pid_t parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
            children.emplace(parent, pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending = {::getpid()};
    std::set<pid_t> seen;
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second).second)
                continue;
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == kRunProgramHeldAtItsStart) {
        s_setStartHookForTesting([] { ::raise(SIGSTOP); });
        argv[1] = argv[0];
        return s_processEntry(argc - 1, argv + 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    for (const pid_t pid : s_descendants())
        ::kill(pid, SIGKILL);
    std::_Exit(result);
}
