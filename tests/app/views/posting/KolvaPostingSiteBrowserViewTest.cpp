// The posting-site browser pane in the real browser engine, against a small web server on
// 127.0.0.1: its own folder inside the vault, the strip following a redirect, no bridge and
// no reach into the program's own pages, one profile for two early requests, a fresh profile
// for the next vault, the hot keys, and the guide page redrawn on a theme change.
#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"
#include "views/posting/KolvaPostingSiteBrowserView.h"
#include "views/title/KolvaTitleEditView.h"
#include "webview/KolvaWebViewBase.h"
#include "KolvaThemePalette.h"

#include <QKeyEvent>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Answers GET /page/<n> with a page, /redirect with a 302 to /final, anything else 404.
class TinyWebServer : public QTcpServer {
public:
    TinyWebServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                const auto answer = [this, socket] {
                    // Answer once the whole request head is in.
                    socket->setProperty("head", socket->property("head").toByteArray() + socket->readAll());
                    const QByteArray request = socket->property("head").toByteArray();
                    if (!request.contains("\r\n\r\n") || socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    const QByteArray path = request.split(' ').value(1);
                    requested.push_back(path.toStdString());
                    QByteArray response;
                    if (path == "/redirect") {
                        response = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    } else if (path.startsWith("/page") || path == "/final") {
                        const QByteArray body = "<!doctype html><html><body><p id=p>" + path +
                                                "</p><input id=i autofocus></body></html>";
                        response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    } else {
                        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    }
                    socket->write(response);
                    socket->disconnectFromHost();
                };
                connect(socket, &QTcpSocket::readyRead, socket, answer);
                // What arrived before the connection was taken gets no readyRead of its own.
                if (socket->bytesAvailable() > 0)
                    answer();
            }
        });
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(serverPort()) + path;
    }

    std::vector<std::string> requested;
};

// One of the program's own pages, with the bridge; ready when its page says so.
class KolvaOwnPageView : public KolvaWebViewBase {
public:
    KolvaOwnPageView(KolvaApp* app, QWidget* parent, std::string host)
        : KolvaWebViewBase(app, parent, std::move(host), "modal")
    {
    }

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        if (text == R"({"type":"ready"})" && !isPageReady())
            reportReady();
    }
};

class KolvaPostingSiteBrowserViewTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        // Made once the application exists: a socket made before it never hears of a
        // connection, and every load then waits on a server that does not answer.
        server = std::make_unique<TinyWebServer>();
        ASSERT_TRUE(server->isListening());
        window = std::make_unique<QWidget>();
        window->resize(900, 700);
        pane = KolvaPostingSiteBrowserView::createInstance(app.get(), window.get());
        pane->setGeometry(0, 0, 900, 700);
        pane->show();
        window->show();
    }
    void TearDown() override
    {
        pane.reset();
        window.reset();
        server.reset();
        KolvaWorkspaceTest::TearDown();
    }
    std::string js(const std::string& script)
    {
        return s_runJavaScript(pane->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    bool loaded(const std::string& path)
    {
        return s_waitFor(
            [&] {
            return pane->webView() && pane->webView()->url().path().toStdString() == path &&
                   js("document.readyState + (document.getElementById('p') || {}).textContent") == "complete" + path;
            });
    }
    std::filesystem::path folderOf(const std::filesystem::path& vault)
    {
        return vault / ".Sorvandel" / "webview-env" / "posting-site-browser";
    }

    std::unique_ptr<TinyWebServer> server;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<KolvaPostingSiteBrowserView> pane;
};

TEST_F(KolvaPostingSiteBrowserViewTest, OwnFolderNoBridgeAndTheStripFollowsRedirects)
{
    // The tab opens the browser; two requests before it exists: one profile, the last URL.
    pane->navigate("", 7);
    EXPECT_TRUE(pane->isCreatingWebView());
    EXPECT_EQ(pane->nodeIndex(), 7u);
    pane->navigate(server->url("/page/1"), KolvaPostingSiteBrowserView::kNoNode);
    pane->navigate(server->url("/page/9"), KolvaPostingSiteBrowserView::kNoNode);
    EXPECT_TRUE(pane->isCreatingWebView()) << "both requests came before the browser";
    EXPECT_EQ(pane->currentUrl(), server->url("/page/9"));
    ASSERT_TRUE(loaded("/page/9"));
    EXPECT_EQ(pane->profilesCreated(), 1u);
    EXPECT_EQ(pane->nodeIndex(), 7u);
    EXPECT_FALSE(pane->isShowingBlankGuide());
    EXPECT_EQ(std::count(server->requested.begin(), server->requested.end(), "/page/1"), 0)
        << "the replaced request is never loaded";
    pane->navigate(server->url("/redirect"), KolvaPostingSiteBrowserView::kNoNode);
    ASSERT_TRUE(loaded("/final")) << pane->webView()->url().toString().toStdString();
    EXPECT_EQ(pane->currentUrl(), server->url("/final")) << "the strip follows the redirect";
    ASSERT_TRUE(s_waitFor([&] { return pane->addressStrip()->title() == server->url("/final"); }));

    const std::filesystem::path folder = folderOf(vaultFolder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(pane->profile()->persistentStoragePath().toStdString(), folder.string());
    EXPECT_NE(pane->profile(), KolvaWebViewBase::s_profile()) << "never the program's own profile";

    EXPECT_EQ(js("typeof (window.chrome && window.chrome.webview)"), "undefined");
    EXPECT_EQ(js("typeof qt"), "undefined");
    js("window.__fetched = 'pending'; fetch('sorvandel://kobo/index.html').then(() => { window.__fetched = 'ok'; },"
       " () => { window.__fetched = 'failed'; }); ''");
    ASSERT_TRUE(s_waitFor([&] { return js("window.__fetched") != "pending"; }));
    EXPECT_EQ(js("window.__fetched"), "failed");

    // Only web addresses load: the page cannot leave for a file, data or the program's scheme.
    // A navigation the page starts has reached the browser once its script has returned (the
    // browser hears of it first); the browser blocks these, or loads its blank stand-in for
    // them, and the page is done loading again once that is over.
    for (const char* target : {"file:///etc/hostname", "sorvandel://kobo/index.html", "javascript:void(0)"}) {
        EXPECT_THROW(pane->navigate(target, KolvaPostingSiteBrowserView::kNoNode), std::runtime_error) << target;
        js(std::string("location.href = ") + nlohmann::json(target).dump() + "; ''");
    }
    ASSERT_TRUE(s_postedEventsDelivered());
    ASSERT_TRUE(s_waitFor([&] { return !pane->webView()->page()->isLoading(); }));
    const QString scheme = pane->webView()->url().scheme();
    EXPECT_TRUE(scheme == "http" || scheme == "about") << scheme.toStdString();
}

TEST_F(KolvaPostingSiteBrowserViewTest, GuideThemeHotKeysAndTheNextVault)
{
    // The tab without a URL shows the guide with an empty strip.
    pane->navigate("", KolvaPostingSiteBrowserView::kNoNode);
    ASSERT_TRUE(s_waitFor([&] { return pane->webView() && pane->isShowingBlankGuide(); }));
    ASSERT_TRUE(s_waitFor([&] { return js("(document.querySelector('.title') || {}).textContent || ''") == "投稿／公募ブラウザー"; }));
    EXPECT_EQ(pane->currentUrl(), "");
    const std::string lightBody = js("getComputedStyle(document.body).backgroundColor");
    app->adoptUiAppearance(app->fontPreset(), "", KolvaThemeKind::Kuro);
    pane->applyTheme();
    ASSERT_TRUE(s_waitFor([&] { return js("getComputedStyle(document.body).backgroundColor") != lightBody; }))
        << "the guide is drawn again in the new colours";

    pane->navigate(server->url("/page/2"), 3);
    ASSERT_TRUE(loaded("/page/2"));
    EXPECT_FALSE(pane->isShowingBlankGuide());
    js("window.__kept = 'yes'; window.__keys = []; document.addEventListener('keydown', (e) => window.__keys.push(e.key + (e.ctrlKey ? '+ctrl' : '') + (e.altKey ? '+alt' : ''))); ''");
    app->adoptUiAppearance(app->fontPreset(), "", KolvaThemeKind::Light);
    pane->applyTheme();
    // A reload would have started in the call or in what it posted (a load under way, the
    // page's state gone once it commits).
    ASSERT_TRUE(s_uiTimersPassed(0, 2));
    EXPECT_FALSE(pane->webView()->page()->isLoading()) << "a web page is left alone by a theme change";
    EXPECT_EQ(js("window.__kept"), "yes") << "a web page is left alone by a theme change";

    // Ctrl+Shift+E is the program's (its hot-key handler runs once); Alt+F4 and plain keys
    // reach the page.
    js("document.getElementById('i').focus(); ''");
    QSignalSpy commands(app.get(), &KolvaApp::hotKeyCommand);
    QWidget* proxy = pane->webView()->focusProxy() ? pane->webView()->focusProxy() : pane->webView();
    using Press = std::pair<Qt::Key, Qt::KeyboardModifiers>;
    for (auto [key, modifiers] : {Press{Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier},
                                  Press{Qt::Key_F4, Qt::AltModifier}, Press{Qt::Key_A, Qt::NoModifier}}) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, key == Qt::Key_A ? "a" : "");
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, key == Qt::Key_A ? "a" : "");
        QCoreApplication::sendEvent(proxy, &press);
        QCoreApplication::sendEvent(proxy, &release);
    }
    ASSERT_TRUE(s_waitFor([&] { return js("window.__keys.join(',')").find("a") != std::string::npos; }));
    const std::string keys = js("window.__keys.join(',')");
    EXPECT_EQ(keys.find("E+ctrl"), std::string::npos) << keys;
    EXPECT_EQ(keys.find("e+ctrl"), std::string::npos) << keys;
    EXPECT_NE(keys.find("F4+alt"), std::string::npos) << keys;
    ASSERT_TRUE(s_waitFor([&] { return commands.count() >= 1; })) << "the hot key reaches the program";
    // The page has had every key (the last one is in its list), and what the keys posted has
    // been delivered: a second run of the handler would have come by now.
    ASSERT_TRUE(s_postedEventsDelivered());
    ASSERT_EQ(commands.count(), 1);
    EXPECT_EQ(commands.at(0).at(0).value<KolvaHotKeyCommand>(), KolvaHotKeyCommand::FocusOutlineTree);

    // Closing the vault drops page and profile; the next vault gets its own folder.
    pane->closeWorkspace();
    EXPECT_EQ(pane->webView(), nullptr);
    EXPECT_EQ(pane->profile(), nullptr);
    EXPECT_EQ(pane->addressStrip()->title(), "");
    const std::filesystem::path other = root() / "other-vault";
    std::filesystem::create_directories(other);
    app->installSession(KolvaWorkspaceSession::open(other, KolvaApp::appTitle()));
    pane->navigate(server->url("/page/3"), KolvaPostingSiteBrowserView::kNoNode);
    ASSERT_TRUE(loaded("/page/3"));
    EXPECT_EQ(pane->profile()->persistentStoragePath().toStdString(), folderOf(other).string());
    EXPECT_EQ(pane->profilesCreated(), 2u);
}

TEST_F(KolvaPostingSiteBrowserViewTest, ClosingWhileCreatingIgnoresTheLateCompletion)
{
    pane->navigate(server->url("/page/1"), KolvaPostingSiteBrowserView::kNoNode);
    pane->closeWorkspace();
    // The creation the navigation set going on the next turns of the loop has come and gone.
    ASSERT_TRUE(s_uiTimersPassed(0, 3));
    EXPECT_EQ(pane->webView(), nullptr);
    EXPECT_EQ(pane->profilesCreated(), 0u);
    EXPECT_FALSE(pane->isCreatingWebView());
    app->installSession(nullptr);
    EXPECT_THROW(pane->navigate(server->url("/page/1"), KolvaPostingSiteBrowserView::kNoNode), std::runtime_error);
    EXPECT_FALSE(pane->isCreatingWebView()) << "a failed start leaves no attempt in flight";
}

// The program's own pages share a few renderer processes; the outside pages of the browser
// pane, in a profile of their own, never run in one of them, not even once the limit is
// reached, and own pages made after the pane still go to their own processes.
TEST_F(KolvaPostingSiteBrowserViewTest, OutsidePagesNeverShareARendererWithOwnPages)
{
    std::vector<std::unique_ptr<KolvaOwnPageView>> own;
    const auto addOwnPage = [&] {
        auto view = std::make_unique<KolvaOwnPageView>(app.get(), window.get(), "process-" + std::to_string(own.size()));
        view->setGeometry(0, 0, 200, 200);
        view->setupWebView();
        own.push_back(std::move(view));
    };
    const auto ownPids = [&] {
        std::set<qint64> pids;
        for (const auto& view : own)
            pids.insert(view->webView()->page()->renderProcessPid());
        return pids;
    };
    for (int i = 0; i < 6; ++i)
        addOwnPage();
    ASSERT_TRUE(s_waitFor([&] { return std::all_of(own.begin(), own.end(), [](const auto& v) { return v->isPageReady(); }); }));
    const std::set<qint64> before = ownPids();
    EXPECT_FALSE(before.count(0)) << "every own page has its renderer";
    EXPECT_LE(before.size(), static_cast<size_t>(KolvaWebViewBase::kRendererProcessLimit)) << "own pages share renderers";

    pane->navigate(server->url("/page/1"), KolvaPostingSiteBrowserView::kNoNode);
    ASSERT_TRUE(loaded("/page/1"));
    const qint64 outside = pane->webView()->page()->renderProcessPid();
    EXPECT_NE(outside, 0);
    EXPECT_FALSE(before.count(outside)) << "an outside page runs beside no bridged page";

    addOwnPage();
    ASSERT_TRUE(s_waitFor([&] { return own.back()->isPageReady(); }));
    EXPECT_FALSE(ownPids().count(outside)) << "nor does an own page made later join the outside one";
    EXPECT_EQ(js("typeof (window.chrome && window.chrome.webview)"), "undefined");
}

} // namespace
