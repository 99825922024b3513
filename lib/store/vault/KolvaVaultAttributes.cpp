// The vault's node attribute tables: works, manuscript_review_statuses,
// agent_memo_attributes and node_ai_work_statuses. A default state ("writing", "active", the
// empty AI work status) is never a row: storing it deletes the row.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "store/vault/KolvaNodeAttributeRows.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string>
#include <unordered_map>

namespace {

void s_deleteKeyedRow(sqlite3* db, const char* sql, const GUID& key, const char* prepareFailure,
                      const char* stepFailure)
{
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    stmt.bindGuid(1, key);
    stmt.stepDone();
}

// One statement for the whole list, rebound per identifier; identifiers without a row add nothing.
template <class Record, class Reader>
std::vector<Record> s_fetchKeyedBatch(sqlite3* db, const char* sql, const std::vector<GUID>& keys,
                                      const char* prepareFailure, const char* stepFailure, Reader read)
{
    std::vector<Record> records;
    if (keys.empty())
        return records;
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    for (const GUID& key : keys) {
        stmt.rebind();
        stmt.bindGuid(1, key);
        if (stmt.stepRow())
            records.push_back(read(stmt));
    }
    return records;
}

template <class Record, class Reader>
Record s_fetchKeyedRecord(sqlite3* db, const char* sql, const GUID& key, const char* prepareFailure,
                          const char* stepFailure, Reader read, Record fallback)
{
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    stmt.bindGuid(1, key);
    if (!stmt.stepRow())
        return fallback;
    return read(stmt);
}

} // namespace

// --- work settings ---

KolvaWorkSettings KolvaVault::fetchWorkSettings(const GUID& workNodeId)
{
    KolvaWorkSettings settings;
    settings.workNodeId = workNodeId;
    // A work that was never saved writes with the vault owner's author and scene rules. Both
    // rows come from one statement: one read of the vault (agents ask this on every tool call),
    // and the owner's rules and the work's row from the same moment.
    KolvaSqliteStatement stmt(m_db.get(),
                              "select o.author, o.sceneChangeMarker, o.softSceneChangeLines, w.workNodeId is not null, "
                              "w.allowAi, w.goalChars, w.targetDeadlineAt, w.author, w.sceneChangeMarker, "
                              "w.softSceneChangeLines, w.manuscriptState from (select 1) "
                              "left join owner o on o.key = 1 left join works w on w.workNodeId = ?;",
                              "prepare fetch work settings failed", "step fetch work settings failed");
    const KolvaOwnerSettings ownerDefaults;
    settings.author = ownerDefaults.author;
    settings.sceneChangeMarker = ownerDefaults.sceneChangeMarker;
    settings.softSceneChangeLines = ownerDefaults.softSceneChangeLines;
    stmt.bindGuid(1, workNodeId);
    if (!stmt.stepRow())
        return settings;
    // The owner's columns as fetchOwnerSettings reads them: NULL or a negative count keeps the default.
    if (!stmt.isNull(0))
        settings.author = stmt.columnText(0);
    if (!stmt.isNull(1))
        settings.sceneChangeMarker = stmt.columnText(1);
    if (!stmt.isNull(2) && stmt.columnInt64(2) >= 0)
        settings.softSceneChangeLines = static_cast<uint32_t>(std::min<int64_t>(stmt.columnInt64(2), UINT32_MAX));
    if (stmt.columnInt64(3) == 0)
        return settings;
    settings.exists = true;
    settings.allowAi = stmt.columnInt64(4) != 0;
    settings.goalChars = stmt.columnInt64(5);
    settings.targetDeadlineAt = stmt.columnInt64(6);
    if (!stmt.isNull(7))
        settings.author = stmt.columnText(7);
    if (!stmt.isNull(8))
        settings.sceneChangeMarker = stmt.columnText(8);
    const int64_t lines = stmt.columnInt64(9);
    if (!stmt.isNull(9) && lines >= 0)
        settings.softSceneChangeLines = static_cast<uint32_t>(std::min<int64_t>(lines, UINT32_MAX));
    std::string state = stmt.columnText(10);
    if (!state.empty())
        settings.manuscriptState = std::move(state);
    return settings;
}

void KolvaVault::storeWorkSettings(const KolvaWorkSettings& settings)
{
    KolvaSqliteStatement stmt(m_db.get(),
                              "insert into works (workNodeId, allowAi, goalChars, targetDeadlineAt, author, "
                              "sceneChangeMarker, softSceneChangeLines, manuscriptState) values (?, ?, ?, ?, ?, ?, ?, ?) "
                              "on conflict(workNodeId) do update set allowAi = excluded.allowAi, "
                              "goalChars = excluded.goalChars, targetDeadlineAt = excluded.targetDeadlineAt, "
                              "author = excluded.author, sceneChangeMarker = excluded.sceneChangeMarker, "
                              "softSceneChangeLines = excluded.softSceneChangeLines, "
                              "manuscriptState = excluded.manuscriptState;",
                              "prepare store work settings failed", "step store work settings failed");
    stmt.bindGuid(1, settings.workNodeId);
    stmt.bindInt64(2, settings.allowAi ? 1 : 0);
    stmt.bindInt64(3, settings.goalChars);
    stmt.bindInt64(4, settings.targetDeadlineAt);
    stmt.bindText(5, settings.author);
    stmt.bindText(6, settings.sceneChangeMarker);
    stmt.bindInt64(7, settings.softSceneChangeLines);
    stmt.bindText(8, settings.manuscriptState);
    stmt.stepDone();
}

// --- manuscript review statuses ---

KolvaManuscriptReviewStatus KolvaVault::fetchManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    KolvaManuscriptReviewStatus fallback;
    fallback.manuscriptNodeId = manuscriptNodeId;
    return s_fetchKeyedRecord(m_db.get(),
                              "select manuscriptNodeId, status, reviewedAt from manuscript_review_statuses "
                              "where manuscriptNodeId = ?;",
                              manuscriptNodeId, "prepare fetch manuscript review status failed",
                              "step fetch manuscript review status failed", s_readManuscriptReviewStatusRow, fallback);
}

namespace {

// Only a manuscript that is not "writing" has a row, so the table is often smaller than a long
// request (a revision's manuscripts for the metrics). Reading it whole then costs at most as many
// rows as were asked for and no identifier to bind or seek. Returns false, with `statuses`
// untouched, when the table holds more rows than were asked for, or a row the reader refuses
// (one that may lie outside the request): the keyed read meets only the rows asked for.
bool s_fetchWholeReviewTable(sqlite3* db, std::vector<KolvaManuscriptReviewStatus>& statuses)
{
    std::vector<KolvaManuscriptReviewStatus> rows;
    try {
        KolvaSqliteStatement stmt(db, "select manuscriptNodeId, status, reviewedAt from manuscript_review_statuses limit ?;",
                                  "prepare fetch manuscript review table failed",
                                  "step fetch manuscript review table failed");
        stmt.bindInt64(1, static_cast<int64_t>(statuses.size()) + 1);
        while (stmt.stepRow()) {
            if (rows.size() == statuses.size())
                return false;
            rows.push_back(s_readManuscriptReviewStatusRow(stmt));
        }
    } catch (const std::exception& e) {
        s_debugOutput(std::string("reading the review table whole, falling back to the keyed read: ") + e.what());
        return false;
    }
    if (rows.empty())
        return true;
    std::unordered_map<GUID, size_t> rowOf;
    rowOf.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        rowOf.emplace(rows[i].manuscriptNodeId, i);
    for (KolvaManuscriptReviewStatus& status : statuses) {
        const auto found = rowOf.find(status.manuscriptNodeId);
        if (found != rowOf.end())
            status = rows[found->second];
    }
    return true;
}

} // namespace

std::vector<KolvaManuscriptReviewStatus> KolvaVault::fetchManuscriptReviewStatuses(
    const std::vector<GUID>& manuscriptNodeIds)
{
    std::vector<KolvaManuscriptReviewStatus> statuses(manuscriptNodeIds.size());
    for (size_t i = 0; i < manuscriptNodeIds.size(); ++i)
        statuses[i].manuscriptNodeId = manuscriptNodeIds[i];
    if (statuses.empty() || s_fetchWholeReviewTable(m_db.get(), statuses))
        return statuses;
    for (size_t start = 0; start < manuscriptNodeIds.size(); start += kOrderedTargetsChunk) {
        const size_t n = std::min(kOrderedTargetsChunk, manuscriptNodeIds.size() - start);
        std::string sql = s_orderedTargetsSql(n);
        sql += "select r.manuscriptNodeId, r.status, r.reviewedAt, target.ord from target "
               "join manuscript_review_statuses as r on r.manuscriptNodeId = target.nodeId;";
        KolvaSqliteStatement stmt(m_db.get(), sql, "prepare fetch manuscript review statuses failed",
                                  "step fetch manuscript review statuses failed");
        s_bindOrderedTargets(stmt, manuscriptNodeIds, start, n);
        while (stmt.stepRow()) {
            const int64_t ord = stmt.columnInt64(3);
            if (ord < 0 || static_cast<size_t>(ord) >= n)
                s_throwRuntimeError("invalid ordinal in fetch manuscript review statuses");
            statuses[start + static_cast<size_t>(ord)] = s_readManuscriptReviewStatusRow(stmt);
        }
    }
    return statuses;
}

void KolvaVault::storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status)
{
    if (status.status == "writing") {
        deleteManuscriptReviewStatus(status.manuscriptNodeId);
        return;
    }
    KolvaSqliteStatement stmt(m_db.get(),
                              "insert into manuscript_review_statuses (manuscriptNodeId, status, reviewedAt) "
                              "values (?, ?, ?) on conflict(manuscriptNodeId) do update set "
                              "status = excluded.status, reviewedAt = excluded.reviewedAt;",
                              "prepare store manuscript review status failed",
                              "step store manuscript review status failed");
    stmt.bindGuid(1, status.manuscriptNodeId);
    stmt.bindText(2, status.status);
    if (status.status == "reviewed")
        stmt.bindInt64(3, status.reviewedAt);
    else
        stmt.bindNull(3);
    stmt.stepDone();
}

void KolvaVault::deleteManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    s_deleteKeyedRow(m_db.get(), "delete from manuscript_review_statuses where manuscriptNodeId = ?;",
                     manuscriptNodeId, "prepare delete manuscript review status failed",
                     "step delete manuscript review status failed");
}

// --- AI memo attributes ---

KolvaAgentMemoAttribute KolvaVault::fetchAgentMemoAttribute(const GUID& nodeId)
{
    KolvaAgentMemoAttribute fallback;
    fallback.nodeId = nodeId;
    return s_fetchKeyedRecord(m_db.get(),
                              "select nodeId, status, updatedAt from agent_memo_attributes where nodeId = ?;", nodeId,
                              "prepare fetch agent memo attribute failed", "step fetch agent memo attribute failed",
                              s_readAgentMemoAttributeRow, fallback);
}

std::vector<KolvaAgentMemoAttribute> KolvaVault::fetchAgentMemoAttributes(const std::vector<GUID>& nodeIds)
{
    return s_fetchKeyedBatch<KolvaAgentMemoAttribute>(
        m_db.get(), "select nodeId, status, updatedAt from agent_memo_attributes where nodeId = ?;", nodeIds,
        "prepare fetch agent memo attributes failed", "step fetch agent memo attributes failed",
        s_readAgentMemoAttributeRow);
}

void KolvaVault::storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute)
{
    if (attribute.status == "active") {
        deleteAgentMemoAttribute(attribute.nodeId);
        return;
    }
    KolvaSqliteStatement stmt(m_db.get(),
                              "insert into agent_memo_attributes (nodeId, status, updatedAt) values (?, ?, ?) "
                              "on conflict(nodeId) do update set status = excluded.status, updatedAt = excluded.updatedAt;",
                              "prepare store agent memo attribute failed", "step store agent memo attribute failed");
    stmt.bindGuid(1, attribute.nodeId);
    stmt.bindText(2, attribute.status);
    stmt.bindInt64(3, attribute.updatedAt);
    stmt.stepDone();
}

void KolvaVault::deleteAgentMemoAttribute(const GUID& nodeId)
{
    s_deleteKeyedRow(m_db.get(), "delete from agent_memo_attributes where nodeId = ?;", nodeId,
                     "prepare delete agent memo attribute failed", "step delete agent memo attribute failed");
}

// --- AI work statuses ---

KolvaNodeAiWorkStatus KolvaVault::fetchNodeAiWorkStatus(const GUID& nodeId)
{
    KolvaNodeAiWorkStatus fallback;
    fallback.nodeId = nodeId;
    return s_fetchKeyedRecord(m_db.get(),
                              "select nodeId, status, updatedAt from node_ai_work_statuses where nodeId = ?;", nodeId,
                              "prepare fetch node AI work status failed", "step fetch node AI work status failed",
                              s_readNodeAiWorkStatusRow, fallback);
}

std::vector<KolvaNodeAiWorkStatus> KolvaVault::fetchNodeAiWorkStatuses(const std::vector<GUID>& nodeIds)
{
    return s_fetchKeyedBatch<KolvaNodeAiWorkStatus>(
        m_db.get(), "select nodeId, status, updatedAt from node_ai_work_statuses where nodeId = ?;", nodeIds,
        "prepare fetch node AI work statuses failed", "step fetch node AI work statuses failed",
        s_readNodeAiWorkStatusRow);
}

void KolvaVault::storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status)
{
    if (status.status.empty()) {
        deleteNodeAiWorkStatus(status.nodeId);
        return;
    }
    KolvaSqliteStatement stmt(m_db.get(),
                              "insert into node_ai_work_statuses (nodeId, status, updatedAt) values (?, ?, ?) "
                              "on conflict(nodeId) do update set status = excluded.status, updatedAt = excluded.updatedAt;",
                              "prepare store node AI work status failed", "step store node AI work status failed");
    stmt.bindGuid(1, status.nodeId);
    stmt.bindText(2, status.status);
    stmt.bindInt64(3, status.updatedAt);
    stmt.stepDone();
}

void KolvaVault::deleteNodeAiWorkStatus(const GUID& nodeId)
{
    s_deleteKeyedRow(m_db.get(), "delete from node_ai_work_statuses where nodeId = ?;", nodeId,
                     "prepare delete node AI work status failed", "step delete node AI work status failed");
}
