/*
 * Tests the text form of GUIDs against their byte layout in memory, checks that every fixed node
 * identifier converts both ways, and covers the empty and all-zero cases. It also checks that
 * malformed texts throw one fixed message, and that generated GUIDs carry version 4 and variant
 * bits 10 and do not repeat over 1000 draws.
 */
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace {

// Writes each byte of the GUID in memory order as two uppercase hex digits, high nibble first, so
// a test can compare the raw layout with a fixed string.
std::string s_hexBytes(const GUID& g)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(&g);
    for (size_t i = 0; i < sizeof g; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xF]);
    }
    return out;
}

TEST(KolvaGuidText, TextFormMatchesTheStoredMemoryLayout)
{
    // In memory the first three groups are byte-reversed and the last two keep text order;
    // "ff5e9c33" lies as 33 9C 5E FF.
    const GUID root = s_guidFromString("ff5e9c33-42c4-4fe2-a885-824596109f01");
    // The bytes as the GUID lies in memory (Python's uuid.UUID(...).bytes_le).
    EXPECT_EQ(s_hexBytes(root), "339C5EFFC442E24FA885824596109F01");
    EXPECT_EQ(root, KolvaFixedNodeId::Root);
    EXPECT_EQ(s_guidToString(root), "ff5e9c33-42c4-4fe2-a885-824596109f01");
    // Parsing accepts uppercase digits, while formatting always gives lowercase.
    EXPECT_EQ(s_guidFromString("FF5E9C33-42C4-4FE2-A885-824596109F01"), root);
}

TEST(KolvaGuidText, FixedIdentifiersRoundTrip)
{
    const std::pair<GUID, const char*> fixed[] = {
        {KolvaFixedNodeId::Root, "ff5e9c33-42c4-4fe2-a885-824596109f01"},
        {KolvaFixedNodeId::NovelRoot, "129ba73c-a21e-478a-9a75-065bbfe1e558"},
        {KolvaFixedNodeId::SharedDictionary, "2748dbb6-b8c9-472b-acfe-09f46b416f8c"},
        {KolvaFixedNodeId::UniverseRoot, "52e4e2e4-6a0f-4109-9d55-95c647ae187d"},
        {KolvaFixedNodeId::WorksRoot, "33431ebf-f801-40d2-af49-3cb3923e64e7"},
        {KolvaFixedNodeId::PostingSiteRoot, "7ad6fc65-cfb3-495e-b438-0430d3a3678c"},
        {KolvaFixedNodeId::KoboRoot, "fcb88505-2842-4290-aea3-cdcf57cfc8b7"},
        {KolvaFixedNodeId::GenericRoot, "ba2e42a0-56d0-4ad5-a120-00ea2a2b1087"},
        {KolvaFixedNodeId::Trash, "ccd5c8e9-7661-4e4d-a466-1a494045b347"},
    };
    for (const auto& [guid, text] : fixed) {
        EXPECT_EQ(s_guidToString(guid), text);
        EXPECT_EQ(s_guidFromString(text), guid);
    }
}

TEST(KolvaGuidText, EmptyAndZero)
{
    // Empty text yields the null GUID instead of throwing, unlike the malformed texts below.
    EXPECT_TRUE(s_guidFromString("").isNull());
    EXPECT_EQ(s_guidToString(GUID_NULL), "00000000-0000-0000-0000-000000000000");
}

TEST(KolvaGuidText, MalformedTextsThrow)
{
    // Each text breaks one rule: braces, surrounding space, no hyphens, too short, a non-hex
    // letter, a wrong separator, a full-width digit, a sign.
    const char* bad[] = {
        "{ff5e9c33-42c4-4fe2-a885-824596109f01}",
        " ff5e9c33-42c4-4fe2-a885-824596109f01",
        "ff5e9c33-42c4-4fe2-a885-824596109f01 ",
        "ff5e9c3342c44fe2a885824596109f01",
        "ff5e9c33-42c4-4fe2-a885-824596109f0",
        "ff5e9c33-42c4-4fe2-a885-824596109f0g",
        "ff5e9c33_42c4-4fe2-a885-824596109f01",
        "ff5e9c33-42c4-4fe2-a885-82459610９f01",
        "+f5e9c33-42c4-4fe2-a885-824596109f01",
    };
    for (const char* text : bad) {
        try {
            s_guidFromString(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "UUID convert failed.") << text;
        }
    }
}

TEST(KolvaGuidText, NewGuidsAreVersion4Variant10AndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = s_newGuidString();
        ASSERT_EQ(text.size(), 36u);
        const GUID g = s_guidFromString(text);
        // The top four bits of Data3 hold the version, which is the digit at text[14]; the top two
        // bits of Data4[0] must be 10 for the variant.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        EXPECT_EQ(text[14], '4');
        // insert reports false for a text already seen, so any repeat fails here.
        EXPECT_TRUE(seen.insert(text).second);
    }
}

} // namespace
