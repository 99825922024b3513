// The search page's requests answered against a real vault folder: the request members with
// their defaults and limits, the scopes, paging by cursor and by offset, the rows with their
// outline paths, and the snippet cuts (which never halve a surrogate pair).
#include "store/search/KolvaSearchRunner.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaUnicode.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace kolva_test;
using nlohmann::json;

std::string repeat(const std::string& unit, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// Fragments as "text|hit" pairs, easy to compare in a table.
std::vector<std::pair<std::string, bool>> flat(const std::vector<KolvaSearchFragment>& fragments)
{
    std::vector<std::pair<std::string, bool>> out;
    for (const KolvaSearchFragment& f : fragments)
        out.emplace_back(f.text, f.hit);
    return out;
}

class KolvaSearchRunnerTest : public ::testing::Test {
protected:
    // The 620 generated manuscripts exceed the 500-result cap and need three pages of 250: 250,
    // 250 and 120 rows.
    static constexpr size_t kGenerated = 620;

    void SetUp() override
    {
        // Builds one work with a chapter holding the manuscript, a note directly under the work, a
        // generic node under the generic root, a note in the trash and 620 generated manuscripts.
        // It then saves a body for each inside one bulk.
        m_session = openSession(m_dir.path());
        KolvaOutlineState& state = outline();
        m_work = s_appendTestWork(state, state.indexOf(state.worksRootNode().m_data.m_nodeId));
        m_chapter = s_appendTestNode(state, m_work.manuscriptsRoot, KolvaNodeKind::ManuscriptsFolder, "第一章");
        m_manuscript = s_appendTestNode(state, m_chapter, KolvaNodeKind::Manuscript, "第一話");
        // Directly under the work: the work's notebook heads a family of its own.
        m_note = s_appendTestNode(state, m_work.works, KolvaNodeKind::Note, "取材メモ");
        m_generic = s_appendTestNode(state, state.indexOf(state.genericRootNode().m_data.m_nodeId),
                                     KolvaNodeKind::Generic, "雑記");
        m_trashed = s_appendTestNode(state, state.indexOf(state.trashNode().m_data.m_nodeId), KolvaNodeKind::Note,
                                     "捨てたメモ");
        for (size_t i = 0; i < kGenerated; ++i)
            m_generated.push_back(
                s_appendTestNode(state, m_work.manuscriptsRoot, KolvaNodeKind::Manuscript, "生成" + std::to_string(i)));
        for (uint32_t index = 0; index < state.nodeCount(); ++index)
            state.markDirty(index);
        auto bulk = m_session->beginBulk();
        // The last argument is stored as the character count rather than measured. The note's body
        // is longer than 15 characters, yet the title and count searches later report 15.
        m_session->saveDocument(nodeId(m_manuscript), "吾輩は猫である。名前はまだ無い。", 16);
        m_session->saveDocument(nodeId(m_note), "猫の取材。Cat research notes.", 15);
        m_session->saveDocument(nodeId(m_generic), "雑記にも猫がいる。", 9);
        m_session->saveDocument(nodeId(m_trashed), "捨てた猫の話。", 7);
        for (size_t i = 0; i < kGenerated; ++i)
            m_session->saveDocument(nodeId(m_generated[i]), "犬" + std::to_string(i) + "号の話", 5);
        bulk.commit();
    }

    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    GUID nodeId(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    std::string idText(uint32_t index) { return s_guidToString(nodeId(index)); }
    // A new runner is built over the session's vault and outline for each request. append makes a
    // successful answer typed search:append instead of search:results.
    json run(const json& request, uint32_t current, bool append = false)
    {
        return KolvaSearchRunner(*m_session->vault(), outline()).run(request, current, append);
    }
    std::set<std::string> ids(const json& answer)
    {
        std::set<std::string> out;
        for (const json& row : answer.at("results"))
            out.insert(row.at("nodeId").get<std::string>());
        return out;
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    KolvaTestWork m_work{};
    uint32_t m_chapter = 0, m_manuscript = 0, m_note = 0, m_generic = 0, m_trashed = 0;
    std::vector<uint32_t> m_generated;
};

// What the view answers a malformed request with, in the order the checks run.
TEST_F(KolvaSearchRunnerTest, RequestFailuresAnswerWithTheirTextAndTheSearchId)
{
    struct Case {
        const char* name;
        json request;
        const char* text;
    };
    // A non-string mode counts as invalid and a non-string title query as empty. The count
    // operators used here are atLeast and equal, while ">=" is refused.
    const Case cases[] = {
        {"capital mode", {{"mode", "Body"}, {"query", "猫"}}, "検索方式が不正です。"},
        {"mode not a string", {{"mode", 1}, {"query", "猫"}}, "検索方式が不正です。"},
        {"unknown kind", {{"kindFilter", "manuscripts"}, {"query", "猫"}}, "検索種別が不正です。"},
        {"empty body query", {{"query", ""}}, "検索語が空です。"},
        {"title query not a string", {{"mode", "title"}, {"query", 3}}, "検索語が空です。"},
        {"count without operator", {{"mode", "charCount"}, {"charCount", 3}}, "文字数条件が不正です。"},
        {"count with bad operator", {{"mode", "charCount"}, {"charCountOperator", ">="}, {"charCount", 3}},
         "文字数条件が不正です。"},
        {"count missing", {{"mode", "charCount"}, {"charCountOperator", "atLeast"}}, "検索する文字数が不正です。"},
        {"count negative", {{"mode", "charCount"}, {"charCountOperator", "equal"}, {"charCount", -1}},
         "検索する文字数が不正です。"},
        {"count not an integer", {{"mode", "charCount"}, {"charCountOperator", "equal"}, {"charCount", 2.5}},
         "検索する文字数が不正です。"},
        {"unknown scope", {{"query", "猫"}, {"scope", "everything"}}, "検索範囲が不正です。"},
        {"work outside a work", {{"query", "猫"}, {"scope", "work"}, {"current", "generic"}},
         "現在ノードは作品配下ではありません。検索範囲を「全体（ゴミ箱除く）」または「ゴミ箱」に変更してください。"},
        {"revision outside a revision", {{"query", "猫"}, {"scope", "revision"}, {"current", "note"}},
         "現在ノードはリビジョン配下ではありません。検索範囲を「作品内」または「全体（ゴミ箱除く）」に変更してください。"},
        {"work without a current node", {{"query", "猫"}, {"scope", "work"}, {"current", "none"}},
         "現在ノードを取得できません。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json request = c.request;
        request["type"] = "search:request";
        request["searchId"] = "s-1";
        // The case's current member, which defaults to the manuscript, picks the node index passed
        // to run; none maps to kNoNodeIndex.
        const std::string current = request.value("current", "manuscript");
        const uint32_t index = current == "generic" ? m_generic
                               : current == "note"  ? m_note
                               : current == "none"  ? kNoNodeIndex
                                                    : m_manuscript;
        const json answer = run(request, index);
        // Every failure answers with exactly three members, echoing the request's searchId.
        EXPECT_EQ(answer, (json{{"type", "search:error"}, {"searchId", "s-1"}, {"text", c.text}}));
    }
    // A searchId of another type is not the page's: the failure goes out without one.
    EXPECT_THROW(run({{"searchId", 7}, {"query", "猫"}}, m_manuscript), std::exception);
}

TEST_F(KolvaSearchRunnerTest, LimitsDefaultsAndTheCursorTheRequestCarries)
{
    struct Case {
        const char* name;
        json request;
        size_t expected;
    };
    // "犬" is one character: it scans by row id, so every generated manuscript is found.
    const Case cases[] = {
        {"no mode searches bodies, default limit", {{"query", "犬"}}, 100},
        {"limit 0 gives one hit", {{"query", "犬"}, {"limit", 0}}, 1},
        {"limit 1000 is held to 500", {{"query", "犬"}, {"limit", 1000}}, 500},
        {"limit 20.5 counts as absent", {{"query", "犬"}, {"limit", 20.5}}, 100},
        {"negative limit gives one hit", {{"query", "犬"}, {"limit", -5}}, 1},
    };
    // An absent or non-integer limit means 100, zero and negatives become 1, and anything above
    // 500 is held to 500. With 620 hits, no answer here is exhausted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json request = c.request;
        request["scope"] = "work";
        const json answer = run(request, m_manuscript);
        EXPECT_EQ(answer.at("type"), "search:results");
        EXPECT_EQ(answer.at("results").size(), c.expected);
        EXPECT_FALSE(answer.at("exhausted").get<bool>());
    }

    // A three-row first page reports its last row id both as nextAfterRowId and inside cursor.
    const json first = run({{"query", "犬"}, {"scope", "work"}, {"limit", 3}}, m_manuscript);
    const uint64_t cursor = first.at("nextAfterRowId").get<uint64_t>();
    ASSERT_GT(cursor, 0u);
    EXPECT_EQ(first.at("cursor"), (json{{"afterRowId", cursor}}));
    // The cursor object wins over a top-level afterRowId; a cursor that is not an object
    // falls back to it.
    const json byObject = run({{"query", "犬"}, {"scope", "work"}, {"limit", 3}, {"cursor", {{"afterRowId", cursor}}},
                               {"afterRowId", 0}},
                              m_manuscript, true);
    const json byTopLevel =
        run({{"query", "犬"}, {"scope", "work"}, {"limit", 3}, {"cursor", cursor}, {"afterRowId", cursor}}, m_manuscript);
    EXPECT_EQ(byObject.at("type"), "search:append");
    // Both forms reach the same second page, and none of its rows repeats a row of the first page.
    EXPECT_EQ(ids(byObject), ids(byTopLevel));
    for (const std::string& id : ids(first))
        EXPECT_EQ(ids(byObject).count(id), 0u) << "the second page repeats a row of the first";
}

// Short queries page by row-id cursor until the last page, which alone says exhausted; the
// pages together are every hit once.
TEST_F(KolvaSearchRunnerTest, ShortQueriesPageByCursorUntilExhausted)
{
    std::set<std::string> seen;
    uint64_t cursor = 0;
    size_t pages = 0;
    // Pages of 250 run until exhausted: 250, 250 and a final 120, and only the third is flagged
    // exhausted. The page guard stops a runaway loop.
    for (;;) {
        const json answer = run({{"query", "号の"}, {"scope", "revision"}, {"limit", 250}, {"afterRowId", cursor}},
                                m_manuscript, pages > 0);
        ++pages;
        for (const std::string& id : ids(answer))
            EXPECT_TRUE(seen.insert(id).second);
        // Each answer's nextAfterRowId becomes the next request's afterRowId.
        cursor = answer.at("nextAfterRowId").get<uint64_t>();
        if (answer.at("exhausted").get<bool>())
            break;
        ASSERT_EQ(answer.at("results").size(), 250u);
        ASSERT_LT(pages, 5u);
    }
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(seen.size(), kGenerated);

    // "犬1" is in 犬1, 犬10..犬19 and 犬100..犬199: 111 bodies. A page of exactly that many
    // has no extra row, so it is the last; one row fewer leaves one over.
    const json exact = run({{"query", "犬1"}, {"scope", "revision"}, {"limit", 111}}, m_manuscript);
    EXPECT_EQ(exact.at("results").size(), 111u);
    EXPECT_TRUE(exact.at("exhausted").get<bool>());
    const json oneShort = run({{"query", "犬1"}, {"scope", "revision"}, {"limit", 110}}, m_manuscript);
    EXPECT_FALSE(oneShort.at("exhausted").get<bool>());
}

// Three characters or more go through the index and page by offset (no cursor).
TEST_F(KolvaSearchRunnerTest, LongQueriesPageByOffset)
{
    // Across the all scope, the three-character query matches only the 620 generated bodies. The
    // first page returns 400, and nextAfterRowId stays 0 because no cursor is used. Offset 400
    // returns the remaining 220, marked exhausted.
    const json first = run({{"query", "号の話"}, {"scope", "all"}, {"limit", 400}}, m_manuscript);
    EXPECT_EQ(first.at("nextAfterRowId"), 0);
    EXPECT_FALSE(first.at("exhausted").get<bool>());
    const json second = run({{"query", "号の話"}, {"scope", "all"}, {"limit", 400}, {"offset", 400}}, m_manuscript, true);
    EXPECT_TRUE(second.at("exhausted").get<bool>());
    std::set<std::string> all = ids(first);
    for (const std::string& id : ids(second))
        EXPECT_TRUE(all.insert(id).second);
    EXPECT_EQ(all.size(), kGenerated);
}

TEST_F(KolvaSearchRunnerTest, ScopesSelectTheirNodes)
{
    struct Case {
        const char* scope;
        uint32_t current;
        std::set<uint32_t> expected;
    };
    // Under the revision, only the manuscript contains 猫. The note sits under the work but outside
    // the revision, all excludes the trash, and trash holds only the trashed note. No generated
    // body contains 猫.
    const Case cases[] = {
        {"revision", m_manuscript, {m_manuscript}},
        {"work", m_manuscript, {m_manuscript, m_note}},
        {"all", m_generic, {m_manuscript, m_note, m_generic}},
        {"trash", m_generic, {m_trashed}},
        // No scope: the current node's own.
        {nullptr, m_trashed, {m_trashed}},
        {nullptr, m_note, {m_manuscript, m_note}},
        {nullptr, m_generic, {m_manuscript, m_note, m_generic}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope ? c.scope : "default");
        json request{{"query", "猫"}};
        if (c.scope)
            request["scope"] = c.scope;
        std::set<std::string> expected;
        for (uint32_t index : c.expected)
            expected.insert(idText(index));
        EXPECT_EQ(ids(run(request, c.current)), expected);
    }

    // Kind filter: only nodes of exactly that kind.
    EXPECT_EQ(ids(run({{"query", "猫"}, {"scope", "work"}, {"kindFilter", "note"}}, m_manuscript)),
              std::set<std::string>{idText(m_note)});
    EXPECT_EQ(ids(run({{"query", "猫"}, {"scope", "work"}, {"kindFilter", "ledger"}}, m_manuscript)),
              std::set<std::string>{});
}

TEST_F(KolvaSearchRunnerTest, DefaultScopeFollowsTheCurrentNode)
{
    // Without an outline or a current node, the default is All. Otherwise it follows where the
    // node lies. Anywhere under the revision, including the revision node itself, gives Revision.
    // A work's note gives Work, the generic tree gives All, and the trash gives Trash.
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(nullptr, m_manuscript), KolvaSearchScope::All);
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(&outline(), kNoNodeIndex), KolvaSearchScope::All);
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(&outline(), m_manuscript), KolvaSearchScope::Revision);
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(&outline(), m_work.revision), KolvaSearchScope::Revision);
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(&outline(), m_note), KolvaSearchScope::Work);
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(&outline(), m_generic), KolvaSearchScope::All);
    EXPECT_EQ(KolvaSearchRunner::s_defaultSearchScope(&outline(), m_trashed), KolvaSearchScope::Trash);

    // Revision scope for the manuscript resolves to the InRevision family filter. The family root
    // is the work's works node and the revision root is the revision node.
    const KolvaSearchScopeResolution revision =
        KolvaSearchRunner::resolveScope(outline(), m_manuscript, KolvaSearchScope::Revision);
    ASSERT_TRUE(revision.ok);
    EXPECT_EQ(revision.filter, KolvaSearchFamilyFilter::InRevision);
    EXPECT_EQ(revision.familyRootId, nodeId(m_work.works));
    EXPECT_EQ(revision.revisionRootId, nodeId(m_work.revision));
    // None is not a scope that resolveScope accepts.
    EXPECT_EQ(KolvaSearchRunner::resolveScope(outline(), m_manuscript, KolvaSearchScope::None).error,
              "検索範囲が不正です。");
}

TEST_F(KolvaSearchRunnerTest, RowsCarryTitlePathCountAndFragments)
{
    // A body hit carries an empty snippet and the body split into fragments around the first hit.
    // path joins the ancestors' names with slashes from the top level down to the parent, leaving
    // out the node's own title.
    const json body = run({{"query", "名前"}, {"scope", "revision"}}, m_manuscript);
    ASSERT_EQ(body.at("results").size(), 1u);
    const json& row = body.at("results")[0];
    EXPECT_EQ(row.at("nodeId"), idText(m_manuscript));
    EXPECT_EQ(row.at("title"), "第一話");
    EXPECT_EQ(row.at("path"), "小説/作品管理/作品/稿/第1稿/原稿/第一章");
    EXPECT_EQ(row.at("charCount"), 16);
    EXPECT_EQ(row.at("snippet"), "");
    EXPECT_EQ(row.at("fragments"), (json::array({{{"text", "吾輩は猫である。"}, {"hit", false}},
                                                  {{"text", "名前"}, {"hit", true}},
                                                  {{"text", "はまだ無い。"}, {"hit", false}}})));

    // A title hit has no fragments, and its snippet reports the stored character count.
    const json title = run({{"mode", "title"}, {"query", "取材"}, {"scope", "work"}}, m_manuscript);
    ASSERT_EQ(title.at("results").size(), 1u);
    EXPECT_EQ(title.at("results")[0].at("snippet"), "文字数: 15");
    EXPECT_EQ(title.at("results")[0].at("fragments"), json::array());
    EXPECT_EQ(title.at("results")[0].at("path"), "小説/作品管理/作品");

    // atLeast 15 keeps the manuscript at 16 and the note at 15, and drops the generic node at 9
    // and the generated ones at 5.
    const json counts =
        run({{"mode", "charCount"}, {"charCountOperator", "atLeast"}, {"charCount", 15}, {"scope", "work"}}, m_manuscript);
    std::set<std::string> expected{idText(m_manuscript), idText(m_note)};
    EXPECT_EQ(ids(counts), expected);

    // The index matches regardless of case; the exact cut does not, and shows the head.
    const json caseDiffers = run({{"query", "cat research"}, {"scope", "work"}}, m_manuscript);
    ASSERT_EQ(caseDiffers.at("results").size(), 1u);
    EXPECT_EQ(caseDiffers.at("results")[0].at("fragments"),
              (json::array({{{"text", "猫の取材。Cat research notes."}, {"hit", false}}})));

    // Top-level nodes have an empty path; a deleted ancestor fails the row.
    EXPECT_EQ(KolvaSearchRunner::s_searchResultPath(outline(), outline().indexOf(outline().novelRootNode().m_data.m_nodeId)),
              "");
    EXPECT_THROW(KolvaSearchRunner::s_searchResultPath(outline(), kNoNodeIndex), std::out_of_range);
}

TEST(KolvaSearchSnippet, FragmentsAroundTheFirstHit)
{
    const std::string body = repeat("a", 10) + "HIT" + repeat("b", 87) + "HIT" + repeat("c", 100 - 3);
    // 200 units: hits at 10 and 100.
    ASSERT_EQ(body.size(), 200u);
    using F = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* name;
        std::string body;
        std::string query;
        F expected;
    };
    // The window spans 48 UTF-16 units on either side of the first hit, with ... wherever text was
    // cut off; with no hit, the first 96 units are shown without a marker. For the hit at 10, only
    // 10 units precede it, so there is no leading marker, and 48 of the 87 b's follow before the
    // trailing ....
    const Case cases[] = {
        {"hit at 10", body, "HIT", F{{repeat("a", 10), false}, {"HIT", true}, {repeat("b", 48), false}, {"...", false}}},
        {"hit at 100", repeat("x", 100) + "HIT" + repeat("y", 97), "HIT",
         F{{"...", false}, {repeat("x", 48), false}, {"HIT", true}, {repeat("y", 48), false}, {"...", false}}},
        {"hit at the end", repeat("x", 60) + "END", "END", F{{"...", false}, {repeat("x", 48), false}, {"END", true}}},
        {"no hit shows 96 units", repeat("z", 150), "q", F{{repeat("z", 96), false}}},
        {"no hit in a short body", "短い", "長い", F{{"短い", false}}},
        {"empty query is found at 0", "abc", "", F{{"", true}, {"abc", false}}},
        {"query longer than body", "ab", "abc", F{{"ab", false}}},
        // 𩸽 is two UTF-16 units: with the cut at p - 48 on its second unit the whole
        // character is kept (the fragment grows by one unit).
        {"pair at the leading cut", "𩸽" + repeat("x", 47) + "HIT", "HIT",
         F{{"𩸽" + repeat("x", 47), false}, {"HIT", true}}},
        {"pair at the trailing cut", "HIT" + repeat("y", 47) + "𩸽" + "zz", "HIT",
         F{{"HIT", true}, {repeat("y", 47) + "𩸽", false}, {"...", false}}},
        {"pair at the head cut", repeat("z", 95) + "𩸽" + "tail", "q", F{{repeat("z", 95) + "𩸽", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first hit is marked. In the 200-unit body, the second HIT at 100 lies beyond
        // the 48-unit window after the first.
        const F got = flat(KolvaSearchRunner::snippetFragments(c.body, c.query));
        EXPECT_EQ(got, c.expected);
        for (const auto& [text, hit] : got)
            EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "a fragment holds U+FFFD: " << text;
    }
}

TEST(KolvaSearchRequestMembers, IntegersStringsAndTheCursor)
{
    // Integer members are read only when the JSON value is an integer. 1.0, "5" and a non-object
    // all fall back to the default, and 5000000000 is held to INT32_MAX.
    EXPECT_EQ(KolvaSearchRunner::s_readSearchInt(json{{"offset", -3}}, "offset", 0), -3);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchInt(json{{"offset", 1.0}}, "offset", 7), 7);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchInt(json{{"offset", "5"}}, "offset", 7), 7);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchInt(json::array(), "offset", 7), 7);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchInt(json{{"limit", 5000000000LL}}, "limit", 0), INT32_MAX);
    // The 64-bit reader clamps the largest unsigned value to INT64_MAX instead of wrapping it
    // negative.
    EXPECT_EQ(KolvaSearchRunner::s_readSearchInt64(json{{"charCount", 18446744073709551615ULL}}, "charCount", -1),
              INT64_MAX);
    // A cursor object with an integer afterRowId wins. A non-object cursor, or a non-integer
    // afterRowId inside it, falls back to the top-level member, and a negative row id reads as 0.
    EXPECT_EQ(KolvaSearchRunner::s_readSearchAfterRowId(json{{"cursor", {{"afterRowId", 7}}}, {"afterRowId", 9}}), 7);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchAfterRowId(json{{"cursor", 7}, {"afterRowId", 9}}), 9);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchAfterRowId(json{{"cursor", {{"afterRowId", "7"}}}, {"afterRowId", 9}}), 9);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchAfterRowId(json{{"afterRowId", -4}}), 0);
    // A scope that is not a string is Invalid and an absent one is None; a non-string query reads
    // as empty.
    EXPECT_EQ(KolvaSearchRunner::s_readSearchScope(json{{"scope", 2}}), KolvaSearchScope::Invalid);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchScope(json::object()), KolvaSearchScope::None);
    EXPECT_EQ(KolvaSearchRunner::s_readSearchString(json{{"query", 1}}, "query"), "");
}

} // namespace
