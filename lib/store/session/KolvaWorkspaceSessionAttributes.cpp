// The session's node attributes: the persistence slots of work settings, review states, AI
// memo states and AI work marks (journal first, its delete markers hiding vault rows that are
// about to go), their steps of the commit flush, the loads by node index with their kind
// guards, and the set operations that commit and notify.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaTime.h"
#include "store/rules/KolvaNodeAttributeRules.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace {

template <class Record>
bool s_hasMarker(const std::vector<Record>& markers, const GUID& key, GUID Record::*keyField)
{
    return std::any_of(markers.begin(), markers.end(), [&](const Record& marker) { return marker.*keyField == key; });
}

// The nodes' identifiers in request order, each once, every node passing `guard` first.
template <class Guard>
std::vector<GUID> s_requestedNodeIds(const KolvaOutlineState* outline, const std::vector<uint32_t>& nodeIndices,
                                     Guard guard)
{
    std::vector<GUID> ids;
    std::unordered_set<GUID> taken;
    for (uint32_t index : nodeIndices) {
        const GUID id = guard(outline, index).m_data.m_nodeId;
        if (taken.insert(id).second)
            ids.push_back(id);
    }
    return ids;
}

// A batch load: a marker means no attribute, a pending row comes from the journal, anything
// else from the vault. Journal records come first, then vault records, each in request order.
template <class Record>
std::vector<Record> s_mergeBatch(const std::vector<GUID>& ids, const std::vector<Record>& markers,
                                 const std::vector<Record>& pending,
                                 const std::function<std::vector<Record>(const std::vector<GUID>&)>& fetchVault)
{
    std::unordered_set<GUID> deleted;
    for (const Record& marker : markers)
        deleted.insert(marker.nodeId);
    std::unordered_map<GUID, Record> journal;
    for (const Record& row : pending)
        journal.emplace(row.nodeId, row);

    std::vector<Record> result;
    std::vector<GUID> fromVault;
    for (const GUID& id : ids) {
        if (deleted.count(id))
            continue;
        const auto row = journal.find(id);
        if (row != journal.end())
            result.push_back(row->second);
        else
            fromVault.push_back(id);
    }
    std::vector<Record> stored = fetchVault(fromVault);
    result.insert(result.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    return result;
}

} // namespace

// ---- Persistence slots ----

KolvaWorkSettings KolvaWorkspaceSession::fetchWorkSettings(const GUID& workNodeId)
{
    std::lock_guard lock(m_persistenceLock);
    KolvaWorkSettings pending = m_dirtyVault->fetchWorkSettings(workNodeId);
    if (pending.exists)
        return pending;
    return m_vault->fetchWorkSettings(workNodeId);
}

void KolvaWorkspaceSession::storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->storeWorkSettings(workNodeId, settings);
}

KolvaManuscriptReviewStatus KolvaWorkspaceSession::fetchManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    std::lock_guard lock(m_persistenceLock);
    if (s_hasMarker(m_dirtyVault->fetchManuscriptReviewStatusDeletes(), manuscriptNodeId,
                    &KolvaManuscriptReviewStatus::manuscriptNodeId)) {
        KolvaManuscriptReviewStatus none;
        none.manuscriptNodeId = manuscriptNodeId;
        return none;
    }
    if (std::optional<KolvaManuscriptReviewStatus> pending = m_dirtyVault->fetchManuscriptReviewStatus(manuscriptNodeId))
        return std::move(*pending);
    return m_vault->fetchManuscriptReviewStatus(manuscriptNodeId);
}

void KolvaWorkspaceSession::storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->storeManuscriptReviewStatus(status);
}

void KolvaWorkspaceSession::deleteManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->deleteManuscriptReviewStatus(manuscriptNodeId);
}

KolvaAgentMemoAttribute KolvaWorkspaceSession::fetchAgentMemoAttribute(const GUID& nodeId)
{
    std::lock_guard lock(m_persistenceLock);
    if (s_hasMarker(m_dirtyVault->fetchAgentMemoAttributeDeletes(), nodeId, &KolvaAgentMemoAttribute::nodeId)) {
        KolvaAgentMemoAttribute none;
        none.nodeId = nodeId;
        return none;
    }
    if (std::optional<KolvaAgentMemoAttribute> pending = m_dirtyVault->fetchAgentMemoAttribute(nodeId))
        return std::move(*pending);
    return m_vault->fetchAgentMemoAttribute(nodeId);
}

void KolvaWorkspaceSession::storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->storeAgentMemoAttribute(attribute);
}

void KolvaWorkspaceSession::deleteAgentMemoAttribute(const GUID& nodeId)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->deleteAgentMemoAttribute(nodeId);
}

KolvaNodeAiWorkStatus KolvaWorkspaceSession::fetchNodeAiWorkStatus(const GUID& nodeId)
{
    std::lock_guard lock(m_persistenceLock);
    if (s_hasMarker(m_dirtyVault->fetchNodeAiWorkStatusDeletes(), nodeId, &KolvaNodeAiWorkStatus::nodeId)) {
        KolvaNodeAiWorkStatus none;
        none.nodeId = nodeId;
        return none;
    }
    if (std::optional<KolvaNodeAiWorkStatus> pending = m_dirtyVault->fetchNodeAiWorkStatus(nodeId))
        return std::move(*pending);
    return m_vault->fetchNodeAiWorkStatus(nodeId);
}

void KolvaWorkspaceSession::storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->storeNodeAiWorkStatus(status);
}

void KolvaWorkspaceSession::deleteNodeAiWorkStatus(const GUID& nodeId)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->deleteNodeAiWorkStatus(nodeId);
}

// ---- Commit flush ----

void KolvaWorkspaceSession::_flushAttributeRecords()
{
    for (const KolvaWorkSettings& settings : m_dirtyVault->fetchWorkSettingsStores())
        m_vault->storeWorkSettings(settings);

    for (const KolvaManuscriptReviewStatus& status : m_dirtyVault->fetchManuscriptReviewStatusStores())
        m_vault->storeManuscriptReviewStatus(status);
    for (const KolvaManuscriptReviewStatus& marker : m_dirtyVault->fetchManuscriptReviewStatusDeletes())
        m_vault->deleteManuscriptReviewStatus(marker.manuscriptNodeId);

    // A stored default state ("active", the empty mark) deletes the vault row.
    for (const KolvaAgentMemoAttribute& attribute : m_dirtyVault->fetchAgentMemoAttributeStores())
        m_vault->storeAgentMemoAttribute(attribute);
    for (const KolvaAgentMemoAttribute& marker : m_dirtyVault->fetchAgentMemoAttributeDeletes())
        m_vault->deleteAgentMemoAttribute(marker.nodeId);

    for (const KolvaNodeAiWorkStatus& status : m_dirtyVault->fetchNodeAiWorkStatusStores())
        m_vault->storeNodeAiWorkStatus(status);
    for (const KolvaNodeAiWorkStatus& marker : m_dirtyVault->fetchNodeAiWorkStatusDeletes())
        m_vault->deleteNodeAiWorkStatus(marker.nodeId);
}

// ---- Loads by node index ----

KolvaWorkSettings KolvaWorkspaceSession::loadWorkSettings(uint32_t workIndex)
{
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
    std::lock_guard lock(m_persistenceLock);
    if (nodeIndices.empty())
        return {};
    const std::vector<GUID> ids = s_requestedNodeIds(m_outlineState.get(), nodeIndices, s_requireAgentMemoNode);
    return s_mergeBatch<KolvaAgentMemoAttribute>(
        ids, m_dirtyVault->fetchAgentMemoAttributeDeletes(), m_dirtyVault->fetchAgentMemoAttributeStores(),
        [&](const std::vector<GUID>& fromVault) { return m_vault->fetchAgentMemoAttributes(fromVault); });
}

std::vector<KolvaNodeAiWorkStatus> KolvaWorkspaceSession::loadNodeAiWorkStatuses(
    const std::vector<uint32_t>& nodeIndices)
{
    std::lock_guard lock(m_persistenceLock);
    if (nodeIndices.empty())
        return {};
    const std::vector<GUID> ids =
        s_requestedNodeIds(m_outlineState.get(), nodeIndices, s_requireUserNodeForAiWorkStatus);
    return s_mergeBatch<KolvaNodeAiWorkStatus>(
        ids, m_dirtyVault->fetchNodeAiWorkStatusDeletes(), m_dirtyVault->fetchNodeAiWorkStatusStores(),
        [&](const std::vector<GUID>& fromVault) { return m_vault->fetchNodeAiWorkStatuses(fromVault); });
}

// ---- Set operations: checks first, then one bulk per record, then one notice ----

void KolvaWorkspaceSession::saveWorkSettings(uint32_t workIndex, const KolvaWorkSettings& settings)
{
    const KolvaOutlineNode work = s_requireWorkNode(m_outlineState.get(), workIndex);
    s_validateWorkSettings(settings);
    {
        KolvaBulkPersistenceGuard bulk = beginBulk();
        storeWorkSettings(work.m_data.m_nodeId, settings);
        bulk.commit();
    }
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

void KolvaWorkspaceSession::setManuscriptReviewStatus(const std::vector<uint32_t>& manuscriptIndices,
                                                      const KolvaManuscriptReviewStatus& status)
{
    if (manuscriptIndices.empty())
        s_throwRuntimeError("原稿レビュー状態の変更対象がありません。");
    if (!s_isValidReviewState(status.status))
        s_throwRuntimeError("原稿レビュー状態設定が不正です。");
    const bool reviewed = status.status == "reviewed";
    if (reviewed && status.reviewedAt < 1)
        s_throwRuntimeError("確認済み状態には確認日時が必要です。");
    // Every node is checked before the first one is written.
    std::vector<GUID> manuscripts;
    manuscripts.reserve(manuscriptIndices.size());
    for (uint32_t index : manuscriptIndices)
        manuscripts.push_back(s_requireManuscriptNode(m_outlineState.get(), index).m_data.m_nodeId);

    size_t committed = 0;
    try {
        for (const GUID& id : manuscripts) {
            KolvaManuscriptReviewStatus record;
            record.manuscriptNodeId = id;
            record.status = status.status;
            record.exists = status.status != "writing";
            record.reviewedAt = reviewed ? status.reviewedAt : 0;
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
