// The tree's input: presses, clicks and double clicks, the expander, dragging rows with
// their drop targets and auto-scroll, the wheel, the keyboard map and the keyboard moves.
// Every handler runs its action through _guard, so a failure is shown in the error box
// and never leaves the event handler.
#include "views/tree/KolvaMainTreeView.h"

#include "KolvaApp.h"
#include "KolvaWindowMessages.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaTreeRowText.h"
#include "core/KolvaFailureCause.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimerEvent>
#include <QWheelEvent>

#include <cstdlib>

namespace {

// Only Shift and Control count here, because those are the two keys `_updateDragMode` reads;
// pressing or releasing Alt or Meta during a drag leaves the mode as it is.
bool s_isModifierKey(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control;
}

} // namespace

// Only `std::exception` and the types derived from it are caught. The shown text comes from
// `s_withoutForeignText` applied to `kOperationFailedText` and the exception, and any other thrown
// type passes on to the caller.
template <class Action>
void KolvaMainTreeView::_guard(Action&& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        _showError(s_withoutForeignText(kOperationFailedText, e));
    }
}

void KolvaMainTreeView::_showError(const std::string& text)
{
    // The tree's failures come from focus changes, its timer and outline notices (which any
    // page's message may send) as well as from clicks and keys: each is told once the event
    // that found it is over.
    if (m_app) {
        m_app->tellAfterEvent(text, KolvaMessageBoxStyle::Error);
        return;
    }
    // Without an owning app object, the message is queued against this widget's window, with the
    // application title as its caption.
    s_tellAfterEvent(window(), text, KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
}

// ---- Qt events ----

bool KolvaMainTreeView::event(QEvent* event)
{
    // Cancelling does not consume the event: both cancel cases still reach the base class at the
    // end.
    switch (event->type()) {
    case QEvent::UngrabMouse:
    case QEvent::WindowDeactivate:
        // The grab went elsewhere (a popup, another window): whatever was pressed ends.
        _guard([&] { _cancelMode(); });
        break;
    case QEvent::ShortcutOverride: {
        // Tab and Shift+Tab belong to the tree, not to the dialog focus chain.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Accepting the ShortcutOverride makes Qt deliver Tab as an ordinary key press, so it
            // reaches `_onKeyDown`, which posts the pane-focus messages.
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return KolvaWindowBase::event(event);
}

bool KolvaMainTreeView::focusNextPrevChild(bool)
{
    // Returning false keeps Qt from moving focus to the next or previous widget on Tab.
    return false;
}

void KolvaMainTreeView::resizeEvent(QResizeEvent* event)
{
    hideTooltip();
    _guard([&] {
        // A new height changes how many rows fit, so the scroll position is clamped again; this is
        // skipped before a view state is attached.
        if (m_viewState)
            clampScroll();
    });
    KolvaWindowBase::resizeEvent(event);
}

void KolvaMainTreeView::focusInEvent(QFocusEvent* event)
{
    update();
    KolvaWindowBase::focusInEvent(event);
}

void KolvaMainTreeView::focusOutEvent(QFocusEvent* event)
{
    hideTooltip();
    // Losing the focus loses the grab too (a popup, another window).
    _guard([&] { _cancelMode(); });
    update();
    KolvaWindowBase::focusOutEvent(event);
}

void KolvaMainTreeView::mousePressEvent(QMouseEvent* event)
{
    // Right presses are kept but do nothing here: the context menu opens on release. Back and
    // Forward presses are ignored so they propagate to the parent.
    if (event->button() != Qt::LeftButton) {
        if (event->button() == Qt::BackButton || event->button() == Qt::ForwardButton)
            event->ignore();
        return;
    }
    // The point is taken from the event's position and rounded to whole pixels.
    _guard([&] { _onButtonDown(event->position().toPoint(), event->modifiers(), false); });
}

void KolvaMainTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // A left double click goes through the same press path with `doubleClick` set, which toggles
    // the row's expansion instead of starting a press.
    _guard([&] { _onButtonDown(event->position().toPoint(), event->modifiers(), true); });
}

void KolvaMainTreeView::mouseMoveEvent(QMouseEvent* event)
{
    _guard([&] { _onMouseMove(event->position().toPoint(), event->buttons(), event->modifiers()); });
}

void KolvaMainTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    switch (event->button()) {
    case Qt::LeftButton:
        _guard([&] { _onButtonUp(event->position().toPoint(), event->modifiers()); });
        return;
    case Qt::RightButton: {
        hideTooltip();
        const QPoint point = event->position().toPoint();
        // A right release over the scrollbar opens no menu.
        if (scrollbarHitTest(point) != KolvaTreeScrollbarPart::None)
            return;
        setFocus(Qt::MouseFocusReason);
        const uint32_t row = rowAt(point.y());
        // A release below the last row gives `kNoNodeIndex`, which is passed on as -1, so the menu
        // opens with no row.
        _guard([&] { showContextMenu(row == kNoNodeIndex ? -1 : static_cast<int>(row), mapToGlobal(point)); });
        return;
    }
    case Qt::BackButton:
    case Qt::ForwardButton:
        // The side buttons step the pane's node history: they are the parent's.
        event->ignore();
        return;
    default:
        return;
    }
}

void KolvaMainTreeView::wheelEvent(QWheelEvent* event)
{
    hideTooltip();
    // A touchpad sends many small steps instead of 120 per notch: they add up, and each
    // whole notch they reach scrolls; the rest waits for the next step in that direction.
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    // A change of direction drops the leftover. For example, a remainder of 60 followed by a delta
    // of -30 resets to 0 and then becomes -30, rather than 30.
    if ((delta > 0) != (m_wheelRemainder > 0) && m_wheelRemainder != 0)
        m_wheelRemainder = 0;
    m_wheelRemainder += delta;
    // Integer division truncates toward zero. A remainder of 90 plus a delta of 60 gives 150: one
    // notch, with 30 kept. A total of -150 gives -1 notch, with -30 kept.
    const int notches = m_wheelRemainder / 120;
    m_wheelRemainder -= notches * 120;
    const int old = m_scrollRow;
    _guard([&] {
        // A positive delta (the wheel turned away from the user) lowers the top row, scrolling up
        // by `kWheelRows` per notch.
        m_scrollRow -= notches * kWheelRows;
        clampScroll();
    });
    // Repaints only if clamping left an actual change, so notches at either end cost nothing.
    if (m_scrollRow != old)
        update();
}

void KolvaMainTreeView::keyPressEvent(QKeyEvent* event)
{
    _guard([&] { _onKeyDown(event); });
}

void KolvaMainTreeView::keyReleaseEvent(QKeyEvent* event)
{
    _guard([&] { _onKeyUp(event); });
}

void KolvaMainTreeView::leaveEvent(QEvent* event)
{
    hideTooltip();
    if (m_hoverScrollbarPart != KolvaTreeScrollbarPart::None) {
        m_hoverScrollbarPart = KolvaTreeScrollbarPart::None;
        update();
    }
    // The row highlight follows the pointer, so it is dropped when the pointer leaves. It is kept
    // during a drag or while the context menu is open, so the row under the menu stays marked.
    if (!m_dragging && !m_contextMenuOpen)
        _guard([&] { _clearSelectedRow(); });
    KolvaWindowBase::leaveEvent(event);
}

void KolvaMainTreeView::timerEvent(QTimerEvent* event)
{
    // Only the auto-scroll timer is handled here; any other timer id goes to the base class.
    if (event->timerId() != m_autoScrollTimer.timerId()) {
        KolvaWindowBase::timerEvent(event);
        return;
    }
    _guard([&] { _onAutoScrollTick(); });
}

// ---- Press, move, release ----

void KolvaMainTreeView::_cancelMode()
{
    hideTooltip();
    // Whether anything was active is read before the state is reset, so the cursor is reset and a
    // repaint requested only when a press, drag or scrollbar drag really ended. Plain focus
    // changes therefore cost no repaint.
    const bool active = m_pressPending || m_dragging || m_scrollbarDrag != KolvaTreeScrollbarDrag::None;
    m_scrollbarDrag = KolvaTreeScrollbarDrag::None;
    _clearDragState();
    if (active) {
        unsetCursor();
        update();
    }
}

void KolvaMainTreeView::_clearSelectedRow()
{
    // `clearSelectedRow` reports whether a highlight was present, and only then is a repaint
    // requested.
    if (m_viewState && m_viewState->clearSelectedRow())
        update();
}

void KolvaMainTreeView::_selectRowAt(int y)
{
    if (!m_viewState)
        return;
    const uint32_t row = rowAt(y);
    // A point below the last row finds no row and clears the highlight, rather than keeping the
    // last one.
    const bool changed = row == kNoNodeIndex ? m_viewState->clearSelectedRow() : m_viewState->setSelectedRow(row);
    if (changed)
        update();
}

void KolvaMainTreeView::_toggleExpansion(uint32_t row, const KolvaOutlineNode& node, bool keepCurrentVisible)
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        return;
    // The anchor is taken before the expansion changes, so the rows can be placed back around it
    // afterwards.
    const uint32_t anchor = _captureAnchorNode();
    const bool wasExpanded = node.m_data.m_isExpand != 0;
    session->setExpanded(node.m_data.m_index, !wasExpanded);
    // This runs only when collapsing with `keepCurrentVisible` set, that is, from the expander
    // button.
    if (keepCurrentVisible && wasExpanded && m_viewState) {
        const uint32_t current = m_viewState->currentNodeIndex();
        KolvaOutlineState* outline = _outline();
        if (current != kNoNodeIndex && outline && outline->isDescendantOf(current, node.m_data.m_index)) {
            // The collapsed branch held the current node: its row takes over.
            for (size_t r = 0; r < _rowCount(); ++r) {
                if (m_viewState->row(r).nodeIndex == node.m_data.m_index) {
                    m_viewState->setCurrentRow(static_cast<uint32_t>(r));
                    break;
                }
            }
        }
    }
    (void)row;
    // The saved row is restored only when `m_anchorNodeIndex` still holds the captured value after
    // the toggle; the field is cleared before `_restoreAnchorRow` is called.
    if (m_anchorNodeIndex == anchor) {
        m_anchorNodeIndex = kNoNodeIndex;
        _restoreAnchorRow(anchor);
    }
    clampScroll();
    update();
}

void KolvaMainTreeView::_onButtonDown(const QPoint& point, Qt::KeyboardModifiers modifiers, bool doubleClick)
{
    setFocus(Qt::MouseFocusReason);
    hideTooltip();
    // Any press or drag left over from a missed release is reset before this press is read.
    _clearDragState();
    if (_onScrollbarButtonDown(point)) {
        _clearSelectedRow();
        return;
    }
    const uint32_t row = rowAt(point.y());
    if (row == kNoNodeIndex) {
        _clearSelectedRow();
        update();
        return;
    }
    KolvaOutlineState* outline = _outline();
    const KolvaViewStateRow viewRow = m_viewState->row(row);
    // A row whose node is no longer alive means the rows are stale. They are rebuilt and the click
    // is dropped, so a dead node never reaches `getNode`.
    if (!outline->isAlive(viewRow.nodeIndex)) {
        m_viewState->rebuild();
        _clearSelectedRow();
        scrollCurrentRowIntoView();
        clampScroll();
        update();
        return;
    }
    const KolvaOutlineNode node = outline->getNode(viewRow.nodeIndex);
    // Hit tests use content coordinates, so the horizontal scroll is added to the pointer x.
    const int contentX = point.x() + m_scrollX;
    const int zoneLeft = static_cast<int>(viewRow.depth) * kIndent + 8;
    // The expander zone lies strictly between `zoneLeft` and `zoneLeft + 13`. At depth 0 that is
    // content x from 9 to 20. A click there on a row without an expander does nothing at all: it
    // neither presses nor selects.
    if (contentX > zoneLeft && contentX < zoneLeft + 13) {
        if (s_rowHasExpander(*m_viewState, row, node))
            _toggleExpansion(row, node, true);
        return;
    }
    // The pressed row is remembered so a release on the same row can make it current.
    m_pressedRow = row;
    if (doubleClick) {
        // A double click outside the expander zone toggles the row too, but does not keep the
        // current node visible.
        _toggleExpansion(row, node, false);
        return;
    }
    m_pressPending = true;
    m_dragging = false;
    m_pressPoint = point;
    m_lastDragPoint = point;
    // The grab offset is the pointer's place inside its row. With a row height of 20, row 5 and
    // scroll row 3, the row's top is at 40, so a press at y 47 gives a y offset of 7.
    m_grabOffset = QPointF(point.x(), point.y() - (static_cast<qreal>(row) - m_scrollRow) * kRowHeight);
    m_dragNodeIndex = viewRow.nodeIndex;
    // The mode is set at the press, so Ctrl or Shift already held then decides the drop mode
    // before any movement.
    _updateDragMode(modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::ShiftModifier));
    m_dropTarget = {};
    update();
}

void KolvaMainTreeView::_onMouseMove(const QPoint& point, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers)
{
    if (m_scrollbarDrag != KolvaTreeScrollbarDrag::None) {
        hideTooltip();
        // If the button came up without a release event reaching the view, the scrollbar drag ends
        // on this move instead.
        if (!buttons.testFlag(Qt::LeftButton)) {
            m_scrollbarDrag = KolvaTreeScrollbarDrag::None;
            update();
            return;
        }
        _onScrollbarDrag(point);
        return;
    }
    const KolvaTreeScrollbarPart part = scrollbarHitTest(point);
    if (part != m_hoverScrollbarPart) {
        m_hoverScrollbarPart = part;
        update();
    }
    // Without a press, moving only tracks hover: the highlighted row and tooltip follow the
    // pointer, and the scrollbar hides both.
    if (!m_pressPending && !m_dragging) {
        if (part == KolvaTreeScrollbarPart::None) {
            _selectRowAt(point.y());
            updateTooltip(point.x(), point.y());
        } else {
            _clearSelectedRow();
            hideTooltip();
        }
        return;
    }
    // A press or drag with the left button no longer down means the release was lost. The drag
    // ends without dropping, and hover tracking resumes.
    if (!buttons.testFlag(Qt::LeftButton)) {
        _clearDragState();
        _selectRowAt(point.y());
        update();
        return;
    }
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    if (!m_dragging) {
        const bool changed = _updateDragMode(ctrl, shift);
        // A drag starts only once the pointer has moved at least `kDragThreshold` on either axis.
        // Until then the press stays pending, and a mode change from a modifier key still
        // repaints.
        if (std::abs(point.x() - m_pressPoint.x()) < kDragThreshold &&
            std::abs(point.y() - m_pressPoint.y()) < kDragThreshold) {
            if (changed)
                update();
            return;
        }
        m_dragging = true;
        hideTooltip();
        // Once dragging, the hover highlight and tooltip are dropped so only the drop marker
        // shows.
        _clearSelectedRow();
    }
    m_lastDragPoint = point;
    // The drop target is computed after the mode, because the allowed check depends on the mode.
    _updateDragMode(ctrl, shift);
    _updateDropTarget(point);
    _updateAutoScrollTimer();
}

void KolvaMainTreeView::_onButtonUp(const QPoint& point, Qt::KeyboardModifiers modifiers)
{
    if (m_scrollbarDrag != KolvaTreeScrollbarDrag::None) {
        // The final pointer position is applied to the scrollbar before its drag ends.
        _onScrollbarDrag(point);
        m_scrollbarDrag = KolvaTreeScrollbarDrag::None;
        unsetCursor();
        update();
        return;
    }
    if (m_dragging) {
        m_lastDragPoint = point;
        _updateDragMode(modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::ShiftModifier));
        _updateDropTarget(point);
        // The target and the dragged node are copied first, because `_clearDragState` resets both.
        // The view is cleaned up before `_drop` runs.
        const KolvaTreeDropTarget target = m_dropTarget;
        const uint32_t dragged = m_dragNodeIndex;
        _clearDragState();
        unsetCursor();
        update();
        // A target that is valid but not allowed ends the drag with nothing moved.
        if (target.valid && target.allowed)
            _drop(target, dragged);
        return;
    }
    const uint32_t row = rowAt(point.y());
    // The row becomes current only when the release lands on the pressed row. `setCurrentRow`
    // reports whether anything changed, and only then is a repaint requested.
    if (m_pressPending && row != kNoNodeIndex && row == m_pressedRow && m_viewState->setCurrentRow(row))
        update();
    // The press itself ends here: nothing else holds the grab on this platform.
    m_pressPending = false;
}

// ---- Drag and drop ----

bool KolvaMainTreeView::_updateDragMode(bool ctrl, bool shift)
{
    KolvaTreeDropMode mode = KolvaTreeDropMode::Move;
    KolvaOutlineState* outline = _outline();
    // Ctrl+Shift differs from Ctrl only for a living GraphAlias node. For any other node,
    // Ctrl+Shift acts as Ctrl, and Shift alone keeps Move.
    const bool alias = outline && m_dragNodeIndex != kNoNodeIndex && outline->isAlive(m_dragNodeIndex) &&
                       outline->getNode(m_dragNodeIndex).kind() == KolvaNodeKind::GraphAlias;
    if (ctrl && shift && alias)
        mode = KolvaTreeDropMode::CloneWithoutSetting;
    else if (ctrl)
        mode = KolvaTreeDropMode::Clone;
    // The return value tells callers whether the drop target and marker need to be recomputed.
    const bool changed = mode != m_dragMode;
    m_dragMode = mode;
    return changed;
}

void KolvaMainTreeView::_updateDropTarget(const QPoint& point)
{
    // Outside the view there is no target, and the forbidden cursor shows; releasing there drops
    // nothing.
    if (rect().contains(point)) {
        if (!_computeDropTarget(point.y(), &m_dropTarget))
            m_dropTarget = {};
        unsetCursor();
    } else {
        m_dropTarget = {};
        setCursor(Qt::ForbiddenCursor);
    }
    update();
}

bool KolvaMainTreeView::_computeDropTarget(int y, KolvaTreeDropTarget* target) const
{
    KolvaOutlineState* outline = _outline();
    const size_t count = _rowCount();
    if (!outline || m_dragNodeIndex == kNoNodeIndex || count == 0)
        return false;
    // The row comes from y and the scroll offset, clamped to the last row, so a pointer below the
    // rows targets the last one.
    int64_t row = y < 0 ? 0 : static_cast<int64_t>(m_scrollRow) + y / kRowHeight;
    row = std::min<int64_t>(row, static_cast<int64_t>(count) - 1);
    // `f` is the pointer's fraction down the row, from 0 to 1. With a row height of 20: 3 pixels
    // in gives 0.15 (Before), 10 gives 0.5 (Into), and 17 gives 0.85 (After).
    const qreal f = std::clamp((y - (static_cast<qreal>(row) - m_scrollRow) * kRowHeight) / kRowHeight, 0.0, 1.0);
    const uint32_t node = m_viewState->row(static_cast<size_t>(row)).nodeIndex;
    KolvaTreeDropTarget t;
    if (f >= 0.25 && f <= 0.75) {
        t.placement = KolvaTreeDropPlacement::Into;
        t.parentIndex = node;
        // Into appends the node after the target's existing children.
        t.position = static_cast<uint32_t>(outline->getNode(node).children().size());
    } else {
        t.parentIndex = outline->getNode(node).m_data.m_parent;
        // Before or After a node with no parent has nowhere to go, so no target is found.
        if (t.parentIndex == kNoNodeIndex)
            return false;
        uint32_t position = 0;
        if (!childPositionInParent(t.parentIndex, node, &position))
            return false;
        t.position = position + (f > 0.75 ? 1 : 0);
        t.placement = f > 0.75 ? KolvaTreeDropPlacement::After : KolvaTreeDropPlacement::Before;
    }
    // A target whose move is refused is still returned as valid. It can be drawn while `allowed`
    // stays false, and the release then drops nothing.
    t.valid = true;
    t.row = static_cast<uint32_t>(row);
    t.mode = m_dragMode;
    const uint32_t parentKind = outline->getNode(t.parentIndex).kind();
    const uint32_t dragKind = outline->getNode(m_dragNodeIndex).kind();
    // A GraphAlias dropped onto a GraphAlias parent uses the auto-context modes. Move, Clone and
    // CloneWithoutSetting each map to their own auto-context mode, with a matching check.
    if (parentKind == KolvaNodeKind::GraphAlias && dragKind == KolvaNodeKind::GraphAlias) {
        if (t.mode == KolvaTreeDropMode::Move) {
            t.mode = KolvaTreeDropMode::MoveGraphAliasIntoAutoContext;
            t.allowed = outline->canMoveGraphAliasIntoAutoContext(m_dragNodeIndex, t.parentIndex, t.position);
        } else {
            t.mode = t.mode == KolvaTreeDropMode::Clone
                         ? KolvaTreeDropMode::CloneGraphAliasIntoAutoContext
                         : KolvaTreeDropMode::CloneGraphAliasIntoAutoContextWithoutSetting;
            t.allowed = outline->canCloneGraphAliasIntoAutoContext(m_dragNodeIndex, t.parentIndex, t.position);
        }
    } else if (t.mode == KolvaTreeDropMode::Clone || t.mode == KolvaTreeDropMode::CloneWithoutSetting) {
        // Cloning a LedgerEntity under a GraphRoot or GraphContext creates an alias to it instead,
        // for both clone modes.
        if ((parentKind == KolvaNodeKind::GraphRoot || parentKind == KolvaNodeKind::GraphContext) &&
            dragKind == KolvaNodeKind::LedgerEntity) {
            t.mode = KolvaTreeDropMode::CreateGraphAlias;
            t.allowed = outline->canCreateGraphAlias(m_dragNodeIndex, t.parentIndex, t.position);
        } else {
            t.allowed = outline->canCloneTo(m_dragNodeIndex, t.parentIndex, t.position);
        }
    } else {
        t.allowed = outline->canMove(m_dragNodeIndex, t.parentIndex, t.position, true);
    }
    *target = t;
    return true;
}

void KolvaMainTreeView::_drop(const KolvaTreeDropTarget& target, uint32_t dragged)
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        return;
    switch (target.mode) {
    case KolvaTreeDropMode::Clone:
    case KolvaTreeDropMode::CloneWithoutSetting: {
        // Copies run as background jobs; their end selects the copy.
        KolvaOutlineCloneOptions options;
        // Only Clone copies descendants; CloneWithoutSetting copies the node alone. The
        // auto-context clones below follow the same split.
        options.cloneDescendants = target.mode == KolvaTreeDropMode::Clone;
        startCloneNode(dragged, options, 0, target.parentIndex, target.position);
        return;
    }
    case KolvaTreeDropMode::CloneGraphAliasIntoAutoContext:
    case KolvaTreeDropMode::CloneGraphAliasIntoAutoContextWithoutSetting: {
        KolvaOutlineCloneOptions options;
        options.cloneDescendants = target.mode == KolvaTreeDropMode::CloneGraphAliasIntoAutoContext;
        startCloneGraphAliasIntoAutoContext(dragged, target.parentIndex, target.position, options);
        return;
    }
    case KolvaTreeDropMode::CreateGraphAlias: {
        uint32_t alias = kNoNodeIndex;
        {
            // The alias is created and its parent expanded inside one bulk scope, which commits
            // before the new alias is selected.
            auto bulk = session->beginBulk();
            alias = session->createGraphAlias(dragged, target.parentIndex, target.position);
            session->setExpanded(target.parentIndex, true);
            bulk.commit();
        }
        selectNodeAndNotify(alias);
        return;
    }
    case KolvaTreeDropMode::MoveGraphAliasIntoAutoContext: {
        auto bulk = session->beginBulk();
        const KolvaGraphAutoContextResult result =
            session->moveGraphAliasIntoAutoContext(dragged, target.parentIndex, target.position);
        // Both the drop parent and the context that the move returns are expanded, so the moved
        // alias stays visible.
        session->setExpanded(target.parentIndex, true);
        session->setExpanded(result.contextIndex, true);
        bulk.commit();
        break;
    }
    case KolvaTreeDropMode::Move: {
        auto bulk = session->beginBulk();
        session->moveNode(dragged, target.parentIndex, target.position);
        // The parent is expanded so the moved node is visible. After the switch, the current row
        // is scrolled into view.
        session->setExpanded(target.parentIndex, true);
        bulk.commit();
        break;
    }
    }
    scrollCurrentRowIntoView();
    clampScroll();
    update();
}

// ---- Auto-scroll ----

int KolvaMainTreeView::_verticalAutoScrollStep() const
{
    if (!m_dragging || !rect().contains(m_lastDragPoint))
        return 0;
    const int y = m_lastDragPoint.y();
    // Near the top edge the view scrolls up one row per tick while rows are hidden above.
    if (y < kAutoScrollMargin && m_scrollRow > 0)
        return -1;
    // Near the bottom edge it scrolls down while `m_scrollRow` is below the row count minus
    // `pageRows`. With 50 rows and 20 per page, it stops at scroll row 30.
    if (y > height() - kAutoScrollMargin && m_scrollRow < static_cast<int64_t>(_rowCount()) - pageRows())
        return 1;
    return 0;
}

int KolvaMainTreeView::_horizontalAutoScrollStep() const
{
    if (!m_dragging || !rect().contains(m_lastDragPoint))
        return 0;
    const int x = m_lastDragPoint.x();
    // The horizontal step is 32 pixels per tick, toward whichever edge the pointer is near, within
    // the content width.
    if (x < kAutoScrollMargin && m_scrollX >= 1)
        return -32;
    if (x > width() - kAutoScrollMargin && m_scrollX < std::max(contentWidth() - width(), 0))
        return 32;
    return 0;
}

void KolvaMainTreeView::_updateAutoScrollTimer()
{
    const bool wanted = _verticalAutoScrollStep() != 0 || _horizontalAutoScrollStep() != 0;
    // The timer starts only when it is not already running. Restarting it on every mouse move
    // would keep pushing the next tick back while the pointer moves.
    if (wanted && !m_autoScrollTimer.isActive())
        m_autoScrollTimer.start(kAutoScrollIntervalMs, Qt::PreciseTimer, this);
    else if (!wanted && m_autoScrollTimer.isActive())
        m_autoScrollTimer.stop();
}

void KolvaMainTreeView::_onAutoScrollTick()
{
    if (!m_dragging) {
        _updateAutoScrollTimer();
        return;
    }
    const int h = _horizontalAutoScrollStep();
    const int v = _verticalAutoScrollStep();
    if (h == 0 && v == 0) {
        _updateAutoScrollTimer();
        return;
    }
    // Auto-scroll moves at most one row and 32 pixels per tick; clamping keeps both in range.
    const int oldRow = m_scrollRow, oldX = m_scrollX;
    m_scrollRow += v;
    m_scrollX += h;
    clampScroll();
    if (m_scrollRow != oldRow || m_scrollX != oldX) {
        // Scrolling moves other rows under the still pointer, so the drop target is recomputed at
        // the last drag point.
        _updateDropTarget(m_lastDragPoint);
        _updateAutoScrollTimer();
        update();
        return;
    }
    // When clamping left nothing to scroll, the timer is checked again so it can stop.
    _updateAutoScrollTimer();
}

void KolvaMainTreeView::_clearDragState()
{
    // The timer stops first so no tick runs against cleared state. `m_pressedRow` is not reset
    // here.
    m_autoScrollTimer.stop();
    m_pressPending = false;
    m_dragging = false;
    m_pressPoint = {};
    m_lastDragPoint = {};
    m_grabOffset = {};
    m_dropTarget = {};
    m_dragNodeIndex = kNoNodeIndex;
    m_dragMode = KolvaTreeDropMode::Move;
}

// ---- Keyboard ----

void KolvaMainTreeView::_afterKeyChange()
{
    scrollCurrentRowIntoView();
    clampScroll();
    update();
}

void KolvaMainTreeView::_onKeyDown(QKeyEvent* event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    // Backtab counts as Shift, so it is handled like Shift+Tab below.
    const bool shift = modifiers.testFlag(Qt::ShiftModifier) || key == Qt::Key_Backtab;
    // During a press or drag, Ctrl or Shift only changes the drop mode. The target is recomputed
    // only while dragging; a pending press just repaints.
    if ((m_pressPending || m_dragging) && s_isModifierKey(key)) {
        if (_updateDragMode(ctrl, shift) && m_dragging)
            _updateDropTarget(m_lastDragPoint);
        else
            update();
        return;
    }
    if (ctrl && shift && key == Qt::Key_A) {
        if (auto* parent = dynamic_cast<KolvaWindowBase*>(parentWidget()))
            parent->postMessage(WM_KOLVA_REGISTER_WORD_REQUEST, handle());
        return;
    }
    if (ctrl && shift && key == Qt::Key_F) {
        if (app())
            app()->showSearch("");
        return;
    }
    if (ctrl && (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)) {
        // Ctrl+arrow moves the current node within the outline instead of moving the current row;
        // a refused move is silently dropped.
        _moveCurrentNodeByKey(key);
        return;
    }
    // Everything below works on the rows, so nothing happens without a view state.
    if (!m_viewState)
        return;
    const size_t count = _rowCount();
    uint32_t current = kNoNodeIndex;
    const bool hasCurrent = m_viewState->getCurrentRow(&current);
    bool changed = false;
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        if (auto* parent = dynamic_cast<KolvaWindowBase*>(parentWidget()))
            parent->postMessage(shift ? WM_KOLVA_FOCUS_PREV_PANE : WM_KOLVA_FOCUS_NEXT_PANE, handle());
        return;
    case Qt::Key_Up:
        changed = m_viewState->moveCurrentUp();
        break;
    case Qt::Key_Down:
        changed = m_viewState->moveCurrentDown();
        break;
    case Qt::Key_Home:
        changed = count > 0 && m_viewState->setCurrentRow(0);
        break;
    case Qt::Key_End:
        changed = count > 0 && m_viewState->setCurrentRow(static_cast<uint32_t>(count - 1));
        break;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        // With no current row, Left, Right and Delete all just make the first row current.
        if (!hasCurrent) {
            changed = m_viewState->setCurrentRow(0);
            break;
        }
        KolvaOutlineState* outline = _outline();
        const KolvaViewStateRow row = m_viewState->row(current);
        const KolvaOutlineNode node = outline->getNode(row.nodeIndex);
        const bool expander = s_rowHasExpander(*m_viewState, current, node);
        const bool expanded = node.m_data.m_isExpand != 0;
        KolvaWorkspaceSession* session = _session();
        if (key == Qt::Key_Left) {
            // Left collapses an expanded node. Otherwise it goes to the parent's row: the nearest
            // earlier row one level shallower, because rows list each parent before its children.
            if (expanded && expander) {
                changed = session && session->setExpanded(row.nodeIndex, false);
            } else if (row.depth > 0) {
                for (int64_t r = static_cast<int64_t>(current) - 1; r >= 0; --r) {
                    if (m_viewState->row(static_cast<size_t>(r)).depth == row.depth - 1) {
                        changed = m_viewState->setCurrentRow(static_cast<uint32_t>(r));
                        break;
                    }
                }
            }
        } else if (expander) {
            // Right expands a collapsed node. On an expanded one, it moves to the first child,
            // which is the next row when that row is one level deeper.
            if (!expanded)
                changed = session && session->setExpanded(row.nodeIndex, true);
            else if (current + 1 < count && m_viewState->row(current + 1).depth == row.depth + 1)
                changed = m_viewState->setCurrentRow(current + 1);
        }
        break;
    }
    case Qt::Key_Delete:
        if (!hasCurrent) {
            changed = m_viewState->setCurrentRow(0);
            break;
        }
        {
            // A fixed root, or a node the trash does not take, is refused here, before any
            // confirmation could ask about it (as the menu leaves its item out).
            const uint32_t node = m_viewState->currentNodeIndex();
            KolvaOutlineState* outline = _outline();
            // The index is range-checked before `isAlive` and `getNode`.
            if (node == kNoNodeIndex || !outline || node >= outline->nodeCount() || !outline->isAlive(node) ||
                !outline->canMoveToTrash(node))
                return;
            changed = requestDeleteNode(node);
        }
        break;
    default:
        return;
    }
    // A key that changed nothing leaves the scroll position as it is.
    if (changed)
        _afterKeyChange();
}

void KolvaMainTreeView::_onKeyUp(QKeyEvent* event)
{
    const int key = event->key();
    // The event's own modifiers still show the released key, so the current state is queried
    // instead.
    if ((m_pressPending || m_dragging) && s_isModifierKey(key)) {
        // The event's own modifiers still show the released key; ask for the state after it.
        const Qt::KeyboardModifiers now = QGuiApplication::queryKeyboardModifiers();
        if (_updateDragMode(now.testFlag(Qt::ControlModifier), now.testFlag(Qt::ShiftModifier)) && m_dragging)
            _updateDropTarget(m_lastDragPoint);
        else
            update();
        return;
    }
    // Ctrl+Space opens the menu when it is released, not when it is pressed.
    if (key != Qt::Key_Space || !event->modifiers().testFlag(Qt::ControlModifier) || !m_viewState)
        return;
    uint32_t current = kNoNodeIndex;
    // With no current row, the first press only makes row 0 current and opens no menu.
    if (!m_viewState->getCurrentRow(&current)) {
        if (m_viewState->setCurrentRow(0))
            _afterKeyChange();
        return;
    }
    // The row is brought into view first; the menu opens where the row's text starts.
    const KolvaOutlineState* outline = _outline();
    if (!outline || !outline->isAlive(m_viewState->row(current).nodeIndex))
        return;
    _afterKeyChange();
    // The current row is read again after `_afterKeyChange` has scrolled, because the menu's y
    // depends on the new scroll row.
    if (m_viewState->getCurrentRow(&current)) {
        const int depth = static_cast<int>(m_viewState->row(current).depth);
        // The menu opens at depth times `kIndent` plus 52, minus the horizontal scroll, and
        // halfway down the row; both coordinates are clamped at 0 so the menu stays inside the
        // view's left and top edges.
        const int x = std::max(depth * kIndent + 52 - m_scrollX, 0);
        const int y = std::max((static_cast<int>(current) - m_scrollRow) * kRowHeight + kRowHeight / 2, 0);
        showContextMenu(static_cast<int>(current), mapToGlobal(QPoint(x, y)));
    }
}

bool KolvaMainTreeView::_moveCurrentNodeByKey(int key)
{
    KolvaOutlineState* outline = _outline();
    KolvaWorkspaceSession* session = _session();
    if (!m_viewState || !outline || !session)
        return false;
    const uint32_t node = m_viewState->currentNodeIndex();
    if (node == kNoNodeIndex)
        return false;
    // A node without a parent cannot be moved this way.
    const uint32_t parent = outline->getNode(node).m_data.m_parent;
    if (parent == kNoNodeIndex)
        return false;
    uint32_t k = 0;
    if (!childPositionInParent(parent, node, &k))
        return false;
    // The siblings are copied, so they still describe the order before the move.
    const std::vector<uint32_t> siblings = outline->getNode(parent).children();
    uint32_t newParent = kNoNodeIndex;
    uint32_t position = 0;
    uint32_t expand = kNoNodeIndex;
    switch (key) {
    case Qt::Key_Left: {
        const uint32_t grand = outline->getNode(parent).m_data.m_parent;
        uint32_t parentPosition = 0;
        if (grand == kNoNodeIndex || !childPositionInParent(grand, parent, &parentPosition))
            return false;
        newParent = grand;
        // Left outdents the node to the slot right after its old parent in the grandparent, which
        // needs the parent to have a parent of its own.
        position = parentPosition + 1;
        break;
    }
    case Qt::Key_Up:
        if (k == 0)
            return false;
        newParent = parent;
        position = k - 1;
        break;
    case Qt::Key_Right: {
        if (k == 0)
            return false;
        // Right indents the node as the last child of its previous sibling. That sibling is
        // expanded afterwards, so the node stays visible.
        const uint32_t previous = siblings[k - 1];
        newParent = previous;
        position = static_cast<uint32_t>(outline->getNode(previous).children().size());
        expand = previous;
        break;
    }
    case Qt::Key_Down:
        if (k + 1 >= siblings.size())
            return false;
        newParent = parent;
        // The positions count in the list that still holds the node. With siblings a, b, c and b
        // at k = 1, Down asks for 3 (after c) and Up asks for 0 (before a).
        position = k + 2;
        break;
    default:
        return false;
    }
    // A refused move returns false before any bulk scope opens, so nothing changes.
    if (!outline->canMove(node, newParent, position, true))
        return false;
    {
        auto bulk = session->beginBulk();
        session->moveNode(node, newParent, position);
        if (expand != kNoNodeIndex)
            session->setExpanded(expand, true);
        bulk.commit();
    }
    // The rows are rebuilt before scrolling, so the current row is found at its new place.
    m_viewState->rebuild();
    _afterKeyChange();
    return true;
}
