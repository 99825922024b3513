// The modal view and its page in the real browser engine: dialogs over a blurred picture
// of their frame, the token rules, Escape, the progress window that must not flash, a
// dialog without its picture, and the answers of the option, confirm and about kinds.
#include "KolvaApp.h"
#include "KolvaWebTestSupport.h"
#include "KolvaWindowMessages.h"
#include "webview/KolvaModalView.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdlib>
#include <memory>

namespace {

// A stand-in for the main frame: a sharp checkerboard, or one flat colour.
class KolvaTestFrame : public QWidget {
public:
    // When valid, the whole widget is filled with this colour; it is checked only after band.
    QColor flat;
    bool band = false; // white with one black band at y 40 to 60, like a caption's text line

protected:
    // band wins over flat, and flat over the checkerboard, so a test sets only the one it needs.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        if (band) {
            painter.fillRect(rect(), Qt::white);
            painter.fillRect(0, 40, width(), 20, Qt::black);
            return;
        }
        if (flat.isValid()) {
            painter.fillRect(rect(), flat);
            return;
        }
        // Squares are 8 pixels wide: with x and y multiples of 8, ((x + y) / 8) % 2 is 0 (black)
        // at 0,0 and 1 (white) at 8,0, so neighbouring squares always differ.
        for (int y = 0; y < height(); y += 8) {
            for (int x = 0; x < width(); x += 8)
                painter.fillRect(x, y, 8, 8, ((x + y) / 8) % 2 ? Qt::white : Qt::black);
        }
    }
};

// True when each colour channel of pixel is within tolerance of expected; alpha is not compared.
bool s_near(QRgb pixel, QColor expected, int tolerance = 8)
{
    return std::abs(qRed(pixel) - expected.red()) <= tolerance && std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

// Builds a real app, an 800x600 test frame and the modal view over it, and has the page loaded
// before each test starts.
class KolvaModalViewTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        m_app = KolvaApp::create();
        m_frame = std::make_unique<KolvaTestFrame>();
        m_frame->resize(800, 600);
        // The view is created with the frame; its closed handler records each token it reports, so
        // tests can see which opening was closed.
        m_modal = new KolvaModalView(m_app.get(), m_frame.get());
        m_modal->setClosedHandler([this](uint64_t token) { m_closedTokens.push_back(token); });
        // The frame is shown, then the web view is set up and placed over the frame's rect with
        // show false, so nothing covers the frame until a test opens a dialog.
        m_frame->show();
        m_modal->setupWebView();
        m_modal->placeOver(m_frame->rect(), false);
        m_notify = std::make_unique<KolvaRecordingWindow>(m_app.get());
        // Every test starts with the page already reporting ready.
        ASSERT_TRUE(s_waitFor([&] { return m_modal->isPageReady(); }));
    }

    void TearDown() override
    {
        // The notify window goes first, then the frame, then the app both were made with.
        m_notify.reset();
        m_frame.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    QWebEnginePage* page() { return m_modal->webView()->page(); }

    // What the frame's opener does before an open: picture and placement.
    void prepareOpen(bool show = false)
    {
        // The picture is captured from the frame at this moment, so any change to the frame's look
        // has to be made before this call.
        m_modal->setBackgroundBitmap(KolvaModalView::s_captureClientAreaBmp(m_frame.get()));
        // show true puts the view up at once, as the progress test needs; with false the view is
        // not shown until the opened dialog shows itself.
        m_modal->placeOver(m_frame->rect(), show);
    }

    void sendFromPage(const nlohmann::json& message)
    {
        // Dumped twice: the first dump is the message's JSON text, and the second turns that text
        // into a quoted JavaScript string literal with escapes, so the page posts a string.
        const QString text = QString::fromStdString(nlohmann::json(message.dump()).dump());
        s_runJavaScript(page(), QStringLiteral("window.chrome.webview.postMessage(%1);").arg(text));
    }

    QString pageText(const char* script) { return s_runJavaScript(page(), QString::fromUtf8(script)).toString(); }
    void click(const char* id)
    {
        s_runJavaScript(page(), QStringLiteral("document.getElementById('%1').click();").arg(QLatin1String(id)));
    }

    bool waitShown() { return s_waitFor([&] { return m_modal->isShownToUser(); }); }
    // The page's picture has reached the window: the dialog's panel in the middle, and behind it
    // the frame's picture (which has shapes in its top left corner, so that corner is not of one
    // colour), both drawn in the page's own time.
    bool waitPanelDrawn()
    {
        // Takes screenshots until the top-left 120x120 block has more than one grey level and the
        // centre pixel at 400,300 is within 12 of the panel colour #fbfaf4.
        return s_waitFor([&] {
            const QImage shot = s_screenshot(m_frame.get());
            int low = 255, high = 0;
            for (int y = 0; y < 120; ++y) {
                for (int x = 0; x < 120; ++x) {
                    low = std::min(low, qGray(shot.pixel(x, y)));
                    high = std::max(high, qGray(shot.pixel(x, y)));
                }
            }
            return high > low && s_near(shot.pixel(400, 300), QColor("#fbfaf4"), 12);
        });
    }

    // The first message of that number the notify window received, or null.
    KolvaRecordingWindow::Received* reply(uint32_t message)
    {
        for (auto& r : m_notify->received) {
            if (r.message == message)
                return &r;
        }
        return nullptr;
    }
    bool waitReply(uint32_t message) { return s_waitFor([&] { return reply(message) != nullptr; }); }

    KolvaConfirmDialogRequest confirmRequest()
    {
        KolvaConfirmDialogRequest request;
        // The kind the answer must echo back, whatever kind the page sends.
        request.confirmKind = "delete-posting-site-publication";
        request.title = "公開情報を削除";
        // Markup in the message, so the tests can check that it arrives as literal text.
        request.message = "<b>本当に</b>削除しますか？";
        request.details = {{"サイト", "カクヨム"}, {"作品", "長い話"}};
        request.primaryButtonLabel = "削除";
        request.secondaryButtonLabel = "やめる";
        // The panel must then carry the danger class, as checked below.
        request.danger = true;
        return request;
    }

    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<KolvaTestFrame> m_frame;
    KolvaModalView* m_modal = nullptr;
    std::unique_ptr<KolvaRecordingWindow> m_notify;
    std::vector<uint64_t> m_closedTokens;
};

TEST_F(KolvaModalViewTest, ConfirmDialogShowsOverABlurredFrameAndEscapeCancelsIt)
{
    prepareOpen();
    // Token 5 identifies this opening; every answer to it must carry 5.
    m_modal->openConfirmDialog(5, confirmRequest(), m_notify->handle());
    EXPECT_FALSE(m_modal->isShownToUser()) << "hidden until the page has drawn it";
    ASSERT_TRUE(waitShown());
    ASSERT_TRUE(waitPanelDrawn());

    // Texts arrive as text, never as markup.
    EXPECT_EQ(pageText("document.getElementById('confirm-dialog-message').textContent"), "<b>本当に</b>削除しますか？");
    EXPECT_EQ(pageText("document.getElementById('confirm-dialog-title').textContent"), "公開情報を削除");
    EXPECT_EQ(pageText("document.querySelectorAll('#confirm-dialog-details dd')[1].textContent"), "長い話");
    EXPECT_EQ(pageText("String(document.getElementById('confirm-dialog-panel').classList.contains('danger'))"), "true");
    // Focus starts on the cancel button.
    EXPECT_EQ(pageText("document.activeElement.id"), "confirm-dialog-cancel");

    // Outside the panel the picture is the frame's, blurred and dimmed: the sharp
    // black-and-white squares have become a narrow band of dark greys.
    const QImage shot = s_screenshot(m_frame.get());
    // Region 20..80: the sharp board has greys of 0 and 255 there; after the blur and dimming,
    // every pixel must lie above 20 and below 140 and within 60 of every other.
    int low = 255, high = 0;
    for (int y = 20; y < 80; ++y) {
        for (int x = 20; x < 80; ++x) {
            low = std::min(low, qGray(shot.pixel(x, y)));
            high = std::max(high, qGray(shot.pixel(x, y)));
        }
    }
    EXPECT_GT(low, 20);
    EXPECT_LT(high, 140);
    EXPECT_LT(high - low, 60);
    EXPECT_TRUE(s_near(shot.pixel(400, 300), QColor("#fbfaf4"), 12)) << "the panel in the middle";

    // Escape is sent as a real key press to the web view's focus proxy, not as a page message.
    QTest::keyClick(m_modal->webView()->focusProxy(), Qt::Key_Escape);
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_CONFIRM_CANCEL));
    auto* answer = reply(WM_KOLVA_MODAL_CONFIRM_CANCEL)->lParam.payload<KolvaConfirmDialogAnswer>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->token, 5u);
    EXPECT_EQ(answer->confirmKind, "delete-posting-site-publication");
    // The cancel clears the token, hides the view, calls the closed handler once with 5, and the
    // page then hides #app.
    EXPECT_EQ(m_modal->currentToken(), 0u);
    EXPECT_FALSE(m_modal->isShownToUser());
    EXPECT_EQ(m_closedTokens, std::vector<uint64_t>{5});
    EXPECT_TRUE(s_waitFor([&] { return pageText("String(document.getElementById('app').hidden)") == "true"; }));
    // Exactly one message, the cancel, reached the notify window.
    EXPECT_EQ(m_notify->received.size(), 1u);
}

TEST_F(KolvaModalViewTest, TheDimmedPictureBehindADialogLiesExactlyOverTheFrame)
{
    // Band mode: white with a black band over rows 40..59.
    m_frame->band = true;
    m_frame->update();
    prepareOpen();
    m_modal->openConfirmDialog(6, confirmRequest(), m_notify->handle());
    ASSERT_TRUE(waitShown());
    ASSERT_TRUE(waitPanelDrawn());
    // The blurred band's darkness is centred where the sharp band was (y 50), at the left
    // edge and across.
    const QImage shot = s_screenshot(m_frame.get());
    // Three columns, near the left edge, inside and far right, so a shift or a scaling of the
    // picture would move the centroid in at least one of them.
    for (int x : {20, 120, 700}) {
        // lightest is the column's brightest grey in the top 120 rows; each row's darkness is
        // measured from it.
        int lightest = 0;
        for (int y = 0; y < 120; ++y)
            lightest = std::max(lightest, qGray(shot.pixel(x, y)));
        double weight = 0, moment = 0;
        for (int y = 0; y < 120; ++y) {
            const int darkness = lightest - qGray(shot.pixel(x, y));
            weight += darkness;
            // Each row weighs at its centre y + 0.5, so the sharp rows 40..59 have centroid (40.5
            // + 59.5) / 2 = 50; the blur spreads the band but must keep that centre within 2.5.
            moment += darkness * (y + 0.5);
        }
        ASSERT_GT(weight, 0) << "column " << x;
        EXPECT_NEAR(moment / weight, 50, 2.5) << "column " << x;
    }
    m_modal->close();
}

TEST_F(KolvaModalViewTest, StaleOrOtherKindTokensChangeNothing)
{
    prepareOpen();
    m_modal->openConfirmDialog(7, confirmRequest(), m_notify->handle());
    ASSERT_TRUE(waitShown());

    // Nine messages that must each be ignored: a wrong token, token 0, the token as a string, no
    // token, a cancel with a token that is not current, three other kinds under the current token
    // 7, and a ready signal with an old token.
    sendFromPage({{"type", "modal:confirm-dialog:submit"}, {"token", 6}, {"confirmKind", "x"}});
    sendFromPage({{"type", "modal:confirm-dialog:submit"}, {"token", 0}});
    sendFromPage({{"type", "modal:confirm-dialog:submit"}, {"token", "7"}});
    sendFromPage({{"type", "modal:confirm-dialog:submit"}});
    sendFromPage({{"type", "modal:confirm-dialog:cancel"}, {"token", 8}});
    sendFromPage({{"type", "modal:clone-node-options:submit"}, {"token", 7}, {"payload", nlohmann::json::object()}});
    sendFromPage({{"type", "modal:markdown-export-options:cancel"}, {"token", 7}});
    sendFromPage({{"type", "modal:about:close"}, {"token", 7}});
    sendFromPage({{"type", "modal:interactive-ready"}, {"token", 6}});
    // Settling lets the page deliver all nine before the checks.
    ASSERT_TRUE(s_settlePage(m_modal));
    EXPECT_TRUE(m_notify->received.empty());
    EXPECT_TRUE(m_dialogs.shown.empty());
    // Nothing changed: no answer, no error dialog, the same token, and the view still shown.
    EXPECT_EQ(m_modal->currentToken(), 7u);
    EXPECT_TRUE(m_modal->isShownToUser());

    // The answer carries the kind remembered at opening, not the page's copy, and the
    // dialog stays up: the receiver owns it under the same token now.
    sendFromPage({{"type", "modal:confirm-dialog:submit"}, {"token", 7}, {"confirmKind", "forged"}});
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_CONFIRM_SUBMIT));
    auto* answer = reply(WM_KOLVA_MODAL_CONFIRM_SUBMIT)->lParam.payload<KolvaConfirmDialogAnswer>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->token, 7u);
    EXPECT_EQ(answer->confirmKind, "delete-posting-site-publication");
    EXPECT_EQ(m_modal->currentToken(), 7u);

    // After close the same answer is stale.
    m_modal->close();
    // Earlier answers are dropped, so the emptiness check below sees only what this send produced.
    m_notify->received.clear();
    sendFromPage({{"type", "modal:confirm-dialog:submit"}, {"token", 7}});
    ASSERT_TRUE(s_settlePage(m_modal));
    EXPECT_TRUE(m_notify->received.empty());
}

TEST_F(KolvaModalViewTest, ConfirmThatContinuesWithProgressBecomesTheProgressWindow)
{
    KolvaConfirmDialogRequest request = confirmRequest();
    // With continueWithProgress set, a submit turns the confirm into a progress window under the
    // same token.
    request.continueWithProgress = true;
    request.progressTitle = "削除中";
    request.progressText = "公開情報を削除しています。";
    prepareOpen();
    m_modal->openConfirmDialog(12, request, m_notify->handle());
    ASSERT_TRUE(waitShown());
    click("confirm-dialog-submit");
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_CONFIRM_SUBMIT));
    // The token moves from the confirm to the progress: progressToken is 12 and no confirm dialog
    // is pending.
    EXPECT_EQ(m_modal->progressToken(), 12u);
    EXPECT_EQ(m_modal->pendingToken(KolvaModalKind::ConfirmDialog), 0u);
    EXPECT_TRUE(s_waitFor([&] { return pageText("document.getElementById('modal-title').textContent") == "削除中"; }));
    EXPECT_EQ(pageText("String(document.getElementById('progress-panel').hidden)"), "false");

    // Escape does nothing to a progress window.
    s_markKeys(m_modal);
    QTest::keyClick(m_modal->webView()->focusProxy(), Qt::Key_Escape);
    // Waits until the page has handled the Escape key, so the unchanged token afterwards means the
    // key was ignored, not merely late.
    ASSERT_TRUE(s_settleKeys(m_modal, "Escape"));
    EXPECT_EQ(m_modal->progressToken(), 12u);

    // 3 of 4 done: the count reads "3 / 4" and the fill width is 3 / 4 = 75%.
    m_modal->setProgress(12, 3, 4);
    EXPECT_TRUE(s_waitFor([&] { return pageText("document.getElementById('progress-count').textContent") == "3 / 4"; }))
        << pageText("document.getElementById('progress-count').textContent").toStdString();
    EXPECT_EQ(pageText("document.getElementById('progress-fill').style.width"), "75%");
    m_modal->setProgress(11, 1, 4); // another job's token: the page ignores it
    // A description under token 12 changes only the text; the count staying at 3 / 4 shows that
    // the call with token 11 changed nothing.
    m_modal->setProgressDescription(12, "残り1件");
    EXPECT_TRUE(s_waitFor([&] { return pageText("document.getElementById('modal-text').textContent") == "残り1件"; }));
    EXPECT_EQ(pageText("document.getElementById('progress-count').textContent"), "3 / 4");
}

// A job that ends before the page has revealed its progress panel (the page waits a moment
// before it does) shows only the sharp picture of the frame, never the dialog; one that runs
// longer shows its panel.
TEST_F(KolvaModalViewTest, ShortProgressNeverFlashesADialog)
{
    const QColor magenta(255, 0, 255);
    // A flat magenta frame: a centre pixel far from magenta means the dialog was painted over it.
    m_frame->flat = magenta;
    m_frame->update();

    // The test treats the page's interactive-ready message as the panel having been shown.
    bool drawn = false;
    QObject::connect(m_modal, &KolvaWebViewBase::webMessageReceived,
                     [&](const QString& text) { drawn = drawn || text.contains("modal:interactive-ready"); });
    // show true: the view is up at once, displaying the captured picture of the frame.
    prepareOpen(true);
    m_modal->openProgress(21, "書き出し", "しばらくお待ちください。", m_notify->handle());
    // Taken while the job is running; it must still be magenta, the frame's own picture.
    const QRgb whileOpen = s_screenshot(m_frame.get()).pixel(400, 300);
    // The job ends at once: the page takes the end right after the opening, inside its wait.
    m_modal->close();
    // Waits until the page has taken both the opening (its title is set) and the end (#app is
    // hidden).
    ASSERT_TRUE(s_waitFor([&] {
        return pageText("document.getElementById('modal-title').textContent + '|' + document.getElementById('app').hidden") ==
               "書き出し|true";
    })) << "the page never took the opening and the end";
    ASSERT_TRUE(s_settlePage(m_modal));
    EXPECT_FALSE(drawn) << "the page showed the panel of a job that had ended";
    EXPECT_FALSE(m_modal->isShownToUser());
    EXPECT_TRUE(s_near(whileOpen, magenta)) << std::hex << whileOpen;
    const QRgb afterwards = s_screenshot(m_frame.get()).pixel(400, 300);
    EXPECT_TRUE(s_near(afterwards, magenta)) << std::hex << afterwards;

    // A job that runs on: at the page's own 200 ms after it took the opening (a page timer armed
    // right behind the page's handling of it, so the page's clock counts, not the machine's), the
    // page still holds its panel back and the view still shows the frame's picture.
    prepareOpen(true);
    // looked records that the page's 200 ms report arrived; held is true only if, at that moment,
    // the pending class was still set, no ready message had come, and the centre pixel was still
    // magenta.
    bool looked = false;
    bool held = false;
    // The check runs inside the handler, so the screenshot is taken at the moment the report
    // arrives.
    QObject::connect(m_modal, &KolvaWebViewBase::webMessageReceived, m_modal, [&](const QString& text) {
        if (!text.contains("test:reveal-held"))
            return;
        looked = true;
        held = text.contains("\"pending\":true") && !drawn && s_near(s_screenshot(m_frame.get()).pixel(400, 300), magenta);
    });
    // On the first page message that carries token 22, the injected listener removes itself and,
    // 200 ms later by the page's timer, posts whether #app still has the pending-progress class;
    // the trailing 1 gives the script a plain result.
    s_runJavaScript(page(), "window.chrome.webview.addEventListener('message', function once(e) {"
                            " if (!String(e.data).includes('\"token\":22')) return;"
                            " window.chrome.webview.removeEventListener('message', once);"
                            " setTimeout(() => window.chrome.webview.postMessage(JSON.stringify({type: 'test:reveal-held',"
                            "  pending: document.getElementById('app').classList.contains('pending-progress')})), 200); }); 1");
    // Opened only after the listener is in place, so the page sees the opening message with token
    // 22.
    m_modal->openProgress(22, "書き出し", "しばらくお待ちください。", m_notify->handle());
    ASSERT_TRUE(s_waitFor([&] { return looked; })) << "the page's 200 ms never passed";
    EXPECT_TRUE(held) << "the panel showed before the page's 200 ms had passed";

    // The same screenshots do see the panel of that job once the page's wait is over.
    EXPECT_TRUE(s_waitFor([&] { return !s_near(s_screenshot(m_frame.get()).pixel(400, 300), magenta, 40); }))
        << "the panel shows once the page's wait is over";
    // By the time the panel shows, the ready message has arrived.
    EXPECT_TRUE(drawn);
    m_modal->close();
}

TEST_F(KolvaModalViewTest, DialogWhosePictureFailedStillShows)
{
    // With no picture at all, the about dialog must still reach the user.
    m_modal->setBackgroundBitmap(QByteArray());
    m_modal->placeOver(m_frame->rect(), false);
    m_modal->openAbout(31, m_notify->handle());
    ASSERT_TRUE(waitShown());
    m_modal->close();

    // A picture the browser cannot decode: reported, hidden, and the dialog shows anyway.
    m_modal->setBackgroundBitmap(QByteArray("BM not really a bitmap"));
    m_modal->placeOver(m_frame->rect(), false);
    m_modal->openConfirmDialog(32, confirmRequest(), m_notify->handle());
    ASSERT_TRUE(waitShown());
    // The background element is hidden rather than left showing an image that could not be
    // decoded.
    EXPECT_EQ(pageText("String(document.getElementById('modal-background').hidden)"), "true");
}

TEST_F(KolvaModalViewTest, CloneOptionsBecomeTheCloneProgress)
{
    prepareOpen();
    // Token 41 and node index 17; the answer carries both back, with the token as the progress
    // token.
    m_modal->openCloneNodeOptions(41, 17, m_notify->handle());
    ASSERT_TRUE(waitShown());
    // The setting box is disabled, so the page itself never lets the user clear it.
    EXPECT_EQ(pageText("String(document.getElementById('clone-setting').disabled)"), "true");

    // Refusals the page never sends are still refused, shown, and written into the dialog.
    sendFromPage({{"type", "modal:clone-node-options:submit"}, {"token", 41}, {"payload", {{"cloneSetting", false}}}});
    ASSERT_TRUE(s_waitFor([&] { return m_dialogs.shown.size() == 1; }));
    EXPECT_EQ(m_dialogs.shown[0].text, "リビジョンの設定は保持する必要があります。");
    EXPECT_TRUE(s_waitFor([&] {
        return pageText("document.getElementById('clone-node-options-error').textContent") ==
               "リビジョンの設定は保持する必要があります。";
    }));
    // A non-boolean option and a payload that is not an object: each is refused with its own
    // message, and nothing goes to the notify window.
    sendFromPage({{"type", "modal:clone-node-options:submit"}, {"token", 41}, {"payload", {{"cloneBinder", "yes"}}}});
    sendFromPage({{"type", "modal:clone-node-options:submit"}, {"token", 41}, {"payload", "all"}});
    ASSERT_TRUE(s_waitFor([&] { return m_dialogs.shown.size() == 3; }));
    EXPECT_EQ(m_dialogs.shown[1].text, "invalid clone option.");
    EXPECT_EQ(m_dialogs.shown[2].text, "invalid clone node options payload.");
    EXPECT_TRUE(m_notify->received.empty());

    // Only the binder is cleared; manuscripts and setting stay checked.
    s_runJavaScript(page(), "document.getElementById('clone-binder').checked = false;");
    click("clone-node-options-submit");
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT));
    auto* request = reply(WM_KOLVA_MODAL_CLONE_OPTIONS_SUBMIT)->lParam.payload<KolvaCloneNodeRequest>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->nodeIndex, 17u);
    EXPECT_EQ(request->progressToken, 41u);
    EXPECT_TRUE(request->options.cloneManuscripts);
    EXPECT_FALSE(request->options.cloneBinder);
    EXPECT_TRUE(request->options.cloneSetting);
    // The options dialog becomes the clone progress under the same token 41 and stays shown.
    EXPECT_EQ(m_modal->progressToken(), 41u);
    EXPECT_TRUE(m_modal->isShownToUser());
    EXPECT_TRUE(
        s_waitFor([&] { return pageText("document.getElementById('modal-title').textContent") == "ノード複製"; }));
}

TEST_F(KolvaModalViewTest, MarkdownExportAnswersFollowThePayloadRules)
{
    // A refused case expects an error dialog and no answer; any other case expects the listed
    // answer flags.
    struct Case {
        nlohmann::json payload;
        bool refused;
        KolvaMarkdownExportOptionsAnswer expected;
    };
    // The rules these cases show: an empty payload sets one default flag, a non-boolean
    // skipSyncBackup is ignored while a non-boolean createTimestampRoot is refused, a timestamp
    // root together with a sync folder is refused, and skipSyncBackup with syncFolder false leaves
    // all four flags false.
    const Case cases[] = {
        {nlohmann::json::object(), false, {0, true, false, false, false}},
        {{{"createTimestampRoot", false}, {"syncFolder", true}, {"skipSyncBackup", true}}, false, {0, false, true, true, false}},
        {{{"createTimestampRoot", false}, {"syncFolder", false}, {"skipSyncBackup", true}}, false, {0, false, false, false, false}},
        {{{"usePreviousSyncTarget", true}, {"createTimestampRoot", true}}, false, {0, false, true, false, true}},
        {{{"syncFolder", false}, {"skipSyncBackup", "x"}}, false, {0, true, false, false, false}},
        {{{"createTimestampRoot", true}, {"syncFolder", true}}, true, {}},
        {{{"createTimestampRoot", 1}}, true, {}},
    };
    // Each of the seven cases gets its own token from 51 to 57 and a freshly opened dialog, so the
    // answer's token shows which opening it belongs to.
    uint64_t token = 50;
    for (const Case& c : cases) {
        ++token;
        m_notify->received.clear();
        m_dialogs.shown.clear();
        prepareOpen();
        m_modal->openMarkdownExportOptions(token, true, false, false, "", m_notify->handle());
        ASSERT_TRUE(waitShown());
        sendFromPage({{"type", "modal:markdown-export-options:submit"}, {"token", token}, {"payload", c.payload}});
        if (c.refused) {
            ASSERT_TRUE(s_waitFor([&] { return !m_dialogs.shown.empty(); })) << c.payload.dump();
            EXPECT_TRUE(m_notify->received.empty());
            EXPECT_EQ(m_modal->currentToken(), token) << "a refusal leaves the dialog open";
            // The refused dialog is closed, so the next case opens a fresh one.
            m_modal->close();
            continue;
        }
        ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT)) << c.payload.dump();
        auto* answer = reply(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT)->lParam.payload<KolvaMarkdownExportOptionsAnswer>();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->token, token);
        EXPECT_EQ(answer->createTimestampRoot, c.expected.createTimestampRoot) << c.payload.dump();
        EXPECT_EQ(answer->syncFolder, c.expected.syncFolder) << c.payload.dump();
        EXPECT_EQ(answer->skipSyncBackup, c.expected.skipSyncBackup) << c.payload.dump();
        EXPECT_EQ(answer->usePreviousSyncTarget, c.expected.usePreviousSyncTarget) << c.payload.dump();
        // An accepted answer closes the dialog.
        EXPECT_EQ(m_modal->currentToken(), 0u);
    }
    // The last case is refused with this text.
    EXPECT_EQ(m_dialogs.shown.back().text, "invalid markdown export option.");
}

TEST_F(KolvaModalViewTest, MarkdownExportPageKeepsTheOptionsConsistent)
{
    prepareOpen();
    // Opened with a previous sync path, so the previous-target block shows that path and sync
    // starts checked.
    m_modal->openMarkdownExportOptions(61, false, true, true, "/home/u/同期先", m_notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(pageText("document.getElementById('export-previous-sync-path').textContent"), "/home/u/同期先");
    EXPECT_EQ(pageText("String(document.getElementById('export-sync-folder').checked)"), "true");

    // Checking the timestamp box unchecks and disables synchronisation and its skip box.
    click("export-timestamp-root");
    EXPECT_EQ(pageText("String(document.getElementById('export-sync-folder').disabled)"), "true");
    EXPECT_EQ(pageText("String(document.getElementById('export-skip-sync-backup').disabled)"), "true");
    // The previous-target button still sends the skip box as it stands.
    click("export-previous-sync-button");
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT));
    auto* answer = reply(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_SUBMIT)->lParam.payload<KolvaMarkdownExportOptionsAnswer>();
    ASSERT_NE(answer, nullptr);
    // Even though the timestamp box was clicked, the previous-target answer has no timestamp root
    // and has sync on.
    EXPECT_FALSE(answer->createTimestampRoot);
    EXPECT_TRUE(answer->syncFolder);
    EXPECT_TRUE(answer->skipSyncBackup);
    EXPECT_TRUE(answer->usePreviousSyncTarget);

    // Escape answers with the cancel message.
    m_notify->received.clear();
    prepareOpen();
    m_modal->openMarkdownExportOptions(62, true, false, false, "", m_notify->handle());
    ASSERT_TRUE(waitShown());
    // With no previous path, the previous-target block is hidden.
    EXPECT_EQ(pageText("String(document.getElementById('export-previous-sync').hidden)"), "true");
    QTest::keyClick(m_modal->webView()->focusProxy(), Qt::Key_Escape);
    EXPECT_TRUE(waitReply(WM_KOLVA_MODAL_MARKDOWN_EXPORT_OPTIONS_CANCEL));
    EXPECT_EQ(m_modal->currentToken(), 0u);
}

TEST_F(KolvaModalViewTest, MarkdownImportTrimsKeysAndLeavesEscapeToThePage)
{
    prepareOpen();
    m_modal->openMarkdownImportOptions(71, m_notify->handle());
    ASSERT_TRUE(waitShown());
    // Spaces around a key are trimmed, and a key of spaces only becomes empty.
    s_runJavaScript(page(), "document.getElementById('import-write-begin-key').value = '  created ';"
                            "document.getElementById('import-write-end-key').value = '   ';"
                            "document.getElementById('import-remove-front-matter').checked = true;");
    click("markdown-import-options-submit");
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT));
    auto* answer = reply(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_SUBMIT)->lParam.payload<KolvaMarkdownImportOptionsAnswer>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->token, 71u);
    EXPECT_EQ(answer->options.writeBeginAtFrontMatterKey, "created");
    EXPECT_EQ(answer->options.writeEndAtFrontMatterKey, "");
    EXPECT_TRUE(answer->options.removeFrontMatter);
    // Submit closes the dialog.
    EXPECT_EQ(m_modal->currentToken(), 0u);

    m_notify->received.clear();
    prepareOpen();
    m_modal->openMarkdownImportOptions(72, m_notify->handle());
    ASSERT_TRUE(waitShown());
    QTest::keyClick(m_modal->webView()->focusProxy(), Qt::Key_Escape);
    EXPECT_TRUE(waitReply(WM_KOLVA_MODAL_MARKDOWN_IMPORT_OPTIONS_CANCEL));
    // The token is cleared only once the cancel from the page has been handled, hence the wait.
    EXPECT_TRUE(s_waitFor([&] { return m_modal->currentToken() == 0; }));
}

// The program has no web site: the about dialog shows no address, and a page asking to
// open one opens nothing.
TEST_F(KolvaModalViewTest, AboutShowsNoWebAddressAndOpensNone)
{
    prepareOpen();
    m_modal->openAbout(81, m_notify->handle());
    ASSERT_TRUE(waitShown());
    // The version line is "Version " followed by the compile-time version string.
    EXPECT_EQ(pageText("document.getElementById('about-version').textContent"), "Version " SORVANDEL_VERSION);
    const std::string shown = pageText("document.getElementById('about-panel').innerText").toStdString();
    EXPECT_NE(shown.find("Sorvandel"), std::string::npos) << shown;
    for (const char* address : {"://", "www.", ".example"})
        EXPECT_EQ(shown.find(address), std::string::npos) << shown;

    // The page asks to open an address: nothing is opened, and the dialog stays open under token
    // 81.
    sendFromPage({{"type", "modal:about:open-link"}, {"token", 81}, {"url", "https://sorvandel.example/"}});
    ASSERT_TRUE(s_settlePage(m_modal));
    EXPECT_TRUE(m_dialogs.openedUrls.empty());
    EXPECT_EQ(m_modal->currentToken(), 81u);

    QTest::keyClick(m_modal->webView()->focusProxy(), Qt::Key_Escape);
    // Escape closes the dialog: the token returns to 0, and no message goes to the notify window.
    EXPECT_TRUE(s_waitFor([&] { return m_modal->currentToken() == 0; }));
    ASSERT_TRUE(s_settlePage(m_modal));
    EXPECT_TRUE(m_notify->received.empty()) << "the about dialog answers nobody";
}

} // namespace
