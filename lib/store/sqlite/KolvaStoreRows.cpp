// Statement routines shared by the vault and the journal.
#include "store/sqlite/KolvaStoreRows.h"

#include "core/KolvaErrors.h"
#include "model/records/KolvaWritingMetrics.h"
#include "platform/KolvaTime.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <cstring>

int s_bindGuidOrNull(sqlite3_stmt* stmt, int index, const GUID& guid)
{
    if (guid.isNull())
        return sqlite3_bind_null(stmt, index);
    return sqlite3_bind_blob(stmt, index, &guid, sizeof guid, SQLITE_TRANSIENT);
}

GUID s_columnGuid(sqlite3_stmt* stmt, int column, const char* message)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        s_throwRuntimeError(message);
    const void* data = sqlite3_column_blob(stmt, column);
    // Only the byte length is checked, so any non-NULL value of exactly 16 bytes passes.
    // s_columnIsGuid also requires the BLOB type.
    if (!data || sqlite3_column_bytes(stmt, column) != static_cast<int>(sizeof(GUID)))
        s_throwRuntimeError(message);
    GUID guid;
    // The blob pointer has no alignment guaranteed for GUID, so the bytes are copied rather than
    // cast.
    std::memcpy(&guid, data, sizeof guid);
    return guid;
}

std::string s_quoteFtsString(std::string_view utf8)
{
    std::string quoted;
    // Two bytes are reserved for the quotes; doubled quotes may still grow the string. For a"b the
    // result is "a""b".
    quoted.reserve(utf8.size() + 2);
    quoted.push_back('"');
    for (char c : utf8) {
        if (c == '"')
            quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::vector<KolvaNodeCharCount> s_collectNodeCharCountRows(KolvaSqliteStatement& stmt, uint32_t limit,
                                                           int64_t* lastRowId, bool* exhausted,
                                                           const char* stepFailure, const char* badId)
{
    std::vector<KolvaNodeCharCount> rows;
    if (limit != 0)
        rows.reserve(limit);
    // The raw step is used so that errors carry this routine's stepFailure rather than the
    // statement's own.
    int rc = stmt.step();
    while (rc == SQLITE_ROW) {
        // The limit is checked only after a further row has been stepped, so exhausted turns false
        // only when such a row exists. With limit 2 and three rows, two are read, the third is
        // stepped, and the call returns with it unread.
        if (limit != 0 && rows.size() >= limit) {
            if (exhausted)
                *exhausted = false;
            return rows;
        }
        KolvaNodeCharCount row;
        row.nodeId = stmt.columnGuid(1, badId);
        row.charCount = stmt.columnInt64(2);
        rows.push_back(row);
        // It is updated per row, so it ends as the rowid of the last row returned.
        if (lastRowId)
            *lastRowId = stmt.columnInt64(0);
        rc = stmt.step();
    }
    if (rc != SQLITE_DONE)
        s_throwSqliteFailure(stepFailure, sqlite3_db_handle(stmt.get()), rc);
    if (exhausted)
        *exhausted = true;
    return rows;
}

bool s_ensureDocumentRows(sqlite3* db, const std::vector<KolvaVaultNodeRow>& rows)
{
    static constexpr const char* kSql =
        "insert into documents (nodeId, createdAt) values (?, ?) "
        "on conflict(nodeId) do update set createdAt = excluded.createdAt "
        "where documents.createdAt is null or documents.createdAt < 116444736000000000;";
    sqlite3_stmt* stmt = nullptr;
    // One statement is prepared for all rows and reset between them. A failure returns false
    // rather than throwing.
    if (sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return false;
    }
    // Taken once, so every row of one call gets the same createdAt.
    const int64_t now = s_fileTimeNow();
    for (const KolvaVaultNodeRow& row : rows) {
        // The previous row's step has to be reset before new values can be bound; on the first row
        // this does nothing.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // The nodeId goes in as its 16 raw bytes, the same form bindGuid writes, so the conflict
        // on nodeId matches. Rows already written by this call are not undone on failure.
        if (sqlite3_bind_blob(stmt, 1, &row.nodeId, sizeof row.nodeId, SQLITE_TRANSIENT) != SQLITE_OK
            || sqlite3_bind_int64(stmt, 2, now) != SQLITE_OK || sqlite3_step(stmt) != SQLITE_DONE) {
            sqlite3_finalize(stmt);
            return false;
        }
    }
    sqlite3_finalize(stmt);
    return true;
}

void s_bindNodeRow(KolvaSqliteStatement& stmt, int& index, const KolvaVaultNodeRow& row)
{
    // index advances in place, so several rows can bind one after another into one statement.
    // Starting at 1, this fills parameters 1 to 9 and leaves index at 10.
    stmt.bindGuid(index++, row.nodeId);
    stmt.bindGuid(index++, row.familyRootNodeId);
    stmt.bindGuidOrNull(index++, row.revisionRootNodeId);
    stmt.bindInt64(index++, row.type);
    stmt.bindInt64(index++, row.kind);
    stmt.bindInt64(index++, row.isExpand ? 1 : 0);
    stmt.bindText(index++, row.displayName);
    stmt.bindGuid(index++, row.linkTo);
    // Children are stored as their GUIDs back to back, count times 16 bytes. No children bind a
    // zero-length blob through bindBlob.
    stmt.bindBlob(index++, row.children.data(), row.children.size() * sizeof(GUID));
}

std::string s_orderedTargetsSql(size_t n)
{
    std::string sql = "with target(ord, nodeId) as (values ";
    // For n = 2, the head is "with target(ord, nodeId) as (values (?, ?),(?, ?)) ", with two
    // parameters per identifier.
    for (size_t i = 0; i < n; ++i)
        sql += i == 0 ? "(?, ?)" : ",(?, ?)";
    sql += ") ";
    return sql;
}

void s_bindOrderedTargets(KolvaSqliteStatement& stmt, const std::vector<GUID>& ids, size_t start, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Ordinals restart at 0 in each chunk: with start 400, parameter 1 is 0 and parameter 2 is
        // ids[400].
        stmt.bindInt64(static_cast<int>(2 * i + 1), static_cast<int64_t>(i));
        stmt.bindGuid(static_cast<int>(2 * i + 2), ids[start + i]);
    }
}

std::string s_selectSql(std::string_view columns, std::string_view rest)
{
    std::string sql = "select ";
    sql.append(columns).append(" ").append(rest);
    return sql;
}

std::string s_rowsOfParentSql(std::string_view columns, std::string_view table, std::string_view parentColumn)
{
    std::string sql = "select ";
    // Columns "a, b", table "t" and parent "p" give "select a, b from t where p = ? order by
    // rowid;".
    sql.append(columns).append(" from ").append(table).append(" where ").append(parentColumn);
    sql.append(" = ? order by rowid;");
    return sql;
}

std::string s_rowsOfAllParentsSql(std::string_view columns, std::string_view table, std::string_view parentColumn)
{
    std::string sql = "select ";
    // The parent column comes last, where callers find it at the column count minus one.
    sql.append(columns).append(", ").append(parentColumn).append(" from ").append(table).append(" order by rowid;");
    return sql;
}

bool s_columnIsGuid(const KolvaSqliteStatement& stmt, int column, GUID& out)
{
    sqlite3_stmt* raw = stmt.get();
    // Both type and length are required, so a row whose parent is NULL or text is skipped by the
    // caller instead of throwing.
    if (sqlite3_column_type(raw, column) != SQLITE_BLOB || sqlite3_column_bytes(raw, column) != sizeof(GUID))
        return false;
    std::memcpy(&out, sqlite3_column_blob(raw, column), sizeof(GUID));
    return true;
}

namespace {

// One body serves both record types, which share the member names. It reads eight columns, first
// to first + 7.
template <class Record>
void s_readMetricsColumns(const KolvaSqliteStatement& stmt, int first, Record& out)
{
    out.totalCharCount = static_cast<uint64_t>(stmt.columnInt64(first));
    out.dialogueCharCount = static_cast<uint64_t>(stmt.columnInt64(first + 1));
    out.sceneCount = static_cast<uint64_t>(stmt.columnInt64(first + 2));
    out.hardSceneChangeCount = static_cast<uint64_t>(stmt.columnInt64(first + 3));
    out.softSceneChangeCount = static_cast<uint64_t>(stmt.columnInt64(first + 4));
    out.parserVersion = static_cast<uint32_t>(stmt.columnInt64(first + 5));
    std::string marker = stmt.columnText(first + 6);
    if (!marker.empty())
        out.sceneChangeMarker = std::move(marker);
    out.softSceneChangeLines = static_cast<uint32_t>(stmt.columnInt64(first + 7));
}

} // namespace

void s_readWritingMetricsColumns(const KolvaSqliteStatement& stmt, int first, KolvaWritingMetrics& out)
{
    s_readMetricsColumns(stmt, first, out);
}

void s_readWritingMetricsColumns(const KolvaSqliteStatement& stmt, int first, KolvaManuscriptMetricsBatchRow& out)
{
    s_readMetricsColumns(stmt, first, out);
}

std::vector<KolvaManuscriptMetricsBatchRow> s_fetchManuscriptMetricsBatch(const KolvaSqliteConnection& db,
                                                                          const std::vector<GUID>& nodeIds,
                                                                          std::string_view metricsTable,
                                                                          std::string_view metricsKind,
                                                                          std::string_view what)
{
    constexpr size_t kChunk = 400;
    const std::string prepareFailure = "prepare fetch " + std::string(what) + " failed";
    const std::string stepFailure = "step fetch " + std::string(what) + " failed";
    const std::string badOrdinal = "invalid ordinal in " + std::string(what);
    const std::string badNodeId = "invalid nodeId in " + std::string(what);
    // Rows are sized and their nodeId filled up front, so an identifier with no document and no
    // metrics row still has its entry, with every flag false.
    std::vector<KolvaManuscriptMetricsBatchRow> rows(nodeIds.size());
    for (size_t i = 0; i < nodeIds.size(); ++i)
        rows[i].nodeId = nodeIds[i];
    // 1000 identifiers run as chunks of 400, 400 and 200. Chunks of equal size build identical
    // SQL, so the connection's statement cache can serve the later ones.
    for (size_t start = 0; start < nodeIds.size(); start += kChunk) {
        const size_t n = std::min(kChunk, nodeIds.size() - start);
        std::string sql = s_orderedTargetsSql(n);
        sql += "select target.ord, target.nodeId, d.charCount, d.writeBeginAt, d.writeEndAt, d.createdAt, d.updatedAt, ";
        sql += metricsKind;
        sql += ", m.totalCharCount, m.dialogueCharCount, m.sceneCount, m.hardSceneChangeCount, m.softSceneChangeCount, "
               "m.parserVersion, m.sceneChangeMarker, m.softSceneChangeLines from target "
               "left join documents as d on d.nodeId = target.nodeId left join ";
        sql += metricsTable;
        // Both joins are left joins, so each target yields a row even when neither table has one
        // for it.
        sql += " as m on m.nodeId = target.nodeId order by target.ord;";
        KolvaSqliteStatement stmt(db, sql, prepareFailure.c_str(), stepFailure.c_str());
        s_bindOrderedTargets(stmt, nodeIds, start, n);
        while (stmt.stepRow()) {
            const int64_t ord = stmt.columnInt64(0);
            // ord is relative to the chunk, so it must lie in 0 to n - 1 before it indexes rows at
            // start + ord.
            if (ord < 0 || static_cast<size_t>(ord) >= n)
                s_throwRuntimeError(badOrdinal);
            KolvaManuscriptMetricsBatchRow& row = rows[start + static_cast<size_t>(ord)];
            row.nodeId = stmt.columnGuid(1, badNodeId.c_str());
            if (!stmt.isNull(2)) {
                row.hasDocument = true;
                row.charCount = static_cast<uint64_t>(stmt.columnInt64(2));
            }
            std::optional<int64_t>* times[] = {&row.writeBeginAt, &row.writeEndAt, &row.createdAt, &row.updatedAt};
            // Columns 3 to 6 follow the select order writeBeginAt, writeEndAt, createdAt,
            // updatedAt. Any non-NULL time also marks hasDocument, even when charCount is NULL.
            for (int t = 0; t < 4; ++t) {
                if (stmt.isNull(3 + t))
                    continue;
                row.hasDocument = true;
                *times[t] = stmt.columnInt64(3 + t);
            }
            // Column 7 is metricsKind; NULL there leaves the row with its document fields only.
            if (stmt.isNull(7))
                continue;
            // A deleted metrics row sets only the flag, and the counts keep their defaults.
            if (stmt.columnInt64(7) == static_cast<int64_t>(KolvaWritingMetricsStoreKind::Delete)) {
                row.metricsDeleted = true;
                continue;
            }
            row.hasMetrics = true;
            // The eight metrics columns start at 8, right after the kind.
            s_readWritingMetricsColumns(stmt, 8, row);
        }
    }
    return rows;
}
