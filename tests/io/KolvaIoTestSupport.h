// Helpers of the import and export tests: a vault session in a fresh folder with small
// trees built through the session as a user's edits would, and outside tools (xmllint, 7z)
// run as child processes with their output captured.
#pragma once

#include "model/outline/IProgress.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kolva_test {

// Runs the tool (looked up on PATH) with the arguments and captures stdout and stderr
// together. exitCode -1 when it could not be started.
inline CliResult runTool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    CliResult result;
    if (rc != 0) {
        ::close(out[0]);
        return result;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            result.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A user's edits in a fresh vault: Generic nodes under the general outline, with bodies.
class KolvaIoSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(vaultFolder());
        std::filesystem::create_directories(outFolder());
        m_session = openSession(vaultFolder());
    }

    std::filesystem::path vaultFolder() const { return m_dir.path() / "vault"; }
    std::filesystem::path outFolder() const { return m_dir.path() / "out"; }
    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    uint32_t genericRoot() { return outline().genericRootNode().m_data.m_index; }
    KolvaOutlineNodeData at(uint32_t index) { return outline().getNode(index).m_data; }

    uint32_t append(uint32_t parent, const std::string& name, uint32_t kind = 24)
    {
        const KolvaOutlineNodeData record(2, kind, s_newGuid(), false, name);
        return session().appendChild(parent, record);
    }
    uint32_t appendWithBody(uint32_t parent, const std::string& name, const std::string& body)
    {
        const uint32_t index = append(parent, name);
        setBody(index, body);
        return index;
    }
    void setBody(uint32_t index, const std::string& body)
    {
        session().saveDocument(at(index).m_nodeId, body, s_countManuscriptChars(s_u8ToWString(body)));
    }
    std::string bodyOf(uint32_t index) { return session().loadDocument(index).body; }
    void reopen()
    {
        m_session.reset();
        m_session = openSession(vaultFolder());
    }
    void closeSession() { m_session.reset(); }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
};

// A progress sink that keeps what it is told.
struct RecordingProgress : IProgress {
    uint64_t maximum = 0;
    std::vector<uint64_t> steps;
    std::vector<std::string> descriptions;
    void setMaximum(uint64_t m) override { maximum = m; }
    void setDescription(const std::string& d) override { descriptions.push_back(d); }
    void setProgress(uint64_t c) override { steps.push_back(c); }
};

template <class F>
std::string exceptionText(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace kolva_test
