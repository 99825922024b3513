// What /proc tells of processes: their state, parent and group, the processes below one, and
// this process's I/O counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// What a process's /proc/<pid>/stat line says of it.
struct KolvaProcStat {
    pid_t pid = 0;
    char state = 0;  // 'R', 'S', 'T' stopped, 'Z' a zombie, ...
    pid_t parent = 0;
    pid_t group = 0;
};

// The stat line of a process, or nothing when the process is gone.
inline std::optional<KolvaProcStat> s_readProcStat(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    KolvaProcStat stat;
    stat.pid = pid;
    long parent = 0, group = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &stat.state, &parent, &group) != 3)
        return std::nullopt;
    stat.parent = static_cast<pid_t>(parent);
    stat.group = static_cast<pid_t>(group);
    return stat;
}

// Each process that runs now, handed to visit until visit returns false.
inline void s_visitProcesses(const std::function<bool(const KolvaProcStat&)>& visit)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::optional<KolvaProcStat> stat = s_readProcStat(static_cast<pid_t>(std::stol(name)));
        if (stat && !visit(*stat))
            return;
    }
}

// The state letter of a process as /proc shows it, 0 when the process is gone.
inline char s_processState(pid_t pid)
{
    const std::optional<KolvaProcStat> stat = s_readProcStat(pid);
    return stat ? stat->state : 0;
}

// Every process below `ancestor` (children, their children, ...) that runs now.
inline std::set<pid_t> s_descendantProcesses(pid_t ancestor)
{
    std::multimap<pid_t, pid_t> childrenOf;
    s_visitProcesses([&](const KolvaProcStat& stat) {
        childrenOf.emplace(stat.parent, stat.pid);
        return true;
    });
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
