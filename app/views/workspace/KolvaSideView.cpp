// The side pane: its tab strip, the filtered tree around the main pane's current node and
// the tab operations.
#include "views/workspace/KolvaSideView.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "views/editor/KolvaEditorView.h"
#include "views/title/KolvaTitleEditView.h"
#include "views/tree/KolvaMainTreeView.h"
#include "views/workspace/KolvaBreadcrumbsView.h"
#include "views/workspace/KolvaSideViewHeader.h"

#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/KolvaFilteredViewState.h"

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
    // The tool pages fill (0, 24, width, height - 24) once they exist.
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
}

void KolvaSideView::applyTheme()
{
    if (m_tabStrip) {
        m_tabStrip->refresh();
        m_tabStrip->update();
    }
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
    if (m_titleEditView)
        m_titleEditView->setVisible(visible);
    if (m_editorView)
        m_editorView->setVisible(visible);
    // The metadata page follows once it exists.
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
    _beginToolTab(4, false, false);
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

void KolvaSideView::showManuscriptOutputTab(uint32_t, const std::string&)
{
    _beginToolTab(7, true, false);
}

void KolvaSideView::showBrowserTab(const std::string&, uint32_t)
{
    _beginToolTab(8, true, false);
}
