// Splash window: card geometry, its texts and the progress of ready page views.
#include "KolvaAppTestSupport.h"

#include "KolvaApp.h"
#include "KolvaSplashWindow.h"
#include "webview/KolvaWebView2RuntimeSelection.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

// Elapsed time shows seconds to one decimal, so 1234 ms gives 1.2 and 61960 ms gives 62.0. The
// fraction is 0 for zero of zero and capped at 1 when ready views exceed the total. The card is
// the 560 by 300 window inset 24 at the sides and 22 at top and bottom, giving 512 by 256.
TEST(KolvaSplashTextTest, StatusElapsedAndProgress)
{
    EXPECT_EQ(KolvaSplashWindow::s_statusText(0), "起動準備をしています...");
    EXPECT_EQ(KolvaSplashWindow::s_statusText(4), "起動準備を進めています...");
    EXPECT_EQ(KolvaSplashWindow::s_elapsedText(0), "経過 0.0 秒");
    EXPECT_EQ(KolvaSplashWindow::s_elapsedText(1234), "経過 1.2 秒");
    EXPECT_EQ(KolvaSplashWindow::s_elapsedText(61960), "経過 62.0 秒");
    EXPECT_DOUBLE_EQ(KolvaSplashWindow::s_progressFraction(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(KolvaSplashWindow::s_progressFraction(3, 4), 0.75);
    EXPECT_DOUBLE_EQ(KolvaSplashWindow::s_progressFraction(5, 4), 1.0);
    EXPECT_EQ(KolvaSplashWindow::s_cardRect(QSizeF(560, 300)), QRectF(24, 22, 512, 256));
}

class KolvaSplashWindowTest : public KolvaAppTest {};

TEST_F(KolvaSplashWindowTest, CentredCardThatFillsItsBarWithReadyViews)
{
    auto app = KolvaApp::create();
    auto splash = KolvaSplashWindow::createInstance(app.get());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centring uses integer halves of the spare width and height of the primary screen's available
    // area.
    EXPECT_EQ(splash->geometry(), QRect(screen.left() + (screen.width() - 560) / 2,
                                        screen.top() + (screen.height() - 300) / 2, 560, 300));
    EXPECT_TRUE(splash->isVisible());
    // Only the rounded card is part of the window.
    EXPECT_FALSE(splash->mask().contains(QPoint(5, 5)));
    // (5,5) lies outside the card, which starts at (24,22); (26,24) lies inside the card rectangle
    // but outside the mask because the corner is rounded.
    EXPECT_FALSE(splash->mask().contains(QPoint(26, 24))); // inside the card's corner rounding
    EXPECT_TRUE(splash->mask().contains(QPoint(280, 150)));

    // Counts pixels on row 204, from x 58 up to 501, that exactly match the bar's fill colour;
    // that span is 560 - 116 = 444 pixels.
    auto barPixels = [&] {
        const QImage image = splash->grab().toImage();
        int filled = 0;
        for (int x = 58; x < 560 - 58; ++x) {
            if (image.pixelColor(x, 204) == QColor(0x2F, 0x8F, 0x72))
                ++filled;
        }
        return filled;
    };
    EXPECT_EQ(barPixels(), 0);
    splash->setProgress(3, 4);
    const int threeQuarters = barPixels();
    // Three of four ready views should fill about 444 * 3 / 4 = 333 pixels, within 8 either way.
    EXPECT_NEAR(threeQuarters, (560 - 116) * 3 / 4, 8);
    splash->setProgress(4, 4);
    EXPECT_NEAR(barPixels(), 560 - 116, 8);
}

TEST(KolvaRuntimeSelectionTest, TheBuiltInEngineLeavesNothingToSelect)
{
    const auto selection = s_findFixedWebView2Runtime(std::filesystem::temp_directory_path());
    EXPECT_FALSE(selection.found);
    EXPECT_TRUE(selection.exePath.empty());
    EXPECT_TRUE(selection.fileVersion.empty());
    EXPECT_EQ(selection.versionSortKey, 0u);
}

TEST(KolvaRuntimeSelectionTest, VersionTextHasThreeOrFourNumbers)
{
    struct Case {
        const char* version;
        const char* text;
    };
    // Three or four numbers, each at most 65535, are accepted, and a fourth number of 0 is
    // dropped; two or five numbers, an empty or non-numeric part, a sign or 65536 give "unknown".
    const Case cases[] = {
        {"1.2.3", "Version 1.2.3"},     {"1.2.3.0", "Version 1.2.3"},    {"1.2.3.4", "Version 1.2.3.4"},
        {"0.1.0", "Version 0.1.0"},     {"65535.0.0", "Version 65535.0.0"}, {"65536.0.0", "unknown"},
        {"1.2", "unknown"},             {"1.2.3.4.5", "unknown"},        {"1..3", "unknown"},
        {"1.2.x", "unknown"},           {"", "unknown"},                 {"-1.2.3", "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_formatVersionText(c.version), c.text) << c.version;
    // The executable's own version comes from SORVANDEL_VERSION and must be well formed.
    EXPECT_EQ(s_formatExeVersion(), s_formatVersionText(SORVANDEL_VERSION));
    EXPECT_NE(s_formatExeVersion(), "unknown");
}
