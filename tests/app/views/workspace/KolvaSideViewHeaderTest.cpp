#include "views/workspace/KolvaSideViewHeader.h"

#include "KolvaWorkspaceTestSupport.h"
#include "views/workspace/KolvaSideView.h"

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class KolvaSideViewHeaderTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        side = KolvaSideView::createInstance(app.get(), nullptr, QRect(0, 0, 900, 600));
        side->show();
        strip = side->tabStrip();
    }
    void TearDown() override
    {
        side.reset();
        KolvaWorkspaceTest::TearDown();
    }
    QColor paletteColor(int number) const
    {
        const uint32_t rgb = app->currentThemePalette()->color(number);
        return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    }
    // How far the darkest pixel inside the rectangle lies from the strip's background.
    int contrastIn(const QImage& image, const QRect& box) const
    {
        const QColor background = paletteColor(25);
        int best = 0;
        for (int x = box.left() + 4; x < box.left() + box.width() - 4; ++x)
            for (int y = box.top() + 4; y < box.top() + box.height() - 4; ++y) {
                const QColor c = image.pixelColor(x, y);
                best = std::max(best, std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                                          std::abs(c.blue() - background.blue()));
            }
        return best;
    }

    std::unique_ptr<KolvaSideView> side;
    KolvaSideViewHeader* strip = nullptr;
};

} // namespace

// 708 pixels hold the 692 pixels of tabs with their margins; one pixel less brings the
// scroll buttons, where the tree tab stood.
TEST_F(KolvaSideViewHeaderTest, ScrollButtonsAppearBelow708Pixels)
{
    ASSERT_NE(paletteColor(25), paletteColor(26));
    side->resize(708, 400);
    EXPECT_EQ(strip->width(), 708);
    EXPECT_FALSE(strip->currentLayout().overflow);
    QImage image = strip->grab().toImage();
    // x = 32 lies on the selected tree tab.
    EXPECT_EQ(image.pixelColor(32, 3), paletteColor(26));

    side->resize(707, 400);
    EXPECT_TRUE(strip->currentLayout().overflow);
    image = strip->grab().toImage();
    // Now it is the gap between the left scroll button and the tabs.
    EXPECT_EQ(image.pixelColor(32, 3), paletteColor(25));
    EXPECT_EQ(strip->currentLayout().scrollLeft, QRect(8, 1, 22, 22));
    EXPECT_EQ(strip->currentLayout().scrollRight, QRect(707 - 30, 1, 22, 22));
}

// A click moves by the visible width less 4 (at least 22) and never past either end; the
// button that cannot move further is drawn faded.
TEST_F(KolvaSideViewHeaderTest, ScrollClicksStepByTheVisibleWidthAndStopAtTheEnds)
{
    side->resize(300, 400);
    const KolvaSideViewHeader::Layout layout = strip->currentLayout();
    ASSERT_TRUE(layout.overflow);
    EXPECT_EQ(layout.visibleArea.width(), 300 - 68);
    EXPECT_EQ(KolvaSideViewHeader::s_scrollStep(layout), 228);
    const int maxOffset = 692 - 232;

    QImage image = strip->grab().toImage();
    const int fadedLeft = contrastIn(image, layout.scrollLeft);
    const int fullRight = contrastIn(image, layout.scrollRight);
    EXPECT_LT(fadedLeft * 2, fullRight) << fadedLeft << " " << fullRight;

    const QPoint right = layout.scrollRight.center();
    const QPoint left = layout.scrollLeft.center();
    QTest::mouseClick(strip, Qt::LeftButton, {}, right);
    EXPECT_EQ(strip->scrollOffset(), 228);
    QTest::mouseClick(strip, Qt::LeftButton, {}, right);
    EXPECT_EQ(strip->scrollOffset(), 456);
    QTest::mouseClick(strip, Qt::LeftButton, {}, right);
    EXPECT_EQ(strip->scrollOffset(), maxOffset);
    image = strip->grab().toImage();
    EXPECT_LT(contrastIn(image, layout.scrollRight) * 2, contrastIn(image, layout.scrollLeft));
    QTest::mouseClick(strip, Qt::LeftButton, {}, left);
    EXPECT_EQ(strip->scrollOffset(), maxOffset - 228);
    QTest::mouseClick(strip, Qt::LeftButton, {}, left);
    QTest::mouseClick(strip, Qt::LeftButton, {}, left);
    EXPECT_EQ(strip->scrollOffset(), 0);
    // Scrolling never selects a tab.
    EXPECT_EQ(strip->selectedTab(), 0u);

    // The narrowest strip still steps by 22.
    side->resize(40, 400);
    EXPECT_EQ(KolvaSideViewHeader::s_scrollStep(strip->currentLayout()), 22);
}

// The tabs stand in their order with 4-pixel gaps; "▼" is the tree tab's last 20 pixels.
TEST_F(KolvaSideViewHeaderTest, TabsStandInTheirOrder)
{
    const KolvaSideViewHeader::Layout layout = KolvaSideViewHeader::s_layoutTabs(QSize(800, 24), 0);
    const uint32_t order[] = {0, 6, 1, 2, 3, 4, 7, 8, 5};
    const char* labels[] = {"ツリー", "縦書き", "全文検索", "投稿検索", "メトリクス", "校正", "出力", "投稿／公募", "相談"};
    int x = 8;
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_STREQ(KolvaSideViewHeader::s_tabLabel(order[i]), labels[i]);
        EXPECT_EQ(layout.tabs[order[i]].left(), x);
        x += KolvaSideViewHeader::s_tabWidth(order[i]) + 4;
    }
    EXPECT_EQ(x - 4 - 8, 692);
    EXPECT_EQ(layout.menuButton, QRect(8 + 92 - 20, 1, 20, 22));
    // Past the selectable tabs only the highlight changes.
    strip->selectTab(9);
    EXPECT_EQ(strip->selectedTab(), 9u);
}
