// The MCP provider's node tools: the current node and work, works and revisions, children
// and subtrees, and one node's summary, body and navigation.
//
// Each call copies the filter and the current node once (_beginCall), copies what it
// needs of the outline under its shared lock, and asks the vault (documents, work
// settings, memo attributes) only after that lock is released.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "agent/mcp/KolvaAgent2McpLineWindow.h"
#include "model/outline/KolvaNodeKind.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <stdexcept>

namespace {

namespace Kind = KolvaNodeKind;
using Mcp = KolvaAgent2McpProvider;

// Used in every switch over verdicts for a value outside Allowed, OutOfScope and Hidden.
[[noreturn]] void s_throwBadVerdict()
{
    throw std::runtime_error("Agent2 MCP SecurityFilterの判定結果が不正です。");
}

KolvaAgent2McpNodeRef s_refOf(const KolvaOutlineNodeData& data)
{
    return KolvaAgent2McpNodeRef{data.m_nodeId, data.m_name, data.m_kind};
}

// The kNoNodeIndex test comes before the bounds test, and a node counts only when its index is in
// range and it is alive.
bool s_liveAt(const KolvaOutlineState::NodeStore& nodes, uint32_t index)
{
    return index != kNoNodeIndex && index < nodes.size() && nodes[index].m_alive;
}

// The current node, which must be set and alive.
uint32_t s_requireCurrent(const KolvaOutlineState* outline, uint32_t current)
{
    if (current == kNoNodeIndex || !outline->isAlive(current))
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    return current;
}

// The given node, or without one the nearest node of that kind at or above the current node.
uint32_t s_nodeOrCurrentAncestor(const KolvaOutlineState* outline, std::optional<GUID> given, uint32_t current,
                                 uint32_t kind, const char* missing)
{
    // A null GUID counts as no node given, so the search falls back to the ancestors. With the
    // current node inside a revision and kind Revision, that revision is returned.
    if (given && !given->isNull())
        return s_nodeIndexFromGuid(outline, *given, missing);
    if (current == kNoNodeIndex || !outline->isAlive(current))
        throw std::runtime_error(missing);
    const uint32_t found = s_findAncestorOrSelfOfKind(outline, current, kind);
    if (found == kNoNodeIndex || !outline->isAlive(found))
        throw std::runtime_error(missing);
    return found;
}

// Verdicts of many nodes against one current node: the chains are copied in one section.
struct ManyVerdicts {
    // The current node's chain, copied once for the whole list.
    KolvaAgent2McpNodeChain current;
    // One chain per listed node, parallel to the caller's own vector of nodes, so index i means
    // the same node in both.
    std::vector<KolvaAgent2McpNodeChain> requested;
};

// The verdict of a listed node: one closed by its work's AI permission is left out like a
// hidden one, since listing it would name it.
KolvaAgent2McpAccess s_verdictOf(const KolvaAgent2McpFilterState& filter, const ManyVerdicts& chains, size_t i,
                                 KolvaAgent2McpVaultFacts& facts)
{
    return s_computeMcpListedAccess(filter, chains.current, chains.requested[i], facts);
}

// Marks permissionRequired before filling the info. The list builders test that flag, so only the
// first out-of-scope node is ever named.
KolvaAgent2McpPermissionInfo s_outOfScopeInfo(const KolvaAgent2McpFilterState& filter,
                                              const KolvaAgent2McpNodeChain& current,
                                              const KolvaAgent2McpNodeChain& requested,
                                              const KolvaAgent2McpNodeRef& target, KolvaAgent2McpVaultFacts& facts)
{
    KolvaAgent2McpPermissionInfo info;
    info.permissionRequired = true;
    s_fillPermissionInfo(info, filter, current, requested, target, facts);
    return info;
}

// Returned with every getCurrentWork result to steer the agent toward the allowed roots.
constexpr const char* kCurrentWorkInstruction =
    "Use allowedRoots[].node.nodeId as baseNodeId for get_children, find_node_by_title, find_node_by_kind, and "
    "search_text. The work node identifies the work; do not use work.nodeId as a search/read base unless the user "
    "explicitly asks for work-level structure and scope allows it.";

// Returned by getChildren in place of any listing when the parent is the memo folder.
constexpr const char* kMemoFolderInstruction =
    "This node is the virtual AI memo list. Do not enumerate it with get_children. Call sorvandel.get_ai_memo_tree "
    "for the current revision instead.";

} // namespace

// The fallback "unknown" covers a value outside the enum's cases.
const char* s_mcpVisibilityStatusName(KolvaAgent2McpVisibilityStatus status)
{
    switch (status) {
    case KolvaAgent2McpVisibilityStatus::Ok:
        return "ok";
    case KolvaAgent2McpVisibilityStatus::PermissionRequired:
        return "permission_required";
    case KolvaAgent2McpVisibilityStatus::NotFound:
        return "not_found";
    case KolvaAgent2McpVisibilityStatus::StalePossible:
        return "stale_possible";
    }
    return "unknown";
}

// Accepts decimal digits only. An empty cursor gives 0, the first page, while "120" gives 120 and
// "-1" or "1e3" throws the message.
uint64_t s_parseChildrenCursor(const std::string& cursor, const char* message)
{
    uint64_t value = 0;
    for (const char c : cursor) {
        if (c < '0' || c > '9')
            throw std::runtime_error(message);
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks that value * 10 + digit still fits in 64 bits before computing it.
        if (value > (UINT64_MAX - digit) / 10)
            throw std::runtime_error(message);
        value = value * 10 + digit;
    }
    return value;
}

// getChildren stamps its cache with this sum and rebuilds the cache whenever the sum read at the
// start of a call differs. Without a filter, only the outline count contributes.
uint64_t KolvaAgent2McpProvider::sourceVersion() const
{
    const uint64_t filterChanges = m_securityFilter != nullptr ? m_securityFilter->snapshot().changeCount : 0;
    return m_outlineVersion.count.load() + filterChanges;
}

KolvaAgent2McpJudgement KolvaAgent2McpProvider::_judge(const CallState& call, const KolvaOutlineState* outline,
                                                       uint32_t node, KolvaAgent2McpVaultFacts& facts) const
{
    // Always judges against the current node copied at the start of the call.
    return s_judgeMcpNode(call.filter, outline, call.currentNode, node, facts);
}

// --- Current node and work --------------------------------------------------------------

KolvaAgent2McpProvider::ConsultationSummary KolvaAgent2McpProvider::getSummary(const GUID& nodeId)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    // A null GUID means the current node.
    const uint32_t index = nodeId.isNull() ? s_requireCurrent(outline, call.currentNode)
                                           : s_nodeIndexFromGuid(outline, nodeId, "要求ノードが見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    ConsultationSummary summary;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    summary.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return summary;

    // Path components are gathered in chain order, skipping the invisible root, and reversed after
    // the section. The revision and work ids are those the chain holds.
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        const KolvaAgent2McpNodeChain chain = s_mcpNodeChain(nodes, index);
        if (chain.empty())
            throw std::runtime_error("要求ノードが見つかりません。");
        summary.node = s_refOf(nodes[index].m_data);
        if (const KolvaAgent2McpChainNode* revision = s_mcpChainFind(chain, Kind::Revision))
            summary.revisionNodeId = revision->nodeId;
        if (const KolvaAgent2McpChainNode* work = s_mcpChainFind(chain, Kind::Works))
            summary.workNodeId = work->nodeId;
        for (const KolvaAgent2McpChainNode& entry : chain) {
            if (entry.kind != Kind::InvisibleRoot)
                summary.pathComponents.push_back(nodes[entry.index].m_data.m_name);
        }
    });
    std::reverse(summary.pathComponents.begin(), summary.pathComponents.end());

    // The node's own document: a link is not followed here.
    const KolvaDocument document = m_session->loadDocument(index);
    // The document is loaded after the outline section has ended.
    summary.charCount = document.charCount;
    summary.createdAt = document.createdAt;
    summary.updatedAt = document.updatedAt;
    summary.writeBeginAt = document.writeBeginAt;
    summary.writeEndAt = document.writeEndAt;
    return summary;
}

KolvaAgent2McpProvider::CurrentNodeDisplayName KolvaAgent2McpProvider::getCurrentNodeDisplayName()
{
    // Checks the session before _beginCall, so a missing outline throws the current-node text.
    if (m_session == nullptr || m_session->outlineState() == nullptr)
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t current = s_requireCurrent(outline, call.currentNode);
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    CurrentNodeDisplayName result;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, current, facts);
    if (judgement.access == KolvaAgent2McpAccess::Hidden) {
        result.hidden = true;
        return result;
    }
    // A node of a work that does not allow AI is consulted without being named.
    if (judgement.permission.requiredScope == "work_ai_permission")
        return result;
    // Reached both by Allowed and by an out-of-scope verdict whose scope is not
    // work_ai_permission, so such a current node is still named.
    result.node = s_nodeRefOf(outline, current);
    return result;
}

KolvaAgent2McpProvider::CurrentWork KolvaAgent2McpProvider::getCurrentWork()
{
    if (m_session == nullptr || m_session->outlineState() == nullptr)
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t current = s_requireCurrent(outline, call.currentNode);
    // The nearest work at or above the current node. No live work throws.
    const uint32_t work = s_findAncestorOrSelfOfKind(outline, current, Kind::Works);
    if (work == kNoNodeIndex || !outline->isAlive(work))
        throw std::runtime_error("Agent2 MCPの現在作品が見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    // A refused work throws rather than answering permission info.
    if (_judge(call, outline, work, facts).access != KolvaAgent2McpAccess::Allowed)
        throw std::runtime_error("Agent2 MCPの現在作品はAIから参照できません。");

    CurrentWork result;
    result.work = s_nodeRefOf(outline, work);
    result.assistantInstruction = kCurrentWorkInstruction;
    // Without a live revision above the current node, the result carries only the work and the
    // instruction.
    const uint32_t revision = s_findAncestorOrSelfOfKind(outline, current, Kind::Revision);
    if (revision == kNoNodeIndex || !outline->isAlive(revision))
        return result;
    // The revision is named only when allowed, but its roots below are still listed, each judged
    // on its own.
    if (_judge(call, outline, revision, facts).access == KolvaAgent2McpAccess::Allowed)
        result.revision = s_nodeRefOf(outline, revision);

    struct Root {
        const char* role;
        KolvaAgent2McpNodeRef ref;
        KolvaAgent2McpNodeChain chain;
    };
    ManyVerdicts chains;
    // One section copies the current chain and the chains of the revision's live setting,
    // manuscripts and binder children. Children of any other kind get no role and are skipped.
    std::vector<Root> roots = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        std::vector<Root> found;
        chains.current = s_mcpNodeChain(nodes, current);
        if (!s_liveAt(nodes, revision))
            return found;
        for (uint32_t child : nodes[revision].m_data.m_children) {
            if (!s_liveAt(nodes, child))
                continue;
            const KolvaOutlineNodeData& data = nodes[child].m_data;
            const char* role = data.m_kind == Kind::Setting           ? "settings"
                               : data.m_kind == Kind::ManuscriptsRoot ? "manuscripts"
                               : data.m_kind == Kind::Binder          ? "binder"
                                                                      : nullptr;
            if (role != nullptr)
                found.push_back({role, s_refOf(data), s_mcpNodeChain(nodes, child)});
        }
        return found;
    });
    // Uses the full verdict rather than the listed one. Only allowed roots appear; an out-of-scope
    // root is dropped without permission info.
    for (const Root& root : roots) {
        if (s_computeMcpAccess(call.filter, chains.current, root.chain, facts) == KolvaAgent2McpAccess::Allowed)
            result.allowedRoots.push_back({root.role, root.ref});
    }
    return result;
}

// --- Works and revisions ----------------------------------------------------------------

std::vector<KolvaAgent2McpNodeRef> KolvaAgent2McpProvider::getWorksList()
{
    // Neither _beginCall nor the filter is used here. A work is listed when its work settings
    // allow AI.
    const KolvaOutlineState* outline = m_session != nullptr ? m_session->outlineState() : nullptr;
    if (outline == nullptr)
        throw std::runtime_error("アウトラインが読み込まれていません。");
    // The root's id is taken before the section and resolved again by indexOf inside it.
    const GUID worksRootId = outline->worksRootNode().m_data.m_nodeId;
    const std::vector<std::pair<uint32_t, KolvaAgent2McpNodeRef>> works =
        outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            std::vector<std::pair<uint32_t, KolvaAgent2McpNodeRef>> found;
            const uint32_t root = outline->indexOf(worksRootId);
            if (!s_liveAt(nodes, root))
                return found;
            for (uint32_t child : nodes[root].m_data.m_children) {
                if (s_liveAt(nodes, child) && nodes[child].m_data.m_kind == Kind::Works)
                    found.emplace_back(child, s_refOf(nodes[child].m_data));
            }
            return found;
        });
    // The settings are read after the outline lock is released (persistence lock first).
    std::vector<KolvaAgent2McpNodeRef> list;
    for (const auto& [index, ref] : works) {
        // Each settings read goes to the vault once per work, after the outline lock is released.
        if (m_session->loadWorkSettings(index).allowAi)
            list.push_back(ref);
    }
    return list;
}

KolvaAgent2McpProvider::RevisionList KolvaAgent2McpProvider::getRevisionList(std::optional<GUID> workNodeId)
{
    if (m_session == nullptr || m_session->outlineState() == nullptr)
        throw std::runtime_error("アウトラインが読み込まれていません。");
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const char* missing = "Agent2 MCPのリビジョン一覧対象作品が見つかりません。";
    // The work comes from the argument or is the nearest work at or above the current node.
    const uint32_t work = s_nodeOrCurrentAncestor(outline, workNodeId, call.currentNode, Kind::Works, missing);
    // A given GUID may name a node of another kind, which is refused here.
    if (outline->getNode(work).kind() != Kind::Works)
        throw std::runtime_error("Agent2 MCPのリビジョン一覧対象が作品ではありません。");
    const uint32_t draft = outline->draftOf(work);
    if (draft == kNoNodeIndex || !outline->isAlive(draft))
        throw std::runtime_error("Agent2 MCPのリビジョン一覧対象の草稿ノードが見つかりません。");

    RevisionList list;
    // The list names the work and its draft, so the work itself is judged first: out of
    // scope parks the call and answers no name.
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement workJudgement = _judge(call, outline, work, facts);
    switch (workJudgement.access) {
    case KolvaAgent2McpAccess::Allowed:
        break;
    case KolvaAgent2McpAccess::OutOfScope:
    case KolvaAgent2McpAccess::Hidden:
        list.permission = workJudgement.permission;
        return list;
    default:
        s_throwBadVerdict();
    }
    std::vector<KolvaAgent2McpNodeRef> refs;
    ManyVerdicts chains;
    // Copies the work and draft refs and the chain of each live revision child of the draft.
    // Children of other kinds are skipped.
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        list.work = s_refOf(nodes[work].m_data);
        list.draft = s_refOf(nodes[draft].m_data);
        chains.current = s_mcpNodeChain(nodes, call.currentNode);
        for (uint32_t child : nodes[draft].m_data.m_children) {
            if (!s_liveAt(nodes, child) || nodes[child].m_data.m_kind != Kind::Revision)
                continue;
            refs.push_back(s_refOf(nodes[child].m_data));
            chains.requested.push_back(s_mcpNodeChain(nodes, child));
        }
    });
    if (chains.current.empty())
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    // An allowed revision is listed. An out-of-scope revision is left out of the list, and a
    // hidden one is dropped with nothing said about it.
    for (size_t i = 0; i < refs.size(); ++i) {
        switch (s_verdictOf(call.filter, chains, i, facts)) {
        case KolvaAgent2McpAccess::Allowed:
            list.revisions.push_back(refs[i]);
            break;
        case KolvaAgent2McpAccess::OutOfScope:
            // Names the first out-of-scope revision, and only that: no other names leak.
            if (!list.permission.permissionRequired)
                list.permission = s_outOfScopeInfo(call.filter, chains.current, chains.requested[i], refs[i], facts);
            break;
        case KolvaAgent2McpAccess::Hidden:
            break;
        default:
            s_throwBadVerdict();
        }
    }
    return list;
}

KolvaAgent2McpProvider::RevisionRoots KolvaAgent2McpProvider::getRevisionRoots(std::optional<GUID> revisionNodeId)
{
    if (m_session == nullptr || m_session->outlineState() == nullptr)
        throw std::runtime_error("アウトラインが読み込まれていません。");
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t revision = s_nodeOrCurrentAncestor(outline, revisionNodeId, call.currentNode, Kind::Revision,
                                                      "Agent2 MCPのリビジョンroot取得対象が見つかりません。");
    if (outline->getNode(revision).kind() != Kind::Revision)
        throw std::runtime_error("Agent2 MCPのリビジョンroot取得対象がリビジョンではありません。");
    // The work is searched above the revision, not at it.
    const uint32_t work = outline->findAncestorOfKind(revision, Kind::Works);
    if (work == kNoNodeIndex || !outline->isAlive(work))
        throw std::runtime_error("Agent2 MCPのリビジョンroot取得対象作品が見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    RevisionRoots roots;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, revision, facts);
    roots.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return roots;
    const KolvaOutlineNode revisionNode = outline->getNode(revision);
    roots.work = s_nodeRefOf(outline, work);
    roots.revision = s_refOf(revisionNode.m_data);
    // Counts the revision's children as stored, without judging each one as getNodeSummary's
    // childCount does.
    roots.childCount = revisionNode.children().size();
    return roots;
}

KolvaAgent2McpProvider::AdjacentRevision KolvaAgent2McpProvider::getPrevRevision(std::optional<GUID> revisionNodeId)
{
    return _adjacentRevision(revisionNodeId, true);
}

KolvaAgent2McpProvider::AdjacentRevision KolvaAgent2McpProvider::getNextRevision(std::optional<GUID> revisionNodeId)
{
    return _adjacentRevision(revisionNodeId, false);
}

KolvaAgent2McpProvider::AdjacentRevision KolvaAgent2McpProvider::_adjacentRevision(std::optional<GUID> revisionNodeId,
                                                                                   bool previous)
{
    // The error texts for one direction, picked once so both directions share one body.
    struct Texts {
        const char* missing;
        const char* noDraft;
        const char* notDraft;
        const char* noWork;
        const char* notUnderDraft;
    };
    const Texts texts = previous ? Texts{"Agent2 MCPの前リビジョン取得対象が見つかりません。",
                                         "Agent2 MCPの前リビジョン取得対象の草稿ノードが見つかりません。",
                                         "Agent2 MCPの前リビジョン取得対象の親が草稿ノードではありません。",
                                         "Agent2 MCPの前リビジョン取得対象作品が見つかりません。",
                                         "Agent2 MCPの前リビジョン取得対象が草稿ノード配下にありません。"}
                                 : Texts{"Agent2 MCPの次リビジョン取得対象が見つかりません。",
                                         "Agent2 MCPの次リビジョン取得対象の草稿ノードが見つかりません。",
                                         "Agent2 MCPの次リビジョン取得対象の親が草稿ノードではありません。",
                                         "Agent2 MCPの次リビジョン取得対象作品が見つかりません。",
                                         "Agent2 MCPの次リビジョン取得対象が草稿ノード配下にありません。"};
    if (m_session == nullptr || m_session->outlineState() == nullptr)
        throw std::runtime_error("アウトラインが読み込まれていません。");
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t target =
        s_nodeOrCurrentAncestor(outline, revisionNodeId, call.currentNode, Kind::Revision, texts.missing);

    AdjacentRevision result;
    uint32_t candidate = kNoNodeIndex;
    // Checks that the target's parent is a live Draft, then finds the nearest live Revision
    // sibling in the chosen direction, stepping over other kinds. For siblings [R1, X, R2] with
    // target R2 and previous, the scan skips X and picks R1.
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        if (!s_liveAt(nodes, target))
            throw std::runtime_error(texts.missing);
        const uint32_t draft = nodes[target].m_data.m_parent;
        if (!s_liveAt(nodes, draft))
            throw std::runtime_error(texts.noDraft);
        if (nodes[draft].m_data.m_kind != Kind::Draft)
            throw std::runtime_error(texts.notDraft);
        const auto chain = s_mcpNodeChain(nodes, target);
        const KolvaAgent2McpChainNode* work = s_mcpChainFind(chain, Kind::Works);
        if (work == nullptr)
            throw std::runtime_error(texts.noWork);
        result.work = s_refOf(nodes[work->index].m_data);
        result.draft = s_refOf(nodes[draft].m_data);
        result.targetRevision = s_refOf(nodes[target].m_data);
        const std::vector<uint32_t>& siblings = nodes[draft].m_data.m_children;
        const auto at = std::find(siblings.begin(), siblings.end(), target);
        if (at == siblings.end())
            throw std::runtime_error(texts.notUnderDraft);
        const auto isRevision = [&](uint32_t i) { return s_liveAt(nodes, i) && nodes[i].m_data.m_kind == Kind::Revision; };
        if (previous) {
            // make_reverse_iterator(at) starts at the element just before the target, so the
            // target itself is never the candidate.
            const auto before = std::find_if(std::make_reverse_iterator(at), siblings.rend(), isRevision);
            if (before != siblings.rend())
                candidate = *before;
        } else {
            const auto after = std::find_if(at + 1, siblings.end(), isRevision);
            if (after != siblings.end())
                candidate = *after;
        }
    });
    // The answer names the target, its draft and its work, so the target is judged before
    // anything is answered: out of scope parks the call and answers no name.
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement targetJudgement = _judge(call, outline, target, facts);
    switch (targetJudgement.access) {
    case KolvaAgent2McpAccess::Allowed:
        break;
    case KolvaAgent2McpAccess::OutOfScope:
    case KolvaAgent2McpAccess::Hidden:
        // The result is reset so the names copied in the section are not answered.
        result = AdjacentRevision{};
        result.permission = targetJudgement.permission;
        return result;
    default:
        s_throwBadVerdict();
    }
    // Without a candidate, the result names the work, the draft and the target but no revision.
    if (candidate == kNoNodeIndex)
        return result;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, candidate, facts);
    switch (judgement.access) {
    case KolvaAgent2McpAccess::Allowed:
        result.revision = s_nodeRefOf(outline, candidate);
        break;
    case KolvaAgent2McpAccess::OutOfScope:
        result.permission = judgement.permission;
        break;
    case KolvaAgent2McpAccess::Hidden:
        break; // the scan does not go past a hidden revision
    default:
        s_throwBadVerdict();
    }
    return result;
}

// --- Children and subtree ---------------------------------------------------------------

KolvaAgent2McpProvider::ChildrenCacheEntry
KolvaAgent2McpProvider::_buildChildrenCache(const CallState& call, const KolvaOutlineState* outline,
                                            uint32_t parent) const
{
    // Builds the parent's list as pairs of index and awaiting flag: false for allowed, true for
    // out of scope, and hidden children omitted.
    ChildrenCacheEntry entry;
    std::vector<uint32_t> indices;
    ManyVerdicts chains;
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        if (!s_liveAt(nodes, parent))
            throw std::runtime_error("要求ノードが見つかりません。");
        entry.parentNodeId = nodes[parent].m_data.m_nodeId;
        chains.current = s_mcpNodeChain(nodes, call.currentNode);
        for (uint32_t child : nodes[parent].m_data.m_children) {
            // An index beyond the store throws out_of_range. Dead children are skipped.
            if (child >= nodes.size())
                throw std::out_of_range("node index is out of range.");
            if (!nodes[child].m_alive)
                continue;
            indices.push_back(child);
            chains.requested.push_back(s_mcpNodeChain(nodes, child));
        }
    });
    if (chains.current.empty())
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    // Memo verdicts ask the vault once per memo; the facts keep each answer for the call.
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    for (size_t i = 0; i < indices.size(); ++i) {
        switch (s_verdictOf(call.filter, chains, i, facts)) {
        case KolvaAgent2McpAccess::Allowed:
            entry.children.emplace_back(indices[i], false);
            break;
        case KolvaAgent2McpAccess::OutOfScope:
            entry.children.emplace_back(indices[i], true);
            break;
        case KolvaAgent2McpAccess::Hidden:
            break;
        default:
            s_throwBadVerdict();
        }
    }
    return entry;
}

KolvaAgent2McpProvider::ChildrenPage KolvaAgent2McpProvider::getChildren(const ChildrenRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    // Resolves the requested parent against the current node.
    const uint32_t start = s_resolveRequestedNode(outline, request.parent, call.currentNode);
    // Read before any building, so a rebuilt cache is stamped with the version seen at the start
    // of the call.
    const uint64_t version = sourceVersion();
    ChildrenPage page;
    page.parentNodeId = outline->getNode(start).m_data.m_nodeId;
    page.sourceVersion = version;
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, start, facts);
    page.permission = judgement.permission;
    // The permission is already copied. Out of scope answers PermissionRequired and hidden answers
    // NotFound, both without children.
    switch (judgement.access) {
    case KolvaAgent2McpAccess::Allowed:
        break;
    case KolvaAgent2McpAccess::OutOfScope:
        page.visibilityStatus = KolvaAgent2McpVisibilityStatus::PermissionRequired;
        return page;
    case KolvaAgent2McpAccess::Hidden:
        page.visibilityStatus = KolvaAgent2McpVisibilityStatus::NotFound;
        return page;
    default:
        s_throwBadVerdict();
    }
    if (outline->getNode(start).kind() == Kind::VirtualAgentMemoFolder) {
        page.assistantInstruction = kMemoFolderInstruction;
        return page;
    }
    // A limit of zero or above 1000 becomes 1000; over-large limits are clamped here rather than
    // refused.
    const uint64_t pageSize = (request.limit == 0 || request.limit > 1000) ? 1000 : request.limit;
    uint64_t offset = s_parseChildrenCursor(request.cursor, "childrenのcursorが不正です。");

    // A single cache slot shared by calls, copied out under the mutex.
    std::optional<ChildrenCacheEntry> cached;
    {
        std::lock_guard lock(m_stateMutex);
        cached = m_childrenCache;
    }
    // Rebuilt when a refresh is asked for, when there is no cache, when the parent differs, or
    // when the version has changed. refreshed tells the caller that positions start again.
    if (request.refresh || !cached || cached->parentNodeId != page.parentNodeId || cached->sourceVersion != version) {
        cached = _buildChildrenCache(call, outline, start);
        cached->sourceVersion = version;
        page.refreshed = true;
        std::lock_guard lock(m_stateMutex);
        m_childrenCache = cached;
    }

    // Positions stay those of the cached list; a child purged or hidden since is left out
    // of the page rather than failing it.
    std::vector<std::pair<uint32_t, bool>> slice;
    uint64_t end = offset;
    const auto& entries = cached->children;
    // Takes up to pageSize entries from the offset onward. With 2500 entries, pageSize 1000 and
    // cursor "2000", the slice holds 500 entries and no nextCursor is set. An offset past the end
    // gives an empty page.
    while (end < entries.size() && end - offset < pageSize)
        slice.push_back(entries[end++]);
    // nextCursor is the decimal position that s_parseChildrenCursor reads back.
    if (end < entries.size())
        page.nextCursor = std::to_string(end);
    ManyVerdicts chains;
    std::vector<std::optional<KolvaOutlineNodeData>> datas;
    // One section copies each slice entry's data and chain. A dead index gives nullopt and is
    // skipped below.
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        chains.current = s_mcpNodeChain(nodes, call.currentNode);
        for (const auto& [index, awaiting] : slice) {
            datas.push_back(s_liveAt(nodes, index) ? std::optional(nodes[index].m_data) : std::nullopt);
            chains.requested.push_back(s_mcpNodeChain(nodes, index));
        }
    });
    for (size_t i = 0; i < slice.size(); ++i) {
        if (!datas[i])
            continue;
        // awaitingApproval comes from this fresh verdict, not from the flag stored in the cache.
        const KolvaAgent2McpAccess access = s_verdictOf(call.filter, chains, i, facts);
        if (access == KolvaAgent2McpAccess::Hidden)
            continue;
        ChildEntry child;
        child.nodeId = datas[i]->m_nodeId;
        child.awaitingApproval = access == KolvaAgent2McpAccess::OutOfScope;
        // Bit 1 of fields adds the display name and bit 2 adds the kind. The nodeId is always
        // written.
        if (request.fields & 1u)
            child.displayName = datas[i]->m_name;
        if (request.fields & 2u)
            child.kind = datas[i]->m_kind;
        page.children.push_back(std::move(child));
    }
    return page;
}

KolvaAgent2McpProvider::Subtree KolvaAgent2McpProvider::getSubtree(const SubtreeRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t start = s_resolveRequestedNode(outline, request.nodeId, call.currentNode);
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    Subtree tree;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, start, facts);
    tree.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return tree;
    // The default is 300 nodes and any request is capped at 1000.
    const uint64_t limit = request.limit == 0 ? 300 : std::min<uint32_t>(request.limit, 1000);

    // One copy of the walked part (at most limit nodes are taken, so the walk stops early),
    // then the verdicts without the lock.
    struct Step {
        uint32_t index;
        uint32_t depth;
    };
    // A stack gives pre-order in child order, with the depth counted from the start node at 0.
    std::vector<Step> stack{{start, 0}};
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        struct Seen {
            KolvaAgent2McpNodeChain current, self;
            KolvaAgent2McpNodeRef ref;
            std::vector<uint32_t> children;
        };
        // Each step copies the current chain, the node's chain, its ref and its children in its
        // own short section.
        const Seen seen = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            Seen s;
            if (!s_liveAt(nodes, step.index))
                return s;
            s.current = s_mcpNodeChain(nodes, call.currentNode);
            s.self = s_mcpNodeChain(nodes, step.index);
            s.ref = s_refOf(nodes[step.index].m_data);
            s.children = nodes[step.index].m_data.m_children;
            return s;
        });
        if (seen.self.empty())
            continue; // purged during the walk
        if (seen.current.empty())
            throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
        // Uses the listed verdict, so a node closed by its work's AI permission is hidden rather
        // than named.
        const KolvaAgent2McpAccess access = s_computeMcpListedAccess(call.filter, seen.current, seen.self, facts);
        if (access == KolvaAgent2McpAccess::Hidden)
            continue;
        if (access != KolvaAgent2McpAccess::Allowed && access != KolvaAgent2McpAccess::OutOfScope)
            s_throwBadVerdict();
        // truncated is set only when one more visible node is found after the limit is reached, so
        // it means at least one further node exists.
        if (tree.nodes.size() >= limit) {
            tree.truncated = true;
            break;
        }
        tree.nodes.push_back(seen.ref);
        // An out-of-scope node is listed but not descended into. The first one found fills the
        // permission.
        if (access == KolvaAgent2McpAccess::OutOfScope) {
            if (!tree.permission.permissionRequired)
                tree.permission = s_outOfScopeInfo(call.filter, seen.current, seen.self, seen.ref, facts);
            continue;
        }
        // A maxDepth of 0 means unlimited. Otherwise children are pushed while the depth is below
        // it, so maxDepth 1 lists the start node and its children only.
        if (request.maxDepth == 0 || step.depth < request.maxDepth) {
            for (auto it = seen.children.rbegin(); it != seen.children.rend(); ++it)
                stack.push_back({*it, step.depth + 1});
        }
    }
    return tree;
}

// --- One node ---------------------------------------------------------------------------

KolvaAgent2McpProvider::NodeSummary KolvaAgent2McpProvider::getNodeSummary(const GUID& nodeId)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t index = s_nodeIndexFromGuid(outline, nodeId, "node_summaryの要求ノードが見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    NodeSummary summary;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    summary.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return summary;
    ManyVerdicts chains;
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        if (!s_liveAt(nodes, index))
            throw std::runtime_error("node_summaryの要求ノードが見つかりません。");
        summary.node = s_refOf(nodes[index].m_data);
        chains.current = s_mcpNodeChain(nodes, call.currentNode);
        for (uint32_t child : nodes[index].m_data.m_children) {
            if (s_liveAt(nodes, child))
                chains.requested.push_back(s_mcpNodeChain(nodes, child));
        }
    });
    // childCount counts allowed and out-of-scope children and leaves out hidden ones.
    for (size_t i = 0; i < chains.requested.size(); ++i) {
        const KolvaAgent2McpAccess access = s_verdictOf(call.filter, chains, i, facts);
        if (access == KolvaAgent2McpAccess::Allowed || access == KolvaAgent2McpAccess::OutOfScope)
            ++summary.childCount;
        else if (access != KolvaAgent2McpAccess::Hidden)
            s_throwBadVerdict();
    }
    return summary;
}

KolvaAgent2McpProvider::NodeContent KolvaAgent2McpProvider::getNodeContent(const NodeContentRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t index = s_nodeIndexFromGuid(outline, request.nodeId, "node_contentの要求ノードが見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    NodeContent content;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    content.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return content;

    // A link shows its target's body, so every node on the link chain is judged as well:
    // a hidden one hides the body, an out-of-scope one must be approved by name.
    std::vector<uint32_t> links;
    // Collects every node the link chain reaches, excluding the node itself. The links.size()
    // bound stops a cyclic chain after nodes.size() + 1 steps.
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        uint32_t at = index;
        while (s_liveAt(nodes, at) && nodes[at].m_data.m_linkTo != kNoNodeIndex && links.size() <= nodes.size()) {
            at = nodes[at].m_data.m_linkTo;
            links.push_back(at);
        }
    });
    // When the resolved target is missing or dead, the node's own body is shown and the links are
    // not judged.
    const uint32_t target = outline->resolveLink(index);
    uint32_t source = index;
    if (target != kNoNodeIndex && outline->isAlive(target)) {
        for (uint32_t link : links) {
            // The first refused link returns its permission with no body.
            const KolvaAgent2McpJudgement step = _judge(call, outline, link, facts);
            if (step.access == KolvaAgent2McpAccess::Allowed)
                continue;
            content.permission = step.permission;
            return content;
        }
        source = target;
    }
    // The requested node is named even when the body comes from the link target.
    content.node = s_nodeRefOf(outline, index);
    s_putLineWindow(content, m_session->loadDocument(source).body, request);
    return content;
}

KolvaAgent2McpProvider::OpenNodeResult KolvaAgent2McpProvider::openNode(const OpenNodeRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    OpenNodeResult result;
    // Returns kNoNodeIndex rather than throwing for an unknown GUID.
    const uint32_t index = s_findNodeIndexFromGuid(outline, request.nodeId);
    if (index == kNoNodeIndex) {
        // An unknown node is reported as hidden: an agent learns nothing from guessing.
        result.permission.hidden = true;
        return result;
    }
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    result.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return result;
    // requested marks an accepted open. The column is copied only when a line is given.
    result.requested = true;
    result.node = s_nodeRefOf(outline, index);
    result.line = request.line;
    if (request.line)
        result.column = request.column;
    return result;
}
