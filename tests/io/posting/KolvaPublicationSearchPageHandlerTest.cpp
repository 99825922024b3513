// The publication search page's handler over a real vault: the applied limit and offset,
// the readers' failures with their search id, terms split at the ideographic space whatever
// the locale, the site list, and opening what was found.
#include "io/posting/KolvaPublicationSearchPageHandler.h"
#include "io/posting/KolvaRecordingPostingHost.h"
#include "store/KolvaPostingTestFixture.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

using nlohmann::json;

namespace {

using namespace kolva_test;

// Wires a recording host and a search handler over the fixture's vault, then makes three
// registrations for the searches to find: p1 and p2 on site A, and p1 again on site B.
class KolvaPublicationSearchPageHandlerTest : public KolvaPostingFixture {
protected:
    void SetUp() override
    {
        KolvaPostingFixture::SetUp();
        m_host = std::make_unique<KolvaRecordingPostingHost>(m_session.get());
        m_handler = std::make_unique<KolvaPublicationSearchPageHandler>(*m_host);
        // Two registrations on site A, one on site B.
        m_p1 = publish(m_work.revision);
        m_p2 = publish(m_revision2);
        register_(m_siteA, m_p1, "王都の物語", R"(["Fantasy","長編"])");
        register_(m_siteA, m_p2, "海辺の短編", R"(["短編"])");
        register_(m_siteB, m_p1, "別サイト版", "[]");
    }
    // Registers through the outline, then overwrites the stored record, so synopsis, tags and
    // state are known to each search below.
    void register_(uint32_t site, uint32_t published, const char* synopsis, const char* tags)
    {
        outline().registerToPostingSite(site, published);
        KolvaPostingSitePublication p;
        p.synopsis = synopsis;
        p.tags = tags;
        p.publicationState = "serializing";
        session().savePostingSitePublication(site, published, p);
    }
    std::string idText(uint32_t index) { return s_guidToString(id(index)); }
    // Every request carries searchId "s1" and merges fields only when they form an object. Exactly
    // one reply is expected: either results or an error.
    json search(json fields)
    {
        json request = {{"type", "publication-search:request"}, {"searchId", "s1"}};
        if (fields.is_object())
            request.update(fields);
        m_host->posted.clear();
        m_handler->handleMessage(request.dump());
        EXPECT_EQ(m_host->posted.size(), 1u);
        return m_host->posted.empty() ? json() : m_host->posted[0];
    }

    std::unique_ptr<KolvaRecordingPostingHost> m_host;
    std::unique_ptr<KolvaPublicationSearchPageHandler> m_handler;
    uint32_t m_p1 = 0, m_p2 = 0;
};

TEST_F(KolvaPublicationSearchPageHandlerTest, LimitsOffsetsAndItems)
{
    struct Case {
        json limit;
        uint64_t applied;
    };
    // Limits are normalized: -1, null and "" give the default 100; 0 is raised to 1; 600 is capped
    // at 500; "2x" reads as 2. The total stays 3 whatever the limit.
    const Case cases[] = {{-1, 100}, {0, 1}, {600, 500}, {nullptr, 100}, {"", 100}, {"2x", 2}};
    for (const Case& c : cases) {
        const json r = search({{"limit", c.limit}});
        EXPECT_EQ(r["type"], "publication-search:results") << c.limit.dump();
        EXPECT_EQ(r["limit"], c.applied) << c.limit.dump();
        EXPECT_EQ(r["totalCount"], 3u);
        EXPECT_EQ(r["searchId"], "s1");
    }
    // An offset past the end gives no items but keeps the total and the requested offset. A
    // negative offset is clamped to 0.
    const json beyond = search({{"offset", 10}});
    EXPECT_EQ(beyond["items"], json::array());
    EXPECT_EQ(beyond["totalCount"], 3u);
    EXPECT_EQ(beyond["offset"], 10u);
    EXPECT_EQ(search({{"offset", -4}})["offset"], 0u);

    const json first = search({{"postingSiteNodeId", idText(m_siteA)}, {"limit", 1}})["items"].at(0);
    // A search item has 14 fields and carries tags as a JSON array, unlike the dashboard's tag
    // text. It names no registration node.
    EXPECT_EQ(first.size(), 14u);
    EXPECT_EQ(first["postingSiteNodeId"], idText(m_siteA));
    EXPECT_EQ(first["publishedRevisionNodeId"], idText(m_p1));
    EXPECT_EQ(first["tags"], (json{"Fantasy", "長編"}));
    EXPECT_EQ(first["firstPublishedAt"], "0");
    EXPECT_EQ(first["charCount"], 1500);
    EXPECT_FALSE(first.contains("publicationNodeId"));
    // A site identifier that names no node searches every site.
    EXPECT_EQ(search({{"postingSiteNodeId", s_newGuidString()}})["totalCount"], 3u);
}

TEST_F(KolvaPublicationSearchPageHandlerTest, TermsTagsAndFailures)
{
    // The ideographic space splits terms in any locale; words may sit in different fields.
    const char* lang = std::getenv("LANG");
    const std::string savedLang = lang ? lang : "";
    unsetenv("LANG");
    std::setlocale(LC_ALL, "C");
    // Every term must match the same registration: "王都" is in p1's synopsis on site A, and
    // "fantasy" matches its tag without case. No registration holds both "王都" and "短編".
    EXPECT_EQ(search({{"fuzzyQuery", "王都\u3000fantasy"}})["totalCount"], 1u);
    EXPECT_EQ(search({{"fuzzyQuery", "王都\u3000短編"}})["totalCount"], 0u);
    EXPECT_EQ(search({{"tags", {"FANTASY"}}})["totalCount"], 1u) << "tags compare without case";
    EXPECT_EQ(search({{"nameQuery", "第2稿"}})["totalCount"], 1u);
    if (lang)
        setenv("LANG", savedLang.c_str(), 1);

    struct Case {
        json fields;
        const char* message;
    };
    // Each malformed filter gives an error reply with the search view's text. The one exception is
    // a malformed site identifier, which fails with the conversion's own text. A node that exists
    // but is no site gets the site-only text.
    const Case cases[] = {
        {{{"tags", "長編"}}, "投稿検索ビューのタグ指定が不正です。"},
        {{{"tags", {"a", 1}}}, "投稿検索ビューのタグ指定が不正です。"},
        {{{"minCharCount", 1.5}}, "投稿検索ビューの数値が不正です。"},
        {{{"minCharCount", "x"}}, "投稿検索ビューの数値形式が正しくありません。"},
        {{{"fuzzyQuery", 3}}, "投稿検索ビューの文字列が不正です。"},
        {{{"postingSiteNodeId", "nope"}}, "UUID convert failed."},
        {{{"postingSiteNodeId", idText(m_kobo)}}, "投稿サイト設定は投稿サイトエンティティでのみ使用できます。"},
    };
    for (const Case& c : cases) {
        const json r = search(c.fields);
        EXPECT_EQ(r["type"], "publication-search:error") << c.fields.dump();
        EXPECT_EQ(r["message"], c.message) << c.fields.dump();
        EXPECT_EQ(r["searchId"], "s1") << "the error carries the search's id";
    }
    // "1000abc" reads as 1000 and leaves two of the three registrations, and an empty minimum
    // applies no filter.
    EXPECT_EQ(search({{"minCharCount", "1000abc"}})["totalCount"], 2u);
    EXPECT_EQ(search({{"minCharCount", ""}})["totalCount"], 3u);

    m_host->posted.clear();
    // A numeric searchId fails the read, and the error reply carries an empty searchId.
    m_handler->handleMessage(R"({"type":"publication-search:request","searchId":5})");
    ASSERT_EQ(m_host->posted.size(), 1u);
    EXPECT_EQ(m_host->posted[0]["searchId"], "") << "a searchId of another type fails without one";
    // With no session, the search fails with the vault-not-open text instead of touching storage.
    m_host->session = nullptr;
    EXPECT_EQ(search({})["message"], "保管庫が開かれていません。");
}

TEST_F(KolvaPublicationSearchPageHandlerTest, OptionsAfterReadyAndOpening)
{
    // The site list is held back until the page reports ready. On ready, the host gets theme and
    // font, then ready, and the options list both sites in order.
    m_handler->postOptions();
    EXPECT_TRUE(m_host->posted.empty()) << "no site list before the page is ready";
    m_handler->handleMessage(R"({"type":"ready"})");
    ASSERT_EQ(m_host->ofType("publication-search:options").size(), 1u);
    const json sites = m_host->ofType("publication-search:options")[0]["postingSites"];
    EXPECT_EQ(sites, (json{{{"nodeId", idText(m_siteA)}, {"displayName", "サイトA"}},
                           {{"nodeId", idText(m_siteB)}, {"displayName", "サイトB"}}}));
    EXPECT_EQ(m_host->calls, (std::vector<std::string>{"theme+font", "ready"}));

    m_host->posted.clear();
    // An empty node identifier is refused, while a valid one asks the host to open that node.
    m_handler->handleMessage(R"({"type":"publication-search:open-node","nodeId":""})");
    EXPECT_EQ(m_host->lastMessage(), "投稿検索ビューのノードIDが不正です。");
    m_handler->handleMessage(json({{"type", "publication-search:open-node"}, {"nodeId", idText(m_p2)}}).dump());
    EXPECT_EQ(m_host->openedNodes, (std::vector<uint32_t>{m_p2}));

    session().setSetting("browser", "internal");
    // With no site, the URL goes to the system browser. With site B, it opens in the pane tied to
    // B. An empty URL opens nothing.
    m_handler->handleMessage(
        json({{"type", "publication-search:open-url"}, {"postingSiteNodeId", ""}, {"url", "https://a/"}}).dump());
    m_handler->handleMessage(
        json({{"type", "publication-search:open-url"}, {"postingSiteNodeId", idText(m_siteB)}, {"url", "https://b/"}})
            .dump());
    m_handler->handleMessage(
        json({{"type", "publication-search:open-url"}, {"postingSiteNodeId", idText(m_siteB)}, {"url", ""}}).dump());
    EXPECT_EQ(m_host->externalUrls, (std::vector<std::string>{"https://a/"})) << "no site: the system browser";
    ASSERT_EQ(m_host->paneUrls.size(), 1u);
    EXPECT_EQ(m_host->paneUrls[0], std::make_pair(std::string("https://b/"), m_siteB));
}

} // namespace
