// The session's node attributes: the loads by node index with their kind guards, and the set
// operations that commit and notify.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaTime.h"
#include "store/rules/KolvaNodeAttributeRules.h"

#include <unordered_set>

namespace {

// The nodes' identifiers in request order, each once, every node passing `guard` first.
template <class Guard>
std::vector<GUID> s_requestedNodeIds(const KolvaOutlineState* outline, const std::vector<uint32_t>& nodeIndices,
                                     Guard guard)
{
    // Each index goes through the guard before its identifier is taken, so a guard that throws
    // stops the whole request before any record is fetched.
    std::vector<GUID> ids;
    std::unordered_set<GUID> taken;
    for (uint32_t index : nodeIndices) {
        const GUID id = guard(outline, index).m_data.m_nodeId;
        // insert reports true only the first time an identifier is seen, so indices 4, 7, 4 yield
        // the identifiers of nodes 4 and 7, in that order.
        if (taken.insert(id).second)
            ids.push_back(id);
    }
    return ids;
}

} // namespace

// ---- Loads by node index ----

KolvaWorkSettings KolvaWorkspaceSession::loadWorkSettings(uint32_t workIndex)
{
    // The kind guard turns the index into a node, and the record is then looked up by the node's
    // identifier rather than its position.
    const KolvaOutlineNode work = s_requireWorkNode(m_outlineState.get(), workIndex);
    return fetchWorkSettings(work.m_data.m_nodeId);
}

KolvaManuscriptReviewStatus KolvaWorkspaceSession::loadManuscriptReviewStatus(uint32_t manuscriptIndex)
{
    const KolvaOutlineNode manuscript = s_requireManuscriptNode(m_outlineState.get(), manuscriptIndex);
    return fetchManuscriptReviewStatus(manuscript.m_data.m_nodeId);
}

std::vector<KolvaAgentMemoAttribute> KolvaWorkspaceSession::loadAgentMemoAttributes(
    const std::vector<uint32_t>& nodeIndices)
{
    // The persistence lock spans both resolving the indices and the fetch, so the store's write
    // gate, which takes this same lock, cannot change the records in between.
    std::lock_guard lock(m_store->persistenceLock());
    // An empty request returns an empty list without touching the outline or the store.
    if (nodeIndices.empty())
        return {};
    const std::vector<GUID> ids = s_requestedNodeIds(m_outlineState.get(), nodeIndices, s_requireAgentMemoNode);
    return m_store->fetchAgentMemoAttributes(ids);
}

std::vector<KolvaNodeAiWorkStatus> KolvaWorkspaceSession::loadNodeAiWorkStatuses(
    const std::vector<uint32_t>& nodeIndices)
{
    std::lock_guard lock(m_store->persistenceLock());
    if (nodeIndices.empty())
        return {};
    const std::vector<GUID> ids =
        s_requestedNodeIds(m_outlineState.get(), nodeIndices, s_requireUserNodeForAiWorkStatus);
    return m_store->fetchNodeAiWorkStatuses(ids);
}

// ---- Set operations: checks first, then one bulk per record, then one notice ----

void KolvaWorkspaceSession::saveWorkSettings(uint32_t workIndex, const KolvaWorkSettings& settings)
{
    // The node is checked and the settings are validated before the bulk opens, so an invalid call
    // writes nothing and sends no notice.
    const KolvaOutlineNode work = s_requireWorkNode(m_outlineState.get(), workIndex);
    s_validateWorkSettings(settings);
    {
        KolvaBulkPersistenceGuard bulk = beginBulk();
        storeWorkSettings(work.m_data.m_nodeId, settings);
        bulk.commit();
    }
    // The notice comes after the bulk's scope has closed, so it is sent only once the commit has
    // succeeded.
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

void KolvaWorkspaceSession::setManuscriptReviewStatus(const std::vector<uint32_t>& manuscriptIndices,
                                                      const KolvaManuscriptReviewStatus& status)
{
    // An empty target list is an error, not a no-op.
    if (manuscriptIndices.empty())
        s_throwRuntimeError("原稿レビュー状態の変更対象がありません。");
    if (!s_isValidReviewState(status.status))
        s_throwRuntimeError("原稿レビュー状態設定が不正です。");
    const bool reviewed = status.status == "reviewed";
    // For example, status "reviewed" with reviewedAt 0 is refused before any node is checked.
    if (reviewed && status.reviewedAt < 1)
        s_throwRuntimeError("確認済み状態には確認日時が必要です。");
    // Every node is checked before the first one is written.
    std::vector<GUID> manuscripts;
    manuscripts.reserve(manuscriptIndices.size());
    for (uint32_t index : manuscriptIndices)
        manuscripts.push_back(s_requireManuscriptNode(m_outlineState.get(), index).m_data.m_nodeId);

    // Counts the manuscripts whose bulk has committed, so a failure knows whether anything has
    // already changed.
    size_t committed = 0;
    try {
        for (const GUID& id : manuscripts) {
            KolvaManuscriptReviewStatus record;
            record.manuscriptNodeId = id;
            record.status = status.status;
            // "writing" is the unstored state, so setting it deletes any stored review row, while
            // every other state stores a row.
            record.exists = status.status != "writing";
            // Only "reviewed" keeps its time; every other state is stored with 0.
            record.reviewedAt = reviewed ? status.reviewedAt : 0;
            // Each manuscript gets its own bulk, so a failure on the third leaves the first two
            // committed.
            KolvaBulkPersistenceGuard bulk = beginBulk();
            if (record.exists)
                storeManuscriptReviewStatus(record);
            else
                deleteManuscriptReviewStatus(id);
            bulk.commit();
            ++committed;
        }
    } catch (...) {
        // Each manuscript commits by itself: those already changed stay changed, and the
        // views must hear of them even though the call fails.
        if (committed != 0)
            notifyOutlineChanged(KolvaChangeFlags::Attributes);
        // The original exception still reaches the caller after the notice.
        throw;
    }
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

void KolvaWorkspaceSession::setAgentMemoAttribute(uint32_t nodeIndex, const KolvaAgentMemoAttribute& attribute)
{
    const KolvaOutlineNode memo = s_requireAgentMemoNode(m_outlineState.get(), nodeIndex);
    if (!s_isValidAgentMemoState(attribute.status))
        s_throwRuntimeError("AIメモ属性状態設定が不正です。");
    KolvaAgentMemoAttribute record;
    record.nodeId = memo.m_data.m_nodeId;
    record.status = attribute.status;
    // "active" is the default state and is kept as the absence of a row, with updatedAt 0.
    record.exists = attribute.status != "active";
    record.updatedAt = record.exists ? s_fileTimeNow() : 0;
    {
        KolvaBulkPersistenceGuard bulk = beginBulk();
        if (record.exists)
            storeAgentMemoAttribute(record);
        else
            deleteAgentMemoAttribute(record.nodeId);
        bulk.commit();
    }
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

void KolvaWorkspaceSession::setNodeAiWorkStatus(uint32_t nodeIndex, const KolvaNodeAiWorkStatus& status)
{
    const KolvaOutlineNode node = s_requireUserNodeForAiWorkStatus(m_outlineState.get(), nodeIndex);
    if (!s_isValidAiWorkState(status.status))
        s_throwRuntimeError("AI着手状態設定が不正です。");
    KolvaNodeAiWorkStatus record;
    record.nodeId = node.m_data.m_nodeId;
    record.status = status.status;
    // The empty status is the default state and is kept as the absence of a row.
    record.exists = !status.status.empty();
    record.updatedAt = record.exists ? s_fileTimeNow() : 0;
    {
        KolvaBulkPersistenceGuard bulk = beginBulk();
        if (record.exists)
            storeNodeAiWorkStatus(record);
        else
            deleteNodeAiWorkStatus(record.nodeId);
        bulk.commit();
    }
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}
