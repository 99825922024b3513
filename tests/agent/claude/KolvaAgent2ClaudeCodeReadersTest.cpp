// The Claude Code provider's readers: the tool's JSON answers, the usage windows and their
// times, the session key and the history prefix of a turn's input.
#include "agent/claude/KolvaAgent2ClaudeCodeReaders.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Runs fn and returns what() of any std::exception it throws, or "(no failure)" when nothing is
// thrown. A missing throw then shows as a text mismatch. Exceptions of other types are not caught.
std::string s_failureText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Builds a history message with only a role and a text set.
KolvaAgent2HistoryStore::Message s_item(const std::string& role, const std::string& text)
{
    KolvaAgent2HistoryStore::Message message;
    message.m_role = role;
    message.m_message = text;
    return message;
}

} // namespace

TEST(KolvaAgent2ClaudeCodeReadersTest, UtilizationRoundsHalvesUpAndRefusesWhatIsNoPercentage)
{
    // A half rounds up (42.5 gives 43) and less than a half rounds down.
    EXPECT_EQ(s_parseClaudeUtilization(json{{"utilization", 42.5}}), 43);
    EXPECT_EQ(s_parseClaudeUtilization(json{{"utilization", 42.4}}), 42);
    // A null or missing utilization gives 0 rather than an error.
    EXPECT_EQ(s_parseClaudeUtilization(json{{"utilization", nullptr}}), 0);
    EXPECT_EQ(s_parseClaudeUtilization(json::object()), 0);
    // A negative number and a string fail with different messages, so the type is checked
    // separately from the range.
    EXPECT_EQ(s_failureText([] { s_parseClaudeUtilization(json{{"utilization", -1}}); }),
              "Claude使用量APIの使用率を解釈できません。");
    EXPECT_EQ(s_failureText([] { s_parseClaudeUtilization(json{{"utilization", "42"}}); }),
              "Claude使用量APIの使用率フィールド形式が不正です。");
}

TEST(KolvaAgent2ClaudeCodeReadersTest, ResetTimesHonourTheirZoneAndRefuseMalformedTexts)
{
    // Every accepted text below is the same instant: zone offsets are applied, and fractional
    // seconds, even a bare trailing dot, are ignored.
    const auto at = [](const std::string& text) { return s_parseClaudeResetsAt(json{{"resets_at", text}}); };
    // 2024-12-31T20:00:00Z
    constexpr int64_t kExpected = 1735675200;
    EXPECT_EQ(at("2025-01-01T05:00:00+09:00"), kExpected);
    EXPECT_EQ(at("2024-12-31T20:00:00Z"), kExpected);
    EXPECT_EQ(at("2024-12-31T20:00:00.123456Z"), kExpected);
    EXPECT_EQ(at("2024-12-31T15:00:00-05:00"), kExpected);
    EXPECT_EQ(at("2024-12-31T20:00:00."), kExpected);
    // Empty text gives 0 rather than an error.
    EXPECT_EQ(at(""), 0);
    struct Case {
        const char* text;
        const char* failure;
    };
    // The text is checked in stages: shape and digits, then the offset (which needs a colon), then
    // what follows it. Only then is it converted, so an impossible day or hour 24 fails at
    // conversion.
    const Case refused[] = {
        {"2025-01-01T05:00:00", "Claude使用量APIのreset時刻形式が不正です。"}, // 19 characters, no zone
        {"2025/01/01T05:00:00Z", "Claude使用量APIのreset時刻形式が不正です。"},
        {"2025-0a-01T05:00:00Z", "Claude使用量APIのreset時刻形式が不正です。"},
        {"2025-01-01T05:00:00+0900", "Claude使用量APIのreset時刻offset形式が不正です。"},
        {"2025-01-01T05:00:00Zjunk", "Claude使用量APIのreset時刻末尾形式が不正です。"},
        {"2025-02-30T05:00:00Z", "Claude使用量APIのreset時刻を変換できません。"},
        {"2025-01-01T24:00:00Z", "Claude使用量APIのreset時刻を変換できません。"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(s_failureText([&] { at(c.text); }), c.failure) << c.text;
    // A non-string field has its own message.
    EXPECT_EQ(s_failureText([] { s_parseClaudeResetsAt(json{{"resets_at", 5}}); }),
              "Claude使用量APIのreset時刻フィールド形式が不正です。");
}

TEST(KolvaAgent2ClaudeCodeReadersTest, UsageTakesEachWindowThatIsAnObject)
{
    // five_hour fills the primary values and seven_day the secondary ones.
    const auto both = s_parseClaudeUsage(json::parse(
        R"({"five_hour":{"utilization":42.5,"resets_at":"2024-12-31T20:00:00Z"},"seven_day":{"utilization":7}})"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->primaryUsedPercent, 43);
    EXPECT_EQ(both->primaryResetsAt, 1735675200);
    EXPECT_EQ(both->secondaryUsedPercent, 7);
    // A null window leaves its values at 0.
    const auto weekOnly = s_parseClaudeUsage(json::parse(R"({"five_hour":null,"seven_day":{"utilization":3}})"));
    ASSERT_TRUE(weekOnly);
    EXPECT_EQ(weekOnly->primaryUsedPercent, 0);
    EXPECT_EQ(weekOnly->secondaryUsedPercent, 3);
    // A window that is neither an object nor null gives an empty result instead of a throw. A
    // top-level value that is not an object does throw.
    EXPECT_FALSE(s_parseClaudeUsage(json::parse(R"({"five_hour":"x"})")));
    EXPECT_EQ(s_failureText([] { s_parseClaudeUsage(json::array()); }), "Claude使用量API応答のJSON形式が不正です。");
}

TEST(KolvaAgent2ClaudeCodeReadersTest, ModelProbePutsTheCostliestClaudeModelFirst)
{
    ClaudeCommandResult run;
    // "other" costs the most but is left out because it lacks the prefix the model names share.
    // "claude-c" has no cost object and is still listed, last. The rest are sorted by cost,
    // highest first, and the first becomes the primary model.
    run.output = R"({"is_error":false,"modelUsage":{"claude-a":{"costUSD":0.01},"claude-b":{"costUSD":0.02},)"
                 R"("other":{"costUSD":5},"claude-c":"odd"}})";
    const ClaudeModelProbeResult probe = s_parseClaudeModelProbe(run);
    EXPECT_EQ(probe.primaryModel, "claude-b");
    EXPECT_EQ(probe.modelIds, (std::vector<std::string>{"claude-b", "claude-a", "claude-c"}));

    run.output = R"({"modelUsage":{"gpt":{"costUSD":1}}})";
    EXPECT_EQ(s_failureText([&] { s_parseClaudeModelProbe(run); }),
              "Claude Codeモデル確認応答にClaudeモデルが含まれていません。");
    // An error answer surfaces its result text as the failure message.
    run.output = R"({"is_error":true,"result":"Invalid API key"})";
    EXPECT_EQ(s_failureText([&] { s_parseClaudeModelProbe(run); }), "Invalid API key");
    // With no JSON on stdout, the message is followed by a newline and the stderr text.
    run.output = "";
    run.errorOutput = "node: not found";
    run.exitCode = 127;
    EXPECT_EQ(s_failureText([&] { s_parseClaudeModelProbe(run); }),
              "Claude Codeモデル確認応答のJSONが見つかりません。\nnode: not found");
}

TEST(KolvaAgent2ClaudeCodeReadersTest, AuthStatusTellsLoggedOutFromAFailedCheck)
{
    ClaudeCommandResult run;
    // A nonzero exit with loggedIn false reads as logged out, not as a failure; the same exit with
    // loggedIn true is a failure.
    run.exitCode = 1;
    run.output = R"({"loggedIn":false})";
    EXPECT_FALSE(s_parseClaudeAuthStatus(run).loggedIn);
    run.output = R"({"loggedIn":true,"authMethod":"claude.ai"})";
    EXPECT_EQ(s_failureText([&] { s_parseClaudeAuthStatus(run); }), "Claude Code認証確認がエラーを返しました。");
    run.exitCode = 0;
    run.output = R"({"loggedIn":"yes"})";
    EXPECT_EQ(s_failureText([&] { s_parseClaudeAuthStatus(run); }), "Claude Codeの真偽値フィールド形式が不正です。");
    // A warning on stderr never spoils the answer on stdout.
    run.output = R"({"loggedIn":true,"subscriptionType":"max"})";
    run.errorOutput = "warning: {not json";
    EXPECT_EQ(s_parseClaudeAuthStatus(run).subscriptionType, "max");
}

TEST(KolvaAgent2ClaudeCodeReadersTest, OnlyAUuidSessionIdIsResumed)
{
    // Only the prefix followed by a bare UUID yields an id. Option-like text, extra text, shell
    // text, an empty remainder and a missing or different prefix all yield no id.
    const std::string prefix(kClaudeSessionKeyPrefix);
    EXPECT_EQ(s_claudeSessionIdFromKey(prefix + "0f8fad5b-d9cb-469f-a165-70867728950e"),
              std::optional<std::string>("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (const std::string& tampered : {prefix + "--help", prefix + "0f8fad5b-d9cb-469f-a165-70867728950e x",
                                        prefix + "$(rm -rf ~)", prefix, std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                        std::string("codex:0f8fad5b-d9cb-469f-a165-70867728950e")})
        EXPECT_FALSE(s_claudeSessionIdFromKey(tampered)) << tampered;
}

TEST(KolvaAgent2ClaudeCodeReadersTest, HistoryPrefixTakesTheLastTwentyItemsWithinTheBudget)
{
    KolvaAgent2HistoryStore::ThreadLog log;
    // With an empty log, only the current-utterance block is produced.
    EXPECT_EQ(s_buildClaudeHistoryPrompt(log, "質問", true), "現在のユーザー発話:\n質問");
    // Messages m0 to m24 alternate, with user first at even indices.
    for (int i = 0; i < 25; ++i)
        log.messages.push_back(s_item(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
    // A system message is dropped from the history.
    log.messages[10] = s_item("system", "error item");
    // A message with empty text is dropped too, so m9 is followed directly by m12.
    log.messages[11] = s_item("user", "");
    const std::string text = s_buildClaudeHistoryPrompt(log, "質問", true);
    // rfind from position 0 tests whether the text starts with the header.
    EXPECT_EQ(text.rfind("以下は同じSorvandel会話IDの直近履歴です。必要な文脈として参照してください。\n\n", 0), 0u);
    // Only the last twenty of the 25 messages, m5 to m24, are considered, so m4 is absent.
    EXPECT_EQ(text.find("\nm4\n"), std::string::npos);
    EXPECT_NE(text.find("user:\nm6\n\nassistant:\nm7\n\n"), std::string::npos);
    EXPECT_EQ(text.find("error item"), std::string::npos);
    EXPECT_NE(text.find("assistant:\nm9\n\nuser:\nm12\n\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("assistant:\nm23\n\nuser:\nm24\n\n現在のユーザー発話:\n質問"));
    // With a session the tool has the history itself.
    EXPECT_EQ(s_buildClaudeHistoryPrompt(log, "質問", false), "現在のユーザー発話:\n質問");
}

TEST(KolvaAgent2ClaudeCodeReadersTest, HistoryBudgetCutsBetweenCharacters)
{
    KolvaAgent2HistoryStore::ThreadLog log;
    // With 15999 bytes used, one byte of budget is left.
    log.messages.push_back(s_item("user", std::string(15999, 'a')));
    // "あ" is three bytes: one byte of budget is left, which would split it.
    log.messages.push_back(s_item("assistant", "あいう"));
    log.messages.push_back(s_item("user", "later"));
    const std::string text = s_buildClaudeHistoryPrompt(log, "q", true);
    // The whole multi-byte text is left out instead of being split, the truncation marker follows,
    // and the later message is dropped.
    EXPECT_NE(text.find(std::string(15999, 'a') + "\n\nassistant:\n\n...(history truncated)\n\n現在のユーザー発話:\nq"),
              std::string::npos);
    EXPECT_EQ(text.find("later"), std::string::npos);

    log.messages.clear();
    // With 15997 bytes used, three bytes are left, exactly enough for one three-byte character, so
    // it alone is kept.
    log.messages.push_back(s_item("user", std::string(15997, 'a')));
    log.messages.push_back(s_item("assistant", "あいう"));
    const std::string cut = s_buildClaudeHistoryPrompt(log, "q", true);
    EXPECT_NE(cut.find("assistant:\nあ\n...(history truncated)\n\n"), std::string::npos);
}

TEST(KolvaAgent2ClaudeCodeReadersTest, JsonIsReadFromTheFirstBraceOfStdoutOnly)
{
    ClaudeCommandResult run;
    // Text before the first brace on stdout is skipped.
    run.output = "starting\n{\"a\":1}\n";
    EXPECT_EQ(s_extractClaudeJson(run, "m")["a"], 1);
    run.output = "no object";
    run.errorOutput = "boom";
    // With no object found, the given message is followed by the stdout text and then the stderr
    // text, each on its own line.
    EXPECT_EQ(s_failureText([&] { s_extractClaudeJson(run, "Claude Code応答のJSONが見つかりません。"); }),
              "Claude Code応答のJSONが見つかりません。\nno object\nboom");
    // A complete turn needs a session_id and nothing after the closing brace.
    EXPECT_TRUE(s_isCompleteClaudeTurnOutput(R"({"is_error":false,"result":"ok","session_id":"s"})"));
    EXPECT_FALSE(s_isCompleteClaudeTurnOutput(R"({"is_error":false,"result":"ok"})"));
    EXPECT_FALSE(s_isCompleteClaudeTurnOutput(R"({"is_error":false,"result":"ok","session_id":"s"} trailing)"));
    // A null string field reads as empty; a number fails with the string-field message.
    EXPECT_EQ(s_readClaudeString(json{{"k", nullptr}}, "k"), "");
    EXPECT_EQ(s_failureText([] { s_readClaudeString(json{{"k", 1}}, "k"); }), "Claude Codeの文字列フィールド形式が不正です。");
}
