// Title and kind searches over the shared test vault: pages and cursors of the cached
// walk, replays, mismatches, eviction, refused bases and subtrees, and the time budget.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

using namespace kolva_test;
using nlohmann::json;
namespace S = KolvaAgent2McpScope;
using K = McpTestVault::K;

namespace {

// Builds on McpAgentFixture's vault v, tool caller call and agent mcp.
class KolvaAgent2McpNodeSearch : public McpAgentFixture {
protected:
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }
    // A folder of count items named "項目<i>" in the Binder.
    uint32_t folderOf(int count)
    {
        // The folder's own title contains 検索, which the exact-limit search below relies on; the
        // items are added inside one bulk.
        const uint32_t folder = v.appendNode(v.binderA1, K::Generic, "検索用");
        auto bulk = v.session->beginBulk();
        for (int i = 0; i < count; ++i)
            v.appendNode(folder, K::Generic, "項目" + std::to_string(i));
        bulk.commit();
        return folder;
    }
};

} // namespace

TEST_F(KolvaAgent2McpNodeSearch, PagesCarryACursorNamingTheCachedSearch)
{
    const uint32_t folder = folderOf(6);
    // Six items and a limit of 5: the first page holds 項目0 to 項目4 and a cursor at offset 5.
    const json first = call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}, {"limit", 5}});
    ASSERT_EQ(first["status"], "ok") << first.dump();
    ASSERT_EQ(first["matches"].size(), 5u);
    EXPECT_EQ(first["matches"][0]["displayName"], "項目0");
    const std::string cursor = first["nextCursor"];
    const json parsed = json::parse(cursor);
    EXPECT_EQ(parsed["offset"], 5);
    // The cursor is the JSON text of offset and searchId, with keys in nlohmann::json's default
    // sorted order, so offset comes first.
    EXPECT_EQ(cursor, "{\"offset\":5,\"searchId\":" + parsed["searchId"].dump() + "}");
    EXPECT_EQ(first["hasMore"], true);
    EXPECT_EQ(first["query"], "項目");

    // The second page holds the sixth item and ends the search with an empty cursor.
    const json second =
        call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}, {"limit", 5}, {"cursor", cursor}});
    ASSERT_EQ(second["matches"].size(), 1u);
    EXPECT_EQ(second["nextCursor"], "");
    // A replay gives the same page.
    EXPECT_EQ(call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}, {"limit", 5}, {"cursor", cursor}}),
              second);

    // Exactly limit matches: no cursor. The base's own title counts.
    const json exact = call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "検索"}, {"limit", 1}});
    EXPECT_EQ(exact["matches"].size(), 1u);
    EXPECT_EQ(exact["nextCursor"], "");

    struct Refusal {
        const char* tool;
        json arguments;
        const char* message;
    };
    // A cursor only replays the request it came from: a changed limit, query or tool is a
    // mismatch. An array, a searchId of 0 or a missing offset is malformed, and an unknown
    // searchId has no cache. An empty query, a limit of 1001, and kinds that are lowercase or
    // unknown are refused outright.
    const Refusal refusals[] = {
        {"find_node_by_title", json{{"query", "項目"}, {"limit", 4}, {"cursor", cursor}}, "title検索のcursorとrequestが一致しません。"},
        {"find_node_by_title", json{{"query", "項"}, {"limit", 5}, {"cursor", cursor}}, "title検索のcursorとrequestが一致しません。"},
        {"find_node_by_kind", json{{"kind", "Generic"}, {"limit", 5}, {"cursor", cursor}}, "kind検索のcursorとrequestが一致しません。"},
        {"find_node_by_title", json{{"query", "項目"}, {"cursor", "[1]"}}, "title検索のcursorが不正です。"},
        {"find_node_by_title", json{{"query", "項目"}, {"cursor", "{\"searchId\":0,\"offset\":0}"}}, "title検索のcursorが不正です。"},
        {"find_node_by_title", json{{"query", "項目"}, {"cursor", "{\"searchId\":1}"}}, "title検索のcursorが不正です。"},
        {"find_node_by_title", json{{"query", "項目"}, {"cursor", "{\"searchId\":999,\"offset\":0}"}}, "title検索のcursorに対応する検索cacheがありません。"},
        {"find_node_by_title", json{{"query", ""}}, "title検索のqueryが空です。"},
        {"find_node_by_title", json{{"query", "項目"}, {"limit", 1001}}, "title検索のlimitが不正です。"},
        {"find_node_by_kind", json{{"kind", "null"}}, "kind検索のkindが不正です。"},
        {"find_node_by_kind", json{{"kind", "Unknown"}}, "kind検索のkindが不正です。"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.arguments.dump());
        json arguments = r.arguments;
        // Every case gets the cached search's base, so only the listed argument differs from the
        // original request.
        arguments["baseNodeId"] = id(folder);
        const json result = call(r.tool, arguments);
        EXPECT_EQ(result["errorCode"], "tool_error");
        EXPECT_EQ(result["message"], r.message);
    }
    // Null spelled with a capital is a valid kind that simply matches nothing here.
    EXPECT_EQ(call("find_node_by_kind", json{{"baseNodeId", id(folder)}, {"kind", "Null"}})["matches"], json::array());
    EXPECT_EQ(call("find_node_by_kind", json{{"baseNodeId", id(v.manuscriptsA1)}, {"kind", "Manuscript"}})["matches"].size(), 2u);
}

TEST_F(KolvaAgent2McpNodeSearch, SixteenSearchesAreKeptAndAConversationChangeDropsThem)
{
    const uint32_t folder = folderOf(3);
    // Limit 1 over three items, so every fresh search leaves a cursor and a cache entry.
    const auto page = [&](const std::string& query, const std::string& cursor) {
        return call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", query}, {"limit", 1}, {"cursor", cursor}});
    };
    std::vector<std::string> cursors;
    for (int i = 0; i < 16; ++i)
        cursors.push_back(page("項目", "")["nextCursor"]);
    const std::string& oldest = cursors[0];
    // Using cursors[0] marks it most recently used, so the 17th search evicts cursors[1] instead.
    EXPECT_EQ(page("項目", oldest)["status"], "ok"); // 16 kept, and this one now used last
    const std::string newest = page("項目", "")["nextCursor"]; // the 17th evicts the least recently used
    EXPECT_EQ(page("項目", oldest)["status"], "ok");
    EXPECT_EQ(page("項目", cursors[1])["message"], "title検索のcursorに対応する検索cacheがありません。");
    const int64_t newestId = json::parse(newest)["searchId"];

    // A new conversation empties the cache, and search ids keep rising past the old ones instead
    // of starting again.
    mcp->setConversationId(s_newGuid());
    EXPECT_EQ(page("項目", oldest)["message"], "title検索のcursorに対応する検索cacheがありません。");
    const std::string after = page("項目", "")["nextCursor"];
    EXPECT_GT(json::parse(after)["searchId"].get<int64_t>(), newestId);
}

TEST_F(KolvaAgent2McpNodeSearch, RefusedBasesAndSubtreesGiveNothing)
{
    // A hidden base yields a blank base, an empty query echo and no matches.
    const json hidden = call("find_node_by_title", json{{"baseNodeId", id(v.note)}, {"query", "ノート"}});
    EXPECT_EQ(hidden["hidden"], true);
    EXPECT_EQ(hidden["matches"], json::array());
    EXPECT_EQ(hidden["base"]["kind"], "Null");
    EXPECT_EQ(hidden["query"], "");

    // A base in the other work waits for approval and searches nothing.
    const json outside = call("find_node_by_kind", json{{"baseNodeId", id(v.workB)}, {"kind", "Manuscript"}});
    EXPECT_EQ(outside["awaitingApproval"], true);
    EXPECT_EQ(outside["matches"], json::array());

    // The Binder's author note and everything below it contribute nothing.
    const json binder = call("find_node_by_title", json{{"baseNodeId", id(v.binderA1)}, {"query", "ノート"}});
    EXPECT_EQ(binder["matches"], json::array());
    // Searching from manuscript1 finds the memo and its child but not underHidden.
    const json memos = call("find_node_by_kind", json{{"baseNodeId", id(v.manuscript1)}, {"kind", "AgentsNote"}});
    for (const json& match : memos["matches"])
        EXPECT_NE(match["nodeId"], id(v.underHidden));
    EXPECT_EQ(memos["matches"].size(), 2u); // the memo and its child
}

TEST_F(KolvaAgent2McpNodeSearch, AnUnfinishedWalkAlwaysHandsOutACursor)
{
    const uint32_t folder = folderOf(50);
    // A zero budget stops the walk before any match, yet a cursor is still handed out so the walk
    // can resume.
    mcp->setSearchBudgetForTest(std::chrono::steady_clock::duration::zero());
    const json stalled = call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}});
    EXPECT_EQ(stalled["limited"], true);
    EXPECT_EQ(stalled["matches"], json::array());
    const std::string cursor = stalled["nextCursor"];
    ASSERT_FALSE(cursor.empty());
    mcp->setSearchBudgetForTest(std::chrono::seconds(10));
    // With a real budget the resumed walk completes: all 50 items and nothing left over.
    const json rest = call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}, {"cursor", cursor}});
    EXPECT_EQ(rest["limited"], false);
    EXPECT_EQ(rest["matches"].size(), 50u);
    EXPECT_EQ(rest["nextCursor"], "");

    // A match purged after it was found is left out; positions stay.
    const json first = call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}, {"limit", 10}});
    // Trashes the first match of a fresh ten-item page.
    const uint32_t gone = v.outline().indexOf(s_guidFromString(first["matches"][0]["nodeId"].get<std::string>()));
    v.session->moveToTrash(gone);
    // Replays offset 0 of that same cached search, whose id is read back from its next cursor.
    const json replay = call("find_node_by_title", json{{"baseNodeId", id(folder)}, {"query", "項目"}, {"limit", 10},
                                                        {"cursor", s_makeNodeSearchCursor(json::parse(first["nextCursor"].get<std::string>())["searchId"], 0)}});
    // Nine matches but the same next cursor: the trashed entry is dropped from the page, while the
    // page still spans the same ten positions.
    EXPECT_EQ(replay["matches"].size(), 9u);
    EXPECT_EQ(replay["nextCursor"], first["nextCursor"]);
}
