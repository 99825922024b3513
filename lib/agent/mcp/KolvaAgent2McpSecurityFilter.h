// What an agent may see of the outline: the consultation scope the user chose, the grants
// the user approved, and the rules that decide per node whether a tool may read it
// (Allowed), must not even learn of it (Hidden) or may have it after approval (OutOfScope).
//
// Threads: the consultation view changes the filter on the UI thread while tools judge on
// the MCP endpoint thread. Every field sits behind m_mutex; a tool call copies them once
// (snapshot) and judges with the copy. Verdicts are computed from ancestor chains copied
// under the outline's shared lock; vault attributes (memo status, a work's AI permission)
// are read afterwards, never while the outline lock is held (persistence lock first).
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class IKolvaPersistence;

enum class KolvaAgent2McpAccess : uint32_t {
    Hidden = 1,
    OutOfScope = 2,
    Allowed = 3,
};

namespace KolvaAgent2McpScope {
enum Value : uint32_t {
    None = 0,
    CurrentNode = 1,
    CurrentSubtree = 2,
    RevisionAll = 4,
    Manuscripts = 8,
    Settings = 16,
    Binder = 32,
    UserNotes = 64,
};
} // namespace KolvaAgent2McpScope

// The filter's fields as one value: what a tool call judges with.
struct KolvaAgent2McpFilterState {
    uint32_t scope = KolvaAgent2McpScope::None;
    bool revisionScopeActive = false;
    GUID revisionScopeId;
    uint32_t revisionScopeFlags = 0;
    std::vector<GUID> allowedRevisionIds;
    std::vector<GUID> allowedWorkIds;
    // Rises with every setter call: what the tools' caches compare.
    uint64_t changeCount = 0;
};

// One node of an ancestor chain: the node itself first, then its parents while they live.
struct KolvaAgent2McpChainNode {
    uint32_t index = kNoNodeIndex;
    uint32_t kind = 0;
    GUID nodeId;
    // The ancestor chains of the nodes this entry's link leads to, and of every node the
    // links of those chains lead to in turn (each a plain ancestor chain, its own links
    // followed into this list). A posting registration or contest entry links to a
    // published manuscript and carries its name, a link node or graph alias to its original:
    // each speaks for what it links to, and so does everything below it.
    std::vector<std::vector<KolvaAgent2McpChainNode>> linked;
};
using KolvaAgent2McpNodeChain = std::vector<KolvaAgent2McpChainNode>;

// The vault facts a verdict needs beyond the outline. Each is asked at most once per node
// and call (the answers are kept), so one call sees one state of the settings.
class KolvaAgent2McpVaultFacts {
public:
    // Reads from the persistence; null persistence answers "not hidden" and "AI not allowed".
    explicit KolvaAgent2McpVaultFacts(IKolvaPersistence* persistence);
    // For tests and bulk judges: explicit answers.
    KolvaAgent2McpVaultFacts(std::function<bool(const GUID&)> memoHiddenFromAi,
                             std::function<bool(const GUID&)> workAllowsAi);

    bool isMemoHiddenFromAi(const GUID& memoNodeId);
    bool workAllowsAi(const GUID& workNodeId);

private:
    std::function<bool(const GUID&)> m_memoHidden;
    std::function<bool(const GUID&)> m_workAllows;
    std::unordered_map<GUID, bool> m_memoAnswers;
    std::unordered_map<GUID, bool> m_workAnswers;
};

class KolvaAgent2McpSecurityFilter {
public:
    KolvaAgent2McpSecurityFilter(KolvaOutlineState* outline, uint32_t scope);

    KolvaOutlineState* outline() const { return m_outline; }
    KolvaAgent2McpFilterState snapshot() const;

    // UI thread.
    void setScope(uint32_t scope);
    void setRevisionScope(bool active, const GUID& revisionId, uint32_t flags);
    // The user's grant for one revision: a grant for another revision (or none) is
    // replaced, one for the same revision gains the flags. One step under the lock, so a
    // tool call never sees the grant half replaced.
    void grantRevisionScope(const GUID& revisionId, uint32_t flags);
    void addAllowedRevision(const GUID& revisionId);
    void addAllowedWork(const GUID& workId);
    // Drops the temporary grants; the base scope stays.
    void clearTemporaryGrants();

private:
    KolvaOutlineState* const m_outline;
    mutable std::mutex m_mutex;
    KolvaAgent2McpFilterState m_state;
};

// The chain of index (self first, upwards while alive) with every link followed at every
// step; empty for ~0, an index past the store or a deleted node.
KolvaAgent2McpNodeChain s_mcpNodeChain(const KolvaOutlineState::NodeStore& nodes, uint32_t index);
// The nearest chain entry of that kind, or null.
const KolvaAgent2McpChainNode* s_mcpChainFind(const KolvaAgent2McpNodeChain& chain, uint32_t kind);
// A pointer into a temporary chain would dangle at the end of the call's expression.
const KolvaAgent2McpChainNode* s_mcpChainFind(KolvaAgent2McpNodeChain&& chain, uint32_t kind) = delete;

KolvaAgent2McpAccess s_computeMcpScopeAccess(const KolvaAgent2McpFilterState& filter,
                                             const KolvaAgent2McpNodeChain& current,
                                             const KolvaAgent2McpNodeChain& requested, uint32_t scopeFlags,
                                             KolvaAgent2McpVaultFacts& facts);
KolvaAgent2McpAccess s_computeMcpHiddenAccess(const KolvaAgent2McpNodeChain& requested, uint32_t scopeFlags,
                                              KolvaAgent2McpVaultFacts& facts);
// The scope with the revision grant added, then the scope rules, then the hidden rules.
KolvaAgent2McpAccess s_computeMcpAccess(const KolvaAgent2McpFilterState& filter, const KolvaAgent2McpNodeChain& current,
                                        const KolvaAgent2McpNodeChain& requested, KolvaAgent2McpVaultFacts& facts);
// The one judge of "this node speaks for a work that keeps it from AI": the node lies in a
// work whose settings do not allow AI, or its links or those of any of its ancestors lead
// into one (every node below a closed node is closed). Such a node is out of
// scope for every tool, whatever was granted; listings leave it out and no result names it.
// (Likewise a node whose links lead to a hidden node is hidden: s_computeMcpHiddenAccess.)
bool s_mcpClosedByWorkAiPermission(const KolvaAgent2McpNodeChain& requested, KolvaAgent2McpVaultFacts& facts);
// The verdict of a node a listing would name: as s_computeMcpAccess, except that a node
// closed by its work's AI permission answers Hidden, so that the listing leaves it out.
KolvaAgent2McpAccess s_computeMcpListedAccess(const KolvaAgent2McpFilterState& filter,
                                              const KolvaAgent2McpNodeChain& current,
                                              const KolvaAgent2McpNodeChain& requested,
                                              KolvaAgent2McpVaultFacts& facts);
// The scope a refused node needs ("work_ai_permission", "external_work", …).
std::string s_mcpRequiredScopeName(const KolvaAgent2McpNodeChain& current, const KolvaAgent2McpNodeChain& requested,
                                   uint32_t scopeFlags, KolvaAgent2McpVaultFacts& facts);
// The reason code of a required scope name.
std::string s_mcpScopeReasonCode(const std::string& requiredScope);

// The tools' entry: throws std::runtime_error for a null filter, a missing current node or
// a missing requested node (in that order).
KolvaAgent2McpAccess s_checkMcpAccess(const KolvaAgent2McpSecurityFilter* filter, KolvaOutlineState* outline,
                                      uint32_t currentNode, uint32_t requestedNode);
// Allowed → true; Hidden sets hidden; OutOfScope sets permissionRequired.
bool s_mcpAccessToFlags(KolvaAgent2McpAccess access, bool& hidden, bool& permissionRequired);

// Node lookups shared by the tools; each takes the outline's shared lock itself.
uint32_t s_findNodeIndexFromGuid(const KolvaOutlineState* outline, const GUID& nodeId);
uint32_t s_nodeIndexFromGuid(const KolvaOutlineState* outline, const GUID& nodeId, const char* message);
uint32_t s_nodeIndexFromGuidOfKind(const KolvaOutlineState* outline, const GUID& nodeId, uint32_t kind,
                                   const char* message);
uint32_t s_findAncestorOrSelfOfKind(const KolvaOutlineState* outline, uint32_t index, uint32_t kind);
uint32_t s_mcpFindChildOfKind(const KolvaOutlineState* outline, uint32_t parent, uint32_t kind);
// A given non-null identifier, else the current node (which must be alive).
uint32_t s_resolveRequestedNode(const KolvaOutlineState* outline, std::optional<GUID> requested, uint32_t currentNode);
