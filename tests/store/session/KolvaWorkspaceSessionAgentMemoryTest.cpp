// Agent personalization and memories through the workspace session: saves keep the first
// creation time, approvals carry out each pending action, and the prompt and lists per agent.
#include "store/session/KolvaWorkspaceSession.h"

#include "platform/KolvaTime.h"
#include "store/KolvaAgentMemoryTestData.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace kolva_test;

// Runs fn and returns the what() text of any std::exception it throws, or "ok" when it returns
// normally; other exception types pass through to the test.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

// m_dir is declared before m_session, so the temporary folder exists when openSession runs in the
// member initializer and outlives the session, which is destroyed first.
class KolvaWorkspaceSessionAgentMemory : public ::testing::Test {
protected:
    KolvaWorkspaceSession& session() { return *m_session; }
    // Reads straight from the vault, not through the session, so each check sees what was really
    // stored; memory n is always keyed by testGuid(1000 + n).
    KolvaAgentMemory stored(uint32_t n) { return session().vault()->fetchAgentMemory(testGuid(1000 + n)); }
    // Stores the record as it is (times included), as a proposal from an agent arrives.
    void put(const KolvaAgentMemory& memory) { session().vault()->storeAgentMemory(memory); }
    // Builds a pending_approval record carrying the given action; a target of 0 leaves
    // supersedesMemoryId unset, otherwise it points at memory target, e.g. proposal(12, "update",
    // 4, ...) supersedes testGuid(1004). Every proposal names codex as its last modifier, which
    // the approval test later finds copied onto the memory it replaces.
    KolvaAgentMemory proposal(uint32_t n, const char* action, uint32_t target, std::vector<std::string> targets)
    {
        KolvaAgentMemory p = agentMemory(n, "pending_approval", std::move(targets));
        p.pendingAction = action;
        if (target != 0)
            p.supersedesMemoryId = testGuid(1000 + target);
        p.lastModifiedByProvider = "codex";
        return p;
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session = openSession(m_dir.path());
};

TEST_F(KolvaWorkspaceSessionAgentMemory, SaveKeepsTheFirstCreationTimeAndStampsTheUpdate)
{
    KolvaAgentMemory memory = agentMemory(1, "active", {"all"});
    // Both times are zeroed so the first save must stamp them; before is read first so createdAt
    // can be shown to be no earlier than the save.
    memory.createdAt = 0;
    memory.updatedAt = 0;
    const int64_t before = s_fileTimeNow();
    session().saveAgentMemory(memory);
    const KolvaAgentMemory first = stored(1);
    EXPECT_TRUE(first.exists);
    EXPECT_GE(first.createdAt, before);
    EXPECT_GE(first.updatedAt, first.createdAt);
    memory.body = "変更後";
    // A second save under the same id with createdAt still 0 must reuse the stored creation time,
    // not stamp a new one.
    session().saveAgentMemory(memory);
    const KolvaAgentMemory second = stored(1);
    EXPECT_EQ(second.createdAt, first.createdAt);
    EXPECT_EQ(second.body, "変更後");
    EXPECT_GE(second.updatedAt, first.updatedAt);
    // A given creation time is kept as given.
    memory.createdAt = 77;
    session().saveAgentMemory(memory);
    EXPECT_EQ(stored(1).createdAt, 77);

    // Refused before anything is written.
    memory.displayName.clear();
    // 81 copies of a single character make a name one code point too long for the save to accept.
    for (int i = 0; i < 81; ++i)
        memory.displayName += "名";
    EXPECT_EQ(exceptionText([&] { session().saveAgentMemory(memory); }), "Agent Memory名が不正です。");
    // createdAt still 77 and a count of one show the refused save neither changed memory 1 nor
    // added a record.
    EXPECT_EQ(stored(1).createdAt, 77);
    EXPECT_EQ(session().loadAgentMemories().size(), 1u);
}

TEST_F(KolvaWorkspaceSessionAgentMemory, PersonalizationUpTo4000CodePoints)
{
    std::string body;
    // 4000 copies of a three-byte character (12000 UTF-8 bytes) pass, so the limit is counted in
    // code points; one more "!" makes 4001 and is refused, leaving the stored body unchanged.
    for (int i = 0; i < 4000; ++i)
        body += "話";
    session().saveAgentPersonalization(body);
    EXPECT_EQ(session().loadAgentPersonalization(), body);
    EXPECT_EQ(exceptionText([&] { session().saveAgentPersonalization(body + "!"); }),
              "AIパーソナライズ本文が長すぎます。");
    EXPECT_EQ(session().loadAgentPersonalization(), body);
}

TEST_F(KolvaWorkspaceSessionAgentMemory, ApprovalsCarryOutEachPendingAction)
{
    // Four active memories with different target lists, then one pending proposal for each kind of
    // action; proposals 13 and 14 both forget for codex, one on a memory for all and one on a
    // memory for codex alone.
    put(agentMemory(1, "active", {"all"}));
    put(agentMemory(2, "active", {"codex"}));
    put(agentMemory(3, "active", {"all"}));
    put(agentMemory(4, "active", {"user"}));
    put(proposal(11, "remember", 0, {"all"}));
    put(proposal(12, "update", 4, {"all"}));
    put(proposal(13, "forgetForProvider", 1, {"codex"}));
    put(proposal(14, "forgetForProvider", 2, {"codex"}));
    put(proposal(15, "forgetGlobally", 3, {"all"}));

    // "remember" has no target: approval only turns the proposal itself active and clears its
    // pending action.
    session().approvePendingAgentMemory(testGuid(1011));
    EXPECT_EQ(stored(11).status, "active");
    EXPECT_EQ(stored(11).pendingAction, "none");

    // "update" archives the memory it supersedes (4), records the proposer codex on it, then makes
    // proposal 12 active.
    session().approvePendingAgentMemory(testGuid(1012));
    EXPECT_EQ(stored(4).status, "archived");
    EXPECT_EQ(stored(4).lastModifiedByProvider, "codex");
    EXPECT_EQ(stored(12).status, "active");

    // Forgetting for one agent on a memory for every agent leaves the others.
    session().approvePendingAgentMemory(testGuid(1013));
    EXPECT_EQ(stored(1).status, "active");
    // "all" is replaced by the explicit list of the remaining agents, which is why codex drops out
    // while claude-code, lm-studio and user stay.
    EXPECT_EQ(stored(1).targetProviders, (std::vector<std::string>{"claude-code", "lm-studio", "user"}));
    // The forget proposal is not itself made active; once carried out it is archived.
    EXPECT_EQ(stored(13).status, "archived");
    EXPECT_EQ(stored(13).pendingAction, "none");
    // ... and on a memory for that agent alone archives it with no agent left.
    session().approvePendingAgentMemory(testGuid(1014));
    EXPECT_EQ(stored(2).status, "archived");
    EXPECT_TRUE(stored(2).targetProviders.empty());

    // A global forget archives memory 3 but leaves its target list as "all".
    session().approvePendingAgentMemory(testGuid(1015));
    EXPECT_EQ(stored(3).status, "archived");
    EXPECT_EQ(stored(3).targetProviders, std::vector<std::string>{"all"});
    EXPECT_EQ(stored(15).status, "archived");

    // The agent's lists follow: codex no longer sees memory 1, claude-code still does.
    const auto listed = [&](const char* provider, uint32_t n) {
        for (const KolvaAgentMemory& m : session().listAgentMemoriesForProvider(provider).activeMemories) {
            if (m.memoryId == testGuid(1000 + n))
                return true;
        }
        return false;
    };
    EXPECT_FALSE(listed("codex", 1));
    EXPECT_TRUE(listed("claude-code", 1));
}

TEST_F(KolvaWorkspaceSessionAgentMemory, ApprovalRefusals)
{
    // Memory 1 is active, not pending, and 50 was never stored; 2 and 4 to 6 lack a target or
    // point at 99, which does not exist.
    put(agentMemory(1, "active", {"all"}));
    put(proposal(2, "update", 0, {"all"}));
    put(proposal(3, "update", 99, {"all"}));
    put(proposal(4, "forgetForProvider", 0, {"codex"}));
    put(proposal(5, "forgetGlobally", 99, {"all"}));
    put(proposal(6, "forgetGlobally", 0, {"all"}));
    const struct {
        uint32_t n;
        const char* message;
    } cases[] = {
        {1, "承認待ちAgent Memoryが見つかりません。"},
        {50, "承認待ちAgent Memoryが見つかりません。"},
        {2, "更新Agent Memoryには置換元IDが必要です。"},
        {3, "更新元Agent Memoryが見つかりません。"},
        {4, "provider別forgetには対象Memory IDが必要です。"},
        {5, "forget対象Agent Memoryが見つかりません。"},
        {6, "全体forgetには対象Memory IDが必要です。"},
    };
    // Each case is tagged with its number, so a failure names the record that gave the wrong
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(exceptionText([&] { session().approvePendingAgentMemory(testGuid(1000 + c.n)); }), c.message) << c.n;
    // A refused approval leaves the proposal pending rather than archiving it.
    EXPECT_EQ(stored(2).status, "pending_approval");

    // A replacement that cannot become active leaves the memory it replaces untouched.
    KolvaAgentMemory nameless = proposal(7, "update", 1, {"all"});
    nameless.displayName.clear();
    put(nameless);
    EXPECT_EQ(exceptionText([&] { session().approvePendingAgentMemory(testGuid(1007)); }), "Agent Memory名が不正です。");
    EXPECT_EQ(stored(1).status, "active");
    EXPECT_EQ(stored(7).status, "pending_approval");

    EXPECT_EQ(exceptionText([&] { session().discardPendingAgentMemory(testGuid(1001)); }),
              "破棄対象の承認待ちAgent Memoryが見つかりません。");
    // Discarding archives the proposal and clears its action; memory 1 staying active shows no
    // other record is touched.
    session().discardPendingAgentMemory(testGuid(1002));
    EXPECT_EQ(stored(2).status, "archived");
    EXPECT_EQ(stored(2).pendingAction, "none");
    EXPECT_EQ(stored(1).status, "active");
}

TEST_F(KolvaWorkspaceSessionAgentMemory, ArchivingTakesOnlyAnActiveMemory)
{
    KolvaAgentMemory active = agentMemory(1, "active", {"all"});
    active.lastModifiedByProvider = "codex";
    put(active);
    put(proposal(2, "remember", 0, {"all"}));
    put(agentMemory(3, "archived", {"all"}));
    // A pending memory, an archived one and an absent id all get the same refusal, and the pending
    // one stays pending.
    for (const uint32_t n : {2u, 3u, 50u})
        EXPECT_EQ(exceptionText([&] { session().archiveActiveAgentMemory(testGuid(1000 + n)); }),
                  "アーカイブ対象の有効Agent Memoryが見つかりません。")
            << n;
    EXPECT_EQ(stored(2).status, "pending_approval");

    const int64_t before = s_fileTimeNow();
    // Archiving by hand records "user" as the last modifier, replacing codex, stamps updatedAt and
    // keeps the body.
    session().archiveActiveAgentMemory(testGuid(1001));
    const KolvaAgentMemory archived = stored(1);
    EXPECT_EQ(archived.status, "archived");
    EXPECT_EQ(archived.pendingAction, "none");
    EXPECT_EQ(archived.lastModifiedByProvider, "user");
    EXPECT_GE(archived.updatedAt, before);
    EXPECT_EQ(archived.body, active.body);
    // Memory 1 was the only active memory, so the "all" listing comes back empty.
    EXPECT_TRUE(session().listAgentMemoriesForProvider("all").activeMemories.empty());
}

// The consultation page asks for its list on the window's thread: a job's bulk held by another
// thread does not hold the answer (what is committed is listed).
TEST_F(KolvaWorkspaceSessionAgentMemory, TheListIsNotHeldByAnotherThreadsBulk)
{
    // Saved outside any bulk, so memory 1 is committed before the job thread opens its bulk.
    session().saveAgentMemory(agentMemory(1, "active", {"all"}));
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by mutex: the job sets holding once its bulk is open, and the test
    // sets release to let it finish.
    bool holding = false;
    bool release = false;
    std::thread job([&] {
        // The bulk is never committed; it is held until the lambda returns after release.
        auto bulk = session().beginBulk();
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        // Waits until the bulk is open, so the list is asked while another thread holds it.
        changed.wait(lock, [&] { return holding; });
    }
    std::future<size_t> listed =
        std::async(std::launch::async, [&] { return session().listAgentMemoriesForProvider("all").activeMemories.size(); });
    // A list that waited for the bulk would wait for ever (the job holds it until told): a
    // minute only tells that from a busy machine.
    const bool answered = listed.wait_for(kTestWaitLimit) == std::future_status::ready;
    {
        // Release is set whatever the outcome, so the job ends, a list that was held can finish,
        // and listed.get() below cannot hang.
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    job.join();
    EXPECT_TRUE(answered) << "the list waited for the other thread's bulk";
    EXPECT_EQ(listed.get(), 1u);
}

TEST_F(KolvaWorkspaceSessionAgentMemory, PromptMatchesTheGoldenTextAndProvidersAreChecked)
{
    // Times relative to now so that the expiring memories fall on the right side of it.
    const int64_t shift = s_fileTimeNow() - kPromptNow;
    for (KolvaAgentMemory memory : goldenPromptMemories()) {
        memory.updatedAt += shift;
        memory.createdAt += shift;
        // Zero is left as it is; a time after kPromptNow gets an extra hour (3600 seconds in
        // file-time ticks) so it is still in the future when the prompt is built, while an earlier
        // one stays in the past.
        if (memory.expiresAt != 0)
            memory.expiresAt += shift + (memory.expiresAt > kPromptNow ? 3600 * kFileTimeTicksPerSecond : 0);
        put(memory);
    }
    session().saveAgentPersonalization(goldenPersonalization());
    // The codex prompt must contain 20 active memories and report 2 pending, and its markdown must
    // equal the golden file byte for byte.
    const KolvaAgentMemoryPrompt prompt = session().buildAgentMemoryPrompt("codex");
    EXPECT_EQ(prompt.activeMemories.size(), 20u);
    EXPECT_EQ(prompt.pendingCount, 2u);
    EXPECT_EQ(prompt.markdown,
              s_readTextFile(std::filesystem::path(KolvaTestPaths::dataDir()) / "store/agent-memory-prompt.md"));

    // The prompt refuses "all" and an unknown name but accepts "user", while the listing refuses
    // "user" and accepts "all": the two calls check providers against different sets.
    EXPECT_EQ(exceptionText([&] { session().buildAgentMemoryPrompt("all"); }), "Agent Memory注入providerが不正です。");
    EXPECT_EQ(exceptionText([&] { session().buildAgentMemoryPrompt("gpt"); }), "Agent Memory注入providerが不正です。");
    EXPECT_EQ(session().buildAgentMemoryPrompt("user").pendingCount, 1u);
    EXPECT_EQ(exceptionText([&] { session().listAgentMemoriesForProvider("user"); }),
              "Agent Memory表示providerが不正です。");
    EXPECT_EQ(session().listAgentMemoriesForProvider("all").pendingMemories.size(), 3u);
}

} // namespace
