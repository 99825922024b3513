// The character figures the outline keeps per node slot (own count, subtree count,
// descendants, manuscripts below), shown by the trees and read by clone and exporters.
// A plain value record; the outline names it KolvaOutlineState::NodeMetrics.
#pragma once

#include <cstdint>

struct KolvaNodeMetrics {
    // The character count of the node's document, whatever its kind.
    uint64_t ownCharCount = 0;
    // The own count when the kind keeps one, plus the children's subtree counts when the
    // kind aggregates.
    uint64_t subtreeCharCount = 0;
    // Sum over the children of 1 + the child's descendant count.
    uint64_t descendantCount = 0;
    // Sum over the children of the child's manuscript count, plus 1 for a Manuscript child.
    uint64_t manuscriptCount = 0;

    bool operator==(const KolvaNodeMetrics&) const = default;
};
