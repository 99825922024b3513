// The journaled store's node attributes: the slots of work settings, review states, AI memo
// states and AI work marks (journal first, its delete markers hiding vault rows that are about
// to go).
#include "store/session/KolvaJournaledStore.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace {

// A plain scan over every marker, comparing the member that keyField points to, because the review
// status is keyed by manuscriptNodeId while the other records use nodeId; with no markers it
// returns false.
template <class Record>
bool s_hasMarker(const std::vector<Record>& markers, const GUID& key, GUID Record::*keyField)
{
    return std::any_of(markers.begin(), markers.end(), [&](const Record& marker) { return marker.*keyField == key; });
}

// A batch load: a marker means no attribute, a pending row comes from the journal, anything
// else from the vault. Journal records come first, then vault records, each in request order.
template <class Record>
std::vector<Record> s_mergeBatch(const std::vector<GUID>& ids, const std::vector<Record>& markers,
                                 const std::vector<Record>& pending,
                                 const std::function<std::vector<Record>(const std::vector<GUID>&)>& fetchVault)
{
    // The markers are gathered into a set so that each requested id is checked once; reading
    // marker.nodeId directly means this merge serves only records keyed by nodeId.
    std::unordered_set<GUID> deleted;
    for (const Record& marker : markers)
        deleted.insert(marker.nodeId);
    // emplace keeps the first row it sees for a node, so if the journal returned two rows for one
    // id, the earlier one wins.
    std::unordered_map<GUID, Record> journal;
    for (const Record& row : pending)
        journal.emplace(row.nodeId, row);

    std::vector<Record> result;
    std::vector<GUID> fromVault;
    // Example: ids A, B, C with a marker for A and a pending row for C give result = [C's journal
    // row], and only B goes to the vault. The output is C, then B's vault record, not request
    // order.
    for (const GUID& id : ids) {
        if (deleted.count(id))
            continue;
        const auto row = journal.find(id);
        if (row != journal.end())
            result.push_back(row->second);
        else
            fromVault.push_back(id);
    }
    // One vault read covers every id that the journal neither hid nor supplied; whatever the vault
    // returns for those ids is appended as it comes.
    std::vector<Record> stored = fetchVault(fromVault);
    result.insert(result.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    return result;
}

} // namespace

// Work settings have no delete markers here: a journal row whose exists flag is set wins,
// otherwise the vault's answer is returned unchanged.
KolvaWorkSettings KolvaJournaledStore::fetchWorkSettings(const GUID& workNodeId)
{
    std::lock_guard lock(m_lock);
    KolvaWorkSettings pending = m_journal->fetchWorkSettings(workNodeId);
    if (pending.exists)
        return pending;
    return m_vault->fetchWorkSettings(workNodeId);
}

void KolvaJournaledStore::storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings)
{
    std::lock_guard lock(m_lock);
    m_journal->storeWorkSettings(workNodeId, settings);
}

KolvaManuscriptReviewStatus KolvaJournaledStore::fetchManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    std::lock_guard lock(m_lock);
    // A delete marker overrides both a pending row and the vault row the flush has yet to remove.
    // The caller gets a status holding only the id, every other field default-constructed.
    if (s_hasMarker(m_journal->fetchManuscriptReviewStatusDeletes(), manuscriptNodeId,
                    &KolvaManuscriptReviewStatus::manuscriptNodeId)) {
        KolvaManuscriptReviewStatus none;
        none.manuscriptNodeId = manuscriptNodeId;
        return none;
    }
    // With no marker, a pending row of the journal comes before the vault.
    if (std::optional<KolvaManuscriptReviewStatus> pending = m_journal->fetchManuscriptReviewStatus(manuscriptNodeId))
        return std::move(*pending);
    return m_vault->fetchManuscriptReviewStatus(manuscriptNodeId);
}

std::vector<KolvaManuscriptReviewStatus> KolvaJournaledStore::fetchManuscriptReviewStatuses(
    const std::vector<GUID>& manuscriptNodeIds)
{
    std::lock_guard lock(m_lock);
    std::unordered_set<GUID> deleted;
    for (const KolvaManuscriptReviewStatus& marker : m_journal->fetchManuscriptReviewStatusDeletes())
        deleted.insert(marker.manuscriptNodeId);
    std::unordered_map<GUID, KolvaManuscriptReviewStatus> journal;
    // The journal's rows come back in a temporary vector that lives for the loop, so they can be
    // moved into the map rather than copied.
    for (KolvaManuscriptReviewStatus& row : m_journal->fetchManuscriptReviewStatusStores())
        journal.emplace(row.manuscriptNodeId, std::move(row));
    // Unlike s_mergeBatch, the vault is read first for every id, so count and order follow its
    // answer. Each entry is then reset to id only when marked, or replaced by the journal's row. A
    // pending row whose id the vault result does not contain adds no entry.
    std::vector<KolvaManuscriptReviewStatus> statuses = m_vault->fetchManuscriptReviewStatuses(manuscriptNodeIds);
    for (KolvaManuscriptReviewStatus& status : statuses) {
        const GUID id = status.manuscriptNodeId;
        if (deleted.count(id)) {
            status = KolvaManuscriptReviewStatus();
            status.manuscriptNodeId = id;
            continue;
        }
        const auto row = journal.find(id);
        if (row != journal.end())
            status = row->second;
    }
    return statuses;
}

void KolvaJournaledStore::storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status)
{
    std::lock_guard lock(m_lock);
    // Stores and deletes write only the journal, under the lock; the reads above see them first,
    // and the vault gets them when a bulk's flush copies the journal.
    m_journal->storeManuscriptReviewStatus(status);
}

void KolvaJournaledStore::deleteManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    std::lock_guard lock(m_lock);
    m_journal->deleteManuscriptReviewStatus(manuscriptNodeId);
}

KolvaAgentMemoAttribute KolvaJournaledStore::fetchAgentMemoAttribute(const GUID& nodeId)
{
    std::lock_guard lock(m_lock);
    if (s_hasMarker(m_journal->fetchAgentMemoAttributeDeletes(), nodeId, &KolvaAgentMemoAttribute::nodeId)) {
        KolvaAgentMemoAttribute none;
        none.nodeId = nodeId;
        return none;
    }
    if (std::optional<KolvaAgentMemoAttribute> pending = m_journal->fetchAgentMemoAttribute(nodeId))
        return std::move(*pending);
    return m_vault->fetchAgentMemoAttribute(nodeId);
}

void KolvaJournaledStore::storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute)
{
    std::lock_guard lock(m_lock);
    m_journal->storeAgentMemoAttribute(attribute);
}

void KolvaJournaledStore::deleteAgentMemoAttribute(const GUID& nodeId)
{
    std::lock_guard lock(m_lock);
    m_journal->deleteAgentMemoAttribute(nodeId);
}

KolvaNodeAiWorkStatus KolvaJournaledStore::fetchNodeAiWorkStatus(const GUID& nodeId)
{
    std::lock_guard lock(m_lock);
    if (s_hasMarker(m_journal->fetchNodeAiWorkStatusDeletes(), nodeId, &KolvaNodeAiWorkStatus::nodeId)) {
        KolvaNodeAiWorkStatus none;
        none.nodeId = nodeId;
        return none;
    }
    if (std::optional<KolvaNodeAiWorkStatus> pending = m_journal->fetchNodeAiWorkStatus(nodeId))
        return std::move(*pending);
    return m_vault->fetchNodeAiWorkStatus(nodeId);
}

void KolvaJournaledStore::storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status)
{
    std::lock_guard lock(m_lock);
    m_journal->storeNodeAiWorkStatus(status);
}

void KolvaJournaledStore::deleteNodeAiWorkStatus(const GUID& nodeId)
{
    std::lock_guard lock(m_lock);
    m_journal->deleteNodeAiWorkStatus(nodeId);
}

std::vector<KolvaAgentMemoAttribute> KolvaJournaledStore::fetchAgentMemoAttributes(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    // Both journal reads are made before the merge, and the vault lambda captures this by
    // reference, so the vault read runs inside the same lock entry.
    return s_mergeBatch<KolvaAgentMemoAttribute>(
        nodeIds, m_journal->fetchAgentMemoAttributeDeletes(), m_journal->fetchAgentMemoAttributeStores(),
        [&](const std::vector<GUID>& fromVault) { return m_vault->fetchAgentMemoAttributes(fromVault); });
}

std::vector<KolvaNodeAiWorkStatus> KolvaJournaledStore::fetchNodeAiWorkStatuses(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    return s_mergeBatch<KolvaNodeAiWorkStatus>(
        nodeIds, m_journal->fetchNodeAiWorkStatusDeletes(), m_journal->fetchNodeAiWorkStatusStores(),
        [&](const std::vector<GUID>& fromVault) { return m_vault->fetchNodeAiWorkStatuses(fromVault); });
}
