// KolvaApp: routing of node selection, the side pane's pages and the focus to the panes. Each is
// asked for from a page's message or a hot key the application's event filter took, so a
// failure is told once that event is over.
#include "KolvaApp.h"

#include "KolvaMainFrame.h"
#include "views/consultation/KolvaConsultationView2.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"
#include "core/KolvaFailureCause.h"

#include <stdexcept>

namespace {

// A modal is up while the frame holds a modal token.
bool s_modalOpen(const KolvaMainFrame& frame)
{
    // A token of 0 means no modal.
    return frame.currentModalToken() != 0;
}

} // namespace

// A selection stays in the side view only when origin is the side view or inside it and the side
// view's selectNode returns true. In every other case the main view selects the node.
void KolvaApp::selectNode(uint32_t nodeIndex, QWidget* origin)
{
    if (!m_mainFrame)
        return;
    try {
        KolvaSideView* side = m_mainFrame->sideView();
        if (side && origin && (origin == side || side->isAncestorOf(origin)) && side->selectNode(nodeIndex))
            return;
        if (KolvaMainView* main = m_mainFrame->mainView())
            main->selectNode(nodeIndex);
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

// Same routing as selectNode, with title focus.
void KolvaApp::selectNodeAndFocusTitle(uint32_t nodeIndex, QWidget* origin)
{
    if (!m_mainFrame)
        return;
    try {
        KolvaSideView* side = m_mainFrame->sideView();
        if (side && origin && (origin == side || side->isAncestorOf(origin)) &&
            side->selectNodeAndFocusTitle(nodeIndex))
            return;
        if (KolvaMainView* main = m_mainFrame->mainView())
            main->selectNodeAndFocusTitle(nodeIndex);
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

// Unlike the other routes, a missing frame or side view throws to the caller instead of being told
// after the event. An open modal makes it return quietly.
void KolvaApp::openPostingSiteBrowser(const std::string& url, uint32_t nodeIndex)
{
    if (!m_mainFrame || !m_mainFrame->sideView())
        throw std::runtime_error("投稿サイトブラウザーを開く保管庫がありません。");
    // Like the other openers: nothing changes behind an open dialog.
    if (s_modalOpen(*m_mainFrame))
        return;
    m_mainFrame->sideView()->showBrowserTab(url, nodeIndex);
}

void KolvaApp::openNode(uint32_t nodeIndex)
{
    if (!m_mainFrame || !m_mainFrame->mainView())
        return;
    try {
        KolvaMainView* main = m_mainFrame->mainView();
        // The page is focused when the selection succeeds or the node is already current, so
        // opening the current node again still moves focus.
        if (main->selectNode(nodeIndex) || main->currentNodeIndex() == nodeIndex)
            main->focusCurrentNodePage();
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::showConsultation()
{
    // The consultation page takes its prompt's focus once it exists; without it there is
    // nothing to show.
    if (!m_mainFrame || !m_session || s_modalOpen(*m_mainFrame) || !m_mainFrame->sideView())
        return;
    try {
        m_mainFrame->sideView()->showConsultationTab();
        if (KolvaConsultationView2* view = m_mainFrame->sideView()->consultationView())
            view->focusPrompt();
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::showMetrics()
{
    // Metrics uses the same gate as consultation: session, no modal, side view.
    if (!m_mainFrame || !m_session || s_modalOpen(*m_mainFrame) || !m_mainFrame->sideView())
        return;
    try {
        m_mainFrame->sideView()->showMetricsTab();
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::showSearch(const std::string& query)
{
    // Search and manuscript output check only the frame and side view, not the session or an open
    // modal.
    if (!m_mainFrame || !m_mainFrame->sideView())
        return;
    try {
        m_mainFrame->sideView()->showSearchTab(query);
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::showManuscriptOutput(uint32_t nodeIndex, const std::string& format)
{
    if (!m_mainFrame || !m_mainFrame->sideView())
        return;
    try {
        m_mainFrame->sideView()->showManuscriptOutputTab(nodeIndex, format);
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::focusOutlineTree()
{
    // Focusing the outline tree is skipped while a modal is open or no session exists.
    if (!m_mainFrame || !m_session || s_modalOpen(*m_mainFrame) || !m_mainFrame->mainView())
        return;
    try {
        m_mainFrame->mainView()->focusTree();
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

void KolvaApp::cycleSideViewTab(int direction, QWidget* focus)
{
    // This checks no modal state itself and leaves that to the frame's cycleSideViewTab.
    if (!m_mainFrame || !m_session)
        return;
    try {
        m_mainFrame->cycleSideViewTab(direction, focus);
    } catch (const std::exception& e) {
        tellAfterEvent(s_failureText("画面を切り替えられませんでした。", e), KolvaMessageBoxStyle::Error);
    }
}

int32_t KolvaApp::currentNodeIndex() const
{
    // -1 stands for no frame or main view. Otherwise the main view's unsigned index is cast to
    // int32_t.
    if (!m_mainFrame || !m_mainFrame->mainView())
        return -1;
    return static_cast<int32_t>(m_mainFrame->mainView()->currentNodeIndex());
}
