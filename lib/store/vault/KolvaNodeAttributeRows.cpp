// Row readers of the node attribute records.
#include "store/vault/KolvaNodeAttributeRows.h"

#include "store/sqlite/KolvaSqliteStatement.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// The status column, or `fallback` for NULL and the empty text.
std::string s_statusOr(const KolvaSqliteStatement& stmt, int column, const char* fallback)
{
    // Any text comes back as a copy. With fallback "" (the AI work status readers) the call
    // returns the column's text either way, so only "writing" and "active" ever replace anything.
    std::string status = stmt.columnText(column);
    if (status.empty())
        return fallback;
    return status;
}

// Record needs the members nodeId, exists, status and updatedAt. The columns are read at fixed
// positions 0, 1 and 2, so the statement must select key, status and time in that order.
template <class Record>
Record s_readKeyedStatusRow(const KolvaSqliteStatement& stmt, const char* badId, const char* defaultStatus)
{
    Record record;
    // The readers below pass messages that differ only by "dirty", so the text handed to
    // columnGuid tells a vault row from a journal row.
    record.nodeId = stmt.columnGuid(0, badId);
    // Set for every row read, whatever its status, so a record that came from a stored row differs
    // from one built with its defaults.
    record.exists = true;
    record.status = s_statusOr(stmt, 1, defaultStatus);
    record.updatedAt = stmt.columnInt64(2);
    return record;
}

// Unlike the keyed rows, the time column may be NULL. The vault's check keeps reviewedAt NULL for
// 'ready' and positive for 'reviewed'.
KolvaManuscriptReviewStatus s_readReviewRow(const KolvaSqliteStatement& stmt, const char* badId)
{
    KolvaManuscriptReviewStatus record;
    record.manuscriptNodeId = stmt.columnGuid(0, badId);
    record.exists = true;
    // The vault's check admits only 'ready' and 'reviewed', so "writing" can come only from an
    // empty or NULL status.
    record.status = s_statusOr(stmt, 1, "writing");
    // A NULL time leaves reviewedAt as the record was constructed, instead of calling columnInt64
    // on it.
    if (!stmt.isNull(2))
        record.reviewedAt = stmt.columnInt64(2);
    return record;
}

} // namespace

// The vault and journal review readers share one column order and differ only in the message.
KolvaManuscriptReviewStatus s_readManuscriptReviewStatusRow(const KolvaSqliteStatement& stmt)
{
    return s_readReviewRow(stmt, "bad manuscript review status manuscriptNodeId");
}

KolvaAgentMemoAttribute s_readAgentMemoAttributeRow(const KolvaSqliteStatement& stmt)
{
    return s_readKeyedStatusRow<KolvaAgentMemoAttribute>(stmt, "bad agent memo attribute nodeId", "active");
}

KolvaNodeAiWorkStatus s_readNodeAiWorkStatusRow(const KolvaSqliteStatement& stmt)
{
    return s_readKeyedStatusRow<KolvaNodeAiWorkStatus>(stmt, "bad node AI work status nodeId", "");
}

// Columns 0 to 7 follow the works column order used by s_storeWorkSettingsRow.
KolvaWorkSettings s_readDirtyWorkSettingsRow(const KolvaSqliteStatement& stmt)
{
    KolvaWorkSettings settings;
    settings.workNodeId = stmt.columnGuid(0, "bad dirty work settings nodeId");
    settings.exists = true;
    // Any nonzero integer reads as true, not only the 1 that the store writes.
    settings.allowAi = stmt.columnInt64(1) != 0;
    settings.goalChars = stmt.columnInt64(2);
    settings.targetDeadlineAt = stmt.columnInt64(3);
    settings.author = stmt.columnText(4);
    settings.sceneChangeMarker = stmt.columnText(5);
    // Read as int64 so that a negative or oversized stored value can be checked before narrowing.
    const int64_t lines = stmt.columnInt64(6);
    // A negative count keeps the record's default. A larger one is clamped, for example 5000000000
    // becomes 4294967295 and 3 stays 3.
    if (lines >= 0)
        settings.softSceneChangeLines = static_cast<uint32_t>(std::min<int64_t>(lines, UINT32_MAX));
    std::string state = stmt.columnText(7);
    // An empty state keeps the record's default rather than storing "".
    if (!state.empty())
        settings.manuscriptState = std::move(state);
    return settings;
}

KolvaManuscriptReviewStatus s_readDirtyManuscriptReviewStatusRow(const KolvaSqliteStatement& stmt)
{
    return s_readReviewRow(stmt, "bad dirty manuscript review status manuscriptNodeId");
}

KolvaAgentMemoAttribute s_readDirtyAgentMemoAttributeRow(const KolvaSqliteStatement& stmt)
{
    return s_readKeyedStatusRow<KolvaAgentMemoAttribute>(stmt, "bad dirty agent memo attribute nodeId", "active");
}

KolvaNodeAiWorkStatus s_readDirtyNodeAiWorkStatusRow(const KolvaSqliteStatement& stmt)
{
    return s_readKeyedStatusRow<KolvaNodeAiWorkStatus>(stmt, "bad dirty node AI work status nodeId", "");
}

// The eight placeholders are bound 1 to 8 in the order of the column list. On a key conflict every
// other column takes the new value.
void s_storeWorkSettingsRow(const KolvaSqliteConnection& db, const GUID& workNodeId, const KolvaWorkSettings& settings,
                            const char* prepareFailure, const char* stepFailure)
{
    KolvaSqliteStatement stmt(db,
                              "insert into works (workNodeId, allowAi, goalChars, targetDeadlineAt, author, "
                              "sceneChangeMarker, softSceneChangeLines, manuscriptState) values (?, ?, ?, ?, ?, ?, ?, ?) "
                              "on conflict(workNodeId) do update set allowAi = excluded.allowAi, "
                              "goalChars = excluded.goalChars, targetDeadlineAt = excluded.targetDeadlineAt, "
                              "author = excluded.author, sceneChangeMarker = excluded.sceneChangeMarker, "
                              "softSceneChangeLines = excluded.softSceneChangeLines, "
                              "manuscriptState = excluded.manuscriptState;",
                              prepareFailure, stepFailure);
    stmt.bindGuid(1, workNodeId);
    stmt.bindInt64(2, settings.allowAi ? 1 : 0);
    stmt.bindInt64(3, settings.goalChars);
    stmt.bindInt64(4, settings.targetDeadlineAt);
    stmt.bindText(5, settings.author);
    stmt.bindText(6, settings.sceneChangeMarker);
    // The uint32_t value widens into int64 without loss, so it reads back unchanged through
    // s_readDirtyWorkSettingsRow's clamp.
    stmt.bindInt64(7, settings.softSceneChangeLines);
    stmt.bindText(8, settings.manuscriptState);
    stmt.stepDone();
}

// The table name is spliced into the SQL text, because SQLite binds values and not table names.
// The caller must pass one of the fixed table names.
void s_storeManuscriptReviewStatusRow(const KolvaSqliteConnection& db, const char* table,
                                      const KolvaManuscriptReviewStatus& status,
                                      const char* prepareFailure, const char* stepFailure)
{
    KolvaSqliteStatement stmt(db,
                              std::string("insert into ") + table +
                                  " (manuscriptNodeId, status, reviewedAt) values (?, ?, ?) on conflict(manuscriptNodeId) "
                                  "do update set status = excluded.status, reviewedAt = excluded.reviewedAt;",
                              prepareFailure, stepFailure);
    stmt.bindGuid(1, status.manuscriptNodeId);
    stmt.bindText(2, status.status);
    // Keeps the vault's check true: 'ready' must carry a NULL reviewedAt, and 'reviewed' needs a
    // positive one, which the caller must supply.
    if (status.status == "reviewed")
        stmt.bindInt64(3, status.reviewedAt);
    else
        stmt.bindNull(3);
    stmt.stepDone();
}
