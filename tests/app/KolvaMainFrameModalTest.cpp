// The frame's modal openers and tokens, the progress window's hold on closing, and the
// about command, with the frame's real modal page.
#include "KolvaApp.h"
#include "KolvaAppTestSupport.h"
#include "KolvaMainFrame.h"
#include "KolvaWebTestSupport.h"
#include "KolvaWindowMessages.h"
#include "webview/KolvaModalView.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <memory>

namespace {

// The fixture starts the real program and waits until its main window shows, which the assertion
// message ties to the modal page; so every test begins with a modal view whose page is ready and
// with no modal open.
class KolvaMainFrameModalTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        app = KolvaApp::create();
        app->initialize();
        ASSERT_TRUE(s_waitFor([&] { return app->mainWindowShown(); })) << "the modal page holds the start-up gate";
        frame = app->mainFrame();
        modal = frame->modalView();
        ASSERT_NE(modal, nullptr);
        ASSERT_TRUE(modal->isPageReady());
        // The recording window takes the program object and collects each message sent to its
        // handle; the openers below are given that handle as the place to send their answers.
        notify = std::make_unique<KolvaRecordingWindow>(app.get());
    }

    void TearDown() override
    {
        // The recording window is released before the program object it was built with, the
        // reverse of the order in which they were made.
        notify.reset();
        app.reset();
        KolvaAppTest::TearDown();
    }

    // The result is true as soon as any recorded message matches; the order and count of messages
    // are not checked.
    bool received(uint32_t message) const
    {
        for (const auto& r : notify->received) {
            if (r.message == message)
                return true;
        }
        return false;
    }

    // The recording dialogs catch each message box the program shows, so tests can count them and
    // read their text and style.
    KolvaRecordingDialogs dialogs;
    std::unique_ptr<KolvaApp> app;
    KolvaMainFrame* frame = nullptr;
    KolvaModalView* modal = nullptr;
    std::unique_ptr<KolvaRecordingWindow> notify;
};

// Each test has a new program object, so the first modal it opens gets token 1.
TEST_F(KolvaMainFrameModalTest, OpenersNumberEachModalAndTheAnswerClearsTheToken)
{
    KolvaConfirmDialogRequest request;
    request.confirmKind = "opml-import-storage";
    frame->openConfirmDialog(request, notify->handle());
    EXPECT_EQ(frame->currentModalToken(), 1u);
    EXPECT_EQ(modal->pendingToken(KolvaModalKind::ConfirmDialog), 1u);
    // The background picture is taken when the opener is called, before the page is shown.
    EXPECT_FALSE(modal->backgroundBitmap().isEmpty()) << "the frame's picture is behind the dialog";
    ASSERT_TRUE(s_waitFor([&] { return modal->isShownToUser(); }));
    // The modal view covers the whole frame.
    EXPECT_EQ(modal->geometry(), frame->rect());

    // Key presses are sent to the web view's focus proxy, the widget that receives its keyboard
    // input.
    QTest::keyClick(modal->webView()->focusProxy(), Qt::Key_Escape);
    ASSERT_TRUE(s_waitFor([&] { return received(WM_KOLVA_MODAL_CONFIRM_CANCEL); }));
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_FALSE(modal->isShownToUser());

    // Tokens are never reused.
    frame->openMarkdownImportOptionsModal(notify->handle());
    // The counter went on to 2 even though the answer had reset the current token to 0.
    EXPECT_EQ(frame->currentModalToken(), 2u);
    // Closing the view directly clears the token just as the page's answer does.
    modal->close();
    EXPECT_EQ(frame->currentModalToken(), 0u);
}

TEST_F(KolvaMainFrameModalTest, EndingAnOlderProgressLeavesTheNewerOneOpen)
{
    // Unlike the confirm dialog, which needs a wait, the progress window counts as shown as soon
    // as the call returns.
    const uint64_t first = app->beginProgressModal("取り込み", "", notify->handle());
    EXPECT_EQ(first, frame->currentModalToken());
    EXPECT_TRUE(modal->isShownToUser()) << "a progress window shows at once";
    app->endProgressModal(first);
    EXPECT_EQ(frame->currentModalToken(), 0u);
    EXPECT_FALSE(modal->isShownToUser());

    const uint64_t second = app->beginProgressModal("書き出し", "", notify->handle());
    EXPECT_GT(second, first);
    // Ending an older token, or 0, leaves the current progress window and its token as they are.
    app->endProgressModal(first);
    app->endProgressModal(0);
    EXPECT_EQ(frame->currentModalToken(), second);
    EXPECT_EQ(modal->progressToken(), second);
    EXPECT_TRUE(modal->isShownToUser());
    app->endProgressModal(second);
    EXPECT_EQ(modal->progressToken(), 0u);
}

TEST_F(KolvaMainFrameModalTest, CloseIsRefusedWhileAProgressWindowIsOpen)
{
    const uint64_t token = app->beginProgressModal("バックアップ", "", notify->handle());
    KolvaMessageParam none;
    // Because a progress window is open, the close request shows one information box and the frame
    // stays visible.
    frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "処理中のため、終了できません。");
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Information);
    EXPECT_TRUE(frame->isVisible());

    // Once the job has ended, the same request closes the program (after the editors'
    // pages have answered that they hold nothing unsaved).
    app->endProgressModal(token);
    frame->handleMessage(WM_KOLVA_CLOSE_REQUEST, 0, none);
    EXPECT_TRUE(s_waitFor([&] { return !frame->isVisible(); }));
    // The second, accepted request shows no further box.
    EXPECT_EQ(dialogs.shown.size(), 1u);

    // Closing asked the application's loop to end while none ran; run it once, so later
    // tests in this process get loops that run.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

TEST_F(KolvaMainFrameModalTest, AboutCommandOpensTheAboutDialog)
{
    KolvaMessageParam none;
    // The about command arrives as a WM_COMMAND with the command id in the first parameter.
    frame->handleMessage(WM_COMMAND, KOLVA_COMMAND_ABOUT, none);
    EXPECT_EQ(modal->pendingToken(KolvaModalKind::About), frame->currentModalToken());
    ASSERT_TRUE(s_waitFor([&] { return modal->isShownToUser(); }));
    QTest::keyClick(modal->webView()->focusProxy(), Qt::Key_Escape);
    EXPECT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
    // Closing the about dialog with Escape shows no message box.
    EXPECT_TRUE(dialogs.shown.empty());
}

} // namespace
