// Restoring the outline of an existing vault from its node rows at open, with the repairs
// that older vaults and interrupted sessions need (fixed roots under the novel root, the
// AI memo folders of every revision, missing family roots), then the node metrics from
// the cache or a full build.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "core/KolvaCoreHelpers.h"
#include "platform/KolvaDebugOutput.h"
#include "model/outline/KolvaMetricsCache.h"
#include "model/outline/KolvaOutlineNodeRows.h"
#include "model/ports/IKolvaOutlineStore.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <stdexcept>

namespace {

using K = KolvaNodeKind::Value;

constexpr size_t kNotFound = ~size_t{0};
// Room for appends after the open, reserved with the restored slots so that the store is
// not copied again to make it (the step by which s_reserveNodeCapacity grows).
constexpr size_t kRestoreSpareSlots = 4096;

// Writes one timing line to the debugger when it goes out of scope, also when an
// exception leaves the timed step.
class ScopeTimer {
public:
    explicit ScopeTimer(const char* format) : m_format(format), m_start(s_queryPerformanceCounter()) {}
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;
    ~ScopeTimer()
    {
        char line[96];
        std::snprintf(line, sizeof line, m_format, s_elapsedMilliseconds(m_start, s_queryPerformanceCounter()));
        s_debugOutput(line);
    }

private:
    const char* m_format;
    int64_t m_start;
};

} // namespace

void KolvaOutlineState::_restoreStructures()
{
    ScopeTimer total("_restoreStructures(): %.3f(ms)\n");
    m_metrics.beginCacheSession();
    // The cache is read while the rows are; whether its figures fit is known only once the
    // slots are in. (Should the rows fail, the future waits for the read before it goes.)
    auto cachedMetrics =
        std::async(std::launch::async, [path = m_metrics.metricsCachePath(), revision = m_metrics.revision()] {
            return s_readMetricsCache(path, revision);
        });

    bool loaded = false;
    {
        std::unique_lock lock(m_lock);
        loaded = KolvaOutlineNodeRows::load(*m_vault, m_nodes, m_nodeIndexById, kRestoreSpareSlots);
    }
    if (!loaded) {
        // Only a vault that has rows is restored, so rows that cannot be counted now mean
        // a busy or damaged database. A fresh tree would be written over the stored roots
        // and cut every work off them, so the open fails instead and nothing is written.
        s_throwRuntimeError("count nodes failed");
    }
    s_reserveNodeCapacity(m_nodes);

    bool repaired = _repairRootStructure();
    repaired = _ensureAgentMemoFolders() || repaired;
    repaired = m_posting.restoreRegistrationNodes() || repaired;
    repaired = m_kobo.restoreKoboNodes() || repaired;

    if (_hasUnresolvedNodeFamilyRoots() || repaired) {
        recomputeFamilyRoots(true);
        // The session has no outline yet, so this commit moves nothing into the vault: the
        // family roots wait in the journal and the repaired rows stay marked dirty until
        // the open's first bulk commits them.
        auto bulk = m_persistence->beginBulk();
        bulk.commit();
    }

    ScopeTimer metrics("build sbutree metrics: %.3f(ms)\n");
    if (!m_metrics.takeCache(cachedMetrics.get()))
        m_metrics.buildAllMetrics();
}

bool KolvaOutlineState::_hasUnresolvedNodeFamilyRoots() const
{
    return m_vault->hasNodesWithoutFamilyRoot();
}

size_t KolvaOutlineState::_liveChildPosition(uint32_t parent, const GUID& nodeId) const
{
    const auto& children = m_nodes[parent].m_data.m_children;
    for (size_t position = 0; position < children.size(); ++position) {
        const uint32_t child = children[position];
        if (child < m_nodes.size() && m_nodes[child].m_alive && m_nodes[child].m_data.m_nodeId == nodeId)
            return position;
    }
    return kNotFound;
}

bool KolvaOutlineState::_repairRootStructure()
{
    std::vector<uint32_t> changed;
    {
        std::unique_lock lock(m_lock);
        const auto novel = m_nodeIndexById.find(KolvaFixedNodeId::NovelRoot);
        if (novel == m_nodeIndexById.end())
            s_throwRuntimeError("novel root node is missing.");
        const uint32_t novelRoot = novel->second;
        if (m_nodeIndexById.find(KolvaFixedNodeId::WorksRoot) == m_nodeIndexById.end())
            s_throwRuntimeError("works root node is missing.");
        const size_t worksPosition = _liveChildPosition(novelRoot, KolvaFixedNodeId::WorksRoot);
        if (worksPosition == kNotFound)
            s_throwRuntimeError("works root node is detached from novel root.");

        if (_liveChildPosition(novelRoot, KolvaFixedNodeId::PostingSiteRoot) == kNotFound)
            _ensureFixedChild(novelRoot, KolvaFixedNodeId::PostingSiteRoot, K::PostingSiteRoot, "投稿サイト管理",
                              static_cast<uint32_t>(worksPosition + 1), changed);
        const size_t postingPosition = _liveChildPosition(novelRoot, KolvaFixedNodeId::PostingSiteRoot);
        if (postingPosition == kNotFound)
            s_throwRuntimeError("posting site root node could not be restored.");
        if (_liveChildPosition(novelRoot, KolvaFixedNodeId::KoboRoot) == kNotFound)
            _ensureFixedChild(novelRoot, KolvaFixedNodeId::KoboRoot, K::KoboRoot, "公募管理",
                              static_cast<uint32_t>(postingPosition + 1), changed);
    }
    for (const uint32_t index : changed)
        markDirty(index);
    return !changed.empty();
}

uint32_t KolvaOutlineState::_ensureFixedChild(uint32_t parent, const GUID& nodeId, uint32_t kind,
                                              const std::string& name, uint32_t position,
                                              std::vector<uint32_t>& changed)
{
    std::unique_lock lock(m_lock);
    uint32_t node = indexOf(nodeId);
    if (node == kNoNodeIndex)
        node = _appendNode(KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::System, kind, nodeId, false, name)));
    KolvaOutlineNodeData& data = m_nodes[node].m_data;
    data.m_type = KolvaNodeType::System;
    data.m_kind = kind;
    data.m_name = name;

    auto removeFrom = [&](uint32_t from) {
        auto& list = m_nodes[from].m_data.m_children;
        list.erase(std::remove(list.begin(), list.end(), node), list.end());
    };
    const uint32_t oldParent = data.m_parent;
    if (oldParent != kNoNodeIndex && oldParent != parent && oldParent < m_nodes.size()) {
        removeFrom(oldParent);
        changed.push_back(oldParent);
    }
    removeFrom(parent);
    auto& children = m_nodes[parent].m_data.m_children;
    children.insert(children.begin() + std::min<size_t>(position, children.size()), node);
    m_nodes[node].m_data.m_parent = parent;
    changed.push_back(parent);
    changed.push_back(node);
    return node;
}

uint32_t KolvaOutlineState::_findChildOfKind(uint32_t parent, uint32_t kind) const
{
    if (parent >= m_nodes.size() || !m_nodes[parent].m_alive)
        return kNoNodeIndex;
    for (const uint32_t child : m_nodes[parent].m_data.m_children) {
        if (child < m_nodes.size() && m_nodes[child].m_alive && m_nodes[child].m_data.m_kind == kind)
            return child;
    }
    return kNoNodeIndex;
}

uint32_t KolvaOutlineState::_appendFixedChild(uint32_t parent, uint32_t kind, const std::string& name,
                                              uint32_t position, std::vector<uint32_t>& changed)
{
    std::unique_lock lock(m_lock);
    s_reserveNodeCapacity(m_nodes);
    const uint32_t index =
        _appendNode(KolvaOutlineNode(KolvaOutlineNodeData(KolvaNodeType::System, kind, s_newGuid(), false, name)));
    m_nodes[index].m_data.m_parent = parent;
    auto& children = m_nodes[parent].m_data.m_children;
    children.insert(children.begin() + std::min<size_t>(position, children.size()), index);
    changed.push_back(parent);
    changed.push_back(index);
    return index;
}

bool KolvaOutlineState::_ensureAgentMemoFolders()
{
    std::vector<uint32_t> changed;
    {
        std::unique_lock lock(m_lock);
        // Nodes appended on the way are memo folders themselves and need no visit.
        const auto count = static_cast<uint32_t>(m_nodes.size());
        for (uint32_t revision = 0; revision < count; ++revision) {
            if (!m_nodes[revision].m_alive || m_nodes[revision].m_data.m_kind != K::Revision)
                continue;
            uint32_t memoRoot = _findChildOfKind(revision, K::VirtualAgentRoot);
            if (memoRoot == kNoNodeIndex) {
                // Right after the binder when the revision has one, else last.
                const auto& children = m_nodes[revision].m_data.m_children;
                size_t position = children.size();
                const uint32_t binder = _findChildOfKind(revision, K::Binder);
                if (binder != kNoNodeIndex)
                    position = static_cast<size_t>(std::find(children.begin(), children.end(), binder) - children.begin()) + 1;
                memoRoot = _appendFixedChild(revision, K::VirtualAgentRoot, "AIメモ", static_cast<uint32_t>(position), changed);
            }
            if (_findChildOfKind(memoRoot, K::VirtualAgentMemoFolder) == kNoNodeIndex)
                _appendFixedChild(memoRoot, K::VirtualAgentMemoFolder, "AIメモ一覧",
                                  static_cast<uint32_t>(m_nodes[memoRoot].m_data.m_children.size()), changed);
        }
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const uint32_t index : changed)
        markDirty(index);
    return !changed.empty();
}
