// The journal's pending node attributes: work settings, and review states, AI memo states and
// AI work marks with their delete markers. Within one journal transaction a key keeps either
// a pending row or a marker, never both; a default state is stored as a marker.
#include "store/journal/KolvaDirtyVault.h"

#include "store/vault/KolvaNodeAttributeRows.h"
#include "store/sqlite/KolvaSqliteStatement.h"

namespace {

// Runs a one-parameter write keyed by a node GUID.
void s_writeKeyed(const KolvaSqliteConnection& db, const char* sql, const GUID& key, const char* prepareFailure,
                  const char* stepFailure)
{
    // The statement carries both failure messages, so a failed prepare or step reports the
    // caller's text. A write that matches no row, such as deleting an absent key, finishes
    // normally.
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    stmt.bindGuid(1, key);
    stmt.stepDone();
}

// Gives the record built from the first row of a one-key select, or nullopt when the key has no
// row. `read` turns the current row into a Record, so its column order must match the select's.
template <class Record, class Reader>
std::optional<Record> s_fetchKeyed(const KolvaSqliteConnection& db, const char* sql, const GUID& key,
                                   const char* prepareFailure, const char* stepFailure, Reader read)
{
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    stmt.bindGuid(1, key);
    // Only one step is taken. With no row the result is nullopt and `read` is never called.
    if (!stmt.stepRow())
        return std::nullopt;
    return read(stmt);
}

// Collects every row the statement yields, in the order SQLite returns them. An empty table gives
// an empty vector.
template <class Record, class Reader>
std::vector<Record> s_fetchAll(const KolvaSqliteConnection& db, const char* sql, const char* prepareFailure,
                               const char* stepFailure, Reader read)
{
    KolvaSqliteStatement stmt(db, sql, prepareFailure, stepFailure);
    std::vector<Record> records;
    while (stmt.stepRow())
        records.push_back(read(stmt));
    return records;
}

// A marker reads back as the record's default state with its key, marked as stored.
template <class Record>
std::vector<Record> s_fetchMarkers(const KolvaSqliteConnection& db, const char* sql, const char* prepareFailure,
                                   const char* stepFailure, const char* badId, GUID Record::*key)
{
    // Only column 0, the key, is read, and `badId` is the message if it cannot be read as a GUID.
    // Every other member keeps the Record's default and exists becomes true. Example: a marker for
    // node N yields {key N, default fields, exists true}.
    return s_fetchAll<Record>(db, sql, prepareFailure, stepFailure, [&](const KolvaSqliteStatement& stmt) {
        Record record;
        record.*key = stmt.columnGuid(0, badId);
        record.exists = true;
        return record;
    });
}

} // namespace

// --- work settings (no delete form: a work's row is replaced, never removed) ---

void KolvaDirtyVault::storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings)
{
    // A single upsert, so no Transaction of its own is opened. The works table has no marker table
    // to clear first.
    s_storeWorkSettingsRow(m_db, workNodeId, settings, "prepare store dirty work settings failed",
                           "step store dirty work settings failed");
}

KolvaWorkSettings KolvaDirtyVault::fetchWorkSettings(const GUID& workNodeId)
{
    // The column list matches fetchWorkSettingsStores because both hand rows to
    // s_readDirtyWorkSettingsRow; change the two together.
    std::optional<KolvaWorkSettings> row = s_fetchKeyed<KolvaWorkSettings>(
        m_db,
        "select workNodeId, allowAi, goalChars, targetDeadlineAt, author, sceneChangeMarker, softSceneChangeLines, "
        "manuscriptState from works where workNodeId = ?;",
        workNodeId, "prepare fetch dirty work settings failed", "step fetch dirty work settings failed",
        s_readDirtyWorkSettingsRow);
    if (row)
        return *row;
    // With no pending row, the result is a default-constructed record carrying only the requested
    // identifier, so the caller always gets a record for the work it asked about.
    KolvaWorkSettings defaults;
    defaults.workNodeId = workNodeId;
    return defaults;
}

std::vector<KolvaWorkSettings> KolvaDirtyVault::fetchWorkSettingsStores()
{
    return s_fetchAll<KolvaWorkSettings>(
        m_db,
        "select workNodeId, allowAi, goalChars, targetDeadlineAt, author, sceneChangeMarker, softSceneChangeLines, "
        "manuscriptState from works;",
        "prepare fetch dirty work settings stores failed", "step fetch dirty work settings stores failed",
        s_readDirtyWorkSettingsRow);
}

// --- manuscript review statuses ---

void KolvaDirtyVault::storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status)
{
    // The comparison is on the exact string: only "writing" is turned into a delete, and any other
    // value, even with different case, is stored as a row. The early return keeps this method from
    // opening a transaction around the one deleteManuscriptReviewStatus opens.
    if (status.status == "writing") {
        deleteManuscriptReviewStatus(status.manuscriptNodeId);
        return;
    }
    // The marker removal and the upsert share one counted transaction. If either step throws, the
    // Transaction's destructor undoes both, so a failure cannot leave the key with its marker gone
    // and no row.
    Transaction transaction(*this);
    s_writeKeyed(m_db, "delete from deleteManuscriptReviewStatuses where manuscriptNodeId = ?;",
                 status.manuscriptNodeId, "prepare delete dirty manuscript review status delete failed",
                 "step delete dirty manuscript review status delete failed");
    // The row writer takes the table name, here the journal's own manuscriptReviewStatuses table.
    s_storeManuscriptReviewStatusRow(m_db, "manuscriptReviewStatuses", status,
                                     "prepare store dirty manuscript review status failed",
                                     "step store dirty manuscript review status failed");
    transaction.commit();
}

void KolvaDirtyVault::deleteManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    // The row is dropped before the marker is added. A node with no pending row still gets a
    // marker, since the first statement simply matches nothing.
    Transaction transaction(*this);
    s_writeKeyed(m_db, "delete from manuscriptReviewStatuses where manuscriptNodeId = ?;", manuscriptNodeId,
                 "prepare delete dirty manuscript review status store failed",
                 "step delete dirty manuscript review status store failed");
    // A second delete of the same key meets the existing marker and is ignored rather than failing
    // on the key.
    s_writeKeyed(m_db, "insert or ignore into deleteManuscriptReviewStatuses (manuscriptNodeId) values (?);",
                 manuscriptNodeId, "prepare store dirty manuscript review status delete failed",
                 "step store dirty manuscript review status delete failed");
    transaction.commit();
}

std::optional<KolvaManuscriptReviewStatus> KolvaDirtyVault::fetchManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    // Reads only the row table. A nullopt therefore means either no pending change or a pending
    // delete; fetchManuscriptReviewStatusDeletes is where the latter shows.
    return s_fetchKeyed<KolvaManuscriptReviewStatus>(
        m_db,
        "select manuscriptNodeId, status, reviewedAt from manuscriptReviewStatuses where manuscriptNodeId = ?;",
        manuscriptNodeId, "prepare fetch dirty manuscript review status failed",
        "step fetch dirty manuscript review status failed", s_readDirtyManuscriptReviewStatusRow);
}

std::vector<KolvaManuscriptReviewStatus> KolvaDirtyVault::fetchManuscriptReviewStatusStores()
{
    // Returns every pending review row and no markers, so together with
    // fetchManuscriptReviewStatusDeletes it covers every key the journal holds for this attribute.
    return s_fetchAll<KolvaManuscriptReviewStatus>(
        m_db, "select manuscriptNodeId, status, reviewedAt from manuscriptReviewStatuses;",
        "prepare fetch dirty manuscript review status stores failed",
        "step fetch dirty manuscript review status stores failed", s_readDirtyManuscriptReviewStatusRow);
}

std::vector<KolvaManuscriptReviewStatus> KolvaDirtyVault::fetchManuscriptReviewStatusDeletes()
{
    // The member pointer tells s_fetchMarkers which field receives the key read from column 0.
    return s_fetchMarkers<KolvaManuscriptReviewStatus>(
        m_db, "select manuscriptNodeId from deleteManuscriptReviewStatuses;",
        "prepare fetch dirty delete manuscript review statuses failed",
        "step fetch dirty delete manuscript review statuses failed",
        "bad dirty delete manuscript review status manuscriptNodeId", &KolvaManuscriptReviewStatus::manuscriptNodeId);
}

// --- AI memo attributes ---

void KolvaDirtyVault::storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute)
{
    // "active" is the memo state sent to deleteAgentMemoAttribute, which opens its own
    // transaction. The early return keeps this method from opening a second one.
    if (attribute.status == "active") {
        deleteAgentMemoAttribute(attribute.nodeId);
        return;
    }
    // Clearing the marker and writing the row under one transaction keeps the row-or-marker rule
    // through a failure in either statement.
    Transaction transaction(*this);
    s_writeKeyed(m_db, "delete from deleteAgentMemoAttributes where nodeId = ?;", attribute.nodeId,
                 "prepare delete dirty agent memo attribute delete failed",
                 "step delete dirty agent memo attribute delete failed");
    // On a conflict with an existing nodeId, the row's status and updatedAt are overwritten in
    // place. The conflict target relies on nodeId being unique in agentMemoAttributes.
    KolvaSqliteStatement stmt(m_db,
                              "insert into agentMemoAttributes (nodeId, status, updatedAt) values (?, ?, ?) "
                              "on conflict(nodeId) do update set status = excluded.status, updatedAt = excluded.updatedAt;",
                              "prepare store dirty agent memo attribute failed",
                              "step store dirty agent memo attribute failed");
    // Parameters bind in the insert's column order: key, status text, then updatedAt as a 64-bit
    // value.
    stmt.bindGuid(1, attribute.nodeId);
    stmt.bindText(2, attribute.status);
    stmt.bindInt64(3, attribute.updatedAt);
    stmt.stepDone();
    transaction.commit();
}

void KolvaDirtyVault::deleteAgentMemoAttribute(const GUID& nodeId)
{
    Transaction transaction(*this);
    // Same order as the review-state delete: drop the pending row, then add the marker with insert
    // or ignore, so repeating the call leaves a single marker.
    s_writeKeyed(m_db, "delete from agentMemoAttributes where nodeId = ?;", nodeId,
                 "prepare delete dirty agent memo attribute store failed",
                 "step delete dirty agent memo attribute store failed");
    s_writeKeyed(m_db, "insert or ignore into deleteAgentMemoAttributes (nodeId) values (?);", nodeId,
                 "prepare store dirty agent memo attribute delete failed",
                 "step store dirty agent memo attribute delete failed");
    transaction.commit();
}

std::optional<KolvaAgentMemoAttribute> KolvaDirtyVault::fetchAgentMemoAttribute(const GUID& nodeId)
{
    // nullopt here also covers a key whose only pending change is a delete marker.
    return s_fetchKeyed<KolvaAgentMemoAttribute>(
        m_db, "select nodeId, status, updatedAt from agentMemoAttributes where nodeId = ?;", nodeId,
        "prepare fetch dirty agent memo attribute failed", "step fetch dirty agent memo attribute failed",
        s_readDirtyAgentMemoAttributeRow);
}

std::vector<KolvaAgentMemoAttribute> KolvaDirtyVault::fetchAgentMemoAttributeStores()
{
    // Returns every pending memo row; markers come only from fetchAgentMemoAttributeDeletes.
    return s_fetchAll<KolvaAgentMemoAttribute>(
        m_db, "select nodeId, status, updatedAt from agentMemoAttributes;",
        "prepare fetch dirty agent memo attribute stores failed",
        "step fetch dirty agent memo attribute stores failed", s_readDirtyAgentMemoAttributeRow);
}

std::vector<KolvaAgentMemoAttribute> KolvaDirtyVault::fetchAgentMemoAttributeDeletes()
{
    // Each marker's nodeId is placed in KolvaAgentMemoAttribute::nodeId; every other member keeps
    // its default.
    return s_fetchMarkers<KolvaAgentMemoAttribute>(
        m_db, "select nodeId from deleteAgentMemoAttributes;",
        "prepare fetch dirty delete agent memo attributes failed",
        "step fetch dirty delete agent memo attributes failed", "bad dirty delete agent memo attribute nodeId",
        &KolvaAgentMemoAttribute::nodeId);
}

// --- AI work statuses ---

void KolvaDirtyVault::storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status)
{
    // An empty status means no AI work mark, so it becomes a delete marker. Any non-empty string,
    // even whitespace, is stored as a row.
    if (status.status.empty()) {
        deleteNodeAiWorkStatus(status.nodeId);
        return;
    }
    // The marker removal and the upsert below commit or roll back together, as in the other
    // attribute stores.
    Transaction transaction(*this);
    s_writeKeyed(m_db, "delete from deleteNodeAiWorkStatuses where nodeId = ?;", status.nodeId,
                 "prepare delete dirty node AI work status delete failed",
                 "step delete dirty node AI work status delete failed");
    // The upsert overwrites status and updatedAt for an existing nodeId. A new key is inserted
    // with the bound values.
    KolvaSqliteStatement stmt(m_db,
                              "insert into nodeAiWorkStatuses (nodeId, status, updatedAt) values (?, ?, ?) "
                              "on conflict(nodeId) do update set status = excluded.status, updatedAt = excluded.updatedAt;",
                              "prepare store dirty node AI work status failed",
                              "step store dirty node AI work status failed");
    stmt.bindGuid(1, status.nodeId);
    stmt.bindText(2, status.status);
    stmt.bindInt64(3, status.updatedAt);
    stmt.stepDone();
    transaction.commit();
}

void KolvaDirtyVault::deleteNodeAiWorkStatus(const GUID& nodeId)
{
    Transaction transaction(*this);
    // The pending row is removed first, and then at most one marker is added through insert or
    // ignore.
    s_writeKeyed(m_db, "delete from nodeAiWorkStatuses where nodeId = ?;", nodeId,
                 "prepare delete dirty node AI work status store failed",
                 "step delete dirty node AI work status store failed");
    s_writeKeyed(m_db, "insert or ignore into deleteNodeAiWorkStatuses (nodeId) values (?);", nodeId,
                 "prepare store dirty node AI work status delete failed",
                 "step store dirty node AI work status delete failed");
    transaction.commit();
}

std::optional<KolvaNodeAiWorkStatus> KolvaDirtyVault::fetchNodeAiWorkStatus(const GUID& nodeId)
{
    // Markers are not consulted, so a pending delete and an untouched node both give nullopt.
    return s_fetchKeyed<KolvaNodeAiWorkStatus>(
        m_db, "select nodeId, status, updatedAt from nodeAiWorkStatuses where nodeId = ?;", nodeId,
        "prepare fetch dirty node AI work status failed", "step fetch dirty node AI work status failed",
        s_readDirtyNodeAiWorkStatusRow);
}

std::vector<KolvaNodeAiWorkStatus> KolvaDirtyVault::fetchNodeAiWorkStatusStores()
{
    // Returns every pending AI work row in SQLite's order, without the markers.
    return s_fetchAll<KolvaNodeAiWorkStatus>(
        m_db, "select nodeId, status, updatedAt from nodeAiWorkStatuses;",
        "prepare fetch dirty node AI work status stores failed",
        "step fetch dirty node AI work status stores failed", s_readDirtyNodeAiWorkStatusRow);
}

std::vector<KolvaNodeAiWorkStatus> KolvaDirtyVault::fetchNodeAiWorkStatusDeletes()
{
    // Each marker becomes a default KolvaNodeAiWorkStatus carrying only the nodeId, with exists
    // set to true.
    return s_fetchMarkers<KolvaNodeAiWorkStatus>(
        m_db, "select nodeId from deleteNodeAiWorkStatuses;",
        "prepare fetch dirty delete node AI work statuses failed",
        "step fetch dirty delete node AI work statuses failed", "bad dirty delete node AI work status nodeId",
        &KolvaNodeAiWorkStatus::nodeId);
}
