// What a finished dialog asks of the editors: a word was registered, so the panes showing
// that node reload their completion dictionaries.
#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "views/editor/KolvaEditorView.h"
#include "views/workspace/KolvaMainView.h"
#include "views/workspace/KolvaSideView.h"

#include "platform/KolvaDebugOutput.h"

void KolvaApp::refreshDictionaries(uint32_t nodeIndex)
{
    if (!m_mainFrame)
        return;
    for (KolvaMainView* pane : {static_cast<KolvaMainView*>(m_mainFrame->mainView()),
                                static_cast<KolvaMainView*>(m_mainFrame->sideView())}) {
        if (!pane || pane->currentNodeIndex() != nodeIndex || !pane->editorView())
            continue;
        try {
            pane->refreshDictionaries(pane->editorView()->currentNodeIndex() != kNoNodeIndex
                                          ? pane->editorView()->currentNodeIndex()
                                          : nodeIndex);
        } catch (const std::exception& e) {
            s_debugOutput(std::string("dictionaries not refreshed: ") + e.what());
        }
    }
}
