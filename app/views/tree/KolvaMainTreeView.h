// The outline tree control of the workspace panes: one window drawn entirely with
// QPainter over the rows of a view state (IKolvaTreeViewState), with its own thin scroll
// thumbs, a tooltip for names cut off at the right edge, mouse, wheel and keyboard input,
// and dragging rows to move them. The tree never walks the outline itself: it reads the
// visible rows through the view state and takes node copies from the outline.
//
// Geometry, in logical pixels: rows are 36 high, indented 18 per depth; the expander
// sits at depth*18+15, the 24 x 24 icon at depth*18+28, the text from depth*18+52; the
// vertical offset counts whole rows (m_scrollRow), the horizontal one pixels (m_scrollX).
//
// Press and drag: idle -> pending press (button down on a row, mouse grabbed) -> drag (the
// pointer moved 4 pixels on either axis) -> drop on release. A pending press or a drag
// ends on release, on a move with the button up, and on loss of the grab (focus out, a
// popup, an ungrab), which all clear the drag state and stop the auto-scroll timer.
//
// No exception leaves a paint or input handler: a row whose label or overlay raises is
// drawn without it, and an input action that raises shows its text in the error box and
// leaves its bulk rolled back.
//
// UI thread only; the observer callbacks come from the session's dispatch on that thread.
#pragma once

#include "KolvaWindowBase.h"
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "model/outline/KolvaOutlineNode.h"
#include "platform/KolvaDialogs.h"
#include "platform/KolvaThreadHandle.h"
#include "store/session/IOutlineObserver.h"
#include "store/session/KolvaPostingSummary.h"
#include "store/view/IKolvaTreeViewState.h"
#include "views/tree/KolvaTreeContextMenu.h"
#include "views/tree/KolvaTreeViewIcons.h"

#include <QBasicTimer>
#include <QColor>
#include <QFont>
#include <QPen>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QString>
#include <QRectF>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class KolvaOutlineNode;
class KolvaOutlineState;
class KolvaWorkspaceSession;
struct KolvaCloneNodeRequest;
struct KolvaKoboOverview;
struct KolvaConfirmDialogAnswer;
struct KolvaConfirmDialogRequest;
struct KolvaPublishedRevisionAnswer;
struct KolvaSaveIfDirtyResult;
struct KolvaWorkSettingsAnswer;
struct KolvaThemePalette;
class QPainter;

enum class KolvaTreeScrollbarPart : uint32_t {
    None = 0,
    VerticalThumb = 1,
    VerticalTrack = 2,
    HorizontalThumb = 3,
    HorizontalTrack = 4,
};

enum class KolvaTreeScrollbarDrag : uint32_t { None = 0, Vertical = 1, Horizontal = 2 };

enum class KolvaTreeDropPlacement : uint32_t { None = 0, Before = 1, After = 2, Into = 3 };

// Only the first three come from the modifier keys; the others are chosen by the target.
enum class KolvaTreeDropMode : uint32_t {
    Move = 0,
    Clone = 1,
    CloneWithoutSetting = 2,
    CreateGraphAlias = 3,
    MoveGraphAliasIntoAutoContext = 4,
    CloneGraphAliasIntoAutoContext = 5,
    CloneGraphAliasIntoAutoContextWithoutSetting = 6,
};

struct KolvaTreeDropTarget {
    bool valid = false;
    bool allowed = false;
    uint32_t row = kNoNodeIndex;
    uint32_t parentIndex = kNoNodeIndex;
    uint32_t position = 0;
    KolvaTreeDropPlacement placement = KolvaTreeDropPlacement::None;
    KolvaTreeDropMode mode = KolvaTreeDropMode::Move;
};

class KolvaMainTreeView : public KolvaWindowBase,
                          public IOutlineObserver,
                          public IKolvaPostingSummaryObserver,
                          public IKolvaKoboSummaryObserver,
                          public IKolvaViewStateRebuildObserver {
    Q_OBJECT

public:
    static constexpr int kRowHeight = 36;
    static constexpr int kIndent = 18;
    // A row's icon box is this wide and high, at depth * kIndent + 28.
    static constexpr int kIconSize = 24;
    // How much of a current row, from its icon box's left edge, is brought into view
    // sideways: the icon and the first 72 DIPs of the name.
    static constexpr int kNameInView = 96;
    static constexpr int kDragThreshold = 4;
    static constexpr int kAutoScrollMargin = 44;
    static constexpr int kAutoScrollIntervalMs = 55;
    static constexpr int kWheelRows = 3;

    // The tree as a child of parent at the rectangle, showing the view state (may be null).
    // The pane registers it with the session's observers afterwards; the destructor
    // unregisters it.
    static std::unique_ptr<KolvaMainTreeView> createInstance(KolvaApp* app, IKolvaTreeViewState* viewState,
                                                             QWidget* parent, int x, int y, int width, int height);
    ~KolvaMainTreeView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // ---- For the panes and the other tree commands ----
    void setViewState(IKolvaTreeViewState* viewState);
    IKolvaTreeViewState* viewState() const { return m_viewState; }
    // Background to palette colour 9; the colours and icons follow at the next paint.
    void applyTheme();
    // An empty family means the application's UI font. False keeps the old fonts.
    bool applyFonts(const std::string& fontFamily);
    void hideTooltip();
    bool ensureCurrentRowVisible();
    void scrollCurrentRowIntoView();
    void clampScroll();
    bool selectNodeAndNotify(uint32_t nodeIndex);
    void setNodeSelectedHandler(std::function<void(uint32_t)> handler) { m_nodeSelectedHandler = std::move(handler); }
    void setHighlightNode(uint32_t nodeIndex);
    void clearHighlightNode(uint32_t nodeIndex);
    bool childPositionInParent(uint32_t parentIndex, uint32_t childIndex, uint32_t* position) const;
    bool selectNeighbourBeforeRemoval(uint32_t nodeIndex);
    void updateTooltip(int x, int y);

    // ---- Context menu and commands (KolvaMainTreeViewCommands.cpp) ----
    // The menu a visible row would open, unopened; empty for no row. Throws what the
    // outline's reads throw.
    std::vector<KolvaTreeMenuItem> contextMenuModel(uint32_t row) const;
    // Opens the menu for a visible row at a global point (a row out of range clears the
    // secondary highlight and opens nothing) and runs the chosen command.
    void showContextMenu(int row, const QPoint& globalPoint);
    // Runs one menu command for a node; failures go to the error box.
    void runContextCommand(uint32_t nodeIndex, uint32_t command);
    // Puts the subtree's node-structure text on the clipboard; throws on every failure.
    void copyNodeStructureJson(uint32_t nodeIndex);
    // The delete of the menu and the Delete key; true when the current node moved.
    bool requestDeleteNode(uint32_t nodeIndex);
    // Tests choose from the model instead of tracking a real menu.
    using ContextMenuChooser = std::function<uint32_t(const std::vector<KolvaTreeMenuItem>&, const QPoint&)>;
    void setContextMenuChooser(ContextMenuChooser chooser) { m_contextMenuChooser = std::move(chooser); }
    bool isContextMenuOpen() const { return m_contextMenuOpen; }
    bool hasPendingReviewStatus() const { return !m_pendingReviewNodes.empty(); }
    bool hasPendingNarouTextMerge() const { return m_pendingMergeNode != kNoNodeIndex; }
    bool hasPendingDelete() const { return m_pendingDeleteNode != kNoNodeIndex; }

    // ---- Background jobs (KolvaMainTreeViewJobs.cpp) ----
    // Jobs run on worker threads while the session is busy (its notices held back) and a
    // progress window covers the frame. Three slots, one job each: clone (node clone and
    // graph-alias clone), merge (Narou text) and trash (empty trash, purge). A second start
    // in a busy slot is refused with the slot's text. Each start throws its refusal or start
    // failure; the job's end arrives as a posted message that finishes it on the UI thread.
    //
    // Slot states: free -> running (thread kept, token kept, session busy) -> done or
    // failed posted -> finished here (thread joined, session not busy, window closed) -> free.
    //
    // progressToken 0 opens a new progress window; any other value is a window already
    // open (the clone options dialog turned into one). destParentIndex none duplicates next
    // to the source.
    void startCloneNode(uint32_t nodeIndex, const KolvaOutlineCloneOptions& options, uint64_t progressToken,
                        uint32_t destParentIndex, uint32_t position);
    void startCloneGraphAliasIntoAutoContext(uint32_t aliasIndex, uint32_t destParentIndex, uint32_t position,
                                             const KolvaOutlineCloneOptions& options);
    void startNarouTextMerge(uint32_t postingSiteIndex, const std::filesystem::path& folder);
    void startCleanTrash();
    void startDeleteTrashedNode(uint32_t nodeIndex);
    // Whether any slot holds a job whose end has not been finished here yet.
    bool hasRunningJob() const;

    // ---- Observers ----
    void onOutlineChanged(uint32_t flags) override;
    void onPostingSummaryChanged() override;
    void onKoboSummaryChanged() override;
    void onViewStateRebuilt(IKolvaTreeViewState* source) override;

    // ---- Geometry and state the tests and the panes read ----
    int scrollRow() const { return m_scrollRow; }
    int scrollX() const { return m_scrollX; }
    void setScrollRow(int row);
    void setScrollX(int x);
    int pageRows() const;
    int contentWidth() const;
    // The visible row at a window y, or none.
    uint32_t rowAt(int y) const;
    QRectF verticalThumbRect() const;
    QRectF horizontalThumbRect() const;
    KolvaTreeScrollbarPart scrollbarHitTest(const QPoint& point) const;
    // The second line of a row (counts, sizes, states); empty when building it raised.
    QString rowLabel(const KolvaViewStateRow& row) const;
    // The tooltip's text while it shows a name; empty when hidden.
    const QString& tooltipText() const { return m_tooltipText; }
    bool isDragging() const { return m_dragging; }
    bool isPressPending() const { return m_pressPending; }
    KolvaTreeDropMode dragMode() const { return m_dragMode; }
    const KolvaTreeDropTarget& dropTarget() const { return m_dropTarget; }
    bool isAutoScrollTimerActive() const { return m_autoScrollTimer.isActive(); }
    const KolvaTreeViewIcons& icons() const { return m_icons; }
    // Whether the colours and icons of the current palette are made (after a paint).
    bool hasDeviceResources() const { return m_resources.has_value(); }
    // Paints the whole picture into the painter (the paint event's body; benchmarks).
    void paintTree(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool event(QEvent* event) override;
    // Tab and Shift+Tab are the tree's keys (they ask the pane for the next pane).
    bool focusNextPrevChild(bool next) override;

private:
    KolvaMainTreeView(KolvaApp* app, QWidget* parent);

    // The pens, colours and icons of one palette, made at the first paint after a theme
    // change and kept until the next.
    struct Resources {
        QColor text, subText, background, currentRow, hoverRow, highlightRow, guideLine, dropAllowed, dropDenied,
            dragGhostFill, dragGhostOutline, dragGhostText, dragGhostSubText, scrollThumb, scrollThumbActive,
            reviewReadyFill, reviewDoneFill, reviewReadyMark, reviewDoneMark, aiStarted, aiAnalyzed, aiMarkOutline;
        QPen guidePen;
        QPen focusPen;
        QPen chevronPen;
    };
    bool _createDeviceResources();
    void _discardDeviceResources();
    const KolvaThemePalette* _palette() const;
    KolvaWorkspaceSession* _session() const;
    KolvaOutlineState* _outline() const;
    size_t _rowCount() const;

    // ---- Painting ----
    void _paintRow(QPainter& painter, uint32_t row, int width, bool hasCurrent, uint32_t currentRow,
                   uint32_t hoverRow, std::vector<std::pair<uint32_t, QRectF>>& aiMarks);
    std::string _manuscriptReviewStatus(const KolvaOutlineNode& node) const;
    void _drawReviewStatusBackground(QPainter& painter, const QRectF& box, const std::string& status,
                                     qreal alpha) const;
    void _drawReviewStatusCheck(QPainter& painter, const QRectF& box, const std::string& status, qreal alpha) const;
    void _drawAiWorkMarks(QPainter& painter, const std::vector<std::pair<uint32_t, QRectF>>& marks) const;
    void _drawDropIndicator(QPainter& painter, int width, int rowsDrawn) const;
    void _drawDragPreview(QPainter& painter, int width) const;
    void _drawScrollThumbs(QPainter& painter) const;
    qreal _rowOpacity(const KolvaOutlineNode& node) const;
    qreal _textWidth(const QFont& font, const QString& text) const;
    // Forgets the data the labels were read from (an outline, record or summary notice).
    void _dropLabelData();

    // ---- Scrolling ----
    bool _verticalBarShown() const;
    bool _horizontalBarShown() const;
    bool _onScrollbarButtonDown(const QPoint& point);
    void _onScrollbarDrag(const QPoint& point);
    uint32_t _captureAnchorNode();
    void _restoreAnchorRow(uint32_t node);

    // ---- Input (KolvaMainTreeViewInput.cpp) ----
    // Runs an input action; a failure is shown in the error box instead of leaving the handler.
    template <class Action>
    void _guard(Action&& action);
    void _showError(const std::string& text);
    void _onButtonDown(const QPoint& point, Qt::KeyboardModifiers modifiers, bool doubleClick);
    void _onMouseMove(const QPoint& point, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);
    void _onButtonUp(const QPoint& point, Qt::KeyboardModifiers modifiers);
    void _onKeyDown(QKeyEvent* event);
    void _onKeyUp(QKeyEvent* event);
    // Ends whatever press, drag or thumb drag runs (the grab was lost).
    void _cancelMode();
    void _selectRowAt(int y);
    void _clearSelectedRow();
    bool _updateDragMode(bool ctrl, bool shift);
    void _updateDropTarget(const QPoint& point);
    bool _computeDropTarget(int y, KolvaTreeDropTarget* target) const;
    int _verticalAutoScrollStep() const;
    int _horizontalAutoScrollStep() const;
    void _updateAutoScrollTimer();
    void _onAutoScrollTick();
    void _clearDragState();
    void _drop(const KolvaTreeDropTarget& target, uint32_t dragged);
    void _toggleExpansion(uint32_t row, const KolvaOutlineNode& node, bool keepCurrentVisible);
    bool _moveCurrentNodeByKey(int key);

    // ---- Commands (KolvaMainTreeViewCommands.cpp) ----
    void _runCommand(const KolvaOutlineNode& node, uint32_t command);
    void _showInformation(const std::string& text);
    void _addNode(const KolvaOutlineNode& node, uint32_t command);
    void _publishRevision(const KolvaOutlineNode& node);
    bool _moveNodeToTrash(uint32_t nodeIndex);
    void _requestBulkReviewStatus(const KolvaOutlineNode& node, const std::string& status);
    void _requestReviewStatusChange(const std::vector<uint32_t>& manuscripts, const std::string& status);
    void _applyPendingReviewStatus();
    void _clearPendingReviewStatus();
    void _onSaveIfDirtyResult(const KolvaSaveIfDirtyResult& result);
    void _afterKeyChange();
    void _duplicate(const KolvaOutlineNode& node);
    void _purge(const KolvaOutlineNode& node);
    void _openPublishedRevisionChoice(const KolvaOutlineNode& node);
    void _openGraphAliasChoice(const KolvaOutlineNode& node);
    bool _buildDeleteConfirmation(uint32_t nodeIndex, KolvaConfirmDialogRequest& request);
    void _onConfirmDialogSubmit(const KolvaConfirmDialogAnswer& answer);
    void _onPublishedRevisionSubmit(const KolvaPublishedRevisionAnswer& answer);
    void _onWorkSettingsSubmit(const KolvaWorkSettingsAnswer& answer);
    void _requestNarouTextMerge(uint32_t postingSiteIndex);
    void _startPendingNarouTextMerge();
    void _clearPendingNarouTextMerge();
    KolvaMessageBoxAnswer _ask(const std::string& question);

    // ---- Jobs (KolvaMainTreeViewJobs.cpp) ----
    struct JobSlot {
        KolvaThreadHandle thread;
        uint64_t progressToken = 0;
        // Whether a start goes through the application's save gate; the merge asks the editors
        // itself before it starts, as it tells them the merged text after.
        bool savesFirst = true;
    };
    // Frees a slot whose thread has ended; throws the refusal while it runs.
    static void _ensureIdle(JobSlot& slot, const char* refusal);
    void _ensureCloneIdle();
    void _ensureNarouTextMergeIdle();
    void _ensureTrashJobIdle();
    // Starts a job once the editors have saved (the application's save gate): refused with running
    // while the slot's job runs; a given progress window (a dialog that became it) is ended when
    // the start is refused or fails.
    void _startJob(JobSlot& slot, const char* running, const char* title, const char* text, uint64_t givenToken,
                   const char* startFailure, std::function<void()> worker);
    // The start itself: busy flag, progress window, the worker.
    void _runJob(JobSlot& slot, const char* title, const char* text, uint64_t givenToken, const char* startFailure,
                 std::function<void()> worker);
    // Joins the slot's thread and clears the busy flag and its progress window.
    void _finishJob(JobSlot& slot);
    void _forwardProgress(const JobSlot& slot, const KolvaMessageParam& lParam, bool text);
    void _finishClone(uint32_t newIndex);
    void _onJobFailed(JobSlot& slot, const std::string* text, const char* defaultText);
    void _finishNarouTextMerge(const std::vector<uint32_t>* rewritten);
    void _finishTrashJob();
    void _onCloneOptionsSubmit(const KolvaCloneNodeRequest* request);
    // Joins every running job (the tree goes while one runs) and releases what it held.
    void _joinJobsForDestruction();
    // The job messages; false for any other message.
    bool _handleJobMessage(uint32_t message, KolvaMessageParam& lParam);

    IKolvaTreeViewState* m_viewState = nullptr;
    QFont m_nameFont;
    QFont m_labelFont;
    std::string m_fontFamily;
    std::optional<Resources> m_resources;
    KolvaTreeViewIcons m_icons;
    int m_scrollRow = 0;
    int m_scrollX = 0;
    uint32_t m_anchorNodeIndex = kNoNodeIndex;
    uint32_t m_highlightNodeIndex = kNoNodeIndex;
    uint32_t m_tooltipRow = kNoNodeIndex;
    uint32_t m_tooltipNodeIndex = kNoNodeIndex;
    QString m_tooltipText;
    bool m_tooltipShown = false;
    std::function<void(uint32_t)> m_nodeSelectedHandler;

    // Input state.
    KolvaTreeScrollbarPart m_hoverScrollbarPart = KolvaTreeScrollbarPart::None;
    KolvaTreeScrollbarDrag m_scrollbarDrag = KolvaTreeScrollbarDrag::None;
    QPoint m_scrollbarPressPoint;
    int m_scrollbarStartRow = 0;
    int m_scrollbarStartX = 0;
    bool m_pressPending = false;
    bool m_dragging = false;
    QPoint m_pressPoint;
    QPoint m_lastDragPoint;
    QPointF m_grabOffset;
    uint32_t m_dragNodeIndex = kNoNodeIndex;
    KolvaTreeDropMode m_dragMode = KolvaTreeDropMode::Move;
    KolvaTreeDropTarget m_dropTarget;
    QBasicTimer m_autoScrollTimer;
    uint32_t m_pressedRow = kNoNodeIndex;
    // Wheel steps not yet worth a notch (120), signed by their direction.
    int m_wheelRemainder = 0;
    // Set while the context menu is tracked: hover tooltips and tracking stay off.
    bool m_contextMenuOpen = false;
    ContextMenuChooser m_contextMenuChooser;
    // The review change waiting for the open editors to save.
    uint64_t m_reviewRequestId = 0;
    uint64_t m_reviewAwaitedSaves = 0;
    std::vector<uint32_t> m_pendingReviewNodes;
    std::string m_pendingReviewStatus;
    // The deletion waiting for the confirm dialog.
    uint32_t m_pendingDeleteNode = kNoNodeIndex;
    // The merge waiting for the open editors to save.
    uint64_t m_mergeRequestId = 0;
    uint64_t m_mergeAwaitedSaves = 0;
    uint32_t m_pendingMergeNode = kNoNodeIndex;
    std::filesystem::path m_pendingMergeFolder;
    // Background jobs.
    JobSlot m_cloneJob;
    JobSlot m_mergeJob{{}, 0, false};
    JobSlot m_trashJob;
    // Labels of the frame being painted, by node and manuscript-row flag: a frame needs each
    // visible row's label for the content width and for the row itself, once each.
    mutable std::unordered_map<uint64_t, QString> m_frameLabels;
    bool m_inFrame = false;
    // The contests' overviews the entry and event labels read (a vault read each), kept
    // until the next outline, record or summary notice.
    mutable std::unordered_map<uint32_t, std::shared_ptr<const KolvaKoboOverview>> m_koboOverviews;
    mutable const KolvaWorkspaceSession* m_labelSession = nullptr;
    // The last picture painted; shown instead of reading the outline while a job holds the
    // session busy, so that painting never waits for the job's locks.
    QPixmap m_lastFrame;
};
