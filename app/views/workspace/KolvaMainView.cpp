// The main workspace pane: attach and detach, layout and splitter, node changes, history,
// focus cycling and the writing-period stamps.
#include "views/workspace/KolvaMainView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"
#include "views/editor/KolvaEditorView.h"
#include "views/posting/KolvaKoboView.h"
#include "views/posting/KolvaPostingSiteView.h"
#include "views/editor/KolvaVerticalPreviewView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaMetaNodeInfo.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaSideView.h"
#include "views/workspace/KolvaWritePeriod.h"

#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaDialogs.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaViewState.h"

#include <QApplication>
#include <QMouseEvent>

#include <algorithm>
#include <stdexcept>

namespace {

// Shared by both pages for a dashboard that fails; each page shows it with the cause on its own
// error line.
constexpr const char* kDashboardFailedText = "ダッシュボードを表示できませんでした。";

// A save request id keeps its kind in the top byte and a running counter below it: the third
// request as a form flush is (0xF6 << 56) | 3, and _onSaveIfDirtyResult masks the top byte to tell
// the kinds apart.
constexpr uint64_t kWritingEndRequestTag = uint64_t{0xF5} << 56;
constexpr uint64_t kFormFlushRequestTag = uint64_t{0xF6} << 56;
constexpr uint64_t kRequestTagMask = uint64_t{0xFF} << 56;
// The side-button numbers that mouseReleaseEvent puts into, and handleMessage reads from, the high
// word of wParam.
constexpr uintptr_t kXButton1 = 1;
constexpr uintptr_t kXButton2 = 2;

// Posting-site and contest nodes have pages of their own; the editor hides for them.
bool s_hidesEditor(uint32_t kind)
{
    namespace K = KolvaNodeKind;
    // Every contest kind hides the editor, an entry included even when _showNodePage routes it to
    // the posting-site page.
    switch (kind) {
    case K::PostingSiteRoot:
    case K::PostingSite:
    case K::PostingSitePublication:
    case K::KoboRoot:
    case K::Kobo:
    case K::KoboEntriesFolder:
    case K::KoboEventsFolder:
    case K::KoboEntry:
    case K::KoboEvent:
        return true;
    default:
        return false;
    }
}

} // namespace

// Only the two setting keys are stored here; the children are made by _createChildren in
// createInstance, once the geometry is set.
KolvaMainView::KolvaMainView(KolvaApp* app, QWidget* parent, std::string splitterKey, std::string editorPositionKey)
    : KolvaWindowBase(app, parent),
      m_splitterSettingKey(std::move(splitterKey)),
      m_editorPositionSettingKey(std::move(editorPositionKey))
{
}

KolvaMainView::~KolvaMainView()
{
    // The requester is removed only by the pane that installed it, and the outline observer only
    // while this pane is registered.
    if (m_installedSaveRequester)
        m_app->setEditorSaveRequester(nullptr);
    if (KolvaWorkspaceSession* session = _session(); session && m_observingSession)
        session->removeOutlineObserver(this);
    if (m_viewState)
        m_viewState->setObserver(nullptr);
}

std::unique_ptr<KolvaMainView> KolvaMainView::createInstance(KolvaApp* app, QWidget* parent, const QRect& rect)
{
    // The two keys name where the splitter position and the editor caret are kept in the vault's
    // settings.
    std::unique_ptr<KolvaMainView> view(
        new KolvaMainView(app, parent, "main-view.splitter.pos", "main-view-state.editorRowsCols"));
    // Geometry comes first so the children made next, the editor's first size among them, see the
    // pane's real width and height.
    view->setGeometry(rect);
    view->setMouseTracking(true);
    view->_createChildren();
    view->applyTheme();
    // The save gate (closing, compaction, restore, jobs) asks both panes' editors, and their
    // contest and posting-site pages for the fields typed and not stored yet.
    app->setEditorSaveRequester([app](uint64_t requestId, KolvaWindowHandle notify) -> uint64_t {
        // The panes are looked up at each call, so the frame's main and side panes are both asked
        // though only this one installed the requester; with no frame nothing is asked and 0 is
        // returned.
        KolvaMainFrame* frame = app->mainFrame();
        if (!frame)
            return 0;
        // The count is the number of save requests that went out: one per editor that accepted and
        // one per form page that did.
        uint64_t asked = 0;
        for (KolvaMainView* pane : {static_cast<KolvaMainView*>(frame->mainView()), static_cast<KolvaMainView*>(frame->sideView())}) {
            if (!pane)
                continue;
            if (pane->editorView() && pane->editorView()->saveIfDirty(requestId, notify))
                ++asked;
            asked += pane->flushFormPages(requestId, notify);
        }
        return asked;
    });
    view->m_installedSaveRequester = true;
    return view;
}

void KolvaMainView::_createChildren()
{
    m_breadcrumbsView = KolvaBreadcrumbsView::createInstance(m_app, this);
    // The side pane's strip gets the side role; any other surface name gets the main role.
    m_titleEditView = KolvaTitleEditView::createInstance(
        m_app, std::string_view(surfaceName()) == "side" ? KolvaTitleEditSurfaceRole::Side : KolvaTitleEditSurfaceRole::Main,
        this);
    _setupTitleEditCallbacks();
    // The editor starts over the whole pane, at least 1 x 1; the first layout moves it into the
    // page area.
    m_editorView = KolvaEditorView::createInstance(m_app, this, this, 0, 0, std::max(width(), 1), std::max(height(), 1));
    m_metaView = KolvaMetaView::createInstance(m_app, this, this, surfaceName());
    // Each pane has its own copy of the two pages, each on a host of its own.
    const std::string suffix = std::string_view(surfaceName()) == "side" ? "-side" : "";
    // The side pane's contest page is hosted as "kobo-side", the main pane's as "kobo", and
    // likewise for the posting-site page.
    m_koboView = KolvaKoboView::createInstance(m_app, this, "kobo" + suffix);
    m_postingSiteView = KolvaPostingSiteView::createInstance(m_app, this, "posting-site" + suffix);
}

void KolvaMainView::refreshDictionaries(uint32_t nodeIndex)
{
    // The editor's page must be configured, or the call throws; a title strip whose page is not
    // ready yet keeps the index and is sent nothing now.
    if (!m_editorView || !m_editorView->pageConfigured())
        throw std::runtime_error("WebView is not ready.");
    m_editorView->sendDictionaries(nodeIndex);
    if (!m_titleEditView)
        return;
    m_titleEditView->setDictionaryNodeIndex(nodeIndex);
    if (m_titleEditView->pageReady())
        m_titleEditView->sendDictionaries(nodeIndex);
}

KolvaWorkspaceSession* KolvaMainView::_session() const
{
    return m_app->session();
}

void KolvaMainView::_showErrorBox(const std::string& text)
{
    // The pane's failures are found in node changes, outline notices and page requests, all of
    // which may come inside an event still being delivered.
    m_app->tellAfterEvent(text, KolvaMessageBoxStyle::Error);
}

// ---- splitter and layout ----

int KolvaMainView::s_storedSplitterPos(const std::string& value)
{
    // std::stoi reads a leading number and throws when there is none or it overflows, so "240"
    // gives 240 while an empty or unreadable setting gives the default.
    try {
        return std::stoi(value);
    } catch (const std::exception&) {
        return kDefaultSplitterPos;
    }
}

int KolvaMainView::s_clampSplitterPos(int pos, int width)
{
    // Held between kMinSplitterPos and the width less kRightReserve; when the pane is narrower
    // than the two together the upper bound drops to the minimum, and the result is exactly
    // kMinSplitterPos.
    return std::min(std::max(pos, kMinSplitterPos), std::max(kMinSplitterPos, width - kRightReserve));
}

void KolvaMainView::_readSplitterPos()
{
    // The default is set first, so no session, a failed read or an unreadable value all leave it
    // in place.
    m_splitterPos = kDefaultSplitterPos;
    try {
        if (KolvaWorkspaceSession* session = _session())
            m_splitterPos = s_storedSplitterPos(session->getSetting(m_splitterSettingKey));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("splitter position not read: ") + e.what());
    }
}

void KolvaMainView::layout()
{
    _layoutBelow(0);
}

// The gap counts as the splitter only below the layout's top, between the tree's right edge and
// the right column's left edge.
bool KolvaMainView::_inSplitterGap(const QPoint& pos) const
{
    return pos.y() >= m_layoutTop && pos.x() >= m_splitterPos && pos.x() < m_splitterPos + kSplitterGap;
}

void KolvaMainView::_layoutBelow(int top)
{
    m_layoutTop = top;
    // Clamped on every layout, so a shrinking pane pulls the splitter in; the stored setting
    // changes only when a drag ends.
    m_splitterPos = s_clampSplitterPos(m_splitterPos, width());
    if (m_treeView)
        m_treeView->setGeometry(0, top, m_splitterPos, std::max(height() - top, 0));
    const int x0 = m_splitterPos + kSplitterGap;
    const int w = std::max(width() - x0, 0);
    int y = top;
    if (m_breadcrumbsView) {
        // The right column is stacked in order: the breadcrumbs at the height they want for this
        // width, the title strip, the metadata page only while shown, and what is left for the
        // page area.
        const int h = m_breadcrumbsView->preferredHeight(w);
        m_breadcrumbsView->setGeometry(x0, y, w, h);
        y += h;
    }
    if (m_titleEditView) {
        const int h = m_titleEditView->titleHeight();
        m_titleEditView->setGeometry(x0, y, w, h);
        y += h;
    }
    if (m_metaView && m_metaView->isVisibleTo(this)) {
        const int h = m_metaView->metaHeight();
        m_metaView->setGeometry(x0, y, w, h);
        y += h;
    }
    // The editor and both node pages share this one rectangle; which of them shows is decided by
    // their visibility in _showCurrentNode and _showNodePage.
    const QRect page(x0, y, w, std::max(height() - y, 0));
    if (m_editorView)
        m_editorView->setGeometry(page);
    if (m_koboView)
        m_koboView->setGeometry(page);
    if (m_postingSiteView)
        m_postingSiteView->setGeometry(page);
}

void KolvaMainView::resizeEvent(QResizeEvent* event)
{
    // Laid out first, so the children have their new rectangles before the base class handles the
    // resize.
    layout();
    KolvaWindowBase::resizeEvent(event);
}

void KolvaMainView::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    // A left press in the gap starts a drag and is not passed on; the moves that follow come here
    // because Qt sends them to the widget that took the press.
    if (event->button() == Qt::LeftButton && _inSplitterGap(pos)) {
        m_splitterDragging = true;
        return;
    }
    // The side buttons are taken here so that their release comes here too.
    if (event->button() == Qt::BackButton || event->button() == Qt::ForwardButton) {
        event->accept();
        return;
    }
    KolvaWindowBase::mousePressEvent(event);
}

void KolvaMainView::mouseMoveEvent(QMouseEvent* event)
{
    // While dragging, the pointer's x becomes the position and layout clamps it, so dragging past
    // either bound pins the splitter there.
    if (m_splitterDragging) {
        m_splitterPos = event->position().toPoint().x();
        layout();
        return;
    }
    if (_inSplitterGap(event->position().toPoint()))
        setCursor(Qt::SizeHorCursor);
    else
        unsetCursor();
    KolvaWindowBase::mouseMoveEvent(event);
}

void KolvaMainView::mouseReleaseEvent(QMouseEvent* event)
{
    KolvaMessageParam none;
    switch (event->button()) {
    case Qt::LeftButton:
        // Every left release goes here; _endSplitterDrag does nothing when no drag was under way.
        _endSplitterDrag();
        return;
    // The mouse's side buttons walk the history (also when they reach the pane from a
    // child that ignored them).
    case Qt::BackButton:
        // The button number goes into the high word, as a side-button message carries it, so mouse
        // buttons and messages walk the history through one path.
        handleMessage(WM_XBUTTONUP, kXButton1 << 16, none);
        return;
    case Qt::ForwardButton:
        handleMessage(WM_XBUTTONUP, kXButton2 << 16, none);
        return;
    default:
        KolvaWindowBase::mouseReleaseEvent(event);
    }
}

bool KolvaMainView::event(QEvent* event)
{
    // Losing the mouse ends a drag without storing it.
    if (event->type() == QEvent::UngrabMouse)
        m_splitterDragging = false;
    return KolvaWindowBase::event(event);
}

void KolvaMainView::_endSplitterDrag()
{
    // Storing only when a drag was under way keeps plain clicks from writing the setting; a failed
    // store is logged and the new position still applies until the pane is laid out again from the
    // setting.
    if (!m_splitterDragging)
        return;
    m_splitterDragging = false;
    try {
        if (KolvaWorkspaceSession* session = _session())
            session->setSetting(m_splitterSettingKey, std::to_string(m_splitterPos));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("splitter position not stored: ") + e.what());
    }
}

// ---- tree ----

void KolvaMainView::_attachTree()
{
    if (!m_treeView) {
        // The tree is made once and kept across vaults; a later attach only hands it the new view
        // state.
        m_treeView = KolvaMainTreeView::createInstance(m_app, m_viewState.get(), this, 0, 0, m_splitterPos, height());
    } else {
        m_treeView->setViewState(m_viewState.get());
    }
    if (KolvaWorkspaceSession* session = _session()) {
        // The tree is added as an observer of the session open at each attach.
        session->addPostingSummaryObserver(m_treeView.get());
        session->addKoboSummaryObserver(m_treeView.get());
        session->addOutlineObserver(m_treeView.get());
    }
    // A node the tree made current itself (new, cloned, chosen) is named in the title strip.
    m_treeView->setNodeSelectedHandler([this](uint32_t nodeIndex) {
        // Only a selection that became this pane's current node moves focus to the title.
        if (m_titleEditView && nodeIndex != kNoNodeIndex && nodeIndex == m_currentNodeIndex)
            m_titleEditView->focus(true);
    });
}

void KolvaMainView::_detachTree()
{
    // Not attached, or already detached, does nothing; the tooltip is hidden while the tree still
    // has its view state.
    if (!m_treeView || !m_treeView->viewState())
        return;
    m_treeView->hideTooltip();
    m_treeView->setViewState(nullptr);
}

void KolvaMainView::_scrollCurrentRowIntoView()
{
    uint32_t row = 0;
    // The tree scrolls only when the view state has a current row to scroll to.
    if (m_treeView && m_viewState && m_viewState->getCurrentRow(&row))
        m_treeView->scrollCurrentRowIntoView();
}

void KolvaMainView::_updateTree()
{
    if (m_treeView)
        m_treeView->update();
}

void KolvaMainView::focusTree()
{
    if (!m_treeView)
        return;
    // The row is made visible and repainted before the tree takes focus.
    m_treeView->ensureCurrentRowVisible();
    m_treeView->update();
    m_treeView->setFocus(Qt::ShortcutFocusReason);
}

// ---- attach, detach, close ----

void KolvaMainView::attachWorkspace()
{
    KolvaWorkspaceSession* session = _session();
    // No open vault is an error for the caller; nothing has changed yet.
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    _readSplitterPos();
    // The pane registers for outline notices once; the flag keeps a second attach from adding it
    // twice.
    if (!m_observingSession) {
        session->addOutlineObserver(this);
        m_observingSession = true;
    }
    // A new view state is made at each attach, stored under "main-view-state", and the pane
    // observes its current-node changes.
    m_viewState = KolvaViewState::create(session, session->outlineState(), "main-view-state");
    m_viewState->setObserver(this);
    m_currentNodeIndex = m_viewState->currentNodeIndex();
    if (m_breadcrumbsView && m_currentNodeIndex != kNoNodeIndex)
        m_breadcrumbsView->setPath(m_currentNodeIndex);
    // History starts afresh from the current node of the new vault.
    m_history.clear();
    _pushHistory(m_currentNodeIndex);
    _attachTree();
    layout();
    if (m_treeView)
        m_treeView->setFocus(Qt::OtherFocusReason);
    uint32_t row = 0;
    // When the view state has no current row, its rows are rebuilt before the tree scrolls to it.
    if (!m_viewState->getCurrentRow(&row))
        m_viewState->rebuild();
    _scrollCurrentRowIntoView();
    // true restores the caret stored in the settings at the last record.
    _showCurrentNode(true);
    // Only the main pane drives the side pane's preview and metrics.
    if (std::string_view(surfaceName()) == "main")
        _updateSideToolPages();
}

void KolvaMainView::_updateSideToolPages()
{
    KolvaMainFrame* frame = m_app->mainFrame();
    KolvaSideView* side = frame ? frame->sideView() : nullptr;
    if (!side)
        return;
    try {
        if (side->verticalPreviewActive() && side->verticalPreviewView()) {
            const uint32_t line = m_editorView && m_editorView->currentLine() != 0 ? m_editorView->currentLine() : 1;
            side->verticalPreviewView()->showNode(m_currentNodeIndex, line);
        }
    } catch (const std::exception& e) {
        // A preview failure is shown, but the metrics still follow the node below.
        _showErrorBox(s_failureText("縦書きプレビューを更新できませんでした。", e));
    }
    side->followMainNodeInMetrics(m_currentNodeIndex, false);
}

void KolvaMainView::_showCurrentNode(bool restoreEditorPosition, bool keepTitle)
{
    // No node, or a deleted one, shows nothing; the pages keep what they showed.
    if (m_currentNodeIndex == kNoNodeIndex || !_isNodeAlive(m_currentNodeIndex))
        return;
    try {
        KolvaWorkspaceSession* session = _session();
        const KolvaOutlineNode node = session->outlineState()->getNode(m_currentNodeIndex);
        // Node and document are both read before anything changes, so a read failure leaves title,
        // pages and editor as they were and only the error box shows.
        const KolvaDocument document = session->loadDocument(m_currentNodeIndex);
        // keepTitle leaves a title being typed, or one waiting for another try, in the strip.
        if (!keepTitle)
            _openTitle(m_currentNodeIndex, node);
        _showNodePage(m_currentNodeIndex, node);
        // The metadata page shows the node once it exists.
        if (m_editorView) {
            // Contest and posting-site kinds hide the editor; other kinds open their body,
            // editable or not by kind.
            if (s_hidesEditor(node.kind())) {
                m_editorView->hide();
            } else {
                m_editorView->show();
                m_editorView->openNode(m_currentNodeIndex, node.m_data.m_nodeId, &document.body,
                                       KolvaEditorView::s_isEditableKind(node.kind()));
            }
        }
        if (restoreEditorPosition)
            _restoreEditorPosition();
    } catch (const std::exception& e) {
        _showErrorBox(s_failureText("ノードを表示できませんでした。", e));
    }
    // Called outside the try, so the metadata page follows the node even when the editor could not
    // be filled.
    _showNodeMeta();
}

bool KolvaMainView::_showNodePage(uint32_t nodeIndex, const KolvaOutlineNode& node)
{
    namespace K = KolvaNodeKind;
    KolvaWorkspaceSession* session = _session();
    const uint32_t kind = node.kind();
    // Posting-site kinds use the posting-site page and contest kinds other than an entry the
    // contest page; an entry is decided below.
    bool posting = kind == K::PostingSiteRoot || kind == K::PostingSite || kind == K::PostingSitePublication;
    bool kobo = kind == K::KoboRoot || kind == K::Kobo || kind == K::KoboEntriesFolder ||
                kind == K::KoboEventsFolder || kind == K::KoboEvent;
    if (kind == K::KoboEntry) {
        // An entry made through a posting site shows that site's registration.
        bool throughSite = false;
        try {
            // An entry counts as made through a site when its contest's record of it names a
            // non-zero site id; an entry outside any contest, or one whose records cannot be read,
            // goes to the contest page.
            const uint32_t contest = session->outlineState()->findAncestorOfKind(nodeIndex, K::Kobo);
            if (contest != kNoNodeIndex) {
                for (const KolvaKoboEntry& entry :
                     session->fetchKoboEntries(session->outlineState()->getNode(contest).m_data.m_nodeId))
                    throughSite = throughSite || (entry.entryNodeId == node.m_data.m_nodeId && entry.postingSiteNodeId != GUID{});
            }
        } catch (const std::exception& e) {
            s_debugOutput(std::string("contest entry not read: ") + e.what());
        }
        posting = throughSite;
        kobo = !throughSite;
    }
    // Both visibilities are set every time, so moving from a contest node to a posting-site node
    // hides the contest page, and a node of neither kind hides both.
    if (m_koboView)
        m_koboView->setVisible(kobo);
    if (m_postingSiteView)
        m_postingSiteView->setVisible(posting);
    // The pages report their own failures on their error lines.
    if (kobo && m_koboView) {
        // Each shown page gets its node before its dashboard is built; a dashboard failure stays
        // on that page's error line instead of a box.
        m_koboView->setNodeIndex(nodeIndex);
        try {
            m_koboView->showDashboard();
        } catch (const std::exception& e) {
            m_koboView->postError(s_failureText(kDashboardFailedText, e));
        }
    }
    if (posting && m_postingSiteView) {
        m_postingSiteView->setNodeIndex(nodeIndex);
        try {
            m_postingSiteView->showDashboard();
        } catch (const std::exception& e) {
            m_postingSiteView->postError(s_failureText(kDashboardFailedText, e));
        }
    }
    // True when a page, not the editor, presents the node.
    return kobo || posting;
}

uint64_t KolvaMainView::flushFormPages(uint64_t requestId, KolvaWindowHandle notify)
{
    uint64_t asked = 0;
    for (KolvaPostingPageViewBase* page : {static_cast<KolvaPostingPageViewBase*>(m_koboView.get()),
                                           static_cast<KolvaPostingPageViewBase*>(m_postingSiteView.get())}) {
        // A page that did not accept the request adds nothing to the count.
        if (page && page->flushForms(requestId, notify))
            ++asked;
    }
    return asked;
}

std::string KolvaMainView::storePageDrafts()
{
    // Every page is asked even after one fails, so one failure does not leave the others' text
    // unstored; each failure is logged and the first returned, empty when all were stored.
    std::vector<std::string> failures;
    if (m_editorView)
        failures.push_back(m_editorView->storeDraft());
    for (KolvaPostingPageViewBase* page : {static_cast<KolvaPostingPageViewBase*>(m_koboView.get()),
                                           static_cast<KolvaPostingPageViewBase*>(m_postingSiteView.get())}) {
        if (page)
            failures.push_back(page->storeDraft());
    }
    std::string first;
    for (const std::string& failure : failures) {
        if (failure.empty())
            continue;
        s_debugOutput(std::string(surfaceName()) + " pane: a page's unsaved text could not be stored: " + failure);
        if (first.empty())
            first = failure;
    }
    return first;
}

void KolvaMainView::_flushFormPagesBeforeLeaving()
{
    // The page saves before it shows the next node's dashboard (its messages keep their
    // order); a save that fails is shown here, as the page may be hidden by then.
    try {
        // The id carries the form-flush tag and the answer is sent to this pane, so a failed save
        // reaches _onSaveIfDirtyResult and is shown as a box; a throw is only logged and leaving
        // the node goes on.
        flushFormPages(kFormFlushRequestTag | ++m_saveRequestCounter, handle());
    } catch (const std::exception& e) {
        s_debugOutput(std::string("form pages not flushed: ") + e.what());
    }
}

void KolvaMainView::_hideNodePages()
{
    if (m_koboView) {
        m_koboView->hide();
        // The node index is cleared so a hidden page holds no node of the vault.
        m_koboView->setNodeIndex(kNoNodeIndex);
    }
    if (m_postingSiteView) {
        m_postingSiteView->hide();
        m_postingSiteView->setNodeIndex(kNoNodeIndex);
    }
}

void KolvaMainView::_showNodeMeta()
{
    if (!m_metaView || m_currentNodeIndex == kNoNodeIndex || !_isNodeAlive(m_currentNodeIndex))
        return;
    try {
        KolvaWorkspaceSession* session = _session();
        const KolvaOutlineNode node = session->outlineState()->getNode(m_currentNodeIndex);
        const KolvaDocument document = session->loadDocument(m_currentNodeIndex);
        // The page gets a snapshot built from outline, node and document; failures are only
        // logged.
        m_metaView->showNode(s_buildMetaNodeInfo(*session->outlineState(), node, document));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("node information not shown: ") + e.what());
    }
}

void KolvaMainView::detachWorkspace()
{
    // The editor's node belongs to the vault that goes; the next one registers it afresh.
    if (m_editorView)
        m_editorView->leaveWorkspace();
    // Order: the editor leaves, the pages hide and reset, the tree detaches, the title and its
    // failure are forgotten, and the view state goes last with its observer removed.
    _hideNodePages();
    // Pages are hidden, not reloaded: what they kept must not reach the next vault's records.
    for (KolvaPostingPageViewBase* page : {static_cast<KolvaPostingPageViewBase*>(m_koboView.get()),
                                           static_cast<KolvaPostingPageViewBase*>(m_postingSiteView.get())}) {
        if (page)
            page->resetPage();
    }
    _detachTree();
    if (m_titleEditView)
        m_titleEditView->clear();
    // With no current node, the notices and calls that test for kNoNodeIndex do nothing until the
    // next attach.
    m_currentNodeIndex = kNoNodeIndex;
    m_titleDirty = false;
    _forgetTitleFailure();
    if (m_viewState)
        m_viewState->setObserver(nullptr);
    // The pane's outline observer stays registered; closeWorkspace removes it.
    m_viewState.reset();
}

void KolvaMainView::closeWorkspace()
{
    // The caret is recorded while the node and view state still exist; detachWorkspace forgets
    // both.
    _recordEditorPosition();
    detachWorkspace();
    if (KolvaWorkspaceSession* session = _session(); session && m_observingSession)
        session->removeOutlineObserver(this);
    // Cleared even with no session so the next attach registers afresh.
    m_observingSession = false;
}

void KolvaMainView::applyFonts(const std::string& fontFamily, const std::string& uiFontFamily,
                               const std::string& fixedFontFamily, uint32_t fontSizePx)
{
    // The editor and the title strip store the family and size at once but apply them only when
    // their page is ready.
    if (m_editorView) {
        m_editorView->m_fontFamily = fontFamily;
        m_editorView->m_fontSizePx = fontSizePx;
        if (m_editorView->pageConfigured())
            m_editorView->applyEditorSettings();
    }
    // The title strip writes the node's name in the body's family.
    if (m_titleEditView) {
        m_titleEditView->m_fontFamily = fontFamily;
        if (m_titleEditView->isPageReady())
            m_titleEditView->applyEditorSettings();
    }
    // The metadata, posting-site and contest pages take the body and fixed families.
    for (KolvaPostingPageViewBase* page : {static_cast<KolvaPostingPageViewBase*>(m_koboView.get()),
                                           static_cast<KolvaPostingPageViewBase*>(m_postingSiteView.get())}) {
        if (!page)
            continue;
        // The pages take the body family as their UI family; uiFontFamily goes only to the
        // breadcrumbs and the tree.
        page->m_uiFontFamily = fontFamily;
        page->m_fixedFontFamily = fixedFontFamily;
        // A page that cannot take the font is logged and the others still get theirs.
        try {
            page->postFont();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("page font not sent: ") + e.what());
        }
    }
    if (m_metaView) {
        m_metaView->m_fontFamily = fontFamily;
        m_metaView->m_fixedFontFamily = fixedFontFamily;
        try {
            m_metaView->postFont();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("metadata font not sent: ") + e.what());
        }
    }
    const std::string family = uiFontFamily.empty() ? m_app->resolveFontFamily(m_app->fontPreset()) : uiFontFamily;
    // The breadcrumbs are set and repainted only when the family changed; the tree's applyFonts
    // reports whether it changed anything.
    if (m_breadcrumbsView && m_breadcrumbsView->fontFamily() != family) {
        m_breadcrumbsView->applyFonts(family);
        m_breadcrumbsView->update();
    }
    if (m_treeView && m_treeView->applyFonts(family))
        m_treeView->update();
    // Laid out last, since a new family can change the breadcrumbs' wanted height.
    layout();
}

void KolvaMainView::applyTheme()
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // m_backgroundColor and m_breadcrumbsBackgroundColor are used as indices into the current
    // palette, so each theme change reads their colours afresh.
    setBackgroundColor(palette->color(static_cast<int>(m_backgroundColor)));
    if (m_breadcrumbsView) {
        m_breadcrumbsView->setBackgroundRgb(palette->color(static_cast<int>(m_breadcrumbsBackgroundColor)));
        m_breadcrumbsView->refresh();
        m_breadcrumbsView->update();
    }
    if (m_titleEditView)
        m_titleEditView->applyTheme();
    if (m_treeView)
        m_treeView->applyTheme();
    if (m_editorView)
        m_editorView->applyTheme();
    if (m_metaView)
        m_metaView->applyTheme(palette->color(30));
    if (m_koboView)
        m_koboView->applyTheme(palette->color(30));
    if (m_postingSiteView)
        m_postingSiteView->applyTheme(palette->color(30));
    _updateTree();
    update();
}

void KolvaMainView::syncContextNode(uint32_t nodeIndex)
{
    // The side pane's context and the proofreading context follow only when the frame has a side
    // pane.
    if (KolvaMainFrame* frame = m_app->mainFrame(); frame && frame->sideView()) {
        frame->sideView()->setContextNode(nodeIndex);
        frame->updateProofreadingContext(nodeIndex);
    }
}

// ---- selection ----

bool KolvaMainView::selectNode(uint32_t nodeIndex)
{
    if (!m_viewState)
        return false;
    // A node under a collapsed ancestor has no row: the ancestors are expanded, the rows rebuilt
    // and the node tried once more; false when it still cannot be made current.
    if (!m_viewState->setCurrentNode(nodeIndex)) {
        _session()->expandAncestors(static_cast<int32_t>(nodeIndex));
        m_viewState->rebuild();
        if (!m_viewState->setCurrentNode(nodeIndex))
            return false;
    }
    _scrollCurrentRowIntoView();
    _updateTree();
    return true;
}

bool KolvaMainView::selectNodeAndFocusTitle(uint32_t nodeIndex)
{
    // A node already current counts as selected even when the view state refused it.
    if (!selectNode(nodeIndex) && nodeIndex != m_currentNodeIndex)
        return false;
    // Focus moves to the title only when that node really is the current one.
    if (m_titleEditView && nodeIndex != kNoNodeIndex && nodeIndex == m_currentNodeIndex)
        m_titleEditView->focus(true);
    return true;
}

void KolvaMainView::focusCurrentNodePage()
{
    // The first visible page takes focus, the contest page before the posting-site page; with
    // neither visible, the editor when shown.
    for (QWidget* page : {static_cast<QWidget*>(m_koboView.get()), static_cast<QWidget*>(m_postingSiteView.get())}) {
        if (page && page->isVisible()) {
            page->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    if (m_editorView && m_editorView->isVisible())
        m_editorView->setFocus(Qt::OtherFocusReason);
}

void KolvaMainView::showNode(const GUID& nodeId, const std::string& query)
{
    if (!_session())
        return;
    // An id that cannot be made current, unless it already is, ends with the error box and nothing
    // else.
    const uint32_t index = _session()->outlineState()->indexOf(nodeId);
    if (!selectNode(index) && index != m_currentNodeIndex) {
        _showErrorBox("ノードを表示できませんでした。");
        return;
    }
    _scrollCurrentRowIntoView();
    _updateTree();
    // A node presented by a page instead of the editor gets no search hit and no focus change.
    if (!m_editorView || !m_editorView->isVisible())
        return;
    // The editor shows a link's target under the target's index; while it still waits for
    // its page (or for the save of unsaved text) the hit cannot be shown yet.
    if (!query.empty() && !m_editorView->pendingOpen().active && m_editorView->currentNodeIndex() != kNoNodeIndex)
        m_editorView->showSearchQuery(m_editorView->currentNodeIndex(), query);
    else if (!query.empty() && m_editorView->pendingOpen().active)
        // The page saves the text it held first; the hit is shown once the node is open.
        m_editorView->runAfterPendingOpen(m_editorView->pendingOpen().nodeIndex, [this, query] {
            // Tested again when it runs, as the open may end with no node in the editor.
            if (m_editorView->currentNodeIndex() != kNoNodeIndex)
                m_editorView->showSearchQuery(m_editorView->currentNodeIndex(), query);
        });
    // Focus goes to the editor whether or not a hit was shown.
    m_editorView->setFocus(Qt::OtherFocusReason);
}

void KolvaMainView::showProofreadingDiagnostic(uint32_t nodeIndex, uint32_t line, uint32_t endLine,
                                               uint32_t focusLine, uint32_t focusColumn, uint32_t focusEndLine,
                                               uint32_t focusEndColumn)
{
    if (!_session())
        return;
    // The node must be given, alive, and made current or already current before anything else;
    // otherwise one box and nothing more.
    if (nodeIndex == kNoNodeIndex || !_isNodeAlive(nodeIndex) ||
        (!selectNode(nodeIndex) && nodeIndex != m_currentNodeIndex)) {
        _showErrorBox("校正結果のノードを表示できませんでした。");
        return;
    }
    _scrollCurrentRowIntoView();
    _updateTree();
    // Positions are 1-based: a zero line or focus coordinate is rejected with a throw, after the
    // node has already been selected.
    if (line == 0)
        throw std::runtime_error("校正結果の行番号が不正です。");
    if (focusLine == 0 || focusColumn == 0 || focusEndLine == 0 || focusEndColumn == 0)
        throw std::runtime_error("校正結果の焦点位置が不正です。");
    const auto jump = [this, line, endLine, focusLine, focusColumn, focusEndLine, focusEndColumn] {
        m_editorView->jumpToProofreadingDiagnostic(line, std::max(line, endLine), focusLine, focusColumn, focusEndLine,
                                                   focusEndColumn);
        m_editorView->setFocus(Qt::OtherFocusReason);
    };
    // The editor held unsaved text of another node: it saves that first and the finding is
    // shown once the node is open, as a search hit is.
    if (m_editorView && m_editorView->runAfterPendingOpen(nodeIndex, [this, jump] {
            // The deferred jump runs with no caller to catch its failure, so the failure becomes a
            // box here.
            try {
                jump();
            } catch (const std::exception& e) {
                _showErrorBox(s_failureText("指摘箇所を表示できませんでした。", e));
            }
        }))
        return;
    // When nothing was deferred, the editor must already show this node; otherwise the mismatch is
    // thrown to the caller.
    if (!m_editorView || m_editorView->currentNodeIndex() != nodeIndex)
        throw std::runtime_error("ノード不一致");
    jump();
}

void KolvaMainView::onMetaClick(const GUID& nodeId)
{
    if (!m_viewState || !_session())
        return;
    const uint32_t index = _session()->outlineState()->indexOf(nodeId);
    // An id not in this outline is ignored without a box.
    if (index == kNoNodeIndex)
        return;
    selectNode(index);
}

void KolvaMainView::onMetaHeightChanged(int32_t)
{
    // The argument is unused: layout reads the page's height itself.
    layout();
}

void KolvaMainView::onMetaHover(const GUID& nodeId)
{
    if (!m_treeView || !_session())
        return;
    const uint32_t index = _session()->outlineState()->indexOf(nodeId);
    // Ids with no index in the outline are ignored, as in onMetaHoverLeave.
    if (index != kNoNodeIndex)
        m_treeView->setHighlightNode(index);
}

void KolvaMainView::onMetaHoverLeave(const GUID& nodeId)
{
    if (!m_treeView || !_session())
        return;
    const uint32_t index = _session()->outlineState()->indexOf(nodeId);
    if (index != kNoNodeIndex)
        m_treeView->clearHighlightNode(index);
}

void KolvaMainView::onEditWorkSettings(const GUID& nodeId)
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        return;
    const uint32_t index = session->outlineState()->indexOf(nodeId);
    // The button only shows on a work; a request for anything else does nothing.
    if (!m_treeView || index == kNoNodeIndex || !_isNodeAlive(index) ||
        session->outlineState()->getNode(index).kind() != KolvaNodeKind::Works)
        return;
    // The tree stores the dialog's answer, as for its own 作品設定.
    m_app->showWorkSettingsModal(index, m_treeView->handle());
}

// ---- observers ----

void KolvaMainView::onCurrentNodeChanged(uint32_t nodeIndex)
{
    // The view state names the same node again after a rebuild (a rolled-back bulk's notice among
    // them): nothing is left, and the title being typed, or kept after a failed rename, stays.
    const bool sameNode = nodeIndex == m_currentNodeIndex;
    // keepTitle is true only when the same node comes again while the strip holds an edit.
    const bool keepTitle = sameNode && m_titleDirty;
    // A pending rename of the node being left is committed first; one that fails is told, and
    // kept as the title not stored, as the strip goes on to the next node.
    if (!sameNode)
        _commitTitle(TitleCommit::Told);
    // The rename above and this record run while m_currentNodeIndex still names the node being
    // left, which is why the index is assigned only further down.
    _recordEditorPosition();
    syncContextNode(nodeIndex);
    // A path that cannot be built is logged and the switch goes on.
    try {
        if (m_breadcrumbsView)
            m_breadcrumbsView->setPath(nodeIndex);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("breadcrumbs not updated: ") + e.what());
    }
    // Laid out again, since the new path may wrap to another height.
    layout();
    uint32_t row = 0;
    // The new node may lie under a collapsed ancestor: its ancestors are expanded and the rows
    // rebuilt so the tree can show it.
    if (m_viewState && !m_viewState->getCurrentRow(&row)) {
        _session()->expandAncestors(static_cast<int32_t>(nodeIndex));
        m_viewState->rebuild();
    }
    _scrollCurrentRowIntoView();
    _updateTree();
    // Flushed only on a real change, before the pages are given the new node.
    if (!sameNode)
        _flushFormPagesBeforeLeaving();
    // From here on the pane works on the new node.
    m_currentNodeIndex = nodeIndex;
    m_titleDirty = keepTitle;
    // Back and forward set m_navigatingHistory, so walking the history adds no entries.
    if (!m_navigatingHistory)
        _pushHistory(nodeIndex);
    _showCurrentNode(false, keepTitle);
    if (std::string_view(surfaceName()) == "main")
        _updateSideToolPages();
}


void KolvaMainView::onOutlineChanged(uint32_t)
{
    // The strip shows the stored name again and an edit not committed by now is dropped,
    // except one the user is typing (a save or a job elsewhere must not wipe it) and one that
    // could not be stored and waits in the strip for another try. A rename under way decides
    // itself: this may be its own failed bulk rolled back.
    if (!m_committingTitle && !(m_titleDirty && (_titleWaitsForRetry() ||
                                                 (m_titleEditView && m_titleEditView->containsFocus()))))
        _revertTitle();
    // A renamed node or ancestor shows its new name in the path at once.
    if (m_breadcrumbsView && _isNodeAlive(m_currentNodeIndex)) {
        // The path is rebuilt and laid out only while the current node lives; a failure is only
        // logged.
        try {
            m_breadcrumbsView->setPath(m_currentNodeIndex);
            layout();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("breadcrumbs not updated: ") + e.what());
        }
    }
    // Entries whose node is no longer alive are pruned with the pane's one liveness test.
    _pruneHistory();
    // The contest and posting-site pages show the vault's data afresh after every change.
    if (_isNodeAlive(m_currentNodeIndex)) {
        try {
            _showNodePage(m_currentNodeIndex, _session()->outlineState()->getNode(m_currentNodeIndex));
        } catch (const std::exception& e) {
            s_debugOutput(std::string("node page not refreshed: ") + e.what());
        }
    }
}

void KolvaMainView::onNodeMetaChanged(uint32_t nodeIndex)
{
    // Nothing to refresh without a node or a vault.
    if (nodeIndex == kNoNodeIndex || m_currentNodeIndex == kNoNodeIndex || !_session())
        return;
    // A link shows its target's document: the link's panel changes with it.
    const KolvaOutlineState* outline = _session()->outlineState();
    // The page refreshes when the changed node is the current one, or the node the current one
    // links to.
    if (nodeIndex == m_currentNodeIndex ||
        (_isNodeAlive(m_currentNodeIndex) && outline->getNode(m_currentNodeIndex).m_data.m_linkTo == nodeIndex))
        _showNodeMeta();
}

// ---- history and editor position ----

bool KolvaMainView::_isNodeAlive(uint32_t nodeIndex) const
{
    if (nodeIndex == kNoNodeIndex || !_session())
        return false;
    // Any outline error counts as not alive, so callers can test any index without a try of their
    // own.
    try {
        return _session()->outlineState()->isAlive(nodeIndex);
    } catch (const std::exception&) {
        return false;
    }
}

void KolvaMainView::_pushHistory(uint32_t nodeIndex)
{
    // The liveness test is handed over so the history can judge entries itself.
    m_history.push(nodeIndex, [this](uint32_t node) { return _isNodeAlive(node); });
}

void KolvaMainView::_pruneHistory()
{
    m_history.prune([this](uint32_t node) { return _isNodeAlive(node); });
}

bool KolvaMainView::_makeHistoryEntryCurrent(const KolvaNodeHistoryEntry& entry)
{
    if (!m_viewState)
        return false;
    // made stays false when the attempt throws.
    bool made = false;
    // Set while setCurrentNode runs, so that onCurrentNodeChanged, reached while it is set, does
    // not push this node onto the history being walked.
    m_navigatingHistory = true;
    try {
        made = m_viewState->setCurrentNode(entry.nodeIndex);
        if (!made) {
            _session()->expandAncestors(static_cast<int32_t>(entry.nodeIndex));
            m_viewState->rebuild();
            made = m_viewState->setCurrentNode(entry.nodeIndex);
        }
    } catch (const std::exception& e) {
        s_debugOutput(std::string("history entry not shown: ") + e.what());
    }
    // Cleared after the try, so a throw cannot leave it set.
    m_navigatingHistory = false;
    // An entry whose node is already current counts as reached; otherwise false.
    if (!made && entry.nodeIndex != m_currentNodeIndex)
        return false;
    _updateTree();
    if (m_editorView)
        m_editorView->restorePosition(entry.line, entry.column);
    return true;
}

void KolvaMainView::_historyBack()
{
    // The caret of the node being left is saved into its entry first, so coming back to it returns
    // there.
    _recordEditorPosition();
    m_history.back([this](uint32_t node) { return _isNodeAlive(node); },
                   [this](const KolvaNodeHistoryEntry& entry) { return _makeHistoryEntryCurrent(entry); });
}

void KolvaMainView::_historyForward()
{
    _recordEditorPosition();
    m_history.forward([this](uint32_t node) { return _isNodeAlive(node); },
                      [this](const KolvaNodeHistoryEntry& entry) { return _makeHistoryEntryCurrent(entry); });
}

uint32_t KolvaMainView::_editorNodeOf(uint32_t nodeIndex) const
{
    // A link (graph alias, published revision, linked universe) shows and edits its target's
    // body: its caret belongs to the target.
    if (!_isNodeAlive(nodeIndex))
        return kNoNodeIndex;
    try {
        // Three outcomes: a node with no link gives itself, a link whose target cannot be resolved
        // or is dead gives kNoNodeIndex, and a link with a living target gives the target; an
        // outline error also gives kNoNodeIndex.
        const uint32_t target = _session()->outlineState()->resolveLink(nodeIndex);
        if (target == kNoNodeIndex)
            return _session()->outlineState()->getNode(nodeIndex).m_data.m_linkTo == kNoNodeIndex ? nodeIndex
                                                                                                : kNoNodeIndex;
        return _isNodeAlive(target) ? target : kNoNodeIndex;
    } catch (const std::exception&) {
        return kNoNodeIndex;
    }
}

void KolvaMainView::_recordEditorPosition()
{
    // The caret the editor last reported for the body it shows, when that is this pane's
    // node's body (the node's own, or its link target's).
    if (!m_editorView || m_editorView->currentNodeIndex() == kNoNodeIndex ||
        m_editorView->currentNodeIndex() != _editorNodeOf(m_currentNodeIndex))
        return;
    // Carets are held at least at 1: an editor reporting 0, 0 is stored as 1, 1.
    const uint32_t line = std::max<uint32_t>(m_editorView->currentLine(), 1);
    const uint32_t column = std::max<uint32_t>(m_editorView->currentColumn(), 1);
    // Only the current history entry, and only when it is this node's, takes the caret.
    if (KolvaNodeHistoryEntry* entry = m_history.currentEntry(); entry && entry->nodeIndex == m_currentNodeIndex) {
        entry->line = line;
        entry->column = column;
    }
    try {
        if (KolvaWorkspaceSession* session = _session())
            session->setSetting(m_editorPositionSettingKey, s_guidToString(m_editorView->currentNodeId()) + ":" +
                                                                std::to_string(line) + ":" + std::to_string(column));
    } catch (const std::exception& e) {
        s_debugOutput(std::string("editor position not stored: ") + e.what());
    }
}

void KolvaMainView::_restoreEditorPosition()
{
    if (!m_editorView || !_session() || m_currentNodeIndex == kNoNodeIndex)
        return;
    try {
        std::string nodeId;
        uint32_t line = 1;
        uint32_t column = 1;
        // An absent or unreadable setting leaves the editor where it opened.
        if (!s_parseEditorPosition(_session()->getSetting(m_editorPositionSettingKey), nodeId, line, column))
            return;
        const uint32_t target = _editorNodeOf(m_currentNodeIndex);
        // The position is used only when it belongs to the body the current node shows, so opening
        // another node never moves its caret.
        if (target == kNoNodeIndex ||
            nodeId != s_guidToString(_session()->outlineState()->getNode(target).m_data.m_nodeId))
            return;
        // The current history entry takes the restored caret too.
        if (KolvaNodeHistoryEntry* entry = m_history.currentEntry(); entry && entry->nodeIndex == m_currentNodeIndex) {
            entry->line = line;
            entry->column = column;
        }
        m_editorView->restorePosition(line, column);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("editor position not restored: ") + e.what());
    }
}

// ---- messages ----

intptr_t KolvaMainView::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    // Every failure inside a message becomes a box and answers 0, so none escapes into the event
    // loop.
    try {
        switch (message) {
        case WM_XBUTTONUP:
            // Button 1 goes back and 2 forward, either answering 1; any other button answers 0.
            if (((wParam >> 16) & 0xFFFF) == kXButton1) {
                _historyBack();
                return 1;
            }
            if (((wParam >> 16) & 0xFFFF) == kXButton2) {
                _historyForward();
                return 1;
            }
            return 0;
        case WM_APPCOMMAND: {
            // The command is the low word; the pages put their device flag in the high word.
            const intptr_t command = lParam.value() & 0xFFFF;
            // The same back and forward as the side buttons.
            if (command == APPCOMMAND_BROWSER_BACKWARD) {
                _historyBack();
                return 1;
            }
            if (command == APPCOMMAND_BROWSER_FORWARD) {
                _historyForward();
                return 1;
            }
            return 0;
        }
        case WM_KOLVA_FOCUS_PREV_PANE:
        case WM_KOLVA_FOCUS_NEXT_PANE:
            // wParam names the window asking; _focusCycle compares it with the tree, title and
            // editor handles.
            _focusCycle(message == WM_KOLVA_FOCUS_NEXT_PANE, wParam);
            return 0;
        case WM_KOLVA_SAVE_IF_DIRTY_RESULT:
            // An answer to a save request of this pane, for the writing end or a form flush.
            _onSaveIfDirtyResult(lParam.payload<KolvaSaveIfDirtyResult>());
            return 0;
        case WM_KOLVA_EDITOR_F5:
            _onEditorF5();
            return 0;
        case WM_KOLVA_REGISTER_WORD_REQUEST:
            // The tree's Ctrl+Shift+A: a word for the tree's current node, answered to the tree.
            if (m_viewState && app())
                app()->showRegisterWordModal(m_viewState->currentNodeIndex(), wParam, "");
            return 0;
        default:
            return 0;
        }
    } catch (const std::exception& e) {
        _showErrorBox(s_withoutForeignText(kOperationFailedText, e));
        return 0;
    }
}

void KolvaMainView::_focusCycle(bool next, uintptr_t sender)
{
    // Tree, title, editor and back; a target that cannot take the current node is skipped
    // (the title strip for a system node, the editor for a kind it does not edit or while
    // it is hidden); requests from any other window do nothing.
    bool userNode = false;
    bool editable = false;
    // Both flags stay false without a live current node, so focus can then only go to the tree.
    if (m_viewState && _isNodeAlive(m_viewState->currentNodeIndex())) {
        const KolvaOutlineNode node = _session()->outlineState()->getNode(m_viewState->currentNodeIndex());
        // A user node can take the title when there is a strip; the editor counts only for a kind
        // it edits and while it is shown.
        userNode = node.m_data.m_type == KolvaNodeType::User && m_titleEditView;
        editable = KolvaEditorView::s_isEditableKind(node.kind()) && m_editorView && m_editorView->isVisible();
    }
    auto focusTitle = [&] { m_titleEditView->focus(true); };
    auto focusEditor = [&] { m_editorView->setFocus(Qt::TabFocusReason); };
    auto focusTreeView = [&] {
        if (m_treeView)
            m_treeView->setFocus(Qt::TabFocusReason);
    };
    // From the tree, next tries the title then the editor and previous the editor then the title;
    // with neither, a beep. Next on a system node the editor edits skips the title and lands in
    // the editor.
    if (m_treeView && sender == m_treeView->handle()) {
        if (next ? userNode : editable)
            next ? focusTitle() : focusEditor();
        else if (next ? editable : userNode)
            next ? focusEditor() : focusTitle();
        else
            QApplication::beep();
        return;
    }
    // From the title, next goes to the editor when it can take the node; everything else goes to
    // the tree.
    if (m_titleEditView && sender == m_titleEditView->handle()) {
        if (next && editable)
            focusEditor();
        else
            focusTreeView();
        return;
    }
    // From the editor, previous goes to the title for a user node; everything else goes to the
    // tree.
    if (m_editorView && sender == m_editorView->handle()) {
        if (!next && userNode)
            focusTitle();
        else
            focusTreeView();
    }
}

// ---- title strip ----

void KolvaMainView::_setupTitleEditCallbacks()
{
    if (!m_titleEditView)
        return;
    // Any change in the strip marks the title dirty; a store or a revert clears it.
    m_titleEditView->setTitleChangedHandler([this] { m_titleDirty = true; });
    // The strip may report one focus change twice (its input widget and the view itself): a
    // title whose failure was told already is tried again without a second box.
    m_titleEditView->setLostFocusHandler([this] {
        // An emptied title is never stored on leaving the strip: the stored name comes back
        // instead.
        if (_titleHasText())
            _commitTitle(TitleCommit::ToldOnce);
        else
            _takeTitleBack();
    });
    m_titleEditView->setSubmitHandler([this] {
        // An empty title is taken back first; when that restores the stored name it clears the
        // dirty flag, and the commit then returns at once.
        if (!_titleHasText())
            _takeTitleBack();
        _commitTitle(TitleCommit::Told);
        // Enter hands focus to the editor when it is shown.
        if (m_editorView && m_editorView->isVisible())
            m_editorView->setFocus(Qt::OtherFocusReason);
    });
    m_titleEditView->setCancelHandler([this] {
        // A cancel drops the edit and any failure told for it, then focus returns to the tree.
        _takeTitleBack();
        if (m_treeView)
            m_treeView->setFocus(Qt::OtherFocusReason);
    });
    // The strip may wrap to a new height; layout moves the page area.
    m_titleEditView->setHeightChangedHandler([this] { layout(); });
    // Nothing more will come from the strip's page: what it last reported is kept as the name.
    m_titleEditView->setRendererGoneHandler([this] {
        // A failed store here is shown at once as a box.
        if (const std::string failure = storeTitle(); !failure.empty())
            _showErrorBox(failure);
    });
}

bool KolvaMainView::_titleHasText() const
{
    return m_titleEditView && !m_titleEditView->title().empty();
}

void KolvaMainView::_commitTitle(TitleCommit how)
{
    // Nothing happens without an edit, without a node, or while a rename is already in progress.
    if (!m_titleDirty || m_currentNodeIndex == kNoNodeIndex || m_committingTitle)
        return;
    KolvaWorkspaceSession* session = _session();
    if (!session)
        return;
    const std::string name = m_titleEditView ? m_titleEditView->title() : std::string();
    const uint32_t node = m_currentNodeIndex;
    // Read before the store, since a success clears the told state and a failure writes it anew.
    const bool toldBefore = _titleWaitsForRetry();
    // A stored name ends here; a failure leaves m_titleFailure set and the text in the strip.
    if (_storeTitleAsName(name))
        return;
    // The text stays in the strip, to be tried again when the strip is left once more, on Enter
    // or when the node is left; the box names the node and the title.
    if (how == TitleCommit::ToldOnce && toldBefore) {
        s_debugOutput(std::string(surfaceName()) + " pane: told before, not again: " + m_titleFailure);
        return;
    }
    // The node and the text told are remembered so the next commit of the same text on the same
    // node counts as told before.
    m_titleToldNode = node;
    m_titleToldName = name;
    _showErrorBox(m_titleFailure);
}

bool KolvaMainView::_storeTitleAsName(const std::string& name)
{
    KolvaWorkspaceSession* session = _session();
    std::string storedName;
    // The flag stays up while renameNode runs and is lowered on both paths before returning.
    m_committingTitle = true;
    try {
        // The stored name is read first for the message; if that read throws, the message names an
        // empty old name.
        storedName = session->outlineState()->getNode(m_currentNodeIndex).name();
        session->renameNode(m_currentNodeIndex, name);
    } catch (const std::exception& e) {
        m_committingTitle = false;
        m_titleFailure =
            s_failureWithCause("「" + storedName + "」の名前を「" + name + "」に変更できませんでした。", e);
        s_debugOutput(std::string(surfaceName()) + " pane: " + m_titleFailure);
        return false;
    }
    m_committingTitle = false;
    // A success clears the edit and any failure told before, and repaints the tree.
    m_titleDirty = false;
    _forgetTitleFailure();
    _updateTree();
    return true;
}

void KolvaMainView::_forgetTitleFailure()
{
    m_titleFailure.clear();
    m_titleToldNode = kNoNodeIndex;
    m_titleToldName.clear();
}

bool KolvaMainView::_titleWaitsForRetry() const
{
    // The strip must still hold exactly the text that failed: after "A" failed and was told,
    // typing "AB" means a failure of "AB" gets a box of its own.
    return m_titleDirty && m_titleToldNode != kNoNodeIndex && m_titleToldNode == m_currentNodeIndex &&
           m_titleEditView && m_titleEditView->title() == m_titleToldName;
}

std::string KolvaMainView::storeTitle()
{
    // Empty when there is nothing to store, an empty title included, which is never stored.
    if (!m_titleDirty || !_titleHasText() || m_currentNodeIndex == kNoNodeIndex || m_committingTitle || !_session())
        return {};
    const std::string name = m_titleEditView->title();
    if (_storeTitleAsName(name))
        return {};
    // Whoever stores it tells the failure (now, or at the next start).
    m_titleToldNode = m_currentNodeIndex;
    m_titleToldName = name;
    // The failure text goes back for the caller to show; the strip keeps the text.
    return m_titleFailure;
}

void KolvaMainView::_revertTitle()
{
    // With no living node the strip keeps whatever it shows.
    if (m_currentNodeIndex == kNoNodeIndex || !_isNodeAlive(m_currentNodeIndex))
        return;
    try {
        const KolvaOutlineNode node = _session()->outlineState()->getNode(m_currentNodeIndex);
        // Dirty is cleared before the strip is reloaded with the stored name; the last argument
        // tells the strip whether the node is a user node.
        m_titleDirty = false;
        if (m_titleEditView)
            m_titleEditView->openNode(node.m_data.m_nodeId, node.name(), node.m_data.m_type == KolvaNodeType::User);
    } catch (const std::exception& e) {
        _showErrorBox(s_failureText("タイトルを表示できませんでした。", e));
    }
}

void KolvaMainView::_takeTitleBack()
{
    // The stored name stands by the user's choice: an earlier failure to store the edit lost
    // nothing, and is not told at the next start.
    _forgetTitleFailure();
    _revertTitle();
}

void KolvaMainView::_openTitle(uint32_t nodeIndex, const KolvaOutlineNode& node)
{
    // Opening a node always starts the strip clean.
    m_titleDirty = false;
    if (!m_titleEditView)
        return;
    m_titleEditView->openNode(node.m_data.m_nodeId, node.name(), node.m_data.m_type == KolvaNodeType::User);
    m_titleEditView->setDictionaryNodeIndex(nodeIndex);
    // Dictionaries are sent only when the strip's page is ready; the index is kept in the strip
    // meanwhile.
    if (m_titleEditView->pageReady())
        m_titleEditView->sendDictionaries(nodeIndex);
}

// ---- writing period ----

void KolvaMainView::onWriteTimeEdit(const GUID& nodeId, uint32_t field, uint32_t mode,
                                    const std::optional<std::string>& value)
{
    KolvaWorkspaceSession* session = _session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    // The stamp is written first; only then does the side pane's metrics view follow the node and
    // the metadata page reload, so both show the new time.
    s_editWriteTime(*session, nodeId, field, mode, value);
    if (KolvaMainFrame* frame = m_app->mainFrame(); frame && frame->sideView())
        frame->sideView()->followMainNodeInMetrics(session->outlineState()->indexOf(nodeId), true);
    _showNodeMeta();
}

void KolvaMainView::_onEditorF5()
{
    // One writing-end request at a time; F5 also does nothing without a vault or on a dead node.
    if (m_writingEndPending || !_session() || !_isNodeAlive(m_currentNodeIndex))
        return;
    const KolvaOutlineNode node = _session()->outlineState()->getNode(m_currentNodeIndex);
    // Only manuscripts take writing stamps through F5.
    if (node.kind() != KolvaNodeKind::Manuscript)
        return;
    const KolvaDocument document = _session()->loadDocument(m_currentNodeIndex);
    // The first F5 on a manuscript stamps the beginning now; a later one with a beginning but no
    // end asks for the end; once both exist, F5 does nothing.
    if (!document.writeBeginAt) {
        onWriteTimeEdit(node.m_data.m_nodeId, static_cast<uint32_t>(KolvaWriteTimeField::WriteBegin),
                        static_cast<uint32_t>(KolvaWriteTimeMode::Now), std::nullopt);
        return;
    }
    if (document.writeEndAt)
        return;
    // The end is stamped only after the editor saved its text; without a ready editor to
    // ask there is no way to know it did.
    const uint64_t requestId = kWritingEndRequestTag | ++m_saveRequestCounter;
    // saveIfDirty returning true means the editor took the request; the end is stamped only when
    // its answer with this id comes back.
    if (m_editorView && m_editorView->saveIfDirty(requestId, handle())) {
        // The node's id is kept for the stamp, not its index.
        m_writingEndPending = true;
        m_pendingSaveRequestId = requestId;
        m_pendingWritingEndNodeId = node.m_data.m_nodeId;
        return;
    }
    _showErrorBox("本文エディターの保存状態を確認できないため、執筆終了を打刻しませんでした。");
}

void KolvaMainView::_onSaveIfDirtyResult(const KolvaSaveIfDirtyResult* result)
{
    // Form-flush answers are matched by tag alone and only failures are told; they never touch the
    // writing-end state.
    if (result && (result->requestId & kRequestTagMask) == kFormFlushRequestTag) {
        if (!result->succeeded)
            _showErrorBox(result->message.empty() ? "入力内容を保存できませんでした。" : result->message);
        return;
    }
    // An answer with another id, or one arriving when nothing waits, is dropped.
    if (!result || !m_writingEndPending || result->requestId != m_pendingSaveRequestId)
        return;
    // Copied before the pending state is cleared, which also lets F5 ask again even when the stamp
    // then fails.
    const GUID nodeId = m_pendingWritingEndNodeId;
    _clearPendingWritingEnd();
    if (result->succeeded) {
        onWriteTimeEdit(nodeId, static_cast<uint32_t>(KolvaWriteTimeField::WriteEnd),
                        static_cast<uint32_t>(KolvaWriteTimeMode::Now), std::nullopt);
        return;
    }
    std::string text = "本文保存に失敗したため、執筆終了を打刻しませんでした。";
    if (!result->message.empty())
        text += "\n" + result->message;
    _showErrorBox(text);
}

void KolvaMainView::_clearPendingWritingEnd()
{
    // The three fields are reset together, so the pending flag is never left with a stale id or
    // node.
    m_writingEndPending = false;
    m_pendingSaveRequestId = 0;
    m_pendingWritingEndNodeId = GUID{};
}
