// Breadcrumbs: the path of the pane's current node, measured and drawn with Qt's text
// layout (wrapping anywhere, as Japanese text wraps).
#include "views/workspace/KolvaBreadcrumbsView.h"

#include "KolvaApp.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Put before the first kept name once leading names are dropped, as in "... > B > C".
const QString kEllipsis = QStringLiteral("...");
const QString kSeparator = QStringLiteral(" > ");

// Splits a 0xRRGGBB value into its three bytes: 0x123456 gives red 0x12, green 0x34, blue 0x56;
// any top byte is ignored.
QColor s_rgb(uint32_t rgb)
{
    return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Lays the text out at the width and returns its height.
qreal s_layoutText(QTextLayout& layout, qreal width)
{
    // The wrap mode is set before the lines are created; breaking anywhere lets a long run of
    // Japanese with no spaces still wrap inside the width.
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    // Lines are stacked from y = 0, each at the full width, so the returned sum of line heights is
    // the block's height; paintEvent draws from these same positions.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

} // namespace

KolvaBreadcrumbsView::KolvaBreadcrumbsView(KolvaApp* app, QWidget* parent) : KolvaWindowBase(app, parent) {}

KolvaBreadcrumbsView::~KolvaBreadcrumbsView() = default;

std::unique_ptr<KolvaBreadcrumbsView> KolvaBreadcrumbsView::createInstance(KolvaApp* app, QWidget* parent)
{
    std::unique_ptr<KolvaBreadcrumbsView> view(new KolvaBreadcrumbsView(app, parent));
    // Transparent for the mouse, so presses on the strip go to the pane beneath it.
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    view->setFocusPolicy(Qt::NoFocus);
    view->setBackgroundRgb(app->currentThemePalette()->color(29));
    // An empty family makes applyFonts take the application's UI family.
    view->applyFonts({});
    view->show();
    return view;
}

// No message is handled here; every one answers 0.
intptr_t KolvaBreadcrumbsView::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    return 0;
}

void KolvaBreadcrumbsView::setPath(uint32_t nodeIndex)
{
    // Cleared first, so a throw below (no vault, a bad or deleted node) leaves an empty path and
    // the view paints only its background.
    m_segments.clear();
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    const KolvaOutlineState* outline = session->outlineState();
    KolvaOutlineNode node = outline->getNode(nodeIndex);
    m_segments.push_back(QString::fromStdString(node.name()));
    // Walks parent links upward, putting each name in front, so the deque runs from the topmost
    // shown ancestor down to the node: with Root > A > B and B current it holds [A, B].
    while (node.m_data.m_parent != kNoNodeIndex) {
        node = outline->getNode(node.m_data.m_parent);
        // The invisible root never shows.
        if (node.m_data.m_nodeId == KolvaFixedNodeId::Root)
            break;
        m_segments.push_front(QString::fromStdString(node.name()));
    }
    update();
}

void KolvaBreadcrumbsView::applyFonts(const std::string& fontFamily)
{
    // An empty family falls back to the family of the application's current font preset.
    m_fontFamily = fontFamily.empty() ? m_app->resolveFontFamily(m_app->fontPreset()) : fontFamily;
    QFont font;
    // The second family is tried for characters the first lacks.
    font.setFamilies({QString::fromStdString(m_fontFamily), QStringLiteral("Noto Sans CJK JP")});
    font.setPixelSize(kFontPixelSize);
    font.setWeight(QFont::Normal);
    m_font = font;
}

void KolvaBreadcrumbsView::refresh()
{
    // Qt keeps no device resources of ours; the next paint reads the palette again.
}

void KolvaBreadcrumbsView::setBackgroundRgb(uint32_t rgb)
{
    m_backgroundColor = rgb;
    setBackgroundColor(rgb);
}

// Example with segments [A, B, C]: first 0 without ellipsis gives "A > B > C"; first 1 with
// ellipsis gives "... > B > C". The separator goes before every piece but the first, and the
// ellipsis counts as the first.
QString KolvaBreadcrumbsView::_joinSegments(size_t first, bool ellipsis) const
{
    QString text = ellipsis ? kEllipsis : QString();
    for (size_t i = first; i < m_segments.size(); ++i) {
        if (!text.isEmpty())
            text += kSeparator;
        text += m_segments[i];
    }
    return text;
}

int KolvaBreadcrumbsView::measureTextHeight(const QString& text, int width) const
{
    // Empty text measures as the minimum without laying anything out.
    if (text.isEmpty())
        return kMinTextHeight;
    QTextLayout layout(text, m_font);
    // The width is held at 1 or more so a collapsed pane still lays out; the height is rounded up
    // and floored at kMinTextHeight.
    const qreal height = s_layoutText(layout, std::max(width, 1));
    return std::max(kMinTextHeight, static_cast<int>(std::ceil(height)));
}

QString KolvaBreadcrumbsView::displayText(int width) const
{
    if (m_segments.empty())
        return {};
    const QString full = _joinSegments(0, false);
    // The full path wins when it wraps into at most 60 pixels; otherwise leading names are dropped
    // one at a time, each try measured again, until one fits.
    if (measureTextHeight(full, width) <= kMaxTextHeight)
        return full;
    for (size_t first = 1; first < m_segments.size(); ++first) {
        const QString shortened = _joinSegments(first, true);
        if (measureTextHeight(shortened, width) <= kMaxTextHeight)
            return shortened;
    }
    // When nothing fits, the last name alone is kept behind the ellipsis even though it is taller
    // than the limit; preferredHeight clamps its height and paintEvent clips it.
    return _joinSegments(m_segments.size() - 1, true);
}

int KolvaBreadcrumbsView::boldLength(const QString& text) const
{
    if (m_segments.empty())
        return 0;
    // The bold part is the node's own name, which every text from displayText ends with; a name
    // longer than the text given gets no bold.
    const QString& last = m_segments.back();
    if (last.isEmpty() || last.size() > text.size())
        return 0;
    return static_cast<int>(last.size());
}

int KolvaBreadcrumbsView::preferredHeight(int widthPx) const
{
    // The insets come off both sides: a 200-pixel pane leaves a 184-pixel text box, the same width
    // paintEvent measures with.
    const int width = std::max(1, std::max(widthPx, 1) - 2 * kInsetX);
    const QString text = displayText(width);
    // The text height is held to 20..60, so with the allowance of 11 the view asks for 31 to 71
    // pixels.
    const int height = text.isEmpty() ? kMinTextHeight
                                      : std::clamp(measureTextHeight(text, width), kMinTextHeight, kMaxTextHeight);
    return height + kVerticalAllowance;
}

void KolvaBreadcrumbsView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), s_rgb(m_backgroundColor));
    const QString text = displayText(std::max(1, width() - 2 * kInsetX));
    if (text.isEmpty())
        return;
    // Right and bottom are held at least at the insets so a tiny view still gives a non-negative
    // clip box.
    const int right = std::max(kInsetX, width() - kInsetX);
    const int bottom = std::max(kInsetY, height() - kInsetY);
    painter.setPen(s_rgb(m_app->currentThemePalette()->color(28)));
    QTextLayout layout(text, m_font);
    const int bold = boldLength(text);
    if (bold > 0) {
        QTextLayout::FormatRange range;
        // The range covers the last bold characters: for "... > B > 第1章" with the node named 第1章
        // the final three characters are bold.
        range.start = static_cast<int>(text.size()) - bold;
        range.length = bold;
        range.format.setFontWeight(QFont::Bold);
        layout.setFormats({range});
    }
    // This width equals the one displayText measured at (the view width less both insets), so the
    // wrapped lines match the chosen text.
    s_layoutText(layout, std::max(1, right - kInsetX));
    // Clipped to the inset box so a text taller than the view, as the last-name fallback can be,
    // does not spill into the margins.
    painter.setClipRect(QRect(kInsetX, kInsetY, right - kInsetX, std::max(1, bottom - kInsetY)));
    layout.draw(&painter, QPointF(kInsetX, kInsetY));
}
