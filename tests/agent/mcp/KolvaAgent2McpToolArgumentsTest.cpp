// The argument readers as tables of JSON members and their outcome (value or the exact
// message), the result skeletons and the result-code texts.
#include "agent/mcp/KolvaAgent2McpToolArguments.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// "" as expected message means the reader must succeed.
template <class T>
struct ReaderCase {
    const char* label;
    json arguments;
    // Only read when message is empty; failing rows put filler here (0, std::nullopt, GUID{}) that
    // is never compared.
    T expected;
    // Expected what() text of the std::invalid_argument the reader must throw; empty means the
    // reader must return expected instead.
    std::string message;
};

// Runs every row through read, labelled by SCOPED_TRACE so a failure names its row; T needs
// operator== and gtest printing for EXPECT_EQ.
template <class T, class F>
void s_runCases(const std::vector<ReaderCase<T>>& cases, F&& read)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.message.empty()) {
            EXPECT_EQ(read(c.arguments), c.expected);
            // A succeeding row stops here, so its value is never also checked against a throw.
            continue;
        }
        // Only std::invalid_argument is caught; any other exception leaves this loop and fails the
        // whole test rather than the row.
        try {
            read(c.arguments);
            // Reached when the reader returned normally on a row that should have been refused.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

const std::string kLimitNotInteger = "limit はintegerで指定してください。";
const std::string kLimitRange = "limit の範囲が不正です。";

} // namespace

TEST(KolvaAgent2McpToolArguments, UInt32ReaderAcceptsOnlyPlainDigitsAndIntegers)
{
    // The default 7 comes back for both an absent member and null; a plain digit string reads like
    // the integer, so "10" and 10 both give 10, but "+10", " 10" and "1e3" are refused.
    s_runCases<uint32_t>(
        {
            {"absent", json::object(), 7, ""},
            {"null", json{{"limit", nullptr}}, 7, ""},
            {"string 10", json{{"limit", "10"}}, 10, ""},
            {"integer 10", json{{"limit", 10}}, 10, ""},
            {"max", json{{"limit", 4294967295u}}, 4294967295u, ""},
            {"string +10", json{{"limit", "+10"}}, 0, kLimitNotInteger},
            {"string blank 10", json{{"limit", " 10"}}, 0, kLimitNotInteger},
            {"string 1e3", json{{"limit", "1e3"}}, 0, kLimitNotInteger},
            {"empty string", json{{"limit", ""}}, 0, kLimitNotInteger},
            {"float 10.0", json{{"limit", 10.0}}, 0, kLimitNotInteger},
            {"boolean", json{{"limit", true}}, 0, kLimitNotInteger},
            {"array", json{{"limit", json::array({1})}}, 0, kLimitNotInteger},
            {"2^32 integer", json{{"limit", 4294967296ll}}, 0, kLimitRange},
            {"2^32 string", json{{"limit", "4294967296"}}, 0, kLimitRange},
            {"-1", json{{"limit", -1}}, 0, kLimitRange},
            {"above 2^64 string", json{{"limit", "18446744073709551616"}}, 0, kLimitNotInteger},
        },
        [](const json& a) { return s_readUInt32Argument(a, "limit", 7); });
}

// Negative JSON integers pass, yet "-5" as a string is refused, so string digits carry no sign
// here.
TEST(KolvaAgent2McpToolArguments, Int64ReaderTakesNegativeIntegersButNotSignedStrings)
{
    const std::string notInteger = "line はintegerで指定してください。";
    s_runCases<std::optional<int64_t>>(
        {
            {"absent", json::object(), std::nullopt, ""},
            {"-5", json{{"line", -5}}, -5, ""},
            {"string 12", json{{"line", "12"}}, 12, ""},
            {"string -5", json{{"line", "-5"}}, std::nullopt, notInteger},
            {"2^63 string", json{{"line", "9223372036854775808"}}, std::nullopt, notInteger},
            {"empty string", json{{"line", ""}}, std::nullopt, notInteger},
            {"2^64-1 unsigned keeps its bits", json{{"line", 18446744073709551615ull}}, -1, ""},
            {"float", json{{"line", 1.5}}, std::nullopt, notInteger},
        },
        [](const json& a) { return s_readOptionalInt64Argument(a, "line"); });
}

// Absent gives false; only JSON booleans and the exact strings "true" and "false" are accepted, so
// "TRUE" and 1 are refused.
TEST(KolvaAgent2McpToolArguments, BoolReaderTakesOnlyExactLowerCaseWords)
{
    const std::string notBoolean = "refresh はbooleanで指定してください。";
    s_runCases<bool>(
        {
            {"absent", json::object(), false, ""},
            {"true", json{{"refresh", true}}, true, ""},
            {"string true", json{{"refresh", "true"}}, true, ""},
            {"string false", json{{"refresh", "false"}}, false, ""},
            {"TRUE", json{{"refresh", "TRUE"}}, false, notBoolean},
            {"integer 1", json{{"refresh", 1}}, false, notBoolean},
        },
        [](const json& a) { return s_readBoolArgument(a, "refresh"); });
}

TEST(KolvaAgent2McpToolArguments, StringAndUuidReaders)
{
    // An empty string is returned as it is, while a number throws instead of being turned into
    // text.
    EXPECT_EQ(s_readStringArgumentOrEmpty(json{{"query", ""}}, "query"), "");
    EXPECT_THROW(s_readStringArgumentOrEmpty(json{{"query", 3}}, "query"), std::invalid_argument);
    try {
        s_readRequiredStringArgument(json::object(), "query");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "query が指定されていません。");
    }
    try {
        s_readOptionalStringArgument(json{{"query", 3}}, "query");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "query はstringで指定してください。");
    }
    // An empty nodeId yields a null GUID without throwing; only non-empty text that is not a UUID
    // is refused.
    EXPECT_TRUE(s_readRequiredUuidArgument(json{{"nodeId", ""}}, "nodeId").isNull());
    try {
        s_readRequiredUuidArgument(json{{"nodeId", "xyz"}}, "nodeId");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "nodeId はUUID文字列で指定してください。");
    }
}

// The first name present in the list decides: a null parentNodeId still counts as present and
// fails although nodeId is valid, and a malformed parentNodeId is reported under the name nodeId.
TEST(KolvaAgent2McpToolArguments, NodeIdReaderLetsThePresentNameDecide)
{
    const std::string valid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const GUID validId = s_guidFromString(valid);
    s_runCases<GUID>(
        {
            {"parent wins", json{{"parentNodeId", valid}, {"nodeId", "xyz"}}, validId, ""},
            {"falls back to nodeId", json{{"nodeId", valid}}, validId, ""},
            {"null parent beside valid nodeId", json{{"parentNodeId", nullptr}, {"nodeId", valid}}, GUID{},
             "必須string引数が指定されていません。"},
            {"neither", json::object(), GUID{}, "必須string引数が指定されていません。"},
            {"not a string", json{{"parentNodeId", 5}}, GUID{}, "必須string引数はstringで指定してください。"},
            {"malformed parent reported as nodeId", json{{"parentNodeId", "xyz"}}, GUID{},
             "nodeId はUUID文字列で指定してください。"},
        },
        [](const json& a) { return s_readRequiredNodeIdArgument(a, {"parentNodeId", "nodeId"}); });
}

TEST(KolvaAgent2McpToolArguments, SkeletonsAndResultCodes)
{
    // Keys come out alphabetically, which is nlohmann::json's default object ordering, not the
    // order the result was built in.
    EXPECT_EQ(s_makeToolErrorResult("unknown_tool", "m").dump(),
              R"({"errorCode":"unknown_tool","message":"m","status":"error"})");
    EXPECT_EQ(s_makeOkResult().dump(), R"({"status":"ok"})");
    EXPECT_EQ(s_mcpResultCodeToString(KolvaAgent2McpResultCode::NotFound), "not_found");
    // A code cast from an integer with no named case gives "unknown" rather than failing.
    EXPECT_EQ(s_mcpResultCodeToString(static_cast<KolvaAgent2McpResultCode>(9)), "unknown");
    // A result carrying invalid UTF-8 is still written, the bad bytes as U+FFFD.
    const json bad{{"displayName", std::string("a\xff" "b")}};
    // Only the lone 0xff byte is replaced, by EF BF BD (U+FFFD in UTF-8); the a and b around it
    // are kept.
    EXPECT_EQ(s_dumpToolResult(bad), "{\"displayName\":\"a\xEF\xBF\xBD" "b\"}");
}
