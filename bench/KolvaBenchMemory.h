// Resident-memory readings for the benchmarks that report their peak.
#pragma once

#include <fstream>
#include <string>

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"); -1 when it is missing.
inline double s_statusMegabytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return -1;
}

// Starts a new resident peak at the current size; returns that size in MB.
inline double s_resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return s_statusMegabytes("VmRSS");
}
