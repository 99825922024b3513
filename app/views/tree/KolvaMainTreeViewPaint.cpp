// The tree's picture: background, one two-line row per visible row (fills, guide lines,
// chevron, icon with its review overlays, name and label), the AI work marks, the drop
// indicator and the dragged-row preview, and the scroll thumbs. Only the rows on screen
// are read, so the cost of a frame does not grow with the outline.
#include "views/tree/KolvaMainTreeView.h"

#include "KolvaApp.h"
#include "KolvaThemePalette.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "platform/KolvaDebugOutput.h"
#include "store/rules/KolvaNodeAttributeRules.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaTreeRowText.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>
#include <unordered_map>

namespace {

// The chevron of an expander: pointing down when expanded, right when collapsed.
void s_drawExpanderChevron(QPainter& painter, const QPen& pen, qreal cx, qreal cy, bool expanded)
{
    // Expanded draws a "V" 7 px wide and 3.5 px tall centred on (cx, cy); collapsed draws the same
    // shape turned to point right. For example, cx = 15 and cy = 11 expanded gives strokes (11.5,
    // 9.25) to (15, 12.75) to (18.5, 9.25).
    painter.setPen(pen);
    if (expanded) {
        painter.drawLine(QPointF(cx - 3.5, cy - 1.75), QPointF(cx, cy + 1.75));
        painter.drawLine(QPointF(cx, cy + 1.75), QPointF(cx + 3.5, cy - 1.75));
        return;
    }
    painter.drawLine(QPointF(cx - 1.75, cy - 3.5), QPointF(cx + 1.75, cy));
    painter.drawLine(QPointF(cx + 1.75, cy), QPointF(cx - 1.75, cy + 3.5));
}

// Scales the colour's existing alpha instead of replacing it, so an already translucent palette
// colour keeps its proportion: alpha 0.5 at opacity 0.8 becomes 0.4. The colour arrives by value,
// so the caller's copy is unchanged.
QColor s_withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

} // namespace

// ---- Labels ----

QString KolvaMainTreeView::rowLabel(const KolvaViewStateRow& row) const
{
    // Packs the node index shifted left by one with the manuscript-row flag in the low bit, so the
    // two rows of one node cache separately: node 5 gives key 10 for its ordinary row and 11 for
    // its manuscript row.
    const uint64_t key = (static_cast<uint64_t>(row.nodeIndex) << 1) | (row.isManuscriptRow ? 1u : 0u);
    // The per-frame cache is only consulted and filled while paintTree's frame scope is open;
    // calls from outside a frame always recompute.
    if (m_inFrame) {
        const auto it = m_frameLabels.find(key);
        if (it != m_frameLabels.end())
            return it->second;
    }
    QString label;
    try {
        KolvaWorkspaceSession* session = _session();
        if (!session)
            return {};
        if (session != m_labelSession) {
            // Another vault: nothing read from the last one applies.
            m_koboOverviews.clear();
            m_labelSession = session;
        }
        // The callback loads a kobo overview only the first time that kobo is asked for and keeps
        // it in m_koboOverviews, which outlives the frame. The returned reference points at the
        // heap object the kept shared pointer owns, so it stays valid while that map entry
        // remains.
        label = QString::fromStdString(s_treeRowLabel(*session, row, [&](uint32_t kobo) -> const KolvaKoboOverview& {
            auto& kept = m_koboOverviews[kobo];
            if (!kept)
                kept = std::make_shared<const KolvaKoboOverview>(session->loadKoboOverview(kobo));
            return *kept;
        }));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("tree row label: ") + e.what() + "\n");
    }
    if (m_inFrame)
        m_frameLabels.emplace(key, label);
    return label;
}

// Apart from a change of session in rowLabel, this is the only place the kept kobo overviews are
// discarded.
void KolvaMainTreeView::_dropLabelData()
{
    m_frameLabels.clear();
    m_koboOverviews.clear();
}

// ---- Overlays ----

std::string KolvaMainTreeView::_manuscriptReviewStatus(const KolvaOutlineNode& node) const
{
    KolvaWorkspaceSession* session = _session();
    // An empty status means nothing to draw; both review-status helpers return early on it.
    if (node.kind() != KolvaNodeKind::Manuscript || !session)
        return {};
    return session->loadManuscriptReviewStatus(node.m_data.m_index).status;
}

void KolvaMainTreeView::_drawReviewStatusBackground(QPainter& painter, const QRectF& box, const std::string& status,
                                                    qreal alpha) const
{
    // Only "ready" and "reviewed" produce a fill. Any other status, such as "writing", draws
    // nothing. The box is inset 1 px on each side with 4 px corners.
    if (!m_resources || status.empty())
        return;
    QColor fill;
    if (status == "ready")
        fill = m_resources->reviewReadyFill;
    else if (status == "reviewed")
        fill = m_resources->reviewDoneFill;
    else
        return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(s_withOpacity(fill, alpha));
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 4, 4);
    // Clearing the brush keeps later outline-only shapes in the same row, such as the focus
    // rectangle, from being filled.
    painter.setBrush(Qt::NoBrush);
}

void KolvaMainTreeView::_drawReviewStatusCheck(QPainter& painter, const QRectF& box, const std::string& status,
                                               qreal alpha) const
{
    if (!m_resources || status.empty())
        return;
    QColor mark;
    if (status == "ready")
        mark = m_resources->reviewReadyMark;
    else if (status == "reviewed")
        mark = m_resources->reviewDoneMark;
    else
        return;
    // The check is two strokes placed at fractions of the box. For a 24×24 box, it runs from
    // (5.76, 13.44) to the elbow (10.56, 17.76) and up to (19.2, 6.72), relative to the box's
    // top-left corner.
    const qreal bw = box.width(), bh = box.height();
    painter.setPen(QPen(s_withOpacity(mark, alpha), 2));
    const QPointF b(box.left() + 0.44 * bw, box.top() + 0.74 * bh);
    painter.drawLine(QPointF(box.left() + 0.24 * bw, box.top() + 0.56 * bh), b);
    painter.drawLine(b, QPointF(box.left() + 0.8 * bw, box.top() + 0.28 * bh));
}

// Only the three agent-memo kinds can be dimmed, to 0.8, when their stored status is
// "hiddenFromAi". An exception from either call reaches _paintRow, which then keeps full opacity.
qreal KolvaMainTreeView::_rowOpacity(const KolvaOutlineNode& node) const
{
    const uint32_t kind = node.kind();
    if (kind != KolvaNodeKind::AgentsNote && kind != KolvaNodeKind::AgentsTask && kind != KolvaNodeKind::AgentsOrder)
        return 1.0;
    KolvaWorkspaceSession* session = _session();
    if (!session)
        return 1.0;
    s_requireAgentMemoNode(_outline(), node.m_data.m_index);
    const auto attributes = session->loadAgentMemoAttributes({node.m_data.m_index});
    return !attributes.empty() && attributes.front().status == "hiddenFromAi" ? 0.8 : 1.0;
}

// The marks are gathered while rows are painted and drawn here after every row, so they sit over
// the icons. Statuses come back keyed by node id and are mapped to outline indices; ids that no
// longer resolve are dropped.
void KolvaMainTreeView::_drawAiWorkMarks(QPainter& painter,
                                         const std::vector<std::pair<uint32_t, QRectF>>& marks) const
{
    KolvaWorkspaceSession* session = _session();
    if (marks.empty() || !session || !m_resources)
        return;
    std::vector<uint32_t> indices;
    indices.reserve(marks.size());
    for (const auto& mark : marks)
        indices.push_back(mark.first);
    // One lookup for every painted row; a failure leaves the marks out of this frame.
    std::unordered_map<uint32_t, std::string> statuses;
    try {
        KolvaOutlineState* outline = _outline();
        for (const KolvaNodeAiWorkStatus& status : session->loadNodeAiWorkStatuses(indices)) {
            if (!status.exists)
                continue;
            const uint32_t index = outline->indexOf(status.nodeId);
            if (index != kNoNodeIndex)
                statuses.emplace(index, status.status);
        }
    } catch (const std::exception& e) {
        s_debugOutput(std::string("tree AI work marks: ") + e.what() + "\n");
        return;
    }
    // Only "started" and "analyzed" get a mark. It is a square 46% of the box's smaller side,
    // anchored at the box's bottom-right: for a 24×24 icon box that is an 11.04 px square starting
    // at (12.96, 12.96) within the box.
    for (const auto& [index, box] : marks) {
        const auto it = statuses.find(index);
        if (it == statuses.end() || (it->second != "started" && it->second != "analyzed"))
            continue;
        const qreal size = std::min(box.height(), box.width()) * 0.46;
        const QRectF mark(QPointF(box.right() - size, box.bottom() - size), box.bottomRight());
        painter.setBrush(it->second == "analyzed" ? m_resources->aiAnalyzed : m_resources->aiStarted);
        painter.setPen(QPen(m_resources->aiMarkOutline, 1));
        painter.drawRoundedRect(mark, 2.5, 2.5);
        painter.setBrush(Qt::NoBrush);
    }
}

// ---- Rows ----

void KolvaMainTreeView::_paintRow(QPainter& painter, uint32_t r, int w, bool hasCurrent, uint32_t currentRow,
                                  uint32_t hoverRow, std::vector<std::pair<uint32_t, QRectF>>& aiMarks)
{
    KolvaOutlineState* outline = _outline();
    const KolvaViewStateRow row = m_viewState->row(r);
    // A row whose node is no longer alive paints nothing; the frame background shows through.
    if (!outline->isAlive(row.nodeIndex))
        return;
    const KolvaOutlineNode node = outline->getNode(row.nodeIndex);
    const Resources& res = *m_resources;
    // Rows are positioned relative to the first scrolled row: with m_scrollRow 10, row 12 starts
    // at 2 * kRowHeight.
    const qreal top = (static_cast<qreal>(r) - m_scrollRow) * kRowHeight;
    const qreal bottom = top + kRowHeight;
    const qreal hs = m_scrollX;
    const bool isCurrent = hasCurrent && r == currentRow;
    // The current row's fill replaces both the highlight and the hover fills. Hover is shown only
    // when no drag is running and the hovered node is selected in the view state.
    const bool isHover = !m_dragging && !isCurrent && r == hoverRow && m_viewState->isSelectedNode(row.nodeIndex);
    const QRectF full(0, top, w, kRowHeight);
    if (isCurrent) {
        painter.fillRect(full, res.currentRow);
    } else {
        if (row.nodeIndex == m_highlightNodeIndex)
            painter.fillRect(full, res.highlightRow);
        if (isHover)
            painter.fillRect(full, res.hoverRow);
    }

    // Horizontal layout per depth: guide and chevron at depth * kIndent + 15, the 24-px icon from
    // +28 to +52, and text from +52. All of it is shifted left by the horizontal scroll. The +0.5
    // below centres 1-px guide lines on a pixel.
    const qreal iconLeft = row.depth * kIndent + 28 - hs;
    painter.setPen(res.guidePen);
    // Levels above the row's depth draw a full-height line where the ancestor flag is set, except
    // on row 0. The row's own level draws the elbow: down to the bottom when flagged, otherwise to
    // top + 11, then across at top + 11.5 to 4 px before the icon. Deeper levels draw nothing, and
    // a null flag array counts as all unset.
    for (size_t k = 0; k < row.ancestorLineCount; ++k) {
        const qreal x = k * kIndent + 15 - hs + 0.5;
        const bool flag = row.ancestorLines && row.ancestorLines[k];
        if (k < row.depth) {
            if (flag && r != 0)
                painter.drawLine(QPointF(x, top), QPointF(x, bottom));
        } else if (k == row.depth) {
            const qreal y0 = r == 0 ? top + 7 : top;
            painter.drawLine(QPointF(x, y0), QPointF(x, flag ? bottom : top + 11));
            painter.drawLine(QPointF(x, top + 11.5), QPointF(iconLeft - 4, top + 11.5));
        }
    }

    // Overlays and labels that raise are left out of the row; the row itself still shows.
    qreal opacity = 1.0;
    try {
        opacity = _rowOpacity(node);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("tree row opacity: ") + e.what() + "\n");
    }
    const QRectF iconBox(iconLeft, top, 24, 24);
    std::string status;
    try {
        status = _manuscriptReviewStatus(node);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("tree review status: ") + e.what() + "\n");
    }
    // Antialiasing is on only for the icon, its overlays and the chevron. It is turned off again
    // before the text and the focus rectangle. The review background goes under the icon and the
    // check over it.
    painter.setRenderHint(QPainter::Antialiasing, true);
    _drawReviewStatusBackground(painter, iconBox, status, opacity);
    m_icons.draw(painter, iconBox, node, opacity);
    _drawReviewStatusCheck(painter, iconBox, status, opacity);
    // User nodes other than agent memos are queued for an AI work mark, which _drawAiWorkMarks
    // paints after all rows.
    if (node.m_data.m_type == KolvaNodeType::User && node.kind() != KolvaNodeKind::AgentsNote &&
        node.kind() != KolvaNodeKind::AgentsTask && node.kind() != KolvaNodeKind::AgentsOrder)
        aiMarks.emplace_back(row.nodeIndex, iconBox);

    bool expander = false;
    try {
        expander = s_rowHasExpander(*m_viewState, r, node);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("tree expander: ") + e.what() + "\n");
    }
    if (expander)
        s_drawExpanderChevron(painter, res.chevronPen, row.depth * kIndent + 15 - hs, top + 11,
                              node.m_data.m_isExpand != 0);
    painter.setRenderHint(QPainter::Antialiasing, false);

    // The name sits in the band top + 2 to top + 20 and the label in top + 19 to top + 36. The
    // width is clamped to zero when deep indentation pushes the text past the widget's right edge.
    const qreal textLeft = row.depth * kIndent + 52 - hs;
    const qreal textWidth = std::max<qreal>(w - textLeft, 0);
    painter.setFont(m_nameFont);
    painter.setPen(s_withOpacity(res.text, opacity));
    painter.drawText(QRectF(textLeft, top + 2, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromStdString(node.name()));
    painter.setFont(m_labelFont);
    painter.setPen(s_withOpacity(res.subText, opacity));
    painter.drawText(QRectF(textLeft, top + 19, textWidth, 17), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     rowLabel(row));

    // The focus rectangle is drawn only on the current row while the widget has keyboard focus,
    // inset 1.5 px.
    if (isCurrent && hasFocus()) {
        painter.setPen(res.focusPen);
        painter.drawRect(QRectF(1.5, top + 1.5, w - 3, kRowHeight - 3));
    }
}

void KolvaMainTreeView::_drawDropIndicator(QPainter& painter, int w, int rowsDrawn) const
{
    if (!m_dragging || !m_dropTarget.valid)
        return;
    // The difference is taken in signed 64 bits, so a target above the scroll position comes out
    // negative instead of wrapping. Targets outside the painted rows draw nothing.
    const int64_t offset = static_cast<int64_t>(m_dropTarget.row) - m_scrollRow;
    if (offset < 0 || offset >= rowsDrawn)
        return;
    const qreal top = offset * kRowHeight, bottom = top + kRowHeight;
    painter.setPen(QPen(m_dropTarget.allowed ? m_resources->dropAllowed : m_resources->dropDenied, 2));
    painter.setBrush(Qt::NoBrush);
    switch (m_dropTarget.placement) {
    case KolvaTreeDropPlacement::Before:
        painter.drawLine(QPointF(2, top + 1), QPointF(w - 2, top + 1));
        break;
    case KolvaTreeDropPlacement::After:
        painter.drawLine(QPointF(2, bottom - 1), QPointF(w - 2, bottom - 1));
        break;
    case KolvaTreeDropPlacement::Into:
        painter.drawRect(QRectF(QPointF(2, top + 2), QPointF(w - 2, bottom - 2)));
        break;
    case KolvaTreeDropPlacement::None:
        break;
    }
}

void KolvaMainTreeView::_drawDragPreview(QPainter& painter, int w) const
{
    // The preview shows only while the last drag point is inside the widget.
    if (!m_dragging || m_dragNodeIndex == kNoNodeIndex || !rect().contains(m_lastDragPoint))
        return;
    KolvaOutlineState* outline = _outline();
    const Resources& res = *m_resources;
    const qreal px = m_lastDragPoint.x(), py = m_lastDragPoint.y();
    const qreal gx = px - m_grabOffset.x(), gy = py - m_grabOffset.y();
    // The view's rows are scanned until the dragged node's row is found. If it is not among the
    // rows, for instance under a collapsed parent, there is no preview.
    const size_t count = _rowCount();
    size_t found = count;
    for (size_t r = 0; r < count; ++r) {
        if (m_viewState->row(r).nodeIndex == m_dragNodeIndex) {
            found = r;
            break;
        }
    }
    if (found == count || !outline->isAlive(m_dragNodeIndex))
        return;
    const KolvaViewStateRow row = m_viewState->row(found);
    const KolvaOutlineNode node = outline->getNode(m_dragNodeIndex);
    const qreal hs = m_scrollX;
    // The ghost sits at the pointer minus the grab offset, so the row keeps the position it had
    // relative to where it was grabbed.
    const QRectF ghost(gx, gy, w, kRowHeight);
    painter.fillRect(ghost, res.dragGhostFill);
    painter.setPen(QPen(res.dragGhostOutline, 1));
    painter.drawRect(ghost);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The ghost decides on a chevron from the node itself (children, or the virtual memo-folder
    // kind) rather than s_rowHasExpander, and places it at gy + 12.
    if (!node.children().empty() || node.kind() == KolvaNodeKind::VirtualAgentMemoFolder)
        s_drawExpanderChevron(painter, QPen(res.dragGhostText, 1), gx + row.depth * kIndent + 15 - hs, gy + 12,
                              node.m_data.m_isExpand != 0);
    const QRectF iconBox(gx + row.depth * kIndent + 28 - hs, gy, 24, 24);
    std::string status;
    // A failing review-status lookup just leaves the ghost without review overlays, and nothing is
    // logged.
    try {
        status = _manuscriptReviewStatus(node);
    } catch (const std::exception&) {
    }
    _drawReviewStatusBackground(painter, iconBox, status, 0.42);
    m_icons.draw(painter, iconBox, node, 0.42);
    _drawReviewStatusCheck(painter, iconBox, status, 0.42);
    const qreal textLeft = gx + row.depth * kIndent + 52 - hs;
    painter.setFont(m_nameFont);
    painter.setPen(res.dragGhostText);
    painter.drawText(QRectF(QPointF(textLeft, gy + 2), QPointF(gx + w, gy + 20)),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(node.name()));
    painter.setFont(m_labelFont);
    painter.setPen(res.dragGhostSubText);
    painter.drawText(QRectF(QPointF(textLeft, gy + 19), QPointF(gx + w, gy + 36)),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, rowLabel(row));

    // The mode comes from the drop target when one is valid, else from the drag. The two move
    // modes get no badge. Every other mode gets an 8-px-radius badge centred 12 px right of and
    // below the pointer. The badge is red-toned only when a valid target refuses the drop.
    const KolvaTreeDropMode mode = m_dropTarget.valid ? m_dropTarget.mode : m_dragMode;
    if (mode == KolvaTreeDropMode::Move || mode == KolvaTreeDropMode::MoveGraphAliasIntoAutoContext)
        return;
    const QPointF c(px + 12, py + 12);
    painter.setBrush(m_dropTarget.valid && !m_dropTarget.allowed ? res.dropDenied : res.dropAllowed);
    painter.setPen(QPen(res.dragGhostOutline, 1));
    painter.drawEllipse(c, 8, 8);
    painter.setBrush(Qt::NoBrush);
    // A graph-alias creation shows two overlapping rings; any other non-move mode shows a plus
    // sign.
    if (mode == KolvaTreeDropMode::CreateGraphAlias) {
        painter.setPen(QPen(res.background, 1.8));
        painter.drawEllipse(QPointF(c.x() - 2.7, c.y()), 3.8, 2.5);
        painter.drawEllipse(QPointF(c.x() + 2.7, c.y()), 3.8, 2.5);
        return;
    }
    painter.setPen(QPen(res.background, 2));
    painter.drawLine(QPointF(c.x() - 4, c.y()), QPointF(c.x() + 4, c.y()));
    painter.drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 4));
}

void KolvaMainTreeView::_drawScrollThumbs(QPainter& painter) const
{
    const Resources& res = *m_resources;
    const QRectF v = verticalThumbRect();
    const QRectF h = horizontalThumbRect();
    // A thumb uses the active colour while its bar is being dragged or while the pointer is over
    // its thumb or its track.
    const bool vActive = m_scrollbarDrag == KolvaTreeScrollbarDrag::Vertical ||
                         m_hoverScrollbarPart == KolvaTreeScrollbarPart::VerticalThumb ||
                         m_hoverScrollbarPart == KolvaTreeScrollbarPart::VerticalTrack;
    const bool hActive = m_scrollbarDrag == KolvaTreeScrollbarDrag::Horizontal ||
                         m_hoverScrollbarPart == KolvaTreeScrollbarPart::HorizontalThumb ||
                         m_hoverScrollbarPart == KolvaTreeScrollbarPart::HorizontalTrack;
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A thumb rectangle with no positive width or height is skipped, which happens when that
    // direction has nothing to scroll.
    if (v.left() < v.right() && v.top() < v.bottom()) {
        painter.setBrush(vActive ? res.scrollThumbActive : res.scrollThumb);
        painter.drawRoundedRect(v, 4, 4);
    }
    if (h.left() < h.right() && h.top() < h.bottom()) {
        painter.setBrush(hActive ? res.scrollThumbActive : res.scrollThumb);
        painter.drawRoundedRect(h, 4, 4);
    }
    painter.setBrush(Qt::NoBrush);
}

// ---- The frame ----

void KolvaMainTreeView::paintTree(QPainter& painter)
{
    if (!_createDeviceResources() || !m_viewState)
        return;
    // Each row's label is made once in this frame, for the width and for the row.
    struct FrameScope {
        KolvaMainTreeView& tree;
        explicit FrameScope(KolvaMainTreeView& t) : tree(t)
        {
            tree.m_frameLabels.clear();
            tree.m_inFrame = true;
        }
        ~FrameScope()
        {
            tree.m_inFrame = false;
            tree.m_frameLabels.clear();
        }
    } frame(*this);
    try {
        // Clamping first keeps m_scrollRow valid for the row loop and the drop-indicator offset.
        clampScroll();
        const int w = width(), h = height();
        // The extra row covers a partly visible row at the bottom. For example, h = 100 with a row
        // height of 40 paints 1 + 2 = 3 rows.
        const int rowsDrawn = 1 + h / kRowHeight;
        const size_t rowCount = _rowCount();
        uint32_t currentRow = kNoNodeIndex;
        const bool hasCurrent = m_viewState->getCurrentRow(&currentRow);
        uint32_t hoverRow = kNoNodeIndex;
        // Hover is taken from the live cursor position, so any repaint reflects where the pointer
        // is now.
        const QPoint cursor = mapFromGlobal(QCursor::pos());
        if (rect().contains(cursor))
            hoverRow = rowAt(cursor.y());
        painter.fillRect(rect(), m_resources->background);
        std::vector<std::pair<uint32_t, QRectF>> aiMarks;
        for (int64_t r = m_scrollRow; r - m_scrollRow < rowsDrawn; ++r) {
            if (r < 0 || static_cast<size_t>(r) >= rowCount)
                break;
            try {
                _paintRow(painter, static_cast<uint32_t>(r), w, hasCurrent, currentRow, hoverRow, aiMarks);
            } catch (const std::exception& e) {
                // A row whose node went away between the rebuild and this frame is skipped.
                s_debugOutput(std::string("tree row: ") + e.what() + "\n");
            }
        }
        // Layers are painted in order, each over the last: AI marks, drop indicator, drag preview,
        // then scroll thumbs.
        _drawAiWorkMarks(painter, aiMarks);
        _drawDropIndicator(painter, w, rowsDrawn);
        _drawDragPreview(painter, w);
        _drawScrollThumbs(painter);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("tree paint: ") + e.what() + "\n");
    }
}

void KolvaMainTreeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // While a job holds the session busy, the outline and the stored states are the job's
    // (its bulk keeps the persistence lock, its edit the outline lock): the last picture
    // stands in until the job's end repaints.
    KolvaWorkspaceSession* session = _session();
    if (session && session->isBusy()) {
        if (const KolvaThemePalette* palette = _palette())
            painter.fillRect(rect(), QColor::fromRgb(palette->color(9) & 0xFFFFFFu));
        if (!m_lastFrame.isNull())
            painter.drawPixmap(0, 0, m_lastFrame);
        return;
    }
    // Each frame is rendered into an offscreen pixmap at device-pixel size, rounded up, so the
    // same picture can be shown again while the session is busy. The pixmap is reallocated only
    // when that size changes.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(qCeil(width() * ratio), qCeil(height() * ratio));
    if (pixels.isEmpty())
        return;
    if (m_lastFrame.size() != pixels) {
        m_lastFrame = QPixmap(pixels);
        m_lastFrame.setDevicePixelRatio(ratio);
    }
    {
        // The painter on the pixmap is confined to this block, so its painting has ended before
        // the pixmap is drawn onto the widget.
        QPainter frame(&m_lastFrame);
        paintTree(frame);
    }
    painter.drawPixmap(0, 0, m_lastFrame);
}
