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

void s_deleteKeyedRow(const KolvaSqliteConnection& db, const char* sql, const GUID& key, const char* prepareFailure,
                      const char* stepFailure)
{
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    stmt.bindGuid(1, key);
    stmt.stepDone();
}

// One statement for the whole list, rebound per identifier; identifiers without a row add nothing.
template <class Record, class Reader>
std::vector<Record> s_fetchKeyedBatch(const KolvaSqliteConnection& db, std::string_view sql,
                                      const std::vector<GUID>& keys,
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
Record s_fetchKeyedRecord(const KolvaSqliteConnection& db, std::string_view sql, const GUID& key,
                          const char* prepareFailure, const char* stepFailure, Reader read, Record fallback)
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
    KolvaSqliteStatement stmt(m_db,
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
    s_storeWorkSettingsRow(m_db, settings.workNodeId, settings, "prepare store work settings failed",
                           "step store work settings failed");
}

// --- manuscript review statuses ---

KolvaManuscriptReviewStatus KolvaVault::fetchManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    KolvaManuscriptReviewStatus fallback;
    fallback.manuscriptNodeId = manuscriptNodeId;
    return s_fetchKeyedRecord(m_db,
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
bool s_fetchWholeReviewTable(const KolvaSqliteConnection& db, std::vector<KolvaManuscriptReviewStatus>& statuses)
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
    if (statuses.empty() || s_fetchWholeReviewTable(m_db, statuses))
        return statuses;
    s_readOrderedRows(m_db, manuscriptNodeIds, "d.manuscriptNodeId, d.status, d.reviewedAt",
                      "manuscript_review_statuses", "manuscriptNodeId", "fetch manuscript review statuses",
                      [&statuses](const KolvaSqliteStatement& stmt, size_t index) {
                          statuses[index] = s_readManuscriptReviewStatusRow(stmt);
                      });
    return statuses;
}

void KolvaVault::storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status)
{
    if (status.status == "writing") {
        deleteManuscriptReviewStatus(status.manuscriptNodeId);
        return;
    }
    s_storeManuscriptReviewStatusRow(m_db, "manuscript_review_statuses", status,
                                     "prepare store manuscript review status failed",
                                     "step store manuscript review status failed");
}

void KolvaVault::deleteManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    s_deleteKeyedRow(m_db, "delete from manuscript_review_statuses where manuscriptNodeId = ?;",
                     manuscriptNodeId, "prepare delete manuscript review status failed",
                     "step delete manuscript review status failed");
}

// --- AI memo attributes and AI work statuses: (nodeId, status, updatedAt) rows alike ---

namespace {

// One of the two keyed status tables, with the names its messages give a row and the rows.
struct StatusTable {
    const char* table;
    const char* record;
    const char* records;
};

constexpr StatusTable kAgentMemoAttributes{"agent_memo_attributes", "agent memo attribute", "agent memo attributes"};
constexpr StatusTable kNodeAiWorkStatuses{"node_ai_work_statuses", "node AI work status", "node AI work statuses"};

std::string s_message(const char* step, const char* what, const char* record)
{
    return std::string(step) + " " + what + " " + record + " failed";
}

std::string s_selectStatusSql(const StatusTable& t)
{
    return std::string("select nodeId, status, updatedAt from ") + t.table + " where nodeId = ?;";
}

template <class Record>
Record s_fetchStatus(const KolvaSqliteConnection& db, const StatusTable& t, const GUID& nodeId,
                     Record (*read)(const KolvaSqliteStatement&))
{
    Record fallback;
    fallback.nodeId = nodeId;
    return s_fetchKeyedRecord(db, s_selectStatusSql(t), nodeId, s_message("prepare", "fetch", t.record).c_str(),
                              s_message("step", "fetch", t.record).c_str(), read, fallback);
}

template <class Record>
std::vector<Record> s_fetchStatuses(const KolvaSqliteConnection& db, const StatusTable& t,
                                    const std::vector<GUID>& nodeIds, Record (*read)(const KolvaSqliteStatement&))
{
    return s_fetchKeyedBatch<Record>(db, s_selectStatusSql(t), nodeIds,
                                     s_message("prepare", "fetch", t.records).c_str(),
                                     s_message("step", "fetch", t.records).c_str(), read);
}

// The default state is no row: storing it deletes the row.
template <class Record>
void s_storeStatus(const KolvaSqliteConnection& db, const StatusTable& t, const Record& record, bool isDefault)
{
    const std::string prepareStore = s_message("prepare", isDefault ? "delete" : "store", t.record);
    const std::string stepStore = s_message("step", isDefault ? "delete" : "store", t.record);
    if (isDefault) {
        s_deleteKeyedRow(db, (std::string("delete from ") + t.table + " where nodeId = ?;").c_str(), record.nodeId,
                         prepareStore.c_str(), stepStore.c_str());
        return;
    }
    KolvaSqliteStatement stmt(db,
                              std::string("insert into ") + t.table +
                                  " (nodeId, status, updatedAt) values (?, ?, ?) on conflict(nodeId) do update set "
                                  "status = excluded.status, updatedAt = excluded.updatedAt;",
                              prepareStore.c_str(), stepStore.c_str());
    stmt.bindGuid(1, record.nodeId);
    stmt.bindText(2, record.status);
    stmt.bindInt64(3, record.updatedAt);
    stmt.stepDone();
}

} // namespace

KolvaAgentMemoAttribute KolvaVault::fetchAgentMemoAttribute(const GUID& nodeId)
{
    return s_fetchStatus(m_db, kAgentMemoAttributes, nodeId, s_readAgentMemoAttributeRow);
}

std::vector<KolvaAgentMemoAttribute> KolvaVault::fetchAgentMemoAttributes(const std::vector<GUID>& nodeIds)
{
    return s_fetchStatuses(m_db, kAgentMemoAttributes, nodeIds, s_readAgentMemoAttributeRow);
}

void KolvaVault::storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute)
{
    s_storeStatus(m_db, kAgentMemoAttributes, attribute, attribute.status == "active");
}

void KolvaVault::deleteAgentMemoAttribute(const GUID& nodeId)
{
    KolvaAgentMemoAttribute none;
    none.nodeId = nodeId;
    s_storeStatus(m_db, kAgentMemoAttributes, none, true);
}

KolvaNodeAiWorkStatus KolvaVault::fetchNodeAiWorkStatus(const GUID& nodeId)
{
    return s_fetchStatus(m_db, kNodeAiWorkStatuses, nodeId, s_readNodeAiWorkStatusRow);
}

std::vector<KolvaNodeAiWorkStatus> KolvaVault::fetchNodeAiWorkStatuses(const std::vector<GUID>& nodeIds)
{
    return s_fetchStatuses(m_db, kNodeAiWorkStatuses, nodeIds, s_readNodeAiWorkStatusRow);
}

void KolvaVault::storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status)
{
    s_storeStatus(m_db, kNodeAiWorkStatuses, status, status.status.empty());
}

void KolvaVault::deleteNodeAiWorkStatus(const GUID& nodeId)
{
    KolvaNodeAiWorkStatus none;
    none.nodeId = nodeId;
    s_storeStatus(m_db, kNodeAiWorkStatuses, none, true);
}
