// The page field readers: one table of member values per reader, with the texts of the
// contest view's reader (every view differs only in its texts).
#include "io/posting/KolvaKoboPageHandler.h"
#include "io/posting/KolvaPageFieldReader.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;

namespace {

// Runs fn and returns the what() text of the std::exception it throws, or an empty string when it
// returns normally, so comparing against "" asserts success; an exception not derived from
// std::exception is not caught here.
std::string s_failure(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One reader shared by every case, built from the contest view's texts, so each expected failure
// text below is one of that view's texts.
const KolvaPageFieldReader kReader(KolvaKoboPageHandler::kTexts);

TEST(KolvaPageFieldReader, IntegersFromNumbersAndStrings)
{
    struct Case {
        const char* member; // JSON text of the member's value, or nullptr for missing
        int64_t value;
        const char* failure;
    };
    // A missing member, JSON null and the empty string all give the default 7. Strings are read
    // from their leading digits ("12abc" gives 12, "  42" gives 42, "+5" gives 5). Strings with no
    // digits, and values outside int64 such as 2^64-1 or 2^63, give the format text. Non-integer
    // JSON types (1.5, true, [1]) give the other text.
    const Case cases[] = {
        {nullptr, 7, ""},
        {"null", 7, ""},
        {R"("")", 7, ""},
        {"12", 12, ""},
        {"-3", -3, ""},
        {"18446744073709551615", 0, "公募ビューの数値形式が正しくありません。"},
        {R"("12abc")", 12, ""},
        {R"("  42")", 42, ""},
        {R"("+5")", 5, ""},
        {R"("-9223372036854775808")", INT64_MIN, ""},
        {R"("9223372036854775808")", 0, "公募ビューの数値形式が正しくありません。"},
        {R"("abc")", 0, "公募ビューの数値形式が正しくありません。"},
        {R"(" ")", 0, "公募ビューの数値形式が正しくありません。"},
        {"1.5", 0, "公募ビューの数値が不正です。"},
        {"true", 0, "公募ビューの数値が不正です。"},
        {"[1]", 0, "公募ビューの数値が不正です。"},
    };
    for (const Case& c : cases) {
        // A fresh object per case, so a member from the previous case cannot leak into a "missing"
        // case.
        json message = json::object();
        if (c.member)
            message["n"] = json::parse(c.member);
        int64_t value = 0;
        EXPECT_EQ(s_failure([&] { value = kReader.readInt64Or(message, "n", 7); }), c.failure)
            << (c.member ? c.member : "missing");
        // The value is checked only when the read succeeded, because a throw leaves it unassigned
        // by the call.
        if (!*c.failure) {
            EXPECT_EQ(value, c.value) << (c.member ? c.member : "missing");
        }
    }
    // The optional reader has texts of its own and reads "" as none.
    const json message = {{"a", ""}, {"b", "0"}, {"c", 0}, {"d", "x"}, {"e", 2.5}};
    // This reader takes its failure texts from the caller: "wrong" for a value of the wrong type
    // and "format" for an unparsable string.
    const auto optional = [&](const char* key) {
        return kReader.readOptionalInt64(message, key, "wrong", "format");
    };
    EXPECT_FALSE(optional("a").has_value());
    EXPECT_EQ(optional("b"), 0);
    EXPECT_EQ(optional("c"), 0);
    EXPECT_FALSE(optional("missing").has_value());
    EXPECT_EQ(s_failure([&] { optional("d"); }), "format");
    EXPECT_EQ(s_failure([&] { optional("e"); }), "wrong");
}

TEST(KolvaPageFieldReader, IdentifiersStringsAndMessages)
{
    const std::string id = s_newGuidString();
    const json message = {{"empty", ""}, {"null", nullptr}, {"number", 1}, {"bad", "{x}"}, {"good", id}, {"text", "あ"}};
    // An empty string reads as the nil GUID rather than failing, while null, a number or a missing
    // member is refused.
    EXPECT_EQ(kReader.readRequiredNodeId(message, "empty"), GUID{});
    EXPECT_EQ(s_guidToString(kReader.readRequiredNodeId(message, "good")), id);
    for (const char* key : {"null", "number", "missing"})
        EXPECT_EQ(s_failure([&] { kReader.readRequiredNodeId(message, key); }), "公募ビューのノードIDが不正です。") << key;
    // A malformed identifier string fails with the conversion's own text, not with the view's
    // text.
    EXPECT_EQ(s_failure([&] { kReader.readRequiredNodeId(message, "bad"); }), "UUID convert failed.");
    // The optional form accepts null and a missing member as the nil GUID, but still refuses a
    // number using the caller's text.
    EXPECT_EQ(kReader.readOptionalNodeId(message, "null", "wrong"), GUID{});
    EXPECT_EQ(kReader.readOptionalNodeId(message, "missing", "wrong"), GUID{});
    EXPECT_EQ(s_failure([&] { kReader.readOptionalNodeId(message, "number", "wrong"); }), "wrong");

    EXPECT_EQ(kReader.readString(message, "text"), "あ");
    EXPECT_EQ(kReader.readString(message, "null"), "");
    // A container that is not an object reads every key as missing, so the result is "", not a
    // failure.
    EXPECT_EQ(kReader.readString(json::array(), "text"), "") << "not an object reads as missing";
    EXPECT_EQ(s_failure([&] { kReader.readString(message, "number"); }), "公募ビューの文字列が不正です。");
    EXPECT_FALSE(kReader.readOptionalString(message, "empty", "wrong").has_value());

    // These texts parse as JSON but are refused with one text: an array, a non-string type, an
    // object without a type, and a bare number.
    for (const char* text : {"[1]", R"({"type":1})", R"({"x":"y"})", "3"})
        EXPECT_EQ(s_failure([&] { kReader.parseMessage(text); }), "公募ビューのメッセージが不正です。") << text;
    // Text that does not parse fails with the parser's own wording, so only a non-empty failure is
    // checked.
    EXPECT_NE(s_failure([&] { kReader.parseMessage("{"); }), "") << "the parser's own text";
}

} // namespace
