// The whole-outline integrity check: repairs what can be repaired without touching a
// document body (child lists, parent and link cycles, broken links, link nodes that lost
// their link, unreachable user subtrees, link-source lists) and counts what it did. The
// repairs are committed in the check's own bulk before the report is returned.
#include "model/outline/KolvaOutlineState.h"

#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

namespace {

// "整合性チェック退避 YYYY-MM-DD hhmmss" in local time.
std::string s_evacuationFolderName()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "整合性チェック退避 %04u-%02u-%02u %02u%02u%02u", unsigned(local.tm_year + 1900),
                  unsigned(local.tm_mon + 1), unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                  unsigned(local.tm_sec));
    return text;
}

// The working state of one run: the repaired set in order of first marking.
struct KolvaIntegrityRun {
    std::vector<uint8_t> repairedFlags;
    std::vector<uint32_t> repaired;
    bool changed = false;

    void repair(uint32_t index)
    {
        changed = true;
        if (repairedFlags.size() <= index)
            repairedFlags.resize(static_cast<size_t>(index) + 1, 0);
        if (repairedFlags[index])
            return;
        repairedFlags[index] = 1;
        repaired.push_back(index);
    }
};

} // namespace

KolvaIntegrityReport KolvaOutlineState::checkIntegrity()
{
    KolvaIntegrityReport report;
    auto bulk = m_persistence->beginBulk();
    {
        std::unique_lock lock(m_lock);
        KolvaIntegrityRun run;
        auto isLive = [this](uint32_t index) { return index < m_nodes.size() && m_nodes[index].m_alive; };

        // 1. Child lists: keep a child only once, only in its own parent's list.
        {
            std::vector<uint32_t> keptBy(m_nodes.size(), kNoNodeIndex);
            for (uint32_t node = 0; node < m_nodes.size(); ++node) {
                if (!m_nodes[node].m_alive)
                    continue;
                auto& children = m_nodes[node].m_data.m_children;
                const size_t before = children.size();
                std::erase_if(children, [&](uint32_t child) {
                    if (!isLive(child) || child == node || m_nodes[child].m_data.m_parent != node || keptBy[child] == node)
                        return true;
                    keptBy[child] = node;
                    return false;
                });
                if (children.size() != before) {
                    run.repair(node);
                    ++report.childRefsRepaired;
                }
            }
        }

        // 2. Reachability from the root, breaking parent cycles on the way.
        std::vector<uint8_t> reached(m_nodes.size(), 0);
        const uint32_t root = indexOf(KolvaFixedNodeId::Root);
        if (isLive(root)) {
            std::vector<uint8_t> onPath(m_nodes.size(), 0);
            std::vector<uint8_t> finished(m_nodes.size(), 0);
            struct Frame {
                uint32_t node;
                size_t next;
            };
            std::vector<Frame> stack{{root, 0}};
            reached[root] = 1;
            onPath[root] = 1;
            while (!stack.empty()) {
                Frame& top = stack.back();
                auto& children = m_nodes[top.node].m_data.m_children;
                if (top.next >= children.size()) {
                    onPath[top.node] = 0;
                    finished[top.node] = 1;
                    stack.pop_back();
                    continue;
                }
                const uint32_t child = children[top.next];
                if (!isLive(child)) {
                    children.erase(children.begin() + static_cast<std::ptrdiff_t>(top.next));
                    run.repair(top.node);
                    ++report.childRefsRepaired;
                    continue;
                }
                if (onPath[child]) {
                    children.erase(children.begin() + static_cast<std::ptrdiff_t>(top.next));
                    run.repair(top.node);
                    ++report.cyclesBroken;
                    continue;
                }
                ++top.next;
                if (finished[child] || reached[child])
                    continue;
                reached[child] = 1;
                onPath[child] = 1;
                stack.push_back({child, 0});
            }
        }

        // 3. Links.
        auto liesInGraph = [&](uint32_t node) {
            size_t steps = 0;
            for (uint32_t current = m_nodes[node].m_data.m_parent; isLive(current) && steps <= m_nodes.size();
                 current = m_nodes[current].m_data.m_parent, ++steps) {
                const uint32_t kind = m_nodes[current].m_data.m_kind;
                if (kind == KolvaNodeKind::GraphRoot || kind == KolvaNodeKind::GraphContext)
                    return true;
            }
            return false;
        };
        auto contextualize = [&](uint32_t node) {
            KolvaOutlineNodeData& data = m_nodes[node].m_data;
            if (data.m_kind != KolvaNodeKind::GraphAlias || !liesInGraph(node))
                return;
            data.m_kind = KolvaNodeKind::GraphContext;
            ++report.aliasesContextualized;
        };
        std::vector<uint32_t> chain;
        std::vector<uint8_t> onChain(m_nodes.size(), 0);
        for (uint32_t node = 0; node < m_nodes.size(); ++node) {
            if (!m_nodes[node].m_alive)
                continue;
            const uint32_t target = m_nodes[node].m_data.m_linkTo;
            if (target == kNoNodeIndex) {
                if (m_nodes[node].m_data.m_kind == KolvaNodeKind::GraphAlias && liesInGraph(node)) {
                    contextualize(node);
                    run.repair(node);
                }
                continue;
            }
            bool clear = !isLive(target) || target == node || (reached[node] && !reached[target]);
            if (!clear) {
                // Follow the chain while each step is a live node; meeting a node of this
                // chain again is a link cycle.
                chain.assign(1, node);
                onChain[node] = 1;
                for (uint32_t current = target; isLive(current); current = m_nodes[current].m_data.m_linkTo) {
                    if (onChain[current]) {
                        clear = true;
                        ++report.cyclesBroken;
                        break;
                    }
                    onChain[current] = 1;
                    chain.push_back(current);
                }
                for (const uint32_t visited : chain)
                    onChain[visited] = 0;
            }
            if (!clear)
                continue;
            m_nodes[node].m_data.m_linkTo = kNoNodeIndex;
            contextualize(node);
            run.repair(node);
            ++report.linksCleared;
        }

        // 4. Unreachable user subtrees go into an evacuation folder of the generic outline.
        uint32_t folder = kNoNodeIndex;
        std::vector<uint32_t> evacuated;
        std::vector<uint8_t> taken(m_nodes.size(), 0);
        for (uint32_t node = 0; node < m_nodes.size(); ++node) {
            if (!m_nodes[node].m_alive || m_nodes[node].m_data.m_type != KolvaNodeType::User || node == folder)
                continue;
            if ((node < reached.size() && reached[node]) || (node < taken.size() && taken[node]))
                continue;
            if (folder == kNoNodeIndex) {
                const uint32_t generic = indexOf(KolvaFixedNodeId::GenericRoot);
                if (!isLive(generic))
                    throw std::runtime_error("汎用アウトラインが見つからないため退避先を作成できません。");
                const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), true,
                                                  s_evacuationFolderName());
                folder = insertChild(generic, record, static_cast<uint32_t>(m_nodes[generic].m_data.m_children.size()));
                ++report.evacuationFoldersCreated;
                reached.resize(m_nodes.size(), 0);
                taken.resize(m_nodes.size(), 0);
                reached[folder] = 1;
                taken[folder] = 1;
            }
            const uint32_t parent = m_nodes[node].m_data.m_parent;
            if (isLive(parent) && parent != node && std::erase(m_nodes[parent].m_data.m_children, node) != 0)
                run.repair(parent);
            auto& folderChildren = m_nodes[folder].m_data.m_children;
            if (std::find(folderChildren.begin(), folderChildren.end(), node) == folderChildren.end()) {
                folderChildren.push_back(node);
                run.repair(folder);
            }
            m_nodes[node].m_data.m_parent = folder;
            run.repair(node);
            evacuated.push_back(node);
            ++report.orphansEvacuated;
            // The subtree goes along: none of it is evacuated again.
            std::vector<uint32_t> stack{node};
            while (!stack.empty()) {
                const uint32_t current = stack.back();
                stack.pop_back();
                if (!isLive(current) || taken[current])
                    continue;
                taken[current] = 1;
                for (const uint32_t child : m_nodes[current].m_data.m_children)
                    stack.push_back(child);
            }
        }

        // 5. Link sources, rebuilt from the links (they are not stored).
        std::unordered_map<uint32_t, std::vector<uint32_t>> sourcesOf;
        for (uint32_t node = 0; node < m_nodes.size(); ++node) {
            if (!m_nodes[node].m_alive)
                continue;
            const uint32_t target = m_nodes[node].m_data.m_linkTo;
            if (isLive(target))
                sourcesOf[target].push_back(node);
        }
        static const std::vector<uint32_t> kNone;
        std::vector<uint32_t> current;
        for (uint32_t node = 0; node < m_nodes.size(); ++node) {
            if (!m_nodes[node].m_alive)
                continue;
            const auto built = sourcesOf.find(node);
            const std::vector<uint32_t>& expected = built == sourcesOf.end() ? kNone : built->second;
            current = m_nodes[node].m_data.m_linkedFrom;
            std::sort(current.begin(), current.end());
            current.erase(std::unique(current.begin(), current.end()), current.end());
            if (current == expected)
                continue;
            m_nodes[node].m_data.m_linkedFrom = expected;
            ++report.linkSourcesRebuilt;
        }

        // 6. Figures and rows of what changed.
        if (run.changed) {
            _ensureMetricsRecords();
            buildAllMetrics();
            recomputeFamilyRoots(true);
            for (const uint32_t node : run.repaired)
                markDirty(node);
            for (const uint32_t node : evacuated)
                updateWritingMetrics(node);
        }
    }
    bulk.commit();
    return report;
}
