// The Base64 codec of the editor's image messages, and the MIME-type extensions.
#include "core/KolvaBase64.h"
#include "core/KolvaMediaExtension.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Copies the string's bytes as they are; a length-given literal keeps its NUL.
std::vector<uint8_t> s_bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

} // namespace

TEST(KolvaBase64Test, EncodesAndDecodesEveryPaddingLength)
{
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // Lengths 0 to 6 cover each remainder mod 3: one trailing byte gives "==", two give "=", none
    // gives no padding. The last case covers bytes 0x00 and 0xff and the "+" and "/" characters.
    const Case cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s_base64Encode(s_bytes(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(s_base64Decode(c.encoded), s_bytes(c.plain)) << c.encoded;
    }
    // All 256 byte values must survive a round trip.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(s_base64Decode(s_base64Encode(all)), all);
}

TEST(KolvaBase64Test, DecodingSkipsLineBreaksAndRefusesWhatFollowsThePadding)
{
    // CR, LF, spaces and tabs are skipped wherever they fall.
    EXPECT_EQ(s_base64Decode("Zm9v\r\nYmFy\n"), s_bytes("foobar"));
    EXPECT_EQ(s_base64Decode(" Zm\t9v "), s_bytes("foo"));
    EXPECT_EQ(s_base64Decode("Zg==\n"), s_bytes("f"));
    // Bits left over at the end are dropped.
    EXPECT_EQ(s_base64Decode("Zm9vY"), s_bytes("foo"));

    struct Bad {
        std::string text;
        std::string error;
    };
    // Text after padding ("Zg=a", a second "Zg==") is a padding error. "-" and "_" are refused
    // like any other character outside the alphabet.
    const Bad bad[] = {
        {"Zg=a", "bad base64 padding"}, {"Zg==Zg==", "bad base64 padding"}, {"Zm9v*", "bad base64"},
        {"Zm9v-_", "bad base64"},       {"Zm:9v", "bad base64"},
    };
    for (const Bad& b : bad) {
        // A decode that returns is a failure; a wrong message fails the EXPECT.
        try {
            (void)s_base64Decode(b.text);
            ADD_FAILURE() << b.text << " decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.error) << b.text;
        }
    }
}

TEST(KolvaBase64Test, MediaExtensionsMatchTheMimeTypeExactly)
{
    // Only exact lowercase types match; "image/jpg" and "image/jpeg" both give ".jpg", while a
    // different case, a trailing space, other types or an empty type all give ".bin".
    const std::pair<const char*, const char*> cases[] = {
        {"image/png", ".png"},   {"image/jpeg", ".jpg"},    {"image/jpg", ".jpg"},      {"image/gif", ".gif"},
        {"image/webp", ".webp"}, {"image/bmp", ".bmp"},     {"image/svg+xml", ".svg"},  {"Image/PNG", ".bin"},
        {"image/png ", ".bin"},  {"text/html", ".bin"},     {"", ".bin"},
    };
    for (const auto& [mime, extension] : cases)
        EXPECT_EQ(s_mediaExtensionFromMimeType(mime), extension) << mime;
}
