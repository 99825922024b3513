// The consultation history tool over a conversation log on disk: pages from the newest
// end, cut texts, the long allowance of the last answer and the display masks.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include <gtest/gtest.h>

using namespace kolva_test;
using nlohmann::json;

namespace {

// Fixture that writes messages straight into one conversation's history and reads pages back
// through the tool call.
class McpHistoryTool : public McpAgentFixture {
protected:
    void append(const std::string& role, const std::string& text, uint64_t time)
    {
        // Each append holds s_agentHistoryLock only for the duration of that single call.
        std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
        history->appendMessage(conversation, 1, "", role, text, time, nullptr);
    }
    // Each kept message's text is its position, with system messages and empty texts between.
    void appendNumbered(int count)
    {
        for (int i = 0; i < count; ++i) {
            append(i % 2 == 0 ? "user" : "assistant", std::to_string(i), 1000 + i);
            // At i = 0, 10, …, 110 a system message and an empty user text follow, twelve of each
            // among the 120 kept ones; the counts below hold only if the tool skips both kinds.
            if (i % 10 == 0) {
                append("system", "turn error", 1);
                append("user", "", 1);
            }
        }
    }
    std::vector<std::string> texts(const json& result)
    {
        std::vector<std::string> out;
        for (const json& message : result["messages"])
            out.push_back(message["text"]);
        return out;
    }
    // Inclusive at both ends: range(70, 119) gives the 50 strings "70" to "119".
    static std::vector<std::string> range(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i)
            out.push_back(std::to_string(i));
        return out;
    }

    // A fresh GUID for each test, so each test's conversation starts with no messages.
    GUID conversation = s_newGuid();
};

TEST_F(McpHistoryTool, PagesRunFromTheNewestEnd)
{
    mcp->setConversationId(conversation);
    appendNumbered(120);
    // The tool answers to this prefixed name as well as to the bare one used below; with no
    // arguments the page holds the newest 50 kept messages, oldest first.
    json page = call("sorvandel.get_recent_consultation_history", json::object());
    ASSERT_EQ(page["status"], "ok") << page.dump();
    EXPECT_EQ(texts(page), range(70, 119));
    EXPECT_EQ(page["limit"], 50);
    EXPECT_EQ(page["cursor"], "");
    // The cursor counts kept messages skipped from the newest end: 50 after the first page, 100
    // after the second, and an empty string once the oldest message is in the page.
    EXPECT_EQ(page["nextCursor"], "50");
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(page["messages"][0]["role"], "user");
    // Message "70" has an even position, so its role is user and its time is 1000 + 70.
    EXPECT_EQ(page["messages"][0]["utcTimestamp"], 1070);
    page = call("get_recent_consultation_history", {{"cursor", "50"}});
    EXPECT_EQ(texts(page), range(20, 69));
    EXPECT_EQ(page["nextCursor"], "100");
    page = call("get_recent_consultation_history", {{"cursor", "100"}});
    EXPECT_EQ(texts(page), range(0, 19));
    EXPECT_EQ(page["nextCursor"], "");
    EXPECT_EQ(page["hasMore"], false);
    // A cursor equal to the kept count (120) is accepted and gives an empty page; one past it is
    // refused below.
    EXPECT_EQ(call("get_recent_consultation_history", {{"cursor", "120"}})["messages"], json::array());

    struct Case {
        json arguments;
        const char* message;
    };
    // Each case breaks one bound: a cursor past the count, negative or with a trailing space, a
    // limit above 50, or a character cap above 1000.
    const Case refused[] = {
        {{{"cursor", "121"}}, "相談履歴取得のcursorが不正です。"},
        {{{"cursor", "-1"}}, "相談履歴取得のcursorが不正です。"},
        {{{"cursor", "1 "}}, "相談履歴取得のcursorが不正です。"},
        {{{"limit", 51}}, "相談履歴取得のlimitが不正です。"},
        {{{"userMaxChars", 1001}}, "相談履歴取得のuserMaxCharsが不正です。"},
        {{{"assistantMaxChars", 1001}}, "相談履歴取得のassistantMaxCharsが不正です。"},
    };
    for (const Case& c : refused) {
        const json result = call("get_recent_consultation_history", c.arguments);
        EXPECT_EQ(result["errorCode"], "tool_error") << c.arguments.dump();
        EXPECT_EQ(result["message"], c.message);
    }
    // A cap of exactly 1000 is still accepted.
    EXPECT_EQ(call("get_recent_consultation_history", {{"userMaxChars", 1000}})["status"], "ok");
}

TEST_F(McpHistoryTool, LongTextsAreCutAndTheLastAnswerMayComeWhole)
{
    mcp->setConversationId(conversation);
    const std::string marker = "\n[consultation history truncated]";
    std::string user200;
    for (int i = 0; i < 200; ++i)
        user200 += "あ";
    // This text has 201 characters, one above the user cap of 200 seen here, so it is cut; the
    // next one has exactly 200 and is kept whole.
    append("user", user200 + "い", 1);
    append("user", user200, 2);
    append("assistant", std::string(7000, 'a'), 3);
    append("assistant", std::string(6000, 'b'), 4);
    append("system", "turn error", 5);

    json page = call("get_recent_consultation_history", json::object());
    // The system message is dropped, which leaves four messages.
    ASSERT_EQ(page["messages"].size(), 4u);
    EXPECT_EQ(page["messages"][0]["text"], user200 + marker);
    EXPECT_EQ(page["messages"][0]["truncated"], true);
    EXPECT_EQ(page["messages"][1]["text"], user200);
    EXPECT_EQ(page["messages"][1]["truncated"], false);
    // Assistant texts are cut at 300 characters by default, so 6000 'b' become 300 followed by the
    // marker.
    EXPECT_EQ(page["messages"][3]["text"], std::string(300, 'b') + marker);
    EXPECT_EQ(page["messages"][3]["fullLastAssistant"], false);

    page = call("get_recent_consultation_history", {{"includeFullLastAssistant", true}, {"assistantMaxChars", 10}});
    EXPECT_EQ(page["messages"][2]["text"], std::string(10, 'a') + marker);
    EXPECT_EQ(page["messages"][2]["fullLastAssistant"], false);
    // Only the newest assistant answer escapes assistantMaxChars; the older 7000 'a' are still cut
    // at 10.
    EXPECT_EQ(page["messages"][3]["text"], std::string(6000, 'b'));
    EXPECT_EQ(page["messages"][3]["truncated"], false);
    EXPECT_EQ(page["messages"][3]["fullLastAssistant"], true);
    // The last answer outside the page gets no allowance.
    page = call("get_recent_consultation_history", {{"includeFullLastAssistant", true}, {"cursor", "1"}});
    // With cursor 1 the 6000 'b' answer is skipped, so no message in the page carries the
    // allowance.
    for (const json& message : page["messages"])
        EXPECT_EQ(message["fullLastAssistant"], false);
}

TEST_F(McpHistoryTool, AgentFoldersAreMaskedAndAbsentConversationsAreEmpty)
{
    // Before any conversation is set, even a cursor of 999 yields an empty page rather than a
    // refusal.
    EXPECT_EQ(call("get_recent_consultation_history", {{"cursor", "999"}})["messages"], json::array());
    mcp->setConversationId(conversation);
    append("system", "only errors", 1);
    EXPECT_EQ(call("get_recent_consultation_history", json::object())["messages"], json::array());
    // The mask replaces the folder prefix with its placeholder in the returned text.
    history->addDisplayMask("/home/writer/.codex", "%codex_home%");
    append("assistant", "see /home/writer/.codex/generated_images/x.png", 2);
    EXPECT_EQ(call("get_recent_consultation_history", json::object())["messages"][0]["text"],
              "see %codex_home%/generated_images/x.png");
}

TEST(KolvaAgent2McpHistoryText, TruncationCountsUtf8LeadBytes)
{
    const std::string m = "|";
    struct Case {
        std::string text;
        uint64_t maxChars;
        std::string expected;
        bool truncated;
    };
    // Characters are counted by lead bytes: "😀x" with a cap of 1 keeps the four-byte emoji whole,
    // and a cap of 0 leaves only the marker unless the text is empty.
    const Case cases[] = {
        {"", 0, "", false},
        {"abc", 0, "|", true},
        {"abc", 3, "abc", false},
        {"abc", 2, "ab|", true},
        {"日本語", 2, "日本|", true},
        {"😀x", 1, "😀|", true},
        {"a\x80" "b", 2, "a\x80|", true},       // a stray continuation byte counts as one
        {"ab\xE6\x97", 5, "ab|", true},           // a character running past the end is cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Returns the cut text and whether anything was dropped; the marker is appended only when
        // something was.
        const auto [text, truncated] = s_truncateUtf8Text(c.text, c.maxChars, m);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(truncated, c.truncated);
    }
}

} // namespace
