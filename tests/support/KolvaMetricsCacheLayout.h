// The layout of a metrics.cache file as Python's struct module reads it: an outside view
// of the format, independent of the code that writes it.
#pragma once

#include "support/KolvaTestPaths.h"

#include <cstdio>
#include <filesystem>
#include <string>

// First line: magic, version, revision, record count, record size, payload size and file
// size; then one line per record. Temporary test paths hold no quote.
inline std::string s_metricsCacheLayoutSeenByPython(const std::filesystem::path& cacheFile)
{
    const std::string command = "python3 '" + KolvaTestPaths::dataDir() + "/model/metrics_cache_layout.py' '"
        + cacheFile.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "(popen failed)";
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    if (::pclose(pipe) != 0)
        out += "(python3 failed)";
    return out;
}
