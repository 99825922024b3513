// The plumbing of the tests' scripted agent tools (a Python fake standing in for the
// managed tool): the fake installed as the tool's launcher <base>/Sorvandel/tools/<folder>/
// bin/<launcher>, a scenario file it reads and a record file it appends one JSON line to
// per event, both named to it through the environment while the object lives; and the
// waits and process checks the tests of such tools share.
#pragma once

#include "support/KolvaProcessState.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class KolvaScriptedTool {
public:
    struct Layout {
        const char* toolFolder;  // under <base>/Sorvandel/tools
        const char* launcher;    // under <tools root>/bin
        const char* fakeScript;  // under the test data folder
        const char* scenarioFile; // under base
        const char* recordFile;   // under base
        const char* scenarioEnv;
        const char* recordEnv;
    };

    KolvaScriptedTool(const std::filesystem::path& base, const Layout& layout)
        : m_toolsRoot(base / "Sorvandel" / "tools" / layout.toolFolder),
          m_scenario(base / layout.scenarioFile),
          m_record(base / layout.recordFile),
          m_scenarioEnv(layout.scenarioEnv, m_scenario.c_str()),
          m_recordEnv(layout.recordEnv, m_record.c_str())
    {
        std::filesystem::create_directories(m_toolsRoot / "bin");
        std::filesystem::create_symlink(std::filesystem::path(KolvaTestPaths::dataDir()) / layout.fakeScript,
                                        m_toolsRoot / "bin" / layout.launcher);
        setScenario(nlohmann::json::object());
    }

    const std::filesystem::path& toolsRoot() const { return m_toolsRoot; }
    void setScenario(const nlohmann::json& scenario) { s_writeTextFile(m_scenario, scenario.dump()); }

    // Every line the fake has recorded so far. A line it is still writing has no line feed
    // yet: it is not a record so far.
    std::vector<nlohmann::json> recordLines() const
    {
        std::vector<nlohmann::json> lines;
        std::string text = std::filesystem::exists(m_record) ? s_readTextFile(m_record) : std::string();
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty())
                lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

    // Polls condition every 10 ms until it holds (true) or limit has passed (false).
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The live (not zombie) processes whose process group is pgid, read from /proc.
    static std::vector<pid_t> liveProcessesOfGroup(pid_t pgid)
    {
        std::vector<pid_t> found;
        s_visitLiveProcessesOfGroup(pgid, [&](pid_t pid) {
            found.push_back(pid);
            return true;
        });
        return found;
    }

    // Whether a live (not zombie) process of the group pgid is left; the walk stops at the
    // first one found, for loops that poll until the group is gone.
    static bool anyProcessInGroup(pid_t pgid)
    {
        bool any = false;
        s_visitLiveProcessesOfGroup(pgid, [&](pid_t) {
            any = true;
            return false;
        });
        return any;
    }

private:
    // Each live (not zombie) process of the group pgid, handed to visit until visit returns
    // false. A zombie is left out: an orphaned grandchild's zombie waits for the system's
    // reaper, which no program controls.
    static void s_visitLiveProcessesOfGroup(pid_t pgid, const std::function<bool(pid_t)>& visit)
    {
        s_visitProcesses([&](const KolvaProcStat& stat) {
            return stat.group != pgid || stat.state == 'Z' || stat.state == 'X' || visit(stat.pid);
        });
    }

    std::filesystem::path m_toolsRoot;
    std::filesystem::path m_scenario;
    std::filesystem::path m_record;
    KolvaScopedEnv m_scenarioEnv;
    KolvaScopedEnv m_recordEnv;
};
