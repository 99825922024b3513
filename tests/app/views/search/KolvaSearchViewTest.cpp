// The search tab with its real page in the browser engine over a real vault: a search typed
// into the form, rows with marked hits, opening a result, paging with the cursor the host
// returned, answers for another search, the cancel acknowledgement and the focus request.
#include "views/search/KolvaSearchView.h"

#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

using K = KolvaNodeKind::Value;
using nlohmann::json;

class KolvaSearchViewTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        work = addWork();
        first = add(work.manuscriptsRoot, K::Manuscript, "第一話");
        for (int i = 0; i < 130; ++i)
            add(work.manuscriptsRoot, K::Manuscript, "生成" + std::to_string(i));
        commit();
        auto bulk = session().beginBulk();
        session().saveDocument(outline().getNode(first).m_data.m_nodeId, "前置き𩸽の猫が鳴いた。", 12);
        for (int i = 0; i < 130; ++i)
            session().saveDocument(outline().getNode(first + 1 + i).m_data.m_nodeId, "犬" + std::to_string(i), 3);
        bulk.commit();

        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        view = KolvaSearchView::createInstance(app.get(), window.get()).release();
        view->setGeometry(0, 0, 800, 600);
        QObject::connect(view, &KolvaWebViewBase::webMessageReceived,
                         [this](const QString& text) {
                             // The tests also send text that is not JSON.
                             json message = json::parse(text.toStdString(), nullptr, false);
                             if (!message.is_discarded())
                                 sent.push_back(std::move(message));
                         });
        view->m_onOpenResult = [this](const GUID& id, const std::string& q) { opened.emplace_back(s_guidToString(id), q); };
        window->show();
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
        js("window.__got = []; window.chrome.webview.addEventListener('message', (e) => window.__got.push(JSON.parse(e.data))); 'ok'");
    }
    void TearDown() override
    {
        window.reset();
        KolvaWorkspaceTest::TearDown();
    }

    std::string js(const std::string& script)
    {
        return s_runJavaScript(view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    std::string status() { return js("document.getElementById('status-line').textContent"); }
    // The last message of that type the page sent.
    json lastSent(const std::string& type)
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->value("type", "") == type)
                return *it;
        return json();
    }
    void submit(const std::string& scope, const std::string& query)
    {
        js("document.getElementById('scope-select').value = '" + scope + "';"
           "document.getElementById('scope-select').dispatchEvent(new Event('change'));"
           "document.getElementById('query-input').value = '" + query + "';"
           "document.getElementById('search-button').click(); 'ok'");
    }

    KolvaTestWork work{};
    uint32_t first = 0;
    std::unique_ptr<QWidget> window;
    KolvaSearchView* view = nullptr;
    std::vector<json> sent;
    std::vector<std::pair<std::string, std::string>> opened;
};

TEST_F(KolvaSearchViewTest, ASearchShowsMarkedHitsAndOpensTheClickedRow)
{
    // Without a main pane there is no current node: "all" needs none.
    submit("all", "猫");
    ASSERT_TRUE(s_waitFor([&] { return status() == "検索が完了しました。"; })) << status();
    const json request = lastSent("search:request");
    EXPECT_EQ(request.at("offset"), 0);
    EXPECT_EQ(request.at("limit"), 100);
    EXPECT_EQ(request.at("mode"), "body");
    EXPECT_EQ(js("String(document.querySelectorAll('.result-item').length)"), "1");
    EXPECT_EQ(js("document.querySelector('.result-title').textContent"), "第一話");
    EXPECT_EQ(js("document.querySelector('.result-path').textContent"), "小説/作品管理/作品/稿/第1稿/原稿");
    EXPECT_EQ(js("[...document.querySelectorAll('.result-snippet > *')].map((e) => e.tagName + ':' + e.textContent).join('|')"),
              "SPAN:前置き𩸽の|MARK:猫|SPAN:が鳴いた。");
    EXPECT_EQ(js("document.getElementById('count-line').textContent"), "1-1 件目");

    js("document.querySelector('.result-item').click(); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0], (std::pair<std::string, std::string>(s_guidToString(outline().getNode(first).m_data.m_nodeId), "猫")));
    EXPECT_EQ(js("String(document.querySelector('.result-item').classList.contains('is-active'))"), "true");

    // An empty nodeId is the page's mistake and is answered with the searchId.
    js("window.chrome.webview.postMessage(JSON.stringify({type: 'search:open-result', searchId: 's9', nodeId: ''})); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return js("JSON.stringify(window.__got.at(-1))").find("検索結果のnodeIdが空です。") != std::string::npos; }));
    EXPECT_EQ(json::parse(js("JSON.stringify(window.__got.at(-1))")).at("searchId"), "s9");
}

// 次へ sends offset 100 with the cursor the host returned for page 0; 前へ goes back with
// offset 0 and cursor 0. An answer for another search changes nothing.
TEST_F(KolvaSearchViewTest, PagesWithTheRememberedCursor)
{
    submit("all", "犬");
    ASSERT_TRUE(s_waitFor([&] { return status() == "検索結果を表示しています。"; })) << status();
    EXPECT_EQ(js("String(document.querySelectorAll('.result-item').length)"), "100");
    const uint64_t cursor = json::parse(js("JSON.stringify(window.__got.at(-1))")).at("nextAfterRowId").get<uint64_t>();
    ASSERT_GT(cursor, 0u);

    js("document.getElementById('next-page-button').click(); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return status() == "検索が完了しました。"; })) << status();
    json request = lastSent("search:request");
    EXPECT_EQ(request.at("offset"), 100);
    EXPECT_EQ(request.at("afterRowId"), cursor);
    EXPECT_EQ(request.at("cursor").at("afterRowId"), cursor);
    EXPECT_EQ(js("String(document.querySelectorAll('.result-item').length)"), "30");
    EXPECT_EQ(js("document.getElementById('count-line').textContent"), "101-130 件目");
    EXPECT_EQ(js("String(document.getElementById('next-page-button').hidden)"), "true");

    js("document.getElementById('prev-page-button').click(); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return status() == "検索結果を表示しています。"; })) << status();
    request = lastSent("search:request");
    EXPECT_EQ(request.at("offset"), 0);
    EXPECT_EQ(request.at("afterRowId"), 0);

    ASSERT_TRUE(s_postToPageAndSettle(view, KolvaWebViewBase::toWebMessageString({{"type", "search:results"}, {"searchId", "another"},
                                                                                 {"results", json::array()}, {"exhausted", true},
                                                                                 {"nextAfterRowId", 0}})));
    EXPECT_EQ(js("String(document.querySelectorAll('.result-item').length)"), "100");
    EXPECT_EQ(status(), "検索結果を表示しています。");
}

TEST_F(KolvaSearchViewTest, CancelIsAcknowledgedAndFailuresReachTheStatusLine)
{
    js("window.chrome.webview.postMessage(JSON.stringify({type: 'search:cancel', searchId: 'idle'})); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return js("window.__got.length ? window.__got.at(-1).type : ''") == "search:cancelled"; }));
    EXPECT_EQ(js("window.__got.at(-1).searchId"), "idle");

    // No current node (no main pane): a work search names what is missing.
    submit("work", "猫");
    ASSERT_TRUE(s_waitFor([&] { return status() == "現在ノードを取得できません。"; })) << status();
    EXPECT_EQ(js("String(document.getElementById('status-line').classList.contains('is-error'))"), "true");

    // Mode written with a capital letter; malformed text without a searchId.
    js("window.chrome.webview.postMessage(JSON.stringify({type: 'search:request', searchId: 'm', mode: 'Body', query: 'x'})); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return js("window.__got.at(-1).text") == "検索方式が不正です。"; }));
    js("window.chrome.webview.postMessage('not json'); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return js("String(window.__got.at(-1).searchId)") == "undefined"; }));
    EXPECT_EQ(js("window.__got.at(-1).type"), "search:error");
}

// A search started elsewhere fills the query and switches to the body mode, but does not
// search; the scope follows the main pane's node (none here: "all").
TEST_F(KolvaSearchViewTest, FocusQueryPreparesTheFormWithoutSearching)
{
    js("const m = document.getElementById('mode-select'); m.value = 'charCount'; m.dispatchEvent(new Event('change')); 'ok'");
    const size_t before = sent.size();
    view->focusQuery("鳴いた\n猫");
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('query-input').value") == "鳴いた 猫"; }));
    EXPECT_EQ(js("document.getElementById('mode-select').value"), "body");
    EXPECT_EQ(js("document.getElementById('scope-select').value"), "all");
    EXPECT_EQ(js("String(document.getElementById('query-input').hidden)"), "false");
    EXPECT_EQ(status(), "検索できます。");
    // A search would have gone as the form was filled: what the page sent so far has arrived.
    ASSERT_TRUE(s_pageRoundTrip(view->webView()->page()));
    for (size_t i = before; i < sent.size(); ++i)
        EXPECT_NE(sent[i].value("type", ""), "search:request");
}

} // namespace
