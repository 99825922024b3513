// The publication search page in the real browser engine behind its real view and a real
// vault: a search from the form, cards as text only, and answers of an older search dropped.
#include "app/web/KolvaPostingPageTestSupport.h"
#include "views/posting/KolvaPublicationSearchView.h"

#include "model/records/KolvaPostingRecords.h"

#include <gtest/gtest.h>

namespace {

class KolvaPublicationSearchPageTest : public KolvaPostingPageTest {
protected:
    void SetUp() override
    {
        KolvaPostingPageTest::SetUp();
        view = KolvaPublicationSearchView::createInstance(app.get(), window.get());
        watch(view.get());
    }
    void TearDown() override
    {
        view.reset();
        KolvaPostingPageTest::TearDown();
    }

    std::unique_ptr<KolvaPublicationSearchView> view;
};

TEST_F(KolvaPublicationSearchPageTest, SearchShowsCardsAsTextAndDropsStaleAnswers)
{
    const uint32_t published = publish(work.revision);
    outline().registerToPostingSite(siteA, published);
    KolvaPostingSitePublication p;
    p.synopsis = kHostile;
    p.tags = nlohmann::json::array({kHostile, "長編"}).dump();
    p.publicationState = "serializing";
    session().savePostingSitePublication(siteA, published, p);

    view->focusQuery();
    ASSERT_TRUE(until("document.getElementById('site-select').options.length === 2"));
    EXPECT_EQ(js("document.getElementById('site-select').options[1].textContent"), "カクヨミ風");
    js("document.getElementById('fuzzy-input').value = '長編'; document.getElementById('search-button').click(); ''");
    ASSERT_TRUE(until("document.querySelectorAll('.result-card').length === 1"));
    EXPECT_EQ(text("#status-line"), "検索しました。");
    EXPECT_EQ(text("#count-line"), "1-1 / 1 件");
    EXPECT_EQ(text(".result-card .synopsis"), kHostile);
    EXPECT_EQ(js("[...document.querySelectorAll('.result-card .tags .chip')].map((c) => c.textContent).join('|')"),
              std::string(kHostile) + "|長編");
    EXPECT_EQ(js("String(document.querySelectorAll('#app img').length)"), "0");
    EXPECT_EQ(js("String(window.__xss)"), "undefined");

    // An answer for another search is dropped; the page keeps what it shows.
    ASSERT_TRUE(s_postToPageAndSettle(view.get(), KolvaWebViewBase::toWebMessageString(
        {{"type", "publication-search:results"}, {"searchId", "stale"}, {"items", nlohmann::json::array()},
         {"totalCount", 0}, {"offset", 0}, {"limit", 100}})));
    EXPECT_EQ(js("String(document.querySelectorAll('.result-card').length)"), "1");
    EXPECT_EQ(text("#status-line"), "検索しました。");
}

} // namespace
