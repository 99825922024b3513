// The view state of one outline tree: focus root, current row and node (what the pane
// shows, kept in the vault's settings), a transient selected row and node, the revision
// counter and the observers. Row numbers are visible-row numbers; for nodes and rows all
// ones (kNoNodeIndex, kNoViewStateRow) means none.
//
// Threads: UI thread only.
#pragma once

#include "store/view/KolvaViewStateRow.h"

#include <cstdint>

class IKolvaViewStateObserver;
class IKolvaViewStateRebuildObserver;
class KolvaOutlineState;

class IKolvaViewState {
public:
    virtual ~IKolvaViewState() = default;

    // Keeps the one observer (null clears). Not owned.
    virtual void setObserver(IKolvaViewStateObserver* observer) = 0;
    // Rebuild observers are not owned; null is ignored.
    virtual void addRebuildObserver(IKolvaViewStateRebuildObserver* observer) = 0;
    virtual void removeRebuildObserver(IKolvaViewStateRebuildObserver* observer) = 0;

    virtual KolvaViewStateDisplayMode displayMode() const = 0;
    virtual void setDisplayMode(KolvaViewStateDisplayMode mode) = 0;

    virtual bool hasFocusRoot() const = 0;
    virtual uint32_t focusRootNodeIndex() const = 0;
    // Narrows the view to the node's subtree; std::runtime_error
    // "フォーカス対象ノードが存在しません。" for a node that is not alive, before anything changes.
    virtual void setFocusRoot(uint32_t nodeIndex) = 0;
    virtual void clearFocusRoot() = 0;

    virtual KolvaOutlineState* outlineState() const = 0;
    // Grows with every row build and focus change; other view states compare it to skip work.
    virtual uint64_t revision() const = 0;

    // The current node may be set while no visible row shows it.
    virtual uint32_t currentNodeIndex() const = 0;
    // False when there is no current row; else writes it.
    virtual bool getCurrentRow(uint32_t* row) const = 0;
    virtual bool isCurrentNode(uint32_t nodeIndex) const = 0;
    // Whether the row is a context-only row (a side-pane AI memo listed under its folder).
    virtual bool isContextOnlyRow(uint32_t row) const = 0;
    virtual uint32_t selectedNodeIndex() const = 0;
    virtual bool getSelectedRow(uint32_t* row) const = 0;
    virtual bool isSelectedNode(uint32_t nodeIndex) const = 0;

    // Rebuilds the rows from the outline (or the source) and tells the rebuild observers.
    virtual void rebuild() = 0;
    // The first visible row showing the node becomes current; false when none shows it.
    virtual bool setCurrentNode(uint32_t nodeIndex) = 0;
    // True when the row or the node changed; a new node is stored in the vault's settings
    // and the observer is told.
    virtual bool setCurrentRow(uint32_t row) = 0;
    virtual bool moveCurrentUp() = 0;
    virtual bool moveCurrentDown() = 0;
    // Nothing is stored and nobody is told.
    virtual bool setSelectedRow(uint32_t row) = 0;
    virtual bool clearSelectedRow() = 0;
};
