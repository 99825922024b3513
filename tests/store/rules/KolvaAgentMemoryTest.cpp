// Agent memories: validation (lengths in code points), target lists, the JSON column, the
// order, storage on a real vault file with its checks, and the memory prompt against a
// golden text.
#include "store/rules/KolvaAgentMemory.h"

#include "store/KolvaAgentMemoryTestData.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/vault/KolvaVault.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kolva_test::agentMemory;
using kolva_test::runSqlite;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// "ok" when the call returns normally.
std::string exceptionText(const std::function<void()>& fn)
{
    // Passes "ok" to the shared helper as the text for a normal return. Every table below then
    // keeps passing and failing expectations in one string column, and a wrong message shows up as
    // a plain string mismatch.
    return kolva_test::runtimeErrorText(fn, "ok");
}

// Builds boundary inputs measured in code points, not bytes. repeat("あ", 80) is 80 code points but
// 240 UTF-8 bytes, and repeat("𠮷", 80) is 320 bytes, so the cases that pass show the limits are
// not byte counts.
std::string repeat(const std::string& unit, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Only the id and the name are set, and the other defaults already pass validation. The table
// shows those defaults include a pending status with an approval action: switching only the status
// to active fails, and so does clearing only the action.
KolvaAgentMemory validMemory()
{
    KolvaAgentMemory m;
    m.memoryId = testGuid(1);
    m.displayName = "文体";
    return m;
}

// The limits as the table pins them: names run from 1 to 80 code points and bodies from 0 to 1200.
// So 40 ASCII letters plus 41 four-byte characters (81 code points) fail, while 80 four-byte
// characters pass.
TEST(KolvaAgentMemory, ValidationRulesInOrder)
{
    // Each row applies one change to a fresh valid memory and names the exact message expected.
    // Scope must be vault with no scopeNodeId. createdByProvider accepts all, while
    // lastModifiedByProvider rejects an unknown provider. The last row shows that category,
    // disabledReason, sourceRef, the three timestamps and supersedesMemoryId are not checked.
    const struct {
        const char* name;
        std::function<void(KolvaAgentMemory&)> change;
        const char* result;
    } cases[] = {
        {"defaults with id and name", [](KolvaAgentMemory&) {}, "ok"},
        {"zero id", [](KolvaAgentMemory& m) { m.memoryId = GUID{}; }, "Agent Memory IDが空です。"},
        {"empty name", [](KolvaAgentMemory& m) { m.displayName.clear(); }, "Agent Memory名が不正です。"},
        {"name 80 kana", [](KolvaAgentMemory& m) { m.displayName = repeat("あ", 80); }, "ok"},
        {"name 81 kana", [](KolvaAgentMemory& m) { m.displayName = repeat("あ", 81); }, "Agent Memory名が不正です。"},
        {"name 80 four-byte", [](KolvaAgentMemory& m) { m.displayName = repeat("𠮷", 80); }, "ok"},
        {"name 81 mixed", [](KolvaAgentMemory& m) { m.displayName = repeat("a", 40) + repeat("𠮷", 41); },
         "Agent Memory名が不正です。"},
        {"empty body", [](KolvaAgentMemory& m) { m.body.clear(); }, "ok"},
        {"body 1200", [](KolvaAgentMemory& m) { m.body = repeat("漢", 1200); }, "ok"},
        {"body 1201", [](KolvaAgentMemory& m) { m.body = repeat("漢", 1200) + "x"; }, "Agent Memory本文が長すぎます。"},
        {"type", [](KolvaAgentMemory& m) { m.memoryType = "rule"; }, "Agent Memory種別が不正です。"},
        {"scope unknown", [](KolvaAgentMemory& m) { m.scope = "global"; }, "Agent Memoryスコープが不正です。"},
        {"scope work", [](KolvaAgentMemory& m) { m.scope = "work"; }, "Agent Memory v1 はvaultスコープのみ対応しています。"},
        {"scope node", [](KolvaAgentMemory& m) { m.scopeNodeId = testGuid(2); },
         "Agent Memory v1 はscopeNodeIdを使用できません。"},
        {"status", [](KolvaAgentMemory& m) { m.status = "deleted"; }, "Agent Memory状態が不正です。"},
        {"priority", [](KolvaAgentMemory& m) { m.priority = "urgent"; }, "Agent Memory優先度が不正です。"},
        {"confidence", [](KolvaAgentMemory& m) { m.confidence = "sure"; }, "Agent Memory確度が不正です。"},
        {"source", [](KolvaAgentMemory& m) { m.source = "web"; }, "Agent Memory作成元が不正です。"},
        {"created by all", [](KolvaAgentMemory& m) { m.createdByProvider = "all"; }, "ok"},
        {"modified by", [](KolvaAgentMemory& m) { m.lastModifiedByProvider = "gpt"; }, "Agent Memory providerが不正です。"},
        {"targets empty", [](KolvaAgentMemory& m) { m.targetProviders.clear(); }, "Agent Memoryの対象providerが空です。"},
        {"pending action", [](KolvaAgentMemory& m) { m.pendingAction = "keep"; }, "Agent Memory承認操作が不正です。"},
        {"pending without action", [](KolvaAgentMemory& m) { m.pendingAction = "none"; },
         "承認待ちAgent Memoryには承認操作が必要です。"},
        {"active with action", [](KolvaAgentMemory& m) { m.status = "active"; },
         "承認待ちではないAgent Memoryに承認操作を残せません。"},
        {"active without action",
         [](KolvaAgentMemory& m) {
             // Status and pending action are checked as a pair, so leaving the pending state needs
             // both fields changed together.
             m.status = "active";
             m.pendingAction = "none";
         },
         "ok"},
        {"free texts and times unchecked",
         [](KolvaAgentMemory& m) {
             m.category = m.disabledReason = m.sourceRef = repeat("x", 5000);
             m.expiresAt = m.createdAt = m.updatedAt = -5;
             m.supersedesMemoryId = testGuid(3);
         },
         "ok"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so no change leaks into the next row; the case name is
        // streamed into any failure message.
        KolvaAgentMemory memory = validMemory();
        c.change(memory);
        EXPECT_EQ(exceptionText([&] { s_validateAgentMemory(memory); }), c.result) << c.name;
    }
}

// The personalization body is capped at 4000 code points. 4000 copies of a three-byte kana (12000
// bytes) pass, one more fails, and the empty body is accepted.
TEST(KolvaAgentMemory, PersonalizationLengthInCodePoints)
{
    EXPECT_EQ(exceptionText([] { s_validateAgentPersonalizationBody(repeat("あ", 4000)); }), "ok");
    EXPECT_EQ(exceptionText([] { s_validateAgentPersonalizationBody(repeat("あ", 4001)); }),
              "AIパーソナライズ本文が長すぎます。");
    EXPECT_EQ(exceptionText([] { s_validateAgentPersonalizationBody(""); }), "ok");
}

TEST(KolvaAgentMemory, TargetProviderLists)
{
    // Accepted names are codex, claude-code, lm-studio, user and all, matched case-sensitively,
    // and all must stand alone. For {all, all} the duplicate message wins over the stand-alone
    // one, so a repeated entry is reported before the all rule is applied to it.
    const struct {
        std::vector<std::string> targets;
        const char* result;
    } cases[] = {
        {{}, "Agent Memoryの対象providerが空です。"},
        {{"all"}, "ok"},
        {{"user"}, "ok"},
        {{"codex", "claude-code", "lm-studio", "user"}, "ok"},
        {{"all", "codex"}, "Agent Memoryの対象provider all は単独指定してください。"},
        {{"codex", "all"}, "Agent Memoryの対象provider all は単独指定してください。"},
        {{"codex", "codex"}, "Agent Memoryの対象providerが重複しています。"},
        {{"all", "all"}, "Agent Memoryの対象providerが重複しています。"},
        {{"gemini"}, "Agent Memoryの対象providerが不正です。"},
        {{"Codex"}, "Agent Memoryの対象providerが不正です。"},
        // Entries are examined in order: the unknown name comes before the repetition.
        {{"codex", "gemini", "codex"}, "Agent Memoryの対象providerが不正です。"},
        {{"codex", "codex", "gemini"}, "Agent Memoryの対象providerが重複しています。"},
    };
    for (const auto& c : cases) {
        // A failing case is labelled with the list's JSON form, which also runs
        // s_targetProvidersToJson on invalid lists.
        EXPECT_EQ(exceptionText([&] { s_validateTargetProviders(c.targets); }), c.result)
            << s_targetProvidersToJson(c.targets);
    }

    // If the list holds all, it matches any provider. Otherwise the provider must appear by exact
    // name, and an empty list matches nothing.
    EXPECT_TRUE(s_providerListMatches({"all"}, "lm-studio"));
    EXPECT_TRUE(s_providerListMatches({"user", "codex"}, "codex"));
    EXPECT_FALSE(s_providerListMatches({"claude-code"}, "codex"));
    EXPECT_FALSE(s_providerListMatches({}, "codex"));

    using List = std::vector<std::string>;
    // An all in the first list expands to the four concrete names before removal, in the order
    // codex, claude-code, lm-studio, user. The removal list is matched by name only, so removing
    // all from all leaves all four.
    EXPECT_EQ(s_targetProvidersWithout({"all"}, {"codex"}), (List{"claude-code", "lm-studio", "user"}));
    EXPECT_EQ(s_targetProvidersWithout({"codex"}, {"codex"}), List{});
    // The remaining names keep their order from the first list.
    EXPECT_EQ(s_targetProvidersWithout({"user", "codex", "lm-studio"}, {"codex", "user"}), List{"lm-studio"});
    EXPECT_EQ(s_targetProvidersWithout({"all"}, {"all"}), (List{"codex", "claude-code", "lm-studio", "user"}));
}

TEST(KolvaAgentMemory, TargetProvidersJson)
{
    using List = std::vector<std::string>;
    // Lists serialize as compact JSON arrays. On read, an empty column means {all}, unlike "[]",
    // which stays empty. Names are not validated on read, so "x" comes back unchanged.
    EXPECT_EQ(s_targetProvidersToJson({"codex", "lm-studio"}), R"(["codex","lm-studio"])");
    EXPECT_EQ(s_targetProvidersToJson({}), "[]");
    EXPECT_EQ(s_targetProvidersFromJson(""), List{"all"});
    EXPECT_EQ(s_targetProvidersFromJson(R"([ "user" , "x" ])"), (List{"user", "x"}));
    EXPECT_EQ(s_targetProvidersFromJson("[]"), List{});
    // Each malformed shape has its own message: a non-array, a non-string item, and text that does
    // not parse.
    EXPECT_EQ(exceptionText([] { s_targetProvidersFromJson(R"({"a":1})"); }), "agent targetProviders is not array");
    EXPECT_EQ(exceptionText([] { s_targetProvidersFromJson("[1]"); }), "agent targetProviders item is not string");
    EXPECT_EQ(exceptionText([] { s_targetProvidersFromJson("[\"codex\""); }), "parse agent targetProviders failed");
}

TEST(KolvaAgentMemory, OrderByPriorityThenNewestThenIdentifierBytes)
{
    // Only Data1 of the identifier, the priority and updatedAt are set, so the comparisons depend
    // on exactly those three fields.
    auto make = [](uint8_t firstByte, const char* priority, int64_t updatedAt) {
        KolvaAgentMemory m;
        m.memoryId.Data1 = firstByte;
        m.priority = priority;
        m.updatedAt = updatedAt;
        return m;
    };
    const KolvaAgentMemory high = make(9, "high", 1);
    const KolvaAgentMemory newer = make(9, "normal", 20);
    const KolvaAgentMemory older = make(1, "normal", 10);
    const KolvaAgentMemory tieLow = make(0x01, "bogus", 5);
    // 0xF0 is above 0x7F, so it would sort first if the identifier bytes were compared as signed
    // chars.
    const KolvaAgentMemory tieHigh = make(0xF0, "low", 5);
    // Priority ranks first, high before normal before low, then the larger updatedAt. So high at
    // time 1 precedes normal at 20, and normal at 10 precedes the low-ranked memory at 5.
    EXPECT_TRUE(s_agentMemoryOrder(high, newer));
    EXPECT_TRUE(s_agentMemoryOrder(newer, older));
    EXPECT_TRUE(s_agentMemoryOrder(older, tieLow));
    // Unknown priorities rank with "low"; equal times fall back to unsigned identifier bytes.
    EXPECT_TRUE(s_agentMemoryOrder(tieLow, tieHigh));
    EXPECT_FALSE(s_agentMemoryOrder(tieHigh, tieLow));
    // The order is strict: a memory never precedes itself, as sorting with it requires.
    EXPECT_FALSE(s_agentMemoryOrder(high, high));
}

class KolvaVaultAgentMemory : public ::testing::Test {
protected:
    std::filesystem::path dbPath() const { return m_dir / "Sorvandel.db"; }
    // Returns the text output of an SQL statement run on the vault file through the test helper,
    // with rows as pipe-separated lines such as "1|active|5|NULL\n".
    std::string tool(const std::string& sql) { return sqliteOut(dbPath(), sql); }

    KolvaTestTempDir m_dir;
    // Declared after m_dir, so the temporary directory exists before the vault opens inside it.
    // Members are destroyed in reverse order, so the directory also outlives the vault.
    std::unique_ptr<KolvaVault> m_vault = KolvaVault::open(dbPath());
};

TEST_F(KolvaVaultAgentMemory, MemoryRoundTripAndStoredForm)
{
    // A missing memory still comes back as a record: exists is false, but memoryId echoes the
    // requested id.
    EXPECT_FALSE(m_vault->fetchAgentMemory(testGuid(1)).exists);
    EXPECT_EQ(m_vault->fetchAgentMemory(testGuid(1)).memoryId, testGuid(1));

    KolvaAgentMemory m = agentMemory(1, "pending_approval", {"codex", "lm-studio"});
    m.memoryType = "caution";
    m.category = "文体";
    m.disabledReason = "理由";
    m.priority = "high";
    m.confidence = "user_stated";
    m.source = "imported";
    m.sourceRef = "thread:42";
    m.createdByProvider = "codex";
    m.lastModifiedByProvider = "lm-studio";
    m.pendingAction = "update";
    m.supersedesMemoryId = testGuid(7);
    m.expiresAt = 99;
    m_vault->storeAgentMemory(m);
    // In the stored form, targetProviders is a JSON text column and a null scopeNodeId is written
    // as SQL NULL. supersedesMemoryId is stored as a value whose hex equals the identifier's
    // bytes.
    EXPECT_EQ(tool("select targetProviders, quote(scopeNodeId), hex(supersedesMemoryId) from agent_memory;"),
              "[\"codex\",\"lm-studio\"]|NULL|" + kolva_test::hexOf(testGuid(7)) + "\n");

    // Every field written above round-trips. scope comes back as vault and scopeNodeId as a null
    // identifier.
    const KolvaAgentMemory read = m_vault->fetchAgentMemory(m.memoryId);
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(read.displayName, m.displayName);
    EXPECT_EQ(read.body, m.body);
    EXPECT_EQ(read.memoryType, "caution");
    EXPECT_EQ(read.category, "文体");
    EXPECT_EQ(read.scope, "vault");
    EXPECT_TRUE(read.scopeNodeId.isNull());
    EXPECT_EQ(read.status, "pending_approval");
    EXPECT_EQ(read.disabledReason, "理由");
    EXPECT_EQ(read.priority, "high");
    EXPECT_EQ(read.confidence, "user_stated");
    EXPECT_EQ(read.source, "imported");
    EXPECT_EQ(read.sourceRef, "thread:42");
    EXPECT_EQ(read.createdByProvider, "codex");
    EXPECT_EQ(read.lastModifiedByProvider, "lm-studio");
    EXPECT_EQ(read.targetProviders, m.targetProviders);
    EXPECT_EQ(read.pendingAction, "update");
    EXPECT_EQ(read.supersedesMemoryId, testGuid(7));
    EXPECT_EQ(read.expiresAt, 99);
    EXPECT_EQ(read.createdAt, m.createdAt);
    EXPECT_EQ(read.updatedAt, m.updatedAt);

    // A second store replaces every column, createdAt included.
    m.status = "active";
    m.pendingAction = "none";
    m.createdAt = 5;
    m.supersedesMemoryId = GUID{};
    // The memoryId is the same, so the row is replaced rather than added. The count stays 1,
    // createdAt becomes 5, and the zero supersedesMemoryId reads back as NULL.
    m_vault->storeAgentMemory(m);
    EXPECT_EQ(tool("select count(*), status, createdAt, quote(supersedesMemoryId) from agent_memory;"),
              "1|active|5|NULL\n");

    // An empty stored target list reads as every agent.
    s_execSql(m_vault->connection(), "update agent_memory set targetProviders = '';", "exec failed");
    EXPECT_EQ(m_vault->fetchAgentMemory(m.memoryId).targetProviders, std::vector<std::string>{"all"});
}

TEST_F(KolvaVaultAgentMemory, AllMemoriesByPriorityThenNewestThenLastInserted)
{
    const struct {
        uint32_t n;
        const char* priority;
        int64_t updatedAt;
    } rows[] = {{1, "low", 50}, {2, "normal", 10}, {3, "high", 5}, {4, "normal", 30}, {5, "normal", 10}};
    for (const auto& r : rows) {
        KolvaAgentMemory m = agentMemory(r.n, "active", {"all"});
        m.priority = r.priority;
        m.updatedAt = r.updatedAt;
        m_vault->storeAgentMemory(m);
    }
    std::vector<GUID> order;
    for (const KolvaAgentMemory& m : m_vault->fetchAgentMemories())
        order.push_back(m.memoryId);
    // The expectations show that agentMemory(n) gives the id testGuid(1000 + n).
    const std::vector<GUID> expected = {testGuid(1003), testGuid(1004), testGuid(1005), testGuid(1002),
                                        testGuid(1001)};
    EXPECT_EQ(order, expected);
}

TEST_F(KolvaVaultAgentMemory, TableChecksRefuseBadRows)
{
    // The row is written straight through the sqlite tool, bypassing the program's validation, so
    // the refusal shows the table enforces its own CHECK constraints.
    const kolva_test::CliResult refused = runSqlite(
        dbPath(), "insert into agent_memory (memoryId, displayName, body, memoryType, scope, status, priority, "
                  "confidence, source, pendingAction, createdAt, updatedAt) values (randomblob(16), 'n', '', "
                  "'fact', 'vault', 'active', 'normal', 'ai_inferred', 'user_explicit', 'remember', 1, 1);");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("CHECK constraint failed"), std::string::npos) << refused.err;

    KolvaAgentMemory stored = agentMemory(1, "active", {"all"});
    m_vault->storeAgentMemory(stored);
    // The full dump taken before the failing stores. Comparing it afterwards shows each refused
    // store left no partial change.
    const std::string before = tool(".dump");
    const struct {
        const char* name;
        std::function<void(KolvaAgentMemory&)> change;
    } cases[] = {
        {"status", [](KolvaAgentMemory& m) { m.status = "gone"; }},
        {"pending without action", [](KolvaAgentMemory& m) { m.status = "pending_approval"; }},
        {"name of 81", [](KolvaAgentMemory& m) { m.displayName = repeat("名", 81); }},
        {"no time", [](KolvaAgentMemory& m) { m.updatedAt = 0; }},
    };
    // Each bad copy is refused at the statement step with the constraint message. These values,
    // including an 81-code-point name and a zero updatedAt, get past the program side and are
    // stopped by the table's checks.
    for (const auto& c : cases) {
        KolvaAgentMemory bad = stored;
        c.change(bad);
        EXPECT_EQ(exceptionText([&] { m_vault->storeAgentMemory(bad); }), "step store agent memory failed\n\n原因：保存する内容がデータベースの制約に合いません。") << c.name;
    }
    EXPECT_EQ(tool(".dump"), before);
}

TEST_F(KolvaVaultAgentMemory, PersonalizationIsOneRow)
{
    // Before any store there is no row, so the fetch returns exists false, an empty body and
    // updatedAt 0.
    const KolvaAgentPersonalization none = m_vault->fetchAgentPersonalization();
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(none.updatedAt, 0);
    m_vault->storeAgentPersonalization(repeat("あ", 4000), 11);
    m_vault->storeAgentPersonalization("", 12); // the empty body is stored, the row stays
    const KolvaAgentPersonalization read = m_vault->fetchAgentPersonalization();
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(read.body, "");
    EXPECT_EQ(read.updatedAt, 12);
    // After two stores the key column holds 1 and the table has one row, so each store overwrites
    // the same row.
    EXPECT_EQ(tool("select key, count(*) from agent_personalization;"), "1|1\n");
    // The table's own limit counts characters as the program does.
    EXPECT_EQ(exceptionText([&] { m_vault->storeAgentPersonalization(repeat("あ", 4001), 13); }),
              "step store agent personalization failed\n\n原因：保存する内容がデータベースの制約に合いません。");
    // The refused 4001-character store left the earlier empty body in place.
    EXPECT_EQ(m_vault->fetchAgentPersonalizationBody(), "");
}

TEST_F(KolvaVaultAgentMemory, PromptFromStoredMemoriesMatchesTheGoldenText)
{
    // Stores the shared fixture memories, then composes the codex prompt from what the vault reads
    // back, so storage and read-back both feed the golden comparison. Any change to the prompt's
    // wording or layout needs the golden file updated.
    for (const KolvaAgentMemory& m : kolva_test::goldenPromptMemories())
        m_vault->storeAgentMemory(m);
    m_vault->storeAgentPersonalization(kolva_test::goldenPersonalization(), 1);
    const KolvaAgentMemoryPrompt prompt =
        s_composeAgentMemoryPrompt("codex", m_vault->fetchAgentPersonalizationBody(), m_vault->fetchAgentMemories(),
                                   kolva_test::kPromptNow);
    // For codex the prompt holds 20 active and 2 pending memories, and the personalization passes
    // through unchanged.
    EXPECT_EQ(prompt.activeMemories.size(), 20u);
    EXPECT_EQ(prompt.pendingCount, 2u);
    EXPECT_EQ(prompt.personalizationBody, kolva_test::goldenPersonalization());
    const std::string golden =
        s_readTextFile(std::filesystem::path(KolvaTestPaths::dataDir()) / "store/agent-memory-prompt.md");
    EXPECT_EQ(prompt.markdown, golden);
}

TEST(KolvaAgentMemory, PromptSectionsAppearOnlyWithContent)
{
    // With no memories and no personalization, the markdown still starts with its title and states
    // a pending count of 0, but it omits both section headings.
    const KolvaAgentMemoryPrompt empty = s_composeAgentMemoryPrompt("user", "", {}, kolva_test::kPromptNow);
    EXPECT_EQ(empty.pendingCount, 0u);
    EXPECT_NE(empty.markdown.find("- 承認待ちMemory件数: 0\n"), std::string::npos);
    EXPECT_EQ(empty.markdown.find("## Personalization"), std::string::npos);
    EXPECT_EQ(empty.markdown.find("## Active Memory"), std::string::npos);
    EXPECT_EQ(empty.markdown.rfind("# Sorvandel Agent Memory\n", 0), 0u);
    // Memories for other agents only are counted nowhere.
    const KolvaAgentMemoryPrompt other = s_composeAgentMemoryPrompt(
        "user", "", {agentMemory(1, "pending_approval", {"codex"})}, kolva_test::kPromptNow);
    EXPECT_EQ(other.pendingCount, 0u);
}

TEST(KolvaAgentMemory, ListsPerAgent)
{
    // Selection runs directly on the fixture list, without a vault, at the same fixed time as the
    // golden prompt.
    const std::vector<KolvaAgentMemory> memories = kolva_test::goldenPromptMemories();
    const KolvaAgentMemoryList codex = s_selectAgentMemoriesForProvider("codex", memories, kolva_test::kPromptNow);
    EXPECT_EQ(codex.activeMemories.size(), 20u);
    ASSERT_EQ(codex.pendingMemories.size(), 2u);
    // Pending ones newest first: 33 is newer than 34.
    EXPECT_EQ(codex.pendingMemories[0].memoryId, testGuid(1033));
    const KolvaAgentMemoryList claude = s_selectAgentMemoriesForProvider("claude-code", memories,
                                                                          kolva_test::kPromptNow);
    // Asked as all, the selection keeps pending memories of every target, 3 against codex's 2,
    // while the active count is 20 for both.
    const KolvaAgentMemoryList all = s_selectAgentMemoriesForProvider("all", memories, kolva_test::kPromptNow);
    EXPECT_EQ(all.pendingMemories.size(), 3u); // every agent's
    EXPECT_EQ(all.activeMemories.size(), 20u);
    // The flag records whether testGuid(1032) appears among claude-code's active memories.
    bool sawClaudeOnly = false;
    for (const KolvaAgentMemory& m : claude.activeMemories)
        sawClaudeOnly |= m.memoryId == testGuid(1032);
    EXPECT_TRUE(sawClaudeOnly);
}

} // namespace
