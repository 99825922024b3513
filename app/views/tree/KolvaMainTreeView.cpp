// The outline tree: construction, the colours of the palette, fonts, geometry, scrolling,
// the scroll thumbs, the anchor row, the tooltip and the observer callbacks. Painting is
// in KolvaMainTreeViewPaint.cpp, input in KolvaMainTreeViewInput.cpp.
#include "views/tree/KolvaMainTreeView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "webview/KolvaModalRecords.h"

#include <QFontMetricsF>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

// Only the low 24 bits of rgb give the red, green and blue; the alpha comes from the second
// argument. For example, s_rgb(0x112233, 0.5) is colour 0x112233 at half opacity, whatever bits 24
// to 31 held.
QColor s_rgb(uint32_t rgb, qreal alpha = 1.0)
{
    QColor color = QColor::fromRgb(rgb & 0xFFFFFFu);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

} // namespace

// Strong focus lets the tree take the keyboard focus by tab and by click. Mouse tracking delivers
// moves with no button held, which hover and updateTooltip need. WA_OpaquePaintEvent tells Qt that
// painting covers the whole widget, so Qt does not clear it first.
KolvaMainTreeView::KolvaMainTreeView(KolvaApp* app, QWidget* parent)
    : KolvaWindowBase(app, parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

std::unique_ptr<KolvaMainTreeView> KolvaMainTreeView::createInstance(KolvaApp* app, IKolvaTreeViewState* viewState,
                                                                    QWidget* parent, int x, int y, int width,
                                                                    int height)
{
    // The order matters: fonts are set before the device resources are built. If
    // _createDeviceResources fails, the throw destroys the local unique_ptr, so the destructor
    // runs on the half-built tree and no tree reaches the caller.
    std::unique_ptr<KolvaMainTreeView> tree(new KolvaMainTreeView(app, parent));
    tree->setViewState(viewState);
    tree->setGeometry(x, y, width, height);
    if (const KolvaThemePalette* palette = tree->_palette())
        tree->setBackgroundColor(palette->color(9));
    tree->m_icons.initialize();
    tree->applyFonts({});
    if (!tree->_createDeviceResources())
        s_throwHrFailure(E_FAIL, "_createDeviceResources()", __FILE__, __LINE__);
    // A child window is visible from its creation; a tree without parent (benchmarks) stays hidden.
    if (parent)
        tree->show();
    return tree;
}

KolvaMainTreeView::~KolvaMainTreeView()
{
    // Observers are removed from the session before the rest of the teardown, so no outline or
    // summary notice reaches a tree that is partly torn down.
    hideTooltip();
    if (KolvaWorkspaceSession* session = _session()) {
        session->removeOutlineObserver(this);
        session->removePostingSummaryObserver(this);
        session->removeKoboSummaryObserver(this);
    }
    // After leaving the observers: the job's end delivers the notices it held back.
    _joinJobsForDestruction();
    // Detaching the view state also removes this tree from the state's rebuild observers, hides
    // the tooltip and drops the cached label data.
    setViewState(nullptr);
    m_nodeSelectedHandler = nullptr;
    m_autoScrollTimer.stop();
    _discardDeviceResources();
}

const KolvaThemePalette* KolvaMainTreeView::_palette() const
{
    // Without an app, the first built-in palette is used, so the tree still gets colours.
    if (m_app)
        return m_app->currentThemePalette();
    return &s_themePalettes()[0];
}

KolvaWorkspaceSession* KolvaMainTreeView::_session() const
{
    return m_app ? m_app->session() : nullptr;
}

KolvaOutlineState* KolvaMainTreeView::_outline() const
{
    return m_viewState ? m_viewState->outlineState() : nullptr;
}

size_t KolvaMainTreeView::_rowCount() const
{
    return m_viewState ? m_viewState->rowCount() : 0;
}

// Passing the pointer it already holds does nothing, so the tree is never registered twice as a
// rebuild observer. The old state's observer is removed before the switch, so a rebuild of a state
// the tree no longer shows cannot reach it. The cached labels and the tooltip belonged to the old
// rows.
void KolvaMainTreeView::setViewState(IKolvaTreeViewState* viewState)
{
    if (viewState == m_viewState)
        return;
    hideTooltip();
    _dropLabelData();
    if (m_viewState)
        m_viewState->removeRebuildObserver(this);
    m_viewState = viewState;
    if (m_viewState)
        m_viewState->addRebuildObserver(this);
    update();
}

// The resources are built lazily, and a second call returns true at once. Every colour comes from
// a palette index or a fixed value, some of them with alpha blending. A dark palette picks the
// dark variants of the review marks and of the icons.
bool KolvaMainTreeView::_createDeviceResources()
{
    if (m_resources)
        return true;
    const KolvaThemePalette* palette = _palette();
    if (!palette)
        return false;
    const bool dark = palette->isDark;
    Resources r;
    r.text = s_rgb(palette->color(8));
    r.subText = s_rgb(palette->color(13));
    r.background = s_rgb(palette->color(9));
    r.currentRow = s_rgb(palette->color(10));
    r.hoverRow = s_rgb(palette->color(11), 0.42);
    r.highlightRow = s_rgb(palette->color(12), 0.48);
    r.guideLine = s_rgb(palette->color(14));
    r.dropAllowed = s_rgb(palette->color(15));
    r.dropDenied = s_rgb(palette->color(16));
    r.dragGhostFill = s_rgb(palette->color(17), 0.38);
    r.dragGhostOutline = s_rgb(palette->color(18), 0.55);
    r.dragGhostText = s_rgb(palette->color(8), 0.45);
    r.dragGhostSubText = s_rgb(palette->color(13), 0.34);
    r.scrollThumb = s_rgb(palette->color(19), 0.18);
    r.scrollThumbActive = s_rgb(palette->color(19), 0.34);
    r.reviewReadyFill = s_rgb(0xDC2626, 0.42);
    r.reviewDoneFill = s_rgb(0x16A34A, 0.42);
    r.reviewReadyMark = s_rgb(dark ? 0xFF8A8A : 0xB91C1C, 0.95);
    r.reviewDoneMark = s_rgb(dark ? 0x86EFAC : 0x15803D, 0.95);
    r.aiStarted = s_rgb(0xFFFFFF, 0.94);
    r.aiAnalyzed = s_rgb(0x22C55E, 0.94);
    r.aiMarkOutline = s_rgb(0x111827, 0.98);
    r.guidePen = QPen(r.guideLine, 1);
    r.focusPen = QPen(r.text, 1, Qt::DashLine, Qt::FlatCap, Qt::MiterJoin);
    r.chevronPen = QPen(r.text, 1);
    // The icons load before m_resources is set. If the load fails, the tree stays without
    // resources, and a later call builds everything again.
    if (FAILED(m_icons.load(dark, devicePixelRatioF())))
        return false;
    m_resources = std::move(r);
    return true;
}

void KolvaMainTreeView::_discardDeviceResources()
{
    m_icons.release();
    m_resources.reset();
}

// The background changes at once. The resources are only discarded, so the next
// _createDeviceResources call rebuilds them from the palette and isDark current at that time.
void KolvaMainTreeView::applyTheme()
{
    if (const KolvaThemePalette* palette = _palette())
        setBackgroundColor(palette->color(9));
    _discardDeviceResources();
    update();
}

// An empty family falls back to the app's resolved preset. Name text is 14 px and label text is 12
// px in the same family. The method returns true on every path.
bool KolvaMainTreeView::applyFonts(const std::string& fontFamily)
{
    std::string family = fontFamily;
    if (family.empty() && m_app)
        family = m_app->resolveFontFamily(m_app->fontPreset());
    QFont name(QString::fromStdString(family));
    name.setPixelSize(14);
    name.setWeight(QFont::Normal);
    name.setStyle(QFont::StyleNormal);
    QFont label = name;
    label.setPixelSize(12);
    m_nameFont = name;
    m_labelFont = label;
    m_fontFamily = family;
    return true;
}

// hideText is called only when this tree showed a tip, so it cannot close a tip shown by another
// widget. The cached row, node and text are reset, so the next updateTooltip treats any row as
// new.
void KolvaMainTreeView::hideTooltip()
{
    if (m_tooltipShown)
        QToolTip::hideText();
    m_tooltipShown = false;
    m_tooltipRow = kNoNodeIndex;
    m_tooltipNodeIndex = kNoNodeIndex;
    m_tooltipText.clear();
}

// ---- Geometry ----

int KolvaMainTreeView::pageRows() const
{
    // This counts the whole rows that fit in the height, with a minimum of 1. If kRowHeight were
    // 24, a height of 100 gives 4, and a height smaller than one row still gives 1. Paging and the
    // scroll limits therefore never step by zero.
    return std::max(1, height() / kRowHeight);
}

qreal KolvaMainTreeView::_textWidth(const QFont& font, const QString& text) const
{
    if (text.isEmpty())
        return 0;
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Only the rows on screen are measured: from the scroll row, one page plus one row. The horizontal
// range therefore changes as the tree scrolls vertically. Each row's text starts at depth times
// kIndent plus 52, and its width is the wider of the name and the label, plus 4. With kIndent 20,
// a row at depth 2 with a 100-wide name gives 196.
int KolvaMainTreeView::contentWidth() const
{
    KolvaOutlineState* outline = _outline();
    if (!outline)
        return 0;
    const size_t count = _rowCount();
    const int first = std::max(m_scrollRow, 0);
    const size_t end = std::min<size_t>(static_cast<size_t>(first) + 1 + pageRows(), count);
    qreal widest = 0;
    for (size_t r = first; r < end; ++r) {
        try {
            const KolvaViewStateRow row = m_viewState->row(r);
            if (!outline->isAlive(row.nodeIndex))
                continue;
            const KolvaOutlineNode node = outline->getNode(row.nodeIndex);
            const qreal left = row.depth * kIndent + 52.0;
            const qreal w = std::max(_textWidth(m_nameFont, QString::fromStdString(node.name())),
                                     _textWidth(m_labelFont, rowLabel(row)));
            widest = std::max(widest, left + w + 4);
        } catch (const std::exception&) {
            // A row that cannot be read adds no width; painting skips it the same way.
        }
    }
    return static_cast<int>(std::ceil(widest));
}

// The row count is capped to fit an int. The largest top row leaves a full last page: 50 rows with
// a page of 20 allow scroll rows 0 to 30. The row is clamped before contentWidth is called,
// because contentWidth measures from m_scrollRow.
void KolvaMainTreeView::clampScroll()
{
    if (!m_viewState) {
        m_scrollRow = 0;
        m_scrollX = 0;
        return;
    }
    const int rows = static_cast<int>(std::min<size_t>(_rowCount(), INT32_MAX));
    const int maxRow = std::max(rows - pageRows(), 0);
    m_scrollRow = std::min(std::max(m_scrollRow, 0), maxRow);
    const int maxX = std::max(contentWidth() - std::max(width(), 0), 0);
    m_scrollX = std::min(std::max(m_scrollX, 0), maxX);
}

void KolvaMainTreeView::setScrollRow(int row)
{
    m_scrollRow = row;
    clampScroll();
    update();
}

void KolvaMainTreeView::setScrollX(int x)
{
    m_scrollX = x;
    clampScroll();
    update();
}

// The result is a row index, with kNoNodeIndex meaning no row. A negative y is rejected before the
// division, because integer division truncates toward zero: y = -5 would otherwise land on the top
// row.
uint32_t KolvaMainTreeView::rowAt(int y) const
{
    if (y < 0)
        return kNoNodeIndex;
    const int64_t row = static_cast<int64_t>(m_scrollRow) + y / kRowHeight;
    if (row < 0 || static_cast<size_t>(row) >= _rowCount())
        return kNoNodeIndex;
    return static_cast<uint32_t>(row);
}

// A current row above the view becomes the top row. A row below the view becomes the last visible
// row: with a page of 10, scroll 0 and current row 15, the scroll becomes 6. The method does not
// repaint; its callers call update.
void KolvaMainTreeView::scrollCurrentRowIntoView()
{
    if (!m_viewState)
        return;
    uint32_t current = kNoNodeIndex;
    if (!m_viewState->getCurrentRow(&current) || current >= _rowCount())
        return;
    const int row = static_cast<int>(current);
    const int page = pageRows();
    if (row < m_scrollRow)
        m_scrollRow = row;
    else if (row >= m_scrollRow + page)
        m_scrollRow = row - page + 1;
    const int w = width();
    if (w > 0) {
        // The row's icon and the start of its name must show (kNameInView from the icon's
        // left edge): a row whose name is cut off is not in view, however much of its icon
        // shows. A row that already shows them leaves the tree where the user had it.
        const KolvaViewStateRow viewRow = m_viewState->row(current);
        // This is the left edge of the row's icon. It is one indent deeper than the row's depth,
        // plus 10.
        const double x = (viewRow.depth + 1.0) * kIndent + 6 + 4;
        if (m_scrollX > x)
            m_scrollX = static_cast<int>(std::floor(x));
        else if (x + kNameInView > w + m_scrollX)
            m_scrollX = static_cast<int>(std::ceil(x + kNameInView - w));
    }
    clampScroll();
}

// This returns true whenever the view state reports a current row, even if that row was out of
// range and nothing scrolled.
bool KolvaMainTreeView::ensureCurrentRowVisible()
{
    uint32_t current = kNoNodeIndex;
    if (!m_viewState || !m_viewState->getCurrentRow(&current))
        return false;
    scrollCurrentRowIntoView();
    update();
    return true;
}

// The tree scrolls to the current row even when the selection did not change. The handler runs
// only when setCurrentNode reports a change, so selecting the current node again sends no notice.
bool KolvaMainTreeView::selectNodeAndNotify(uint32_t nodeIndex)
{
    if (!m_viewState || nodeIndex == kNoNodeIndex)
        return false;
    const bool changed = m_viewState->setCurrentNode(nodeIndex);
    scrollCurrentRowIntoView();
    clampScroll();
    update();
    if (changed && m_nodeSelectedHandler)
        m_nodeSelectedHandler(nodeIndex);
    return changed;
}

void KolvaMainTreeView::setHighlightNode(uint32_t nodeIndex)
{
    if (nodeIndex == m_highlightNodeIndex)
        return;
    m_highlightNodeIndex = nodeIndex;
    update();
}

// The highlight is cleared only if it still shows this node, so a late clear for an earlier
// highlight leaves a newer one in place.
void KolvaMainTreeView::clearHighlightNode(uint32_t nodeIndex)
{
    if (nodeIndex != m_highlightNodeIndex)
        return;
    m_highlightNodeIndex = kNoNodeIndex;
    update();
}

// The position is zero-based among the parent's children. This returns false when the node is not
// one of the parent's children or when position is null.
bool KolvaMainTreeView::childPositionInParent(uint32_t parentIndex, uint32_t childIndex, uint32_t* position) const
{
    KolvaOutlineState* outline = _outline();
    if (!outline || !position)
        return false;
    const std::vector<uint32_t> children = outline->getNode(parentIndex).children();
    const auto it = std::find(children.begin(), children.end(), childIndex);
    if (it == children.end())
        return false;
    *position = static_cast<uint32_t>(it - children.begin());
    return true;
}

// The node must still be in the outline, because its parent is read from it. The next sibling is
// preferred, then the previous one, then the parent. With children [a, b, c], removing b selects
// c, removing c selects b, and removing an only child selects the parent. A node without a parent
// selects nothing.
bool KolvaMainTreeView::selectNeighbourBeforeRemoval(uint32_t nodeIndex)
{
    KolvaOutlineState* outline = _outline();
    if (!outline || !m_viewState)
        return false;
    const uint32_t parent = outline->getNode(nodeIndex).m_data.m_parent;
    if (parent == kNoNodeIndex)
        return false;
    const std::vector<uint32_t> siblings = outline->getNode(parent).children();
    const auto it = std::find(siblings.begin(), siblings.end(), nodeIndex);
    uint32_t next = parent;
    if (it != siblings.end() && it + 1 != siblings.end())
        next = *(it + 1);
    else if (it != siblings.end() && it != siblings.begin())
        next = *(it - 1);
    return m_viewState->setCurrentNode(next);
}

// ---- Scroll thumbs ----

bool KolvaMainTreeView::_verticalBarShown() const
{
    return _rowCount() > static_cast<size_t>(pageRows());
}

bool KolvaMainTreeView::_horizontalBarShown() const
{
    return contentWidth() > width();
}

QRectF KolvaMainTreeView::verticalThumbRect() const
{
    const qreal w = width(), h = height();
    const size_t rowCount = _rowCount();
    if (!_verticalBarShown())
        return {};
    // The track is the height minus 3 at the top and 3 at the bottom, minus 11 more when the
    // horizontal bar shows. The max keeps it from going below zero.
    const qreal track = std::max(h - 3 - (_horizontalBarShown() ? 11 : 0), 3.0) - 3;
    if (track <= 0)
        return {};
    const int page = pageRows();
    // The thumb length is proportional to the share of rows on one page, with a minimum of 28 or
    // the whole track if the track is shorter. With height 400, no horizontal bar, 100 rows and a
    // page of 20: the track is 394 and the length is 78.8. At scroll row 40, the top is 40 × 315.2
    // / 80 + 3 = 160.6.
    const qreal length = std::clamp(page * track / static_cast<qreal>(rowCount), std::min(28.0, track), track);
    const qreal top =
        m_scrollRow * (track - length) / std::max<qreal>(static_cast<qreal>(rowCount) - page, 1) + 3;
    const qreal left = std::max(w - 3 - 8, 0.0);
    return QRectF(QPointF(left, top), QPointF(left + 8, top + length));
}

QRectF KolvaMainTreeView::horizontalThumbRect() const
{
    const qreal w = width(), h = height();
    const int content = contentWidth();
    if (content <= width())
        return {};
    const qreal track = std::max(w - 3 - (_verticalBarShown() ? 11 : 0), 3.0) - 3;
    if (track <= 0)
        return {};
    // The length works like the vertical thumb's: the track times the visible width over the
    // content width, with the same 28 minimum.
    const qreal length = std::clamp(track * w / content, std::min(28.0, track), track);
    const qreal left = m_scrollX * (track - length) / std::max<qreal>(content - width(), 1) + 3;
    const qreal top = std::max(h - 3 - 8, 0.0);
    return QRectF(QPointF(left, top), QPointF(left + length, top + 8));
}

// Thumbs are tested before tracks, so a press on a thumb never counts as a track click. When a bar
// is hidden its thumb rect is empty, and the right() > left() checks then stop both its thumb and
// its track from matching.
KolvaTreeScrollbarPart KolvaMainTreeView::scrollbarHitTest(const QPoint& point) const
{
    const qreal x = point.x(), y = point.y(), w = width(), h = height();
    auto inside = [&](const QRectF& r) {
        return r.right() > r.left() && r.bottom() > r.top() && x >= r.left() && x <= r.right() && y >= r.top() &&
               y <= r.bottom();
    };
    const QRectF v = verticalThumbRect();
    const bool hShown = _horizontalBarShown();
    const bool vShown = _verticalBarShown();
    if (inside(v))
        return KolvaTreeScrollbarPart::VerticalThumb;
    if (v.right() > v.left() && x >= v.left() && x <= v.right() && y >= 3 && y <= h - 3 - (hShown ? 11 : 0))
        return KolvaTreeScrollbarPart::VerticalTrack;
    const QRectF hr = horizontalThumbRect();
    if (inside(hr))
        return KolvaTreeScrollbarPart::HorizontalThumb;
    if (hr.right() > hr.left() && x >= 3 && x <= w - 3 - (vShown ? 11 : 0) && y >= hr.top() && y <= hr.bottom())
        return KolvaTreeScrollbarPart::HorizontalTrack;
    return KolvaTreeScrollbarPart::None;
}

// A press on a thumb starts a drag: it records the press point and the starting scroll for
// _onScrollbarDrag. A press on a track pages toward the pointer, by pageRows vertically or by the
// view width horizontally. This returns false only when the point misses every part of both bars.
bool KolvaMainTreeView::_onScrollbarButtonDown(const QPoint& point)
{
    const KolvaTreeScrollbarPart part = scrollbarHitTest(point);
    const int oldRow = m_scrollRow, oldX = m_scrollX;
    switch (part) {
    case KolvaTreeScrollbarPart::None:
        return false;
    case KolvaTreeScrollbarPart::VerticalThumb:
    case KolvaTreeScrollbarPart::HorizontalThumb:
        m_scrollbarPressPoint = point;
        m_scrollbarStartRow = m_scrollRow;
        m_scrollbarStartX = m_scrollX;
        m_scrollbarDrag = part == KolvaTreeScrollbarPart::VerticalThumb ? KolvaTreeScrollbarDrag::Vertical
                                                                         : KolvaTreeScrollbarDrag::Horizontal;
        update();
        return true;
    case KolvaTreeScrollbarPart::VerticalTrack:
        m_scrollRow += point.y() < verticalThumbRect().top() ? -pageRows() : pageRows();
        break;
    case KolvaTreeScrollbarPart::HorizontalTrack: {
        const int step = std::max(width(), 1);
        m_scrollX += point.x() < horizontalThumbRect().left() ? -step : step;
        break;
    }
    }
    clampScroll();
    if (m_scrollRow != oldRow || m_scrollX != oldX)
        update();
    return true;
}

// The scroll is computed from the drag's starting values each time, not added step by step, so
// rounding does not pile up over a long drag. Pointer movement is scaled by the scroll range over
// the thumb's free travel. With 315.2 px of free travel and a range of 80 rows, a 39.4 px drag
// moves 10 rows.
void KolvaMainTreeView::_onScrollbarDrag(const QPoint& point)
{
    const int oldRow = m_scrollRow, oldX = m_scrollX;
    if (m_scrollbarDrag == KolvaTreeScrollbarDrag::Vertical) {
        const QRectF thumb = verticalThumbRect();
        const qreal free =
            std::max((height() - 3 - (_horizontalBarShown() ? 11 : 0) - 3) - thumb.height(), 1.0);
        const qreal dy = point.y() - m_scrollbarPressPoint.y();
        const qreal range = std::max<qreal>(static_cast<qreal>(_rowCount()) - pageRows(), 0);
        m_scrollRow = m_scrollbarStartRow + static_cast<int>(std::round(dy * range / free));
    } else if (m_scrollbarDrag == KolvaTreeScrollbarDrag::Horizontal) {
        const QRectF thumb = horizontalThumbRect();
        const qreal free = std::max((width() - 3 - (_verticalBarShown() ? 11 : 0) - 3) - thumb.width(), 1.0);
        const qreal dx = point.x() - m_scrollbarPressPoint.x();
        const qreal range = std::max(contentWidth() - width(), 0);
        m_scrollX = m_scrollbarStartX + static_cast<int>(std::round(dx * range / free));
    }
    clampScroll();
    if (m_scrollRow != oldRow || m_scrollX != oldX)
        update();
}

// ---- Anchor row ----

uint32_t KolvaMainTreeView::_captureAnchorNode()
{
    // This records the node in the top visible row, or kNoNodeIndex when there is none. After a
    // rebuild, _restoreAnchorRow uses it to keep the same node at the top.
    m_anchorNodeIndex = kNoNodeIndex;
    if (m_viewState && m_scrollRow >= 0 && static_cast<size_t>(m_scrollRow) < _rowCount())
        m_anchorNodeIndex = m_viewState->row(static_cast<size_t>(m_scrollRow)).nodeIndex;
    return m_anchorNodeIndex;
}

// A node that is still at the top keeps the scroll as it is. Otherwise a linear search finds the
// node's new row and makes it the top. If there is no anchor, or the node is gone, the current row
// is scrolled into view instead.
void KolvaMainTreeView::_restoreAnchorRow(uint32_t node)
{
    const size_t count = _rowCount();
    if (!m_viewState || node == kNoNodeIndex || count == 0) {
        scrollCurrentRowIntoView();
        return;
    }
    if (m_scrollRow >= 0 && static_cast<size_t>(m_scrollRow) < count &&
        m_viewState->row(static_cast<size_t>(m_scrollRow)).nodeIndex == node) {
        clampScroll();
        return;
    }
    for (size_t r = 0; r < count; ++r) {
        if (m_viewState->row(r).nodeIndex == node) {
            m_scrollRow = static_cast<int>(r);
            clampScroll();
            return;
        }
    }
    scrollCurrentRowIntoView();
}

// ---- Tooltip ----

void KolvaMainTreeView::updateTooltip(int x, int y)
{
    // No tip shows while a context menu is open, a press is pending or a drag is running.
    if (!m_viewState || m_contextMenuOpen || m_pressPending || m_dragging) {
        hideTooltip();
        return;
    }
    KolvaOutlineState* outline = _outline();
    const uint32_t row = rowAt(y);
    if (!outline || row == kNoNodeIndex) {
        hideTooltip();
        return;
    }
    const KolvaViewStateRow viewRow = m_viewState->row(row);
    if (!outline->isAlive(viewRow.nodeIndex)) {
        hideTooltip();
        return;
    }
    const QString text = QString::fromStdString(outline->getNode(viewRow.nodeIndex).name());
    const int w = width();
    const int textX = static_cast<int>(viewRow.depth) * kIndent + 52 - m_scrollX;
    // A tip shows only when the pointer is at or to the right of the name's start, and the name is
    // more than 1 px wider than the space left. With kIndent 20, depth 1, no horizontal scroll and
    // a width of 200: the text starts at 72 and the space is 124, so a 130-wide name gets a tip.
    if (text.isEmpty() || textX > x || textX >= w) {
        hideTooltip();
        return;
    }
    const qreal avail = w - std::max(textX, 0) - 4;
    if (avail <= 1 || _textWidth(m_nameFont, text) <= avail + 1) {
        hideTooltip();
        return;
    }
    if (row != m_tooltipRow || viewRow.nodeIndex != m_tooltipNodeIndex || text != m_tooltipText) {
        m_tooltipRow = row;
        m_tooltipNodeIndex = viewRow.nodeIndex;
        m_tooltipText = text;
    }
    // The tip follows the pointer, 12 right of it and 18 below.
    QToolTip::showText(mapToGlobal(QPoint(x + 12, y + 18)), m_tooltipText, this, QRect(), 0x7FFFFFFF);
    m_tooltipShown = true;
}

// ---- Observers ----

void KolvaMainTreeView::onOutlineChanged(uint32_t flags)
{
    // Labels are dropped on every change. Only structure or registration changes rebuild the view
    // state. An anchor already held is kept, so several changes before one rebuild restore the
    // first top node. A failure goes to the error box, and the tree still repaints.
    _dropLabelData();
    try {
        if ((flags & (KolvaChangeFlags::Structure | KolvaChangeFlags::Registrations)) && m_viewState) {
            if (m_anchorNodeIndex == kNoNodeIndex)
                _captureAnchorNode();
            m_viewState->rebuild();
        }
        clampScroll();
    } catch (const std::exception& e) {
        _showError(s_failureText("ツリーを更新できませんでした。", e));
    }
    update();
}

void KolvaMainTreeView::onPostingSummaryChanged()
{
    _dropLabelData();
    update();
}

void KolvaMainTreeView::onKoboSummaryChanged()
{
    _dropLabelData();
    update();
}

// Rebuilds of a state this tree does not show are ignored. The anchor is cleared before it is
// restored, so the next change captures a new one.
void KolvaMainTreeView::onViewStateRebuilt(IKolvaTreeViewState* source)
{
    if (source != m_viewState)
        return;
    _dropLabelData();
    hideTooltip();
    const uint32_t anchor = m_anchorNodeIndex;
    m_anchorNodeIndex = kNoNodeIndex;
    _restoreAnchorRow(anchor);
    clampScroll();
    update();
}

// ---- Messages ----

intptr_t KolvaMainTreeView::handleMessage(uint32_t message, uintptr_t, KolvaMessageParam& lParam)
{
    // Every payload is freed with its message, whatever the handler did; a failure goes to
    // the error box and the tree repaints.
    try {
        // Job messages are handled first. Those that _handleJobMessage takes return without a
        // repaint.
        if (_handleJobMessage(message, lParam))
            return 0;
        switch (message) {
        case WM_KOLVA_SAVE_IF_DIRTY_RESULT:
            if (const auto* result = lParam.payload<KolvaSaveIfDirtyResult>())
                _onSaveIfDirtyResult(*result);
            break;
        case WM_KOLVA_MODAL_CONFIRM_SUBMIT:
            if (const auto* answer = lParam.payload<KolvaConfirmDialogAnswer>())
                _onConfirmDialogSubmit(*answer);
            break;
        case WM_KOLVA_MODAL_CONFIRM_CANCEL: {
            // A cancel carrying no answer, or one of the posting-site publication deletion kind,
            // forgets the node waiting to be deleted. A cancel returns without repainting.
            const auto* answer = lParam.payload<KolvaConfirmDialogAnswer>();
            if (!answer || answer->confirmKind == "delete-posting-site-publication")
                m_pendingDeleteNode = kNoNodeIndex;
            return 0;
        }
        case WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT: {
            const auto* answer = lParam.payload<KolvaPublishedRevisionAnswer>();
            // A missing answer here throws, so the error box reports it. The other modal messages
            // simply skip a missing payload.
            if (!answer)
                throw std::runtime_error("公開原稿の追加要求が不正です。");
            _onPublishedRevisionSubmit(*answer);
            break;
        }
        case WM_KOLVA_MODAL_WORK_SETTINGS_SUBMIT:
            if (const auto* answer = lParam.payload<KolvaWorkSettingsAnswer>())
                _onWorkSettingsSubmit(*answer);
            break;
        default:
            // Messages the tree does not handle return without a repaint.
            return 0;
        }
    } catch (const std::exception& e) {
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
    update();
    return 0;
}
