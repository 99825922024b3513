// Node metrics of the outline: per-slot character figures, their updates along the
// changed path, the full build and the metrics revision.
#include "model/outline/KolvaOutlineState.h"

#include "model/outline/KolvaMetricsCache.h"
#include "model/ports/IKolvaOutlineStore.h"

#include <stdexcept>

namespace {

[[noreturn]] void s_throwNodeOutOfRange()
{
    throw std::out_of_range("node index is out of range.");
}

[[noreturn]] void s_throwMetricsOutOfRange()
{
    throw std::out_of_range("metrics index is out of range.");
}

// The derived figures of one node from its children's records. A child without a record
// is an error for a single recompute and is passed over by the full build.
template <bool kSkipMissing>
void s_computeDerived(const KolvaOutlineState::NodeStore& nodes, std::vector<KolvaNodeMetrics>& metrics,
                      uint32_t index)
{
    const KolvaOutlineNodeData& data = nodes[index].m_data;
    KolvaNodeMetrics& m = metrics[index];
    const bool aggregates = s_isMetricsAggregatingKind(data.m_kind);
    uint64_t subtree = s_isMetricsOwnCountKind(data.m_kind) ? m.ownCharCount : 0;
    uint64_t descendants = 0;
    uint64_t manuscripts = 0;
    for (const uint32_t child : data.m_children) {
        if (child >= metrics.size() || child >= nodes.size()) {
            if constexpr (kSkipMissing)
                continue;
            s_throwMetricsOutOfRange();
        }
        const KolvaNodeMetrics& c = metrics[child];
        if (aggregates)
            subtree += c.subtreeCharCount;
        descendants += 1 + c.descendantCount;
        manuscripts += c.manuscriptCount + (nodes[child].m_data.m_kind == KolvaNodeKind::Manuscript ? 1 : 0);
    }
    m.subtreeCharCount = subtree;
    m.descendantCount = descendants;
    m.manuscriptCount = manuscripts;
}

} // namespace

KolvaOutlineState::NodeMetrics KolvaOutlineState::nodeMetrics(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        s_throwNodeOutOfRange();
    if (index >= m_metrics.size())
        s_throwMetricsOutOfRange();
    return m_metrics[index];
}

std::vector<KolvaOutlineState::NodeMetrics> KolvaOutlineState::snapshotMetrics() const
{
    std::shared_lock lock(m_lock);
    return m_metrics;
}

uint64_t KolvaOutlineState::metricsRevision() const
{
    std::shared_lock lock(m_lock);
    return m_metricsRevision;
}

void KolvaOutlineState::_bumpMetricsRevision()
{
    ++m_metricsRevision;
    m_metricsRevisionChanged = true;
    if (_recordsBulk())
        ++m_bulkRecord.revisionBumps;
}

void KolvaOutlineState::setNodeCharCount(uint32_t index, uint64_t charCount)
{
    // The invisible root carries no document; its record stays zero.
    if (index == 0)
        return;
    std::unique_lock lock(m_lock);
    if (index >= m_nodes.size())
        s_throwNodeOutOfRange();
    if (m_metrics.size() < m_nodes.size())
        m_metrics.resize(m_nodes.size());
    const bool changed = m_metrics[index].ownCharCount != charCount;
    if (changed && _recordsBulk() && index < m_bulkRecord.nodeCount)
        m_bulkRecord.ownCounts.emplace_back(index, m_metrics[index].ownCharCount);
    m_metrics[index].ownCharCount = charCount;
    _recomputeAncestorMetrics(index);
    if (changed)
        _bumpMetricsRevision();
}

void KolvaOutlineState::_recomputeNodeMetrics(uint32_t index)
{
    if (index >= m_nodes.size())
        s_throwNodeOutOfRange();
    if (index >= m_metrics.size())
        s_throwMetricsOutOfRange();
    s_computeDerived<false>(m_nodes, m_metrics, index);
}

void KolvaOutlineState::recomputeNodeMetrics(uint32_t index)
{
    std::unique_lock lock(m_lock);
    _recomputeNodeMetrics(index);
}

void KolvaOutlineState::recomputeSubtreeMetrics(uint32_t index)
{
    std::unique_lock lock(m_lock);
    std::vector<uint32_t> subtree;
    _collectSubtree(index, subtree);
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it)
        _recomputeNodeMetrics(*it);
}

void KolvaOutlineState::_recomputeAncestorMetrics(uint32_t index)
{
    std::vector<uint32_t> path;
    // A parent loop (only a damaged vault holds one) ends the walk instead of hanging it.
    for (uint32_t current = index; current != 0 && current != kNoNodeIndex && path.size() <= m_nodes.size();
         current = m_nodes[current].m_data.m_parent) {
        if (current >= m_nodes.size())
            s_throwNodeOutOfRange();
        path.push_back(current);
    }
    for (const uint32_t node : path)
        _recomputeNodeMetrics(node);
}

void KolvaOutlineState::recomputeAncestorMetrics(uint32_t index)
{
    std::unique_lock lock(m_lock);
    _recomputeAncestorMetrics(index);
}

void KolvaOutlineState::recomputeMetricsFrom(uint64_t firstNewIndex, uint32_t index)
{
    std::unique_lock lock(m_lock);
    if (m_metrics.size() < m_nodes.size())
        m_metrics.resize(m_nodes.size());
    for (uint64_t i = m_nodes.size(); i > firstNewIndex; --i)
        _recomputeNodeMetrics(static_cast<uint32_t>(i - 1));
    _recomputeAncestorMetrics(index);
}

void KolvaOutlineState::_computeAllMetrics(std::vector<NodeMetrics>& metrics) const
{
    if (m_nodes.empty())
        return;
    // Post-order from the root's children with an explicit stack. Each node is computed
    // once: a node listed twice, or a child loop of a damaged vault, cannot make the walk
    // repeat or run forever.
    enum : uint8_t { kUnseen, kEntered, kDone };
    std::vector<uint8_t> state(m_nodes.size(), kUnseen);
    struct Item {
        uint32_t index;
        bool visited;
    };
    std::vector<Item> stack;
    auto pushChildren = [&](uint32_t parent) {
        const auto& children = m_nodes[parent].m_data.m_children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, false});
    };
    state[0] = kEntered;
    pushChildren(0);
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.index >= m_nodes.size())
            s_throwNodeOutOfRange();
        if (!m_nodes[item.index].m_alive)
            continue;
        if (item.visited) {
            if (item.index < metrics.size())
                s_computeDerived<true>(m_nodes, metrics, item.index);
            state[item.index] = kDone;
            continue;
        }
        if (state[item.index] != kUnseen)
            continue;
        state[item.index] = kEntered;
        stack.push_back({item.index, true});
        pushChildren(item.index);
    }
}

std::vector<KolvaOutlineState::NodeMetrics> KolvaOutlineState::fullMetricsFromOwnCounts() const
{
    std::shared_lock lock(m_lock);
    // Slots the walk does not reach (deleted ones) keep their records, as they do in the
    // incremental updates.
    std::vector<NodeMetrics> metrics = m_metrics;
    metrics.resize(m_nodes.size());
    _computeAllMetrics(metrics);
    return metrics;
}

void KolvaOutlineState::buildAllMetrics()
{
    // Read before the outline lock: the vault comes first in the lock order.
    std::vector<KolvaNodeCharCount> counts;
    if (m_vault)
        counts = m_vault->fetchDocumentCharCounts();
    std::unique_lock lock(m_lock);
    m_metrics.assign(m_nodes.size(), NodeMetrics{});
    for (const KolvaNodeCharCount& count : counts) {
        const auto it = m_nodeIndexById.find(count.nodeId);
        // A negative stored count (a damaged row) counts as no characters.
        if (it != m_nodeIndexById.end() && it->second < m_metrics.size())
            m_metrics[it->second].ownCharCount = count.charCount > 0 ? static_cast<uint64_t>(count.charCount) : 0;
    }
    _computeAllMetrics(m_metrics);
}

// ---- Metrics revision and cache ----

uint64_t KolvaOutlineState::_readMetricsRevision() const
{
    if (!m_vault)
        return 0;
    return m_vault->fetchMetricsRevision();
}

std::filesystem::path KolvaOutlineState::metricsCachePath() const
{
    if (!m_vault)
        return {};
    return m_vault->metricsCachePath();
}

void KolvaOutlineState::_beginMetricsCacheSession()
{
    if (m_metricsCacheStarted)
        return;
    m_metricsCacheStarted = true;
    s_beginMetricsCacheSession(metricsCachePath());
}

bool KolvaOutlineState::_takeMetricsCache(std::optional<std::vector<NodeMetrics>>&& read)
{
    const std::filesystem::path path = metricsCachePath();
    std::unique_lock lock(m_lock);
    // A cache written at a clean close (no marker left) for this revision and this number
    // of slots describes the rows just restored: its figures are taken as they are. Every
    // edit advances the revision and the swap of a compaction or restore deletes the file,
    // so recomputing them here would only repeat the full build the cache exists to save.
    // The integrity check still recomputes everything.
    return s_takeMetricsCache(path, std::move(read), m_nodes.size(), m_metrics);
}

void KolvaOutlineState::_saveMetricsCache()
{
    std::unique_lock lock(m_lock);
    if (!m_metricsCacheStarted || m_nodes.empty() || m_metrics.size() != m_nodes.size())
        return;
    // Figures of edits that never reached the vault describe no stored tree; without a
    // save the marker stays and the next open rebuilds.
    if (!m_dirtyNodes.empty() || m_metricsRevisionChanged)
        return;
    const std::filesystem::path path = metricsCachePath();
    if (path.empty())
        return;
    s_saveMetricsCache(path, m_metricsRevision, m_metrics);
}
