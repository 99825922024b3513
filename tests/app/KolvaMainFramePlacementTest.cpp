// The window's placement through the whole program: a maximised window stays maximised, at the
// size of the work area with the panes as they were, through a restore from a backup (which
// closes the vault and opens it again) and through a restart, whatever placement the restored
// database holds.
#include "KolvaRunningAppTest.h"

#include "KolvaMainCaptionView.h"
#include "views/editor/KolvaEditorView.h"
#include "webview/KolvaLauncerView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"

#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaTestTempDir.h"

#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class KolvaMainFramePlacementTest : public KolvaRunningAppTest {
protected:
    fs::path folder() const { return root() / "vaults" / "窓"; }

    // Where the caption and the panes lie in the window, and the main editor's share of its
    // pane's width (its height follows the node shown above it).
    std::vector<std::string> layout() const
    {
        const auto text = [](const QRect& r) {
            return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                   std::to_string(r.height());
        };
        const QWidget* editor = frame->mainView()->editorView();
        return {text(frame->captionView()->geometry()), text(frame->mainView()->geometry()),
                text(frame->sideView()->geometry()),
                "editor " + std::to_string(editor->x()) + " " + std::to_string(editor->width())};
    }
    QRect workArea() const { return frame->screen()->availableGeometry(); }
    bool maximisedAtFullSize() const
    {
        return frame->isMaximized() && frame->geometry() == workArea() && frame->captionView()->width() == workArea().width();
    }
    bool waitWorkspace()
    {
        return s_waitFor([&] { return app->session() && frame->isWorkspaceMode() && !app->isVaultOperationRunning(); });
    }
    // The user's close from the caption, the loop run to its end.
    int quitFromTheCaption()
    {
        QTimer::singleShot(0, [this] {
            KolvaMainCaptionView* caption = frame->captionView();
            QTest::mouseClick(caption, Qt::LeftButton, {}, caption->buttonRect(KolvaMainCaptionView::CloseButton).center());
        });
        KolvaLoopGuard guard;
        return app->run();
    }

    KolvaRecordingDialogs dialogs;
};

TEST_F(KolvaMainFramePlacementTest, AMaximisedWindowStaysMaximisedThroughARestoreAndARestart)
{
    // The vault was closed once at the normal size: that placement is what the backup holds.
    startWithVault(folder());
    ASSERT_FALSE(HasFatalFailure());
    const QRect normal = frame->geometry();
    app->closeVault();
    openVault(folder());
    ASSERT_FALSE(HasFatalFailure());

    frame->showMaximized();
    ASSERT_TRUE(s_waitFor([&] { return maximisedAtFullSize(); }));
    const std::vector<std::string> maximised = layout();
    ASSERT_GT(frame->mainView()->width() + frame->sideView()->width(), normal.width()) << "the panes take the maximised width";

    dialogs.nameToType = "最大化";
    app->backupVault();
    ASSERT_TRUE(s_waitFor([&] { return app->listBackups(folder()).size() == 1; }));
    ASSERT_TRUE(waitWorkspace());
    dialogs.shown.clear();

    app->restoreVaultFromBackup(app->listBackups(folder()).front().dbFile);
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    ASSERT_TRUE(waitWorkspace());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text.rfind("バックアップから復元しました。", 0), 0u) << dialogs.shown[0].text;
    EXPECT_TRUE(maximisedAtFullSize()) << "maximised " << frame->isMaximized() << ", " << frame->width() << " x "
                                       << frame->height() << ", caption " << frame->captionView()->width();
    EXPECT_EQ(layout(), maximised);

    // Closed from the caption and started again, the vault opened from the launcher.
    ASSERT_EQ(quitFromTheCaption(), 0);
    app.reset();
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    openVault(folder());
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(s_waitFor([&] { return maximisedAtFullSize(); }))
        << "maximised " << frame->isMaximized() << ", " << frame->width() << " x " << frame->height();
    EXPECT_EQ(layout(), maximised);

    // Once more with the last vault opened as the program starts, while the window is hidden.
    app->setOpenLastVaultOnStartup(true);
    s_writeTextFile(KolvaLauncerView::s_recentPath(app->dataFolder()), nlohmann::json::array({folder().string()}).dump());
    ASSERT_EQ(quitFromTheCaption(), 0);
    app.reset();
    startApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitWorkspace());
    EXPECT_TRUE(s_waitFor([&] { return maximisedAtFullSize(); }))
        << "maximised " << frame->isMaximized() << ", " << frame->width() << " x " << frame->height();
    EXPECT_EQ(layout(), maximised);
    EXPECT_TRUE(dialogs.shown.size() == 1u) << dialogs.shown.back().text;
}

} // namespace
