// The outline subtrees an export writes, copied under one shared lock of the outline at the
// export's start, so that every pass of the export (the sync's naming pass and its writing
// pass among them) sees the same names, kinds and child lists whatever other threads edit
// meanwhile. Documents and media are still read per node as they are written.
//
// Entries are in document order per chosen root (a node, then its children's subtrees); a
// node reachable from two chosen roots appears once under each.
//
// Threads: built on the export worker; a built snapshot is immutable.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class KolvaOutlineState;

class KolvaExportTreeSnapshot {
public:
    struct Entry {
        uint32_t nodeIndex = 0; // the node's index in the outline
        uint32_t kind = 0;
        GUID nodeId;
        std::string name; // UTF-8
        uint32_t childBegin = 0; // into childPositions()
        uint32_t childCount = 0;
    };

    // Copies the subtrees of the roots in order. A root index outside the outline throws
    // std::out_of_range "invalid node index", a deleted root (or child) "node has been
    // deleted.", as the outline's own lookup does.
    static KolvaExportTreeSnapshot take(const KolvaOutlineState& outline, const std::vector<uint32_t>& roots);

    const std::vector<Entry>& entries() const { return m_entries; }
    // Positions (into entries()) of the chosen roots, in the given order.
    const std::vector<uint32_t>& rootPositions() const { return m_rootPositions; }
    // Positions of an entry's children, in their order.
    std::span<const uint32_t> children(const Entry& entry) const
    {
        return std::span<const uint32_t>(m_childPositions).subspan(entry.childBegin, entry.childCount);
    }
    // Entries in the subtree at the position, itself included.
    uint64_t subtreeSize(uint32_t position) const;

private:
    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_rootPositions;
    std::vector<uint32_t> m_childPositions;
};
