// The Claude Code provider against the real tool, pinned in tests/agent/claude/real-cli
// (npm ci by scripts/install-deps.sh), with a fresh configuration folder and no account:
// the sign-in check reads as "login required", and a turn fails with the tool's own text.
// A missing tool fails these tests.
#include "agent/claude/KolvaAgent2ClaudeCode.h"

#include "agent/claude/KolvaAgent2ClaudeCodeLaunch.h"
#include "agent/claude/KolvaClaudeFakeTool.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestVault.h"
#include "support/KolvaAgent2QuietCallback.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

namespace {

// Records each provider event as a short string in call order; the list is written and read under
// one mutex, so the test thread can take it while callbacks are still adding to it.
class RealCliCallback : public KolvaAgent2QuietCallback {
public:
    void onEndConnecting(IKolvaAgent2*) override { add("end"); }
    void onAccountNotification(IKolvaAgent2*, const KolvaAgent2AccountInfo&) override { add("account"); }
    void onModelListNotification(IKolvaAgent2*, const KolvaAgent2ModelList&) override { add("models"); }
    void onRequireAuthorization(IKolvaAgent2*) override { add("auth"); }
    // The abort text is kept in the entry, so a failure shows the tool's own message in the
    // compared list.
    void onAbort(IKolvaAgent2*, const std::string& message) override { add("abort:" + message); }

    void add(const std::string& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy taken under the lock, so the caller compares a fixed snapshot rather than a
    // list that may still grow.
    std::vector<std::string> eventList()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<std::string> events;
};

} // namespace

TEST(KolvaAgent2ClaudeCodeRealCliTest, WithoutAnAccountTheToolAsksForALoginAndATurnFailsWithItsText)
{
    const std::filesystem::path tool =
        std::filesystem::path(KolvaTestPaths::sourceDir()) / "tests/agent/claude/real-cli/node_modules/.bin/claude";
    // A missing tool fails the test outright rather than skipping it.
    ASSERT_TRUE(std::filesystem::exists(tool)) << "run scripts/install-deps.sh: " << tool;

    KolvaTestTempDir temp;
    // Lays out <temp>/Sorvandel/tools/claude/bin/claude as the tools root the provider is given;
    // canonical resolves the .bin link, so the new link points straight at the installed file.
    const std::filesystem::path toolsRoot = temp.path() / "Sorvandel" / "tools" / "claude";
    std::filesystem::create_directories(toolsRoot / "bin");
    std::filesystem::create_symlink(std::filesystem::canonical(tool), toolsRoot / "bin" / "claude");

    kolva_test::McpTestVault v;
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2HistoryStore::open(history, v.dir.path());
    KolvaAgent2RuleProvider rules;
    KolvaAgent2McpSecurityFilter filter(&v.outline(), KolvaAgent2McpScope::RevisionAll);
    KolvaAgent2VirtualAgentMemoTree memoTree(v.session.get());
    KolvaAgent2McpProvider mcp(v.session.get(), &rules, &filter, history.get(), &memoTree);
    RealCliCallback callback;
    KolvaAgent2ClaudeCode provider(toolsRoot, &callback, &mcp, history.get());
    // Usage requests go to loopback port 1 rather than to any outside host.
    provider.setUsageEndpoint(ClaudeUsageEndpoint{"127.0.0.1:1", {}});
    provider.applyRules(&rules);
    KolvaManualResetEvent ready;
    provider.setup(&ready);
    // Setup may take up to two minutes; with no account it must report only the sign-in request
    // and then its end, with no account or model list events in between.
    ASSERT_TRUE(ready.waitFor(std::chrono::seconds(120)));
    EXPECT_EQ(callback.eventList(), (std::vector<std::string>{"auth", "end"}));

    const GUID conversation = s_newGuid();
    provider.sendTurn(conversation, "こんにちは", {});
    // The thread log holds the user's turn first, so a second message means the tool's answer has
    // been written; that entry is then read as messages[1].
    ASSERT_TRUE(KolvaClaudeFakeTool::waitUntil(
        [&] { return history->readThreadLogLocked(conversation).messages.size() >= 2; },
        std::chrono::milliseconds(120000)));
    const auto message = history->readThreadLogLocked(conversation).messages[1];
    EXPECT_EQ(message.m_role, "system");
    EXPECT_EQ(message.metadata.value("errorCode", ""), "claude_turn_error");
    // The tool's own text, kept whole, names its /login command.
    EXPECT_NE(message.m_message.find("/login"), std::string::npos) << message.m_message;
}
