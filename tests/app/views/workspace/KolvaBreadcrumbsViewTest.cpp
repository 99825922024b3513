/*
 * Tests the breadcrumbs view: the text it shows for the current path at a given width, how much of
 * that text is bold, and the height it asks for. Each test gets a fresh view, built on the
 * workspace fixture's app with no parent. The cases cover no path, a top-level node, a long path
 * that loses its leading names, and a pixel count showing the node's name drawn heavier.
 */
#include "views/workspace/KolvaBreadcrumbsView.h"

#include "KolvaWorkspaceTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

class KolvaBreadcrumbsViewTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        view = KolvaBreadcrumbsView::createInstance(app.get(), nullptr);
    }
    void TearDown() override
    {
        // The view is released before the fixture's own teardown, since it was created against
        // that fixture's app.
        view.reset();
        KolvaWorkspaceTest::TearDown();
    }
    std::unique_ptr<KolvaBreadcrumbsView> view;
};

} // namespace

TEST_F(KolvaBreadcrumbsViewTest, WithoutAPathThePreferredHeightIs31AtEveryScale)
{
    EXPECT_EQ(view->preferredHeight(400), 31);
    EXPECT_EQ(view->preferredHeight(0), 31);
    EXPECT_EQ(view->displayText(400), QString());
}

TEST_F(KolvaBreadcrumbsViewTest, ATopLevelNodeShowsItsOwnNameInBold)
{
    const uint32_t top = genericRoot();
    view->setPath(top);
    const QString text = view->displayText(400);
    EXPECT_EQ(text, QString::fromStdString(outline().getNode(top).name()));
    EXPECT_EQ(view->boldLength(text), text.size());
    // The preferred height measures the text at the given width less 16 and adds 11: at 400 the
    // text is measured at 384.
    EXPECT_EQ(view->preferredHeight(400), view->measureTextHeight(text, 400 - 16) + 11);
}

TEST_F(KolvaBreadcrumbsViewTest, ALongPathLosesLeadingNamesAndKeepsTheNodeInBold)
{
    uint32_t node = genericRoot();
    for (int depth = 1; depth <= 12; ++depth)
        node = add(node, K::Generic, "とても長い章の名前その" + std::to_string(depth));
    view->setPath(node);
    ASSERT_EQ(view->segments().size(), 13u);

    // Wide enough: the whole path, joined by " > ", on one or more lines within 60 pixels.
    const QString whole = view->displayText(100000);
    EXPECT_TRUE(whole.startsWith(QString::fromStdString(outline().getNode(genericRoot()).name()) + " > "));
    EXPECT_TRUE(whole.endsWith(" > とても長い章の名前その12"));

    // Narrower: leading names give way to "..." and the rest still fits 60 pixels.
    const QString cut = view->displayText(300);
    EXPECT_TRUE(cut.startsWith("... > ")) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith("とても長い章の名前その12"));
    EXPECT_LE(view->measureTextHeight(cut, 300), KolvaBreadcrumbsView::kMaxTextHeight);
    EXPECT_EQ(view->boldLength(cut), QString("とても長い章の名前その12").size());
    // A width of 316 measures at 300 (316 - 16), the width the cut text above was built for.
    const int height = view->preferredHeight(316);
    EXPECT_GT(height, 31);
    EXPECT_LE(height, 60 + 11);

    // Very narrow: the ellipsis, the separator and the node's name, whatever they need.
    EXPECT_EQ(view->displayText(10), "... > とても長い章の名前その12");
    // At a very narrow width the height stops at the 60-pixel text cap plus the 11.
    EXPECT_EQ(view->preferredHeight(20), 60 + 11);
}

TEST_F(KolvaBreadcrumbsViewTest, TheNodesNameIsDrawnBold)
{
    // "Ｗ > Ｗ"-like: the same name plain on the left and bold on the right of " > ".
    const std::string name = outline().getNode(genericRoot()).name();
    const uint32_t twin = add(genericRoot(), K::Generic, name);
    view->resize(700, 31);
    view->setPath(twin);
    const QImage image = view->grab().toImage();
    // Pixel (1, 1) is taken as the background.
    const QRgb background = image.pixel(1, 1);
    std::vector<int> columns(static_cast<size_t>(image.width()), 0);
    int first = image.width();
    int last = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y)
            columns[static_cast<size_t>(x)] += image.pixel(x, y) != background ? 1 : 0;
        if (columns[static_cast<size_t>(x)] > 0) {
            first = std::min(first, x);
            last = x;
        }
    }
    ASSERT_GT(last, first);
    // The midpoint of the inked span splits the plain left name from the bold right one. With
    // plain at 1000 inked pixels, bold must exceed 1100.
    const int middle = (first + last) / 2;
    int plain = 0;
    int bold = 0;
    for (int x = first; x <= last; ++x)
        (x < middle ? plain : bold) += columns[static_cast<size_t>(x)];
    EXPECT_GT(bold, plain * 11 / 10) << "plain " << plain << " bold " << bold;
}
