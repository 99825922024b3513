#include "views/workspace/KolvaNodeHistory.h"

#include <gtest/gtest.h>

TEST(KolvaNodeHistoryTest, StoredCaretPositionsParseOnlyWhenWellFormed)
{
    struct Case {
        const char* value;
        bool ok;
        const char* nodeId;
        uint32_t line;
        uint32_t column;
    };
    const Case cases[] = {
        {"0f8e2d3c-1b2a-4c5d-8e9f-a0b1c2d3e4f5:12:5", true, "0f8e2d3c-1b2a-4c5d-8e9f-a0b1c2d3e4f5", 12, 5},
        // Kept as written: the caller compares the id text byte for byte, so an upper-case
        // id parses but never matches a node.
        {"0F8E2D3C-1B2A-4C5D-8E9F-A0B1C2D3E4F5:1:1", true, "0F8E2D3C-1B2A-4C5D-8E9F-A0B1C2D3E4F5", 1, 1},
        {"id: 7:3x", true, "id", 7, 3}, // leading blanks and trailing text, as std::stoul reads them
        {"id:0:5", false, "", 0, 0},
        {"id:5:0", false, "", 0, 0},
        {":5:5", false, "", 0, 0},
        {"id::5", false, "", 0, 0},
        {"id:5:", false, "", 0, 0},
        {"id:5", false, "", 0, 0},
        {"id", false, "", 0, 0},
        {"id:5:x", false, "", 0, 0},
        {"id:99999999999:1", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string nodeId = "untouched";
        uint32_t line = 77;
        uint32_t column = 77;
        ASSERT_EQ(s_parseEditorPosition(c.value, nodeId, line, column), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(nodeId, c.nodeId);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(column, c.column);
    }
}
