// Node metrics of the outline: per-slot character figures, their updates along the
// changed path, the full build, the metrics revision and the cache.
#include "model/outline/KolvaOutlineMetrics.h"

#include "model/outline/KolvaMetricsCache.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/ports/IKolvaOutlineStore.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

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

KolvaNodeMetrics KolvaOutlineMetrics::nodeMetrics(uint32_t index) const
{
    std::shared_lock lock(m_outline.m_lock);
    if (index >= m_outline.m_nodes.size())
        s_throwNodeOutOfRange();
    if (index >= m_records.size())
        s_throwMetricsOutOfRange();
    return m_records[index];
}

std::vector<KolvaNodeMetrics> KolvaOutlineMetrics::snapshotMetrics() const
{
    std::shared_lock lock(m_outline.m_lock);
    return m_records;
}

uint64_t KolvaOutlineMetrics::metricsRevision() const
{
    std::shared_lock lock(m_outline.m_lock);
    return m_revision;
}

void KolvaOutlineMetrics::bumpRevision()
{
    ++m_revision;
    m_revisionChanged = true;
    if (m_outline._recordsBulk())
        ++m_outline.m_bulkRecord.revisionBumps;
}

void KolvaOutlineMetrics::setNodeCharCount(uint32_t index, uint64_t charCount)
{
    // The invisible root carries no document; its record stays zero.
    if (index == 0)
        return;
    std::unique_lock lock(m_outline.m_lock);
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    if (index >= nodes.size())
        s_throwNodeOutOfRange();
    // Slots without a record were never counted on their path: only a recompute from the
    // children's records makes the path current, which the moves below rely on.
    const bool current = coversSlots(nodes.size());
    ensureRecords(nodes.size());
    const uint64_t before = m_records[index].ownCharCount;
    if (before == charCount && current)
        return;
    KolvaOutlineState::BulkRecord& bulk = m_outline.m_bulkRecord;
    if (before != charCount && m_outline._recordsBulk() && index < bulk.nodeCount)
        bulk.ownCounts.emplace_back(index, before);
    m_records[index].ownCharCount = charCount;
    if (current)
        _moveOwnCount(index, charCount - before);
    else
        recomputeAncestors(index);
    if (before != charCount)
        bumpRevision();
}

void KolvaOutlineMetrics::_moveOwnCount(uint32_t index, uint64_t change)
{
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    // A deleted node may still name a parent that no longer lists it: only a recompute
    // from the children's records tells what its path holds.
    if (!nodes[index].m_alive) {
        recomputeAncestors(index);
        return;
    }
    if (!s_isMetricsOwnCountKind(nodes[index].m_data.m_kind))
        return;
    m_records[index].subtreeCharCount += change;
    addToAncestors(nodes[index].m_data.m_parent, {change, 0, 0});
}

void KolvaOutlineMetrics::addToAncestors(uint32_t parent, Change change)
{
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    std::vector<uint32_t> path;
    if (!_pathToRoot(parent, path)) {
        // A parent loop (only a damaged vault holds one) would add the change more than
        // once; the recompute walks it once, as before.
        for (const uint32_t node : path)
            recomputeNode(node);
        return;
    }
    // The figures are unsigned; a negative change wraps and wraps back, so each total
    // ends where the sum over the children would put it.
    for (const uint32_t node : path) {
        if (node >= m_records.size())
            s_throwMetricsOutOfRange();
        if (!s_isMetricsAggregatingKind(nodes[node].m_data.m_kind))
            change.subtree = 0;
        if (change.subtree == 0 && change.descendants == 0 && change.manuscripts == 0)
            return;
        KolvaNodeMetrics& m = m_records[node];
        m.subtreeCharCount += change.subtree;
        m.descendantCount += change.descendants;
        m.manuscriptCount += change.manuscripts;
    }
}

void KolvaOutlineMetrics::addAppendedSlots(uint64_t firstNewIndex)
{
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    const size_t slotCount = nodes.size();
    ensureRecords(slotCount);
    // The new slots hang below one another in creation order: from the last down, each
    // one's children are done before it.
    for (uint64_t i = slotCount; i > firstNewIndex; --i)
        recomputeNode(static_cast<uint32_t>(i - 1));
    // Each new slot under an older one brings its whole subtree to that parent's totals.
    for (uint64_t i = firstNewIndex; i < slotCount; ++i) {
        const KolvaOutlineNodeData& data = nodes[i].m_data;
        if (data.m_parent == kNoNodeIndex || data.m_parent >= firstNewIndex)
            continue;
        const KolvaNodeMetrics& m = m_records[i];
        addToAncestors(data.m_parent, {m.subtreeCharCount, 1 + m.descendantCount,
                                       m.manuscriptCount + (data.m_kind == KolvaNodeKind::Manuscript ? 1 : 0)});
    }
}

bool KolvaOutlineMetrics::_pathToRoot(uint32_t index, std::vector<uint32_t>& path) const
{
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    for (uint32_t current = index; current != 0 && current != kNoNodeIndex; current = nodes[current].m_data.m_parent) {
        if (current >= nodes.size())
            s_throwNodeOutOfRange();
        if (path.size() > nodes.size())
            return false;
        path.push_back(current);
    }
    return true;
}

void KolvaOutlineMetrics::recomputeNode(uint32_t index)
{
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    if (index >= nodes.size())
        s_throwNodeOutOfRange();
    if (index >= m_records.size())
        s_throwMetricsOutOfRange();
    s_computeDerived<false>(nodes, m_records, index);
}

void KolvaOutlineMetrics::recomputeNodeMetrics(uint32_t index)
{
    std::unique_lock lock(m_outline.m_lock);
    recomputeNode(index);
}

void KolvaOutlineMetrics::recomputeSubtreeMetrics(uint32_t index)
{
    std::unique_lock lock(m_outline.m_lock);
    std::vector<uint32_t> subtree;
    m_outline._collectSubtree(index, subtree);
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it)
        recomputeNode(*it);
}

void KolvaOutlineMetrics::recomputeAncestors(uint32_t index)
{
    // A parent loop (only a damaged vault holds one) ends the walk instead of hanging it.
    std::vector<uint32_t> path;
    _pathToRoot(index, path);
    for (const uint32_t node : path)
        recomputeNode(node);
}

void KolvaOutlineMetrics::recomputeAncestorMetrics(uint32_t index)
{
    std::unique_lock lock(m_outline.m_lock);
    recomputeAncestors(index);
}

void KolvaOutlineMetrics::recomputeChangedSubtree(uint32_t index)
{
    ensureRecords(m_outline.m_nodes.size());
    recomputeSubtreeMetrics(index);
    recomputeAncestorMetrics(index);
    bumpRevision();
}

void KolvaOutlineMetrics::recomputeMetricsFrom(uint64_t firstNewIndex, uint32_t index)
{
    std::unique_lock lock(m_outline.m_lock);
    const size_t slotCount = m_outline.m_nodes.size();
    ensureRecords(slotCount);
    for (uint64_t i = slotCount; i > firstNewIndex; --i)
        recomputeNode(static_cast<uint32_t>(i - 1));
    recomputeAncestors(index);
}

void KolvaOutlineMetrics::_computeAll(std::vector<KolvaNodeMetrics>& metrics) const
{
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    if (nodes.empty())
        return;
    // Post-order from the root's children with an explicit stack. Each node is computed
    // once: a node listed twice, or a child loop of a damaged vault, cannot make the walk
    // repeat or run forever.
    enum : uint8_t { kUnseen, kEntered, kDone };
    std::vector<uint8_t> state(nodes.size(), kUnseen);
    struct Item {
        uint32_t index;
        bool visited;
    };
    std::vector<Item> stack;
    auto pushChildren = [&](uint32_t parent) {
        const auto& children = nodes[parent].m_data.m_children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, false});
    };
    state[0] = kEntered;
    pushChildren(0);
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.index >= nodes.size())
            s_throwNodeOutOfRange();
        if (!nodes[item.index].m_alive)
            continue;
        if (item.visited) {
            if (item.index < metrics.size())
                s_computeDerived<true>(nodes, metrics, item.index);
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

std::vector<KolvaNodeMetrics> KolvaOutlineMetrics::fullMetricsFromOwnCounts() const
{
    std::shared_lock lock(m_outline.m_lock);
    // Slots the walk does not reach (deleted ones) keep their records, as they do in the
    // incremental updates.
    std::vector<KolvaNodeMetrics> metrics = m_records;
    metrics.resize(m_outline.m_nodes.size());
    _computeAll(metrics);
    return metrics;
}

void KolvaOutlineMetrics::buildAllMetrics()
{
    // Read before the outline lock: the vault comes first in the lock order.
    std::vector<KolvaNodeCharCount> counts;
    if (m_outline.m_vault)
        counts = m_outline.m_vault->fetchDocumentCharCounts();
    std::unique_lock lock(m_outline.m_lock);
    const KolvaOutlineState::NodeIndexMap& indexById = m_outline.m_nodeIndexById;
    m_records.assign(m_outline.m_nodes.size(), KolvaNodeMetrics{});
    for (const KolvaNodeCharCount& count : counts) {
        const auto it = indexById.find(count.nodeId);
        // A negative stored count (a damaged row) counts as no characters.
        if (it != indexById.end() && it->second < m_records.size())
            m_records[it->second].ownCharCount = count.charCount > 0 ? static_cast<uint64_t>(count.charCount) : 0;
    }
    _computeAll(m_records);
}

void KolvaOutlineMetrics::rollBack(size_t slotCount, const std::vector<std::pair<uint32_t, uint64_t>>& ownCounts,
                                   const std::vector<uint32_t>& touched, uint64_t revisionBumps,
                                   uint64_t revisionBefore, bool revisionChangedBefore)
{
    cutOff(slotCount);
    for (auto it = ownCounts.rbegin(); it != ownCounts.rend(); ++it) {
        if (it->first < m_records.size())
            m_records[it->first].ownCharCount = it->second;
    }
    // The touched slots with their ancestors, each once with its depth: deeper first, so every
    // child is recomputed before its parent. A parent loop (a damaged vault) ends a walk.
    const KolvaOutlineState::NodeStore& nodes = m_outline.m_nodes;
    std::unordered_map<uint32_t, uint32_t> depthOf;
    std::vector<uint32_t> path;
    for (const uint32_t start : touched) {
        path.clear();
        uint32_t above = 0;
        for (uint32_t current = start; current != kNoNodeIndex && current < nodes.size();
             current = nodes[current].m_data.m_parent) {
            const auto known = depthOf.find(current);
            if (known != depthOf.end()) {
                above = known->second + 1;
                break;
            }
            if (path.size() > nodes.size())
                break;
            path.push_back(current);
        }
        for (auto it = path.rbegin(); it != path.rend(); ++it)
            depthOf.emplace(*it, above++);
    }
    std::vector<std::pair<uint32_t, uint32_t>> order(depthOf.begin(), depthOf.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (const auto& [index, depth] : order) {
        if (index != 0 && index < m_records.size() && nodes[index].m_alive)
            s_computeDerived<true>(nodes, m_records, index);
    }
    if (revisionBumps > 0) {
        m_revision -= std::min(revisionBumps, m_revision);
        if (m_revision == revisionBefore)
            m_revisionChanged = revisionChangedBefore;
    }
}

// ---- Metrics revision and cache ----

void KolvaOutlineMetrics::readRevision()
{
    m_revision = m_outline.m_vault ? m_outline.m_vault->fetchMetricsRevision() : 0;
}

std::filesystem::path KolvaOutlineMetrics::metricsCachePath() const
{
    if (!m_outline.m_vault)
        return {};
    return m_outline.m_vault->metricsCachePath();
}

void KolvaOutlineMetrics::beginCacheSession()
{
    if (m_cacheStarted)
        return;
    m_cacheStarted = true;
    s_beginMetricsCacheSession(metricsCachePath());
}

bool KolvaOutlineMetrics::takeCache(std::optional<std::vector<KolvaNodeMetrics>>&& read)
{
    const std::filesystem::path path = metricsCachePath();
    std::unique_lock lock(m_outline.m_lock);
    // A cache written at a clean close (no marker left) for this revision and this number
    // of slots describes the rows just restored: its figures are taken as they are. Every
    // edit advances the revision and the swap of a compaction or restore deletes the file,
    // so recomputing them here would only repeat the full build the cache exists to save.
    // The integrity check still recomputes everything.
    return s_takeMetricsCache(path, std::move(read), m_outline.m_nodes.size(), m_records);
}

void KolvaOutlineMetrics::discardCache()
{
    std::unique_lock lock(m_outline.m_lock);
    m_cacheDiscarded = true;
}

void KolvaOutlineMetrics::saveCache()
{
    std::unique_lock lock(m_outline.m_lock);
    if (!m_cacheStarted || m_cacheDiscarded || m_outline.m_nodes.empty() || m_records.size() != m_outline.m_nodes.size())
        return;
    // Figures of edits that never reached the vault describe no stored tree; without a
    // save the marker stays and the next open rebuilds.
    if (!m_outline.m_dirtyNodes.empty() || m_revisionChanged)
        return;
    const std::filesystem::path path = metricsCachePath();
    if (path.empty())
        return;
    s_saveMetricsCache(path, m_revision, m_records);
}
