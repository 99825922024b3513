// The side pane: its tab strip, the filtered tree around the main pane's current node and
// the tab operations.
#include "views/workspace/KolvaSideView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaThemePalette.h"
#include "KolvaWindowMessages.h"
#include "views/consultation/KolvaConsultationView2.h"
#include "views/editor/KolvaEditorView.h"
#include "views/editor/KolvaVerticalPreviewView.h"
#include "views/metrics/KolvaManuscrptsMetricsView.h"
#include "views/manuscript/KolvaManuscriptOutputView.h"
#include "views/manuscript/KolvaProofreadingView.h"
#include "views/posting/KolvaPostingSiteBrowserView.h"
#include "views/posting/KolvaPublicationSearchView.h"
#include "views/search/KolvaSearchView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaMetaView.h"
#include "views/workspace/KolvaSideViewHeader.h"

#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaFilteredViewState.h"
#include "core/KolvaFailureCause.h"

#include <algorithm>
#include <stdexcept>

KolvaSideView::KolvaSideView(KolvaApp* app, QWidget* parent)
    : KolvaMainView(app, parent, "side-view.splitter.pos", "side-view-state.editorRowsCols")
{
    // These values are passed to color() for the pane and its breadcrumbs; 7 is the same value
    // attachWorkspace passes to color() for the breadcrumbs.
    m_backgroundColor = 6;
    m_breadcrumbsBackgroundColor = 7;
}

KolvaSideView::~KolvaSideView() = default;

std::unique_ptr<KolvaSideView> KolvaSideView::createInstance(KolvaApp* app, QWidget* parent, const QRect& rect)
{
    // The tab strip comes first, because layout returns early until it exists. Each tool page
    // starts hidden except the browser view, which _beginToolTab and showTreeTab show and hide.
    // The consultation page exists only when its page is available, so m_consultationView may stay
    // null. applyTheme and layout run last, once every page exists.
    std::unique_ptr<KolvaSideView> view(new KolvaSideView(app, parent));
    view->setGeometry(rect);
    view->setMouseTracking(true);
    view->m_tabStrip = KolvaSideViewHeader::createInstance(app, view.get());
    view->_createChildren();
    view->m_verticalPreviewView = KolvaVerticalPreviewView::createInstance(app, view.get());
    view->m_verticalPreviewView->hide();
    view->m_metricsView = KolvaManuscrptsMetricsView::createInstance(app, view.get());
    view->m_metricsView->hide();
    view->m_manuscriptOutputView = KolvaManuscriptOutputView::createInstance(app, view.get());
    view->m_manuscriptOutputView->hide();
    view->m_proofreadingView = KolvaProofreadingView::createInstance(app, view.get());
    view->m_proofreadingView->hide();
    // Proofreading diagnostics open in the main pane. The lambda captures app, not this pane, and
    // does nothing while no main frame or main view exists.
    view->m_proofreadingView->m_onOpenDiagnostic = [app](uint32_t nodeIndex, uint32_t line, uint32_t endLine,
                                                          uint32_t focusLine, uint32_t focusColumn,
                                                          uint32_t focusEndLine, uint32_t focusEndColumn) {
        if (KolvaMainFrame* frame = app->mainFrame(); frame && frame->mainView())
            frame->mainView()->showProofreadingDiagnostic(nodeIndex, line, endLine, focusLine, focusColumn,
                                                          focusEndLine, focusEndColumn);
    };
    view->m_searchView = KolvaSearchView::createInstance(app, view.get());
    view->m_searchView->hide();
    // A search result opens its node in the main pane, passing the query along.
    view->m_searchView->m_onOpenResult = [app](const GUID& nodeId, const std::string& query) {
        if (KolvaMainFrame* frame = app->mainFrame(); frame && frame->mainView())
            frame->mainView()->showNode(nodeId, query);
    };
    view->m_publicationSearchView = KolvaPublicationSearchView::createInstance(app, view.get());
    view->m_publicationSearchView->hide();
    view->m_browserView = KolvaPostingSiteBrowserView::createInstance(app, view.get());
    if (KolvaConsultationView2::s_pageAvailable()) {
        view->m_consultationView = KolvaConsultationView2::createInstance(app, view.get());
        view->m_consultationView->hide();
    }
    view->applyTheme();
    view->layout();
    return view;
}

KolvaFilteredViewState* KolvaSideView::_filteredViewState() const
{
    // Null before attachWorkspace sets the filtered state, or whenever m_viewState holds another
    // kind. Callers treat null as nothing to do.
    return dynamic_cast<KolvaFilteredViewState*>(m_viewState.get());
}

uint32_t KolvaSideView::mainCurrentNodeIndex() const
{
    KolvaMainFrame* frame = m_app->mainFrame();
    // Gives kNoNodeIndex when there is no main frame or main view, and the tool tabs pass that on
    // as their node.
    return frame && frame->mainView() ? frame->mainView()->currentNodeIndex() : kNoNodeIndex;
}

intptr_t KolvaSideView::handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam)
{
    // Under a tool tab the pane shows a page about the main pane's node, its own tree and
    // editor hidden: the mouse's side buttons walk the main pane's history, which that page
    // follows, rather than this pane's, which nothing shown would follow.
    if ((message == WM_XBUTTONUP || message == WM_APPCOMMAND) && !m_treeTabShown) {
        // Without a main view the message falls through to this pane's own handling.
        KolvaMainFrame* frame = m_app->mainFrame();
        if (frame && frame->mainView())
            return frame->mainView()->handleMessage(message, wParam, lParam);
    }
    return KolvaMainView::handleMessage(message, wParam, lParam);
}

void KolvaSideView::layout()
{
    if (!m_tabStrip)
        return;
    m_tabStrip->setGeometry(0, 0, width(), KolvaSideViewHeader::kHeight);
    _layoutBelow(KolvaSideViewHeader::kHeight);
    // The tool pages fill the pane below the tab strip.
    const QRect toolPage(0, KolvaSideViewHeader::kHeight, width(), std::max(height() - KolvaSideViewHeader::kHeight, 0));
    // The height is clamped at 0, so a pane shorter than the strip gives an empty rectangle rather
    // than a negative height.
    if (m_verticalPreviewView)
        m_verticalPreviewView->setGeometry(toolPage);
    if (m_metricsView)
        m_metricsView->setGeometry(toolPage);
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->setGeometry(toolPage);
    if (m_proofreadingView)
        m_proofreadingView->setGeometry(toolPage);
    if (m_searchView)
        m_searchView->setGeometry(toolPage);
    if (m_publicationSearchView)
        m_publicationSearchView->setGeometry(toolPage);
    if (m_browserView)
        m_browserView->setGeometry(toolPage);
    if (m_consultationView)
        m_consultationView->setGeometry(toolPage);
}

// An empty override: the side pane's context changes only through setContextNode.
void KolvaSideView::syncContextNode(uint32_t) {}

void KolvaSideView::setContextNode(uint32_t nodeIndex)
{
    // Stored even when no filtered state exists yet, so attachWorkspace applies it to the state it
    // creates.
    m_contextNodeIndex = nodeIndex;
    KolvaFilteredViewState* filtered = _filteredViewState();
    if (!filtered)
        return;
    filtered->setContextNode(nodeIndex);
    // The filtered rows are rebuilt around the new context before the current row is scrolled into
    // view and the tree is redrawn. The consultation page follows the same node.
    filtered->rebuild();
    _scrollCurrentRowIntoView();
    _updateTree();
    if (m_consultationView)
        m_consultationView->setConsultationNode(nodeIndex);
}

void KolvaSideView::setDisplayMode(KolvaViewStateDisplayMode mode)
{
    // With no view state, or the same mode, nothing changes and nothing is redrawn. The tab strip
    // is redrawn only after a change.
    if (!m_viewState || m_viewState->displayMode() == mode)
        return;
    m_viewState->setDisplayMode(mode);
    _updateTree();
    if (m_tabStrip)
        m_tabStrip->update();
}

void KolvaSideView::syncWithMainView()
{
    KolvaFilteredViewState* filtered = _filteredViewState();
    if (!filtered)
        return;
    // Scrolls and redraws only when the filtered state reports that its current node moved.
    if (filtered->syncCurrentNodeWithSource()) {
        _scrollCurrentRowIntoView();
        _updateTree();
    }
}

void KolvaSideView::attachWorkspace()
{
    // Preconditions: a vault session must be open and the source view state must be set, or this
    // throws before touching anything.
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    if (!m_sourceViewState)
        throw std::runtime_error("bad sequence!");
    _readSplitterPos();
    // m_observingSession keeps repeated attaches from registering this pane with the session
    // twice.
    if (!m_observingSession) {
        session->addOutlineObserver(this);
        m_observingSession = true;
    }
    std::unique_ptr<KolvaFilteredViewState> filtered =
        KolvaFilteredViewState::create(m_sourceViewState, session, "side-view-state");
    // The context that setContextNode stored before attaching goes into the new filtered state.
    filtered->setContextNode(m_contextNodeIndex);
    m_viewState = std::move(filtered);
    m_viewState->setObserver(this);
    m_currentNodeIndex = m_viewState->currentNodeIndex();
    // A failure while filling the pane is shown in a box rather than thrown, and the tree tab is
    // still selected afterwards.
    try {
        if (m_breadcrumbsView) {
            m_breadcrumbsView->setBackgroundRgb(m_app->currentThemePalette()->color(7));
            m_breadcrumbsView->refresh();
            if (m_currentNodeIndex != kNoNodeIndex)
                m_breadcrumbsView->setPath(m_currentNodeIndex);
        }
        // The history restarts from the current node.
        m_history.clear();
        _pushHistory(m_currentNodeIndex);
        _attachTree();
        layout();
        _scrollCurrentRowIntoView();
        _showCurrentNode(true);
    } catch (const std::exception& e) {
        _showErrorBox(s_failureText("作業画面を表示できませんでした。", e));
    }
    showTreeTab();
}

void KolvaSideView::detachWorkspace()
{
    // The jobs hold the session: they end before it goes.
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->waitForJob();
    if (m_proofreadingView)
        m_proofreadingView->waitForJob();
    // Tool-page state is reset before the base detach, so no tab flag outlives the workspace.
    // m_sourceViewState is cleared last, so a later attachWorkspace needs it set again.
    _showManuscriptToolPages(0);
    _disableVerticalPreview();
    m_metricsActive = false;
    m_proofreadingActive = false;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(0);
    KolvaMainView::detachWorkspace();
    m_sourceViewState = nullptr;
}

void KolvaSideView::closeWorkspace()
{
    // No job may hold the session past its close.
    if (m_metricsView) {
        m_metricsView->closeWorkspace();
        m_metricsView->hide();
    }
    // The jobs hold the session: they end before it goes, and the pages show their empty states.
    try {
        if (m_manuscriptOutputView) {
            m_manuscriptOutputView->waitForJob();
            m_manuscriptOutputView->postEmpty("原稿出力対象のノードが選択されていません。");
        }
        if (m_proofreadingView) {
            m_proofreadingView->waitForJob();
            m_proofreadingView->m_rootNodeIndex = kNoNodeIndex;
            m_proofreadingView->m_currentNodeIndex = kNoNodeIndex;
            m_proofreadingView->postEmpty("校正対象のノードが選択されていません。");
        }
    } catch (const std::exception& e) {
        // A failure here is only logged, so the rest of the close still runs.
        s_debugOutput(std::string("side tool pages not emptied: ") + e.what());
    }
    _showManuscriptToolPages(0);
    _disableVerticalPreview();
    m_metricsActive = false;
    m_proofreadingActive = false;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(0);
    // The providers and the consultation core hold the session: they go with it.
    if (m_consultationView) {
        m_consultationView->detachVault();
        m_consultationView->hide();
    }
    // The base close runs after the jobs have ended and the consultation page has let go of the
    // vault.
    KolvaMainView::closeWorkspace();
    if (m_publicationSearchView)
        m_publicationSearchView->resetPage();
    // The tree tab's children are made visible again, and the vertical preview is left on no node
    // with its empty text.
    _setTreeTabChildrenVisible(true);
    _hideToolPages(kNoToolTab);
    // The browser's page and profile go with the vault; the next vault gets its own.
    if (m_browserView)
        m_browserView->closeWorkspace();
    if (m_verticalPreviewView) {
        m_verticalPreviewView->showNode(kNoNodeIndex, 1);
        m_verticalPreviewView->postEmpty("縦書きプレビューは未取得です。");
    }
    m_sourceViewState = nullptr;
}

void KolvaSideView::applyFonts(const std::string& fontFamily, const std::string& uiFontFamily,
                               const std::string& fixedFontFamily, uint32_t fontSizePx)
{
    KolvaMainView::applyFonts(fontFamily, uiFontFamily, fixedFontFamily, fontSizePx);
    // The strip is refonted only for a non-empty UI family that differs from its current one.
    if (m_tabStrip && !uiFontFamily.empty() && m_tabStrip->fontFamily() != uiFontFamily) {
        m_tabStrip->applyFonts(uiFontFamily);
        m_tabStrip->update();
    }
    if (m_metricsView) {
        // The metrics page falls back to the app's font preset, while the pages below fall back to
        // "default". Every page gets "mono-gothic" as its fixed family.
        m_metricsView->m_fontFamily =
            uiFontFamily.empty() ? m_app->resolveFontFamily(m_app->fontPreset()) : uiFontFamily;
        m_metricsView->m_fixedFontFamily = m_app->resolveFontFamily("mono-gothic");
        // The metrics page has its own try, so its failure does not stop the other pages.
        try {
            m_metricsView->postFont();
        } catch (const std::exception& e) {
            s_debugOutput(std::string("metrics page font not set: ") + e.what() + "\n");
        }
    }
    const std::string uiFamily = uiFontFamily.empty() ? m_app->resolveFontFamily("default") : uiFontFamily;
    const std::string fixedFamily = m_app->resolveFontFamily("mono-gothic");
    // One try covers the remaining pages in order, so a throw from one skips every page after it.
    // For example, a failing publication-search post leaves the browser strip, output,
    // proofreading and consultation pages unchanged.
    try {
        if (m_publicationSearchView) {
            m_publicationSearchView->m_uiFontFamily = uiFamily;
            m_publicationSearchView->m_fixedFontFamily = fixedFamily;
            m_publicationSearchView->postFont();
        }
        if (m_browserView && m_browserView->addressStrip()) {
            // The browser's address strip takes the editor family, fontFamily, not the UI family.
            m_browserView->addressStrip()->m_fontFamily = fontFamily;
            m_browserView->addressStrip()->applyEditorSettings();
        }
        if (m_manuscriptOutputView) {
            m_manuscriptOutputView->m_fontFamily = uiFamily;
            m_manuscriptOutputView->m_fixedFontFamily = fixedFamily;
            m_manuscriptOutputView->postFont();
        }
        if (m_proofreadingView) {
            m_proofreadingView->m_fontFamily = uiFamily;
            m_proofreadingView->m_fixedFontFamily = fixedFamily;
            m_proofreadingView->postFont();
        }
        if (m_consultationView) {
            m_consultationView->m_uiFontFamily = uiFamily;
            m_consultationView->m_fixedFontFamily = fixedFamily;
            m_consultationView->postUiFont();
        }
    } catch (const std::exception& e) {
        s_debugOutput(std::string("side tool page fonts not applied: ") + e.what());
    }
}

void KolvaSideView::applyTheme()
{
    if (m_tabStrip) {
        m_tabStrip->refresh();
        m_tabStrip->update();
    }
    KolvaMainView::applyTheme();
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    // All tool pages share one background: palette->color(30) when a palette exists.
    const uint32_t pageBackground = palette ? palette->color(30) : 0xF5F1E8;
    if (m_verticalPreviewView)
        m_verticalPreviewView->KolvaWebViewBase::applyTheme(pageBackground);
    if (m_metricsView)
        m_metricsView->applyTheme(pageBackground);
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->applyTheme(pageBackground);
    if (m_proofreadingView)
        m_proofreadingView->applyTheme(pageBackground);
    if (m_searchView)
        m_searchView->applyTheme(pageBackground);
    if (m_publicationSearchView)
        m_publicationSearchView->applyTheme(pageBackground);
    if (m_browserView)
        m_browserView->applyTheme();
    if (m_consultationView)
        m_consultationView->applyTheme(pageBackground);
}

void KolvaSideView::onOutlineChanged(uint32_t flags)
{
    // The base pane reacts first. The metrics page follows only an attribute change while its tab
    // is active.
    KolvaMainView::onOutlineChanged(flags);
    // Counts and periods changed. A hidden metrics tab measures nothing now: showing the
    // tab always measures afresh.
    if ((flags & KolvaChangeFlags::Attributes) && m_metricsActive && m_metricsView)
        m_metricsView->showNode(mainCurrentNodeIndex(), false, true);
}

void KolvaSideView::followMainNodeInMetrics(uint32_t nodeIndex, bool force)
{
    // Ignored unless the metrics tab is active, so a hidden metrics page is never sent a node.
    if (m_metricsActive && m_metricsView)
        m_metricsView->showNode(nodeIndex, false, force);
}

// ---- tabs ----

void KolvaSideView::_setTreeTabChildrenVisible(bool visible)
{
    // handleMessage reads m_treeTabShown to decide whether side-button messages go to the main
    // pane.
    m_treeTabShown = visible;
    if (m_breadcrumbsView)
        m_breadcrumbsView->setVisible(visible);
    if (m_treeView)
        m_treeView->setVisible(visible);
    if (m_titleEditView)
        m_titleEditView->setVisible(visible);
    if (m_editorView)
        m_editorView->setVisible(visible);
    if (m_metaView)
        m_metaView->setVisible(visible);
}

KolvaEditorView* KolvaSideView::_mainEditor() const
{
    KolvaMainFrame* frame = m_app->mainFrame();
    // Null when there is no main frame or main view, so the vertical-preview callers check it.
    return frame && frame->mainView() ? frame->mainView()->editorView() : nullptr;
}

void KolvaSideView::_hideToolPages(uint32_t shownTab)
{
    // Only the vertical preview and metrics pages are hidden here; the other pages are switched by
    // their own setVisible calls. kNoToolTab hides both.
    if (m_verticalPreviewView && shownTab != kVerticalPreviewTab)
        m_verticalPreviewView->hide();
    if (m_metricsView && shownTab != kMetricsTab)
        m_metricsView->hide();
}

void KolvaSideView::_showManuscriptToolPages(uint32_t index)
{
    // Tab 7 shows the output page and tab 4 the proofreading page; 0 or any other index hides
    // both.
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->setVisible(index == 7);
    if (m_proofreadingView)
        m_proofreadingView->setVisible(index == 4);
}

uint32_t KolvaSideView::_proofreadingRootOf(uint32_t nodeIndex) const
{
    KolvaWorkspaceSession* session = m_app->session();
    KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
    // The index is checked against the node count and liveness before manuscriptsRootOf is asked.
    // A missing session or outline also gives kNoNodeIndex.
    if (!outline || nodeIndex == kNoNodeIndex || nodeIndex >= outline->nodeCount() || !outline->isAlive(nodeIndex))
        return kNoNodeIndex;
    return outline->manuscriptsRootOf(nodeIndex);
}

void KolvaSideView::updateProofreadingContext(uint32_t nodeIndex)
{
    // Acts only while the proofreading tab is active; showProofreadingTab sets that flag before
    // calling this.
    if (!m_proofreadingActive || !m_proofreadingView)
        return;
    try {
        m_proofreadingView->m_rootNodeIndex = _proofreadingRootOf(nodeIndex);
    } catch (const std::exception& e) {
        // A lookup that throws is logged and leaves no root, but the current node is still set and
        // the context is still posted.
        s_debugOutput(std::string("proofreading root not found: ") + e.what());
        m_proofreadingView->m_rootNodeIndex = kNoNodeIndex;
    }
    m_proofreadingView->m_currentNodeIndex = nodeIndex;
    m_proofreadingView->postContext();
}

void KolvaSideView::_disableVerticalPreview()
{
    // A no-op when the preview is off. The editor flag is cleared even when the editor's page is
    // not configured; only the post needs that page.
    if (!m_verticalPreviewActive)
        return;
    m_verticalPreviewActive = false;
    if (KolvaEditorView* editor = _mainEditor()) {
        editor->m_verticalPreviewEnabled = false;
        if (editor->pageConfigured())
            editor->postVerticalPreviewEnabled(false);
    }
}

bool KolvaSideView::_beginToolTab(uint32_t index, bool needsPage, bool hasPage)
{
    // Refuses before the tree view exists, or when the tab needs a page this pane lacks, and
    // nothing is switched then. Tabs: 1 search, 2 publication search, 3 metrics, 4 proofreading, 5
    // consultation, 7 output, 8 browser.
    if (!m_treeView || (needsPage && !hasPage))
        return false;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(index);
    if (index != kVerticalPreviewTab)
        _disableVerticalPreview();
    // Both flags are set from the index before any page is shown, so the metrics and proofreading
    // updates that follow see the new tab.
    m_metricsActive = index == 3;
    m_proofreadingActive = index == 4;
    _hideToolPages(index);
    _setTreeTabChildrenVisible(false);
    // The metrics page is only shown here; showMetricsTab gives it its node.
    if (m_metricsView && index == kMetricsTab)
        m_metricsView->show();
    _showManuscriptToolPages(index);
    if (m_searchView)
        m_searchView->setVisible(index == 1);
    if (m_publicationSearchView)
        m_publicationSearchView->setVisible(index == 2);
    if (m_browserView)
        m_browserView->setVisible(index == 8);
    if (m_consultationView)
        m_consultationView->setVisible(index == 5);
    return true;
}

void KolvaSideView::showTreeTab()
{
    // Returns before the tree exists. Otherwise every tool page is hidden and both tool flags are
    // cleared.
    if (!m_treeView)
        return;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(0);
    _disableVerticalPreview();
    m_metricsActive = false;
    m_proofreadingActive = false;
    _hideToolPages(kNoToolTab);
    _setTreeTabChildrenVisible(true);
    _showManuscriptToolPages(0);
    if (m_searchView)
        m_searchView->hide();
    if (m_publicationSearchView)
        m_publicationSearchView->hide();
    if (m_browserView)
        m_browserView->hide();
    if (m_consultationView)
        m_consultationView->hide();
}

void KolvaSideView::showSearchTab(const std::string& query)
{
    if (!_beginToolTab(1, true, m_searchView != nullptr))
        return;
    // Laid out before raising, so the page has the tool rectangle when it takes focus.
    layout();
    m_searchView->raise();
    m_searchView->focusQuery(query);
}

void KolvaSideView::showPublicationSearchTab()
{
    if (!_beginToolTab(2, true, m_publicationSearchView != nullptr))
        return;
    layout();
    m_publicationSearchView->raise();
    m_publicationSearchView->focusQuery();
}

void KolvaSideView::showMetricsTab()
{
    // Metrics needs no page to switch tabs, so the tab switches even without the metrics view;
    // only the measuring is skipped.
    if (!_beginToolTab(3, false, false) || !m_metricsView)
        return;
    m_metricsView->showNode(mainCurrentNodeIndex(), true, true);
}

void KolvaSideView::showProofreadingTab()
{
    if (!_beginToolTab(4, true, m_proofreadingView != nullptr))
        return;
    // The tab opens even when the page cannot take its context; the page then shows its
    // empty state.
    updateProofreadingContext(mainCurrentNodeIndex());
}

void KolvaSideView::showConsultationTab()
{
    if (!_beginToolTab(5, true, m_consultationView != nullptr))
        return;
    layout();
    m_consultationView->raise();
    m_consultationView->setConsultationNode(mainCurrentNodeIndex());
    m_consultationView->ensureAgentReady();
    // The history is posted once per page, and only when a history store exists. A failure is
    // logged and the tab stays open.
    if (!m_consultationView->historyPosted() && m_consultationView->historyStore()) {
        try {
            m_consultationView->postHistory(true);
        } catch (const std::exception& e) {
            s_debugOutput(std::string("consultation history not shown: ") + e.what());
        }
    }
}

void KolvaSideView::showVerticalPreviewTab()
{
    if (!_beginToolTab(kVerticalPreviewTab, false, false))
        return;
    KolvaEditorView* editor = _mainEditor();
    // The editor flag and post change only on the switch from off to on, so reopening the tab does
    // not post again.
    if (!m_verticalPreviewActive) {
        m_verticalPreviewActive = true;
        if (editor) {
            editor->m_verticalPreviewEnabled = true;
            if (editor->pageConfigured())
                editor->postVerticalPreviewEnabled(true);
        }
    }
    if (!m_verticalPreviewView)
        return;
    const uint32_t line = editor && editor->currentLine() != 0 ? editor->currentLine() : 1;
    m_verticalPreviewView->showNode(mainCurrentNodeIndex(), line);
    m_verticalPreviewView->show();
    // The stored document is shown first; the main editor page then sends what it holds now.
    if (editor && editor->pageConfigured())
        editor->requestVerticalPreviewSnapshot();
}

void KolvaSideView::showManuscriptOutputTab(uint32_t nodeIndex, const std::string& format)
{
    if (!_beginToolTab(7, true, m_manuscriptOutputView != nullptr))
        return;
    // The output page gets the node and format passed in, not the main pane's current node.
    m_manuscriptOutputView->showContext(nodeIndex, format);
}

void KolvaSideView::showBrowserTab(const std::string& url, uint32_t nodeIndex)
{
    if (!_beginToolTab(8, true, m_browserView != nullptr))
        return;
    // Laid out and raised before navigating, so the page is in place for either path below.
    layout();
    m_browserView->raise();
    // A pane that cannot open (no vault, no folder) raises to the caller of a URL: a page
    // shows it on its error line. The tab itself (no URL) shows it in a box.
    if (!url.empty()) {
        m_browserView->navigate(url, nodeIndex);
        return;
    }
    try {
        m_browserView->navigate(url, nodeIndex);
    } catch (const std::exception& e) {
        _showErrorBox(s_failureText("ページを開けませんでした。", e));
    }
}
