// The outermost bulk's record and its rollback. A rolled-back bulk puts both databases back,
// but the outline keeps whatever the edits inside it changed: appended slots, expand flags,
// names, moves, link targets, nodes deleted for good, own counts and the metrics revision.
// Left so, the next commit (the close's at the latest) would write them after all. So every
// edit saves a slot into the record before its first change of that slot, and the rollback puts
// back exactly the saved slots, cuts off the appended ones and recomputes the figures along the
// paths they lie on: it costs what the bulk touched, like the commit, and reads nothing back
// from the vault (which may be the very disk that failed).
#include "model/outline/KolvaOutlineState.h"

#include <algorithm>
#include <utility>

namespace {

bool s_sameSlot(const KolvaOutlineState::NodeSlot& a, const KolvaOutlineState::NodeSlot& b)
{
    const KolvaOutlineNodeData& x = a.m_data;
    const KolvaOutlineNodeData& y = b.m_data;
    return a.m_alive == b.m_alive && x.m_nodeId == y.m_nodeId && x.m_familyRootNodeId == y.m_familyRootNodeId &&
           x.m_revisionRootNodeId == y.m_revisionRootNodeId && x.m_type == y.m_type && x.m_kind == y.m_kind &&
           x.m_name == y.m_name && x.m_parent == y.m_parent && x.m_linkTo == y.m_linkTo &&
           x.m_linkedFrom == y.m_linkedFrom && x.m_children == y.m_children && x.m_isExpand == y.m_isExpand;
}

} // namespace

void KolvaOutlineState::beginBulkRecord()
{
    // Shared is enough: the record is written by the bulk's thread only, and the edits that
    // read it hold the lock exclusively. A caller already holding the shared lock may begin.
    std::shared_lock lock(m_lock);
    // A record still active belongs to a bulk that ended without a word (abandoned at close).
    _dropBulkRecord();
    m_bulkRecord.active = true;
    m_bulkRecord.owner = std::this_thread::get_id();
    m_bulkRecord.nodeCount = static_cast<uint32_t>(m_nodes.size());
    m_bulkRecord.dirtyCount = m_dirtyNodes.size();
    m_bulkRecord.metricsRevision = m_metrics.revision();
    m_bulkRecord.metricsRevisionChanged = m_metrics.revisionChanged();
    m_bulkRecord.revisionBumps = 0;
    m_bulkRecord.savedSlots.clear();
    m_bulkRecord.ownCounts.clear();
}

void KolvaOutlineState::endBulkRecord()
{
    std::unique_lock lock(m_lock);
    _dropBulkRecord();
}

void KolvaOutlineState::_dropBulkRecord()
{
    for (const NodeSlot& saved : m_bulkRecord.savedSlots) {
        if (saved.m_data.m_index < m_savedFlags.size())
            m_savedFlags[saved.m_data.m_index] = 0;
    }
    m_bulkRecord = BulkRecord{};
}

void KolvaOutlineState::_saveSlot(uint32_t index)
{
    if (!_recordsBulk() || index >= m_bulkRecord.nodeCount || index >= m_nodes.size())
        return;
    if (m_savedFlags.size() <= index)
        m_savedFlags.resize(std::max<size_t>(static_cast<size_t>(index) + 1, m_bulkRecord.nodeCount), 0);
    if (m_savedFlags[index])
        return;
    m_savedFlags[index] = 1;
    m_bulkRecord.savedSlots.push_back(m_nodes[index]);
}

void KolvaOutlineState::_saveSubtree(uint32_t index)
{
    if (!_recordsBulk())
        return;
    std::vector<uint32_t> subtree;
    _collectSubtree(index, subtree);
    for (const uint32_t member : subtree)
        _saveSlot(member);
}

bool KolvaOutlineState::rollBackBulkRecord()
{
    std::unique_lock lock(m_lock);
    if (!m_bulkRecord.active)
        return false;
    BulkRecord record = std::move(m_bulkRecord);
    m_bulkRecord = BulkRecord{};
    const uint32_t kept = std::min<uint32_t>(record.nodeCount, static_cast<uint32_t>(m_nodes.size()));
    bool changed = false;

    // The paths whose figures must be recomputed: every saved slot, and the parent an
    // appended slot hung from (saved too, as its child list changed).
    std::vector<uint32_t> touched;
    touched.reserve(record.savedSlots.size() + record.ownCounts.size());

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

    // Each saved slot as it was before its first change; the saved states together are the
    // outline from before the bulk, parents, link sources and family roots included.
    for (NodeSlot& saved : record.savedSlots) {
        const uint32_t index = saved.m_data.m_index;
        if (index < m_savedFlags.size())
            m_savedFlags[index] = 0;
        if (index >= kept)
            continue;
        NodeSlot& current = m_nodes[index];
        if (!s_sameSlot(current, saved))
            changed = true;
        current = std::move(saved);
        touched.push_back(index);
    }
    for (const auto& [index, count] : record.ownCounts) {
        if (index < kept)
            touched.push_back(index);
    }

    // Own counts as they were, then the figures along the touched paths; the revision loses
    // this bulk's bumps.
    if (!record.ownCounts.empty())
        changed = true;
    m_metrics.rollBack(kept, record.ownCounts, touched, record.revisionBumps, record.metricsRevision,
                       record.metricsRevisionChanged);
    if (record.revisionBumps > 0)
        changed = true;
    return changed;
}
