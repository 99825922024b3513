// The security filter's state and the verdict rules over ancestor chains.
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"

#include "model/ports/IKolvaPersistence.h"
#include "model/records/KolvaNodeAttributeRecords.h"

#include <algorithm>
#include <stdexcept>

namespace {

using Chain = KolvaAgent2McpNodeChain;
namespace Kind = KolvaNodeKind;
namespace Scope = KolvaAgent2McpScope;

bool s_chainHasKind(const Chain& chain, uint32_t kind)
{
    return s_mcpChainFind(chain, kind) != nullptr;
}

bool s_contains(const std::vector<GUID>& ids, const GUID& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// True when `ancestor` is a proper ancestor in the chain of `node`.
bool s_isProperDescendant(const Chain& node, const Chain& ancestor)
{
    // An empty chain stands for a node that was not found, and such a node is never anyone's
    // descendant.
    if (node.empty() || ancestor.empty())
        return false;
    const uint32_t target = ancestor.front().index;
    // Entries are compared by outline index, and the first entry (the node itself) is skipped. For
    // example, node chain [7,4,1] against an ancestor chain headed by 4 gives true; against one
    // headed by 7 it gives false.
    return std::any_of(node.begin() + 1, node.end(), [&](const auto& entry) { return entry.index == target; });
}

// These kinds make up the posting and contest area. A requested chain that holds any of them
// anywhere is open in every scope, unless the work AI check closes it first.
bool s_isOpenAreaKind(uint32_t kind)
{
    switch (kind) {
    case Kind::PostingSiteRoot:
    case Kind::PostingSite:
    case Kind::KoboRoot:
    case Kind::Kobo:
    case Kind::PostingSitePublication:
    case Kind::KoboEntriesFolder:
    case Kind::KoboEventsFolder:
    case Kind::KoboEntry:
    case Kind::KoboEvent:
        return true;
    default:
        return false;
    }
}

bool s_isMemoKind(uint32_t kind)
{
    // These are the memo kinds whose stored attribute can hide them and everything below them.
    return kind == Kind::AgentsNote || kind == Kind::AgentsTask || kind == Kind::AgentsOrder;
}

// These scope bits open an area of the current revision beyond the current node. They decide
// whether the current-node bits alone settle a refusal.
constexpr uint32_t kAreaFlags = Scope::RevisionAll | Scope::Manuscripts | Scope::Settings | Scope::Binder;

} // namespace

// The lookups capture the raw persistence pointer. With a null pointer, every memo counts as
// visible and every work as not allowing AI.
KolvaAgent2McpVaultFacts::KolvaAgent2McpVaultFacts(IKolvaPersistence* persistence)
{
    m_memoHidden = [persistence](const GUID& id) {
        if (persistence == nullptr)
            return false;
        const KolvaAgentMemoAttribute attribute = persistence->fetchAgentMemoAttribute(id);
        // Only an existing attribute with exactly this status hides the memo. A missing attribute
        // leaves it visible.
        return attribute.exists && attribute.status == "hiddenFromAi";
    };
    m_workAllows = [persistence](const GUID& id) {
        if (persistence == nullptr)
            return false;
        return persistence->fetchWorkSettings(id).allowAi;
    };
}

// Either lookup may be empty. The accessors then answer false for it, so no memo is hidden and no
// work allows AI.
KolvaAgent2McpVaultFacts::KolvaAgent2McpVaultFacts(std::function<bool(const GUID&)> memoHiddenFromAi,
                                                   std::function<bool(const GUID&)> workAllowsAi)
    : m_memoHidden(std::move(memoHiddenFromAi)), m_workAllows(std::move(workAllowsAi))
{
}

bool KolvaAgent2McpVaultFacts::isMemoHiddenFromAi(const GUID& memoNodeId)
{
    // Answers are cached per GUID and never cleared, so each memo is asked for at most once per
    // facts object. s_checkMcpAccess builds a fresh object for every check.
    auto it = m_memoAnswers.find(memoNodeId);
    if (it != m_memoAnswers.end())
        return it->second;
    const bool hidden = m_memoHidden ? m_memoHidden(memoNodeId) : false;
    m_memoAnswers.emplace(memoNodeId, hidden);
    return hidden;
}

bool KolvaAgent2McpVaultFacts::workAllowsAi(const GUID& workNodeId)
{
    auto it = m_workAnswers.find(workNodeId);
    if (it != m_workAnswers.end())
        return it->second;
    // An empty lookup counts as not allowed, which closes every node under any work.
    const bool allows = m_workAllows ? m_workAllows(workNodeId) : false;
    m_workAnswers.emplace(workNodeId, allows);
    return allows;
}

// Only the base scope is set here. Revision grants and the allowed-id lists start empty, and
// changeCount starts at its default.
KolvaAgent2McpSecurityFilter::KolvaAgent2McpSecurityFilter(KolvaOutlineState* outline, uint32_t scope)
    : m_outline(outline)
{
    m_state.scope = scope;
}

KolvaAgent2McpFilterState KolvaAgent2McpSecurityFilter::snapshot() const
{
    // Returns a copy taken under the lock. Verdicts then work on one consistent state without
    // holding the mutex while the outline and the vault are read.
    std::lock_guard lock(m_mutex);
    return m_state;
}

void KolvaAgent2McpSecurityFilter::setScope(uint32_t scope)
{
    std::lock_guard lock(m_mutex);
    m_state.scope = scope;
    // changeCount grows on every setter call, whether or not the value changed.
    ++m_state.changeCount;
}

// Replaces the whole revision grant. The flags overwrite earlier ones rather than adding to them.
void KolvaAgent2McpSecurityFilter::setRevisionScope(bool active, const GUID& revisionId, uint32_t flags)
{
    std::lock_guard lock(m_mutex);
    m_state.revisionScopeActive = active;
    m_state.revisionScopeId = revisionId;
    m_state.revisionScopeFlags = flags;
    ++m_state.changeCount;
}

void KolvaAgent2McpSecurityFilter::grantRevisionScope(const GUID& revisionId, uint32_t flags)
{
    std::lock_guard lock(m_mutex);
    // A grant for the revision already active adds to its flags. A different revision, or no
    // active grant, restarts from zero. For example, grant(R, Settings) then grant(R, Binder)
    // leaves Settings|Binder; a later grant(S, Binder) leaves only Binder, on S.
    if (!m_state.revisionScopeActive || m_state.revisionScopeId != revisionId) {
        m_state.revisionScopeActive = true;
        m_state.revisionScopeId = revisionId;
        m_state.revisionScopeFlags = 0;
    }
    m_state.revisionScopeFlags |= flags;
    ++m_state.changeCount;
}

void KolvaAgent2McpSecurityFilter::addAllowedRevision(const GUID& revisionId)
{
    std::lock_guard lock(m_mutex);
    // Duplicates are skipped, but the counter below still grows.
    if (!s_contains(m_state.allowedRevisionIds, revisionId))
        m_state.allowedRevisionIds.push_back(revisionId);
    ++m_state.changeCount;
}

void KolvaAgent2McpSecurityFilter::addAllowedWork(const GUID& workId)
{
    std::lock_guard lock(m_mutex);
    if (!s_contains(m_state.allowedWorkIds, workId))
        m_state.allowedWorkIds.push_back(workId);
    ++m_state.changeCount;
}

// Drops every temporary grant and keeps the base scope.
void KolvaAgent2McpSecurityFilter::clearTemporaryGrants()
{
    std::lock_guard lock(m_mutex);
    m_state.revisionScopeActive = false;
    m_state.revisionScopeId = GUID{};
    m_state.revisionScopeFlags = 0;
    m_state.allowedRevisionIds.clear();
    m_state.allowedWorkIds.clear();
    ++m_state.changeCount;
}

// The ancestor chain alone (self first, upwards while alive).
static KolvaAgent2McpNodeChain s_mcpAncestorChain(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    KolvaAgent2McpNodeChain chain;
    // The walk stops at the no-parent sentinel, at an index beyond the store, or at a dead node. A
    // dead parent therefore ends the chain early.
    while (index != kNoNodeIndex && index < nodes.size() && nodes[index].m_alive) {
        const KolvaOutlineNodeData& data = nodes[index].m_data;
        // linked stays empty here; only s_mcpNodeChain fills it.
        chain.push_back({index, data.m_kind, data.m_nodeId, {}});
        // A chain longer than the store must have revisited a node.
        if (chain.size() > nodes.size())
            break; // a parent cycle would be a corrupt outline; never loop forever
        index = data.m_parent;
    }
    return chain;
}

// Returns an empty chain when the index is not live. Otherwise each entry's linked list holds the
// ancestor chains reached through links, starting at that entry.
KolvaAgent2McpNodeChain s_mcpNodeChain(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    KolvaAgent2McpNodeChain chain = s_mcpAncestorChain(nodes, index);
    // What each node of the chain speaks for: the chain of each node its link leads to
    // (registration → published manuscript → revision, alias → original …), and again what
    // the nodes of that chain link to, at every step: a link's target lies below what its
    // own ancestors speak for, and a target below a closed registration, entry or alias is
    // closed with it. The ancestors' links count too, because a memo under a registration
    // or a context under an alias lies below what they speak for. Every target is followed
    // once per chain, so a link cycle, which only a corrupt outline holds, ends, and the
    // chains found are kept flat under the entry whose link led to them: the judges ask
    // whether any of them closes or hides the node, never which step found it.
    const auto live = [&](uint32_t i) { return i != kNoNodeIndex && i < nodes.size() && nodes[i].m_alive; };
    // followed is shared by all entries of the chain. A target reachable from several ancestors is
    // therefore recorded only under the first of them, the one nearest to the node, because the
    // chain runs self first.
    std::vector<uint32_t> followed; // link targets whose chains are taken
    std::vector<uint32_t> pending;  // nodes whose links are still to follow
    for (KolvaAgent2McpChainNode& entry : chain) {
        // Each entry starts with its own link only; the other entries' links are followed in their
        // own turn.
        pending.assign(1, entry.index);
        while (!pending.empty()) {
            const uint32_t from = pending.back();
            pending.pop_back();
            // from is always live, since it comes from the chain or from a target's ancestor
            // chain. Only the target needs the live check.
            const uint32_t target = nodes[from].m_data.m_linkTo;
            if (!live(target) || std::find(followed.begin(), followed.end(), target) != followed.end())
                continue;
            followed.push_back(target);
            KolvaAgent2McpNodeChain targetChain = s_mcpAncestorChain(nodes, target);
            for (const KolvaAgent2McpChainNode& above : targetChain) {
                // Every entry of the target's chain that itself links is queued, the target
                // included. Example: alias A leads to original O, and O sits under registration G,
                // which links to manuscript M. G is queued, so M's chain is added under A's entry
                // as well.
                if (live(nodes[above.index].m_data.m_linkTo))
                    pending.push_back(above.index);
            }
            entry.linked.push_back(std::move(targetChain));
        }
    }
    return chain;
}

// Returns the first match, which is the nearest to the node. The pointer points into the chain, so
// the chain must outlive it.
const KolvaAgent2McpChainNode* s_mcpChainFind(const KolvaAgent2McpNodeChain& chain, uint32_t kind)
{
    for (const KolvaAgent2McpChainNode& entry : chain) {
        if (entry.kind == kind)
            return &entry;
    }
    return nullptr;
}

// Decides scope only and returns Allowed or OutOfScope. Hiding is judged separately.
KolvaAgent2McpAccess s_computeMcpScopeAccess(const KolvaAgent2McpFilterState& filter, const Chain& current,
                                             const Chain& requested, uint32_t scopeFlags,
                                             KolvaAgent2McpVaultFacts& facts)
{
    using Access = KolvaAgent2McpAccess;
    if (current.empty() || requested.empty())
        return Access::OutOfScope;
    // A work whose settings do not allow AI stays closed whatever was granted, and so does
    // every node that speaks for it, registrations and contest entries in the open area too.
    if (s_mcpClosedByWorkAiPermission(requested, facts))
        return Access::OutOfScope;
    // The posting and contest area is open in every scope; the skills rely on it.
    if (std::any_of(requested.begin(), requested.end(), [](const auto& e) { return s_isOpenAreaKind(e.kind); }))
        return Access::Allowed;
    // Explicit revision and work grants skip the scope flags. They cannot reopen a work closed by
    // its AI permission, because that check comes first.
    const KolvaAgent2McpChainNode* requestedRevision = s_mcpChainFind(requested, Kind::Revision);
    if (requestedRevision != nullptr && s_contains(filter.allowedRevisionIds, requestedRevision->nodeId))
        return Access::Allowed;
    const KolvaAgent2McpChainNode* requestedWork = s_mcpChainFind(requested, Kind::Works);
    if (requestedWork != nullptr && s_contains(filter.allowedWorkIds, requestedWork->nodeId))
        return Access::Allowed;

    const bool isCurrent = requested.front().index == current.front().index;
    // When the current-node bits set here do not cover the request, the check goes on only if some
    // area bit is also set.
    if (scopeFlags & (Scope::CurrentNode | Scope::CurrentSubtree)) {
        if (isCurrent)
            return Access::Allowed;
        if ((scopeFlags & Scope::CurrentSubtree) && s_isProperDescendant(requested, current))
            return Access::Allowed;
        if (!(scopeFlags & kAreaFlags))
            return Access::OutOfScope;
    }
    if (!(scopeFlags & (Scope::CurrentNode | Scope::CurrentSubtree | kAreaFlags)))
        return Access::OutOfScope;
    // The current node's own work node is readable under any scope bit.
    const KolvaAgent2McpChainNode* currentWork = s_mcpChainFind(current, Kind::Works);
    if (currentWork != nullptr && currentWork->index == requested.front().index)
        return Access::Allowed;

    const KolvaAgent2McpChainNode* currentRevision = s_mcpChainFind(current, Kind::Revision);
    // Revisions are compared by index. A node outside any revision never shares one.
    const bool sameRevision =
        currentRevision != nullptr && requestedRevision != nullptr && currentRevision->index == requestedRevision->index;
    // RevisionAll settles the matter alone: the whole current revision, nothing outside it.
    if (scopeFlags & Scope::RevisionAll)
        return sameRevision ? Access::Allowed : Access::OutOfScope;
    if (!sameRevision || !(scopeFlags & (Scope::Manuscripts | Scope::Settings | Scope::Binder)))
        return Access::OutOfScope;
    // The area kinds may sit anywhere in the requested chain. With only Settings set and the same
    // revision, [leaf, Setting, Revision, Works] is allowed, while [leaf, Binder, Revision, Works]
    // is not.
    if ((scopeFlags & Scope::Manuscripts) && s_chainHasKind(requested, Kind::ManuscriptsRoot))
        return Access::Allowed;
    if ((scopeFlags & Scope::Settings) && s_chainHasKind(requested, Kind::Setting))
        return Access::Allowed;
    if ((scopeFlags & Scope::Binder) && s_chainHasKind(requested, Kind::Binder))
        return Access::Allowed;
    return Access::OutOfScope;
}

// Decides hiding for a node already in scope. An empty chain gives Allowed, because scope has
// already refused it.
KolvaAgent2McpAccess s_computeMcpHiddenAccess(const Chain& requested, uint32_t scopeFlags,
                                              KolvaAgent2McpVaultFacts& facts)
{
    using Access = KolvaAgent2McpAccess;
    if (requested.empty())
        return Access::Allowed;
    // A link or alias carries its original's name: it is hidden when its original is, and so
    // is everything below it, which would name it in its path.
    for (const KolvaAgent2McpChainNode& entry : requested) {
        for (const Chain& target : entry.linked) {
            // Linked chains come from s_mcpAncestorChain and carry no links of their own, so this
            // recursion goes only one level deep.
            if (s_computeMcpHiddenAccess(target, scopeFlags, facts) == Access::Hidden)
                return Access::Hidden;
        }
    }
    // Everything below an author note is hidden in every scope.
    if (std::any_of(requested.begin() + 1, requested.end(), [](const auto& e) { return e.kind == Kind::Note; }))
        return Access::Hidden;
    for (const KolvaAgent2McpChainNode& entry : requested) {
        // A hiding memo anywhere on the chain, the node itself included, hides the node. Repeated
        // memos cost one vault lookup each, thanks to the facts cache.
        if (s_isMemoKind(entry.kind) && facts.isMemoHiddenFromAi(entry.nodeId))
            return Access::Hidden;
    }
    // Only the UserNotes bit opens a note itself.
    if (requested.front().kind == Kind::Note)
        return (scopeFlags & Scope::UserNotes) ? Access::Allowed : Access::Hidden;
    return Access::Allowed;
}

// The flags in force: the base scope plus the revision grant when the current node lies in
// the granted revision.
static uint32_t s_effectiveScope(const KolvaAgent2McpFilterState& filter, const Chain& current)
{
    // The revision grant applies only when the current node's nearest revision has the granted
    // GUID. The requested node's revision plays no part.
    uint32_t flags = filter.scope;
    if (!filter.revisionScopeActive)
        return flags;
    const KolvaAgent2McpChainNode* revision = s_mcpChainFind(current, Kind::Revision);
    if (revision != nullptr && revision->nodeId == filter.revisionScopeId)
        flags |= filter.revisionScopeFlags;
    return flags;
}

KolvaAgent2McpAccess s_computeMcpAccess(const KolvaAgent2McpFilterState& filter, const Chain& current,
                                        const Chain& requested, KolvaAgent2McpVaultFacts& facts)
{
    // The same effective flags feed both checks. The hidden check runs only on Allowed, so
    // OutOfScope is never turned into Hidden here.
    const uint32_t flags = s_effectiveScope(filter, current);
    const KolvaAgent2McpAccess scope = s_computeMcpScopeAccess(filter, current, requested, flags, facts);
    if (scope != KolvaAgent2McpAccess::Allowed)
        return scope;
    return s_computeMcpHiddenAccess(requested, flags, facts);
}

// A request is closed when its own nearest work, or the nearest work in any linked chain of any
// entry, does not allow AI.
bool s_mcpClosedByWorkAiPermission(const Chain& requested, KolvaAgent2McpVaultFacts& facts)
{
    if (requested.empty())
        return false;
    const auto closes = [&](const Chain& chain) {
        const KolvaAgent2McpChainNode* work = s_mcpChainFind(chain, Kind::Works);
        return work != nullptr && !facts.workAllowsAi(work->nodeId);
    };
    if (closes(requested))
        return true;
    // Every node below a closed one is closed: the links of the ancestors count as the
    // node's own.
    return std::any_of(requested.begin(), requested.end(), [&](const KolvaAgent2McpChainNode& entry) {
        // closes is reused on each linked chain, so a link leading into a closed work closes the
        // node.
        return std::any_of(entry.linked.begin(), entry.linked.end(), closes);
    });
}

KolvaAgent2McpAccess s_computeMcpListedAccess(const KolvaAgent2McpFilterState& filter, const Chain& current,
                                              const Chain& requested, KolvaAgent2McpVaultFacts& facts)
{
    const KolvaAgent2McpAccess access = s_computeMcpAccess(filter, current, requested, facts);
    // Only an OutOfScope caused by the work AI permission becomes Hidden. Any other OutOfScope
    // passes through unchanged.
    if (access == KolvaAgent2McpAccess::OutOfScope && s_mcpClosedByWorkAiPermission(requested, facts))
        return KolvaAgent2McpAccess::Hidden;
    return access;
}

// Names the grant a refused request would need, checking in a fixed priority order. For example,
// current in work W1 and requested in W2 gives "external_work" even when their revisions differ
// too.
std::string s_mcpRequiredScopeName(const Chain& current, const Chain& requested, uint32_t scopeFlags,
                                   KolvaAgent2McpVaultFacts& facts)
{
    if (s_mcpClosedByWorkAiPermission(requested, facts))
        return "work_ai_permission";
    const KolvaAgent2McpChainNode* currentWork = s_mcpChainFind(current, Kind::Works);
    const KolvaAgent2McpChainNode* requestedWork = s_mcpChainFind(requested, Kind::Works);
    if (currentWork != nullptr && requestedWork != nullptr && currentWork->index != requestedWork->index)
        return "external_work";
    const KolvaAgent2McpChainNode* currentRevision = s_mcpChainFind(current, Kind::Revision);
    const KolvaAgent2McpChainNode* requestedRevision = s_mcpChainFind(requested, Kind::Revision);
    if (currentRevision != nullptr && requestedRevision != nullptr && currentRevision->index != requestedRevision->index)
        return "external_revision";
    // A descendant refused under current-node scope, or any request without a shared revision,
    // names current_subtree.
    if ((scopeFlags & Scope::CurrentNode) && s_isProperDescendant(requested, current))
        return "current_subtree";
    if (currentRevision == nullptr || requestedRevision == nullptr || currentRevision->index != requestedRevision->index)
        return "current_subtree";
    // Binder and settings refusals are named before manuscript ones, so a request under both a
    // missing Binder and a Manuscripts root names binder_only.
    if (!(scopeFlags & Scope::Binder) && s_chainHasKind(requested, Kind::Binder))
        return "binder_only";
    if (!(scopeFlags & Scope::Settings) && s_chainHasKind(requested, Kind::Setting))
        return "settings_only";
    // When Manuscripts is already set, or the request lies outside the manuscripts root, the whole
    // revision is named.
    if (scopeFlags & Scope::Manuscripts)
        return "revision_all";
    if (!s_chainHasKind(requested, Kind::ManuscriptsRoot))
        return "revision_all";
    return "manuscript_only";
}

// Any name other than the three special ones maps to the generic code.
std::string s_mcpScopeReasonCode(const std::string& requiredScope)
{
    if (requiredScope == "work_ai_permission")
        return "work_ai_not_enabled";
    if (requiredScope == "external_work")
        return "external_work_scope_required";
    if (requiredScope == "external_revision")
        return "external_revision_scope_required";
    return "out_of_scope";
}

// Throws for a null filter, a null outline, or a node that cannot be resolved, rather than
// returning a verdict.
KolvaAgent2McpAccess s_checkMcpAccess(const KolvaAgent2McpSecurityFilter* filter, KolvaOutlineState* outline,
                                      uint32_t currentNode, uint32_t requestedNode)
{
    if (filter == nullptr)
        throw std::runtime_error("Agent2 MCP SecurityFilterが初期化されていません。");
    // The snapshot is taken before the outline is read, so the filter mutex and the outline lock
    // are never held together here.
    const KolvaAgent2McpFilterState state = filter->snapshot();
    if (outline == nullptr)
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    // Both chains are built in one read, so they come from the same state of the node store.
    auto [current, requested] = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        return std::make_pair(s_mcpNodeChain(nodes, currentNode), s_mcpNodeChain(nodes, requestedNode));
    });
    if (current.empty())
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    if (requested.empty())
        throw std::runtime_error("要求ノードが見つかりません。");
    // The outline lock is released: the vault is asked now.
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    return s_computeMcpAccess(state, current, requested, facts);
}

// Sets at most one of the output flags and never clears either, so the caller must initialise
// them.
bool s_mcpAccessToFlags(KolvaAgent2McpAccess access, bool& hidden, bool& permissionRequired)
{
    switch (access) {
    case KolvaAgent2McpAccess::Allowed:
        return true;
    case KolvaAgent2McpAccess::Hidden:
        hidden = true;
        return false;
    case KolvaAgent2McpAccess::OutOfScope:
        permissionRequired = true;
        return false;
    }
    // Reached only for a value outside the three enumerators.
    throw std::runtime_error("Agent2 MCP SecurityFilterの判定結果が不正です。");
}

// A null outline, a null GUID, an unknown id or a dead node all give the sentinel instead of an
// exception.
uint32_t s_findNodeIndexFromGuid(const KolvaOutlineState* outline, const GUID& nodeId)
{
    if (outline == nullptr || nodeId.isNull())
        return kNoNodeIndex;
    const uint32_t index = outline->indexOf(nodeId);
    if (index == kNoNodeIndex || !outline->isAlive(index))
        return kNoNodeIndex;
    return index;
}

uint32_t s_nodeIndexFromGuid(const KolvaOutlineState* outline, const GUID& nodeId, const char* message)
{
    const uint32_t index = s_findNodeIndexFromGuid(outline, nodeId);
    if (index == kNoNodeIndex)
        throw std::runtime_error(message);
    return index;
}

uint32_t s_nodeIndexFromGuidOfKind(const KolvaOutlineState* outline, const GUID& nodeId, uint32_t kind,
                                   const char* message)
{
    const uint32_t index = s_nodeIndexFromGuid(outline, nodeId, message);
    // A kind mismatch throws with the same message as a missing node.
    if (outline->getNode(index).kind() != kind)
        throw std::runtime_error(message);
    return index;
}

uint32_t s_findAncestorOrSelfOfKind(const KolvaOutlineState* outline, uint32_t index, uint32_t kind)
{
    if (outline == nullptr || index == kNoNodeIndex)
        return kNoNodeIndex;
    // A dead node yields an empty chain, and so the sentinel, while an index beyond the store
    // throws.
    return outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        if (index >= nodes.size())
            throw std::out_of_range("node index is out of range.");
        // The chain must outlive the pointer found in it.
        const auto chain = s_mcpNodeChain(nodes, index);
        // Only the ancestor entries are searched; the links gathered into the chain are not.
        const KolvaAgent2McpChainNode* found = s_mcpChainFind(chain, kind);
        return found == nullptr ? kNoNodeIndex : found->index;
    });
}

// Returns the first live child of the kind, in the parent's child order, or the sentinel when
// there is none or the parent is dead.
uint32_t s_mcpFindChildOfKind(const KolvaOutlineState* outline, uint32_t parent, uint32_t kind)
{
    if (outline == nullptr || parent == kNoNodeIndex)
        return kNoNodeIndex;
    return outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        if (parent >= nodes.size() || !nodes[parent].m_alive)
            return kNoNodeIndex;
        for (uint32_t child : nodes[parent].m_data.m_children) {
            if (child < nodes.size() && nodes[child].m_alive && nodes[child].m_data.m_kind == kind)
                return child;
        }
        return kNoNodeIndex;
    });
}

uint32_t s_resolveRequestedNode(const KolvaOutlineState* outline, std::optional<GUID> requested, uint32_t currentNode)
{
    // A non-null GUID always wins, and throws if it cannot be resolved. An empty optional or a
    // null GUID falls back to the current node, which must be live.
    if (requested && !requested->isNull())
        return s_nodeIndexFromGuid(outline, *requested, "要求ノードが見つかりません。");
    if (outline == nullptr || currentNode == kNoNodeIndex || !outline->isAlive(currentNode))
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    return currentNode;
}
