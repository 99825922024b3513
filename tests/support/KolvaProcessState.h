// What /proc tells of a process: its state letter, and this process's I/O counts.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/types.h>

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
