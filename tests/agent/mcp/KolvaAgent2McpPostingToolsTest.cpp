// The posting-site tools over the shared test vault: totals, paging by position, the
// registration record without URLs, and registrations of a work denying AI left out.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

using namespace kolva_test;
using nlohmann::json;

namespace {

// Fixture that registers two published revisions on the vault's one posting site: one of work A,
// and one of the closed work, which the tests below expect never to be counted or returned.
class KolvaAgent2McpPostingTools : public McpAgentFixture {
protected:
    void SetUp() override
    {
        McpAgentFixture::SetUp();
        // Both registrations get a URL so the row check further down can prove that no URL field
        // reaches the agent.
        publishedA = register_(v.workA, v.revisionA1, "https://example.com/a");
        publishedClosed = register_(v.workClosed, v.firstOfKind(v.workClosed, McpTestVault::K::Revision),
                                    "https://example.com/closed");
    }
    // Adds a published revision of `revision` under the work's published root, registers it to the
    // posting site, then saves its publication record with a fixed synopsis and `url` as both
    // management and reader URL; returns the new published node.
    uint32_t register_(uint32_t work, uint32_t revision, const std::string& url)
    {
        const uint32_t published =
            v.session->addPublishedRevision(v.outline().publishedRootOf(work), revision, 0);
        v.outline().registerToPostingSite(v.postingSite, published);
        KolvaPostingSitePublication publication;
        publication.synopsis = "あらすじ";
        publication.managementUrl = url;
        publication.readerUrl = url;
        v.session->savePostingSitePublication(v.postingSite, published, publication);
        return published;
    }
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }

    // Stay kNoNodeIndex until SetUp fills them.
    uint32_t publishedA = kNoNodeIndex;
    uint32_t publishedClosed = kNoNodeIndex;
};

} // namespace

TEST_F(KolvaAgent2McpPostingTools, SitesAndRegistrationsLeaveOutWorksDenyingAi)
{
    const json sites = call("get_posting_sites", json::object());
    ASSERT_EQ(sites["status"], "ok") << sites.dump();
    ASSERT_EQ(sites["postingSites"].size(), 1u);
    EXPECT_EQ(sites["postingSites"][0]["node"]["nodeId"], id(v.postingSite));
    // Two registrations exist, yet the counts are 1: the closed work's registration is left out of
    // both the publication count and the unique-work count.
    EXPECT_EQ(sites["postingSites"][0]["publicationCount"], 1);
    EXPECT_EQ(sites["postingSites"][0]["uniqueWorkCount"], 1);
    EXPECT_EQ(sites["hasMore"], false);
    // With no limit given, the reported limit is 1000; a limit of 1001 is refused below, so 1000
    // is the largest accepted.
    EXPECT_EQ(sites["limit"], 1000);
    // Cursor "0" starts at the first position, so it gives the same page as no cursor.
    EXPECT_EQ(call("get_posting_sites", json{{"cursor", "0"}})["postingSites"], sites["postingSites"]);

    // The site root holds one child: a cursor equal to the length is an empty page, one more fails.
    const size_t length = v.outline().getNode(v.outline().getNode(v.postingSite).m_data.m_parent).children().size();
    EXPECT_EQ(call("get_posting_sites", json{{"cursor", std::to_string(length)}})["postingSites"], json::array());
    // Refused cursors: one past the length, a negative number, a leading space, a non-integer, and
    // a number too large for a 64-bit integer.
    for (const std::string& bad : std::vector<std::string>{std::to_string(length + 1), "-1", " 1", "1.0", "99999999999999999999"})
        EXPECT_EQ(call("get_posting_sites", json{{"cursor", bad}})["message"], "投稿サイト一覧取得のcursorが不正です。") << bad;
    EXPECT_EQ(call("get_posting_sites", json{{"limit", 1001}})["message"], "投稿サイト一覧取得のlimitが不正です。");

    const json rows = call("get_posting_site_publications", json{{"postingSiteNodeId", id(v.postingSite)}});
    ASSERT_EQ(rows["publications"].size(), 1u);
    const json& row = rows["publications"][0];
    EXPECT_EQ(row["publishedRevision"]["nodeId"], id(publishedA));
    EXPECT_EQ(row["revision"]["nodeId"], id(v.revisionA1));
    // No tags or first-publication date were saved, so these come back as an empty JSON array text
    // and null.
    EXPECT_EQ(row["tagsJson"], "[]");
    EXPECT_EQ(row["synopsis"], "あらすじ");
    EXPECT_EQ(row["firstPublishedAt"], nullptr);
    EXPECT_EQ(row.dump().find("https://"), std::string::npos);
    // One row is listed, so cursor "2" is one past the length and is refused, as for the sites.
    EXPECT_EQ(call("get_posting_site_publications", json{{"postingSiteNodeId", id(v.postingSite)}, {"cursor", "2"}})["message"],
              "投稿作品一覧取得のcursorが不正です。");
    // The kobo node is not a posting site, so it is answered as not found.
    EXPECT_EQ(call("get_posting_site_publications", json{{"postingSiteNodeId", id(v.kobo)}})["message"],
              "投稿サイトが見つかりません。");

    const json one = call("get_posting_site_publication",
                          json{{"postingSiteNodeId", id(v.postingSite)}, {"publishedRevisionNodeId", id(publishedA)}});
    EXPECT_EQ(one["publication"]["publishedRevision"]["nodeId"], id(publishedA));
    // The closed work's registration is answered as missing, the same as a node that was never
    // registered.
    const json closed = call("get_posting_site_publication", json{{"postingSiteNodeId", id(v.postingSite)},
                                                                  {"publishedRevisionNodeId", id(publishedClosed)}});
    EXPECT_EQ(closed["message"], "投稿作品メタが見つかりません。");
}

// Children of the site root that are not sites are never listed but take their positions:
// the cursor is the position reached, and a page ending before only such children is the last.
TEST_F(KolvaAgent2McpPostingTools, ChildrenThatAreNotSitesConsumePositions)
{
    using K = McpTestVault::K;
    const uint32_t siteRoot = v.outline().getNode(v.postingSite).m_data.m_parent;
    // All three are added as posting sites; the block below then changes the first and last to
    // other kinds.
    const uint32_t between = v.appendNode(siteRoot, K::PostingSite, "サイトではないもの");
    const uint32_t second = v.appendNode(siteRoot, K::PostingSite, "二つ目のサイト");
    const uint32_t last = v.appendNode(siteRoot, K::PostingSite, "末尾のサイトではないもの");
    {
        // Other kinds as a vault may hold them; no edit of the program puts them there.
        KolvaOutlineStateTestAccess access(v.outline());
        auto lock = access.lockExclusive();
        access.nodes()[between].m_data.m_kind = K::Generic;
        access.nodes()[last].m_data.m_kind = K::Note;
    }
    // Positions under the root: 0 the original site, 1 Generic, 2 the second site, 3 Note.
    ASSERT_EQ(v.outline().getNode(siteRoot).children().size(), 4u);

    struct Case {
        std::string cursor;
        uint32_t limit;
        std::vector<uint32_t> sites;
        std::string nextCursor;
    };
    // Traces: cursor "" and limit 1 lists position 0 and stops at 1, so the next cursor is "1".
    // From "1" with limit 1, position 1 is skipped and 2 is listed; only the Note at 3 is left, so
    // the next cursor is "". Cursors "3" and "4" (the length) give empty pages.
    const Case cases[] = {
        {"", 1, {v.postingSite}, "1"},
        {"1", 1, {second}, ""},
        {"", 2, {v.postingSite, second}, ""},
        {"2", 5, {second}, ""},
        {"3", 5, {}, ""},
        {"4", 5, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cursor " + c.cursor + ", limit " + std::to_string(c.limit));
        const json page = call("get_posting_sites", json{{"cursor", c.cursor}, {"limit", c.limit}});
        ASSERT_EQ(page["status"], "ok") << page.dump();
        std::vector<std::string> listed;
        for (const json& site : page["postingSites"])
            listed.push_back(site["node"]["nodeId"]);
        std::vector<std::string> expected;
        for (const uint32_t site : c.sites)
            expected.push_back(id(site));
        EXPECT_EQ(listed, expected);
        // An empty nextCursor marks the last page, and hasMore must agree with it.
        EXPECT_EQ(page["nextCursor"], c.nextCursor);
        EXPECT_EQ(page["hasMore"], !c.nextCursor.empty());
    }
    // Cursor "5" is one past the length of 4, so it is refused.
    EXPECT_EQ(call("get_posting_sites", json{{"cursor", "5"}})["message"], "投稿サイト一覧取得のcursorが不正です。");
}
