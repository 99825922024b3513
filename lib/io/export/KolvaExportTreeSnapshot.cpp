// One consistent copy of the exported subtrees; see the header.
#include "io/export/KolvaExportTreeSnapshot.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"

#include <stdexcept>

namespace {

// Parent position of a chosen root. It never collides with a real position unless there are 2^32 -
// 1 entries.
constexpr uint32_t kNoPosition = ~0u;

} // namespace

// The copy runs under the outline's read lock. The child lists are then built outside it from the
// flat parent positions, with a counting pass and a fill pass.
KolvaExportTreeSnapshot KolvaExportTreeSnapshot::take(const KolvaOutlineState& outline,
                                                      const std::vector<uint32_t>& roots)
{
    KolvaExportTreeSnapshot snapshot;
    std::vector<uint32_t> parentPositions;
    outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        // Pre-order with an explicit stack, so a deep outline does not deepen the call stack.
        struct Pending {
            uint32_t index;
            uint32_t parentPosition;
        };
        std::vector<Pending> stack;
        for (const uint32_t root : roots) {
            // A bad root index is refused before anything of that root is pushed.
            if (root >= nodes.size())
                throw std::out_of_range("invalid node index");
            stack.push_back({root, kNoPosition});
            while (!stack.empty()) {
                const Pending pending = stack.back();
                stack.pop_back();
                // Child indices stored in the outline are bounds-checked too, not only the roots.
                if (pending.index >= nodes.size())
                    throw std::out_of_range("invalid node index");
                const KolvaOutlineState::NodeSlot& slot = nodes[pending.index];
                // A deleted node anywhere in a subtree makes the whole take fail. No partial
                // snapshot is returned.
                if (!slot.m_alive)
                    s_throwRuntimeError("node has been deleted.");
                // The entry's position is its index in m_entries, taken before it is appended.
                const auto position = static_cast<uint32_t>(snapshot.m_entries.size());
                if (pending.parentPosition == kNoPosition)
                    snapshot.m_rootPositions.push_back(position);
                Entry entry;
                entry.nodeIndex = pending.index;
                entry.kind = slot.m_data.m_kind;
                entry.nodeId = slot.m_data.m_nodeId;
                entry.name = slot.m_data.m_name;
                snapshot.m_entries.push_back(std::move(entry));
                // parentPositions runs parallel to m_entries: slot i holds the parent position of
                // entry i.
                parentPositions.push_back(pending.parentPosition);
                const std::vector<uint32_t>& children = slot.m_data.m_children;
                // Reverse push, so the first child is popped first and siblings keep their stored
                // order.
                for (auto it = children.rbegin(); it != children.rend(); ++it)
                    stack.push_back({*it, position});
            }
        }
    });

    // Pre-order visits the siblings of one parent in their order, so filling the child
    // lists in position order keeps that order.
    std::vector<uint32_t> counts(snapshot.m_entries.size(), 0);
    // Counting pass. For parents [none, 0, 1, 0] the counts are [2, 1, 0, 0].
    for (const uint32_t parent : parentPositions) {
        if (parent != kNoPosition)
            ++counts[parent];
    }
    uint32_t next = 0;
    // A running sum turns the counts into start offsets. For counts [2, 1, 0, 0], childBegin is
    // [0, 2, 3, 3] and next ends at 3, the total number of child slots.
    for (size_t i = 0; i < snapshot.m_entries.size(); ++i) {
        snapshot.m_entries[i].childBegin = next;
        next += counts[i];
    }
    snapshot.m_childPositions.resize(next);
    for (size_t i = 0; i < parentPositions.size(); ++i) {
        const uint32_t parent = parentPositions[i];
        if (parent == kNoPosition)
            continue;
        Entry& p = snapshot.m_entries[parent];
        // childCount starts at 0 and serves as the fill cursor. It ends equal to the count from
        // the first pass.
        snapshot.m_childPositions[p.childBegin + p.childCount++] = static_cast<uint32_t>(i);
    }
    return snapshot;
}

// Counts with an explicit stack. Visiting order does not matter for a count, so children are
// pushed as they come. The position must be a valid index into m_entries.
uint64_t KolvaExportTreeSnapshot::subtreeSize(uint32_t position) const
{
    uint64_t count = 0;
    std::vector<uint32_t> stack{position};
    while (!stack.empty()) {
        const Entry& entry = m_entries[stack.back()];
        stack.pop_back();
        ++count;
        for (const uint32_t child : children(entry))
            stack.push_back(child);
    }
    return count;
}
