// The vertical-writing preview page in the real browser engine: lines, ruby found as the
// count finds it, runs set across the line or upright, paired marks, and the empty title.
#include "KolvaApp.h"
#include "app/KolvaWebTestSupport.h"
#include "webview/KolvaWebViewBase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <string>

namespace {

// Minimal host for the "vertical-preview" page: it passes both names to the base class and does
// nothing with page messages except the "ready" handshake.
class KolvaPreviewPageHost : public KolvaWebViewBase {
public:
    KolvaPreviewPageHost(KolvaApp* app, QWidget* parent)
        : KolvaWebViewBase(app, parent, "vertical-preview-test", "vertical-preview")
    {
    }

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        // The isPageReady guard reports readiness once, so a repeated "ready" does nothing; all
        // other page messages are ignored.
        if (text == "ready" && !isPageReady())
            reportReady();
    }
};

class KolvaVerticalPreviewPageTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        m_app = KolvaApp::create();
        m_window = std::make_unique<QWidget>();
        m_window->resize(700, 500);
        m_host = new KolvaPreviewPageHost(m_app.get(), m_window.get());
        m_host->setGeometry(0, 0, 700, 500);
        m_window->show();
        m_host->setupWebView();
        // ASSERT stops the test here if the page never reports ready, so no later step runs
        // against a page that has not loaded.
        ASSERT_TRUE(s_waitFor([&] { return m_host->isPageReady(); }));
    }

    void TearDown() override
    {
        // The window goes first and takes the host with it as its Qt child. The app is still alive
        // while the host, which was built with m_app.get(), is destroyed.
        m_window.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    // Scripts wrap their values in String(...) so every check compares text; the result is
    // converted from the page's value to std::string.
    std::string js(const std::string& script)
    {
        return s_runJavaScript(m_host->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }

    // charCount is fixed at 12345, which the header check expects to read as "12,345文字". The wait
    // ends once the content section is not hidden.
    void update(const std::string& title, const std::string& body, int currentLine)
    {
        ASSERT_TRUE(m_host->_postWebJsonMessage(
            {{"type", "vertical-preview:update"}, {"title", title}, {"body", body}, {"charCount", 12345}, {"currentLine", currentLine}}));
        ASSERT_TRUE(s_waitFor([&] { return js("String(!document.getElementById('vertical-preview-content').hidden)") == "true"; }));
    }

    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<QWidget> m_window;
    // Not owned here: it lives as a child of m_window and goes when the window is reset.
    KolvaPreviewPageHost* m_host = nullptr;
};

TEST_F(KolvaVerticalPreviewPageTest, SetsRunsRubyAndMarksTheWayTheOutputPrintsThem)
{
    // Before any update the page shows its status text instead of content.
    EXPECT_EQ(js("document.getElementById('vertical-preview-status').textContent"), "縦書きプレビューは未取得です。");
    // The body mixes digit runs, a tag written as text, "!?" and "!!", a CRLF followed by an empty
    // line, and four ruby forms.
    update("", "第12話は2024年、v1.2と<b>x</b>だ!?\r\n\n漢字《かんじ》と人々《ひとびと》と｜《かな》と𩸽《ほっけ》\n三行目!!", 0);
    EXPECT_EQ(js("document.querySelector('.vertical-preview-title').textContent"), "縦書きプレビュー");
    EXPECT_EQ(js("document.querySelector('.vertical-preview-header').textContent"), "12,345文字");
    // Runs set across the line: the two digits, each ASCII letter of the literal tag, and "!!".
    // Longer runs such as "2024" and "v1.2" are set upright instead, as the next check shows.
    EXPECT_EQ(js("[...document.querySelectorAll('.vertical-preview-tcy')].map((e) => e.textContent).join(',')"), "12,b,x,b,!!");
    EXPECT_EQ(js("[...document.querySelectorAll('.vertical-preview-upright-sequence')].map((e) => e.textContent).join(',')"),
              "2024,v1.2");
    // The tag in the body stays text and never becomes an element.
    EXPECT_EQ(js("String(document.querySelectorAll('.vertical-preview-body b').length)"), "0");
    // "!?" turns into the single paired mark ⁉.
    EXPECT_EQ(js("document.querySelector('[data-line=\"1\"]').textContent"), "第12話は2024年、v1.2と<b>x</b>だ⁉");
    // currentLine 0 highlights line 1; the empty line keeps its height.
    EXPECT_EQ(js("[...document.querySelectorAll('.vertical-preview-current-line')].map((e) => e.dataset.line).join(',')"), "1");
    EXPECT_EQ(js("document.querySelector('[data-line=\"2\"]').textContent"), "\u200b");
    EXPECT_EQ(js("[...document.querySelectorAll('.vertical-preview-body ruby')].map((e) => e.textContent).join(',')"), "漢字かんじ");
    EXPECT_EQ(js("document.querySelector('[data-line=\"3\"]').textContent"), "漢字かんじと人々《ひとびと》と《かな》と𩸽《ほっけ》");

    update("題", "一\n二", 9);
    EXPECT_EQ(js("document.querySelector('.vertical-preview-title').textContent"), "題");
    EXPECT_EQ(js("String(document.querySelectorAll('.vertical-preview-current-line').length)"), "0");

    // An empty message puts its text in the status and hides the content.
    ASSERT_TRUE(m_host->_postWebJsonMessage({{"type", "vertical-preview:empty"}, {"message", "ノードが選択されていません。"}}));
    ASSERT_TRUE(s_waitFor([&] { return js("document.getElementById('vertical-preview-status').textContent") == "ノードが選択されていません。"; }));
    EXPECT_EQ(js("String(document.getElementById('vertical-preview-content').hidden)"), "true");
}

// A long text: only the lines near the view are laid out, the current line is centred,
// and scrolling lays out what comes into view and lets go of what is far behind.
TEST_F(KolvaVerticalPreviewPageTest, LaysOutOnlyTheLinesNearTheViewAndFollowsTheScroll)
{
    std::string body;
    for (int line = 1; line <= 4000; ++line)
        body += "行" + std::to_string(line) + "\u3000吾輩は猫である。名前はまだ無い。どこで生れたか頓と見当がつかぬ。\n";
    update("長文", body, 2000);

    // A line counts as shown when it overlaps the scroll box horizontally; a line not laid out
    // (null) counts as not shown.
    const std::string inView = "((e) => { if (!e) return false; const s = document.querySelector('.vertical-preview-scroll')"
                               ".getBoundingClientRect(); const r = e.getBoundingClientRect();"
                               " return r.right > s.left && r.left < s.right; })";
    auto shows = [&](int line) {
        return js("String(" + inView + "(document.querySelector('[data-line=\"" + std::to_string(line) + "\"]')))") == "true";
    };
    auto laidOut = [&](int line) { return js("String(Boolean(document.querySelector('[data-line=\"" + std::to_string(line) + "\"]')))") == "true"; };
    const std::string everyLineRight = "String([...document.querySelectorAll('.vertical-preview-source-line')].every((e) =>"
                                       " e.dataset.line === '4001' ? e.textContent === '\u200b' : e.textContent.startsWith('行' + e.dataset.line + '\u3000')))";

    ASSERT_TRUE(s_waitFor([&] { return shows(2000); }));
    EXPECT_EQ(js("document.querySelector('.vertical-preview-current-line').dataset.line"), "2000");
    // The current line's centre must lie within a quarter of the box width of the box's centre.
    EXPECT_EQ(js("(() => { const s = document.querySelector('.vertical-preview-scroll').getBoundingClientRect();"
                 " const r = document.querySelector('.vertical-preview-current-line').getBoundingClientRect();"
                 " return String(Math.abs((r.left + r.right) / 2 - (s.left + s.right) / 2) < s.width / 4); })()"),
              "true");
    const int laidOutLines = std::stoi(js("String(document.querySelectorAll('.vertical-preview-source-line').length)"));
    // With 4000 lines, a count between 20 and 1000 shows that only part of the text is laid out.
    EXPECT_GT(laidOutLines, 20);
    EXPECT_LT(laidOutLines, 1000);
    EXPECT_EQ(js(everyLineRight), "true");

    // To the end of the text (the far left) and back to its start (the far right).
    js("document.querySelector('.vertical-preview-scroll').scrollLeft = -1e9; 1");
    ASSERT_TRUE(s_waitFor([&] { return shows(4000); }));
    EXPECT_FALSE(laidOut(2000));
    js("document.querySelector('.vertical-preview-scroll').scrollLeft = 1e9; 1");
    ASSERT_TRUE(s_waitFor([&] { return shows(1); }));
    // At the far right the title is in view as well.
    EXPECT_EQ(js("String(" + inView + "(document.querySelector('.vertical-preview-title')))"), "true");
    EXPECT_FALSE(laidOut(4000));
    EXPECT_EQ(js(everyLineRight), "true");
}

} // namespace
