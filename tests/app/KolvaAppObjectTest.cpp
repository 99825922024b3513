// The application object: hot keys through the real loop and filter, the ready gate
// with its time limit, the font thread's hand-over and the thread runner.
#include "KolvaAppTestSupport.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaSplashWindow.h"
#include "KolvaWindowMessages.h"

#include <QFontDatabase>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>

using namespace std::chrono_literals;

namespace {

class KolvaAppObjectTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        app = KolvaApp::create();
    }
    void TearDown() override
    {
        app.reset();
        KolvaAppTest::TearDown();
    }
    // Runs the real loop, does work inside it, then closes the frame as the caption does.
    int runLoop(const std::function<void()>& work)
    {
        QTimer::singleShot(0, [&] {
            work();
            app->mainFrame()->postMessage(WM_SYSCOMMAND, SC_CLOSE);
        });
        return app->run();
    }
    std::unique_ptr<KolvaApp> app;
};

} // namespace

TEST(KolvaHotKeyTableTest, OnlyTheApplicationKeysWithTheirModifiers)
{
    struct Case {
        int key;
        bool ctrl, shift, alt;
        std::optional<KolvaHotKeyCommand> expected;
    };
    const Case cases[] = {
        {Qt::Key_F1, false, false, false, KolvaHotKeyCommand::ShowConsultation},
        {Qt::Key_F4, false, false, false, KolvaHotKeyCommand::ShowMetrics},
        {Qt::Key_PageUp, true, false, false, KolvaHotKeyCommand::PreviousSideTab},
        {Qt::Key_PageDown, true, false, false, KolvaHotKeyCommand::NextSideTab},
        {Qt::Key_E, true, true, false, KolvaHotKeyCommand::FocusOutlineTree},
        {Qt::Key_F1, false, false, true, std::nullopt},
        {Qt::Key_F1, false, true, false, std::nullopt},
        {Qt::Key_F1, true, false, false, std::nullopt},
        {Qt::Key_F4, false, false, true, std::nullopt},
        {Qt::Key_PageUp, true, true, false, std::nullopt},
        {Qt::Key_PageDown, true, true, false, std::nullopt},
        {Qt::Key_PageDown, false, false, false, std::nullopt},
        {Qt::Key_E, true, false, false, std::nullopt},
        {Qt::Key_E, true, true, true, std::nullopt},
        {Qt::Key_F2, false, false, false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_hotKeyCommand(c.key, c.ctrl, c.shift, c.alt), c.expected) << c.key;
}

TEST_F(KolvaAppObjectTest, HotKeysReachTheHandlerOnceEachThroughTheLoop)
{
    app->initialize();
    QSignalSpy commands(app.get(), &KolvaApp::hotKeyCommand);
    // A text field has the focus: the key travels from it up through the frame.
    auto* field = new QLineEdit(app->mainFrame());
    field->setGeometry(40, 80, 200, 24);

    const int exitCode = runLoop([&] {
        field->show();
        field->setFocus();
        QTest::keyClick(field, Qt::Key_F1);
        QTest::keyClick(field, Qt::Key_F4);
        QTest::keyClick(field, Qt::Key_PageUp, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_PageDown, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
        // Not hot keys: they go on to the field.
        QTest::keyClick(field, Qt::Key_F1, Qt::AltModifier);
        QTest::keyClick(field, Qt::Key_F1, Qt::ShiftModifier);
        QTest::keyClick(field, Qt::Key_PageDown, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(field, Qt::Key_A);
        // Page views re-post the keys a page swallowed; Alt is never a hot key.
        app->postThreadMessage(WM_KOLVA_HOTKEY, Qt::Key_F4, KolvaMessageParam::fromValue(0));
        app->postThreadMessage(WM_KOLVA_HOTKEY, Qt::Key_F1, KolvaMessageParam::fromValue(KOLVA_HOTKEY_ALT));
        app->postThreadMessage(WM_KOLVA_HOTKEY, Qt::Key_PageUp,
                               KolvaMessageParam::fromValue(KOLVA_HOTKEY_CTRL | KOLVA_HOTKEY_SHIFT));
    });
    EXPECT_EQ(exitCode, 0);
    std::vector<KolvaHotKeyCommand> received;
    for (const QList<QVariant>& args : commands)
        received.push_back(args.at(0).value<KolvaHotKeyCommand>());
    const std::vector<KolvaHotKeyCommand> expected = {
        KolvaHotKeyCommand::ShowConsultation, KolvaHotKeyCommand::ShowMetrics, KolvaHotKeyCommand::PreviousSideTab,
        KolvaHotKeyCommand::NextSideTab,      KolvaHotKeyCommand::FocusOutlineTree, KolvaHotKeyCommand::ShowMetrics,
    };
    EXPECT_EQ(received, expected);
    EXPECT_EQ(field->text(), "a");
}

TEST_F(KolvaAppObjectTest, ReadyGateShowsTheFrameWhenTheLastViewIsReady)
{
    app->initialize();
    ASSERT_NE(app->splashWindow(), nullptr);
    EXPECT_TRUE(app->splashWindow()->isVisible());
    EXPECT_FALSE(app->mainFrame()->isVisible());
    // The frame's modal and launcher pages, the two panes' title strips, editors and metadata
    // panels, contest and posting-site pages, and the side pane's vertical preview, metrics,
    // output, proofreading, search, publication search and consultation pages and the
    // browser's address strip enrolled when the frame was made; two more views now.
    app->registerWebView(1001);
    app->registerWebView(1002);
    EXPECT_EQ(app->splashWindow()->totalCount(), 22u);
    EXPECT_EQ(app->splashWindow()->readyCount(), 0u);

    app->onWebViewReady(1001);
    EXPECT_EQ(app->splashWindow()->readyCount(), 1u);
    EXPECT_FALSE(app->mainWindowShown());
    EXPECT_FALSE(app->mainFrame()->allWebViewsReady());

    app->onWebViewReady(1002);
    EXPECT_FALSE(app->mainWindowShown()) << "the frame's pages have not reported yet";
    // The real pages report ready from the event loop.
    ASSERT_TRUE(s_waitUntil([&] { return app->mainWindowShown(); }));
    ASSERT_TRUE(s_waitUntil([&] { return app->mainWindowShown(); }));
    EXPECT_TRUE(app->mainFrame()->allWebViewsReady());
    EXPECT_EQ(app->splashWindow(), nullptr);
    EXPECT_TRUE(app->mainFrame()->isVisible());

    // A second show touches nothing.
    app->mainFrame()->hide();
    app->showMainWindow();
    EXPECT_FALSE(app->mainFrame()->isVisible());
}

TEST_F(KolvaAppObjectTest, ReadyGateTimeLimitShowsTheFrameWithAnError)
{
    KolvaRecordingDialogs dialogs;
    app->setReadyGateTimeLimit(100ms);
    app->initialize();
    app->registerWebView(77); // a page that never loads
    // The limit counts from the last page that became ready: the real pages come first.
    const int exitCode = runLoop([&] {
        ASSERT_TRUE(s_waitUntil([&] { return app->mainWindowShown(); }));
    });
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(app->mainWindowShown());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(dialogs.shown[0].caption, "Sorvandel");
}

TEST_F(KolvaAppObjectTest, TheFrameShowsOnceTheLoopRunsAndTheModalPageIsReady)
{
    app->initialize();
    bool shownInside = false;
    // The frame's own modal page is the one view that holds the gate here; a loaded
    // machine takes a few seconds to start the browser engine.
    const int exitCode = runLoop([&] { shownInside = s_waitUntil([&] { return app->mainWindowShown(); }); });
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(shownInside);
    // Closing saved the launcher placement.
    EXPECT_TRUE(std::filesystem::exists(KolvaMainFrame::s_launcherBoundsPath(dataFolder())));
}

TEST_F(KolvaAppObjectTest, FontThreadHandsTheInstalledJapaneseFamiliesToTheUiThread)
{
    app->initialize();
    // Resolution runs on its thread and arrives by message at the frame.
    ASSERT_TRUE(s_waitUntil([&] {
        return app->resolveFontFamily("mincho") != kDefaultMinchoFontFamily;
    }));
    for (const char* preset : {"default", "gothic", "mincho", "mono-gothic", "mono-mincho", "", "unknown"}) {
        const std::string family = app->resolveFontFamily(preset);
        EXPECT_TRUE(QFontDatabase::hasFamily(QString::fromStdString(family))) << preset << " -> " << family;
    }
    EXPECT_EQ(app->resolveFontFamily("custom"), app->resolveFontFamily("default")); // no custom family set
    EXPECT_EQ(app->resolveFontFamily("gothic"), app->resolveFontFamily("default"));
    EXPECT_EQ(app->uiFont().families().value(0).toStdString(), app->resolveFontFamily("default"));
    app->shutdown(); // waits for the thread; a second shutdown finds nothing left
    app->shutdown();
    EXPECT_EQ(app->mainFrame(), nullptr);
}

TEST_F(KolvaAppObjectTest, ResolvedFontsReplaceTheFamiliesAndEmptyOnesFallBack)
{
    app->initialize();
    ASSERT_TRUE(s_waitUntil([&] { return app->resolveFontFamily("mincho") != kDefaultMinchoFontFamily; }));
    KolvaResolvedUiFonts same{app->resolveFontFamily("default"), app->resolveFontFamily("mincho"),
                              app->resolveFontFamily("mono-gothic"), app->resolveFontFamily("mono-mincho")};
    app->onUiFontsResolved(same);
    EXPECT_EQ(app->resolveFontFamily("mincho"), same.minchoFamily);
    // Empty results fall back to the defaults.
    app->onUiFontsResolved(KolvaResolvedUiFonts{});
    EXPECT_EQ(app->resolveFontFamily("default"), kDefaultUiFontFamily);
    EXPECT_EQ(app->resolveFontFamily("mincho"), kDefaultMinchoFontFamily);
    EXPECT_EQ(app->resolveFontFamily("mono-gothic"), kDefaultFixedGothicFontFamily);
    EXPECT_EQ(app->resolveFontFamily("mono-mincho"), kDefaultFixedMinchoFontFamily);
}

TEST(KolvaThreadRunnerTest, AThrowingJobEndsQuietlyAndItsStateDiesOnItsThread)
{
    auto state = std::make_shared<int>(5);
    std::weak_ptr<int> watch = state;
    std::atomic<bool> ran{false};
    KolvaThreadHandle handle = KolvaApp::startThread([state = std::move(state), &ran] {
        ran = true;
        throw std::runtime_error("job failed");
    });
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle.waitFor(5s));
    handle.join();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(watch.expired());

    KolvaThreadHandle empty = KolvaApp::startThread(std::function<void()>());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.waitFor(5s)); // an empty job is a std::exception too
    empty.join();
}
