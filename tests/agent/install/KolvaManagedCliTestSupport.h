// Test support for the managed agent-tool install: real child processes run from an
// argument vector, a loopback HTTPS mirror of the npm registry (tests/agent/install/
// npm_mirror.py) with a certificate made for the test run, and a small fixture package
// served from it with its pin (lockfile and integrity).
#pragma once

#include "agent/install/KolvaManagedCliInstall.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

struct KolvaCommandOutput {
    int exitCode = -1;
    std::string output; // standard output and error together
};

// Runs argv[0] (searched on PATH) and collects its output.
inline KolvaCommandOutput s_runCommand(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    KolvaCommandOutput result;
    if (error != 0) {
        ::close(pipeFds[0]);
        result.output = "cannot start " + args[0];
        return result;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A loopback port nobody listens on (bound, then closed again).
inline int s_closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The fixture package "sorvandel-fixture-cli": its command (named both "codex" and
// "claude", so either factory finds it) prints "fixture <version>"; its postinstall leaves
// "postinstall-ran" in the package folder.
class KolvaNpmMirror {
public:
    static constexpr const char* kPackage = "sorvandel-fixture-cli";

    explicit KolvaNpmMirror(const std::filesystem::path& folder, bool stall = false) : m_folder(folder)
    {
        std::filesystem::create_directories(m_folder / "root" / kPackage / "-");
        _makeCertificate();
        _start(stall);
    }
    KolvaNpmMirror(const KolvaNpmMirror&) = delete;
    KolvaNpmMirror& operator=(const KolvaNpmMirror&) = delete;
    ~KolvaNpmMirror()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    std::filesystem::path caFile() const { return m_folder / "ca.pem"; }
    // Every path asked of the mirror so far.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::string text = s_readTextFile(m_folder / "requests.txt");
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // Builds and serves the fixture at this version; tamper changes one byte of the served
    // tarball after its integrity was taken. Returns the source an install is given.
    // nodeEngine, when given, is the package's "engines"."node" (package.json and lockfile).
    KolvaManagedCliSource publish(const std::string& version, bool tamper = false, const std::string& nodeEngine = "")
    {
        const std::filesystem::path build = m_folder / ("build-" + version);
        const std::filesystem::path package = build / "package";
        std::filesystem::create_directories(package);
        nlohmann::json packageJson = {{"name", kPackage},
                                      {"version", version},
                                      {"bin", {{"codex", "cli.js"}, {"claude", "cli.js"}}},
                                      {"scripts", {{"postinstall", "node postinstall.js"}}}};
        if (!nodeEngine.empty())
            packageJson["engines"] = {{"node", nodeEngine}};
        s_writeTextFile(package / "package.json", packageJson.dump(2));
        s_writeTextFile(package / "cli.js",
                        "#!/usr/bin/env node\nconsole.log('fixture ' + require('./package.json').version);\n");
        std::filesystem::permissions(package / "cli.js", std::filesystem::perms(0755));
        s_writeTextFile(package / "postinstall.js", "require('fs').writeFileSync('postinstall-ran', '');\n");
        const std::string tarballName = std::string(kPackage) + "-" + version + ".tgz";
        const std::filesystem::path tarball = m_folder / "root" / kPackage / "-" / tarballName;
        check(s_runCommand({"tar", "-czf", tarball.string(), "-C", build.string(), "package"}));
        const KolvaCommandOutput digest = s_runCommand(
            {"/bin/bash", "-c", "set -o pipefail; openssl dgst -sha512 -binary \"$1\" | openssl base64 -A", "-",
             tarball.string()});
        check(digest);
        const std::string integrity = "sha512-" + digest.output;
        if (tamper) {
            std::string bytes = s_readTextFile(tarball);
            // A byte of the gzip header's time stamp: the archive still unpacks, only the
            // integrity tells the change.
            bytes[4] = static_cast<char>(bytes[4] ^ 0x01);
            s_writeTextFile(tarball, bytes);
        }
        nlohmann::json lock = {
            {"name", "sorvandel-managed-fixture"},
            {"lockfileVersion", 3},
            {"requires", true},
            {"packages",
             {{"", {{"name", "sorvandel-managed-fixture"}, {"dependencies", {{kPackage, version}}}}},
              {std::string("node_modules/") + kPackage,
               {{"version", version},
                {"resolved", "https://registry.npmjs.org/" + std::string(kPackage) + "/-/" + tarballName},
                {"integrity", integrity},
                {"hasInstallScript", true},
                {"bin", {{"codex", "cli.js"}, {"claude", "cli.js"}}}}}}}};
        if (!nodeEngine.empty())
            lock["packages"][std::string("node_modules/") + kPackage]["engines"] = {{"node", nodeEngine}};
        return {url(), {kPackage, version, integrity, lock.dump(2)}, caFile(), {}, {}};
    }

    static void check(const KolvaCommandOutput& result)
    {
        if (result.exitCode != 0)
            throw std::runtime_error("fixture command failed: " + result.output);
    }

private:
    void _makeCertificate()
    {
        const std::string dir = m_folder.string();
        check(s_runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "2", "-subj", "/CN=Sorvandel test CA", "-keyout", dir + "/ca.key", "-out",
                            dir + "/ca.pem"}));
        check(s_runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-subj", "/CN=127.0.0.1", "-keyout", dir + "/server.key", "-out", dir + "/server.csr"}));
        s_writeTextFile(m_folder / "server.ext", "subjectAltName=IP:127.0.0.1\n");
        check(s_runCommand({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                            dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out",
                            dir + "/server.pem"}));
    }

    void _start(bool stall)
    {
        const std::string dir = m_folder.string();
        std::vector<std::string> args{"python3",
                                      KolvaTestPaths::sourceDir() + "/tests/agent/install/npm_mirror.py",
                                      "--root",
                                      dir + "/root",
                                      "--cert",
                                      dir + "/server.pem",
                                      "--key",
                                      dir + "/server.key",
                                      "--port-file",
                                      dir + "/port",
                                      "--requests",
                                      dir + "/requests.txt"};
        if (stall)
            args.push_back("--stall");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3 cannot be started");
        // Python alone takes seconds to start on a busy machine: the limit only tells a mirror
        // that cannot start from a slow one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(m_folder / "port")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the npm mirror did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_port = std::stoi(s_readTextFile(m_folder / "port"));
    }

    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
};
