// A workspace pane's history of the nodes it showed, each with the editor's caret line and
// column, walked back and forward on the mouse's side buttons; and the text form of the
// caret position a pane keeps in the vault's settings ("<node id>:<line>:<column>", the
// node id as lower-case GUID text). The history has no size limit and is never stored.
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct KolvaNodeHistoryEntry {
    uint32_t nodeIndex = 0;
    uint32_t line = 1;   // 1-based; 1 while the editor reported none
    uint32_t column = 1; // 1-based; 1 while the editor reported none
};

class KolvaNodeHistory {
public:
    using AliveCheck = std::function<bool(uint32_t nodeIndex)>;
    // Makes the entry's node current; false when it cannot be shown.
    using MakeCurrent = std::function<bool(const KolvaNodeHistoryEntry& entry)>;

    void clear();
    // Appends the node after the current entry, dropping the forward part; nothing for a
    // node that is not alive or is the current entry already.
    void push(uint32_t nodeIndex, const AliveCheck& alive);
    // Drops the entries of nodes that are gone; the position stays on the last kept entry
    // at or before it.
    void prune(const AliveCheck& alive);
    // Makes entry i current: an entry of a node that is gone is erased (false); one that
    // cannot be made current is skipped (false).
    bool goTo(size_t index, const AliveCheck& alive, const MakeCurrent& makeCurrent);
    // Steps to the nearest earlier (later) entry that can be made current.
    void back(const AliveCheck& alive, const MakeCurrent& makeCurrent);
    void forward(const AliveCheck& alive, const MakeCurrent& makeCurrent);

    const std::vector<KolvaNodeHistoryEntry>& entries() const { return m_entries; }
    size_t position() const { return m_position; }
    // The entry at the position, or null for an empty history.
    KolvaNodeHistoryEntry* currentEntry();

private:
    std::vector<KolvaNodeHistoryEntry> m_entries;
    size_t m_position = 0;
};

// Splits a stored caret position; false (and none of the parts usable) unless it has a
// node id and a non-zero decimal line and column.
bool s_parseEditorPosition(const std::string& value, std::string& nodeId, uint32_t& line, uint32_t& column);
