// What a finished dialog asks of the editors: a word was registered, so the panes showing
// a node of its work reload their completion dictionaries.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"

#include "core/KolvaFailureCause.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

void KolvaApp::refreshDictionaries(uint32_t nodeIndex)
{
    if (!m_mainFrame)
        return;
    // A word goes into its work's dictionary: every pane showing a node of that work (or
    // the node itself, outside any work) reloads its dictionaries.
    auto workOf = [this](uint32_t node) -> uint32_t {
        const KolvaOutlineState* outline = m_session ? m_session->outlineState() : nullptr;
        if (!outline || node == kNoNodeIndex || node >= outline->nodeCount() || !outline->isAlive(node))
            return kNoNodeIndex;
        return outline->worksOf(node);
    };
    const uint32_t work = workOf(nodeIndex);
    for (KolvaMainView* pane : {static_cast<KolvaMainView*>(m_mainFrame->mainView()),
                                static_cast<KolvaMainView*>(m_mainFrame->sideView())}) {
        if (!pane || !pane->editorView())
            continue;
        try {
            const uint32_t current = pane->currentNodeIndex();
            const uint32_t shown = pane->editorView()->currentNodeIndex() != kNoNodeIndex
                                       ? pane->editorView()->currentNodeIndex()
                                       : current;
            if (current == kNoNodeIndex)
                continue;
            const bool sameNode = current == nodeIndex || shown == nodeIndex;
            const bool sameWork = work != kNoNodeIndex && (workOf(current) == work || workOf(shown) == work);
            if (!sameNode && !sameWork)
                continue;
            pane->refreshDictionaries(shown);
        } catch (const std::exception& e) {
            tellAfterEvent(s_failureText("辞書を更新できませんでした。", e), KolvaMessageBoxStyle::Error);
        }
    }
}
