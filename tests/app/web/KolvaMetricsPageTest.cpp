// The metrics page in the real browser engine behind its real view: the summary and the
// goal's bar, the three tabs with the rankings, the Markdown copies through the clipboard,
// the merge of a manuscript's change, and the page's answers to empty and bad messages.
#include "KolvaApp.h"
#include "app/KolvaWebTestSupport.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <string>

using nlohmann::json;

namespace {

// Each test gets its own app and a 900×700 window holding the metrics view, and the page's content
// comes from the messages the test posts.
class KolvaMetricsPageTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        m_app = KolvaApp::create();
        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 700);
        m_view = KolvaManuscrptsMetricsView::createInstance(m_app.get(), m_window.get());
        m_view->setGeometry(0, 0, 900, 700);
        m_window->show();
        // Tests post and read only after the view reports its page ready, so a test's first
        // message is not sent to a page that is still loading.
        ASSERT_TRUE(s_waitFor([&] { return m_view->isPageReady(); }));
    }

    void TearDown() override
    {
        // Releases in reverse order of creation, so the view goes before the window it was placed
        // in and the app it was created with.
        m_view.reset();
        m_window.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    std::string js(const std::string& script)
    {
        return s_runJavaScript(m_view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    // The texts of the matching elements, joined with "|".
    std::string texts(const std::string& selector)
    {
        // The selector is spliced between single quotes, so it must not contain one; the selectors
        // here quote attribute values with escaped double quotes instead. No match gives "".
        return js("[...document.querySelectorAll('" + selector + "')].map((e) => e.textContent).join('|')");
    }
    std::string status() { return js("document.getElementById('metrics-status').textContent"); }
    void post(const json& message)
    {
        // Stops the current test if the view does not accept the message. Sending does not wait
        // for the page to handle it, so callers wait on what the page shows.
        ASSERT_TRUE(m_view->_postWebJsonMessage(message));
    }
    // Posts the picture and waits until the page shows it.
    void show(const json& payload)
    {
        post(payload);
        // Hidden content, or content without a title, means the page is still empty or is showing
        // an empty message.
        ASSERT_TRUE(s_waitFor([&] {
            return js("String(!document.getElementById('metrics-content').hidden && !!document.querySelector('.metrics-title'))") == "true";
        }));
    }
    void click(const std::string& label)
    {
        // The label must equal a button's whole text. With no match, find gives undefined and the
        // script throws at .click().
        js("[...document.querySelectorAll('button')].find((b) => b.textContent === '" + label + "').click(); ''");
    }

    static json manuscript(const std::string& id, const std::string& title, int chars, int simple, int clipped)
    {
        // workMinutes and charsPerHour take the overlap-excluded figures, and a rate is 0 when its
        // minutes are 0. For m1 (700 characters, 60 and 45 minutes) the rates are 700 and 933.3
        // per hour, shown as 700文字/時 and 933文字/時.
        return {{"type", "manuscript"},       {"nodeId", id},
                {"title", title},             {"charCount", chars},
                {"workMinutes", clipped},     {"charsPerHour", clipped > 0 ? chars * 60.0 / clipped : 0.0},
                {"simpleWorkMinutes", simple}, {"overlapExcludedWorkMinutes", clipped},
                {"simpleCharsPerHour", simple > 0 ? chars * 60.0 / simple : 0.0},
                {"overlapExcludedCharsPerHour", clipped > 0 ? chars * 60.0 / clipped : 0.0},
                {"reviewStatus", "writing"},  {"reviewedAt", nullptr}};
    }
    static json structure(const std::string& type, const std::string& id, const std::string& title, int depth,
                          int total, int scenes, int dialogue)
    {
        // The narrative count is always total minus dialogue, e.g. 500 − 100 = 400 for f1.
        return {{"type", type},           {"nodeId", id},         {"title", title},
                {"depth", depth},         {"totalCharCount", total}, {"sceneCount", scenes},
                {"dialogueCharCount", dialogue}, {"narrativeCharCount", total - dialogue}};
    }
    // Two manuscripts (700 and 500 characters), the second in a folder in a folder.
    static json payload(int goal)
    {
        // Only goalChars varies. manuscripts is a flat list with the sections standing between
        // manuscripts, while structureAnalysis gives depth: f1 at 0, f2 at 1, and m2 at 2 beneath
        // them. m1 has 350 of its 700 characters as dialogue (50%), m2 has 100 of 500 (20%).
        return {
            {"type", "metrics:update"},
            {"title", "原稿"},
            {"summary",
             {{"elapsedMinutes", 1500}, {"workMinutes", 125}, {"utilizationRate", 8.3333},
              {"totalCharCount", 1200}, {"goalChars", goal}, {"targetDeadlineAt", 0}, {"targetDeadlineIso", ""},
              {"remainingCharCount", nullptr}, {"remainingEpisodeEstimate", nullptr}, {"progressPercent", nullptr},
              {"averageManuscriptChars", 600.0}, {"charsPerHour", 576.4}, {"manuscriptCount", 2},
              {"timedManuscriptCount", 1}}},
            {"manuscripts", json::array({manuscript("m1", "第一話", 700, 60, 45), {{"type", "section"}, {"nodeId", "f1"}, {"title", "第一部"}},
                                         {{"type", "section"}, {"nodeId", "f2"}, {"title", "第一章"}},
                                         manuscript("m2", "第二話", 500, 0, 0)})},
            {"structureAnalysis",
             json::array({structure("manuscript", "m1", "第一話", 0, 700, 2, 350),
                          structure("section", "f1", "第一部", 0, 500, 4, 100),
                          structure("section", "f2", "第一章", 1, 500, 4, 100),
                          structure("manuscript", "m2", "第二話", 2, 500, 4, 100)})},
            {"daily", json::array({{{"date", "2024-05-01"}, {"charCount", 500}}, {{"date", "2024-05-02"}, {"charCount", 700}}})},
        };
    }

    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<KolvaManuscrptsMetricsView> m_view;
};

} // namespace

TEST_F(KolvaMetricsPageTest, SummaryAndGoalBarFollowTheGoal)
{
    // Before any picture is posted the status line holds the not-fetched text; once a picture is
    // shown it is empty, as checked at the end of the test.
    EXPECT_EQ(status(), "原稿メトリクスは未取得です。");
    // One row per goal: an empty heading means no progress bar, valueNow is the bar's
    // aria-valuenow, and complete is whether the fill carries the complete class.
    struct Case {
        int goal;
        int total;
        std::string heading;   // "" = no bar
        std::string valueNow;
        bool complete;
        std::string goalText;
        std::string estimate;
    };
    // A goal of 0 counts as unset. The 10,000 row's estimate is (10,000 − 1,200) / 600 average =
    // 14.67, shown as 14.7話. At 120% the bar's aria-valuenow stays at 100.
    const Case cases[] = {
        {0, 1200, "", "", false, "未設定", "目標未設定"},
        {10000, 1200, "1,200 / 10,000文字 (12.0%)", "12", false, "10,000文字", "14.7話"},
        {1200, 1200, "1,200 / 1,200文字 (100.0%)", "100", true, "1,200文字", "達成済み"},
        {1000, 1200, "1,200 / 1,000文字 (120.0%)", "100", true, "1,000文字", "達成済み"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.goal);
        json p = payload(c.goal);
        p["summary"]["totalCharCount"] = c.total;
        show(p);
        EXPECT_EQ(texts(".metrics-progress-value"), c.heading);
        if (!c.heading.empty()) {
            EXPECT_EQ(js("document.querySelector('.metrics-progress-track').getAttribute('aria-valuenow')"), c.valueNow);
            EXPECT_EQ(js("String(document.querySelector('.metrics-progress-fill').classList.contains('complete'))"),
                      c.complete ? "true" : "false");
        }
        // The fixed columns follow the payload: 1,500 elapsed minutes is 1日1時間0分, 125 work minutes
        // is 2時間5分, 8.3333 rounds to 8.3%, and 576.4 per hour to 576. The deadline is 未設定 because
        // targetDeadlineAt is 0.
        EXPECT_EQ(texts(".metrics-summary-table td"),
                  "1日1時間0分|2時間5分|8.3%|1,200文字|" + c.goalText + "|未設定|" + c.estimate + "|576文字/時");
    }
    EXPECT_EQ(texts(".metrics-summary-table th"), "所要時間|実稼働時間|稼働率|合計文字数|目標文字数|目標締切|残り話数の目安|時速");
    EXPECT_EQ(texts(".metrics-note"), "原稿数 2 / 時刻あり 1");
    EXPECT_EQ(status(), "");
}

TEST_F(KolvaMetricsPageTest, TabsShowManuscriptsDaysAndStructureWithRankings)
{
    show(payload(0));
    // 最新話: payload order reversed; a folder is one spanning header cell.
    EXPECT_EQ(texts(".metrics-manuscript-table tbody tr > :first-child"), "第二話|第一章|第一部|第一話");
    // 1時間0分 and 700文字/時 come from the 60 simple minutes; 45分 and 933文字/時 come from the 45
    // overlap-excluded ones.
    EXPECT_EQ(texts(".metrics-manuscript-table tbody tr[data-node-id=\"m1\"] td"), "700文字|1時間0分|700文字/時|45分|933文字/時");
    // A section row's header spans all six columns of the table: the title and the five figures.
    EXPECT_EQ(js("document.querySelector('.metrics-manuscript-table .metrics-section-row th').colSpan"), "6");
    click("構造順");
    EXPECT_EQ(texts(".metrics-manuscript-table tbody tr > :first-child"), "第一話|第一部|第一章|第二話");

    click("日別");
    EXPECT_EQ(js("document.querySelector('.metrics-tabs [aria-pressed=\"true\"]').textContent"), "日別");
    EXPECT_EQ(texts(".metrics-day-table tbody tr > *"), "2024-05-01|500文字|2024-05-02|700文字");

    click("構造分析");
    EXPECT_EQ(texts(".metrics-ranking-card h3"), "高セリフ率TOP5|低セリフ率TOP5");
    // Both cards rank the same manuscripts by dialogue share, with sections left out: 350/700 =
    // 50.0% and 100/500 = 20.0%. One card lists the highest first, the other the lowest first.
    EXPECT_EQ(texts(".metrics-ranking-card:first-child tbody tr > *"), "第一話|50.0%|第二話|20.0%");
    EXPECT_EQ(texts(".metrics-ranking-card:last-child tbody tr > *"), "第二話|20.0%|第一話|50.0%");
    // f1's per-scene figures are 400/4 = 100.0 narrative and 100/4 = 25.0 dialogue, and its share
    // is 100/500 = 20.0%.
    EXPECT_EQ(texts(".metrics-structure-table tbody tr[data-node-id=\"f1\"] > *"),
              "第一部|500文字|4|400文字|100文字|100.0文字|25.0文字|20.0%");
    EXPECT_EQ(js("document.querySelector('.metrics-structure-table tr[data-node-id=\"m2\"] th').style.paddingLeft"), "2.75rem");

    // All manuscripts empty: both cards say so.
    json empty = payload(0);
    // Zeroing every row, sections included, leaves no manuscript to rank, so each card shows its
    // empty text.
    for (json& row : empty["structureAnalysis"])
        row["totalCharCount"] = 0;
    show(empty);
    EXPECT_EQ(texts(".metrics-ranking-empty"), "表示できる原稿がありません。|表示できる原稿がありません。");
}

TEST_F(KolvaMetricsPageTest, MarkdownCopiesGoThroughTheClipboard)
{
    json p = payload(0);
    // The title's "|" must come back escaped as "\|" so the Markdown row keeps its six cells.
    p["manuscripts"][0]["title"] = "A|B";
    show(p);
    // Cleared first so the text compared below can only come from the copy.
    QGuiApplication::clipboard()->clear();
    click("概要Markdownをコピー");
    ASSERT_TRUE(s_waitFor([&] { return status() == "概要Markdownテーブルをコピーしました。"; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "| 項目 | 値 |\n|---|---:|\n| 所要時間 | 1日1時間0分 |\n| 実稼働時間 | 2時間5分 |\n| 稼働率 | 8.3% |\n"
              "| 合計文字数 | 1,200文字 |\n| 目標文字数 | 未設定 |\n| 目標締切 | 未設定 |\n| 残り話数の目安 | 目標未設定 |\n"
              "| 時速 | 576文字/時 |");

    // Section rows are copied with empty cells, and the rows follow the newest-first order the
    // table shows without a tab click.
    click("Markdownテーブルをコピー");
    ASSERT_TRUE(s_waitFor([&] { return status() == "原稿別Markdownテーブルをコピーしました。"; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "| タイトル | 文字数 | 所要時間（単純計算） | 時速（単純計算） | 所要時間（重複時間除外） | 時速（重複時間除外） |\n"
              "|---|---:|---:|---:|---:|---:|\n"
              "| 第二話 | 500文字 | 0分 | 0文字/時 | 0分 | 0文字/時 |\n"
              "| 第一章 |  |  |  |  |  |\n"
              "| 第一部 |  |  |  |  |  |\n"
              "| A\\|B | 700文字 | 1時間0分 | 700文字/時 | 45分 | 933文字/時 |");
}

TEST_F(KolvaMetricsPageTest, ASaveIsMergedWithoutAskingTheNativeSide)
{
    // A goal of 1,000 makes the progress bar and the remaining-episode estimate follow the merge.
    json p = payload(1000);
    show(p);
    click("日別");
    // 第二話 loses all 500 characters of 2024-05-01: that day disappears.
    post({{"type", "metrics:manuscript-updated"}, {"nodeId", "m2"}, {"title", "無視される"}, {"charCount", 0},
          {"simpleWorkMinutes", 30}, {"simpleCharsPerHour", 999.0}, {"totalCharCount", 0}, {"sceneCount", 0},
          {"dialogueCharCount", 0}, {"narrativeCharCount", 0}, {"dailyDate", "2024-05-01"}});
    ASSERT_TRUE(s_waitFor([&] { return texts(".metrics-day-table tbody tr > *") == "2024-05-02|700文字"; }));
    EXPECT_EQ(texts(".metrics-summary-table tr:nth-child(4) td"), "700文字");
    EXPECT_EQ(texts(".metrics-progress-value"), "700 / 1,000文字 (70.0%)");
    EXPECT_EQ(texts(".metrics-summary-table tr:nth-child(7) td"), "0.4話"); // 300 left / average 700

    // A new day appears first; the folders above 第一話 (none) and 第二話 follow its counts.
    post({{"type", "metrics:manuscript-updated"}, {"nodeId", "m2"}, {"charCount", 300}, {"simpleWorkMinutes", 0},
          {"totalCharCount", 300}, {"sceneCount", 3}, {"dialogueCharCount", 150}, {"dailyDate", "2024-06-01"}});
    ASSERT_TRUE(s_waitFor([&] { return texts(".metrics-day-table tbody tr > td") == "300文字|700文字"; }));
    // Days are listed newest first, so the new 2024-06-01 row comes before 2024-05-02.
    EXPECT_EQ(texts(".metrics-day-table tbody tr > th"), "2024-06-01|2024-05-02");
    click("構造分析");
    // Both folders held only m2, so their figures become m2's new ones: 300 characters over 3
    // scenes with 150 of dialogue, narrative 300 − 150 = 150, 50.0 per scene each, and a 50.0%
    // share.
    EXPECT_EQ(texts(".metrics-structure-table tbody tr[data-node-id=\"f1\"] td"), "300文字|3|150文字|150文字|50.0文字|50.0文字|50.0%");
    EXPECT_EQ(texts(".metrics-structure-table tbody tr[data-node-id=\"f2\"] td"), "300文字|3|150文字|150文字|50.0文字|50.0文字|50.0%");
    // m2 now ties m1 at 50.0%, and m1 stays first.
    EXPECT_EQ(texts(".metrics-ranking-card:first-child tbody tr > *"), "第一話|50.0%|第二話|50.0%");

    // A manuscript the picture does not hold changes nothing.
    const std::string before = js("document.getElementById('metrics-content').innerHTML");
    // Posted and settled so the page has handled the message before the markup is compared;
    // comparing straight away could pass before the message arrived.
    ASSERT_TRUE(s_postToPageAndSettle(m_view.get(), KolvaWebViewBase::toWebMessageString(
        {{"type", "metrics:manuscript-updated"}, {"nodeId", "unknown"}, {"charCount", 5000}, {"dailyDate", "2024-05-02"}})));
    EXPECT_EQ(js("document.getElementById('metrics-content').innerHTML"), before);
}

TEST_F(KolvaMetricsPageTest, EmptyAndBadMessagesShowInTheStatusLine)
{
    show(payload(0));
    // An empty message text falls back to the not-fetched text and hides the content; a non-empty
    // one is shown as given.
    post({{"type", "metrics:empty"}, {"message", ""}});
    ASSERT_TRUE(s_waitFor([&] { return status() == "原稿メトリクスは未取得です。"; }));
    EXPECT_EQ(js("String(document.getElementById('metrics-content').hidden)"), "true");
    post({{"type", "metrics:empty"}, {"message", "リビジョンの外では計測できません。"}});
    ASSERT_TRUE(s_waitFor([&] { return status() == "リビジョンの外では計測できません。"; }));

    // Raw text that is not JSON reaches the page's parser directly, and the page reports it in the
    // status line.
    ASSERT_TRUE(m_view->postWebMessage("not json"));
    ASSERT_TRUE(s_waitFor([&] { return status() == "invalid metrics message"; }));
    // A message whose type is not a string is posted with nothing waited on; the theme change
    // after it shows the page still handles messages.
    post({{"type", 5}});
    post({{"type", "ui:theme"}, {"themeKind", "sepia"}});
    ASSERT_TRUE(s_waitFor([&] { return js("document.documentElement.dataset.uiTheme") == "sepia"; }));
    // A theme kind the page does not know leaves the document on light.
    post({{"type", "ui:theme"}, {"themeKind", "neon"}});
    ASSERT_TRUE(s_waitFor([&] { return js("document.documentElement.dataset.uiTheme") == "light"; }));
}
