// The posting-site page's handler over a real vault: the root, entity, publication and
// contest-entry dashboards, registrations added, updated and removed in step with the
// vault, the site URL, and the target rules of an update.
#include "io/posting/KolvaPostingSitePageHandler.h"
#include "io/posting/KolvaRecordingPostingHost.h"
#include "store/KolvaPostingTestFixture.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

using namespace kolva_test;

// Wires a recording host over the fixture's session and a handler over that host. Each case drives
// the handler with JSON messages and then reads what the host recorded, or reads the vault
// directly.
class KolvaPostingSitePageHandlerTest : public KolvaPostingFixture {
protected:
    void SetUp() override
    {
        KolvaPostingFixture::SetUp();
        m_host = std::make_unique<KolvaRecordingPostingHost>(m_session.get());
        m_handler = std::make_unique<KolvaPostingSitePageHandler>(*m_host);
    }
    std::string idText(uint32_t index) { return s_guidToString(id(index)); }
    // Clears the recorded posts first, so posted, types() and lastMessage() reflect only the
    // replies to this one message.
    void send(json message)
    {
        m_host->posted.clear();
        m_handler->handleMessage(message.dump());
    }
    json dashboardOf(uint32_t index)
    {
        m_handler->setNodeIndex(index);
        m_host->posted.clear();
        m_handler->showDashboard();
        // Returns the first posted message, or a null json when nothing was posted, so a missing
        // dashboard makes the later checks fail instead of indexing an empty list.
        return m_host->posted.empty() ? json() : m_host->posted[0];
    }
    json update(uint32_t published)
    {
        // A complete update for site A in which every editable field is set. Cases merge over it
        // or erase members to test partial updates. An empty publicationNodeId leaves the target
        // to the site and published-revision identifiers.
        return {{"type", "posting-site:update-publication"}, {"postingSiteNodeId", idText(m_siteA)},
                {"publishedRevisionNodeId", idText(published)}, {"publicationNodeId", ""},
                {"synopsis", "あらすじ"}, {"tags", R"(["恋愛","長編"])"}, {"publicationState", "completed"},
                {"firstPublishedAt", "133000000000000000"}, {"managementUrl", "https://m.example/"},
                {"readerUrl", "https://r.example/"}};
    }

    std::unique_ptr<KolvaRecordingPostingHost> m_host;
    std::unique_ptr<KolvaPostingSitePageHandler> m_handler;
};

TEST_F(KolvaPostingSitePageHandlerTest, AddUpdateDeleteInStepWithTheVault)
{
    const uint32_t published = publish(m_work.revision);
    m_handler->setNodeIndex(m_siteA);
    // Before registration, the published revision is offered as the single candidate, with six
    // fields, and the site has no publications.
    json entity = dashboardOf(m_siteA);
    EXPECT_EQ(entity["mode"], "entity");
    ASSERT_EQ(entity["candidates"].size(), 1u);
    EXPECT_EQ(entity["candidates"][0].size(), 6u);
    EXPECT_EQ(entity["publications"].size(), 0u);

    // Adding a publication answers with a fresh dashboard. The new row has 13 fields and default
    // values ("[]", "scheduled", "0"). The published revision drops out of the candidates.
    send({{"type", "posting-site:add-publication"}, {"publishedRevisionNodeId", idText(published)}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"posting-site:dashboard"}));
    const json row = m_host->posted[0]["publications"].at(0);
    EXPECT_EQ(row.size(), 13u);
    // The registration is created as the first child of the site node, and its identifier is the
    // row's publicationNodeId.
    EXPECT_EQ(row["publicationNodeId"], idText(node(m_siteA).children()[0]));
    EXPECT_EQ(row["tags"], "[]");
    EXPECT_EQ(row["publicationState"], "scheduled");
    EXPECT_EQ(row["firstPublishedAt"], "0");
    EXPECT_EQ(row["charCount"], 1500);
    EXPECT_EQ(m_host->posted[0]["candidates"].size(), 0u);
    EXPECT_EQ(vault("select publicationState, tags from posting_site_publications;"), "scheduled|[]\n");
    // A second add of the same published revision is refused with a message and does not add
    // another row.
    send({{"type", "posting-site:add-publication"}, {"publishedRevisionNodeId", idText(published)}});
    EXPECT_EQ(m_host->lastMessage(), "この公開原稿はすでに投稿サイトへ登録されています。");

    send(update(published));
    // An update replies with a status message only, not a fresh dashboard.
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"posting-site:status"}));
    EXPECT_EQ(m_host->lastMessage(), "保存しました。");
    EXPECT_EQ(vault("select synopsis, tags, publicationState, firstPublishedAt, readerUrl from posting_site_publications;"),
              "あらすじ|[\"恋愛\",\"長編\"]|completed|133000000000000000|https://r.example/\n");

    // Tags: empty text is stored as "[]", anything but an array of strings is refused.
    json noTags = update(published);
    noTags["tags"] = "";
    send(noTags);
    EXPECT_EQ(vault("select tags from posting_site_publications;"), "[]\n");
    json badTags = update(published);
    badTags["tags"] = "x";
    send(badTags);
    EXPECT_EQ(m_host->lastMessage(), "投稿タグは文字列配列のJSONで保存してください。");
    // A message without a state leaves the stored one: it names only what changed.
    json noState = update(published);
    noState.erase("publicationState");
    send(noState);
    EXPECT_EQ(vault("select publicationState from posting_site_publications;"), "completed\n");

    // The registration node shows the form of its record.
    const uint32_t registration = node(m_siteA).children()[0];
    const json form = dashboardOf(registration);
    EXPECT_EQ(form["mode"], "publication");
    EXPECT_EQ(form["postingSiteNodeId"], idText(m_siteA));
    EXPECT_EQ(form["publicationNodeId"], idText(registration));
    EXPECT_EQ(form["publication"]["readerUrl"], "https://r.example/");
    // sourceMode is set only for registrations reached through a contest entry, as the root case
    // below shows.
    EXPECT_FALSE(form.contains("sourceMode"));

    m_handler->setNodeIndex(m_siteA);
    // Deleting is keyed by the published revision. It removes the vault row and the child node,
    // and the revision becomes a candidate again.
    send({{"type", "posting-site:delete-publication"}, {"publishedRevisionNodeId", idText(published)}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"posting-site:dashboard"}));
    EXPECT_EQ(m_host->posted[0]["publications"].size(), 0u);
    EXPECT_EQ(m_host->posted[0]["candidates"].size(), 1u) << "offered again";
    EXPECT_EQ(vault("select count(*) from posting_site_publications;"), "0\n");
    EXPECT_TRUE(node(m_siteA).children().empty());
}

// An update names only the fields the user changed: a newer value the vault got meanwhile
// for another field stays.
TEST_F(KolvaPostingSitePageHandlerTest, AnUpdateWritesOnlyItsFieldsOverTheStoredRegistration)
{
    const uint32_t published = publish(m_work.revision);
    m_handler->setNodeIndex(m_siteA);
    send({{"type", "posting-site:add-publication"}, {"publishedRevisionNodeId", idText(published)}});
    send(update(published));
    // Writes a newer readerUrl straight to the vault between the two page updates, as another
    // writer would.
    KolvaPostingSitePublication newer = session().fetchPostingSitePublication(id(m_siteA), id(published));
    newer.readerUrl = "https://r.example/newer";
    session().savePostingSitePublication(m_siteA, published, newer);

    // This update carries only synopsis and saveId. The saveId is what adds the "saved" reply
    // after the status. The expected row keeps the first update's tags, state and management URL
    // and the newer reader URL.
    send({{"type", "posting-site:update-publication"}, {"postingSiteNodeId", idText(m_siteA)},
          {"publishedRevisionNodeId", idText(published)}, {"synopsis", "書き直し"}, {"saveId", "s9"}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"posting-site:status", "posting-site:saved"}));
    EXPECT_EQ(vault("select synopsis, tags, publicationState, managementUrl, readerUrl from posting_site_publications;"),
              "書き直し|[\"恋愛\",\"長編\"]|completed|https://m.example/|https://r.example/newer\n");

    // The site's URL lands on the site the page names, whatever node the pane shows by then.
    m_handler->setNodeIndex(node(m_siteA).children()[0]);
    send({{"type", "posting-site:save-site"}, {"postingSiteNodeId", idText(m_siteA)}, {"myPageUrl", "https://my.example/"},
          {"saveId", "s10"}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"posting-site:status", "posting-site:saved"}));
    EXPECT_EQ(session().fetchPostingSiteSettings(id(m_siteA)).myPageUrl, "https://my.example/");
}

TEST_F(KolvaPostingSitePageHandlerTest, RootAndContestEntryDashboards)
{
    const uint32_t root = outline().indexOf(KolvaFixedNodeId::PostingSiteRoot);
    json d = dashboardOf(root);
    EXPECT_EQ(d["mode"], "root");
    // The page only reads the summary: it stays at zero until rebuildPostingSummary runs.
    EXPECT_EQ(d["summary"]["postingSiteCount"], 0u) << "the summary is not built by the page";
    ASSERT_EQ(d["sites"].size(), 2u);
    EXPECT_EQ(d["sites"][1]["displayName"], "サイトB");
    // Each site row has four fields; the counts below come from the rebuilt summary.
    EXPECT_EQ(d["sites"][1].size(), 4u);

    const uint32_t published = publish(m_work.revision);
    outline().registerToPostingSite(m_siteB, published);
    session().rebuildPostingSummary();
    d = dashboardOf(root);
    EXPECT_EQ(d["summary"]["postingSiteCount"], 2u);
    EXPECT_EQ(d["sites"][1]["publicationCount"], 1u);
    EXPECT_EQ(d["sites"][1]["charCount"], 1500);

    // A contest entry made through site B shows B's registration.
    setRoute("postingSite", m_siteB);
    const uint32_t entry = outline().applyToKobo(m_kobo, m_siteB, published);
    d = dashboardOf(entry);
    EXPECT_EQ(d["mode"], "publication");
    EXPECT_EQ(d["sourceMode"], "koboEntry");
    EXPECT_EQ(d["postingSiteDisplayName"], "サイトB");
    EXPECT_EQ(d["publicationNodeId"], idText(entry));
    EXPECT_EQ(d["publication"]["publishedRevisionNodeId"], idText(published));

    // Saving the site URL only while a site is shown.
    send({{"type", "posting-site:save-site"}, {"myPageUrl", " https://my.example/ "}});
    EXPECT_EQ(m_host->lastMessage(), "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    m_handler->setNodeIndex(m_siteA);
    send({{"type", "posting-site:save-site"}, {"myPageUrl", " https://my.example/ "}});
    EXPECT_EQ(m_host->lastMessage(), "保存しました。");
    EXPECT_EQ(dashboardOf(m_siteA)["myPageUrl"], " https://my.example/ ") << "stored as typed";
}

TEST_F(KolvaPostingSitePageHandlerTest, UpdateTargetsAndTimes)
{
    // Two published revisions registered on site A; registration1 is the child made for p1.
    const uint32_t p1 = publish(m_work.revision);
    const uint32_t p2 = publish(m_revision2);
    outline().registerToPostingSite(m_siteA, p1);
    outline().registerToPostingSite(m_siteA, p2);
    const uint32_t registration1 = node(m_siteA).children()[0];

    struct Case {
        uint32_t shown;
        json change; // merged into the update of p1
        const char* error;
    };
    // Each case sets the shown node and merges a change into p1's update. The kobo node or an
    // unknown GUID as the site gives "not found". Site B as the published revision gives "not
    // found". Registration1 shown with p2 gives a mismatch. The kobo node shown with no site named
    // cannot be edited. "abc" and 1.5 fail the number readers with the posting-site view's texts.
    // "-5" parses but is refused as a time. " 42x" saves 42.
    const Case cases[] = {
        {m_siteB, {{"postingSiteNodeId", idText(m_kobo)}}, "投稿サイトが見つかりません。"},
        {m_siteB, {{"postingSiteNodeId", s_newGuidString()}}, "投稿サイトが見つかりません。"},
        {m_siteB, {{"postingSiteNodeId", idText(m_siteA)}, {"publishedRevisionNodeId", idText(m_siteB)}},
         "公開原稿が見つかりません。"},
        {registration1, {{"postingSiteNodeId", ""}, {"publishedRevisionNodeId", idText(p2)}},
         "投稿登録ノードと保存対象が一致しません。"},
        {m_kobo, {{"postingSiteNodeId", ""}}, "投稿作品を編集できるノードではありません。"},
        {m_siteA, {{"firstPublishedAt", "abc"}}, "投稿サイトビューの数値形式が正しくありません。"},
        {m_siteA, {{"firstPublishedAt", 1.5}}, "投稿サイトビューの数値が不正です。"},
        {m_siteA, {{"firstPublishedAt", "-5"}}, "初公開日時設定が不正です。"},
        {registration1, {{"postingSiteNodeId", ""}, {"firstPublishedAt", " 42x"}}, ""},
    };
    for (const Case& c : cases) {
        json message = update(p1);
        message.update(c.change);
        m_handler->setNodeIndex(c.shown);
        send(message);
        // An empty expected error means the update must succeed with the usual saved text.
        EXPECT_EQ(m_host->lastMessage(), *c.error ? c.error : "保存しました。") << c.change.dump();
    }
    // Only the last case saved, so p1's stored first-published time is the 42 read from " 42x".
    EXPECT_EQ(session().fetchPostingSitePublication(id(m_siteA), id(p1)).firstPublishedAt, 42);

    // Routing: the pane only with the site's node and the internal setting.
    m_handler->setNodeIndex(m_siteA);
    // With the internal browser set and site A shown, a reader URL opens in the pane tied to site
    // A. An empty URL opens nothing.
    session().setSetting("browser", "internal");
    send({{"type", "posting-site:open-url"}, {"urlKind", "reader"}, {"url", "https://r.example/"}});
    ASSERT_EQ(m_host->paneUrls.size(), 1u);
    EXPECT_EQ(m_host->paneUrls[0].second, m_siteA);
    send({{"type", "posting-site:open-url"}, {"urlKind", "reader"}, {"url", ""}});
    EXPECT_EQ(m_host->paneUrls.size(), 1u);
    // An error report from the page posts nothing back and records no trace.
    send({{"type", "web-error"}, {"message", "x"}});
    EXPECT_TRUE(m_host->posted.empty());
    EXPECT_TRUE(m_host->traces.empty());
}

} // namespace
