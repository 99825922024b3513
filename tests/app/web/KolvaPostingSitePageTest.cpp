// The posting-site page in the real browser engine behind its real view and a real vault:
// registrations shown as text only, the un-registration dialog, the tag editor and the
// first publication time through the stored ticks and back.
#include "app/web/KolvaPostingPageTestSupport.h"
#include "views/posting/KolvaPostingSiteView.h"

#include "model/records/KolvaPostingRecords.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class KolvaPostingSitePageTest : public KolvaPostingPageTest {
protected:
    void SetUp() override
    {
        KolvaPostingPageTest::SetUp();
        view = KolvaPostingSiteView::createInstance(app.get(), window.get());
        view->show();
        watch(view.get());
    }
    void TearDown() override
    {
        view.reset();
        KolvaPostingPageTest::TearDown();
    }
    void show(uint32_t node)
    {
        view->setNodeIndex(node);
        js("window.kolvaPostingSiteState.dashboard = null; ''");
        view->showDashboard();
        ASSERT_TRUE(until("!!window.kolvaPostingSiteState.dashboard"));
    }
    uint32_t registered(uint32_t revision)
    {
        const uint32_t published = publish(revision);
        outline().registerToPostingSite(siteA, published);
        return published;
    }

    std::unique_ptr<KolvaPostingSiteView> view;
};

TEST_F(KolvaPostingSitePageTest, RowsAreTextAndUnregisteringAsksFirst)
{
    const uint32_t published = registered(work.revision);
    outline().rename(published, kHostile);
    KolvaPostingSitePublication hostile;
    hostile.synopsis = kHostile;
    hostile.tags = nlohmann::json::array({kHostile, "長編"}).dump();
    hostile.publicationState = "serializing";
    session().savePostingSitePublication(siteA, published, hostile);
    // The registration's own form: synopsis and tags as text.
    show(outline().getNode(siteA).children().at(0));
    ASSERT_TRUE(until("!!document.querySelector('.publication-form')"));
    EXPECT_EQ(js("document.querySelector('.publication-form textarea').value"), kHostile);
    EXPECT_EQ(js("[...document.querySelectorAll('.tags .chip')].map((c) => c.firstChild.textContent).join('|')"),
              std::string(kHostile) + "|長編");
    EXPECT_EQ(js("String(document.querySelectorAll('#app img').length)"), "0");

    show(siteA);
    EXPECT_EQ(text("tbody td, table tr:nth-child(2) td"), kHostile);
    EXPECT_EQ(js("String(document.querySelectorAll('#app img').length)"), "0");

    sent.clear();
    js("document.querySelector('[aria-label$=\"の操作メニュー\"]').click(); ''");
    ASSERT_TRUE(until("!!document.querySelector('.row-menu')"));
    js("[...document.querySelectorAll('.row-menu button')].find((b) => b.textContent === '解除').click(); ''");
    ASSERT_TRUE(until("!!document.querySelector('[role=dialog]')"));
    EXPECT_EQ(text("[role=dialog] p"), std::string("「") + kHostile + "」をこの投稿サイトから解除します。");
    EXPECT_TRUE(sent.empty());
    js("[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'OK').click(); ''");
    ASSERT_TRUE(until("window.kolvaPostingSiteState.dashboard.publications.length === 0"));
    EXPECT_EQ(sentTypes(), (std::vector<std::string>{"posting-site:delete-publication"}));
    EXPECT_EQ(query("select count(*) from posting_site_publications;"), "0");
    EXPECT_EQ(js("String(window.__xss)"), "undefined");
}

// Japanese may break between any two characters; in a narrow table that split headers and
// names such as 話/数 or 新しいリビ/ジョン. A header or cell without a space stays on one line.
TEST_F(KolvaPostingSitePageTest, TableWordsAreNeverSplitAcrossLines)
{
    const uint32_t published = registered(work.revision);
    outline().rename(published, "新しいリビジョン");
    KolvaPostingSitePublication record;
    record.publicationState = "scheduled";
    session().savePostingSitePublication(siteA, published, record);
    // A long title beside it takes the room the other columns would have.
    outline().rename(registered(revision2), "春の海ひねもすのたりのたりかな夏草や兵どもが夢の跡");
    window->resize(480, 760);
    view->resize(480, 760);
    show(siteA);
    ASSERT_TRUE(until("innerWidth <= 480"));
    ASSERT_TRUE(until("document.querySelectorAll('tbody td, table tr:nth-child(2) td').length > 0"));
    const std::string split =
        js("const texts = []; for (const c of document.querySelectorAll('th, td')) {"
           "  const w = document.createTreeWalker(c, NodeFilter.SHOW_TEXT); while (w.nextNode()) texts.push(w.currentNode); }"
           "texts.filter((t) => {"
           "  const v = t.textContent.trim(); if (!v || /\\s/.test(v)) return false;"
           "  const r = document.createRange(); r.selectNodeContents(t);"
           "  return new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size > 1;"
           "}).map((t) => t.textContent).join('|')");
    EXPECT_EQ(split, "");
    EXPECT_NE(js("document.body.innerText").find("新しいリビジョン"), std::string::npos);
}

TEST_F(KolvaPostingSitePageTest, TagsAndFirstPublicationTimeRoundTrip)
{
    registered(work.revision);
    const uint32_t registration = outline().getNode(siteA).children().at(0);
    show(registration);
    ASSERT_TRUE(until("!!document.querySelector('.publication-form')"));

    // "a, b", a line feed and "b" again at once: a and b (a pasted line feed splits too).
    EXPECT_EQ(js("window.kolvaNormalizeTags(['a, b\\nb']).join('|')"), "a|b");
    sent.clear();
    const std::string enter = "{ const i = document.querySelector('input[placeholder=\"タグを入力してEnter\"]'); i.value = VALUE;"
                              "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); } ''";
    js(std::regex_replace(enter, std::regex("VALUE"), "'a, b'"));
    ASSERT_TRUE(s_waitFor([&] { return !sentRequests().empty(); }));
    EXPECT_EQ(sentRequests().back()["type"], "posting-site:update-publication");
    EXPECT_EQ(sentRequests().back()["tags"], "[\"a\",\"b\"]");
    js(std::regex_replace(enter, std::regex("VALUE"), "' b '"));
    // A change would have gone with the key: what the page sent so far has arrived.
    ASSERT_TRUE(s_pageRoundTrip(page->webView()->page()));
    EXPECT_EQ(sentRequests().size(), 1u) << "a tag already there changes nothing";
    ASSERT_TRUE(s_waitFor([&] { return query("select tags from posting_site_publications;") == "[\"a\",\"b\"]"; }));
    EXPECT_EQ(js("[...document.querySelectorAll('.tags .chip')].map((c) => c.firstChild.textContent).join('|')"), "a|b");

    // A local date-time goes out as ticks and comes back as the same local date-time.
    js("const d = document.querySelector('input[type=datetime-local]'); d.value = '2026-05-01T09:30';"
       "d.dispatchEvent(new Event('change', {bubbles: true})); ''");
    ASSERT_TRUE(s_waitFor([&] { return query("select firstPublishedAt from posting_site_publications;") != "0"; }));
    show(registration);
    ASSERT_TRUE(until("!!document.querySelector('input[type=datetime-local]')"));
    EXPECT_EQ(js("document.querySelector('input[type=datetime-local]').value"), "2026-05-01T09:30");
    EXPECT_EQ(query("select publicationState from posting_site_publications;"), "scheduled");
}

// Stored tags go back as they are at the next save of any field: only what the user types
// is split at commas and line feeds.
TEST_F(KolvaPostingSitePageTest, StoredTagsPassThroughUnchangedAndOnlyTypedTagsAreSplit)
{
    const uint32_t published = registered(work.revision);
    KolvaPostingSitePublication record;
    record.tags = nlohmann::json::array({"恋愛, 青春", "一行目\n二行目", " 余白 "}).dump();
    session().savePostingSitePublication(siteA, published, record);
    const std::string stored = query("select tags from posting_site_publications;");
    show(outline().getNode(siteA).children().at(0));
    ASSERT_TRUE(until("!!document.querySelector('.publication-form')"));
    EXPECT_EQ(js("String(document.querySelectorAll('.tags .chip').length)"), "3");

    // Another field's save leaves the stored tags as they are: it does not send them at all.
    sent.clear();
    js("{ const t = document.querySelector('.publication-form textarea'); t.value = 'あらすじ';"
       " t.dispatchEvent(new Event('input', {bubbles: true})); t.dispatchEvent(new Event('blur')); } ''");
    const auto lastUpdate = [&] {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if ((*it)["type"] == "posting-site:update-publication" && it->contains("tags"))
                return nlohmann::json::parse((*it)["tags"].get<std::string>());
        return nlohmann::json();
    };
    ASSERT_TRUE(s_waitFor([&] { return query("select synopsis from posting_site_publications;") == "あらすじ"; }));
    EXPECT_TRUE(lastUpdate().is_null()) << "only the synopsis was changed";
    EXPECT_EQ(query("select tags from posting_site_publications;"), stored);

    // Typed text is split; the stored tags stay whole before the new ones.
    sent.clear();
    js("{ const i = document.querySelector('input[placeholder=\"タグを入力してEnter\"]'); i.value = '長編,\\n 恋愛, 青春';"
       " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); } ''");
    ASSERT_TRUE(s_waitFor([&] { return !lastUpdate().is_null(); }));
    nlohmann::json expected = nlohmann::json::parse(stored);
    expected.push_back("長編");
    expected.push_back("恋愛");
    expected.push_back("青春");
    EXPECT_EQ(lastUpdate(), expected);
}

} // namespace
