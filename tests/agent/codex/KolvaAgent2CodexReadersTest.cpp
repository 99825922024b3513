// The Codex message readers, payload parsers and trace: tables of the forms the app-server
// sends, the forms it must not be trusted with, and the texts each failure raises.
#include "agent/codex/KolvaAgent2CodexReaders.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;

namespace {

// Runs call and returns what a std::exception thrown from it says, or an empty string when it
// returns normally; exceptions of other types pass through.
std::string s_failureText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(KolvaAgent2CodexReadersTest, StringAndBoolReadersTreatNullAsAbsentAndRefuseOtherTypes)
{
    // n is null, i a number and t the string true, to show that null reads as absent and that a
    // wrong type throws.
    const json object = {{"s", "x"}, {"n", nullptr}, {"i", 3}, {"b", true}, {"t", "true"}};
    EXPECT_EQ(s_readCodexString(object, "s"), "x");
    EXPECT_EQ(s_readCodexString(object, "n"), "");
    EXPECT_EQ(s_readCodexString(object, "missing"), "");
    // A value that is not an object yields an empty string instead of throwing.
    EXPECT_EQ(s_readCodexString(json::array(), "s"), "");
    EXPECT_EQ(s_failureText([&] { s_readCodexString(object, "i"); }), "Codex app-serverの文字列フィールド形式が不正です。");
    EXPECT_TRUE(s_readCodexBool(object, "b"));
    EXPECT_FALSE(s_readCodexBool(object, "n"));
    EXPECT_EQ(s_failureText([&] { s_readCodexBool(object, "t"); }), "Codex app-serverの真偽値フィールド形式が不正です。");
    // A method that is not a string reads as empty, where the field readers above throw.
    EXPECT_EQ(s_readCodexMethod(json{{"method", 5}}), "");
    EXPECT_EQ(s_readCodexMethod(json{{"method", "turn/completed"}}), "turn/completed");
}

TEST(KolvaAgent2CodexReadersTest, SessionKeysAndAuthPhrases)
{
    // The codex-cwd-v2: prefix is stripped, so an empty rest gives an empty id, while a key
    // without the prefix comes back whole.
    EXPECT_EQ(s_threadIdFromSessionKey("codex-cwd-v2:"), "");
    EXPECT_EQ(s_threadIdFromSessionKey("codex-cwd-v2:th_1"), "th_1");
    EXPECT_EQ(s_threadIdFromSessionKey("claude-code:persistent-session:x"), "claude-code:persistent-session:x");

    // Phrases match regardless of case (401, a revoked refresh token, token_invalidated, sign in
    // again); 403 and empty text are not sign-in errors.
    const struct {
        const char* text;
        bool auth;
    } cases[] = {
        {"HTTP 401 UNAUTHORIZED", true},
        {"the refresh token was revoked, sorry", true},
        {"TOKEN_INVALIDATED", true},
        {"Please Sign In Again.", true},
        {"", false},
        {"403 forbidden", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s_isCodexAuthError(c.text), c.auth) << c.text;

    // Both the error's message and its body are searched; an error given as a plain string is not
    // treated as a sign-in error.
    EXPECT_TRUE(s_isAuthErrorResponse(json::parse(R"({"id":1,"error":{"message":"401 Unauthorized"}})")));
    EXPECT_TRUE(s_isAuthErrorResponse(json::parse(R"({"id":1,"error":{"message":"bad","body":"token_invalidated"}})")));
    EXPECT_FALSE(s_isAuthErrorResponse(json::parse(R"({"id":1,"error":{"message":"rate limited"}})")));
    EXPECT_FALSE(s_isAuthErrorResponse(json::parse(R"({"id":1,"error":"401 Unauthorized"})")));
}

TEST(KolvaAgent2CodexReadersTest, TraceSkipsHandledAndOmitsImagePayloadsWithoutTouchingTheMessage)
{
    const json message = json::parse(
        R"({"method":"item/completed","params":{"item":{"type":"imageGeneration","result":"QUJD","id":"ig_1"}}})");
    // A message in the handled state gives no trace at all.
    EXPECT_EQ(s_formatCodexJsonTrace("turn/receive", "handled", message), "");
    const std::string trace = s_formatCodexJsonTrace("turn/receive", "unhandled", message);
    EXPECT_NE(trace.find("[Agent2 Codex JSON] phase=turn/receive state=unhandled bytes="), std::string::npos);
    // The 4-byte base64 result is replaced by a note of its length, in the trace text only.
    EXPECT_NE(trace.find("<image base64 omitted bytes=4>"), std::string::npos);
    EXPECT_EQ(trace.find("QUJD"), std::string::npos);
    EXPECT_NE(trace.find("[Agent2 Codex JSON end]"), std::string::npos);
    EXPECT_EQ(message["params"]["item"]["result"], "QUJD");
    // Invalid UTF-8 from the peer is traced, not thrown.
    EXPECT_NE(s_formatCodexJsonTrace(nullptr, "unhandled", json("\xff\xfe")).find("phase= state=unhandled"),
              std::string::npos);
}

TEST(KolvaAgent2CodexReadersTest, RateLimitsReadWholePercentagesAndCutResetTimes)
{
    // 42.0 reads as 42; the resetsAt fraction is cut off, and a missing secondary resetsAt gives
    // 0.
    const auto limits = s_parseCodexRateLimits(json::parse(
        R"({"rateLimits":{"primary":{"usedPercent":42.0,"resetsAt":1700000000.9},"secondary":{"usedPercent":7}}})"));
    EXPECT_EQ(limits.primaryUsedPercent, 42);
    EXPECT_EQ(limits.primaryResetsAt, 1700000000);
    EXPECT_EQ(limits.secondaryUsedPercent, 7);
    EXPECT_EQ(limits.secondaryResetsAt, 0);
    EXPECT_FALSE(s_parseCodexRateLimits(json::object()).isAvailable());

    // A fraction, a negative, a string and 2147483648 all fail, so a percentage must be a whole
    // number that fits in a 32-bit int.
    for (const char* bad : {R"({"usedPercent":42.5})", R"({"usedPercent":-1})", R"({"usedPercent":"4"})",
                            R"({"usedPercent":2147483648})"})
        EXPECT_EQ(s_failureText([&] { s_readCodexUsedPercent(json::parse(bad)); }),
                  "Codex app-serverの使用量情報を解釈できません。")
            << bad;
    EXPECT_EQ(s_failureText([&] { s_readCodexResetsAt(json{{"resetsAt", "soon"}}); }),
              "Codex app-serverの時刻フィールド形式が不正です。");
    // A time out of range is clamped to INT64_MAX instead of failing.
    EXPECT_EQ(s_readCodexResetsAt(json{{"resetsAt", 1e300}}), INT64_MAX);
}

TEST(KolvaAgent2CodexReadersTest, ModelListSkipsHiddenDefaultsToFirstAndRefusesBadEfforts)
{
    // hidden-one is left out, and so is the entry whose id is the number 7, without an error; with
    // no isDefault the first visible model is the default.
    const auto list = s_parseCodexModelList(json::parse(R"({"data":[
        {"id":"hidden-one","hidden":true},
        {"id":"a","displayName":"GPT A","description":"速くて賢い","defaultReasoningEffort":"medium","supportedReasoningEfforts":[
            {"reasoningEffort":"low","description":""},{"reasoningEffort":"medium","description":"m"}]},
        {"id":"b","supportedReasoningEfforts":[]},
        {"id":7,"supportedReasoningEfforts":[]}]})"));
    ASSERT_EQ(list.modelIds, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list.defaultIndex, 0);
    EXPECT_EQ(list.details.at("a").defaultReasoningEffort, "medium");
    EXPECT_EQ(list.details.at("a").displayName, "GPT A");
    EXPECT_EQ(list.details.at("a").description, "速くて賢い");
    EXPECT_EQ(list.details.at("b").displayName, "");
    const auto& efforts = list.details.at("a").reasoningEfforts;
    ASSERT_EQ(efforts.size(), 2u);
    EXPECT_EQ(efforts[0].reasoningEffort, "low");
    EXPECT_EQ(efforts[1].reasoningEffort, "medium");
    EXPECT_EQ(efforts[1].description, "m");

    // A missing data array, an entry that is not an object, a missing supportedReasoningEfforts,
    // an empty effort name and an effort without a description each throw.
    const struct {
        const char* result;
        const char* text;
    } failures[] = {
        {R"({})", "Codex app-serverのモデル一覧data形式が不正です。"},
        {R"({"data":[1]})", "Codex app-serverのモデル情報形式が不正です。"},
        {R"({"data":[{"id":"a"}]})", "Codex app-serverの推論候補形式が不正です。"},
        {R"({"data":[{"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"","description":""}]}]})",
         "Codex app-serverの推論候補形式が不正です。"},
        {R"({"data":[{"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"low"}]}]})",
         "Codex app-serverの推論候補形式が不正です。"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(s_failureText([&] { s_parseCodexModelList(json::parse(f.result)); }), f.text) << f.result;

    // isDefault on b sets defaultIndex to its position in the visible list, 1.
    const auto withDefault = s_parseCodexModelList(json::parse(
        R"({"data":[{"id":"a","supportedReasoningEfforts":[]},{"id":"b","isDefault":true,"supportedReasoningEfforts":[]}]})"));
    EXPECT_EQ(withDefault.defaultIndex, 1);
}

TEST(KolvaAgent2CodexReadersTest, TokenUsageNeedsEveryCountAndAWindow)
{
    // reasoningOutputTokens written as 2.0 is accepted as 2, so a float with no fraction counts as
    // a whole number.
    const char* total = R"("total":{"totalTokens":10,"inputTokens":6,"cachedInputTokens":1,"outputTokens":4,"reasoningOutputTokens":2.0})";
    const auto usage = s_parseCodexTokenUsage(json::parse(std::string(R"({"params":{"tokenUsage":{"modelContextWindow":1000,)") +
                                                          total + "}}}"));
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->available);
    EXPECT_EQ(usage->totalTokens, 10);
    EXPECT_EQ(usage->reasoningOutputTokens, 2);
    // No last block is given, so no last usage is reported.
    EXPECT_FALSE(usage->hasLastUsage);
    EXPECT_EQ(usage->modelContextWindow, 1000);

    // Each of these reads as no usage instead of throwing: a zero context window, a last block
    // without reasoningOutputTokens, a negative count and a fractional count.
    const std::string unreadable[] = {
        std::string(R"({"params":{"tokenUsage":{"modelContextWindow":0,)") + total + "}}}",
        std::string(R"({"params":{"tokenUsage":{"modelContextWindow":5,)") + total +
            R"(,"last":{"totalTokens":1,"inputTokens":1,"cachedInputTokens":1,"outputTokens":1}}}})",
        R"({"params":{"tokenUsage":{"modelContextWindow":5,"total":{"totalTokens":-1,"inputTokens":1,"cachedInputTokens":1,"outputTokens":1,"reasoningOutputTokens":1}}}})",
        R"({"params":{"tokenUsage":{"modelContextWindow":5,"total":{"totalTokens":1.5,"inputTokens":1,"cachedInputTokens":1,"outputTokens":1,"reasoningOutputTokens":1}}}})",
    };
    for (const std::string& text : unreadable)
        EXPECT_FALSE(s_parseCodexTokenUsage(json::parse(text))) << text;
}

TEST(KolvaAgent2CodexReadersTest, AgentMessagesThreadIdsAndTurnAuthErrors)
{
    // Content items that are not objects are skipped and the texts are joined, x and y giving xy.
    EXPECT_EQ(s_extractAgentMessageText(json::parse(R"({"type":"agentMessage","content":[{"text":"x"},3,{"text":"y"}]})")),
              "xy");
    // An empty text falls back to message.
    EXPECT_EQ(s_extractAgentMessageText(json::parse(R"({"text":"","message":"m"})")), "m");
    EXPECT_EQ(s_failureText([] { s_extractAgentMessageText(json::parse(R"({"text":1})")); }),
              "Codex app-serverの文字列フィールド形式が不正です。");

    // The id is read from thread.id, or from the result's own id when there is no thread.
    EXPECT_EQ(s_readThreadId(json::parse(R"({"thread":{"id":"th"}})")), "th");
    EXPECT_EQ(s_readThreadId(json::parse(R"({"id":"own"})")), "own");
    // An empty id is an error, not an absent value.
    EXPECT_EQ(s_failureText([] { s_readThreadId(json::parse(R"({"thread":{"id":""}})")); }),
              "Codex app-serverのthread idが空です。");
    EXPECT_EQ(s_failureText([] { s_readThreadId(json::parse(R"([1])")); }), "Codex app-serverのthread応答形式が不正です。");

    // A string codexErrorInfo of unauthorized, or a sign-in phrase in message, marks the turn as a
    // sign-in failure; other kinds and a bare failed status do not.
    const struct {
        const char* turn;
        bool auth;
    } turns[] = {
        {R"({"error":{"codexErrorInfo":"unauthorized"}})", true},
        {R"({"error":{"message":"Please sign in again"}})", true},
        // The tool's detailed kinds come as objects: no format failure, and no sign-in.
        {R"({"error":{"codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":401}},"message":"stream failed"}})",
         false},
        {R"({"error":{"codexErrorInfo":"contextWindowExceeded"}})", false},
        {R"({"status":"failed"})", false},
    };
    for (const auto& t : turns)
        EXPECT_EQ(s_isTurnAuthError(json::parse(t.turn)), t.auth) << t.turn;
}
