// The row model of the main pane's tree: every node on an expanded path below the outline's
// root slot, in document order, with its depth and guide flags, plus the view state of
// IKolvaViewState. The current node and the focus root are kept in the vault's settings
// under the prefix ("main-view-state") in the forms KolvaViewStateBase describes. Both are
// read and written through the session's setting accessors (the persistence lock), so a
// write from the UI thread waits for another thread's open bulk instead of joining it.
//
// Threads: UI thread only. A row build reads the outline once under its shared lock; no
// setting is read or written while that lock is held (lock order: persistence first).
#pragma once

#include "store/view/KolvaViewStateBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KolvaWorkspaceSession;

class KolvaViewState : public KolvaViewStateBase {
public:
    // Restores the current node (a stored node that is gone gives the novel root, an
    // unreadable value node 0) and the focus root (anything unusable gives none), then
    // builds the rows; the revision is then 1 and nobody is told. session may be null (no
    // settings are read or written); outline must not be. Raises the row build's errors.
    static std::unique_ptr<KolvaViewState> create(KolvaWorkspaceSession* session, KolvaOutlineState* outline,
                                                  const std::string& prefix);
    ~KolvaViewState() override;

    // ---- IKolvaViewState ----
    // Always All.
    KolvaViewStateDisplayMode displayMode() const override;
    // All does nothing; anything else raises "KolvaViewState does not support filtered
    // display mode.".
    void setDisplayMode(KolvaViewStateDisplayMode mode) override;
    KolvaOutlineState* outlineState() const override;
    // Always false.
    bool isContextOnlyRow(uint32_t row) const override;
    void rebuild() override;
    bool setCurrentNode(uint32_t nodeIndex) override;
    bool setCurrentRow(uint32_t row) override;

    // ---- IKolvaViewStateRowsAccessor ----
    KolvaViewStateRow row(size_t row) const override;

    // ---- The stored rows, whatever the focus: what a filtered view state derives its rows
    // from. Depths are absolute (children of the root slot have 0) and every row carries
    // depth + 1 flags. std::out_of_range "表示行インデックスが範囲外です。" past the end. ----
    size_t storedRowCount() const { return m_rows.size(); }
    KolvaViewStateRow storedRow(size_t index) const;

private:
    // One row of the outline's expanded paths. Its guide flags are the slice
    // [linesOffset, linesOffset + depth + 1) of m_lines: a row directly below its parent's
    // row extends the parent's slice in place, so a deep chain shares one run of flags.
    struct StoredRow {
        uint32_t nodeIndex = ~0u;
        uint32_t depth = 0;
        uint64_t linesOffset = 0;
        bool isManuscriptRow = false;
    };

    KolvaViewState(KolvaWorkspaceSession* session, KolvaOutlineState* outline, const std::string& prefix);

    uint32_t _nodeAtVisibleRow(uint32_t row) const override;
    void _updateFocusWindow() override;
    void _updateCurrentRow() override;
    void _updateSelectedRow() override;

    void _loadCurrentNode();
    void _buildRows();
    // The first visible row showing the node; kNoViewStateRow when none.
    uint32_t _firstVisibleRowOf(uint32_t nodeIndex) const;

    std::vector<StoredRow> m_rows;
    std::vector<uint8_t> m_lines;
    KolvaOutlineState* m_outline = nullptr;
};
