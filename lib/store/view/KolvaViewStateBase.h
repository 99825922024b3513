// What the main and the side pane's row models share: the observers, the focus root and
// its window over the stored rows, the current and selected rows and nodes, the revision,
// and reading and writing the current node and the focus root through the session's
// setting accessors under the prefix:
//   <prefix>.selectedNodeIndex  the current node's identifier, lower-case GUID text without
//                               braces (the key says index; the value is the identifier)
//   <prefix>.focusRootNodeId    the focus root's identifier in the same form; "" for none
// A derived class builds the rows and says which node a visible row shows.
//
// Threads: UI thread only.
#pragma once

#include "core/KolvaNonCopyable.h"
#include "store/view/IKolvaTreeViewState.h"

#include <cstdint>
#include <set>
#include <string>

class KolvaWorkspaceSession;

class KolvaViewStateBase : private KolvaNonCopyable, public IKolvaTreeViewState {
public:
    ~KolvaViewStateBase() override;

    // ---- IKolvaViewState ----
    void setObserver(IKolvaViewStateObserver* observer) override;
    void addRebuildObserver(IKolvaViewStateRebuildObserver* observer) override;
    void removeRebuildObserver(IKolvaViewStateRebuildObserver* observer) override;
    bool hasFocusRoot() const override;
    uint32_t focusRootNodeIndex() const override;
    void setFocusRoot(uint32_t nodeIndex) override;
    void clearFocusRoot() override;
    uint64_t revision() const override;
    uint32_t currentNodeIndex() const override;
    bool getCurrentRow(uint32_t* row) const override;
    bool isCurrentNode(uint32_t nodeIndex) const override;
    uint32_t selectedNodeIndex() const override;
    bool getSelectedRow(uint32_t* row) const override;
    bool isSelectedNode(uint32_t nodeIndex) const override;
    bool moveCurrentUp() override;
    bool moveCurrentDown() override;
    bool setSelectedRow(uint32_t row) override;
    bool clearSelectedRow() override;

    // ---- IKolvaViewStateRowsAccessor ----
    size_t rowCount() const override;

protected:
    // session may be null: then no setting is read or written.
    KolvaViewStateBase(KolvaWorkspaceSession* session, const std::string& prefix);

    // The node visible row row (below m_focusRowCount) shows.
    virtual uint32_t _nodeAtVisibleRow(uint32_t row) const = 0;
    // Set m_focusFirstRow, m_focusRowCount and m_focusDepth from the focus root.
    virtual void _updateFocusWindow() = 0;
    // Find the visible rows of the current and the selected node again.
    virtual void _updateCurrentRow() = 0;
    virtual void _updateSelectedRow() = 0;
    // Stores m_currentNodeIndex under <prefix>.selectedNodeIndex; raises what the outline
    // raises for a node that is gone.
    virtual void _persistCurrentNode();

    // The live node stored under <prefix><key>; kNoNodeIndex for no session, an empty or
    // null value or a node that is gone. Raises what reading or parsing the value raises.
    uint32_t _loadStoredNode(const char* key) const;
    // Restores the focus root; anything unusable gives none.
    void _loadFocusRoot();
    // std::runtime_error "フォーカス対象ノードが存在しません。" for a node that is not alive.
    void _saveFocusRoot(uint32_t nodeIndex);
    // The common end of setCurrentRow: row becomes current; a new node is stored and told.
    // Always true.
    bool _makeCurrent(uint32_t row, uint32_t node);
    void _notifyRebuilt();

    std::string m_prefix;
    KolvaWorkspaceSession* m_session = nullptr;
    IKolvaViewStateObserver* m_observer = nullptr;
    std::set<IKolvaViewStateRebuildObserver*> m_rebuildObservers;
    uint64_t m_revision = 0;
    uint32_t m_focusRootNodeIndex = ~0u;
    // The focus window: visible row r is stored row m_focusFirstRow + r.
    uint64_t m_focusFirstRow = 0;
    uint64_t m_focusRowCount = 0;
    uint32_t m_focusDepth = 0;
    uint32_t m_currentRow = kNoViewStateRow;
    uint32_t m_currentNodeIndex = ~0u;
    uint32_t m_selectedRow = kNoViewStateRow;
    uint32_t m_selectedNodeIndex = ~0u;

private:
    void _onFocusChanged();
};
