// The transport's JSON-lines reader and writer give what nlohmann::json gives, for good
// and bad lines alike: value and number kinds, discarded lines, and the compact text.
#include "agent/codex/KolvaAgent2CodexJsonLine.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;

namespace {

const std::string kLong(100000, 'A');

// Lines a peer may send, good and bad.
std::vector<std::string> s_lines()
{
    return {
        R"({"id":1,"result":{"a":[1,-2,3.5,1e3,18446744073709551615,-9223372036854775808,0]}})",
        R"( {"method":"x","params":{"b":true,"c":false,"d":null,"e":[]," f":{}}} )",
        "\t[1 ,\r\n2]\r",
        R"({"id":"1000"})",
        R"({"a":1,"a":2})",                               // the last of a repeated name wins
        R"({"s":"tab\there \"q\" \\ \/ \u00e9 \ud83d\ude00"})",
        "{\"s\":\"\xE3\x81\x82\xE3\x81\x84\"}",           // UTF-8 as it is
        "\xEF\xBB\xBF{\"bom\":1}",
        "{\"" + kLong + "\":\"" + kLong + "\"}",
        // One string holds most of the line (an image's base64 text), wherever it sits.
        "\"" + kLong + "\"",
        "[1,\"" + kLong + "\",{\"k\":[true,\"v\"]}]",
        R"({"method":"item/completed","params":{"item":{"type":"imageGeneration","result":")" + kLong +
            R"(","id":"ig_1"},"n":[1,2]}})",
        // A repeated name drops the long value, or the object that held it.
        "{\"a\":\"" + kLong + "\",\"a\":1}",
        "{\"a\":{\"b\":[\"" + kLong + "\"]},\"z\":0,\"a\":\"short\"}",
        "{\"a\":\"short\",\"a\":\"" + kLong + "\"}",
        "[\"" + kLong + "\"," + std::string(300, '[') + std::string(300, ']') + "]", // too deep: nlohmann reads it
        R"("just a string")",
        "12345678901234567890123",
        "-0.0e-5",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        std::string(300, '[') + std::string(300, ']'), // deeper than the short path goes
        // Bad lines.
        "",
        "   ",
        "{",
        R"({"a":1,})",
        R"({"a" 1})",
        R"([1,2,])",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":-})",
        R"({"a":1}x)",
        R"({"a":1} {"b":2})",
        R"({'a':1})",
        R"({"a":tru})",
        R"({"a":nul})",
        "{\"a\":\"ctrl\x01\"}",
        "{\"a\":\"bad\xFF utf8\"}",
        "{\"a\":\"overlong\xC0\xAF\"}",
        R"({"a":"\x"})",
        R"({"a":"\ud800"})",
        R"({"a":"unterminated)",
        R"({"a":"ends in backslash\)",
        "{\"a\":\"" + kLong + "\\u00zz\"}",
        "{\"a\":\"" + kLong + "\",}",
        "{\"a\":\"" + kLong + "\"",
        "[\"" + kLong + "\"," + std::string(300, '[') + std::string(299, ']') + "]",
        std::string(300, '[') + std::string(299, ']'),
    };
}

} // namespace

TEST(KolvaAgent2CodexJsonLineTest, ReadsEachLineAsNlohmannDoes)
{
    for (const std::string& line : s_lines()) {
        SCOPED_TRACE(line.substr(0, 80));
        const json expected = json::parse(line, nullptr, false);
        const json got = s_parseJsonLine(line);
        // The reader that may keep the line's buffer for its longest string.
        const json owned = s_parseOwnedJsonLine(std::string(line));
        ASSERT_EQ(got.is_discarded(), expected.is_discarded());
        ASSERT_EQ(owned.is_discarded(), expected.is_discarded());
        if (expected.is_discarded())
            continue;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(owned.dump(), expected.dump());
        // Same kinds down to the numbers (unsigned, signed, float).
        EXPECT_EQ(got.dump(), expected.dump());
        const std::function<void(const json&, const json&)> sameKinds = [&](const json& a, const json& b) {
            ASSERT_EQ(a.type(), b.type());
            if (a.is_structured())
                for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                    sameKinds(*ia, *ib);
        };
        sameKinds(got, expected);
    }
}

TEST(KolvaAgent2CodexJsonLineTest, WritesTheCompactTextOfDumpAndCountsItExactly)
{
    json values = json::array();
    for (const std::string& line : s_lines()) {
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded())
            values.push_back(std::move(value));
    }
    // Strings dump must escape or repair.
    values.push_back({{"ctrl\x01key", "quote\" back\\ nl\n del\x7F"}, {"bad", "\xFF\xFE"}, {"", ""}});
    values.push_back({{"blob", std::string(3 * 1024 * 1024, 'x')}, {"n", 2.5}, {"u", 7u}, {"i", -7}});
    for (const json& value : values) {
        const std::string expected = value.dump(-1, ' ', false, json::error_handler_t::replace);
        SCOPED_TRACE(expected.substr(0, 80));
        std::string written = "prefix";
        s_appendCompactJson(written, value);
        EXPECT_EQ(written, "prefix" + expected);
        EXPECT_EQ(s_compactJsonSize(value), expected.size());
    }
}
