// Main frame and caption: first placement, own resizing with its minimum, the launcher
// placement file, the workspace splitter geometry, the caption's buttons and the CSS
// font lists of the pages.
#include "KolvaAppTestSupport.h"
#include "KolvaWebTestSupport.h"

#include "KolvaApp.h"
#include "KolvaMainCaptionView.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"

#include "core/KolvaFile.h"

#include <nlohmann/json.hpp>

#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <fstream>

using namespace std::chrono_literals;

namespace {

// The fixture only creates the program object; each test calls initialize itself, so a placement
// file can be written before the frame reads it.
class KolvaMainFrameTest : public KolvaAppTest {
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
    // The text is written byte for byte in binary mode, so a byte order mark or an empty file
    // reaches the reader exactly as given; the data folder is created first.
    void writeBounds(const std::string& text)
    {
        std::filesystem::create_directories(dataFolder());
        std::ofstream(KolvaMainFrame::s_launcherBoundsPath(dataFolder()), std::ios::binary) << text;
    }
    // Exposure is checked with EXPECT rather than ASSERT, so the frame is returned even if the
    // window never appears, and the test goes on to its own checks.
    KolvaMainFrame* shownFrame()
    {
        app->initialize();
        app->showMainWindow();
        KolvaMainFrame* frame = app->mainFrame();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frame));
        return frame;
    }
    std::unique_ptr<KolvaApp> app;
};

} // namespace

// The first placement is the work area cut to at most 1280 x 900 and centred in it: on 1920 x
// 1080, x = (1920 - 1280) / 2 = 320 and y = (1080 - 900) / 2 = 90; with the area starting at y 30
// and 1050 high, y = 30 + 75 = 105; a 1024 x 768 area is used whole.
TEST(KolvaMainFrameGeometryTest, FirstPlacementIsTheWorkAreaAtMost1280By900Centred)
{
    struct Case {
        QRect workArea;
        QRect expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1920, 1080), QRect(320, 90, 1280, 900)},
        {QRect(0, 30, 1920, 1050), QRect(320, 105, 1280, 900)},
        {QRect(0, 0, 1024, 768), QRect(0, 0, 1024, 768)},
        {QRect(1920, 0, 1280, 1000), QRect(1920, 50, 1280, 900)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KolvaMainFrame::s_firstPlacement(c.workArea), c.expected);
}

// The saved rectangle is cut to the work area's size and then moved inside it. For 800,500
// 1300x950 on 1920 x 1080, the right edge 2100 gives x = 1920 - 1300 = 620 and the bottom 1450
// gives y = 1080 - 950 = 130. On the second screen the width becomes 1280 and x 1920; the bottom
// 1100 passes 1024, so y = 1024 - 1000 = 24.
TEST(KolvaMainFrameGeometryTest, ASavedPlacementIsMovedAndShrunkIntoTheWorkArea)
{
    struct Case {
        QRect saved;
        QRect workArea;
        QRect expected;
    };
    const Case cases[] = {
        // Saved on 1920 x 1080, started on 1280 x 800: the caption and its buttons on screen.
        {QRect(320, 90, 1280, 900), QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 800)},
        {QRect(100, 80, 1300, 950), QRect(0, 0, 1920, 1080), QRect(100, 80, 1300, 950)},
        {QRect(800, 500, 1300, 950), QRect(0, 0, 1920, 1080), QRect(620, 130, 1300, 950)},
        {QRect(-200, -40, 1300, 950), QRect(0, 0, 1920, 1080), QRect(0, 0, 1300, 950)},
        // A panel at the top: the work area starts below it.
        {QRect(0, 0, 1280, 900), QRect(0, 30, 1280, 770), QRect(0, 30, 1280, 770)},
        // A second screen to the right.
        {QRect(2000, 100, 1500, 1000), QRect(1920, 0, 1280, 1024), QRect(1920, 24, 1280, 1000)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KolvaMainFrame::s_fitToWorkArea(c.saved, c.workArea), c.expected) << c.saved.x() << "," << c.saved.y();
}

// Only the named edges move by the delta, and the size never drops below 1200 x 900; when the
// limit is reached, the opposite edge stays put. Dragging the left edge 400 to the right would
// leave 900, so the width stays at 1200 and x = 1400 - 1200 = 200. The top edge moved 300 down
// gives height 900 and y = 1000 - 900 = 100.
TEST(KolvaMainFrameGeometryTest, ResizingStopsAtTheMinimumKeepingTheOppositeEdge)
{
    const QRect start(100, 50, 1300, 950);
    struct Case {
        Qt::Edges edges;
        QPoint delta;
        QRect expected;
    };
    const Case cases[] = {
        {Qt::RightEdge, {-50, 0}, QRect(100, 50, 1250, 950)},
        {Qt::RightEdge, {-400, 0}, QRect(100, 50, 1200, 950)}, // stops at 1200
        {Qt::RightEdge, {200, 0}, QRect(100, 50, 1500, 950)},
        {Qt::LeftEdge, {400, 0}, QRect(200, 50, 1200, 950)}, // right edge stays
        {Qt::TopEdge, {0, 300}, QRect(100, 100, 1300, 900)}, // bottom edge stays
        {Qt::BottomEdge, {0, -300}, QRect(100, 50, 1300, 900)},
        {Qt::LeftEdge | Qt::TopEdge, {-20, -10}, QRect(80, 40, 1320, 960)},
        {Qt::RightEdge | Qt::BottomEdge, {-999, -999}, QRect(100, 50, 1200, 900)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KolvaMainFrame::s_resizedRect(start, c.edges, c.delta), c.expected) << c.delta.x() << "," << c.delta.y();
}

// With a band 3 wide on a 1280-wide window, x 1277 to 1279 is the right edge and 1276 is inside; a
// point in two bands gives both edges, and a band of 0, as used when maximised, finds no edge.
TEST(KolvaMainFrameGeometryTest, BorderBandsAndCorners)
{
    const QSize size(1280, 900);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({0, 400}, size, 3), Qt::LeftEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({1279, 400}, size, 3), Qt::RightEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({1277, 400}, size, 3), Qt::RightEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({1276, 400}, size, 3), Qt::Edges());
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({640, 2}, size, 3), Qt::TopEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({640, 899}, size, 3), Qt::BottomEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({1, 1}, size, 3), Qt::LeftEdge | Qt::TopEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({1279, 899}, size, 3), Qt::RightEdge | Qt::BottomEdge);
    EXPECT_EQ(KolvaMainFrame::s_hitTestBorder({0, 0}, size, 0), Qt::Edges()); // maximised: no border
}

// The content starts with a 30-wide sidebar, then the main pane at x 33; the side pane starts 3
// pixels after the main pane ends, at 36 + position. An unset position of 0 becomes half of the
// width less 33, which is (1274 - 33) / 2 = 620. A position of 900 is clamped to 1274 - 500 = 774,
// and content narrower than 500 gives 0. The side pane's right edge is never left of its own left
// edge.
TEST(KolvaMainFrameGeometryTest, WorkspaceKeepsTheSidePaneAndClampsTheSplitter)
{
    struct Case {
        int contentWidth;
        int splitterPos;
        int expectedPos;
    };
    const Case cases[] = {
        {1274, 0, (1274 - 33) / 2}, // not set yet: half of what the panes share
        {1274, 600, 600},
        {1274, 900, 1274 - 500},  // the side pane keeps 500
        {400, 100, 0},            // narrower than 500: the main pane vanishes
    };
    for (const Case& c : cases) {
        const QRect content(3, 39, c.contentWidth, 858);
        const auto geometry = KolvaMainFrame::s_workspaceGeometry(content, c.splitterPos);
        EXPECT_EQ(geometry.splitterPos, c.expectedPos) << c.contentWidth << "/" << c.splitterPos;
        EXPECT_EQ(geometry.sidebar, QRect(3, 39, 30, 858));
        EXPECT_EQ(geometry.mainPane, QRect(33, 39, c.expectedPos, 858));
        EXPECT_EQ(geometry.sidePane.left(), 3 + 33 + c.expectedPos);
        EXPECT_EQ(geometry.sidePane.left() + geometry.sidePane.width(), std::max(3 + c.contentWidth, geometry.sidePane.left()));
    }
    // A drag is held between 250 and the width less 250: for a width of 1280, 100 becomes 250 and
    // 1200 becomes 1030. For a width of 400 the upper bound of 150 is below 250, and 250 is
    // returned.
    EXPECT_EQ(KolvaMainFrame::s_splitterPosForDrag(100, 1280), 250);
    EXPECT_EQ(KolvaMainFrame::s_splitterPosForDrag(700, 1280), 700);
    EXPECT_EQ(KolvaMainFrame::s_splitterPosForDrag(1200, 1280), 1030);
    EXPECT_EQ(KolvaMainFrame::s_splitterPosForDrag(300, 400), 250); // the lower bound wins
}

// The caption lies inside a 3-pixel resize border and is 36 high; the layout client starts below
// it at y 39, and 900 - 39 - 3 = 858 is left for it.
TEST_F(KolvaMainFrameTest, FrameIsFramelessWithCaptionAndFirstSize)
{
    KolvaMainFrame* frame = shownFrame();
    EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(frame->geometry(), QRect(320, 90, 1280, 900));
    EXPECT_EQ(frame->minimumSize(), QSize(1200, 900));
    EXPECT_EQ(frame->windowTitle(), "Sorvandel");
    KolvaMainCaptionView* caption = frame->captionView();
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->geometry(), QRect(3, 3, 1274, 36));
    EXPECT_EQ(frame->layoutClient(), QRect(3, 39, 1274, 858));
}

TEST_F(KolvaMainFrameTest, DraggingTheRightBorderLeftwardsStopsAtTheMinimumWidth)
{
    KolvaMainFrame* frame = shownFrame();
    frame->setGeometry(200, 100, 1400, 900);
    ASSERT_TRUE(s_waitUntil([&] { return frame->width() == 1400; }));
    // The frame's last column lies in the right border band, so the press starts a resize from
    // that edge.
    const QPoint border(frame->width() - 1, 450);
    QTest::mousePress(frame, Qt::LeftButton, {}, border);
    QTest::mouseMove(frame, border - QPoint(100, 0));
    // Moving 100 to the left shrinks 1400 to 1300; moving 600 to the left would leave 800, so the
    // width stops at 1200.
    EXPECT_TRUE(s_waitUntil([&] { return frame->width() == 1300; })) << frame->width();
    QTest::mouseMove(frame, border - QPoint(600, 0));
    EXPECT_TRUE(s_waitUntil([&] { return frame->width() == 1200; })) << frame->width();
    QTest::mouseMove(frame, border - QPoint(900, 0));
    QTest::mouseRelease(frame, Qt::LeftButton, {}, border - QPoint(900, 0));
    // Whatever the release posted is handled before looking.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(frame->width(), 1200);
    EXPECT_EQ(frame->x(), 200); // the left edge never moved
}

// The saved record keeps the bounds and the maximised flag; the reader gets back the rectangle
// alone.
TEST_F(KolvaMainFrameTest, PlacementIsSavedWholeAndReadBack)
{
    KolvaMainFrame* frame = shownFrame();
    frame->setGeometry(150, 60, 1250, 920);
    ASSERT_TRUE(s_waitUntil([&] { return frame->geometry() == QRect(150, 60, 1250, 920); }));
    writeBounds("{\"old\": true}");
    frame->saveLauncherPlacement();

    const auto path = KolvaMainFrame::s_launcherBoundsPath(dataFolder());
    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    const std::string text(bytes.begin(), bytes.end());
    const auto record = nlohmann::json::parse(text);
    EXPECT_EQ(record, nlohmann::json::parse(R"({"bounds": {"x": 150, "y": 60, "w": 1250, "h": 920}, "isMaximized": false})"));
    EXPECT_NE(text.find("\n    \"bounds\""), std::string::npos); // indent of 4
    // The old file was replaced, not written into; no temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder()))
        EXPECT_EQ(entry.path().filename(), "launcher_bounds.json");
    EXPECT_EQ(KolvaMainFrame::s_loadLauncherBounds(dataFolder()), QRect(150, 60, 1250, 920));

    // Maximised: the normal rectangle is kept, with the flag.
    frame->showMaximized();
    ASSERT_TRUE(s_waitUntil([&] { return frame->isMaximized(); }));
    frame->saveLauncherPlacement();
    const std::vector<uint8_t> maximizedBytes = KolvaFile::readAll(path);
    const auto maximized = nlohmann::json::parse(maximizedBytes.begin(), maximizedBytes.end());
    EXPECT_EQ(maximized["isMaximized"], true);
    EXPECT_EQ(maximized["bounds"]["w"], 1250);
}

// A record whose values no screen can show is ignored and left to be replaced; one the program
// never writes (members missing or of another type, not JSON) is moved aside and told.
TEST_F(KolvaMainFrameTest, AnUnusableSavedPlacementIsIgnored)
{
    struct Case {
        const char* text;
        bool used;
        bool damaged;
    };
    const Case cases[] = {
        {R"({"bounds": {"x": 100, "y": 80, "w": 1300, "h": 950}})", true, false},
        {"\xEF\xBB\xBF" R"({"bounds": {"x": 100, "y": 80, "w": 1300, "h": 950}, "isMaximized": true})", true, false},
        {R"({"bounds": {"x": 100, "y": 80, "w": 639, "h": 900}})", false, false},
        {R"({"bounds": {"x": 100, "y": 80, "w": 1300, "h": 479}})", false, false},
        {R"({"bounds": {"x": -50000, "y": 80, "w": 1300, "h": 950}})", false, false}, // on no screen
        {R"({"bounds": {"x": 100, "y": 4000, "w": 1300, "h": 950}})", false, false},
        {R"({"bounds": {"x": 100, "y": 80, "w": 99999999999, "h": 950}})", false, false},
        {R"({"bounds": {"x": "100", "y": 80, "w": 1300, "h": 950}})", false, true},
        {R"({"bounds": {"x": 100, "y": 80, "w": 1300}})", false, true},
        {R"({"bounds": {"x": 100, "y": 80, "w": 1300, "h": 950}, "isMaximized": "no"})", false, true},
        {R"({"bounds": [1, 2, 3, 4]})", false, true},
        {R"([1, 2])", false, true},
        {"{not json", false, true},
        {"", false, true},
    };
    const auto path = KolvaMainFrame::s_launcherBoundsPath(dataFolder());
    for (const Case& c : cases) {
        writeBounds(c.text);
        KolvaFileNotice notice;
        // The notice is filled only for a damaged file; for every other case its text must not
        // start with the prefix.
        const std::optional<QRect> bounds = KolvaMainFrame::s_loadLauncherBounds(dataFolder(), &notice);
        EXPECT_EQ(bounds.has_value(), c.used) << c.text;
        if (c.used) {
            EXPECT_EQ(*bounds, QRect(100, 80, 1300, 950));
        }
        EXPECT_EQ(std::filesystem::exists(path), !c.damaged) << c.text;
        EXPECT_EQ(notice.text.rfind("ウィンドウの位置と大きさの記録（launcher_bounds.json）", 0) == 0, c.damaged)
            << c.text << "\n" << notice.text;
    }

    // A frame started with a placement on no screen opens at the first placement.
    writeBounds(R"({"bounds": {"x": -50000, "y": -50000, "w": 1300, "h": 950}, "isMaximized": false})");
    // A rectangle on no screen falls back to the first placement, the rectangle that the first
    // test gives for a 1920 x 1080 work area.
    app->initialize();
    EXPECT_EQ(app->mainFrame()->geometry(), QRect(320, 90, 1280, 900));
}

TEST_F(KolvaMainFrameTest, SavedPlacementIsUsedAtTheNextStart)
{
    writeBounds(R"({"bounds": {"x": 40, "y": 30, "w": 1500, "h": 1000}, "isMaximized": false})");
    app->initialize();
    // A saved rectangle that fits on the screen is used unchanged.
    EXPECT_EQ(app->mainFrame()->geometry(), QRect(40, 30, 1500, 1000));
}

TEST_F(KolvaMainFrameTest, APlacementLargerThanTheScreenIsFittedToItsWorkArea)
{
    const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
    // The saved rectangle is both larger than the work area and runs past its right edge, so it is
    // cut to the work area's size and then moved back to its origin, giving exactly the work area.
    const QRect saved(workArea.right() - 700, workArea.top() + 200, workArea.width() + 400, workArea.height() + 300);
    writeBounds(nlohmann::json({{"bounds", {{"x", saved.x()}, {"y", saved.y()}, {"w", saved.width()}, {"h", saved.height()}}},
                                {"isMaximized", false}})
                    .dump());
    EXPECT_EQ(KolvaMainFrame::s_loadLauncherBounds(dataFolder()), workArea);
    app->initialize();
    EXPECT_EQ(app->mainFrame()->geometry(), workArea);
}

// The caption records the button under a press and acts only when the release lands on that same
// button; a release elsewhere clears the record.
TEST_F(KolvaMainFrameTest, CaptionButtonsActOnlyWhenReleasedOnThemselves)
{
    KolvaMainFrame* frame = shownFrame();
    KolvaMainCaptionView* caption = frame->captionView();
    const QPoint close = caption->buttonRect(KolvaMainCaptionView::CloseButton).center();
    const QPoint maximize = caption->buttonRect(KolvaMainCaptionView::MaximizeButton).center();
    EXPECT_EQ(caption->hitTest(close), KolvaMainCaptionView::CloseButton);
    EXPECT_EQ(caption->hitTest(maximize), KolvaMainCaptionView::MaximizeButton);
    EXPECT_EQ(caption->hitTest(caption->buttonRect(KolvaMainCaptionView::MinimizeButton).center()),
              KolvaMainCaptionView::MinimizeButton);
    EXPECT_EQ(caption->hitTest({100, 18}), KolvaMainCaptionView::NoButton);

    // Pressed on close, released elsewhere: nothing closes.
    QTest::mousePress(caption, Qt::LeftButton, {}, close);
    EXPECT_EQ(caption->pressedButton(), KolvaMainCaptionView::CloseButton);
    QTest::mouseMove(caption, QPoint(400, 18));
    QTest::mouseRelease(caption, Qt::LeftButton, {}, QPoint(400, 18));
    // Whatever the release posted is handled before looking.
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(caption->pressedButton(), KolvaMainCaptionView::NoButton);

    // The maximise button maximises, and then restores.
    QTest::mouseClick(caption, Qt::LeftButton, {}, maximize);
    EXPECT_TRUE(s_waitUntil([&] { return frame->isMaximized(); }));
    // When maximised there is no resize border, so the caption moves to the frame's origin.
    EXPECT_EQ(frame->resizeBorderWidth(), 0);
    EXPECT_EQ(caption->geometry().topLeft(), QPoint(0, 0));
    QTest::mouseClick(caption, Qt::LeftButton, {}, caption->buttonRect(KolvaMainCaptionView::MaximizeButton).center());
    EXPECT_TRUE(s_waitUntil([&] { return !frame->isMaximized(); }));

    // A double click on the title area maximises too.
    QTest::mouseDClick(caption, Qt::LeftButton, {}, QPoint(300, 18));
    EXPECT_TRUE(s_waitUntil([&] { return frame->isMaximized(); }));
}

TEST_F(KolvaMainFrameTest, CloseButtonEndsTheLoopAndSavesThePlacement)
{
    app->initialize();
    // The click is queued before run starts, so it happens while the program's loop is running.
    QTimer::singleShot(0, [&] {
        KolvaMainCaptionView* caption = app->mainFrame()->captionView();
        QTest::mouseClick(caption, Qt::LeftButton, {}, caption->buttonRect(KolvaMainCaptionView::CloseButton).center());
    });
    EXPECT_EQ(app->run(), 0);
    // The close saved the placement, which here is still the first placement.
    EXPECT_FALSE(app->mainFrame()->isVisible());
    EXPECT_EQ(KolvaMainFrame::s_loadLauncherBounds(dataFolder()), QRect(320, 90, 1280, 900));
}

// The caption shows the product name and the folder's last name; backslashes and slashes both
// separate, and an empty path or one ending in a separator gives the name alone.
TEST(KolvaMainCaptionTextTest, ProductNameAndTheVaultFoldersOwnName)
{
    EXPECT_EQ(KolvaMainCaptionView::s_captionText(""), "Sorvandel");
    EXPECT_EQ(KolvaMainCaptionView::s_captionText("/home/u/小説/保管庫A"), "Sorvandel - 保管庫A");
    EXPECT_EQ(KolvaMainCaptionView::s_captionText("C:\\novels\\vault"), "Sorvandel - vault");
    EXPECT_EQ(KolvaMainCaptionView::s_captionText("/home/u/vault/"), "Sorvandel");
}

// A given family is wrapped in single quotes with quotes and backslashes escaped before the
// generic name, so O'Neil\Sans becomes 'O\'Neil\\Sans'. Preset names are matched case by case
// ("Gothic" throws), "default" and "" give the same lists, and "custom" with an empty name falls
// back to the generic name.
TEST(KolvaCssFontFamilyTest, PresetsGiveTheirListsAndUnknownPresetsThrow)
{
    EXPECT_EQ(KolvaMainFrame::s_cssFontFamilyList("", "serif"), "serif");
    EXPECT_EQ(KolvaMainFrame::s_cssFontFamilyList("My Font", "serif"), "'My Font', serif");
    EXPECT_EQ(KolvaMainFrame::s_cssFontFamilyList("O'Neil\\Sans", "monospace"), "'O\\'Neil\\\\Sans', monospace");

    const std::string gothic = "'BIZ UDPGothic', 'Yu Gothic', 'MS PGothic', 'Noto Sans CJK JP', sans-serif";
    const std::string mincho = "'BIZ UDPMincho', 'Yu Mincho', 'MS PMincho', 'Noto Serif CJK JP', serif";
    const std::string gothicFixed = "'BIZ UDGothic', 'UDEV Gothic 35JPDOC', 'MS Gothic', 'Noto Sans Mono CJK JP', monospace";
    const std::string minchoFixed = "'BIZ UDMincho', 'Yu Mincho', 'MS Mincho', 'Noto Serif CJK JP', monospace";
    struct Case {
        const char* preset;
        std::string editor, fixed, vertical;
    };
    const Case cases[] = {
        {"custom", "'Custom', serif", "'Custom', monospace", "'Custom', serif"},
        {"gothic", gothic, gothicFixed, gothic},
        {"mincho", mincho, minchoFixed, mincho},
        {"mono-gothic", gothicFixed, gothicFixed, gothicFixed},
        {"mono-mincho", minchoFixed, minchoFixed, minchoFixed},
        {"default", "'BIZ UDPGothic', 'Yu Gothic', 'MS PGothic', 'Noto Sans CJK JP', monospace", gothicFixed, mincho},
        {"", "'BIZ UDPGothic', 'Yu Gothic', 'MS PGothic', 'Noto Sans CJK JP', monospace", gothicFixed, mincho},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KolvaMainFrame::s_editorCssFontFamily(c.preset, "Custom"), c.editor) << c.preset;
        EXPECT_EQ(KolvaMainFrame::s_fixedCssFontFamily(c.preset, "Custom"), c.fixed) << c.preset;
        EXPECT_EQ(KolvaMainFrame::s_verticalPreviewCssFontFamily(c.preset, "Custom"), c.vertical) << c.preset;
    }
    EXPECT_EQ(KolvaMainFrame::s_editorCssFontFamily("custom", ""), "serif");
    // The helper returns the runtime_error's text, or "no throw" when the call returns normally.
    auto message = [](auto fn) {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no throw");
    };
    EXPECT_EQ(message([] { KolvaMainFrame::s_editorCssFontFamily("Gothic", ""); }), "本文フォント設定が不正です。");
    EXPECT_EQ(message([] { KolvaMainFrame::s_fixedCssFontFamily("serif", ""); }), "本文フォント設定が不正です。");
    EXPECT_EQ(message([] { KolvaMainFrame::s_verticalPreviewCssFontFamily("x", ""); }),
              "縦書きプレビューフォント設定が不正です。");
}

TEST_F(KolvaMainFrameTest, NativeMenusAndMessageBoxesFollowADarkThemeAndComeBackWithALightOne)
{
    KolvaMainFrame* frame = shownFrame();
    const auto lightness = [](const QWidget& w, QPalette::ColorRole role) { return w.palette().color(role).lightness(); };
    // The loop ends on Light, so the program is left in its light theme for the tests that follow.
    for (KolvaThemeKind kind : {KolvaThemeKind::Dark, KolvaThemeKind::Sumi, KolvaThemeKind::Kuro, KolvaThemeKind::Light}) {
        SCOPED_TRACE(s_themeNameFromKind(kind));
        app->adoptUiAppearance("default", "", kind);
        app->applyTheme();
        // Light is the only kind in the list that is not dark.
        const bool dark = kind != KolvaThemeKind::Light;
        QMenu menu(frame);
        menu.addAction("削除");
        // The menu and the box are built after the theme has been applied in each round, and their
        // palettes are checked as they stand then.
        QMessageBox box(QMessageBox::Warning, "Sorvandel", "削除しますか", QMessageBox::Yes | QMessageBox::No, frame);
        for (const QWidget* w : {static_cast<const QWidget*>(&menu), static_cast<const QWidget*>(&box)}) {
            EXPECT_EQ(lightness(*w, QPalette::Window) < 100, dark);
            EXPECT_EQ(lightness(*w, QPalette::WindowText) > 150, dark);
            EXPECT_EQ(lightness(*w, QPalette::ButtonText) > 150, dark);
        }
        if (dark) {
            // For dark themes the menu's background is the theme palette's colour 25, taken as its
            // low 24 bits only.
            EXPECT_EQ(menu.palette().color(QPalette::Window),
                      QColor::fromRgb(app->currentThemePalette()->color(25) & 0xFFFFFFu));
        }
    }
}
