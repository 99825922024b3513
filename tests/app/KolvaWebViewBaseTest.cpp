// The web-view base in the real browser engine: what its private origin serves, the
// message bridge both ways, navigation that would leave the origin, and hot keys.
#include "KolvaApp.h"
#include "KolvaWebTestSupport.h"
#include "webview/KolvaWebViewBase.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <memory>

namespace {

// A page view over the modal page's files that records every message of its page.
class KolvaTestPageView : public KolvaWebViewBase {
public:
    KolvaTestPageView(KolvaApp* app, QWidget* parent, std::string host)
        : KolvaWebViewBase(app, parent, std::move(host), "modal")
    {
    }

    bool received(const std::string& text) const
    {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    std::vector<std::string> messages;

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        messages.push_back(text);
        if (text == R"({"type":"ready"})" && !isPageReady())
            reportReady();
    }
};

class KolvaWebViewBaseTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        m_app = KolvaApp::create();
        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 600);
        m_view = new KolvaTestPageView(m_app.get(), m_window.get(), "test-page");
        m_view->setGeometry(0, 0, 800, 600);
        m_window->show();
        m_view->setupWebView();
        ASSERT_TRUE(s_waitFor([&] { return m_view->isPageReady(); }));
    }

    void TearDown() override
    {
        m_window.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    QWebEnginePage* page() { return m_view->webView()->page(); }

    // Loads a URL in the view's page; whether the page loaded.
    bool load(const QString& url)
    {
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        page()->load(QUrl(url));
        if (!s_waitFor([&] { return !finished.isEmpty(); }))
            return false;
        return finished.takeFirst().at(0).toBool();
    }

    QString currentUrl() { return page()->url().toString(); }

    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<QWidget> m_window;
    KolvaTestPageView* m_view = nullptr;
};

TEST_F(KolvaWebViewBaseTest, ServesExactlyItsThreeUris)
{
    EXPECT_EQ(m_view->hostUrl(), "sorvandel://test-page");
    struct Case {
        const char* path;
        bool served;
    };
    const Case cases[] = {
        {"/index.html", true},
        {"/main.js", true},
        {"/style.css", true},
        {"/index.html?x=1", false},
        {"/main.js?v=2", false},
        {"/Main.js", false},
        {"/INDEX.HTML", false},
        {"/style.CSS", false},
        {"/", false},
        {"/favicon.ico", false},
        {"/modal/index.html", false},
        {"/bridge.js", false},
        {"/index.html/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load(QStringLiteral("sorvandel://test-page") + QString::fromLatin1(c.path)), c.served) << c.path;
}

TEST_F(KolvaWebViewBaseTest, MessagesTravelBothWays)
{
    s_runJavaScript(page(), "window.chrome.webview.addEventListener('message',"
                            " (e) => window.chrome.webview.postMessage('echo:' + e.data));");
    ASSERT_TRUE(m_view->postWebMessage("ping 日本語"));
    EXPECT_TRUE(s_waitFor([&] { return m_view->received("echo:ping 日本語"); }));

    ASSERT_TRUE(m_view->_postWebJsonMessage({{"type", "x"}, {"n", 1}}));
    EXPECT_TRUE(s_waitFor([&] { return m_view->received(R"(echo:{"n":1,"type":"x"})"); }));

    // Objects are sent as their JSON text.
    s_runJavaScript(page(), "window.chrome.webview.postMessage({a: [1, 'b']});");
    EXPECT_TRUE(s_waitFor([&] { return m_view->received(R"({"a":[1,"b"]})"); }));
}

TEST_F(KolvaWebViewBaseTest, MessagesSentBeforeTheChannelIsUpArriveInOrder)
{
    // The modal page sends "ready" as its first act, before the channel can be up; the
    // bridge queued it, and the reload delivers a second one the same way.
    m_view->messages.clear();
    ASSERT_TRUE(load("sorvandel://test-page/index.html"));
    ASSERT_TRUE(s_waitFor([&] { return m_view->received(R"({"type":"ready"})"); }));
    EXPECT_EQ(m_view->messages.front(), R"({"type":"ready"})");
}

TEST_F(KolvaWebViewBaseTest, NavigationAwayFromTheOriginIsCancelled)
{
    const QString own = currentUrl();
    ASSERT_EQ(own, "sorvandel://test-page/index.html");

    std::vector<QString> refused;
    QObject::connect(m_view, &KolvaWebViewBase::navigationRefused, [&](const QUrl& url) { refused.push_back(url.scheme()); });
    // A document of another origin, whose script would speak to the view at once.
    page()->load(QUrl("data:text/html,<script>window.chrome && window.chrome.webview &&"
                      " window.chrome.webview.postMessage('from-data-url');"
                      " window.qt && new QWebChannel(qt.webChannelTransport, function (c) {"
                      " c.objects.kolvaHost.postMessage('from-data-url'); });</script>"));
    s_runJavaScript(page(), "location.href = 'sorvandel://another-view/index.html';");
    s_runJavaScript(page(), "location.href = 'https://example.com/';");
    const QVariant opened = s_runJavaScript(page(), "window.open('sorvandel://test-page/index.html') === null");
    // The view has refused the three documents: none of them ever loaded.
    ASSERT_TRUE(s_waitFor([&] { return refused.size() == 3; })) << refused.size();
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<QString>{"data", "https", "sorvandel"}));

    EXPECT_EQ(currentUrl(), own);
    EXPECT_FALSE(m_view->received("from-data-url"));
    EXPECT_EQ(opened.toBool(), true);
    EXPECT_TRUE(m_dialogs.openedUrls.empty()) << "only clicked links open outside";

    // The page is still the view's own and still talks.
    s_runJavaScript(page(), "window.chrome.webview.postMessage('still-here');");
    EXPECT_TRUE(s_waitFor([&] { return m_view->received("still-here"); }));
}

TEST_F(KolvaWebViewBaseTest, ClickedWebAndMailLinksOpenOutsideOnly)
{
    const char* hrefs[] = {"https://example.com/page?q=1", "mailto:someone@example.com", "file:///etc/passwd",
                           "sorvandel://another-view/index.html", "http://example.org/"};
    s_runJavaScript(page(), R"(
        document.body.replaceChildren();
        for (const href of ['https://example.com/page?q=1', 'mailto:someone@example.com', 'file:///etc/passwd',
                            'sorvandel://another-view/index.html', 'http://example.org/']) {
            const a = document.createElement('a');
            a.href = href;
            a.textContent = 'link';
            a.style.display = 'block';
            a.style.height = '40px';
            document.body.append(a);
        })");
    // What the view decided on, in its order. The engine itself refuses a file address from the
    // page, and a mailto link that a script clicks, without asking the view.
    std::vector<std::string> refused;
    QObject::connect(m_view, &KolvaWebViewBase::navigationRefused,
                     [&](const QUrl& url) { refused.push_back(url.toString().toStdString()); });
    const auto decided = [&](const std::string& href) { return std::find(refused.begin(), refused.end(), href) != refused.end(); };

    // A script clicking a link is no user: nothing opens.
    s_runJavaScript(page(), "for (const a of document.querySelectorAll('a')) a.click();");
    ASSERT_TRUE(s_waitFor([&] { return decided(hrefs[0]) && decided(hrefs[3]) && decided(hrefs[4]); }));
    EXPECT_TRUE(m_dialogs.openedUrls.empty());

    refused.clear();
    QWidget* input = m_view->webView()->focusProxy();
    for (int i = 0; i < 5; ++i) {
        const QVariant y = s_runJavaScript(
            page(), QStringLiteral("(() => { const r = document.querySelectorAll('a')[%1].getBoundingClientRect();"
                                   " return Math.round(r.top + r.height / 2); })()")
                        .arg(i));
        QTest::mouseClick(input, Qt::LeftButton, Qt::NoModifier, QPoint(10, y.toInt()));
        if (i != 2) {
            EXPECT_TRUE(s_waitFor([&] { return decided(hrefs[i]); })) << hrefs[i];
        }
        EXPECT_EQ(currentUrl(), "sorvandel://test-page/index.html") << hrefs[i];
    }
    ASSERT_TRUE(s_settlePage(m_view));
    EXPECT_FALSE(decided(hrefs[2])) << "a file address reached the view";
    EXPECT_EQ(m_dialogs.openedUrls, (std::vector<std::string>{"https://example.com/page?q=1",
                                                              "mailto:someone@example.com", "http://example.org/"}));
}

TEST_F(KolvaWebViewBaseTest, ThePagesRunInJapaneseWhateverTheDesktopsLanguage)
{
    // The engine's own controls (a date input's year-month-day order) follow its locale.
    EXPECT_EQ(s_runJavaScript(page(), "navigator.language").toString().left(2), "ja");
    EXPECT_EQ(s_runJavaScript(page(), "new Intl.DateTimeFormat().resolvedOptions().locale").toString().left(2), "ja");
    EXPECT_EQ(s_runJavaScript(page(), "new Date(2026, 11, 3).toLocaleDateString()").toString(), "2026/12/3");
}

TEST_F(KolvaWebViewBaseTest, HotKeysAreRepostedAndKeptFromThePage)
{
    std::vector<KolvaHotKeyCommand> commands;
    QObject::connect(m_app.get(), &KolvaApp::hotKeyCommand,
                     [&](KolvaHotKeyCommand command) { commands.push_back(command); });
    QWidget* input = m_view->webView()->focusProxy();
    ASSERT_NE(input, nullptr);

    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool hotKey;
        KolvaHotKeyCommand command;
    };
    const Case cases[] = {
        {Qt::Key_F1, Qt::NoModifier, true, KolvaHotKeyCommand::ShowConsultation},
        {Qt::Key_F4, Qt::NoModifier, true, KolvaHotKeyCommand::ShowMetrics},
        {Qt::Key_PageUp, Qt::ControlModifier, true, KolvaHotKeyCommand::PreviousSideTab},
        {Qt::Key_PageDown, Qt::ControlModifier, true, KolvaHotKeyCommand::NextSideTab},
        {Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier, true, KolvaHotKeyCommand::FocusOutlineTree},
        {Qt::Key_F4, Qt::AltModifier, false, {}},
        {Qt::Key_F1, Qt::AltModifier, false, {}},
        {Qt::Key_F1, Qt::ShiftModifier, false, {}},
        {Qt::Key_F4, Qt::ControlModifier, false, {}},
        {Qt::Key_PageDown, Qt::ControlModifier | Qt::ShiftModifier, false, {}},
        {Qt::Key_E, Qt::ControlModifier, false, {}},
    };
    s_runJavaScript(page(), "window.seenKeys = []; window.addEventListener('keydown', (e) => seenKeys.push(e.key), true);");
    for (const Case& c : cases) {
        commands.clear();
        QTest::keyClick(input, c.key, c.modifiers);
        // A hot key is posted to the program's own queue as the key arrives: handled here.
        ASSERT_TRUE(s_postedEventsDelivered());
        if (c.hotKey) {
            ASSERT_EQ(commands.size(), 1u) << c.key;
            EXPECT_EQ(commands.front(), c.command);
        } else {
            EXPECT_TRUE(commands.empty()) << c.key;
        }
    }
    // The page saw every key but the hot keys.
    QTest::keyClick(input, Qt::Key_X);
    EXPECT_TRUE(s_waitFor([&] { return s_runJavaScript(page(), "seenKeys.includes('x')").toBool(); }));
    EXPECT_EQ(s_runJavaScript(page(), "seenKeys.filter((k) => k === 'F1' || k === 'F4' || k === 'PageUp').length").toInt(), 4)
        << s_runJavaScript(page(), "seenKeys.join(',')").toString().toStdString();
}

TEST_F(KolvaWebViewBaseTest, ReadJsonStringAcceptsOnlyStringMembers)
{
    EXPECT_EQ(KolvaWebViewBase::readJsonString({{"path", "/x"}}, "path"), "/x");
    for (const nlohmann::json& bad : {nlohmann::json{{"path", 3}}, nlohmann::json{{"other", "x"}},
                                      nlohmann::json::array({"path"}), nlohmann::json("path")}) {
        try {
            KolvaWebViewBase::readJsonString(bad, "path");
            ADD_FAILURE() << bad.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid launcher message.");
        }
    }
    EXPECT_EQ(KolvaWebViewBase::toWebMessageString({{"text", "日本"}, {"n", 1}}), R"({"n":1,"text":"日本"})");
    EXPECT_THROW(KolvaWebViewBase::toWebMessageString({{"text", std::string("\xff")}}), nlohmann::json::exception);
}

// The engine leaves the bridge out of a page's document (here: the page's own scripts are
// taken away as it asks for its document): the page, which could never announce itself, is
// loaded again in a page of its own and becomes ready. One that keeps coming without it is
// given up after a few loads, so the start-up gate never waits for it.
class KolvaWebViewBaseBridgeTest : public KolvaWebViewBaseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KolvaWebViewBaseBridgeTest, APageThatCameWithoutItsBridgeIsLoadedAgain)
{
    const bool everyTime = GetParam();
    int loads = 0;
    KolvaWebViewBase::s_setPageRequestHookForTesting([&](KolvaWebViewBase& view, const QString& url) {
        if (view.host() != "bridgeless" || !url.endsWith("/index.html"))
            return;
        if (++loads == 1 || everyTime)
            view.webView()->page()->scripts().clear();
    });
    struct Restore {
        ~Restore() { KolvaWebViewBase::s_setPageRequestHookForTesting(nullptr); }
    } restore;
    auto* view = new KolvaTestPageView(m_app.get(), m_window.get(), "bridgeless");
    view->setupWebView();
    if (!everyTime) {
        EXPECT_TRUE(s_waitFor([&] { return view->isPageReady(); })) << "the page never announced itself";
        EXPECT_EQ(loads, 2);
        EXPECT_FALSE(view->isPageStopped());
        return;
    }
    ASSERT_TRUE(s_waitFor([&] { return view->isPageStopped(); })) << "the page was never given up";
    EXPECT_EQ(loads, KolvaWebViewBase::kEndsBeforeReadyLimit);
    EXPECT_FALSE(view->isPageReady());
}

INSTANTIATE_TEST_SUITE_P(OnceOrEveryTime, KolvaWebViewBaseBridgeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "EveryTime" : "Once"; });

// The renderer limit joins the user's own switches; a limit the user gives stays theirs.
TEST(KolvaWebViewBaseFlags, TheRendererLimitIsAddedOnce)
{
    const std::string limit = "--renderer-process-limit=" + std::to_string(KolvaWebViewBase::kRendererProcessLimit);
    const struct {
        std::string given, expected;
    } cases[] = {
        {"", limit},
        {"--no-sandbox --disable-gpu", "--no-sandbox --disable-gpu " + limit},
        {"--no-sandbox --renderer-process-limit=9", "--no-sandbox --renderer-process-limit=9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KolvaWebViewBase::s_chromiumFlagsWithRendererLimit(c.given), c.expected) << c.given;
}

} // namespace
