// The side pane: its tab strip, the filtered tree around the main pane's current node and
// the tab operations.
#include "views/workspace/KolvaSideView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "views/editor/KolvaEditorView.h"
#include "KolvaThemePalette.h"
#include "views/manuscript/KolvaManuscriptOutputView.h"
#include "views/manuscript/KolvaProofreadingView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaSideViewHeader.h"

#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaFilteredViewState.h"

#include <algorithm>
#include <stdexcept>

KolvaSideView::KolvaSideView(KolvaApp* app, QWidget* parent)
    : KolvaMainView(app, parent, "side-view.splitter.pos", "side-view-state.editorRowsCols")
{
    m_backgroundColor = 6;
    m_breadcrumbsBackgroundColor = 7;
}

KolvaSideView::~KolvaSideView() = default;

std::unique_ptr<KolvaSideView> KolvaSideView::createInstance(KolvaApp* app, QWidget* parent, const QRect& rect)
{
    std::unique_ptr<KolvaSideView> view(new KolvaSideView(app, parent));
    view->setGeometry(rect);
    view->setMouseTracking(true);
    view->m_tabStrip = KolvaSideViewHeader::createInstance(app, view.get());
    view->_createChildren();
    view->m_manuscriptOutputView = KolvaManuscriptOutputView::createInstance(app, view.get());
    view->m_manuscriptOutputView->hide();
    view->m_proofreadingView = KolvaProofreadingView::createInstance(app, view.get());
    view->m_proofreadingView->hide();
    view->m_proofreadingView->m_onOpenDiagnostic = [app](uint32_t nodeIndex, uint32_t line, uint32_t endLine,
                                                          uint32_t focusLine, uint32_t focusColumn,
                                                          uint32_t focusEndLine, uint32_t focusEndColumn) {
        if (KolvaMainFrame* frame = app->mainFrame(); frame && frame->mainView())
            frame->mainView()->showProofreadingDiagnostic(nodeIndex, line, endLine, focusLine, focusColumn,
                                                          focusEndLine, focusEndColumn);
    };
    view->applyTheme();
    view->layout();
    return view;
}

KolvaFilteredViewState* KolvaSideView::_filteredViewState() const
{
    return dynamic_cast<KolvaFilteredViewState*>(m_viewState.get());
}

uint32_t KolvaSideView::mainCurrentNodeIndex() const
{
    KolvaMainFrame* frame = m_app->mainFrame();
    return frame && frame->mainView() ? frame->mainView()->currentNodeIndex() : kNoNodeIndex;
}

void KolvaSideView::layout()
{
    if (!m_tabStrip)
        return;
    m_tabStrip->setGeometry(0, 0, width(), KolvaSideViewHeader::kHeight);
    _layoutBelow(KolvaSideViewHeader::kHeight);
    // The tool pages fill the pane below the tab strip.
    const QRect toolRect(0, KolvaSideViewHeader::kHeight, width(), std::max(0, height() - KolvaSideViewHeader::kHeight));
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->setGeometry(toolRect);
    if (m_proofreadingView)
        m_proofreadingView->setGeometry(toolRect);
}

void KolvaSideView::syncContextNode(uint32_t) {}

void KolvaSideView::setContextNode(uint32_t nodeIndex)
{
    m_contextNodeIndex = nodeIndex;
    KolvaFilteredViewState* filtered = _filteredViewState();
    if (!filtered)
        return;
    filtered->setContextNode(nodeIndex);
    filtered->rebuild();
    _scrollCurrentRowIntoView();
    _updateTree();
}

void KolvaSideView::setDisplayMode(KolvaViewStateDisplayMode mode)
{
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
    if (filtered->syncCurrentNodeWithSource()) {
        _scrollCurrentRowIntoView();
        _updateTree();
    }
}

void KolvaSideView::attachWorkspace()
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    if (!m_sourceViewState)
        throw std::runtime_error("bad sequence!");
    _readSplitterPos();
    if (!m_observingSession) {
        session->addOutlineObserver(this);
        m_observingSession = true;
    }
    std::unique_ptr<KolvaFilteredViewState> filtered =
        KolvaFilteredViewState::create(m_sourceViewState, session, "side-view-state");
    filtered->setContextNode(m_contextNodeIndex);
    m_viewState = std::move(filtered);
    m_viewState->setObserver(this);
    m_currentNodeIndex = m_viewState->currentNodeIndex();
    try {
        if (m_breadcrumbsView) {
            m_breadcrumbsView->setBackgroundRgb(m_app->currentThemePalette()->color(7));
            m_breadcrumbsView->refresh();
            if (m_currentNodeIndex != kNoNodeIndex)
                m_breadcrumbsView->setPath(m_currentNodeIndex);
        }
        m_history.clear();
        _pushHistory(m_currentNodeIndex);
        _attachTree();
        layout();
        _scrollCurrentRowIntoView();
        _showCurrentNode(true);
    } catch (const std::exception& e) {
        _showErrorBox(e.what());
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
        s_debugOutput(std::string("side tool pages not emptied: ") + e.what());
    }
    _showManuscriptToolPages(0);
    _disableVerticalPreview();
    m_metricsActive = false;
    m_proofreadingActive = false;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(0);
    KolvaMainView::closeWorkspace();
    _setTreeTabChildrenVisible(true);
    m_sourceViewState = nullptr;
}

void KolvaSideView::applyFonts(const std::string& uiFontFamily)
{
    KolvaMainView::applyFonts(uiFontFamily);
    if (m_tabStrip && !uiFontFamily.empty() && m_tabStrip->fontFamily() != uiFontFamily) {
        m_tabStrip->applyFonts(uiFontFamily);
        m_tabStrip->update();
    }
    const std::string uiFamily = uiFontFamily.empty() ? m_app->resolveFontFamily("default") : uiFontFamily;
    const std::string fixedFamily = m_app->resolveFontFamily("mono-gothic");
    try {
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
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    const uint32_t pageBackground = palette ? palette->color(30) : 0xF5F1E8;
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->applyTheme(pageBackground);
    if (m_proofreadingView)
        m_proofreadingView->applyTheme(pageBackground);
    KolvaMainView::applyTheme();
}

void KolvaSideView::onOutlineChanged(uint32_t flags)
{
    KolvaMainView::onOutlineChanged(flags);
    // The metrics page refreshes on Attributes once it exists.
}

// ---- tabs ----

void KolvaSideView::_setTreeTabChildrenVisible(bool visible)
{
    m_treeTabShown = visible;
    if (m_breadcrumbsView)
        m_breadcrumbsView->setVisible(visible);
    if (m_treeView)
        m_treeView->setVisible(visible);
    if (m_editorView)
        m_editorView->setVisible(visible);
    // The title strip and the metadata page follow once they exist.
}

void KolvaSideView::_showManuscriptToolPages(uint32_t index)
{
    if (m_manuscriptOutputView)
        m_manuscriptOutputView->setVisible(index == 7);
    if (m_proofreadingView)
        m_proofreadingView->setVisible(index == 4);
}

uint32_t KolvaSideView::_proofreadingRootOf(uint32_t nodeIndex) const
{
    KolvaWorkspaceSession* session = m_app->session();
    KolvaOutlineState* outline = session ? session->outlineState() : nullptr;
    if (!outline || nodeIndex == kNoNodeIndex || nodeIndex >= outline->nodeCount() || !outline->isAlive(nodeIndex))
        return kNoNodeIndex;
    return outline->manuscriptsRootOf(nodeIndex);
}

void KolvaSideView::updateProofreadingContext(uint32_t nodeIndex)
{
    if (!m_proofreadingActive || !m_proofreadingView)
        return;
    try {
        m_proofreadingView->m_rootNodeIndex = _proofreadingRootOf(nodeIndex);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("proofreading root not found: ") + e.what());
        m_proofreadingView->m_rootNodeIndex = kNoNodeIndex;
    }
    m_proofreadingView->m_currentNodeIndex = nodeIndex;
    m_proofreadingView->postContext();
}

void KolvaSideView::_disableVerticalPreview()
{
    // The main editor's preview flag is switched off once the editor exists.
    m_verticalPreviewActive = false;
}

bool KolvaSideView::_beginToolTab(uint32_t index, bool needsPage, bool hasPage)
{
    if (!m_treeView || (needsPage && !hasPage))
        return false;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(index);
    if (index != 6)
        _disableVerticalPreview();
    m_metricsActive = index == 3;
    m_proofreadingActive = index == 4;
    _setTreeTabChildrenVisible(false);
    _showManuscriptToolPages(index);
    return true;
}

void KolvaSideView::showTreeTab()
{
    if (!m_treeView)
        return;
    if (m_tabStrip)
        m_tabStrip->setSelectedTab(0);
    _disableVerticalPreview();
    m_metricsActive = false;
    m_proofreadingActive = false;
    _setTreeTabChildrenVisible(true);
    _showManuscriptToolPages(0);
}

void KolvaSideView::showSearchTab(const std::string&)
{
    _beginToolTab(1, false, false);
}

void KolvaSideView::showPublicationSearchTab()
{
    // Needs its page, which does not exist yet.
    _beginToolTab(2, true, false);
}

void KolvaSideView::showMetricsTab()
{
    _beginToolTab(3, false, false);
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
    _beginToolTab(5, true, false);
}

void KolvaSideView::showVerticalPreviewTab()
{
    if (!_beginToolTab(6, false, false))
        return;
    m_verticalPreviewActive = true;
}

void KolvaSideView::showManuscriptOutputTab(uint32_t nodeIndex, const std::string& format)
{
    if (!_beginToolTab(7, true, m_manuscriptOutputView != nullptr))
        return;
    m_manuscriptOutputView->showContext(nodeIndex, format);
}

void KolvaSideView::showBrowserTab(const std::string&, uint32_t)
{
    _beginToolTab(8, true, false);
}
