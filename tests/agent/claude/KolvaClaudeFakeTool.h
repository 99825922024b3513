// The scripted Claude Code tool of the tests (tests/data/agent/claude/fake_claude.py),
// installed as the managed tool's launcher <tools root>/bin/claude, with its scenario and
// record files beside it; and a loopback HTTPS stand-in for the vendor's usage endpoint
// (fake_usage_server.py) with a certificate made for the test run.
#pragma once

#include "support/KolvaScriptedTool.h"
#include "support/KolvaTestPaths.h"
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

// The process environment, passed unchanged to every child spawned here.
extern char** environ;

// Runs recorded by the fake are read back from its record file as one JSON object per line through
// the base class.
class KolvaClaudeFakeTool : public KolvaScriptedTool {
public:
    // Lays out <base>/Sorvandel/tools/claude/bin/claude -> the fake.
    explicit KolvaClaudeFakeTool(const std::filesystem::path& base)
        : KolvaScriptedTool(base, {"claude", "claude", "agent/claude/fake_claude.py", "claude-scenario.json",
                                   "claude-record.jsonl", "FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_RECORD"})
    {
    }

    // Every run the fake recorded so far, optionally of one kind only.
    std::vector<nlohmann::json> runs(const std::string& kind = std::string()) const
    {
        // An empty kind keeps every record; otherwise only lines whose "kind" equals it, in record
        // order.
        std::vector<nlohmann::json> lines;
        for (nlohmann::json& run : recordLines()) {
            if (kind.empty() || run["kind"] == kind)
                lines.push_back(std::move(run));
        }
        return lines;
    }
    std::vector<std::string> kinds() const
    {
        // Each record is expected to carry a string "kind"; the result follows record order.
        std::vector<std::string> result;
        for (const auto& run : runs())
            result.push_back(run["kind"].get<std::string>());
        return result;
    }

    // A tool answer: stdout text, exit code, and more members when given.
    static nlohmann::json answer(const nlohmann::json& object, int exitCode = 0)
    {
        // The object is serialized into the "stdout" string, so the fake prints it as text and
        // exits with the given code.
        return nlohmann::json{{"stdout", object.dump()}, {"exit", exitCode}};
    }
    static nlohmann::json loggedIn()
    {
        return answer({{"loggedIn", true}, {"authMethod", "claude.ai"}, {"apiProvider", "firstParty"},
                       {"subscriptionType", "max"}});
    }
    static nlohmann::json probe()
    {
        // A result answer whose modelUsage names three models, each with its cost.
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

    // A tool run may take long on a loaded machine: two minutes by default.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(120000))
    {
        // Polls the condition through the base class, for up to 120000 ms unless a limit is given.
        return KolvaScriptedTool::waitUntil(condition, limit);
    }
};

// The usage endpoint on 127.0.0.1 over TLS with a CA made for this run (openssl, python3:
// both installed by scripts/install-deps.sh; a missing one fails the test).
class KolvaClaudeFakeUsageServer {
public:
    // The order matters: the certificates and a default reply of 200 with "{}" exist before the
    // server starts, and _start blocks until the server has written its port, so a constructed
    // object is ready for requests.
    explicit KolvaClaudeFakeUsageServer(const std::filesystem::path& folder) : m_folder(folder)
    {
        std::filesystem::create_directories(m_folder);
        _makeCertificate();
        setReply(200, "{}");
        _start();
    }
    ~KolvaClaudeFakeUsageServer()
    {
        // The server is killed with SIGKILL and reaped, so no process is left once the object
        // goes.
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
        // Writes the status and body as one JSON object into reply.json, the file the server is
        // given as --reply.
        s_writeTextFile(m_folder / "reply.json", nlohmann::json{{"status", status}, {"body", body}}.dump());
    }
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(m_folder / "requests.jsonl");
        std::string line;
        // Each non-empty line is one request; a requests file not yet written yields an empty
        // list.
        while (std::getline(in, line)) {
            if (!line.empty())
                lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

private:
    // Runs a command looked up on PATH with its stdout and stderr sent to /dev/null, waits for it,
    // and throws if it cannot start or does not exit with status 0, a kill by signal included.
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
        // A self-signed CA with an unencrypted P-256 key, valid for two days.
        _run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
              "2", "-subj", "/CN=Sorvandel test CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
        // The server's key and signing request, for the name 127.0.0.1.
        _run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=127.0.0.1", "-keyout", dir + "/server.key", "-out", dir + "/server.csr"});
        // The IP subjectAltName lets a client that checks the address against the certificate
        // accept the loopback server.
        s_writeTextFile(m_folder / "server.ext", "subjectAltName=IP:127.0.0.1\n");
        // The CA signs the server certificate; -CAcreateserial writes its serial file into the
        // same folder.
        _run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out", dir + "/server.pem"});
    }

    void _start()
    {
        const std::string dir = m_folder.string();
        std::vector<std::string> args{"python3",       KolvaTestPaths::dataDir() + "/agent/claude/fake_usage_server.py",
                                      "--cert",        dir + "/server.pem",
                                      "--key",         dir + "/server.key",
                                      "--port-file",   dir + "/port",
                                      "--requests",    dir + "/requests.jsonl",
                                      "--reply",       dir + "/reply.json"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The server inherits this process's stdout and stderr and writes its chosen port,
        // requests and replies to the files named here.
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3 cannot be started");
        // The port file is the server's sign of readiness; waiting uses the two-minute default.
        if (!KolvaClaudeFakeTool::waitUntil([&] { return std::filesystem::exists(m_folder / "port"); }))
            throw std::runtime_error("the usage stand-in did not start");
        m_port = std::stoi(s_readTextFile(m_folder / "port"));
    }

    std::filesystem::path m_folder;
    // Stays -1 until python3 has been spawned.
    pid_t m_pid = -1;
    // Stays 0 until the port file has been read.
    int m_port = 0;
};
