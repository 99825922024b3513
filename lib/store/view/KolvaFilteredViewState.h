// The row model of the side pane's tree. It never walks the outline for its rows: it
// derives them from the main pane's KolvaViewState (its source), so the side tree shows the
// main tree's expansion, while it keeps its own focus root, current and selected rows.
//   All:           one row per stored row of the source.
//   ContextFilter: the material around the context node: the AI root, setting and binder
//                  of its revision, its work's notebook, the posting sites and contests
//                  that concern its work, then the general outline and the trash. The AI
//                  memos and tasks found elsewhere in the revision are listed again under
//                  the AI memo folder as context-only rows.
// Rows are references into the source's stored rows (only the context-only rows are its
// own). The current node and the focus root are kept under the prefix ("side-view-state")
// in the forms KolvaViewState uses, through the session's setting accessors.
//
// Threads: UI thread only; the source calls onViewStateRebuilt on the same thread.
#pragma once

#include "store/view/KolvaViewStateBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KolvaViewState;
class KolvaWorkspaceSession;

class KolvaFilteredViewState : public KolvaViewStateBase, public IKolvaViewStateRebuildObserver {
public:
    // Registers with the source (which must be a KolvaViewState: std::invalid_argument
    // otherwise), restores the current node and the focus root (anything unusable gives
    // none) and builds the ContextFilter rows without a context node. Nobody is told.
    // session may be null (no settings).
    static std::unique_ptr<KolvaFilteredViewState> create(IKolvaTreeViewState* source, KolvaWorkspaceSession* session,
                                                          const std::string& prefix);
    // Unregisters from the source.
    ~KolvaFilteredViewState() override;

    // The node whose material ContextFilter shows; in All mode only kept for later.
    void setContextNode(uint32_t nodeIndex);
    uint32_t contextNodeIndex() const { return m_contextNodeIndex; }
    // Makes the source's current node current here (its first normal row); true when the
    // node changed or the old current row was context-only (the caller then scrolls).
    bool syncCurrentNodeWithSource();

    // ---- IKolvaViewState ----
    KolvaViewStateDisplayMode displayMode() const override;
    void setDisplayMode(KolvaViewStateDisplayMode mode) override;
    // The source's outline.
    KolvaOutlineState* outlineState() const override;
    bool isContextOnlyRow(uint32_t row) const override;
    // Skipped while the source's revision is unchanged since the last build.
    void rebuild() override;
    // Prefers a row that is not context-only.
    bool setCurrentNode(uint32_t nodeIndex) override;
    bool setCurrentRow(uint32_t row) override;

    // ---- IKolvaViewStateRowsAccessor ----
    KolvaViewStateRow row(size_t row) const override;

    // ---- IKolvaViewStateRebuildObserver: only the source's rebuilds count. ----
    void onViewStateRebuilt(IKolvaTreeViewState* source) override;

private:
    // A reference to a source row (sourceRow set) or a context-only AI memo row of its own
    // (sourceRow ~0; node and depth here, depth + 1 guide flags, all 1).
    struct FilteredRow {
        uint64_t sourceRow = ~0ull;
        uint32_t baseDepth = 0; // absolute depth of the subtree root it was copied under
        uint32_t nodeIndex = ~0u;
        uint32_t depth = 0;
        bool isManuscriptRow = false;
        bool isContextOnly = false;
    };
    struct ConvertedRow {
        uint32_t nodeIndex;
        uint32_t depth;
        const uint8_t* lines;
        size_t lineCount;
        bool isManuscriptRow;
    };

    KolvaFilteredViewState(KolvaViewState* source, KolvaWorkspaceSession* session, const std::string& prefix);

    uint32_t _nodeAtVisibleRow(uint32_t row) const override;
    void _updateFocusWindow() override;
    void _updateCurrentRow() override;
    void _updateSelectedRow() override;
    // Skips a node that is none or gone instead of raising.
    void _persistCurrentNode() override;

    void _loadCurrentNode();
    void _buildRows();
    void _applyDefaultCurrentRow();
    void _rebuildAndNotify(bool applyDefaultCurrentRow);
    // Stored row i converted with the given focus depth.
    ConvertedRow _convert(const FilteredRow& stored, uint32_t focusDepth) const;

    KolvaViewState* m_source = nullptr;
    KolvaViewStateDisplayMode m_displayMode = KolvaViewStateDisplayMode::ContextFilter;
    uint32_t m_contextNodeIndex = ~0u;
    std::vector<FilteredRow> m_rows;
    // Guide flags of the own rows: a run of ones as long as the deepest own row needs.
    std::vector<uint8_t> m_ownLines;
    uint64_t m_sourceRevision = 0;
    // Whether the current row is a context-only row: the same node may show in both kinds.
    bool m_currentRowContextOnly = false;
};
