// The left workspace pane: the open vault's outline as a tree at its left edge and, right
// of a 3-pixel splitter gap, the current node: breadcrumbs, then the title strip, the
// metadata page and the node page once those pages exist (until then their slots stay
// empty and the layout, focus cycling and show operations skip them). It follows its view
// state's current node, keeps a node history with caret positions, edits and stamps the
// writing period, and cycles the focus between tree, title and editor. The side pane
// (KolvaSideView) is this pane with a tab strip and tool pages; its current node is the
// one every other view follows.
//
// Settings (the open vault's, through the session):
//   "main-view.splitter.pos"          the tree's width as decimal text, written when a drag ends
//   "main-view-state.editorRowsCols"  "<node id>:<line>:<column>" of the last node left
//
// UI thread only.
#pragma once

#include "KolvaWindowBase.h"
#include "views/editor/IKolvaEditorBehavior.h"
#include "views/workspace/IKolvaMetaViewObserver.h"
#include "model/outline/KolvaOutlineNode.h"
#include "store/session/IOutlineObserver.h"
#include "store/view/IKolvaTreeViewState.h"
#include "store/view/IKolvaViewStateObserver.h"
#include "views/workspace/KolvaNodeHistory.h"

#include "platform/KolvaGuid.h"

#include <QRect>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KolvaBreadcrumbsView;
class KolvaEditorView;
class KolvaKoboView;
class KolvaPostingSiteView;
class KolvaMainTreeView;
class KolvaSideView;
class KolvaMetaView;
class KolvaTitleEditView;
class KolvaWorkspaceSession;
struct KolvaSaveIfDirtyResult;

class KolvaMainView : public KolvaWindowBase,
                      public IKolvaViewStateObserver,
                      public IOutlineObserver,
                      public IKolvaEditorBehavior,
                      public IKolvaMetaViewObserver {
    Q_OBJECT

public:
    static constexpr int kDefaultSplitterPos = 200;
    static constexpr int kMinSplitterPos = 100;
    // The splitter gap and what the right column keeps at least.
    static constexpr int kSplitterGap = 3;
    static constexpr int kRightReserve = 103;

    static std::unique_ptr<KolvaMainView> createInstance(KolvaApp* app, QWidget* parent, const QRect& rect);
    ~KolvaMainView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // ---- called by the frame ----
    virtual void attachWorkspace();
    virtual void detachWorkspace();
    virtual void closeWorkspace();
    // The UI family (empty: the application's) for the breadcrumbs and the tree.
    // The editor body font (CSS list and size), the UI family (empty: the application's) and
    // the fixed-pitch CSS list, from the frame.
    virtual void applyFonts(const std::string& fontFamily, const std::string& uiFontFamily,
                            const std::string& fixedFontFamily, uint32_t fontSizePx);
    virtual void applyTheme();
    virtual void layout();
    // Hands the node to the side pane as its context (the side pane's own does nothing).
    virtual void syncContextNode(uint32_t nodeIndex);

    // ---- called by the application and other views ----
    // Makes the node current, expanding its ancestors when no row shows it; false when it
    // still cannot be shown.
    bool selectNode(uint32_t nodeIndex);
    bool selectNodeAndFocusTitle(uint32_t nodeIndex);
    void focusCurrentNodePage();
    // Shows a search result (the error box "ノードを表示できませんでした。" when it cannot).
    void showNode(const GUID& nodeId, const std::string& query);
    // Opens a proofreading finding: selects the node in the tree, and has the editor, which
    // must then show it, mark the lines and place the caret. The box "校正結果のノードを表示
    // できませんでした。" when the node cannot be shown; "ノード不一致" when the editor shows
    // another node; "校正結果の行番号が不正です。" / "校正結果の焦点位置が不正です。" for a 0.
    void showProofreadingDiagnostic(uint32_t nodeIndex, uint32_t line, uint32_t endLine, uint32_t focusLine,
                                    uint32_t focusColumn, uint32_t focusEndLine, uint32_t focusEndColumn);
    // The editor saved the node: refreshes the node information when it concerns the
    // current node.
    void onNodeMetaChanged(uint32_t nodeIndex);
    // ---- IKolvaMetaViewObserver: the metadata page's requests ----
    void onMetaHeightChanged(int32_t height) override;
    void onMetaHover(const GUID& nodeId) override;
    void onMetaHoverLeave(const GUID& nodeId) override;
    void onMetaClick(const GUID& nodeId) override;
    void onEditWorkSettings(const GUID& nodeId) override;
    // Replaces one end of a manuscript's writing period and commits it. Raises "manual
    // datetime is missing.", "invalid datetime.", "unknown write-time mode." and "unknown
    // write-time field." with nothing stored.
    void onWriteTimeEdit(const GUID& nodeId, uint32_t field, uint32_t mode,
                         const std::optional<std::string>& value) override;

    // ---- IKolvaViewStateObserver, IOutlineObserver ----
    void onCurrentNodeChanged(uint32_t nodeIndex) override;
    void onOutlineChanged(uint32_t flags) override;

    IKolvaTreeViewState* viewState() const { return m_viewState.get(); }
    uint32_t currentNodeIndex() const { return m_currentNodeIndex; }
    KolvaBreadcrumbsView* breadcrumbsView() const { return m_breadcrumbsView.get(); }
    // The pane's document editor (null only while the pane is being made).
    KolvaEditorView* editorView() const { return m_editorView.get(); }
    // The pane's metadata panel (null only while the pane is being made).
    KolvaMetaView* metaView() const { return m_metaView.get(); }
    // The title strip above the editor (null only while the pane is being made).
    KolvaTitleEditView* titleEditView() const { return m_titleEditView.get(); }
    // The contest and posting-site pages that take the editor's place for their nodes.
    KolvaKoboView* koboView() const { return m_koboView.get(); }
    KolvaPostingSiteView* postingSiteView() const { return m_postingSiteView.get(); }
    // Asks those pages to save the fields typed since their last confirmed save; answers go
    // to notify. Returns how many pages were asked.
    uint64_t flushFormPages(uint64_t requestId, KolvaWindowHandle notify);
    // Stores what the editor and the two pages last said they held unsaved (a close that
    // does not wait for a page that stopped answering; the editor's text that conflicts with
    // another editor's goes beside its node); failures go to the debug output, and the first
    // one is returned ("" when all was stored).
    std::string storePageDrafts();
    // Stores the caret the editor last reported as the pane's editor position, as the vault's
    // close does, so that the next start puts it there; the page is not asked. Every way the
    // program ends calls it.
    void storeEditorPosition() { _recordEditorPosition(); }
    // The title being typed in the strip (no Enter, no focus loss yet) becomes the node's name,
    // as the editor's text becomes its body: at a quit, the session's end, the strip's renderer
    // end and a job's start. Nothing for an empty title (the stored name stays). The failure,
    // for the user ("" when stored or nothing to store); the text then stays in the strip.
    std::string storeTitle();
    // The last title that could not become its node's name, naming the node and the title,
    // until one does or the user takes the edit back (Escape, an emptied title) ("" for none): a
    // quit tells it at the next start, even when the strip has shown another node since.
    const std::string& titleNotStored() const { return m_titleFailure; }
    // IKolvaEditorBehavior: "main" (the side pane: "side").
    const char* surfaceName() const override { return "main"; }
    // Reloads the completion dictionaries of the pane's editor ("WebView is not ready."
    // while its page is not).
    void refreshDictionaries(uint32_t nodeIndex);
    KolvaMainTreeView* treeView() const { return m_treeView.get(); }
    int splitterPos() const { return m_splitterPos; }
    const KolvaNodeHistory& history() const { return m_history; }
    bool writingEndPending() const { return m_writingEndPending; }
    // The tree scrolls its current row into view and takes the focus (Ctrl+Shift+E).
    void focusTree();

    // The splitter position read from a stored value: 200 for no number.
    static int s_storedSplitterPos(const std::string& value);
    // The position kept for a pane that wide: at least 100, at most width - 103.
    static int s_clampSplitterPos(int pos, int width);

protected:
    KolvaMainView(KolvaApp* app, QWidget* parent, std::string splitterKey, std::string editorPositionKey);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

    void _createChildren();
    // Creates the tree or hands it the view state, and registers it with the session.
    void _attachTree();
    void _detachTree();
    void _scrollCurrentRowIntoView();
    void _updateTree();
    void _readSplitterPos();
    // Places the tree and the right column below top (the side pane's tab strip).
    void _layoutBelow(int top);
    // keepTitle: the strip keeps the title it holds (the same node shown again).
    void _showCurrentNode(bool restoreEditorPosition, bool keepTitle = false);
    // The side pane's tool pages follow the main pane's current node.
    void _updateSideToolPages();
    // The node whose body the editor shows for a node: its link target, or itself; none
    // when the node or its target is gone.
    uint32_t _editorNodeOf(uint32_t nodeIndex) const;
    void _recordEditorPosition();
    void _restoreEditorPosition();
    bool _isNodeAlive(uint32_t nodeIndex) const;
    void _pushHistory(uint32_t nodeIndex);
    void _pruneHistory();
    void _historyBack();
    void _historyForward();
    bool _makeHistoryEntryCurrent(const KolvaNodeHistoryEntry& entry);
    void _focusCycle(bool next, uintptr_t sender);
    void _onEditorF5();
    // The title strip: its handlers, the rename of the current node with the edited title,
    // and the stored name shown again.
    void _setupTitleEditCallbacks();
    bool _titleHasText() const;
    // How a failed rename is told: always (Enter, leaving the node), or only when that title's
    // failure was not told yet (the strip left, which the strip may report twice).
    enum class TitleCommit { Told, ToldOnce };
    void _commitTitle(TitleCommit how);
    // The rename of the current node to name; true when stored. A failure is kept, naming the
    // node and the title, as the title not stored.
    bool _storeTitleAsName(const std::string& name);
    // The title in the strip is one whose failure to be stored was told, and it waits there.
    bool _titleWaitsForRetry() const;
    void _forgetTitleFailure();
    void _revertTitle();
    // The user's own revert (Escape, an emptied title): the failure to store the edit goes too.
    void _takeTitleBack();
    // Shows the node in the strip with its dictionaries (a node change or an attach).
    void _openTitle(uint32_t nodeIndex, const KolvaOutlineNode& node);
    void _onSaveIfDirtyResult(const KolvaSaveIfDirtyResult* result);
    void _clearPendingWritingEnd();
    void _showErrorBox(const std::string& text);
    // Sends the current node's information to the metadata panel (failures are traced).
    void _showNodeMeta();
    // Shows the contest or posting-site page in the editor's place when the node has one
    // (and hides the other); true when a page shows the node.
    bool _showNodePage(uint32_t nodeIndex, const KolvaOutlineNode& node);
    void _hideNodePages();
    // Before the pane shows another node: the pages save what was typed for the one it leaves.
    void _flushFormPagesBeforeLeaving();
    void _endSplitterDrag();
    // Only the gap between the tree and the right column drags (the empty slots of pages
    // not built yet are the pane's surface too).
    bool _inSplitterGap(const QPoint& pos) const;
    KolvaWorkspaceSession* _session() const;
    // The side pane when this is the frame's main pane (the metrics page follows it), else null.

    std::unique_ptr<IKolvaTreeViewState> m_viewState;
    // Created at the first attach and kept; destroyed before the view state it shows.
    std::unique_ptr<KolvaMainTreeView> m_treeView;
    std::unique_ptr<KolvaBreadcrumbsView> m_breadcrumbsView;
    std::unique_ptr<KolvaTitleEditView> m_titleEditView;
    std::unique_ptr<KolvaEditorView> m_editorView;
    std::unique_ptr<KolvaMetaView> m_metaView;
    std::unique_ptr<KolvaKoboView> m_koboView;
    std::unique_ptr<KolvaPostingSiteView> m_postingSiteView;
    uint32_t m_breadcrumbsBackgroundColor = 29;
    uint32_t m_backgroundColor = 5;
    std::string m_splitterSettingKey;
    std::string m_editorPositionSettingKey;
    bool m_splitterDragging = false;
    int m_layoutTop = 0;
    int m_splitterPos = kDefaultSplitterPos;
    uint32_t m_currentNodeIndex = kNoNodeIndex;
    bool m_titleDirty = false;
    // A rename under way: the error box it may show takes the focus from the strip, and
    // that must not start the same rename (and its box) again.
    bool m_committingTitle = false;
    std::string m_titleFailure;
    // The node and the title whose failure to be stored was last told.
    uint32_t m_titleToldNode = kNoNodeIndex;
    std::string m_titleToldName;
    KolvaNodeHistory m_history;
    bool m_navigatingHistory = false;
    bool m_writingEndPending = false;
    uint64_t m_saveRequestCounter = 0;
    uint64_t m_pendingSaveRequestId = 0;
    GUID m_pendingWritingEndNodeId{};
    bool m_observingSession = false;
    // The main pane installs the save gate's requester and removes it when it goes.
    bool m_installedSaveRequester = false;
};
