// The outermost bulk's record and its rollback. A rolled-back bulk puts both databases back,
// but the outline keeps whatever the edits inside it changed: appended slots, expand flags,
// names, moves, link targets, nodes deleted for good, own counts and the metrics revision.
// Left so, the next commit (the close's at the latest) would write them after all. The record
// costs a successful bulk almost nothing: the slot count, the dirty marks, the revision and the
// own counts it changes. The rollback itself reads the stored rows once: for every slot the
// bulk marked or deleted for good, the vault's row is its state from before the bulk, except
// for a slot already marked when the bulk began, whose copy the record keeps.
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaOutlineNodeRows.h"

#include "model/ports/IKolvaOutlineStore.h"

#include <algorithm>
#include <utility>

namespace {

// Collects the stored rows for the rollback.
class RowCollector final : public IKolvaOutlineStore::NodeRowSink {
public:
    void expectRows(size_t count) override { rows.reserve(count); }
    void acceptRow(KolvaVaultNodeRow& row) override { rows.push_back(std::move(row)); }

    std::vector<KolvaVaultNodeRow> rows;
};

} // namespace

void KolvaOutlineState::beginBulkRecord()
{
    // Shared is enough: the record is written by the bulk's thread only, and the edits that
    // read it hold the lock exclusively. A caller already holding the shared lock may begin.
    std::shared_lock lock(m_lock);
    BulkRecord record;
    record.active = true;
    record.owner = std::this_thread::get_id();
    record.nodeCount = static_cast<uint32_t>(m_nodes.size());
    record.dirtyCount = m_dirtyNodes.size();
    record.metricsRevision = m_metrics.revision();
    record.metricsRevisionChanged = m_metrics.revisionChanged();
    record.markedSlots.reserve(m_dirtyNodes.size());
    for (const uint32_t index : m_dirtyNodes) {
        if (index < m_nodes.size())
            record.markedSlots.push_back(m_nodes[index]);
    }
    m_bulkRecord = std::move(record);
}

bool KolvaOutlineState::rollBackBulkRecord()
{
    {
        std::shared_lock lock(m_lock);
        if (!m_bulkRecord.active)
            return false;
    }
    // Read before the outline lock: the vault comes first in the lock order.
    RowCollector stored;
    if (m_vault)
        m_vault->readNodeRows(stored);

    std::unique_lock lock(m_lock);
    if (!m_bulkRecord.active)
        return false;
    BulkRecord record = std::move(m_bulkRecord);
    m_bulkRecord = BulkRecord{};
    const uint32_t kept = std::min<uint32_t>(record.nodeCount, static_cast<uint32_t>(m_nodes.size()));
    bool changed = false;

    // Slots appended since the bulk began go, with their identifier entries and marks.
    for (uint32_t index = kept; index < m_nodes.size(); ++index) {
        const auto entry = m_nodeIndexById.find(m_nodes[index].m_data.m_nodeId);
        if (entry != m_nodeIndexById.end() && entry->second == index)
            m_nodeIndexById.erase(entry);
    }
    if (m_nodes.size() > kept) {
        m_nodes.resize(kept);
        changed = true;
    }
    const size_t marksBefore = std::min(record.dirtyCount, m_dirtyNodes.size());
    // The rows this bulk marked: only these (and nodes deleted for good, and family roots,
    // which edits store without a mark) take their stored rows back, so that nothing the
    // bulk did not touch changes.
    std::vector<uint8_t> marked(kept, 0);
    for (size_t at = marksBefore; at < m_dirtyNodes.size(); ++at) {
        if (m_dirtyNodes[at] < kept)
            marked[m_dirtyNodes[at]] = 1;
    }
    for (size_t at = marksBefore; at < m_dirtyNodes.size(); ++at) {
        if (m_dirtyNodes[at] < m_dirtyFlags.size())
            m_dirtyFlags[m_dirtyNodes[at]] = 0;
    }
    if (m_dirtyNodes.size() > marksBefore) {
        m_dirtyNodes.resize(marksBefore);
        changed = true;
    }
    if (m_dirtyFlags.size() > kept)
        m_dirtyFlags.resize(kept);

    // Every older slot as it was: a slot marked before the bulk from its copy, the others from
    // their stored rows. A reference to a slot that is not there any more is dropped.
    std::vector<uint8_t> fromCopy(kept, 0);
    for (NodeSlot& slot : record.markedSlots) {
        const uint32_t index = slot.m_data.m_index;
        if (index >= kept)
            continue;
        fromCopy[index] = 1;
        NodeSlot& current = m_nodes[index];
        if (current.m_alive != slot.m_alive || current.m_data.m_name != slot.m_data.m_name ||
            current.m_data.m_children != slot.m_data.m_children || current.m_data.m_linkTo != slot.m_data.m_linkTo ||
            current.m_data.m_isExpand != slot.m_data.m_isExpand || current.m_data.m_kind != slot.m_data.m_kind)
            changed = true;
        current = std::move(slot);
    }
    auto slotOf = [&](const GUID& nodeId) {
        if (nodeId.isNull())
            return kNoNodeIndex;
        const auto found = m_nodeIndexById.find(nodeId);
        return found == m_nodeIndexById.end() || found->second >= kept ? kNoNodeIndex : found->second;
    };
    std::vector<uint32_t> children;
    for (KolvaVaultNodeRow& row : stored.rows) {
        const uint32_t index = slotOf(row.nodeId);
        if (index == kNoNodeIndex || fromCopy[index])
            continue;
        NodeSlot& slot = m_nodes[index];
        KolvaOutlineNodeData& data = slot.m_data;
        children.clear();
        for (const GUID& child : row.children) {
            const uint32_t childIndex = slotOf(child);
            if (childIndex != kNoNodeIndex)
                children.push_back(childIndex);
        }
        if (!marked[index] && slot.m_alive) {
            // Untouched by the bulk's marks: only family roots may have moved with a subtree.
            if (data.m_familyRootNodeId != row.familyRootNodeId || data.m_revisionRootNodeId != row.revisionRootNodeId) {
                data.m_familyRootNodeId = row.familyRootNodeId;
                data.m_revisionRootNodeId = row.revisionRootNodeId;
                changed = true;
            }
            continue;
        }
        const uint32_t linkTo = slotOf(row.linkTo);
        const bool same = slot.m_alive && KolvaOutlineNodeRows::hasRowFields(data, row) &&
                          data.m_name == row.displayName && data.m_linkTo == linkTo && data.m_children == children;
        if (same)
            continue;
        changed = true;
        slot.m_alive = 1;
        KolvaOutlineNodeRows::takeRowFields(row, data);
        data.m_name = std::move(row.displayName);
        data.m_linkTo = linkTo;
        data.m_children = children;
    }

    // Parents follow the child lists; a live slot in no list keeps its parent (a top node).
    std::vector<uint32_t> parents(kept, kNoNodeIndex);
    for (uint32_t index = 0; index < kept; ++index) {
        if (!m_nodes[index].m_alive)
            continue;
        for (const uint32_t child : m_nodes[index].m_data.m_children) {
            if (child < kept)
                parents[child] = index;
        }
    }
    for (uint32_t index = 0; index < kept; ++index) {
        if (m_nodes[index].m_alive && parents[index] != kNoNodeIndex)
            m_nodes[index].m_data.m_parent = parents[index];
    }
    // Link sources follow the links; a list that already names the right sources keeps its
    // order, another keeps the sources that stay and takes the missing ones in slot order.
    std::vector<std::vector<uint32_t>> sources(kept);
    for (uint32_t index = 0; index < kept; ++index) {
        const KolvaOutlineNodeData& data = m_nodes[index].m_data;
        if (m_nodes[index].m_alive && data.m_linkTo < kept && m_nodes[data.m_linkTo].m_alive)
            sources[data.m_linkTo].push_back(index);
    }
    for (uint32_t index = 0; index < kept; ++index) {
        if (!m_nodes[index].m_alive)
            continue;
        std::vector<uint32_t>& current = m_nodes[index].m_data.m_linkedFrom;
        const std::vector<uint32_t>& wanted = sources[index];
        std::vector<uint32_t> sorted = current;
        std::sort(sorted.begin(), sorted.end());
        if (sorted == wanted)
            continue;
        std::vector<uint32_t> list;
        list.reserve(wanted.size());
        for (const uint32_t source : current) {
            if (std::binary_search(wanted.begin(), wanted.end(), source) &&
                std::find(list.begin(), list.end(), source) == list.end())
                list.push_back(source);
        }
        for (const uint32_t source : wanted) {
            if (std::find(list.begin(), list.end(), source) == list.end())
                list.push_back(source);
        }
        current = std::move(list);
    }

    // Own counts as they were, then every figure from them; the revision loses this bulk's bumps.
    if (!record.ownCounts.empty())
        changed = true;
    m_metrics.rollBack(kept, record.ownCounts, changed, record.revisionBumps, record.metricsRevision,
                       record.metricsRevisionChanged);
    if (record.revisionBumps > 0)
        changed = true;
    return changed;
}
