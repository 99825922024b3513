// What /proc tells of a process: its state letter, and this process's I/O counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The state letter of a process as /proc shows it ('R', 'S', 'T' stopped, 'Z' a zombie, ...),
// 0 when the process is gone.
inline char s_processState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Every process below `ancestor` (children, their children, ...) that runs now.
inline std::set<pid_t> s_descendantProcesses(pid_t ancestor)
{
    std::multimap<pid_t, pid_t> childrenOf;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...".
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size())
            continue;
        const pid_t parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
        childrenOf.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::set<pid_t> found;
    std::vector<pid_t> toVisit{ancestor};
    while (!toVisit.empty()) {
        const pid_t parent = toVisit.back();
        toVisit.pop_back();
        const auto [first, last] = childrenOf.equal_range(parent);
        for (auto it = first; it != last; ++it)
            if (found.insert(it->second).second)
                toVisit.push_back(it->second);
    }
    return found;
}

// One of this process's I/O counts so far, by its name in /proc/self/io ("rchar": bytes handed
// back by read calls, "wchar": bytes handed to write calls); 0 when it is not there.
inline uint64_t s_processIoCount(std::string_view name)
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key.size() == name.size() + 1 && key.starts_with(name) && key.back() == ':')
            return value;
    }
    return 0;
}
