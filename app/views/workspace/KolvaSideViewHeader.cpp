// The side pane's tab strip: layout, scrolling, clicks, the filter menu and painting.
#include "views/workspace/KolvaSideViewHeader.h"

#include "KolvaApp.h"
#include "views/workspace/KolvaSideView.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

// One entry per tab, looked up by tab index. The width is in pixels and includes the 8 px text
// inset on each side. The nine widths add up to 660; with eight 4 px gaps that gives exactly
// kContentWidth, 692.
struct TabInfo {
    const char* label;
    int width;
};

// By tab index.
constexpr std::array<TabInfo, KolvaSideViewHeader::kTabCount> kTabs{{
    {"ツリー", 92},
    {"全文検索", 78},
    {"投稿検索", 78},
    {"メトリクス", 82},
    {"校正", 58},
    {"相談", 58},
    {"縦書き", 74},
    {"出力", 54},
    {"投稿／公募", 86},
}};

// Opacity for a scroll glyph whose button can no longer move.
constexpr double kFadedOpacity = 0.35;

// Unpacks a 0xRRGGBB palette value; bits above the low 24 are ignored.
QColor s_rgb(uint32_t rgb)
{
    return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Builds a rect from its four edges and clamps width and height to zero, so crossed edges in a
// very narrow strip give an empty rect instead of a negative one. For example, (8, top, 30,
// bottom) is 22 px wide.
QRect s_edges(int left, int top, int right, int bottom)
{
    return QRect(QPoint(left, top), QSize(std::max(right - left, 0), std::max(bottom - top, 0)));
}

// A bar at the outer edge and a chevron pointing the same way.
void s_drawScrollGlyph(QPainter& painter, const QRectF& box, bool left, const QColor& color)
{
    // The glyph keeps 3 px off the button's border. The bar stands at 25% of the width from the
    // outer edge and the chevron tip at 42%. Both span 64% of the height (h is 32% above and below
    // the centre).
    const QRectF r = box.adjusted(3, 3, -3, -3);
    QPen pen(color, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const qreal cy = r.center().y();
    const qreal h = r.height() * 0.32;
    const qreal barX = left ? r.left() + r.width() * 0.25 : r.right() - r.width() * 0.25;
    painter.drawLine(QPointF(barX, cy - h), QPointF(barX, cy + h));
    const qreal tip = left ? r.left() + r.width() * 0.42 : r.right() - r.width() * 0.42;
    // The chevron's open end lies toward the centre, so the tip points outward, toward the bar.
    const qreal back = left ? tip + h : tip - h;
    QPainterPath chevron;
    chevron.moveTo(back, cy - h);
    chevron.lineTo(tip, cy);
    chevron.lineTo(back, cy + h);
    painter.drawPath(chevron);
}

} // namespace

// The owner is also passed to the base class as the parent; m_owner is what the clicks and the
// filter menu call back into.
KolvaSideViewHeader::KolvaSideViewHeader(KolvaApp* app, KolvaSideView* owner)
    : KolvaWindowBase(app, owner), m_owner(owner)
{
}

KolvaSideViewHeader::~KolvaSideViewHeader() = default;

std::unique_ptr<KolvaSideViewHeader> KolvaSideViewHeader::createInstance(KolvaApp* app, KolvaSideView* owner)
{
    // Uses the same palette entry (25) as refresh() and the painted fill. NoFocus keeps a click on
    // the strip from taking keyboard focus away from the pane. The empty font family picks the
    // application's UI font.
    std::unique_ptr<KolvaSideViewHeader> header(new KolvaSideViewHeader(app, owner));
    header->setBackgroundColor(app->currentThemePalette()->color(25));
    header->setFocusPolicy(Qt::NoFocus);
    header->applyFonts({});
    header->show();
    return header;
}

// The strip takes no application messages; each one is answered with 0.
intptr_t KolvaSideViewHeader::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    return 0;
}

// An index out of range gives an empty label (and, below, a zero width) instead of reading past
// the table.
const char* KolvaSideViewHeader::s_tabLabel(uint32_t index)
{
    return index < kTabCount ? kTabs[index].label : "";
}

int KolvaSideViewHeader::s_tabWidth(uint32_t index)
{
    return index < kTabCount ? kTabs[index].width : 0;
}

void KolvaSideViewHeader::applyFonts(const std::string& fontFamily)
{
    // The resolved family is stored, so fontFamily() reports the actual family and never the empty
    // request. The CJK family is a fallback for glyphs the first lacks, and the size stays 14 px
    // whatever the pane's font size.
    m_fontFamily = fontFamily.empty() ? m_app->resolveFontFamily(m_app->fontPreset()) : fontFamily;
    QFont font;
    font.setFamilies({QString::fromStdString(m_fontFamily), QStringLiteral("Noto Sans CJK JP")});
    font.setPixelSize(14);
    m_font = font;
}

void KolvaSideViewHeader::refresh()
{
    // Only the background needs resetting, since paintEvent reads every other colour from the
    // current palette on each paint.
    setBackgroundColor(m_app->currentThemePalette()->color(25));
}

// Tabs are centred vertically (a 24 px strip gives top 1) and 8 px margins stay free on both
// sides. The strip overflows below 708 px of width. Example at width 400: the buttons sit at 8 to
// 30 and 370 to 392, the visible area is 34 to 366 (332 px), and the offset clamps to at most 360.
// The last tab then ends at 34 − 360 + 692 = 366.
KolvaSideViewHeader::Layout KolvaSideViewHeader::s_layoutTabs(const QSize& client, int scrollOffset)
{
    Layout layout;
    const int width = client.width();
    const int top = std::max(0, (client.height() - kTabHeight) / 2);
    const int bottom = top + kTabHeight;
    int available = width - 16;
    if (available < 1)
        available = 0;
    layout.overflow = available < kContentWidth;
    if (!layout.overflow) {
        layout.visibleArea = s_edges(8, 0, std::max(8, width - 8), client.height());
        scrollOffset = 0;
    } else {
        layout.scrollLeft = s_edges(8, top, 30, bottom);
        layout.scrollRight = s_edges(width - 30, top, width - 8, bottom);
        layout.visibleArea = s_edges(34, 0, std::max(34, width - 34), client.height());
    }
    const int maxOffset = std::max(0, kContentWidth - std::max(0, layout.visibleArea.width()));
    layout.scrollOffset = std::clamp(scrollOffset, 0, maxOffset);
    int x = layout.visibleArea.left() - layout.scrollOffset;
    // Tabs are placed left to right in kTabOrder but stored by index, so callers look them up by
    // index.
    for (uint32_t index : kTabOrder) {
        layout.tabs[index] = s_edges(x, top, x + kTabs[index].width, bottom);
        x += kTabs[index].width + kTabGap;
    }
    const QRect& tree = layout.tabs[0];
    const int treeRight = tree.left() + tree.width();
    // The menu button is the rightmost 20 px of the tree tab, so it scrolls along with that tab.
    layout.menuButton = s_edges(treeRight - kMenuButtonWidth, top, treeRight, bottom);
    return layout;
}

int KolvaSideViewHeader::s_scrollStep(const Layout& layout)
{
    // One click scrolls almost one visible width (332 px visible gives 328), with a 22 px minimum
    // when the area is tiny.
    return std::max(22, layout.visibleArea.width() - 4);
}

bool KolvaSideViewHeader::s_canScrollLeft(const Layout& layout)
{
    return layout.scrollOffset >= 1;
}

bool KolvaSideViewHeader::s_canScrollRight(const Layout& layout)
{
    // Uses the same maximum offset as s_layoutTabs, so the right button fades exactly when the
    // last tab's right edge reaches the visible area's right edge.
    return layout.scrollOffset < std::max(0, kContentWidth - std::max(0, layout.visibleArea.width()));
}

void KolvaSideViewHeader::_ensureSelectedTabVisible()
{
    Layout layout = currentLayout();
    // Takes the clamped offset first, so a strip that has been widened never keeps an offset past
    // its new maximum.
    m_scrollOffset = layout.scrollOffset;
    if (!layout.overflow || m_selectedTab >= kTabCount)
        return;
    const QRect& tab = layout.tabs[m_selectedTab];
    const int visibleLeft = layout.visibleArea.left();
    const int visibleRight = layout.visibleArea.left() + layout.visibleArea.width();
    // Scrolls only by the amount the tab sticks out. At width 400 and offset 0, the consultation
    // tab (last in order) spans 668 to 726 against a right edge of 366, so the offset grows by
    // 360.
    if (tab.left() < visibleLeft)
        m_scrollOffset += tab.left() - visibleLeft;
    else if (tab.left() + tab.width() > visibleRight)
        m_scrollOffset += tab.left() + tab.width() - visibleRight;
    // Clamps the adjusted offset through a fresh layout.
    m_scrollOffset = currentLayout().scrollOffset;
}

void KolvaSideViewHeader::setSelectedTab(uint32_t index)
{
    const bool changed = m_selectedTab != index;
    m_selectedTab = index;
    _ensureSelectedTabVisible();
    // With overflow the offset may have moved even when the same tab is chosen again, so the strip
    // repaints then too.
    if (changed || currentLayout().overflow)
        update();
}

// The search tab opens with an empty query, the output tab opens for the main pane's current node
// as "odt", and the browser tab opens with no URL and no node. Indexes past 8 do nothing.
void KolvaSideViewHeader::_callOwner(uint32_t index)
{
    switch (index) {
    case 0:
        m_owner->showTreeTab();
        break;
    case 1:
        m_owner->showSearchTab({});
        break;
    case 2:
        m_owner->showPublicationSearchTab();
        break;
    case 3:
        m_owner->showMetricsTab();
        break;
    case 4:
        m_owner->showProofreadingTab();
        break;
    case 5:
        m_owner->showConsultationTab();
        break;
    case 6:
        m_owner->showVerticalPreviewTab();
        break;
    case 7:
        m_owner->showManuscriptOutputTab(m_owner->mainCurrentNodeIndex(), "odt");
        break;
    case 8:
        m_owner->showBrowserTab({}, kNoSideNodeIndex);
        break;
    default:
        break;
    }
}

void KolvaSideViewHeader::selectTab(uint32_t index)
{
    // Without an owner not even the highlight changes. Otherwise the tab is highlighted before its
    // page is shown.
    if (!m_owner)
        return;
    setSelectedTab(index);
    _callOwner(index);
}

void KolvaSideViewHeader::clickAt(const QPoint& pos)
{
    if (!m_owner)
        return;
    // The order of the tests matters. The scroll buttons lie outside the visible area, so they are
    // tested first. Clicks in the margins or on clipped-off tab parts are then dropped. The menu
    // button lies inside the tree tab, so it is tested before the tabs.
    Layout layout = currentLayout();
    if (layout.overflow) {
        const int step = s_scrollStep(layout);
        if (layout.scrollLeft.contains(pos) || layout.scrollRight.contains(pos)) {
            // The new offset passes through a layout to be clamped. At width 400, two right clicks
            // give 328, then 656, which clamps to 360. Scrolling never changes the selection.
            m_scrollOffset = s_layoutTabs(size(), layout.scrollOffset +
                                                      (layout.scrollLeft.contains(pos) ? -step : step))
                                 .scrollOffset;
            update();
            return;
        }
    }
    if (!layout.visibleArea.contains(pos))
        return;
    if (layout.menuButton.contains(pos)) {
        showContextFilterMenu();
        return;
    }
    for (uint32_t index : kTabOrder) {
        if (layout.tabs[index].contains(pos)) {
            selectTab(index);
            return;
        }
    }
}

void KolvaSideViewHeader::showContextFilterMenu()
{
    // Nothing opens without an owner or before the owner has a view state.
    if (!m_owner || !m_owner->viewState())
        return;
    const KolvaViewStateDisplayMode mode = m_owner->viewState()->displayMode();
    // Only these two display modes are shown checked; any other mode leaves both items unchecked.
    const int checked = mode == KolvaViewStateDisplayMode::ContextFilter ? MenuContextFilter
                        : mode == KolvaViewStateDisplayMode::All       ? MenuShowAll
                                                                       : MenuNone;
    const QRect button = currentLayout().menuButton;
    // The menu opens at the button's lower-left corner, in screen coordinates.
    const QPoint at = mapToGlobal(QPoint(button.left(), button.top() + button.height()));
    int command = MenuNone;
    if (m_menuRunner) {
        // When a test runner is installed it answers instead of a popup, and its command goes
        // through the same switch.
        command = m_menuRunner(checked, at);
    } else {
        QMenu menu(this);
        QAction* contextFilter = menu.addAction(QStringLiteral("文脈フィルター"));
        contextFilter->setCheckable(true);
        contextFilter->setChecked(checked == MenuContextFilter);
        QAction* showAll = menu.addAction(QStringLiteral("すべて表示"));
        showAll->setCheckable(true);
        showAll->setChecked(checked == MenuShowAll);
        menu.addSeparator();
        QAction* sync = menu.addAction(QStringLiteral("メインビューと同期"));
        QAction* chosen = menu.exec(at);
        command = chosen == contextFilter ? MenuContextFilter
                  : chosen == showAll     ? MenuShowAll
                  : chosen == sync        ? MenuSyncWithMain
                                          : MenuNone;
    }
    switch (command) {
    case MenuContextFilter:
        m_owner->setDisplayMode(KolvaViewStateDisplayMode::ContextFilter);
        break;
    case MenuShowAll:
        m_owner->setDisplayMode(KolvaViewStateDisplayMode::All);
        break;
    case MenuSyncWithMain:
        m_owner->syncWithMainView();
        break;
    default:
        // A dismissed menu, or an unknown command from the runner, causes no repaint.
        return;
    }
    update();
}

void KolvaSideViewHeader::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a left-button release counts as a click, and it is mapped to client pixels.
    if (event->button() == Qt::LeftButton)
        clickAt(event->position().toPoint());
    // The mouse's side buttons walk the pane's history: they are the pane's.
    else if (event->button() == Qt::BackButton || event->button() == Qt::ForwardButton)
        event->ignore();
}

void KolvaSideViewHeader::resizeEvent(QResizeEvent* event)
{
    // Re-clamps the offset to the new width and keeps the selected tab in view before the base
    // class handles the resize.
    _ensureSelectedTabVisible();
    KolvaWindowBase::resizeEvent(event);
}

void KolvaSideViewHeader::paintEvent(QPaintEvent*)
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    QPainter painter(this);
    painter.fillRect(rect(), s_rgb(palette->color(25)));
    painter.setRenderHint(QPainter::Antialiasing);
    const Layout layout = currentLayout();
    const QColor outline = s_rgb(palette->color(27));

    if (layout.overflow) {
        // The scroll buttons are drawn only on overflow and before the clip is set, since they lie
        // outside the visible area.
        const std::pair<QRect, bool> buttons[] = {{layout.scrollLeft, s_canScrollLeft(layout)},
                                                  {layout.scrollRight, s_canScrollRight(layout)}};
        for (const auto& [box, active] : buttons) {
            // The half-pixel inset puts the 1 px outline on pixel centres so it stays sharp under
            // antialiasing.
            const QRectF r = QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5);
            painter.setPen(QPen(outline, 1));
            painter.setBrush(s_rgb(palette->color(25)));
            painter.drawRoundedRect(r, 4, 4);
            painter.save();
            painter.setOpacity(active ? 1.0 : kFadedOpacity);
            // The binding refers to the array element, so comparing addresses tells the left
            // button from the right.
            s_drawScrollGlyph(painter, box, &box == &buttons[0].first, s_rgb(palette->color(23)));
            painter.restore();
        }
    }

    painter.save();
    // The clip keeps tabs scrolled past either edge from being drawn over the scroll buttons or
    // margins.
    painter.setClipRect(layout.visibleArea);
    painter.setFont(m_font);
    for (uint32_t index : kTabOrder) {
        const bool selected = index == m_selectedTab;
        const QRectF r = QRectF(layout.tabs[index]).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(outline, 1));
        // The selected tab takes palette entries 26 (fill) and 23 (text); the others take 25 and
        // 24.
        painter.setBrush(s_rgb(palette->color(selected ? 26 : 25)));
        painter.drawRoundedRect(r, 4, 4);
        painter.setPen(s_rgb(palette->color(selected ? 23 : 24)));
        painter.drawText(QRectF(layout.tabs[index]).adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromUtf8(kTabs[index].label));
    }
    painter.setPen(s_rgb(palette->color(23)));
    // The "▼" is drawn after the tabs, so it sits on top of the tree tab.
    painter.drawText(layout.menuButton, Qt::AlignCenter, QStringLiteral("▼"));
    painter.restore();
}
