// The program's one parse of JSON from outside: the same values and refusals as the JSON
// library's own parse, and nesting beyond the bound refused without recursion.
#include "core/KolvaJsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

std::string s_nested(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string s_nestedObjects(size_t levels, bool closed = true)
{
    std::string text;
    for (size_t i = 0; i < levels; ++i)
        text += "{\"a\":";
    return closed ? text + "1" + std::string(levels, '}') : text;
}

TEST(KolvaJsonText, ReadsWhatTheJsonLibraryReads)
{
    const char* texts[] = {
        "{}", "[]", "null", "true", "-0", "18446744073709551615", "-9223372036854775808", "1.5e3", "\"\\u65e5\\ud83d\\ude00\"",
        " \n{\"b\": [1, {\"c\": null}], \"a\": \"x\", \"a\": \"last\"}\t", "\xEF\xBB\xBF[1]", "[\"[[[{{{\"]",
    };
    for (const char* text : texts) {
        EXPECT_EQ(s_parseJsonText(std::string_view(text)), json::parse(text)) << text;
        EXPECT_EQ(s_parseJsonTextOrDiscarded(std::string_view(text)), json::parse(text)) << text;
    }
    const std::string bytes = "{\"k\": [true, 2]}";
    EXPECT_EQ(s_parseJsonText(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())), json::parse(bytes));

    const char* refused[] = {"", " ", "[1,]", "{\"a\":}", "1 2", "[1", "{\"a\" 1}", "\"\\ud800\"", "nul", "[1]x"};
    for (const char* text : refused) {
        EXPECT_TRUE(s_parseJsonTextOrDiscarded(std::string_view(text)).is_discarded()) << text;
        EXPECT_THROW(s_parseJsonText(std::string_view(text)), json::parse_error) << text;
    }
    // A number beyond every numeric type fails as the library's own parse fails.
    EXPECT_THROW(s_parseJsonText(std::string_view("[1e400]")), json::out_of_range);
    EXPECT_TRUE(s_parseJsonTextOrDiscarded(std::string_view("[1e400]")).is_discarded());
}

// Up to the bound a value reads, copies and prints; one level more is refused like text that
// does not parse, however deep it goes and whether or not it is closed. Brackets inside
// strings are text.
TEST(KolvaJsonText, NestingBeyondTheBoundIsRefused)
{
    for (const std::string& text : {s_nested(kKolvaJsonMaxDepth), s_nestedObjects(kKolvaJsonMaxDepth)}) {
        const json value = s_parseJsonText(text);
        const json copy = value;
        EXPECT_EQ(copy.dump().size(), text.size());
    }
    EXPECT_NO_THROW(s_parseJsonText("[\"" + std::string(100000, '[') + "\"]"));

    const std::string deeper[] = {
        s_nested(kKolvaJsonMaxDepth + 1),
        "{\"a\": " + s_nested(kKolvaJsonMaxDepth) + "}",
        s_nested(100000),
        std::string(100000, '['),
        s_nestedObjects(100000),
        s_nestedObjects(100000, false),
        s_nested(3000000),
    };
    for (const std::string& text : deeper) {
        SCOPED_TRACE(text.size());
        EXPECT_TRUE(s_parseJsonTextOrDiscarded(text).is_discarded());
        EXPECT_THROW(s_parseJsonText(text), json::parse_error);
    }
    // A caller may ask for less.
    EXPECT_TRUE(s_parseJsonTextOrDiscarded("[[1]]", 1).is_discarded());
    EXPECT_EQ(s_parseJsonTextOrDiscarded("[[1]]", 2), json::parse("[[1]]"));
}

} // namespace
