// The body text search over the shared test vault: fragment cuts (UTF-16 widths, "...",
// surrogate pairs), the two resume positions, result codes, refused bases, the 500-row
// stop, and pages that tell nothing of rows the agent may not see.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

using namespace kolva_test;
using nlohmann::json;
using K = McpTestVault::K;

namespace {

using Fragments = std::vector<std::pair<std::string, bool>>;

Fragments s_fragments(const std::string& body, const std::string& query)
{
    Fragments out;
    for (const auto& f : s_makeTextSearchFragments(body, query))
        out.emplace_back(f.text, f.hit);
    return out;
}

std::string s_repeat(const std::string& unit, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

class KolvaAgent2McpTextSearch : public McpAgentFixture {
protected:
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }
    json search(const json& arguments) { return call("search_text", arguments); }
};

} // namespace

TEST(KolvaAgent2McpTextSearchFragments, CutsCountUtf16UnitsAndKeepPairsWhole)
{
    const std::string a48 = s_repeat("a", 48);
    const std::string emoji = "😀"; // two UTF-16 units
    struct Case {
        const char* label;
        std::string body, query;
        Fragments fragments;
    };
    const Case cases[] = {
        {"hit at 0", "XYZtail", "XYZ", {{"XYZ", true}, {"tail", false}}},
        {"hit at 48: no leading dots", a48 + "XYZ", "XYZ", {{a48, false}, {"XYZ", true}}},
        {"hit at 49: dots and 48 before", "b" + a48 + "XYZ", "XYZ", {{"...", false}, {a48, false}, {"XYZ", true}}},
        {"tail cut with dots", "XYZ" + a48 + "c", "XYZ", {{"XYZ", true}, {a48, false}, {"...", false}}},
        // 47 units then an emoji across the 48-unit cut: the cut moves in front of the pair.
        {"emoji at the tail cut", "XYZ" + s_repeat("a", 47) + emoji + "c", "XYZ",
         {{"XYZ", true}, {s_repeat("a", 47), false}, {"...", false}}},
        // An emoji whose low half would open the head: the head starts after the pair.
        {"emoji at the head cut", emoji + s_repeat("a", 47) + "XYZ", "XYZ",
         {{"...", false}, {s_repeat("a", 47), false}, {"XYZ", true}}},
        {"no hit: the first 96 units", s_repeat("x", 100), "XYZ", {{s_repeat("x", 96), false}}},
        {"no hit in another case", "abc", "ABC", {{"abc", false}}},
        {"Japanese query", "𩸽の煮付け", "𩸽の", {{"𩸽の", true}, {"煮付け", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(s_fragments(c.body, c.query), c.fragments);
    }
}

TEST_F(KolvaAgent2McpTextSearch, PagesResumeByRowForShortQueriesAndByOffsetForLongOnes)
{
    const uint32_t folder = v.appendNode(v.binderA1, K::Generic, "本文検索");
    {
        auto bulk = v.session->beginBulk();
        for (int i = 0; i < 5; ++i) {
            const uint32_t node = v.appendNode(folder, K::Generic, "本文" + std::to_string(i));
            v.session->saveImportedDocument(v.idOf(node), "𩸽の煮付けを食べた" + std::to_string(i), 10, 0, 0, 0, 0);
        }
        bulk.commit();
    }
    for (const std::string query : {"𩸽の", "𩸽", "𩸽の煮付け"}) {
        SCOPED_TRACE(query);
        const json first = search(json{{"baseNodeId", id(folder)}, {"query", query}, {"limit", 2}});
        ASSERT_EQ(first["status"], "ok") << first.dump();
        ASSERT_EQ(first["matches"].size(), 2u);
        // The cursor names the search and the matches served, never a vault position.
        const json cursor = json::parse(first["nextCursor"].get<std::string>());
        EXPECT_EQ(cursor, (json{{"searchId", cursor["searchId"]}, {"scannedCount", 2}})) << cursor.dump();
        size_t total = 2;
        json arguments{{"baseNodeId", id(folder)}, {"query", query}, {"limit", 2}, {"cursor", first["nextCursor"]}};
        for (int page = 0; page < 5 && !arguments["cursor"].get<std::string>().empty(); ++page) {
            const json next = search(arguments);
            ASSERT_EQ(next["status"], "ok") << next.dump();
            total += next["matches"].size();
            arguments["cursor"] = next["nextCursor"];
        }
        EXPECT_EQ(total, 5u);
    }

    const json snippet = search(json{{"baseNodeId", id(folder)}, {"query", "煮付け"}, {"limit", 1}});
    EXPECT_EQ(snippet["matches"][0]["snippet"], snippet["matches"][0]["fragments"][0]["text"].get<std::string>() +
                                                    "煮付け" + snippet["matches"][0]["fragments"][2]["text"].get<std::string>());
}

// The tool reads the matched bodies as the vault stores them (UTF-16) and cuts them
// there; its pieces must be the ones the editor's UTF-8 text gives, cut for cut.
TEST_F(KolvaAgent2McpTextSearch, MatchesCutTheBodyAsTheEditorReadsIt)
{
    const std::string emoji = "😀";
    struct Case {
        const char* label;
        std::string body, query;
    };
    const Case cases[] = {
        {"emoji at the head cut", emoji + s_repeat("あ", 47) + "灯台守甲" + s_repeat("い", 60), "灯台守甲"},
        {"emoji at the tail cut", s_repeat("う", 60) + "灯台守乙" + s_repeat("え", 47) + emoji + "お", "灯台守乙"},
        {"hit deep in a long body", s_repeat("吾輩は猫である。\n", 400) + "岬の灯台守丙が手紙を読んだ。", "灯台守丙"},
        // The trigram index matches regardless of ASCII case; the cut finds no hit and
        // shows the first 96 units, the emoji across the cut left out.
        {"no exact hit", s_repeat("x", 95) + emoji + "Lighthouse", "lighthouse"},
    };
    const uint32_t folder = v.appendNode(v.binderA1, K::Generic, "切り出し");
    {
        auto bulk = v.session->beginBulk();
        for (const Case& c : cases) {
            const uint32_t node = v.appendNode(folder, K::Generic, c.label);
            v.session->saveImportedDocument(v.idOf(node), c.body, 10, 0, 0, 0, 0);
        }
        bulk.commit();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const json result = search(json{{"baseNodeId", id(folder)}, {"query", c.query}});
        ASSERT_EQ(result["status"], "ok") << result.dump();
        ASSERT_EQ(result["matches"].size(), 1u);
        Fragments got;
        std::string joined;
        for (const json& f : result["matches"][0]["fragments"]) {
            got.emplace_back(f["text"].get<std::string>(), f["hit"].get<bool>());
            joined += f["text"].get<std::string>();
        }
        EXPECT_EQ(got, s_fragments(c.body, c.query));
        EXPECT_EQ(result["matches"][0]["snippet"], joined);
    }

    // A body holding a lone surrogate, which the program never writes, written behind its
    // back: the tool shows the text the editor reads, not a second reading of the row.
    const uint32_t odd = v.appendNode(folder, K::Generic, "不正な本文");
    {
        auto bulk = v.session->beginBulk();
        v.session->saveImportedDocument(v.idOf(odd), "置き換える本文", 7, 0, 0, 0, 0);
        bulk.commit();
    }
    const std::u16string stored = u"\xD83Dz灯台守丁の手紙";
    std::string hex;
    for (const char16_t unit : stored) {
        char bytes[5];
        std::snprintf(bytes, sizeof bytes, "%02x%02x", unit & 0xFF, unit >> 8);
        hex += bytes;
    }
    sqliteOut(databaseOf(v.dir.path()),
              "update documents set body = cast(x'" + hex + "' as text) where body = '置き換える本文';");
    const std::string editorText = v.session->fetchDocument(v.idOf(odd)).body;
    const json result = search(json{{"baseNodeId", id(folder)}, {"query", "灯台守丁"}});
    ASSERT_EQ(result["matches"].size(), 1u) << result.dump();
    Fragments got;
    for (const json& f : result["matches"][0]["fragments"])
        got.emplace_back(f["text"].get<std::string>(), f["hit"].get<bool>());
    EXPECT_EQ(got, s_fragments(editorText, "灯台守丁"));
}

TEST_F(KolvaAgent2McpTextSearch, RefusalsAreResultsWithCodes)
{
    struct Case {
        json arguments;
        const char* status;
        const char* errorCode;
    };
    const std::string binder = id(v.binderA1);
    const Case cases[] = {
        {json{{"baseNodeId", "00000000-0000-0000-0000-000000000000"}, {"query", "a"}}, "invalid_request", "invalid_request"},
        {json{{"baseNodeId", binder}, {"query", ""}}, "invalid_request", "invalid_request"},
        {json{{"baseNodeId", binder}, {"query", "a"}, {"limit", 101}}, "invalid_request", "invalid_request"},
        {json{{"baseNodeId", binder}, {"query", "a"}, {"cursor", "{}"}}, "invalid_cursor", "invalid_cursor"},
        {json{{"baseNodeId", binder}, {"query", "a"}, {"cursor", "{\"afterRowId\":0,\"offset\":0,\"scannedCount\":0,\"searchId\":99}"}},
         "search_not_found", "search_not_found"},
        {json{{"baseNodeId", id(v.note)}, {"query", "a"}}, "not_found", "base_not_found"},
        {json{{"baseNodeId", s_guidToString(s_newGuid())}, {"query", "a"}}, "not_found", "base_not_found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        const json result = search(c.arguments);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["errorCode"], c.errorCode);
        EXPECT_EQ(result["query"], c.arguments["query"]);
    }
    EXPECT_EQ(search(json{{"baseNodeId", binder}, {"query", "a"}, {"limit", 101}})["message"], "本文検索のlimitが不正です。");
    EXPECT_EQ(search(json{{"baseNodeId", id(v.note)}, {"query", "a"}})["hidden"], true);
    const std::string binderQuery = "検索されない語";
    const json fresh = search(json{{"baseNodeId", binder}, {"query", binderQuery}});
    EXPECT_EQ(fresh["status"], "ok");
    EXPECT_EQ(fresh["nextCursor"], "");

    // A hidden base leaves no entry behind, though it took an identifier: the next search
    // gets the one after it, and a cursor naming it finds nothing.
    {
        auto bulk = v.session->beginBulk();
        for (const char* name : {"一", "二"})
            v.session->saveImportedDocument(v.idOf(v.appendNode(v.binderA1, K::Generic, name)), "岬の灯台守", 5, 0, 0,
                                            0, 0);
        bulk.commit();
    }
    EXPECT_EQ(search(json{{"baseNodeId", id(v.note)}, {"query", "灯台守"}})["errorCode"], "base_not_found");
    const json paged = search(json{{"baseNodeId", binder}, {"query", "灯台守"}, {"limit", 1}});
    ASSERT_EQ(paged["hasMore"], true) << paged.dump();
    const int64_t next = json::parse(paged["nextCursor"].get<std::string>())["searchId"];
    const std::string taken = s_makeTextSearchCursor({next - 1, 0, true});
    EXPECT_EQ(search(json{{"baseNodeId", id(v.note)}, {"query", "灯台守"}, {"cursor", taken}})["status"],
              "search_not_found");

    mcp->setCurrentNode(kNoNodeIndex);
    EXPECT_EQ(search(json{{"baseNodeId", binder}, {"query", "a"}})["status"], "start_node_unavailable");
}

TEST_F(KolvaAgent2McpTextSearch, AFamilyOverFiveHundredRowsStopsTheSearch)
{
    // 600 bodies hold the word in the current revision, all outside the base's subtree.
    const uint32_t outside = v.appendNode(v.binderA1, K::Generic, "外");
    const uint32_t base = v.appendNode(v.binderA1, K::Generic, "起点");
    {
        auto bulk = v.session->beginBulk();
        for (int i = 0; i < 600; ++i) {
            const uint32_t node = v.appendNode(outside, K::Generic, "n" + std::to_string(i));
            v.session->saveImportedDocument(v.idOf(node), "共通語句あり", 6, 0, 0, 0, 0);
        }
        bulk.commit();
    }
    const json result = search(json{{"baseNodeId", id(base)}, {"query", "共通語句"}});
    EXPECT_EQ(result["status"], "limited");
    EXPECT_EQ(result["errorCode"], "search_scope_too_large");
    EXPECT_EQ(result["message"], "");
    EXPECT_EQ(result["assistantInstruction"].get<std::string>().size(), 338u);
    EXPECT_EQ(result["nextCursor"], "");
    EXPECT_EQ(result["hasMore"], false);
    EXPECT_EQ(result["scannedCount"], 0); // none of the 500 rows read lies below the base
}

// The count of a search tells nothing about bodies the agent may not see: a hidden author
// note that holds the query, one that does not, and a node of another revision that holds
// it all give the same count as a search that finds only what is visible.
TEST_F(KolvaAgent2McpTextSearch, ScannedCountCountsOnlyVisibleCandidates)
{
    v.session->saveDocument(v.idOf(v.binderItem), "見える合言葉", 6);
    struct Case {
        const char* label;
        uint32_t node;
        const char* body;
    };
    const Case cases[] = {
        {"hidden note without the word", v.noteChild, "関係のない本文"},
        {"hidden note with the word", v.noteChild, "秘密の合言葉"},
        {"author note with the word", v.note, "秘密の合言葉"},
        {"hidden memo with the word", v.underHidden, "秘密の合言葉"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        v.session->saveDocument(v.idOf(c.node), c.body, 6);
        for (const char* query : {"合言葉", "言葉"}) { // the index and the scan
            const json result = search(json{{"baseNodeId", id(v.revisionA1)}, {"query", query}});
            ASSERT_EQ(result["status"], "ok") << result.dump();
            ASSERT_EQ(result["matches"].size(), 1u) << result.dump();
            EXPECT_EQ(result["scannedCount"], 1) << query;
        }
        v.session->saveDocument(v.idOf(c.node), "", 0);
    }
}

// Two vaults that differ only in hidden notes holding the query (between the visible
// matches and after the last one) answer every page alike, cursor and count included,
// for the index and for the scan. Node identifiers, which each vault makes afresh, are
// compared by the names they stand for.
TEST(KolvaAgent2McpTextSearchHiddenRows, VaultsDifferingOnlyInHiddenNotesGiveTheSamePages)
{
    struct Bed : McpTestBed {
        explicit Bed(int hiddenPerGap)
        {
            folder = v.appendNode(v.binderA1, K::Generic, "検索場所");
            auto bulk = v.session->beginBulk();
            const auto hide = [&](const std::string& name) {
                for (int h = 0; h < hiddenPerGap; ++h) {
                    const uint32_t note = v.appendNode(folder, K::Note, name + std::to_string(h));
                    v.session->saveImportedDocument(v.idOf(note), "秘密の灯台守の手紙", 9, 0, 0, 0, 0);
                }
            };
            for (int i = 0; i < 5; ++i) {
                hide("隠し" + std::to_string(i) + "-");
                const uint32_t node = v.appendNode(folder, K::Generic, "見える" + std::to_string(i));
                v.session->saveImportedDocument(v.idOf(node), "灯台守の手紙", 6, 0, 0, 0, 0);
            }
            hide("末尾の隠し");
            bulk.commit();
            mcp->setCurrentNode(v.manuscript1);
            provider = std::make_unique<ToolProvider>(&callback, mcp.get(), history.get());
        }
        // Every page of one search, identifiers put as the names of their nodes.
        std::vector<std::string> pages(const std::string& query, int limit)
        {
            std::vector<std::string> out;
            json arguments{{"baseNodeId", s_guidToString(v.idOf(folder))}, {"query", query}, {"limit", limit}};
            for (int page = 0; page < 10; ++page) {
                const json result = json::parse(s_dumpToolResult(provider->dispatchMcpTool("search_text", arguments)));
                std::string text = result.dump();
                for (uint32_t index = 0; index < v.outline().nodeCount(); ++index) {
                    if (!v.outline().isAlive(index))
                        continue;
                    text = std::regex_replace(text, std::regex(s_guidToString(v.idOf(index))), "<" + v.nameOf(index) + ">");
                }
                out.push_back(text);
                const std::string next = result.value("nextCursor", "");
                if (next.empty())
                    break;
                arguments["cursor"] = next;
            }
            return out;
        }
        KolvaAgent2QuietCallback callback;
        std::unique_ptr<ToolProvider> provider;
        uint32_t folder = kNoNodeIndex;
    };
    Bed plain(0);
    Bed withHidden(3);
    for (const char* query : {"灯台守", "灯台"}) { // the index and the scan
        for (const int limit : {1, 2, 5}) {
            SCOPED_TRACE(std::string(query) + " by " + std::to_string(limit));
            const std::vector<std::string> expected = plain.pages(query, limit);
            ASSERT_EQ(expected.size(), static_cast<size_t>((5 + limit - 1) / limit)) << expected.back();
            EXPECT_EQ(withHidden.pages(query, limit), expected);
        }
    }
}

// A query the vault's full-text index cannot take (a NUL inside a long query) fails as a
// tool in the words meant for the agent, never with the name of a storage step; the short
// scan takes the same character and finds nothing.
TEST_F(KolvaAgent2McpTextSearch, AQueryTheIndexCannotTakeFailsInJapanese)
{
    using namespace std::string_literals;
    const json refused = search(json{{"baseNodeId", id(v.manuscriptsA1)}, {"query", "本\0文の中"s}});
    EXPECT_EQ(refused, (json{{"status", "error"},
                             {"errorCode", "tool_error"},
                             {"message", "Sorvandel MCP toolの処理中に内部エラーが発生しました。"}}));
    EXPECT_EQ(search(json{{"baseNodeId", id(v.manuscriptsA1)}, {"query", "\0"s}})["status"], "ok");
}
