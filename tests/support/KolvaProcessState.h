// The state letter of a process as /proc shows it ('R', 'S', 'T' stopped, 'Z' a zombie, ...),
// 0 when the process is gone.
#pragma once

#include <fstream>
#include <string>
#include <sys/types.h>

inline char s_processState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}
