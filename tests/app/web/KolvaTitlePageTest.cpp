// The title page in the real browser engine inside a real title strip: what the page sends
// for typing, keys, the composition guard, host pastes and the completion list, and the
// heights it reports.
#include "KolvaApp.h"
#include "app/KolvaWebTestSupport.h"
#include "views/title/KolvaTitleEditView.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kNode = "0a1b2c3d-0000-4000-8000-0000000000a1";

GUID s_node()
{
    return s_guidFromString(kNode);
}

class KolvaTitlePageTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        m_app = KolvaApp::create();
        m_window = std::make_unique<QWidget>();
        m_window->resize(700, 400);
        m_window->show();
    }
    void TearDown() override
    {
        m_strip.reset();
        m_window.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    void start(KolvaTitleEditSurfaceRole role, const std::string& title, bool editable)
    {
        m_strip = KolvaTitleEditView::createInstance(m_app.get(), role, m_window.get());
        m_strip->setGeometry(0, 0, 700, KolvaTitleEditView::kInitialHeight);
        m_strip->setHeightChangedHandler([this] { m_strip->resize(700, m_strip->titleHeight()); });
        m_strip->setSubmitHandler([this] { ++m_submits; });
        m_strip->setCancelHandler([this] { ++m_cancels; });
        QObject::connect(m_strip.get(), &KolvaWebViewBase::webMessageReceived, m_strip.get(),
                         [this](const QString& text) { m_messages.push_back(text.toStdString()); });
        m_strip->openNode(s_node(), title, editable);
        ASSERT_TRUE(s_waitFor([&] { return m_strip->isPageReady(); }));
        ASSERT_TRUE(s_waitFor([&] { return !heights().empty(); }));
    }

    QVariant js(const std::string& script) { return s_runJavaScript(m_strip->webView()->page(), QString::fromStdString(script)); }
    std::string docText() { return js("window.kolvaTitleView.state.doc.toString()").toString().toStdString(); }
    // Sends a message and waits until the page handled it (messages arrive in order).
    void sendAndSettle(const std::string& text)
    {
        ASSERT_TRUE(m_strip->postWebMessage(text));
        const std::string marker = "settled:" + std::to_string(++m_marker);
        js("window.chrome.webview.addEventListener('message', function once(e) {"
           " window.chrome.webview.removeEventListener('message', once);"
           " window.chrome.webview.postMessage('" + marker + "'); }); ''");
        ASSERT_TRUE(m_strip->postWebMessage("noop"));
        ASSERT_TRUE(s_waitFor([&] { return std::find(m_messages.begin(), m_messages.end(), marker) != m_messages.end(); }));
    }
    std::vector<nlohmann::json> ofType(const std::string& type) const
    {
        std::vector<nlohmann::json> out;
        for (const std::string& m : m_messages) {
            if (m.empty() || m.front() != '{')
                continue;
            const nlohmann::json message = nlohmann::json::parse(m);
            if (message.value("type", "") == type)
                out.push_back(message);
        }
        return out;
    }
    std::vector<int> heights() const
    {
        std::vector<int> out;
        for (const nlohmann::json& m : ofType("title:height"))
            out.push_back(m.at("height").get<int>());
        return out;
    }
    size_t count(const std::string& plain) const { return std::count(m_messages.begin(), m_messages.end(), plain); }
    // A key as the page's editor gets it from the keyboard.
    void key(const char* keyName, const char* code, bool ctrl = false, bool shift = false)
    {
        js(std::string("window.kolvaTitleView.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: '") + keyName +
           "', code: '" + code + "', ctrlKey: " + (ctrl ? "true" : "false") + ", shiftKey: " + (shift ? "true" : "false") +
           ", bubbles: true, cancelable: true})); 1");
        ASSERT_TRUE(s_pageRoundTrip(page()));
    }
    QWebEnginePage* page() { return m_strip->webView()->page(); }
    // The height the strip was given has reached the page, and the frames after it, in which
    // the page measures and reports, have been drawn: a report it caused has come.
    void settleHeight()
    {
        ASSERT_TRUE(s_waitFor([&] { return js("window.innerHeight").toInt() == m_strip->webView()->height(); }));
        ASSERT_TRUE(s_pageFramesPassed(page()));
    }
    // The page may report a height before its role or text is laid out, and a busy machine
    // delays the later report: wait for the height meant, then make sure it stays.
    bool settlesAt(int height)
    {
        if (!s_waitFor([&] { return !heights().empty() && heights().back() == height; }))
            return false;
        settleHeight();
        return heights().back() == height;
    }

    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<KolvaTitleEditView> m_strip;
    std::vector<std::string> m_messages;
    int m_submits = 0;
    int m_cancels = 0;
    int m_marker = 0;
};

} // namespace

TEST_F(KolvaTitlePageTest, KeysBecomeMessagesAndEnterRightAfterACompositionConfirmsIt)
{
    start(KolvaTitleEditSurfaceRole::Main, "題\t名", true);
    // The host text arrives without its control character and is not reported as an edit.
    EXPECT_EQ(docText(), "題名");
    EXPECT_TRUE(ofType("title:changed").empty());
    EXPECT_TRUE(settlesAt(42)) << heights().back();

    // Enter confirming an IME conversion (within 120 ms of its end) submits nothing. On a busy
    // machine the page's thread may stall between the two events for longer than that: such a
    // try says nothing and is made again.
    int submitted = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const double gapMs =
            js("(() => { const start = performance.now();"
               "window.kolvaTitleView.contentDOM.dispatchEvent(new CompositionEvent('compositionend', {data: '名', bubbles: true}));"
               "window.kolvaTitleView.contentDOM.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', bubbles: true, cancelable: true}));"
               "return performance.now() - start; })()")
                .toDouble();
        // What the page sent before this marker has arrived once the marker has.
        const std::string marker = "settled:" + std::to_string(++m_marker);
        js("window.chrome.webview.postMessage('" + marker + "'); 1");
        ASSERT_TRUE(s_waitFor([&] { return count(marker) == 1; }));
        if (gapMs < 120) {
            EXPECT_EQ(m_submits, submitted);
            break;
        }
        submitted = m_submits;
    }
    // Later (the guard's 120 ms of the page's clock have passed), Enter submits and leaves no
    // line break; Escape cancels.
    ASSERT_TRUE(s_pageTimersPassed(page(), 200, 1));
    key("Enter", "Enter");
    ASSERT_TRUE(s_waitFor([&] { return m_submits == submitted + 1; }));
    EXPECT_EQ(ofType("title:submit").back().at("nodeId"), kNode);
    key("Escape", "Escape");
    ASSERT_TRUE(s_waitFor([&] { return m_cancels == 1; }));
    key("Tab", "Tab");
    key("Tab", "Tab", false, true);
    key("Tab", "Tab", true);
    ASSERT_TRUE(s_waitFor([&] { return count("move-next") == 2 && count("move-prev") == 1; }));
    // Ctrl+Enter of the default keymap would break the line: the page keeps one line.
    js("window.kolvaTitleView.dispatch({changes: {from: 1, insert: '\\n'}, userEvent: 'input'}); 1");
    ASSERT_TRUE(s_waitFor([&] { return !ofType("title:changed").empty(); }));
    EXPECT_EQ(docText(), "題名");
    EXPECT_EQ(docText().find('\n'), std::string::npos);
}

TEST_F(KolvaTitlePageTest, AHostPasteLosesItsLineBreakAndIsReportedOnce)
{
    start(KolvaTitleEditSurfaceRole::Side, "", true);
    // The page reports an edit as it makes it: the settle's marker came after every report.
    sendAndSettle(R"({"type":"title:paste","text":"a\nb"})");
    const std::vector<nlohmann::json> changes = ofType("title:changed");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("title"), "ab");
    EXPECT_EQ(changes[0].at("nodeId"), kNode);
    EXPECT_EQ(docText(), "ab");

    // A read-only strip takes no paste and no typing.
    sendAndSettle(nlohmann::json{{"type", "title:open"}, {"nodeId", kNode}, {"title", "固定"}, {"editable", false}}.dump());
    sendAndSettle(R"({"type":"title:paste","text":"x"})");
    js("window.kolvaTitleView.contentDOM.dispatchEvent(new InputEvent('beforeinput', {inputType: 'insertText', data: 'y', bubbles: true, cancelable: true})); 1");
    ASSERT_TRUE(s_pageRoundTrip(page()));
    EXPECT_EQ(docText(), "固定");
    EXPECT_EQ(ofType("title:changed").size(), 1u);
}

TEST_F(KolvaTitlePageTest, TheCompletionListRaisesTheHeightWithinItsLimitAndEnterInsertsFromIt)
{
    start(KolvaTitleEditSurfaceRole::Main, "", true);
    nlohmann::json entries = nlohmann::json::array();
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "語" + std::to_string(i) + ",メモ,ご" + std::to_string(i) + "\n";
    sendAndSettle("set-dictionaries-json:" + nlohmann::json{{"dictionaries", {{{"source", "作品辞書"}, {"text", text}}}}}.dump());
    EXPECT_TRUE(settlesAt(42)) << heights().back();

    js("window.kolvaTitleView.focus(); 1");
    key(" ", "Space", true);
    ASSERT_TRUE(s_waitFor([&] { return heights().back() > 180; }));
    settleHeight();
    EXPECT_LE(heights().back(), 320);
    const std::vector<int> reported = heights();
    EXPECT_LE(*std::max_element(reported.begin(), reported.end()), 320);

    // Enter with the list open takes the first entry and does not submit (the list takes a
    // choice only after a short interaction delay from its opening).
    ASSERT_TRUE(s_pageTimersPassed(page(), 200, 1));
    key("Enter", "Enter");
    EXPECT_EQ(m_submits, 0);
    EXPECT_EQ(docText(), "語0");
    ASSERT_TRUE(s_waitFor([&] { return heights().back() == 42; }));
    EXPECT_EQ(ofType("title:changed").back().at("title"), "語0");
}

TEST_F(KolvaTitlePageTest, TheAddressStripOnlyMovesTheFocus)
{
    start(KolvaTitleEditSurfaceRole::Address, "https://example.com/a", false);
    EXPECT_TRUE(settlesAt(30)) << heights().back();
    key("Enter", "Enter");
    key("Escape", "Escape");
    key("f", "KeyF", true, true);
    key("Tab", "Tab");
    ASSERT_TRUE(s_waitFor([&] { return count("move-next") == 1; }));
    EXPECT_EQ(m_submits, 0);
    EXPECT_EQ(m_cancels, 0);
    EXPECT_TRUE(ofType("title:open-search").empty());
    EXPECT_EQ(docText(), "https://example.com/a");
}
