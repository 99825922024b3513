// The virtual AI memo tree: lazy rebuild per revision and pre-order listing.
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

namespace {

namespace Kind = KolvaNodeKind;

// One memo found in the walk, before the attributes are known.
struct FoundMemo {
    // Index of the memo node in the outline's node store.
    uint32_t node = kNoNodeIndex;
    // Nearest non-memo ancestor, or the revision itself. A memo nested in another memo inherits
    // its parent's anchor.
    uint32_t anchor = kNoNodeIndex;
    // Nearest non-memo ancestor whose m_linkTo is set, or kNoNodeIndex when there is none.
    uint32_t gate = kNoNodeIndex;
    GUID nodeId;
    std::vector<size_t> children; // positions in the found list
};

// error is non-empty exactly when the walk failed. topLevel holds the found positions of memos
// with no memo above them.
struct Walk {
    std::string error;
    std::vector<FoundMemo> found;
    std::vector<size_t> topLevel;
};

uint32_t s_firstLiveChildOfKind(const KolvaOutlineState::NodeStore& nodes, uint32_t parent, uint32_t kind)
{
    // Child indices outside the store and dead nodes are skipped, and the first match in child
    // order wins.
    for (uint32_t child : nodes[parent].m_data.m_children) {
        if (child < nodes.size() && nodes[child].m_alive && nodes[child].m_data.m_kind == kind)
            return child;
    }
    return kNoNodeIndex;
}

// Runs under the outline's shared lock: copies the memos of the revision and their places.
Walk s_walkRevision(const KolvaOutlineState::NodeStore& nodes, uint32_t revision)
{
    Walk walk;
    if (revision == kNoNodeIndex || revision >= nodes.size() || !nodes[revision].m_alive) {
        walk.error = "AIメモ仮想ツリーの対象リビジョンが見つかりません。";
        return walk;
    }
    if (nodes[revision].m_data.m_kind != Kind::Revision) {
        walk.error = "AIメモ仮想ツリーの対象がリビジョンではありません。";
        return walk;
    }
    const uint32_t root = s_firstLiveChildOfKind(nodes, revision, Kind::VirtualAgentRoot);
    // Both the virtual root and its memo folder must exist, but the walk below starts from the
    // revision itself.
    if (root == kNoNodeIndex || s_firstLiveChildOfKind(nodes, root, Kind::VirtualAgentMemoFolder) == kNoNodeIndex) {
        walk.error = "AIメモ仮想ツリーのフォルダーが見つかりません。";
        return walk;
    }
    constexpr size_t kNoMemo = ~size_t{0};
    struct Item {
        uint32_t node;
        uint32_t anchor;
        size_t parentMemo;
        uint32_t gate;
    };
    std::vector<Item> stack;
    // Children are pushed in reverse so the first child is popped first, giving pre-order.
    // Children [A, B] are pushed as B then A, and A comes off the stack first.
    const auto pushChildren = [&](uint32_t parent, uint32_t anchor, size_t parentMemo, uint32_t gate) {
        const std::vector<uint32_t>& children = nodes[parent].m_data.m_children;
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, anchor, parentMemo, gate});
    };
    // Nodes directly under the revision get the revision as their anchor, no parent memo and no
    // gate.
    pushChildren(revision, revision, kNoMemo, kNoNodeIndex);
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.node >= nodes.size() || !nodes[item.node].m_alive)
            continue;
        const KolvaOutlineNodeData& data = nodes[item.node].m_data;
        if (data.m_kind == Kind::Note)
            continue; // author notes and what they hold are never AI memos
        if (data.m_kind == Kind::AgentsNote || data.m_kind == Kind::AgentsTask || data.m_kind == Kind::AgentsOrder) {
            // A memo is appended before any of its descendants are visited, so a parent's position
            // is always lower than its children's.
            const size_t position = walk.found.size();
            walk.found.push_back({item.node, item.anchor, item.gate, data.m_nodeId, {}});
            if (item.parentMemo == kNoMemo)
                walk.topLevel.push_back(position);
            else
                walk.found[item.parentMemo].children.push_back(position);
            // A memo's children keep the memo's anchor and gate, but take the memo as their
            // parent.
            pushChildren(item.node, item.anchor, position, item.gate);
            continue;
        }
        // A non-memo node becomes the anchor of everything below it, and becomes the gate too when
        // it links elsewhere. It passes parentMemo through, so a memo under a plain folder under a
        // memo is still that memo's child.
        pushChildren(item.node, item.node, item.parentMemo, data.m_linkTo != kNoNodeIndex ? item.node : item.gate);
    }
    return walk;
}

void s_appendSubtree(const std::vector<KolvaAgent2VirtualAgentMemoTree::Entry>& entries, uint64_t position,
                     std::vector<uint64_t>& out)
{
    // Pre-order: the entry comes first, then each child subtree in the order of childEntries.
    out.push_back(position);
    for (uint64_t child : entries[position].childEntries)
        s_appendSubtree(entries, child, out);
}

} // namespace

KolvaAgent2VirtualAgentMemoTree::KolvaAgent2VirtualAgentMemoTree(KolvaWorkspaceSession* session) : m_session(session)
{
    // Throws before registering, so a failed construction leaves no observer behind.
    if (session == nullptr)
        throw std::invalid_argument("AIメモ仮想ツリーのsessionが指定されていません。");
    session->addOutlineObserver(this);
}

KolvaAgent2VirtualAgentMemoTree::~KolvaAgent2VirtualAgentMemoTree()
{
    // Unregisters the observer registered in the constructor, so the session must outlive the
    // tree.
    m_session->removeOutlineObserver(this);
}

void KolvaAgent2VirtualAgentMemoTree::onOutlineChanged(uint32_t)
{
    // Marks the tree stale only; the rebuild waits for the next ensureBuilt.
    m_dirty = true;
}

void KolvaAgent2VirtualAgentMemoTree::setTargetRevision(uint32_t revision)
{
    // exchange returns the previous target, so setting the same revision again keeps a built tree.
    if (m_targetRevision.exchange(revision) != revision)
        m_dirty = true;
}

struct KolvaAgent2VirtualAgentMemoTree::Built {
    // Starts as failed, so every early return from _build reports failure unless the end is
    // reached.
    bool failed = true;
    std::string lastError;
    std::vector<Entry> entries;
    std::vector<uint64_t> roots;
    std::unordered_map<GUID, uint64_t> entryIndex;
};

void KolvaAgent2VirtualAgentMemoTree::ensureBuilt(uint32_t revision)
{
    {
        std::lock_guard lock(m_mutex);
        // Fast path: the tree is clean and was built successfully for this revision.
        if (!m_dirty.load() && m_builtRevision == revision)
            return;
        // Cleared before the walk: a change that arrives during it marks the tree stale again.
        m_dirty = false;
        // Until installation, readers see an empty failed tree rather than a half-built one.
        m_builtRevision = kNoNodeIndex;
        m_entries.clear();
        m_roots.clear();
        m_entryIndex.clear();
        m_failed = true;
        m_lastError.clear();
    }
    ++m_rebuildCount;
    // Runs without m_mutex held, so the outline and vault locks are never taken while holding it.
    Built built = _build(revision); // may throw: the tree stays failed and unbuilt
    std::lock_guard lock(m_mutex);
    m_failed = built.failed;
    m_lastError = std::move(built.lastError);
    m_entries = std::move(built.entries);
    m_roots = std::move(built.roots);
    m_entryIndex = std::move(built.entryIndex);
    // Only a success records the revision. After a failure, the next call for a real revision
    // rebuilds even if m_dirty is still false.
    m_builtRevision = built.failed ? kNoNodeIndex : revision;
}

KolvaAgent2VirtualAgentMemoTree::Built KolvaAgent2VirtualAgentMemoTree::_build(uint32_t revision) const
{
    Built built;
    const KolvaOutlineState* outline = m_session->outlineState();
    if (outline == nullptr) {
        built.lastError = "AIメモ仮想ツリーの対象リビジョンが見つかりません。";
        return built;
    }
    // The walk copies indices and identifiers only, so nothing from the store is used after
    // readNodes returns.
    Walk walk = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) { return s_walkRevision(nodes, revision); });
    if (!walk.error.empty()) {
        built.lastError = walk.error;
        return built;
    }

    // The outline lock is released: now the vault (persistence lock) may be asked.
    std::vector<uint32_t> indices;
    // Every memo found is included, even those later dropped as hidden, since status is known only
    // from the attributes.
    indices.reserve(walk.found.size());
    for (const FoundMemo& memo : walk.found)
        indices.push_back(memo.node);
    std::unordered_map<GUID, KolvaAgentMemoAttribute> attributes;
    if (!indices.empty()) {
        for (KolvaAgentMemoAttribute& attribute : m_session->loadAgentMemoAttributes(indices))
            attributes.emplace(attribute.nodeId, std::move(attribute));
    }

    // The generic lambda receives itself as self, because a lambda cannot name itself for
    // recursion.
    const auto collect = [&](auto&& self, size_t found, uint64_t parentEntry) -> void {
        const FoundMemo& memo = walk.found[found];
        Entry entry;
        entry.nodeIndex = memo.node;
        entry.anchorIndex = memo.anchor;
        entry.gateIndex = memo.gate;
        entry.parentEntry = parentEntry;
        if (auto it = attributes.find(memo.nodeId); it != attributes.end()) {
            // A stored empty status counts as "active". A memo with no attribute record keeps
            // Entry's default status and time.
            entry.status = it->second.status.empty() ? "active" : it->second.status;
            entry.statusUpdatedAt = it->second.updatedAt;
        }
        if (entry.status == "hiddenFromAi")
            return; // and nothing below it
        // Entries are appended in pre-order, so parentEntry always refers to an entry already in
        // the list. It is indexed rather than held by reference, so growth of the list cannot
        // invalidate it.
        const uint64_t position = built.entries.size();
        built.entries.push_back(std::move(entry));
        built.entryIndex[memo.nodeId] = position;
        if (parentEntry == kNoEntry)
            built.roots.push_back(position);
        else
            built.entries[parentEntry].childEntries.push_back(position);
        for (size_t child : memo.children)
            self(self, child, position);
    };
    for (size_t top : walk.topLevel)
        collect(collect, top, kNoEntry);
    built.failed = false;
    return built;
}

std::vector<uint64_t> s_collectMemoEntriesInOrder(const KolvaAgent2VirtualAgentMemoTree::View& view)
{
    std::vector<uint64_t> order;
    // A view without entries or roots yields an empty order rather than failing.
    if (view.entries == nullptr || view.roots == nullptr)
        return order;
    order.reserve(view.entries->size());
    // Roots [0, 3], where entry 0 has children [1, 2], give the order 0, 1, 2, 3.
    for (uint64_t root : *view.roots)
        s_appendSubtree(*view.entries, root, order);
    return order;
}
