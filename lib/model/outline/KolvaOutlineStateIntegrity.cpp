// The whole-outline integrity check: repairs what can be repaired without touching a
// document body (child lists, parent and link cycles, broken links, link nodes that lost
// their link, unreachable user subtrees, link-source lists) and counts what it did. The
// repairs are committed in the check's own bulk before the report is returned.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/ports/IKolvaPersistence.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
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

// The run state of one check: the outline's store, the report, and the working sets the
// checks hand on (the nodes reached from the root, the repaired set in order of first
// marking, the evacuated subtree roots). Each check below is one pass over the store, in
// the order checkIntegrity runs them.
struct KolvaIntegrityRun {
    KolvaOutlineState& outline;
    KolvaOutlineState::NodeStore& nodes;
    KolvaIntegrityReport report;
    std::vector<uint8_t> reached;
    std::vector<uint8_t> repairedFlags;
    std::vector<uint32_t> repaired;
    std::vector<uint32_t> evacuated;
    std::vector<uint32_t> evacuatedMembers;
    std::vector<uint32_t> reattached;
    bool changed = false;
    // Appends a node to the store (a private primitive of the outline).
    std::function<uint32_t(const KolvaOutlineNode&)> appendNode;

    bool isLive(uint32_t index) const { return index < nodes.size() && nodes[index].m_alive; }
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

// 1. Child lists: keep a child only once, only in its own parent's list, and never the
// invisible root.
void s_repairChildLists(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    const uint32_t root = run.outline.indexOf(KolvaFixedNodeId::Root);
    if (run.isLive(root))
        nodes[root].m_data.m_parent = kNoNodeIndex;
    std::vector<uint32_t> keptBy(nodes.size(), kNoNodeIndex);
    for (uint32_t node = 0; node < nodes.size(); ++node) {
        if (!nodes[node].m_alive)
            continue;
        auto& children = nodes[node].m_data.m_children;
        const size_t before = children.size();
        std::erase_if(children, [&](uint32_t child) {
            if (!run.isLive(child) || child == node || child == root || nodes[child].m_data.m_parent != node ||
                keptBy[child] == node)
                return true;
            keptBy[child] = node;
            return false;
        });
        if (children.size() != before) {
            run.repair(node);
            ++run.report.childRefsRepaired;
        }
    }
}

// Marks every node below start reached, depth first, breaking parent cycles on the way.
// Nodes an earlier walk reached are passed over.
void s_walkFrom(KolvaIntegrityRun& run, uint32_t start)
{
    auto& nodes = run.nodes;
    std::vector<uint8_t>& reached = run.reached;
    std::vector<uint8_t> onPath(nodes.size(), 0);
    struct Frame {
        uint32_t node;
        size_t next;
    };
    std::vector<Frame> stack{{start, 0}};
    reached[start] = 1;
    onPath[start] = 1;
    while (!stack.empty()) {
        Frame& top = stack.back();
        auto& children = nodes[top.node].m_data.m_children;
        if (top.next >= children.size()) {
            onPath[top.node] = 0;
            stack.pop_back();
            continue;
        }
        const uint32_t child = children[top.next];
        if (!run.isLive(child)) {
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(top.next));
            run.repair(top.node);
            ++run.report.childRefsRepaired;
            continue;
        }
        if (onPath[child]) {
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(top.next));
            run.repair(top.node);
            ++run.report.cyclesBroken;
            continue;
        }
        ++top.next;
        if (reached[child])
            continue;
        reached[child] = 1;
        onPath[child] = 1;
        stack.push_back({child, 0});
    }
}

// 2. Reachability from the root. A lost root row is made again (the next pass puts its
// fixed children back under it): without a root nothing counts as reached, and every check
// would evacuate every user node once more, the last check's folder with them.
void s_walkFromRoot(KolvaIntegrityRun& run)
{
    uint32_t root = run.outline.indexOf(KolvaFixedNodeId::Root);
    if (root == kNoNodeIndex) {
        root = run.appendNode(KolvaOutlineNode(KolvaOutlineNodeData(
            KolvaNodeType::System, KolvaNodeKind::InvisibleRoot, KolvaFixedNodeId::Root, true, "root")));
        run.repair(root);
    }
    run.reached.assign(run.nodes.size(), 0);
    if (run.isLive(root))
        s_walkFrom(run, root);
}

// The fixed nodes below the invisible root, each with the fixed node it belongs under, in
// the order they stand among their siblings (the shared dictionary first under the novel
// root). A parent comes before its children.
struct KolvaFixedPlace {
    const GUID& node;
    const GUID& parent;
};
const KolvaFixedPlace kFixedPlaces[] = {
    {KolvaFixedNodeId::NovelRoot, KolvaFixedNodeId::Root},
    {KolvaFixedNodeId::SharedDictionary, KolvaFixedNodeId::NovelRoot},
    {KolvaFixedNodeId::UniverseRoot, KolvaFixedNodeId::NovelRoot},
    {KolvaFixedNodeId::WorksRoot, KolvaFixedNodeId::NovelRoot},
    {KolvaFixedNodeId::PostingSiteRoot, KolvaFixedNodeId::NovelRoot},
    {KolvaFixedNodeId::KoboRoot, KolvaFixedNodeId::NovelRoot},
    {KolvaFixedNodeId::GenericRoot, KolvaFixedNodeId::Root},
    {KolvaFixedNodeId::Trash, KolvaFixedNodeId::Root},
};

// 2b. A fixed node the walk did not reach (its parent's child list lost it) goes back under
// its fixed parent, with its subtree. System nodes are never evacuated, so without this a
// lost novel root would leave every work to be evacuated one by one, and a lost generic
// outline would take each evacuation folder out of reach again.
void s_reattachFixedNodes(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    for (size_t place = 0; place < std::size(kFixedPlaces); ++place) {
        const uint32_t node = run.outline.indexOf(kFixedPlaces[place].node);
        const uint32_t parent = run.outline.indexOf(kFixedPlaces[place].parent);
        if (!run.isLive(node) || !run.isLive(parent) || run.reached[node] || !run.reached[parent])
            continue;
        const uint32_t oldParent = nodes[node].m_data.m_parent;
        if (run.isLive(oldParent) && std::erase(nodes[oldParent].m_data.m_children, node) != 0)
            run.repair(oldParent);
        // After the last fixed sibling that stands before it, else first.
        auto& children = nodes[parent].m_data.m_children;
        size_t position = 0;
        for (size_t at = 0; at < children.size(); ++at) {
            for (size_t before = 0; before < place; ++before) {
                if (kFixedPlaces[before].parent == kFixedPlaces[place].parent &&
                    children[at] == run.outline.indexOf(kFixedPlaces[before].node))
                    position = at + 1;
            }
        }
        children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), node);
        nodes[node].m_data.m_parent = parent;
        run.repair(parent);
        run.repair(node);
        run.reattached.push_back(node);
        ++run.report.childRefsRepaired;
        s_walkFrom(run, node);
    }
}

// Whether a graph root or context lies above the node.
bool s_liesInGraph(const KolvaIntegrityRun& run, uint32_t node)
{
    const auto& nodes = run.nodes;
    size_t steps = 0;
    for (uint32_t current = nodes[node].m_data.m_parent; run.isLive(current) && steps <= nodes.size();
         current = nodes[current].m_data.m_parent, ++steps) {
        const uint32_t kind = nodes[current].m_data.m_kind;
        if (kind == KolvaNodeKind::GraphRoot || kind == KolvaNodeKind::GraphContext)
            return true;
    }
    return false;
}

// 3. Links: cleared when the target is gone, the node itself, unreachable from a reached
// node, or on a link cycle.
void s_repairLinks(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    const auto& reached = run.reached;
    std::vector<uint32_t> chain;
    std::vector<uint8_t> onChain(nodes.size(), 0);
    for (uint32_t node = 0; node < nodes.size(); ++node) {
        if (!nodes[node].m_alive)
            continue;
        const uint32_t target = nodes[node].m_data.m_linkTo;
        if (target == kNoNodeIndex)
            continue;
        bool clear = !run.isLive(target) || target == node || (reached[node] && !reached[target]);
        if (!clear) {
            // Follow the chain while each step is a live node; meeting a node of this
            // chain again is a link cycle.
            chain.assign(1, node);
            onChain[node] = 1;
            for (uint32_t current = target; run.isLive(current); current = nodes[current].m_data.m_linkTo) {
                if (onChain[current]) {
                    clear = true;
                    ++run.report.cyclesBroken;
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
        nodes[node].m_data.m_linkTo = kNoNodeIndex;
        run.repair(node);
        ++run.report.linksCleared;
    }
}

// 4. Unreachable user subtrees go into an evacuation folder of the generic outline.
void s_evacuateUnreachable(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    auto& reached = run.reached;
    uint32_t folder = kNoNodeIndex;
    std::vector<uint8_t> taken(nodes.size(), 0);
    for (uint32_t node = 0; node < nodes.size(); ++node) {
        if (!nodes[node].m_alive || nodes[node].m_data.m_type != KolvaNodeType::User || node == folder)
            continue;
        if ((node < reached.size() && reached[node]) || (node < taken.size() && taken[node]))
            continue;
        if (folder == kNoNodeIndex) {
            const uint32_t generic = run.outline.indexOf(KolvaFixedNodeId::GenericRoot);
            if (!run.isLive(generic))
                s_throwRuntimeError("汎用アウトラインが見つからないため退避先を作成できません。");
            const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), true,
                                              s_evacuationFolderName());
            folder = run.outline.insertChild(generic, record,
                                             static_cast<uint32_t>(nodes[generic].m_data.m_children.size()));
            ++run.report.evacuationFoldersCreated;
            reached.resize(nodes.size(), 0);
            taken.resize(nodes.size(), 0);
            reached[folder] = 1;
            taken[folder] = 1;
        }
        const uint32_t parent = nodes[node].m_data.m_parent;
        if (run.isLive(parent) && parent != node && std::erase(nodes[parent].m_data.m_children, node) != 0)
            run.repair(parent);
        auto& folderChildren = nodes[folder].m_data.m_children;
        if (std::find(folderChildren.begin(), folderChildren.end(), node) == folderChildren.end()) {
            folderChildren.push_back(node);
            run.repair(folder);
        }
        nodes[node].m_data.m_parent = folder;
        run.repair(node);
        run.evacuated.push_back(node);
        ++run.report.orphansEvacuated;
        // The subtree goes along: none of it is evacuated again, and all of it is reached
        // from now on.
        std::vector<uint32_t> stack{node};
        while (!stack.empty()) {
            const uint32_t current = stack.back();
            stack.pop_back();
            if (!run.isLive(current) || taken[current])
                continue;
            taken[current] = 1;
            reached[current] = 1;
            run.evacuatedMembers.push_back(current);
            for (const uint32_t child : nodes[current].m_data.m_children)
                stack.push_back(child);
        }
    }
}

// 4b. Links out of the evacuated subtrees. The link pass ran while they were unreached, so
// it kept their links to nodes that stay unreached (system nodes are not evacuated); now
// that they are reached, those links are cleared as for any reached node.
void s_clearLinksOutOfEvacuated(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    for (const uint32_t node : run.evacuatedMembers) {
        const uint32_t target = nodes[node].m_data.m_linkTo;
        if (!run.isLive(target) || run.reached[target])
            continue;
        nodes[node].m_data.m_linkTo = kNoNodeIndex;
        run.repair(node);
        ++run.report.linksCleared;
    }
}

// 4c. A graph alias without a link becomes a context where it stands in a graph. This
// comes once every parent is final: an alias the evacuation moved may stand in a graph
// only now, and deciding it earlier would leave it for the next check to find.
void s_contextualizeLinklessAliases(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    for (uint32_t node = 0; node < nodes.size(); ++node) {
        KolvaOutlineNodeData& data = nodes[node].m_data;
        if (!nodes[node].m_alive || data.m_kind != KolvaNodeKind::GraphAlias || data.m_linkTo != kNoNodeIndex
            || !s_liesInGraph(run, node))
            continue;
        data.m_kind = KolvaNodeKind::GraphContext;
        run.repair(node);
        ++run.report.aliasesContextualized;
    }
}

// 5. Link sources, rebuilt from the links (they are not stored).
void s_rebuildLinkSources(KolvaIntegrityRun& run)
{
    auto& nodes = run.nodes;
    std::unordered_map<uint32_t, std::vector<uint32_t>> sourcesOf;
    for (uint32_t node = 0; node < nodes.size(); ++node) {
        if (!nodes[node].m_alive)
            continue;
        const uint32_t target = nodes[node].m_data.m_linkTo;
        if (run.isLive(target))
            sourcesOf[target].push_back(node);
    }
    static const std::vector<uint32_t> kNone;
    std::vector<uint32_t> current;
    for (uint32_t node = 0; node < nodes.size(); ++node) {
        if (!nodes[node].m_alive)
            continue;
        const auto built = sourcesOf.find(node);
        const std::vector<uint32_t>& expected = built == sourcesOf.end() ? kNone : built->second;
        current = nodes[node].m_data.m_linkedFrom;
        std::sort(current.begin(), current.end());
        current.erase(std::unique(current.begin(), current.end()), current.end());
        if (current == expected)
            continue;
        nodes[node].m_data.m_linkedFrom = expected;
        ++run.report.linkSourcesRebuilt;
    }
}

} // namespace

KolvaIntegrityReport KolvaOutlineState::checkIntegrity()
{
    auto bulk = m_persistence->beginBulk();
    KolvaIntegrityRun run{*this, m_nodes, {}, {}, {}, {}, {}, {}, {}, false, {}};
    run.appendNode = [this](const KolvaOutlineNode& node) { return _appendNode(node); };
    {
        std::unique_lock lock(m_lock);
        // The repairs may reach any slot, and the check reads every one anyway: all are saved
        // first, so that a repair whose bulk fails leaves the outline as the vault holds it.
        for (uint32_t index = 0; index < m_nodes.size(); ++index)
            _saveSlot(index);
        s_repairChildLists(run);
        s_walkFromRoot(run);
        s_reattachFixedNodes(run);
        s_repairLinks(run);
        s_evacuateUnreachable(run);
        s_clearLinksOutOfEvacuated(run);
        s_contextualizeLinklessAliases(run);
        s_rebuildLinkSources(run);

        // 6. Figures and rows of what changed.
        if (run.changed) {
            m_metrics.ensureRecords(m_nodes.size());
            m_metrics.buildAllMetrics();
            recomputeFamilyRoots(true);
            for (const uint32_t node : run.repaired)
                markDirty(node);
            for (const uint32_t node : run.reattached)
                updateWritingMetrics(node);
            for (const uint32_t node : run.evacuated)
                updateWritingMetrics(node);
        }
    }
    bulk.commit();
    return run.report;
}
