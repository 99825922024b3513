// The MCP provider's AI memo tools: memo bodies and statuses, AI work marks on ordinary
// nodes, new memos and tasks, the memo searches, the open orders and the memo tree pages.
//
// Memos are read only through the virtual memo tree. The memos of the consulted revision
// are the agent's own notes and stay readable whatever the scope; a search base or a
// revision outside it must pass the security filter first, and every anchor (and anchor
// path node) the filter does not allow is written as the unfilled reference, so a memo
// never leaks the name of a node the agent may not see.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "agent/mcp/KolvaAgent2McpLineWindow.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace {

namespace Kind = KolvaNodeKind;
using Mcp = KolvaAgent2McpProvider;
using Tree = KolvaAgent2VirtualAgentMemoTree;

constexpr uint32_t kMaxMemoPage = 1000;

[[noreturn]] void s_throwBadVerdict()
{
    throw std::runtime_error("Agent2 MCP SecurityFilterの判定結果が不正です。");
}

bool s_isAgentMemoKind(uint32_t kind)
{
    return kind == Kind::AgentsNote || kind == Kind::AgentsTask || kind == Kind::AgentsOrder;
}

// The tree as the call sees it, copied out under the tree's mutex so that nothing below
// calls the outline or the session while the tree is locked.
struct TreeCopy {
    bool failed = true;
    std::string lastError;
    std::vector<Tree::Entry> entries;
    std::vector<uint64_t> order; // tree pre-order
};

// The link nodes among gates whose chain is closed by a work's AI permission: a memo
// below one lies below a closed node. Asked after the tree's mutex is released.
std::unordered_set<uint32_t> s_closedGates(const KolvaOutlineState* outline, std::unordered_set<uint32_t> gates)
{
    gates.erase(kNoNodeIndex);
    if (gates.empty())
        return gates;
    std::vector<std::pair<uint32_t, KolvaAgent2McpNodeChain>> chains =
        outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            std::vector<std::pair<uint32_t, KolvaAgent2McpNodeChain>> out;
            for (const uint32_t gate : gates)
                out.emplace_back(gate, s_mcpNodeChain(nodes, gate));
            return out;
        });
    // The outline lock is released: the vault is asked now.
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    std::unordered_set<uint32_t> closed;
    for (const auto& [gate, chain] : chains) {
        if (s_mcpClosedByWorkAiPermission(chain, facts))
            closed.insert(gate);
    }
    return closed;
}

// The tree as the call may see it: memos below a closed node are left out (their memo
// descendants lie below the same node, so they go too).
TreeCopy s_copyTree(const KolvaOutlineState* outline, Tree& tree, uint32_t revision)
{
    TreeCopy copy = tree.read(revision, [](const Tree::View& view) {
        TreeCopy copy;
        copy.failed = view.failed;
        copy.lastError = view.lastError;
        if (!view.failed) {
            copy.entries = *view.entries;
            copy.order = s_collectMemoEntriesInOrder(view);
        }
        return copy;
    });
    std::unordered_set<uint32_t> gates;
    for (const Tree::Entry& entry : copy.entries)
        gates.insert(entry.gateIndex);
    const std::unordered_set<uint32_t> closed = s_closedGates(outline, std::move(gates));
    if (!closed.empty()) {
        std::erase_if(copy.order,
                      [&](uint64_t position) { return closed.count(copy.entries[position].gateIndex) != 0; });
    }
    return copy;
}

// The tree a memo page lists from; a failed tree makes the page a no-hit carrying the
// tree's error.
template <class Page>
std::optional<TreeCopy> s_copyTreeForPage(const KolvaOutlineState* outline, Tree& tree, uint32_t revision, Page& page)
{
    TreeCopy copy = s_copyTree(outline, tree, revision);
    if (!copy.failed)
        return copy;
    page.noHit = true;
    page.noHitReason = copy.lastError;
    return std::nullopt;
}

// The entry of one node in the tree built for revision, or nothing (failed tree, no entry,
// a memo below a closed node).
std::optional<Tree::Entry> s_findTreeEntry(const KolvaOutlineState* outline, Tree& tree, uint32_t revision,
                                           const GUID& nodeId)
{
    std::optional<Tree::Entry> found = tree.read(revision, [&](const Tree::View& view) -> std::optional<Tree::Entry> {
        if (view.failed)
            return std::nullopt;
        const auto it = view.entryIndex->find(nodeId);
        if (it == view.entryIndex->end())
            return std::nullopt;
        return (*view.entries)[it->second];
    });
    if (found && !s_closedGates(outline, {found->gateIndex}).empty())
        return std::nullopt;
    return found;
}

// Which nodes the agent may be shown by name, judged once per node and call.
class AnchorJudge {
public:
    AnchorJudge(const KolvaAgent2McpFilterState& filter, const KolvaOutlineState* outline, uint32_t currentNode)
        : m_filter(filter), m_outline(outline), m_current(currentNode), m_facts(outline->persistence())
    {
    }
    bool allowed(uint32_t node)
    {
        if (const auto it = m_answers.find(node); it != m_answers.end())
            return it->second;
        bool open = false;
        if (m_current != kNoNodeIndex && m_outline->isAlive(m_current) && m_outline->isAlive(node))
            open = s_judgeMcpNode(m_filter, m_outline, m_current, node, m_facts).access == KolvaAgent2McpAccess::Allowed;
        m_answers.emplace(node, open);
        return open;
    }

private:
    const KolvaAgent2McpFilterState& m_filter;
    const KolvaOutlineState* m_outline;
    uint32_t m_current;
    KolvaAgent2McpVaultFacts m_facts;
    std::unordered_map<uint32_t, bool> m_answers;
};

// From the anchor up to its revision (or the topmost live node), then reversed.
std::vector<KolvaAgent2McpNodeRef> s_collectAnchorPath(const KolvaOutlineState* outline, uint32_t anchor)
{
    std::vector<KolvaAgent2McpNodeRef> path;
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        uint32_t at = anchor;
        while (at != kNoNodeIndex) {
            if (at >= nodes.size())
                throw std::out_of_range("node index is out of range.");
            if (!nodes[at].m_alive)
                break;
            const KolvaOutlineNodeData& data = nodes[at].m_data;
            path.push_back(KolvaAgent2McpNodeRef{data.m_nodeId, data.m_name, data.m_kind});
            if (data.m_kind == Kind::Revision)
                break;
            at = data.m_parent;
        }
    });
    std::reverse(path.begin(), path.end());
    return path;
}

Mcp::AiMemoEntry s_makeAiMemoEntry(const KolvaOutlineState* outline, const std::vector<Tree::Entry>& entries,
                                   const Tree::Entry& entry, bool includePath, AnchorJudge& judge)
{
    Mcp::AiMemoEntry memo;
    memo.node = s_nodeRefOf(outline, entry.nodeIndex);
    if (entry.parentEntry != Tree::kNoEntry)
        memo.parentNodeId = outline->getNode(entries[entry.parentEntry].nodeIndex).m_data.m_nodeId;
    if (entry.anchorIndex != kNoNodeIndex && outline->isAlive(entry.anchorIndex) && judge.allowed(entry.anchorIndex)) {
        memo.anchor = s_nodeRefOf(outline, entry.anchorIndex);
        if (includePath) {
            memo.anchorPath = s_collectAnchorPath(outline, entry.anchorIndex);
            for (KolvaAgent2McpNodeRef& step : memo.anchorPath) {
                if (!judge.allowed(outline->indexOf(step.nodeId)))
                    step = KolvaAgent2McpNodeRef{};
            }
        }
    }
    memo.status = entry.status;
    memo.statusUpdatedAt = entry.statusUpdatedAt;
    return memo;
}

// The page at offset of the memos a listing keeps (in tree order): at most page.limit of
// them into out; when more follow, hasMore and the position of the next as its cursor.
template <class Page>
void s_sliceMemoPage(const KolvaAgent2McpFilterState& filter, const KolvaOutlineState* outline, uint32_t currentNode,
                     const TreeCopy& tree, const std::vector<const Tree::Entry*>& kept, uint64_t offset,
                     bool includePaths, Page& page, std::vector<Mcp::AiMemoEntry>& out)
{
    AnchorJudge judge(filter, outline, currentNode);
    const uint64_t end = std::min<uint64_t>(kept.size(), offset + page.limit);
    for (uint64_t i = offset; i < end; ++i)
        out.push_back(s_makeAiMemoEntry(outline, tree.entries, *kept[i], includePaths, judge));
    if (end < kept.size()) {
        page.hasMore = true;
        page.nextCursor = std::to_string(end);
    }
}

uint32_t s_revisionOf(const KolvaOutlineState* outline, uint32_t node)
{
    if (node == kNoNodeIndex || !outline->isAlive(node))
        return kNoNodeIndex;
    return s_findAncestorOrSelfOfKind(outline, node, Kind::Revision);
}

// The consulted revision's memo tree is open without a verdict of its own, unless the
// revision lies in a work whose settings do not allow AI: then nothing of it is shown.
bool s_closedRevision(const KolvaOutlineState* outline, uint32_t revision)
{
    if (revision == kNoNodeIndex)
        return false;
    const KolvaAgent2McpNodeChain chain = outline->readNodes(
        [&](const KolvaOutlineState::NodeStore& nodes) { return s_mcpNodeChain(nodes, revision); });
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    return s_mcpClosedByWorkAiPermission(chain, facts);
}

// The verdict of a search base or revision that lies outside the consulted revision.
// True when the page may go on; otherwise the page carries the refusal.
template <class Page>
bool s_passOutsideRevision(const KolvaAgent2McpFilterState& filter, const KolvaOutlineState* outline,
                           uint32_t currentNode, uint32_t node, Page& page)
{
    if (currentNode == kNoNodeIndex || !outline->isAlive(currentNode)) {
        page.noHit = true;
        page.noHitReason = "要求ノードが見つかりません。";
        return false;
    }
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement judgement = s_judgeMcpNode(filter, outline, currentNode, node, facts);
    switch (judgement.access) {
    case KolvaAgent2McpAccess::Allowed:
        return true;
    case KolvaAgent2McpAccess::OutOfScope:
        page.permission = judgement.permission;
        return false;
    case KolvaAgent2McpAccess::Hidden:
        page.noHit = true;
        page.noHitReason = "要求ノードが見つかりません。";
        return false;
    }
    s_throwBadVerdict();
}

} // namespace

// --- One memo ----------------------------------------------------------------------------

KolvaAgent2McpProvider::AiMemoContent KolvaAgent2McpProvider::getAiMemo(const NodeContentRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t index = s_nodeIndexFromGuid(outline, request.nodeId, "AIメモ本文の要求ノードが見つかりません。");
    AiMemoContent content;
    const std::optional<Tree::Entry> entry = s_findTreeEntry(outline, *m_memoTree, m_memoTree->targetRevision(), request.nodeId);
    if (!entry || s_closedRevision(outline, m_memoTree->targetRevision())) {
        content.hidden = true;
        return content;
    }
    content.node = s_nodeRefOf(outline, index);
    content.status = entry->status;
    content.statusUpdatedAt = entry->statusUpdatedAt;
    // The memo's own document: a memo is never followed through a link.
    s_putLineWindow(content, m_session->loadDocument(index).body, request);
    return content;
}

KolvaAgent2McpProvider::AiMemoStatus KolvaAgent2McpProvider::getAiMemoStatus(const GUID& nodeId)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t index = s_nodeIndexFromGuid(outline, nodeId, "AIメモstatusの要求ノードが見つかりません。");
    AiMemoStatus status;
    const std::optional<Tree::Entry> entry = s_findTreeEntry(outline, *m_memoTree, m_memoTree->targetRevision(), nodeId);
    if (!entry || s_closedRevision(outline, m_memoTree->targetRevision())) {
        status.hidden = true;
        return status;
    }
    status.node = s_nodeRefOf(outline, index);
    status.status = entry->status;
    status.statusUpdatedAt = entry->statusUpdatedAt;
    return status;
}

KolvaAgent2McpProvider::AiMemoStatus KolvaAgent2McpProvider::updateAiMemoStatus(const StatusUpdateRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    AiMemoStatus status;
    const uint32_t index = s_findNodeIndexFromGuid(outline, request.nodeId);
    if (index == kNoNodeIndex || !s_findTreeEntry(outline, *m_memoTree, m_memoTree->targetRevision(), request.nodeId) ||
        s_closedRevision(outline, m_memoTree->targetRevision())) {
        status.hidden = true;
        return status;
    }
    KolvaAgentMemoAttribute attribute;
    attribute.nodeId = request.nodeId;
    attribute.status = request.status;
    {
        KolvaBulkPersistenceGuard bulk = m_session->beginBulk();
        m_session->setAgentMemoAttribute(index, attribute); // refuses an unknown status
        bulk.commit();
    }
    status.node = s_nodeRefOf(outline, index);
    status.status = request.status;
    status.statusUpdatedAt = 0;
    for (const KolvaAgentMemoAttribute& stored : m_session->loadAgentMemoAttributes({index})) {
        if (stored.nodeId != request.nodeId)
            continue;
        status.status = stored.status.empty() ? "active" : stored.status;
        status.statusUpdatedAt = stored.updatedAt;
    }
    return status;
}

// --- AI work marks on ordinary nodes -----------------------------------------------------

KolvaAgent2McpProvider::NodeAiWorkStatus KolvaAgent2McpProvider::getNodeAiWorkStatus(const GUID& nodeId)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    const uint32_t index = s_nodeIndexFromGuid(outline, nodeId, "AI作業statusの要求ノードが見つかりません。");
    if (s_isAgentMemoKind(outline->getNode(index).kind()))
        throw std::runtime_error("AI作業statusは通常ノードに対して取得してください。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    NodeAiWorkStatus status;
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    status.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return status;
    status.node = s_nodeRefOf(outline, index);
    for (const KolvaNodeAiWorkStatus& stored : m_session->loadNodeAiWorkStatuses({index})) {
        if (stored.nodeId != nodeId)
            continue;
        status.status = stored.status;
        status.statusUpdatedAt = stored.updatedAt;
    }
    return status;
}

KolvaAgent2McpProvider::NodeAiWorkStatus
KolvaAgent2McpProvider::updateNodeAiWorkStatus(const StatusUpdateRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    NodeAiWorkStatus status;
    // The bulk first: the verdict and the write see one state of the outline.
    KolvaBulkPersistenceGuard bulk = m_session->beginBulk();
    const uint32_t index = s_nodeIndexFromGuid(outline, request.nodeId, "AI作業status更新の要求ノードが見つかりません。");
    if (s_isAgentMemoKind(outline->getNode(index).kind()))
        throw std::runtime_error("AI作業statusは通常ノードに対して更新してください。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, index, facts);
    status.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed) {
        bulk.commit();
        return status;
    }
    KolvaNodeAiWorkStatus record;
    record.nodeId = request.nodeId;
    record.status = request.status;
    m_session->setNodeAiWorkStatus(index, record); // refuses an unknown status or a non-user node
    bulk.commit();
    status.node = s_nodeRefOf(outline, index);
    status.status = request.status;
    status.statusUpdatedAt = 0;
    for (const KolvaNodeAiWorkStatus& stored : m_session->loadNodeAiWorkStatuses({index})) {
        if (stored.nodeId != request.nodeId)
            continue;
        status.status = stored.status;
        status.statusUpdatedAt = stored.updatedAt;
    }
    return status;
}

// --- New memos ---------------------------------------------------------------------------

uint32_t KolvaAgent2McpProvider::_judgeMemoParent(const CallState& call, const KolvaOutlineState* outline,
                                                 const GUID& parentId, KolvaBulkPersistenceGuard& bulk,
                                                 PermissionInfo& permission) const
{
    const uint32_t parent = s_findNodeIndexFromGuid(outline, parentId);
    if (parent == kNoNodeIndex) {
        permission.hidden = true;
        bulk.commit();
        return kNoNodeIndex;
    }
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, parent, facts);
    permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed) {
        bulk.commit();
        return kNoNodeIndex;
    }
    return parent;
}

KolvaAgent2McpProvider::CreatedMemo KolvaAgent2McpProvider::putMemo(const MemoRequest& request)
{
    return _putAgentMemo(request, Kind::AgentsNote);
}

KolvaAgent2McpProvider::CreatedMemo KolvaAgent2McpProvider::putAiTask(const MemoRequest& request)
{
    return _putAgentMemo(request, Kind::AgentsTask);
}

KolvaAgent2McpProvider::CreatedMemo KolvaAgent2McpProvider::_putAgentMemo(const MemoRequest& request, uint32_t kind)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    CreatedMemo created;
    KolvaBulkPersistenceGuard bulk = m_session->beginBulk();
    const uint32_t parent = _judgeMemoParent(call, outline, request.parent, bulk, created.permission);
    if (parent == kNoNodeIndex)
        return created;
    const KolvaOutlineNodeData record(KolvaNodeType::User, kind, s_newGuid(), true, request.displayName);
    // The outline's per-kind rules decide whether the parent takes the kind.
    const uint32_t index = m_session->appendChild(parent, record);
    m_session->saveDocument(record.m_nodeId, request.body, s_countManuscriptChars(s_u8ToWString(request.body)));
    bulk.commit();
    created.node = s_nodeRefOf(outline, index);
    return created;
}

// --- Memo searches -----------------------------------------------------------------------

KolvaAgent2McpProvider::AiMemoSearchPage KolvaAgent2McpProvider::findAiMemos(const NodeSearchRequest& request)
{
    return _findAgentMemos(request, Kind::AgentsNote);
}

KolvaAgent2McpProvider::AiMemoSearchPage KolvaAgent2McpProvider::findAiTasks(const NodeSearchRequest& request)
{
    return _findAgentMemos(request, Kind::AgentsTask);
}

KolvaAgent2McpProvider::AiMemoSearchPage KolvaAgent2McpProvider::_findAgentMemos(const NodeSearchRequest& request,
                                                                                 uint32_t kind)
{
    const bool tasks = kind == Kind::AgentsTask;
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    AiMemoSearchPage page;
    page.query = request.query;
    page.cursor = request.cursor;
    if (request.limit > kMaxMemoPage)
        throw std::runtime_error(tasks ? "AIタスク検索のlimitが不正です。" : "AIメモ検索のlimitが不正です。");
    page.limit = request.limit == 0 ? kMaxMemoPage : request.limit;
    const uint64_t offset =
        s_parseChildrenCursor(request.cursor, tasks ? "AIタスク検索のcursorが不正です。" : "AIメモ検索のcursorが不正です。");
    const uint32_t target = m_memoTree->targetRevision();
    uint32_t base = target;
    if (!request.baseNodeId.isNull())
        base = s_nodeIndexFromGuid(outline, request.baseNodeId,
                                   tasks ? "AIタスク検索の起点ノードが見つかりません。" : "AIメモ検索の起点ノードが見つかりません。");
    const uint32_t revision = s_revisionOf(outline, base);
    if (base != kNoNodeIndex && (revision != target || s_closedRevision(outline, revision)) &&
        !s_passOutsideRevision(call.filter, outline, call.currentNode, base, page))
        return page;
    // Inside the consulted revision the scope is not asked, but a base that is hidden (an
    // author note, a link to one) or speaks for a work denying AI (a link into it) is
    // neither searched nor named.
    if (base != kNoNodeIndex && call.currentNode != kNoNodeIndex && outline->isAlive(call.currentNode)) {
        KolvaAgent2McpVaultFacts facts(outline->persistence());
        const KolvaAgent2McpJudgement judgement = s_judgeMcpNode(call.filter, outline, call.currentNode, base, facts);
        if (judgement.access == KolvaAgent2McpAccess::Hidden) {
            page.noHit = true;
            page.noHitReason = "要求ノードが見つかりません。";
            return page;
        }
        if (judgement.permission.requiredScope == "work_ai_permission") {
            page.permission = judgement.permission;
            return page;
        }
    }
    const std::optional<TreeCopy> copy = s_copyTreeForPage(outline, *m_memoTree, revision, page);
    if (!copy)
        return page;
    const TreeCopy& tree = *copy;
    page.base = s_nodeRefOf(outline, base);

    // Kind, place and title decided under one section of the outline lock.
    const std::vector<const Tree::Entry*> kept = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        std::vector<const Tree::Entry*> out;
        for (uint64_t position : tree.order) {
            const Tree::Entry& entry = tree.entries[position];
            if (entry.nodeIndex >= nodes.size() || !nodes[entry.nodeIndex].m_alive)
                continue;
            const KolvaOutlineNodeData& data = nodes[entry.nodeIndex].m_data;
            if (data.m_kind != kind)
                continue;
            if (!request.query.empty() && data.m_name.find(request.query) == std::string::npos)
                continue;
            bool below = false;
            for (uint32_t at = entry.nodeIndex; at != kNoNodeIndex && at < nodes.size(); at = nodes[at].m_data.m_parent) {
                if (at == base) {
                    below = true;
                    break;
                }
            }
            if (below)
                out.push_back(&entry);
        }
        return out;
    });
    s_sliceMemoPage(call.filter, outline, call.currentNode, tree, kept, offset, false, page, page.matches);
    return page;
}

// --- Orders and the memo tree ------------------------------------------------------------

KolvaAgent2McpProvider::AiMemoTreePage
KolvaAgent2McpProvider::_memoTreePage(std::optional<GUID> revisionNodeId, uint32_t requestedLimit,
                                      const std::string& cursor, bool openOrdersOnly, bool includePaths,
                                      const char* badCursor, const char* badRevision)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    AiMemoTreePage page;
    // A larger page is lowered, not refused.
    page.limit = requestedLimit == 0 || requestedLimit > kMaxMemoPage ? kMaxMemoPage : requestedLimit;
    page.cursor = cursor;
    const uint64_t offset = s_parseChildrenCursor(cursor, badCursor);
    uint32_t revision = m_memoTree->targetRevision();
    if (revisionNodeId)
        revision = s_nodeIndexFromGuidOfKind(outline, *revisionNodeId, Kind::Revision, badRevision);
    if (revision != kNoNodeIndex && (revision != m_memoTree->targetRevision() || s_closedRevision(outline, revision)) &&
        !s_passOutsideRevision(call.filter, outline, call.currentNode, revision, page))
        return page;
    const std::optional<TreeCopy> copy = s_copyTreeForPage(outline, *m_memoTree, revision, page);
    if (!copy)
        return page;
    const TreeCopy& tree = *copy;
    page.revision = s_nodeRefOf(outline, revision);
    std::vector<const Tree::Entry*> kept;
    for (uint64_t position : tree.order) {
        const Tree::Entry& entry = tree.entries[position];
        if (!openOrdersOnly || (outline->getNode(entry.nodeIndex).kind() == Kind::AgentsOrder && entry.status == "active"))
            kept.push_back(&entry);
    }
    s_sliceMemoPage(call.filter, outline, call.currentNode, tree, kept, offset, includePaths, page, page.entries);
    return page;
}

KolvaAgent2McpProvider::AiMemoTreePage KolvaAgent2McpProvider::getUnresolvedAiOrders(const AiOrdersRequest& request)
{
    return _memoTreePage(request.revision, request.limit, request.cursor, true, false,
                         "未解決AIオーダー取得のcursorが不正です。", "未解決AIオーダー取得のリビジョンが見つかりません。");
}

KolvaAgent2McpProvider::AiMemoTreePage KolvaAgent2McpProvider::getAiMemoTree(const AiMemoTreeRequest& request)
{
    return _memoTreePage(request.revision, request.maxNodes, request.cursor, false, request.includePaths,
                         "AIメモツリー取得のcursorが不正です。", "AIメモツリー取得のリビジョンが見つかりません。");
}
