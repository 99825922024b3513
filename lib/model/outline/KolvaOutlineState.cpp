// The outline's node store: lookups, the initial tree, dirty marks and family roots, and the
// posting and contest operations handed to their collaborators.
#include "model/outline/KolvaOutlineState.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineNodeRows.h"
#include "model/outline/KolvaPostingOverview.h"
#include "model/ports/IKolvaOutlineStore.h"
#include "model/ports/IKolvaPersistence.h"
#include "platform/KolvaTime.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace {

// Reserved at creation, so the first 4096 appends of a new or restored vault do not move the
// store.
constexpr size_t kInitialCapacity = 4096;
constexpr size_t kCapacityStep = 4096;
// Spare-slot floor: when fewer than 100 free slots remain after an append, s_reserveNodeCapacity
// grows the store.
constexpr size_t kMinimumSpare = 100;

// The refusal for a slot whose m_alive flag is cleared. It goes through s_throwRuntimeError, while
// s_throwOutOfRange throws std::out_of_range, so a caller can tell a deleted node from a bad index
// by the exception type.
[[noreturn]] void s_throwDeleted()
{
    s_throwRuntimeError("node has been deleted.");
}

[[noreturn]] void s_throwOutOfRange()
{
    throw std::out_of_range("node index is out of range.");
}

// One row of the fixed tree. parent is a slot index into the same table (kNoNodeIndex for the top
// row). That works because rows are appended in table order, so each row's slot equals its
// position: "root" is slot 0, the novel root is slot 1, and so on.
struct InitialNode {
    const char* name;
    uint32_t kind;
    GUID nodeId;
    uint32_t parent;
    bool expanded;
};

// The fixed tree of a new vault, in slot order. Child positions are relied on: the
// shared dictionary must stay the first child of the novel root.
const InitialNode kInitialTree[] = {
    {"root", KolvaNodeKind::InvisibleRoot, KolvaFixedNodeId::Root, kNoNodeIndex, true},
    {"小説", KolvaNodeKind::NovelRoot, KolvaFixedNodeId::NovelRoot, 0, true},
    {"共通辞書", KolvaNodeKind::Dictionary, KolvaFixedNodeId::SharedDictionary, 1, false},
    {"ユニバース管理", KolvaNodeKind::UniverseRoot, KolvaFixedNodeId::UniverseRoot, 1, false},
    {"作品管理", KolvaNodeKind::WorksRoot, KolvaFixedNodeId::WorksRoot, 1, false},
    {"投稿サイト管理", KolvaNodeKind::PostingSiteRoot, KolvaFixedNodeId::PostingSiteRoot, 1, false},
    {"公募管理", KolvaNodeKind::KoboRoot, KolvaFixedNodeId::KoboRoot, 1, false},
    {"汎用アウトライン", KolvaNodeKind::GenericRoot, KolvaFixedNodeId::GenericRoot, 0, false},
    {"ゴミ箱", KolvaNodeKind::Trash, KolvaFixedNodeId::Trash, 0, false},
};

} // namespace

// ---- Creation ----

std::unique_ptr<KolvaOutlineState> KolvaOutlineState::create(IKolvaOutlineStore* vault, IKolvaPersistence* persistence,
                                                              IKolvaOutlineOperator* outlineOperator)
{
    // Only persistence is required. vault may be null: then nothing is restored, and
    // buildInitialTree skips storing rows.
    if (!persistence)
        throw std::logic_error("引数の省略はできません。");
    std::unique_ptr<KolvaOutlineState> state(new KolvaOutlineState());
    state->m_vault = vault;
    state->m_persistence = persistence;
    state->m_outlineOperator = outlineOperator;
    state->m_metrics.readRevision();
    // Later growth goes through s_reserveNodeCapacity on each append.
    state->m_nodes.reserve(kInitialCapacity);
    // A vault that already holds node rows is restored from them; the store of a vault
    // without rows starts as the fixed tree.
    if (vault && vault->hasNodes())
        state->_restoreStructures();
    else
        state->buildInitialTree();
    return state;
}

KolvaOutlineState::~KolvaOutlineState()
{
    // Nothing may escape here: a destructor is noexcept by default, so an escaping exception would
    // end the program.
    try {
        m_metrics.saveCache();
    } catch (...) {
        // A cache that cannot be written is rebuilt at the next open: the marker stays.
    }
}

// A store past a few tens of thousands of slots grows by an eighth of itself instead of the
// fixed step: with the step alone an import of millions of nodes moved the whole store every
// 4096 appends, which made it quadratic.
void KolvaOutlineState::s_reserveNodeCapacity(NodeStore& nodes)
{
    // Worked case: capacity 4096 with size 4000 leaves 96 spare, which is below 100, so the store
    // grows to 4096 + max(4096, 512) = 8192. At capacity 65536 the step is max(4096, 8192), giving
    // 73728. After any append at least kMinimumSpare slots stay free, so push_back in _appendNode
    // never has to grow the store itself.
    if (nodes.capacity() - nodes.size() < kMinimumSpare)
        nodes.reserve(nodes.capacity() + std::max(kCapacityStep, nodes.capacity() / 8));
}

// Order matters. The cache session is begun first. The slots are appended under the exclusive
// lock. Family roots are assigned after that lock is released, because recomputeFamilyRoots takes
// m_lock itself. The rows are then stored, and the metrics are built last.
void KolvaOutlineState::buildInitialTree()
{
    m_metrics.beginCacheSession();
    {
        std::unique_lock lock(m_lock);
        // Only an empty store may take the fixed tree. The table's parent indices assume slot 0 is
        // its first row, so a second call, or a call after a restore, is refused.
        if (!m_nodes.empty())
            throw std::logic_error("bad structure.");
        for (const InitialNode& initial : kInitialTree) {
            const KolvaOutlineNode node(
                KolvaOutlineNodeData(KolvaNodeType::System, initial.kind, initial.nodeId, initial.expanded, initial.name));
            const uint32_t index = _appendNode(node);
            // Each parent row lies earlier in the table and is already appended, so _linkChild
            // finds it live. Children land in table order, which keeps the shared dictionary first
            // under the novel root.
            if (initial.parent != kNoNodeIndex)
                _linkChild(initial.parent, index);
        }
    }
    // The rows of a new vault are written whole, so the assignments need no storing.
    recomputeFamilyRoots(false);
    if (m_vault) {
        // A shared lock is enough, since storing only reads the slots.
        std::shared_lock lock(m_lock);
        KolvaOutlineNodeRows::storeAll(*m_vault, m_nodes);
    }
    m_metrics.buildAllMetrics();
}

// ---- Lookups ----

uint32_t KolvaOutlineState::nodeCount() const
{
    // Counts every slot, deleted ones included, because deletion is a flag on the slot.
    std::shared_lock lock(m_lock);
    return static_cast<uint32_t>(m_nodes.size());
}

uint32_t KolvaOutlineState::indexOf(const GUID& nodeId) const
{
    std::shared_lock lock(m_lock);
    // The map is not checked against m_alive, so the index of a deleted node is still returned.
    // Callers that need a live node use getNode or _liveIndexOf.
    const auto it = m_nodeIndexById.find(nodeId);
    return it == m_nodeIndexById.end() ? kNoNodeIndex : it->second;
}

KolvaOutlineNode KolvaOutlineState::getNode(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("invalid node index");
    if (!m_nodes[index].m_alive)
        s_throwDeleted();
    return KolvaOutlineNode(m_nodes[index].m_data);
}

uint32_t KolvaOutlineState::childCount(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("invalid node index");
    if (!m_nodes[index].m_alive)
        s_throwDeleted();
    return static_cast<uint32_t>(m_nodes[index].m_data.m_children.size());
}

// Unlike isDescendantOf, an out-of-range index throws rather than answering false. A deleted slot
// answers false.
bool KolvaOutlineState::isAlive(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        s_throwOutOfRange();
    return m_nodes[index].m_alive != 0;
}

KolvaOutlineNode KolvaOutlineState::_fixedNode(const GUID& nodeId) const
{
    // A missing fixed node answers as a lookup of no node does.
    return getNode(indexOf(nodeId));
}

KolvaOutlineNode KolvaOutlineState::novelRootNode() const { return _fixedNode(KolvaFixedNodeId::NovelRoot); }
KolvaOutlineNode KolvaOutlineState::worksRootNode() const { return _fixedNode(KolvaFixedNodeId::WorksRoot); }
KolvaOutlineNode KolvaOutlineState::universeRootNode() const { return _fixedNode(KolvaFixedNodeId::UniverseRoot); }
KolvaOutlineNode KolvaOutlineState::genericRootNode() const { return _fixedNode(KolvaFixedNodeId::GenericRoot); }
KolvaOutlineNode KolvaOutlineState::trashNode() const { return _fixedNode(KolvaFixedNodeId::Trash); }

// The caller holds m_lock. The walk starts at index itself, so a matching node is its own answer.
// Each step is checked for range and liveness before match runs. The step count is checked after a
// failed match: in a 9-slot store, the tenth step without a match is refused as a loop.
template <class Match>
uint32_t KolvaOutlineState::_findAncestor(uint32_t index, Match match) const
{
    // A walk longer than the store means a parent loop; it must not hang a reader.
    size_t steps = 0;
    for (uint32_t current = index; current != kNoNodeIndex; current = m_nodes[current].m_data.m_parent) {
        if (current >= m_nodes.size())
            throw std::out_of_range("ancestor index is out of range.");
        if (!m_nodes[current].m_alive)
            s_throwRuntimeError("ancestor node has been deleted.");
        if (match(m_nodes[current].m_data))
            return current;
        if (++steps > m_nodes.size())
            s_throwRuntimeError("bad structure.");
    }
    return kNoNodeIndex;
}

// Includes index itself: asked for Works on a Works node, it answers that node.
uint32_t KolvaOutlineState::findAncestorOfKind(uint32_t index, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    return _findAncestor(index, [kind](const KolvaOutlineNodeData& d) { return d.m_kind == kind; });
}

uint32_t KolvaOutlineState::findAncestorById(uint32_t index, const GUID& nodeId) const
{
    std::shared_lock lock(m_lock);
    return _findAncestor(index, [&nodeId](const KolvaOutlineNodeData& d) { return d.m_nodeId == nodeId; });
}

uint32_t KolvaOutlineState::worksOf(uint32_t index) const
{
    return findAncestorOfKind(index, KolvaNodeKind::Works);
}

// Strict: a node is not its own descendant. A bad or deleted start answers false instead of
// throwing. The walk compares m_data.m_index, which _appendNode sets to the slot index. It also
// ends with false at the first parent that is deleted or out of range.
bool KolvaOutlineState::isDescendantOf(uint32_t index, uint32_t ancestorIndex) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size() || index == ancestorIndex || !m_nodes[index].m_alive)
        return false;
    size_t steps = 0;
    uint32_t current = m_nodes[index].m_data.m_parent;
    while (current != kNoNodeIndex && current < m_nodes.size() && m_nodes[current].m_alive) {
        if (m_nodes[current].m_data.m_index == ancestorIndex)
            return true;
        if (++steps > m_nodes.size())
            return false;
        current = m_nodes[current].m_data.m_parent;
    }
    return false;
}

// Follows m_linkTo hops to the last node of the chain. With A→B→C and C unlinked, the answer is C.
// A node with no link of its own answers kNoNodeIndex, and so does any chain that passes a deleted
// or out-of-range node.
uint32_t KolvaOutlineState::resolveLink(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        s_throwOutOfRange();
    if (!m_nodes[index].m_alive)
        s_throwDeleted();
    uint32_t current = m_nodes[index].m_data.m_linkTo;
    // A link cycle (which only a damaged vault holds) ends the walk with no answer.
    for (size_t steps = 0; current != kNoNodeIndex && steps <= m_nodes.size(); ++steps) {
        if (current >= m_nodes.size() || !m_nodes[current].m_alive)
            return kNoNodeIndex;
        const uint32_t next = m_nodes[current].m_data.m_linkTo;
        if (next == kNoNodeIndex)
            return current;
        current = next;
    }
    return kNoNodeIndex;
}

// One step down a fixed sub-structure: the parent must be a live node of parentKind with
// at least minChildren children; the child at position (with kFirstOfKind: the first child
// of childKind, each child on the way in range and alive) is checked in range, alive and of
// childKind, unless childKind is kUncheckedKind. The texts are those of the calling lookup.
struct KolvaOutlineState::FixedChildStep {
    // Sentinels at the largest size_t and uint32_t values; position and childKind compare against
    // them.
    static constexpr size_t kFirstOfKind = static_cast<size_t>(-1);
    static constexpr uint32_t kUncheckedKind = static_cast<uint32_t>(-1);

    uint32_t parentKind;
    const char* wrongParentKind;
    // For a positional step, the child count required before children[position] is read. With
    // kFirstOfKind it is not consulted.
    size_t minChildren;
    const char* missingChild;
    size_t position;
    uint32_t childKind;
    const char* wrongChildKind;
};

// The caller holds m_lock. Example from ledgerRootOfSetting: the parent must be a live Setting
// with at least 2 children, and its child at position 1 must be a live LedgerRoot. Each failure
// gets the message the step carries.
uint32_t KolvaOutlineState::_fixedChild(uint32_t parent, const FixedChildStep& step) const
{
    if (parent >= m_nodes.size())
        s_throwOutOfRange();
    const NodeSlot& slot = m_nodes[parent];
    if (!slot.m_alive)
        s_throwDeleted();
    if (slot.m_data.m_kind != step.parentKind)
        s_throwRuntimeError(step.wrongParentKind);
    const auto& children = slot.m_data.m_children;
    if (step.position == FixedChildStep::kFirstOfKind) {
        for (const uint32_t child : children) {
            if (child >= m_nodes.size())
                s_throwOutOfRange();
            if (!m_nodes[child].m_alive)
                s_throwDeleted();
            if (m_nodes[child].m_data.m_kind == step.childKind)
                return child;
        }
        // Also reached when the parent has no children at all, so publishedRootOf refuses a
        // childless works with its missing-child text.
        s_throwRuntimeError(step.missingChild);
    }
    // The assert checks the step table only, in debug builds. The check below is the one applied
    // to the actual children.
    assert(step.position < step.minChildren && "the fixed child lies within the required children");
    if (children.size() < step.minChildren)
        s_throwRuntimeError(step.missingChild);
    const uint32_t child = children[step.position];
    // The child index is returned as stored; the range, live and kind checks below apply only when
    // a kind is asked for.
    if (step.childKind == FixedChildStep::kUncheckedKind)
        return child;
    if (child >= m_nodes.size())
        s_throwOutOfRange();
    if (!m_nodes[child].m_alive)
        s_throwDeleted();
    if (m_nodes[child].m_data.m_kind != step.childKind)
        s_throwRuntimeError(step.wrongChildKind);
    return child;
}

uint32_t KolvaOutlineState::ledgerRootOfSetting(uint32_t settingIndex) const
{
    std::shared_lock lock(m_lock);
    return _fixedChild(settingIndex, {KolvaNodeKind::Setting, "not setting node.", 2, "invalid structure.", 1,
                                      KolvaNodeKind::LedgerRoot, "not setting node."});
}

// The nearest Revision at or above index. Its child at position 1 is returned without a kind
// check; outside any revision the answer is kNoNodeIndex.
uint32_t KolvaOutlineState::manuscriptsRootOf(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    const uint32_t revision = findAncestorOfKind(index, KolvaNodeKind::Revision);
    if (revision == kNoNodeIndex)
        return kNoNodeIndex;
    return _fixedChild(revision, {KolvaNodeKind::Revision, "not revison node.", 2, "bad structure.", 1,
                                  FixedChildStep::kUncheckedKind, nullptr});
}

// Two steps: the revision's child 0 must be a Setting, and that Setting's child 0 is returned
// unchecked. dictionaryNodes expects the same node to be a LinkedUniverseRoot.
uint32_t KolvaOutlineState::linkedUniverseRootOf(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    const uint32_t revision = findAncestorOfKind(index, KolvaNodeKind::Revision);
    if (revision == kNoNodeIndex)
        return kNoNodeIndex;
    const uint32_t setting = _fixedChild(revision, {KolvaNodeKind::Revision, "not revison node.", 2, "bad structure.", 0,
                                                    KolvaNodeKind::Setting, "not linked universe root node."});
    return _fixedChild(setting, {KolvaNodeKind::Setting, "not linked universe root node.", 1, "bad structure.", 0,
                                 FixedChildStep::kUncheckedKind, nullptr});
}

// A universe keeps its dictionary at child 0 (see dictionaryNodes), its Setting at child 1, and
// the Setting's LedgerRoot at child 1.
uint32_t KolvaOutlineState::ledgerRootOfUniverse(uint32_t universeIndex) const
{
    std::shared_lock lock(m_lock);
    const uint32_t setting = _fixedChild(universeIndex, {KolvaNodeKind::Universe, "not universe entity node.", 2,
                                                         "bad structure.", 1, KolvaNodeKind::Setting, "invalid kind."});
    // How many categories the ledger holds says nothing about its place: a user may
    // remove all of them, and the ledger is still the universe's ledger.
    return _fixedChild(setting, {KolvaNodeKind::Setting, "invalid kind.", 2, "bad structure.", 1,
                                 KolvaNodeKind::LedgerRoot, "not ledger root entity node."});
}

// A works keeps its dictionary at child 0, so the Draft is child 1.
uint32_t KolvaOutlineState::draftOf(uint32_t worksIndex) const
{
    std::shared_lock lock(m_lock);
    return _fixedChild(worksIndex, {KolvaNodeKind::Works, "not works entity entity node.", 2, "bad structure.", 1,
                                    KolvaNodeKind::Draft, "invalid kind."});
}

// Unlike the positional steps, the Published node may sit at any position among the works'
// children; the first of that kind wins.
uint32_t KolvaOutlineState::publishedRootOf(uint32_t worksIndex) const
{
    std::shared_lock lock(m_lock);
    return _fixedChild(worksIndex, {KolvaNodeKind::Works, "not works entity node.", 0, "公開原稿ノードが見つかりません。",
                                    FixedChildStep::kFirstOfKind, KolvaNodeKind::Published, nullptr});
}

// Depth-first in child order. A Manuscript ends its branch, so its own children are not listed.
// Example: a root with children [F[m1, m2], m3] gives m1, m2, m3. A Manuscript start answers
// itself alone; any other start kind is refused.
std::vector<uint32_t> KolvaOutlineState::listManuscripts(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("invalid node index");
    const NodeSlot& start = m_nodes[index];
    if (!start.m_alive)
        s_throwDeleted();
    const uint32_t kind = start.m_data.m_kind;
    if (kind == KolvaNodeKind::Manuscript)
        return {index};
    if (kind != KolvaNodeKind::ManuscriptsRoot && kind != KolvaNodeKind::ManuscriptsFolder)
        s_throwRuntimeError("原稿ノード列挙は原稿ルート、原稿フォルダ、原稿ノードでのみ使用できます。");

    std::vector<uint32_t> manuscripts;
    // Children are pushed in reverse so the first child pops first. The start node itself is not
    // counted in visited.
    std::vector<uint32_t> stack(start.m_data.m_children.rbegin(), start.m_data.m_children.rend());
    size_t visited = 0;
    while (!stack.empty()) {
        const uint32_t current = stack.back();
        stack.pop_back();
        if (current >= m_nodes.size())
            throw std::out_of_range("invalid node index");
        if (!m_nodes[current].m_alive)
            s_throwDeleted();
        if (++visited > m_nodes.size())
            s_throwRuntimeError("bad structure.");
        const KolvaOutlineNodeData& data = m_nodes[current].m_data;
        if (data.m_kind == KolvaNodeKind::Manuscript) {
            manuscripts.push_back(current);
            continue;
        }
        stack.insert(stack.end(), data.m_children.rbegin(), data.m_children.rend());
    }
    return manuscripts;
}

// The caller holds m_lock and passes an index in range. The answer is kNoNodeIndex when there is
// no child, or when the first child is out of range or deleted.
uint32_t KolvaOutlineState::_firstChildIfLive(uint32_t index) const
{
    const auto& children = m_nodes[index].m_data.m_children;
    if (children.empty())
        return kNoNodeIndex;
    const uint32_t first = children.front();
    if (first >= m_nodes.size() || !m_nodes[first].m_alive)
        return kNoNodeIndex;
    return first;
}

// Results in order: the work dictionary (child 0 of the enclosing works); one universe dictionary
// per linked universe of the enclosing revision, in link order; the dictionary of the enclosing
// universe; and the shared dictionary (child 0 of the novel root). Any broken step throws rather
// than returning a partial set.
KolvaDictionaryNodes KolvaOutlineState::dictionaryNodes(uint32_t index) const
{
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("index is out of range.");
    if (!m_nodes[index].m_alive)
        s_throwDeleted();

    KolvaDictionaryNodes result;
    // All three lookups include index itself, so asking on a Works node yields that work's own
    // dictionary.
    const uint32_t works = findAncestorOfKind(index, KolvaNodeKind::Works);
    const uint32_t revision = findAncestorOfKind(index, KolvaNodeKind::Revision);
    const uint32_t universe = findAncestorOfKind(index, KolvaNodeKind::Universe);
    auto isLive = [this](uint32_t i) { return i < m_nodes.size() && m_nodes[i].m_alive; };
    auto kindOf = [this](uint32_t i) { return m_nodes[i].m_data.m_kind; };
    // The first child of a universe must be its dictionary.
    auto universeDictionary = [&](uint32_t universeIndex) {
        const uint32_t dictionary = _firstChildIfLive(universeIndex);
        if (dictionary == kNoNodeIndex)
            s_throwRuntimeError("universe dictionary node is missing.");
        if (kindOf(dictionary) != KolvaNodeKind::Dictionary)
            s_throwRuntimeError("universe dictionary node is invalid.");
        return dictionary;
    };

    if (works != kNoNodeIndex) {
        if (!isLive(works))
            s_throwRuntimeError("work entity node is invalid.");
        const uint32_t dictionary = _firstChildIfLive(works);
        if (dictionary == kNoNodeIndex)
            s_throwRuntimeError("work dictionary node is missing.");
        if (kindOf(dictionary) != KolvaNodeKind::Dictionary)
            s_throwRuntimeError("work dictionary node is invalid.");
        result.workDictionaryIndex = dictionary;
    }

    if (revision != kNoNodeIndex) {
        if (!isLive(revision))
            s_throwRuntimeError("revision entity node is invalid.");
        const uint32_t setting = _firstChildIfLive(revision);
        if (setting == kNoNodeIndex)
            s_throwRuntimeError("setting node is missing.");
        if (kindOf(setting) != KolvaNodeKind::Setting)
            s_throwRuntimeError("setting node is invalid.");
        const uint32_t adopted = _firstChildIfLive(setting);
        if (adopted == kNoNodeIndex)
            s_throwRuntimeError("linked universe root node is missing.");
        if (kindOf(adopted) != KolvaNodeKind::LinkedUniverseRoot)
            s_throwRuntimeError("linked universe root node is invalid.");
        // Each child of the LinkedUniverseRoot is read through its direct m_linkTo, not a
        // resolveLink chain. A child with no link is skipped, but a link to anything other than a
        // live Universe is refused.
        for (const uint32_t linked : m_nodes[adopted].m_data.m_children) {
            if (!isLive(linked))
                s_throwRuntimeError("linked universe node is invalid.");
            const uint32_t target = m_nodes[linked].m_data.m_linkTo;
            if (target == kNoNodeIndex)
                continue;
            if (!isLive(target) || kindOf(target) != KolvaNodeKind::Universe)
                s_throwRuntimeError("linked universe target node is invalid.");
            result.universeDictionaryIndices.push_back(universeDictionary(target));
        }
    }

    if (universe != kNoNodeIndex) {
        if (!isLive(universe))
            s_throwRuntimeError("universe entity node is invalid.");
        result.universeDictionaryIndices.push_back(universeDictionary(universe));
    }

    // The shared dictionary is looked up by its fixed identifier, because the novel root's slot is
    // not assumed.
    const auto novel = m_nodeIndexById.find(KolvaFixedNodeId::NovelRoot);
    if (novel == m_nodeIndexById.end() || !isLive(novel->second))
        s_throwRuntimeError("novel root node is invalid.");
    const uint32_t shared = _firstChildIfLive(novel->second);
    if (shared == kNoNodeIndex)
        s_throwRuntimeError("shared dictionary node is missing.");
    if (kindOf(shared) != KolvaNodeKind::Dictionary)
        s_throwRuntimeError("shared dictionary node is invalid.");
    result.sharedDictionaryIndex = shared;
    return result;
}

// A copy of the whole store taken under the shared lock, which the caller can read after the lock
// is released while edits go on.
KolvaOutlineState::NodeStore KolvaOutlineState::snapshotNodes() const
{
    std::shared_lock lock(m_lock);
    return m_nodes;
}

// ---- Primitives ----

uint32_t KolvaOutlineState::_appendNode(const KolvaOutlineNode& node)
{
    // The caller holds the exclusive lock. The new slot is live, takes its own slot index as
    // m_index, and has no parent; linking is a separate _linkChild call.
    const auto index = static_cast<uint32_t>(m_nodes.size());
    NodeSlot slot;
    slot.m_alive = 1;
    slot.m_data = node.m_data;
    slot.m_data.m_index = index;
    slot.m_data.m_parent = kNoNodeIndex;
    m_nodes.push_back(std::move(slot));
    // An identifier already known keeps pointing to its first slot.
    m_nodeIndexById.emplace(node.m_data.m_nodeId, index);
    s_reserveNodeCapacity(m_nodes);
    return index;
}

// Moves child under parent. It is removed from its old parent's list (first occurrence only) and
// appended last under the new one, so relinking under the same parent moves it to the end. Every
// slot that changes goes through _saveSlot before it is edited.
void KolvaOutlineState::_linkChild(uint32_t parent, uint32_t child)
{
    // Only a direct self-link is caught here, and it is refused before the range check.
    if (parent == child)
        s_throwRuntimeError("invalid node index");
    if (parent >= m_nodes.size() || child >= m_nodes.size())
        throw std::out_of_range("invalid node index");
    if (!m_nodes[parent].m_alive || !m_nodes[child].m_alive)
        s_throwDeleted();
    const uint32_t oldParent = m_nodes[child].m_data.m_parent;
    _saveSlot(parent);
    _saveSlot(child);
    if (oldParent != kNoNodeIndex && oldParent < m_nodes.size()) {
        _saveSlot(oldParent);
        auto& siblings = m_nodes[oldParent].m_data.m_children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (*it == child) {
                siblings.erase(it);
                break;
            }
        }
    }
    m_nodes[parent].m_data.m_children.push_back(child);
    m_nodes[child].m_data.m_parent = parent;
}

// Pre-order, with index first and each node's children in their order. out is appended to, not
// cleared. The caller holds m_lock.
void KolvaOutlineState::_collectSubtree(uint32_t index, std::vector<uint32_t>& out) const
{
    std::vector<uint32_t> stack{index};
    size_t visited = 0;
    while (!stack.empty()) {
        const uint32_t current = stack.back();
        stack.pop_back();
        if (current >= m_nodes.size())
            s_throwOutOfRange();
        if (!m_nodes[current].m_alive)
            s_throwDeleted();
        // More nodes than slots means a child loop; it must not grow without end.
        if (++visited > m_nodes.size())
            s_throwRuntimeError("bad structure.");
        out.push_back(current);
        const auto& children = m_nodes[current].m_data.m_children;
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
}

// ---- Dirty set ----

void KolvaOutlineState::markDirty(uint32_t index)
{
    // Each index enters m_dirtyNodes at most once, in first-mark order: marks on 5, 2, 5 leave [5,
    // 2]. m_dirtyFlags grows lazily to index + 1.
    std::unique_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("dirty node index is out of range.");
    // An edit that marks a slot before it changes it needs no save of its own.
    _saveSlot(index);
    if (m_dirtyFlags.size() <= index)
        m_dirtyFlags.resize(static_cast<size_t>(index) + 1, 0);
    if (m_dirtyFlags[index])
        return;
    m_dirtyFlags[index] = 1;
    m_dirtyNodes.push_back(index);
}

std::vector<uint32_t> KolvaOutlineState::dirtyNodes() const
{
    std::shared_lock lock(m_lock);
    return m_dirtyNodes;
}

void KolvaOutlineState::clearDirtyNodes()
{
    // Only the listed flags are reset, and the flag vector keeps its size. The revision-changed
    // mark and the bulk record are dropped along with the set.
    std::unique_lock lock(m_lock);
    for (const uint32_t index : m_dirtyNodes)
        m_dirtyFlags[index] = 0;
    m_dirtyNodes.clear();
    m_metrics.clearRevisionChanged();
    _dropBulkRecord();
}

bool KolvaOutlineState::hasDirtyWork() const
{
    std::shared_lock lock(m_lock);
    // True with no dirty node at all when only the metrics revision changed.
    return !m_dirtyNodes.empty() || m_metrics.revisionChanged();
}

void KolvaOutlineState::flushDirtyNodes(bool cloneInsertPending)
{
    // Writes without clearing. The set stays as it is until clearDirtyNodes is called.
    std::shared_lock lock(m_lock);
    if (!m_dirtyNodes.empty())
        KolvaOutlineNodeRows::store(*m_vault, m_nodes, m_dirtyNodes, !cloneInsertPending);
    if (m_metrics.revisionChanged())
        m_vault->storeMetricsRevision(m_metrics.revision());
}

// ---- Family roots ----

void KolvaOutlineState::_assignFamilyRoots(uint32_t start, const GUID& family, const GUID& revision,
                                           std::vector<KolvaNodeFamilyRoot>* changed)
{
    struct Pending {
        uint32_t index;
        GUID family;
        GUID revision;
    };
    // An explicit stack instead of recursion, carrying the family and revision each node inherits.
    // A null family means a top node, which heads its own family.
    std::vector<Pending> stack{{start, family, revision}};
    size_t visited = 0;
    while (!stack.empty()) {
        const Pending pending = stack.back();
        stack.pop_back();
        if (pending.index >= m_nodes.size())
            s_throwOutOfRange();
        if (!m_nodes[pending.index].m_alive)
            s_throwDeleted();
        if (++visited > m_nodes.size())
            s_throwRuntimeError("bad structure.");
        KolvaOutlineNodeData& data = m_nodes[pending.index].m_data;
        // Works, universes, notebooks, the generic outline and the trash head their own
        // family, and so does a top node; a revision is the revision root of its subtree.
        const GUID nodeFamily = (s_isFamilyRootKind(data.m_kind) || pending.family.isNull()) ? data.m_nodeId : pending.family;
        const GUID nodeRevision = data.m_kind == KolvaNodeKind::Revision ? data.m_nodeId : pending.revision;
        // Only slots whose pair differs are saved and reported, so a rerun over an unchanged tree
        // reports nothing.
        if (data.m_familyRootNodeId != nodeFamily || data.m_revisionRootNodeId != nodeRevision) {
            _saveSlot(pending.index);
            data.m_familyRootNodeId = nodeFamily;
            data.m_revisionRootNodeId = nodeRevision;
            if (changed)
                changed->push_back({data.m_nodeId, nodeFamily, nodeRevision});
        }
        // Children are pushed in reverse so they are visited in order, which keeps changed in tree
        // order.
        for (auto it = data.m_children.rbegin(); it != data.m_children.rend(); ++it)
            stack.push_back({*it, nodeFamily, nodeRevision});
    }
}

// Every node of the subtree, whatever its kind, takes Trash as family and the given revision. No
// Revision or family-root kind inside resets them, unlike in _assignFamilyRoots.
void KolvaOutlineState::_assignTrashFamilyRoots(uint32_t index, const GUID& revision,
                                                std::vector<KolvaNodeFamilyRoot>* changed)
{
    std::vector<uint32_t> subtree;
    _collectSubtree(index, subtree);
    for (const uint32_t member : subtree) {
        KolvaOutlineNodeData& data = m_nodes[member].m_data;
        if (data.m_familyRootNodeId == KolvaFixedNodeId::Trash && data.m_revisionRootNodeId == revision)
            continue;
        _saveSlot(member);
        data.m_familyRootNodeId = KolvaFixedNodeId::Trash;
        data.m_revisionRootNodeId = revision;
        if (changed)
            changed->push_back({data.m_nodeId, KolvaFixedNodeId::Trash, revision});
    }
}

void KolvaOutlineState::recomputeFamilyRoots(bool persist)
{
    std::vector<KolvaNodeFamilyRoot> changed;
    {
        std::unique_lock lock(m_lock);
        // Every live slot without a parent starts a walk: the fixed root, and any node not linked
        // under it.
        for (uint32_t index = 0; index < m_nodes.size(); ++index) {
            const NodeSlot& slot = m_nodes[index];
            if (slot.m_alive && slot.m_data.m_parent == kNoNodeIndex)
                _assignFamilyRoots(index, GUID_NULL, GUID_NULL, persist ? &changed : nullptr);
        }
    }
    // With persist false nothing is collected, so nothing is stored.
    if (!persist || changed.empty())
        return;
    // Stored after the outline lock is released: persistence comes first in the lock order.
    auto bulk = m_persistence->beginBulk();
    m_persistence->storeNodeFamilyRoots(changed);
    bulk.commit();
}

// True when node is ancestor itself or lies below it. It is false for kNoNodeIndex, for a deleted
// or out-of-range node on the way, and for a node that names itself as parent. It works on any
// store passed in and takes no lock, stopping after size + 1 steps.
bool s_isAncestorOrSelf(const std::vector<KolvaOutlineState::NodeSlot>& nodes, uint32_t ancestor, uint32_t node)
{
    if (node == kNoNodeIndex)
        return false;
    uint32_t current = node;
    for (size_t steps = 0; steps <= nodes.size(); ++steps) {
        if (current >= nodes.size() || !nodes[current].m_alive)
            return false;
        if (current == ancestor)
            return true;
        const uint32_t parent = nodes[current].m_data.m_parent;
        if (parent == kNoNodeIndex || parent == current)
            return false;
        current = parent;
    }
    return false;
}

// ---- Live-node checks the posting and contest upkeep share ----

void KolvaOutlineState::_requireLiveIndex(uint32_t index) const
{
    // The texts match the contract of requireRecordPair: std::out_of_range for a bad index, a
    // runtime error for a deleted node.
    std::shared_lock lock(m_lock);
    if (index >= m_nodes.size())
        throw std::out_of_range("node index is out of range.");
    if (!m_nodes[index].m_alive)
        s_throwRuntimeError("node has been deleted.");
}

void KolvaOutlineState::_requireKind(uint32_t index, uint32_t kind, const char* message) const
{
    std::shared_lock lock(m_lock);
    // The live check runs first, so a bad index is refused with its own exception before the kind
    // message.
    _requireLiveIndex(index);
    if (m_nodes[index].m_data.m_kind != kind)
        s_throwRuntimeError(message);
}

bool KolvaOutlineState::_isLiveOfKind(uint32_t index, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    // Never throws: a bad, deleted or other-kind index simply answers false.
    return index < m_nodes.size() && m_nodes[index].m_alive && m_nodes[index].m_data.m_kind == kind;
}

uint32_t KolvaOutlineState::_liveIndexOf(const GUID& nodeId, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    // A null identifier answers none without a map lookup. A known identifier answers none when
    // its slot is deleted or of another kind.
    if (nodeId.isNull())
        return kNoNodeIndex;
    const auto it = m_nodeIndexById.find(nodeId);
    if (it == m_nodeIndexById.end() || !_isLiveOfKind(it->second, kind))
        return kNoNodeIndex;
    return it->second;
}

std::vector<uint32_t> KolvaOutlineState::_liveChildrenOfKind(uint32_t parent, uint32_t kind) const
{
    std::shared_lock lock(m_lock);
    std::vector<uint32_t> found;
    // A bad or deleted parent gives an empty list. Children keep their order, and any that are
    // deleted or of another kind are skipped.
    if (parent >= m_nodes.size() || !m_nodes[parent].m_alive)
        return found;
    for (const uint32_t child : m_nodes[parent].m_data.m_children) {
        if (_isLiveOfKind(child, kind))
            found.push_back(child);
    }
    return found;
}

// ---- Posting and contest operations, carried by the collaborators ----

std::vector<KolvaPublishedRevisionInfo> KolvaOutlineState::publishCandidateRevisions(uint32_t publishedFolder) const
{
    // The posting operations forward unchanged to m_posting, which takes m_lock itself. No lock is
    // taken here: its writing operations begin their bulk before m_lock, and holding m_lock around
    // them would reverse that order.
    return m_posting.publishCandidateRevisions(publishedFolder);
}

KolvaPublishedRevisionInfo KolvaOutlineState::publishedRevisionInfo(uint32_t publishedRevision) const
{
    return m_posting.publishedRevisionInfo(publishedRevision);
}

uint32_t KolvaOutlineState::addPublishedRevision(uint32_t publishedFolder, uint32_t revision, uint32_t position)
{
    return m_posting.addPublishedRevision(publishedFolder, revision, position);
}

void KolvaOutlineState::changePublishedRevision(uint32_t publishedRevision, uint32_t revision)
{
    m_posting.changePublishedRevision(publishedRevision, revision);
}

uint32_t KolvaOutlineState::createPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision,
                                                          uint32_t position)
{
    return m_posting.createPostingRegistrationNode(postingSite, publishedRevision, position);
}

uint32_t KolvaOutlineState::findPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision) const
{
    return m_posting.findPostingRegistrationNode(postingSite, publishedRevision);
}

void KolvaOutlineState::registerToPostingSite(uint32_t postingSite, uint32_t publishedRevision)
{
    m_posting.registerToPostingSite(postingSite, publishedRevision);
}

void KolvaOutlineState::updatePostingSitePublication(uint32_t postingSite, uint32_t publishedRevision,
                                                     const KolvaPostingSitePublication& data)
{
    m_posting.updatePostingSitePublication(postingSite, publishedRevision, data);
}

void KolvaOutlineState::unregisterFromPostingSite(uint32_t postingSite, uint32_t publishedRevision)
{
    m_posting.unregisterFromPostingSite(postingSite, publishedRevision);
}

KolvaPostingSiteOverview KolvaOutlineState::postingSiteOverview(uint32_t postingSite) const
{
    return m_posting.postingSiteOverview(postingSite);
}

std::vector<KolvaPostingSiteOverview> KolvaOutlineState::postingSiteOverviews(
    std::span<const uint32_t> postingSites) const
{
    return m_posting.postingSiteOverviews(postingSites);
}

std::vector<KolvaPublicationCandidate> KolvaOutlineState::listPostingSitePublications(uint32_t postingSite) const
{
    return m_posting.listPostingSitePublications(postingSite);
}

uint32_t KolvaOutlineState::findKoboSubFolder(uint32_t kobo, uint32_t kind) const
{
    // Contest operations forward to m_kobo in the same way, with no lock held here.
    return m_kobo.findKoboSubFolder(kobo, kind);
}

uint32_t KolvaOutlineState::ensureKoboSubFolder(uint32_t kobo, uint32_t kind)
{
    return m_kobo.ensureKoboSubFolder(kobo, kind);
}

uint32_t KolvaOutlineState::createKoboEntryNode(uint32_t kobo, uint32_t publishedRevision, uint32_t position)
{
    return m_kobo.createKoboEntryNode(kobo, publishedRevision, position);
}

uint32_t KolvaOutlineState::findKoboEntryNode(uint32_t kobo, uint32_t publishedRevision) const
{
    return m_kobo.findKoboEntryNode(kobo, publishedRevision);
}

uint32_t KolvaOutlineState::createKoboEventNode(uint32_t kobo, const GUID& eventId, const std::string& name,
                                                uint32_t position)
{
    return m_kobo.createKoboEventNode(kobo, eventId, name, position);
}

uint32_t KolvaOutlineState::findKoboEventNode(uint32_t kobo, const GUID& eventId) const
{
    return m_kobo.findKoboEventNode(kobo, eventId);
}

uint32_t KolvaOutlineState::applyToKobo(uint32_t kobo, uint32_t postingSite, uint32_t publishedRevision)
{
    return m_kobo.applyToKobo(kobo, postingSite, publishedRevision);
}

void KolvaOutlineState::updateKoboEntry(uint32_t kobo, uint32_t publishedRevision, const KolvaKoboEntry& data)
{
    m_kobo.updateKoboEntry(kobo, publishedRevision, data);
}

void KolvaOutlineState::withdrawFromKobo(uint32_t kobo, uint32_t publishedRevision)
{
    m_kobo.withdrawFromKobo(kobo, publishedRevision);
}

uint32_t KolvaOutlineState::addKoboEvent(uint32_t kobo, const KolvaKoboEvent& event)
{
    return m_kobo.addKoboEvent(kobo, event);
}

KolvaKoboOverview KolvaOutlineState::koboOverview(uint32_t kobo) const
{
    return m_kobo.koboOverview(kobo);
}

KolvaKoboOverview KolvaOutlineState::koboOverview(uint32_t kobo, int64_t now) const
{
    return m_kobo.koboOverview(kobo, now);
}

std::vector<KolvaKoboOverview> KolvaOutlineState::koboOverviews(std::span<const uint32_t> kobos) const
{
    // The clock is read once, so every overview in the batch uses the same now.
    return m_kobo.koboOverviews(kobos, s_fileTimeNow());
}

std::vector<KolvaKoboEntryCandidate> KolvaOutlineState::listKoboEntries(uint32_t kobo) const
{
    return m_kobo.listKoboEntries(kobo);
}

void KolvaOutlineState::checkPostingSitesNotNamedByKobos(const std::vector<uint32_t>& doomed) const
{
    // Forwarded check over the posting sites in doomed against the contests' stored records.
    m_kobo.checkPostingSitesNotNamedByKobos(doomed);
}
