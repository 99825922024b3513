// The scripted Claude Code tool of the tests (tests/data/agent/claude/fake_claude.py),
// installed as the managed tool's launcher <tools root>/bin/claude, with its scenario and
// record files beside it; and a loopback HTTPS stand-in for the vendor's usage endpoint
// (fake_usage_server.py) with a certificate made for the test run.
#pragma once

#include "support/KolvaTestTempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

class KolvaClaudeFakeTool {
public:
    // Lays out <base>/Sorvandel/tools/claude/bin/claude -> the fake.
    explicit KolvaClaudeFakeTool(const std::filesystem::path& base)
        : m_toolsRoot(base / "Sorvandel" / "tools" / "claude"),
          m_scenario(base / "claude-scenario.json"),
          m_record(base / "claude-record.jsonl"),
          m_scenarioEnv("FAKE_CLAUDE_SCENARIO", m_scenario.c_str()),
          m_recordEnv("FAKE_CLAUDE_RECORD", m_record.c_str())
    {
        std::filesystem::create_directories(m_toolsRoot / "bin");
        std::filesystem::create_symlink(std::filesystem::path(SORVANDEL_TEST_DATA_DIR) / "agent" / "claude" /
                                            "fake_claude.py",
                                        m_toolsRoot / "bin" / "claude");
        setScenario(nlohmann::json::object());
    }

    const std::filesystem::path& toolsRoot() const { return m_toolsRoot; }
    void setScenario(const nlohmann::json& scenario) { s_writeTextFile(m_scenario, scenario.dump()); }

    // Every run the fake recorded so far, optionally of one kind only.
    std::vector<nlohmann::json> runs(const std::string& kind = std::string()) const
    {
        std::vector<nlohmann::json> lines;
        std::string text = std::filesystem::exists(m_record) ? s_readTextFile(m_record) : std::string();
        // A line the fake is still writing has no line feed yet: it is not a record so far.
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            nlohmann::json run = nlohmann::json::parse(line);
            if (kind.empty() || run["kind"] == kind)
                lines.push_back(std::move(run));
        }
        return lines;
    }
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> result;
        for (const auto& run : runs())
            result.push_back(run["kind"].get<std::string>());
        return result;
    }

    // A tool answer: stdout text, exit code, and more members when given.
    static nlohmann::json answer(const nlohmann::json& object, int exitCode = 0)
    {
        return nlohmann::json{{"stdout", object.dump()}, {"exit", exitCode}};
    }
    static nlohmann::json loggedIn()
    {
        return answer({{"loggedIn", true}, {"authMethod", "claude.ai"}, {"apiProvider", "firstParty"},
                       {"subscriptionType", "max"}});
    }
    static nlohmann::json probe()
    {
        return answer({{"type", "result"},
                       {"is_error", false},
                       {"result", "MODELPROBE"},
                       {"session_id", "00000000-0000-0000-0000-000000000000"},
                       {"modelUsage",
                        {{"claude-a", {{"costUSD", 0.01}}}, {"claude-b", {{"costUSD", 0.02}}}, {"gpt-x", {{"costUSD", 9}}}}}});
    }
    static nlohmann::json reply(const std::string& text, const std::string& sessionId)
    {
        return answer({{"type", "result"}, {"is_error", false}, {"result", text}, {"session_id", sessionId}});
    }

    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(120000))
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

// The usage endpoint on 127.0.0.1 over TLS with a CA made for this run (openssl, python3:
// both installed by scripts/install-deps.sh; a missing one fails the test).
class KolvaClaudeFakeUsageServer {
public:
    explicit KolvaClaudeFakeUsageServer(const std::filesystem::path& folder) : m_folder(folder)
    {
        std::filesystem::create_directories(m_folder);
        _makeCertificate();
        setReply(200, "{}");
        _start();
    }
    ~KolvaClaudeFakeUsageServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::filesystem::path caFile() const { return m_folder / "ca.pem"; }
    void setReply(int status, const std::string& body)
    {
        s_writeTextFile(m_folder / "reply.json", nlohmann::json{{"status", status}, {"body", body}}.dump());
    }
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(m_folder / "requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty())
                lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

private:
    static void _run(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error(std::string(argv[0]) + " cannot be started");
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(std::string(argv[0]) + " failed");
    }

    void _makeCertificate()
    {
        const std::string dir = m_folder.string();
        _run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
              "2", "-subj", "/CN=Sorvandel test CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
        _run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=127.0.0.1", "-keyout", dir + "/server.key", "-out", dir + "/server.csr"});
        s_writeTextFile(m_folder / "server.ext", "subjectAltName=IP:127.0.0.1\n");
        _run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out", dir + "/server.pem"});
    }

    void _start()
    {
        const std::string dir = m_folder.string();
        std::vector<std::string> args{"python3",       SORVANDEL_TEST_DATA_DIR "/agent/claude/fake_usage_server.py",
                                      "--cert",        dir + "/server.pem",
                                      "--key",         dir + "/server.key",
                                      "--port-file",   dir + "/port",
                                      "--requests",    dir + "/requests.jsonl",
                                      "--reply",       dir + "/reply.json"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3 cannot be started");
        if (!KolvaClaudeFakeTool::waitUntil([&] { return std::filesystem::exists(m_folder / "port"); }))
            throw std::runtime_error("the usage stand-in did not start");
        m_port = std::stoi(s_readTextFile(m_folder / "port"));
    }

    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
};
