// The scripted app-server of the Codex tests (tests/data/agent/codex/fake_app_server.py):
// a real child process speaking JSON lines over stdio, installed as the managed tool's
// launcher <tools root>/bin/codex, with its scenario and record files beside it.
#pragma once

#include "support/KolvaTestTempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class KolvaCodexFakeAppServer {
public:
    // Lays out <temp>/Sorvandel/tools/codex-cli/bin/codex -> the fake.
    explicit KolvaCodexFakeAppServer(const std::filesystem::path& base)
        : m_toolsRoot(base / "Sorvandel" / "tools" / "codex-cli"),
          m_scenario(base / "scenario.json"),
          m_record(base / "record.jsonl"),
          m_scenarioEnv("FAKE_CODEX_SCENARIO", m_scenario.c_str()),
          m_recordEnv("FAKE_CODEX_RECORD", m_record.c_str())
    {
        std::filesystem::create_directories(m_toolsRoot / "bin");
        std::filesystem::create_symlink(std::filesystem::path(SORVANDEL_TEST_DATA_DIR) / "agent" / "codex" /
                                            "fake_app_server.py",
                                        m_toolsRoot / "bin" / "codex");
        setScenario(nlohmann::json::object());
    }

    const std::filesystem::path& toolsRoot() const { return m_toolsRoot; }

    void setScenario(const nlohmann::json& scenario) { s_writeTextFile(m_scenario, scenario.dump()); }

    // Every line the fake recorded so far.
    std::vector<nlohmann::json> records() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(m_record);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty())
                lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    // The start records, one per child started.
    std::vector<nlohmann::json> starts() const
    {
        std::vector<nlohmann::json> result;
        for (const auto& line : records()) {
            if (line.contains("start"))
                result.push_back(line["start"]);
        }
        return result;
    }
    // The received messages, in order.
    std::vector<nlohmann::json> received() const
    {
        std::vector<nlohmann::json> result;
        for (const auto& line : records()) {
            if (line.contains("received"))
                result.push_back(line["received"]);
        }
        return result;
    }
    std::vector<std::string> receivedMethods() const
    {
        std::vector<std::string> methods;
        for (const auto& message : received())
            methods.push_back(message.value("method", ""));
        return methods;
    }

    // Polls a condition for up to ten seconds.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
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
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            long ppid = 0, group = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) != 3)
                continue;
            if (group == pgid && state != 'Z' && state != 'X')
                found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return found;
    }

private:
    std::filesystem::path m_toolsRoot;
    std::filesystem::path m_scenario;
    std::filesystem::path m_record;
    KolvaScopedEnv m_scenarioEnv;
    KolvaScopedEnv m_recordEnv;
};
