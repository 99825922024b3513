// Statement routines shared by the vault and the journal: identifier columns, node rows,
// the documents guarantee for written nodes and the pieces of the vault searches.
#pragma once

#include "core/KolvaErrors.h"
#include "platform/KolvaGuid.h"
#include "model/records/KolvaNodeCharCount.h"
#include "model/records/KolvaVaultNodeRow.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <algorithm>
#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class KolvaSqliteStatement;
struct KolvaManuscriptMetricsBatchRow;
struct KolvaWritingMetrics;

// Binds NULL when all sixteen bytes are zero, else the 16 bytes as a copied blob.
// Returns SQLite's result code.
int s_bindGuidOrNull(sqlite3_stmt* stmt, int index, const GUID& guid);
// The column's blob as a GUID; throws `message` unless it is non-NULL and exactly 16 bytes.
GUID s_columnGuid(sqlite3_stmt* stmt, int column, const char* message);

// The text as one FTS5 string: enclosed in double quotes, each double quote inside doubled.
std::string s_quoteFtsString(std::string_view utf8);

// Reads the rows (rowid, identifier blob, count) of a prepared and bound search statement in the
// order it yields them, at most `limit` (0: no limit). When a further row exists `exhausted`
// becomes false and that row stays unread; when the statement ends it becomes true. The statement
// is left to the caller to finalize.
std::vector<KolvaNodeCharCount> s_collectNodeCharCountRows(KolvaSqliteStatement& stmt, uint32_t limit,
                                                           int64_t* lastRowId, bool* exhausted,
                                                           const char* stepFailure, const char* badId);

// Gives every row's node a `documents` row: a missing one is created empty with `createdAt`
// now; a stored one keeps its `createdAt` unless that is NULL or before 1970 (then now).
// Nothing else of a document changes. False when the statement fails to prepare or a step fails.
bool s_ensureDocumentRows(sqlite3* db, const std::vector<KolvaVaultNodeRow>& rows);

// The head "with target(ord, nodeId) as (values (?, ?),…)" of a batch read over `n` identifiers
// that answers in request order, and its binding: ordinal i with ids[start + i] for each row.
std::string s_orderedTargetsSql(size_t n);
// Identifiers per statement of the batch reads built on that head (two parameters each).
constexpr size_t kOrderedTargetsChunk = 400;
void s_bindOrderedTargets(KolvaSqliteStatement& stmt, const std::vector<GUID>& ids, size_t start, size_t n);
// The batch read on that head over one table: "select <columns>, target.ord from target join
// <table> as d on d.<keyColumn> = target.nodeId;", `readRow(stmt, index)` for each row found
// (`columns` from column 0 on, `index` into `ids`). Messages: "prepare <what> failed",
// "step <what> failed", "invalid ordinal in <what>".
template <class ReadRow>
void s_readOrderedRows(const KolvaSqliteConnection& db, const std::vector<GUID>& ids, std::string_view columns,
                       std::string_view table, std::string_view keyColumn, std::string_view what, ReadRow readRow)
{
    const std::string prepareFailure = "prepare " + std::string(what) + " failed";
    const std::string stepFailure = "step " + std::string(what) + " failed";
    for (size_t start = 0; start < ids.size(); start += kOrderedTargetsChunk) {
        const size_t n = std::min(kOrderedTargetsChunk, ids.size() - start);
        std::string sql = s_orderedTargetsSql(n);
        sql.append("select ").append(columns).append(", target.ord from target join ").append(table);
        sql.append(" as d on d.").append(keyColumn).append(" = target.nodeId;");
        KolvaSqliteStatement stmt(db, sql, prepareFailure.c_str(), stepFailure.c_str());
        s_bindOrderedTargets(stmt, ids, start, n);
        const int ordColumn = sqlite3_column_count(stmt.get()) - 1;
        while (stmt.stepRow()) {
            const int64_t ord = stmt.columnInt64(ordColumn);
            if (ord < 0 || static_cast<size_t>(ord) >= n)
                s_throwRuntimeError("invalid ordinal in " + std::string(what));
            readRow(stmt, start + static_cast<size_t>(ord));
        }
    }
}

// Every remaining row of a stepped statement, each made by `read`, in the order it yields them.
template <class Record, class Reader>
std::vector<Record> s_readRows(KolvaSqliteStatement& stmt, Reader read)
{
    std::vector<Record> records;
    while (stmt.stepRow())
        records.push_back(read(stmt));
    return records;
}
// "select <columns> <rest>".
std::string s_selectSql(std::string_view columns, std::string_view rest);

// The batch reads of child rows by parent. For one parent: "select <columns> from <table> where
// <parentColumn> = ? order by rowid;", its rows through the index on the parent, as a read of
// one parent does. For more: "select <columns>, <parentColumn> from <table> order by rowid;",
// one pass over the table in rowid order in which each row's parent is looked up among those
// asked for; looking every row up through the index and sorting them by rowid afterwards costs
// several times as much once the parents hold most of the table, which is what the batch
// reads are for.
std::string s_rowsOfParentSql(std::string_view columns, std::string_view table, std::string_view parentColumn);
std::string s_rowsOfAllParentsSql(std::string_view columns, std::string_view table, std::string_view parentColumn);
// The identifier in the column when it is a 16-byte blob (the only values a bound identifier
// equals); false for anything else.
bool s_columnIsGuid(const KolvaSqliteStatement& stmt, int column, GUID& out);

// Runs that read: one list per parent, in request order (a repeated parent gets its rows
// again), each list in rowid order, every row made by `read` from the stepped statement.
template <class Record, class Reader>
std::vector<std::vector<Record>> s_fetchRowsByParents(const KolvaSqliteConnection& db, std::string_view columns,
                                                      std::string_view table,
                                                      std::string_view parentColumn, const std::vector<GUID>& parents,
                                                      const char* prepareFailure, const char* stepFailure, Reader read)
{
    std::vector<std::vector<Record>> groups(parents.size());
    if (parents.empty())
        return groups;
    if (parents.size() == 1) {
        KolvaSqliteStatement stmt(db, s_rowsOfParentSql(columns, table, parentColumn), prepareFailure, stepFailure);
        stmt.bindGuid(1, parents.front());
        while (stmt.stepRow())
            groups.front().push_back(read(stmt));
        return groups;
    }
    std::unordered_map<GUID, std::vector<size_t>> wanted;
    for (size_t i = 0; i < parents.size(); ++i)
        wanted[parents[i]].push_back(i);
    KolvaSqliteStatement stmt(db, s_rowsOfAllParentsSql(columns, table, parentColumn), prepareFailure, stepFailure);
    const int parentColumnIndex = sqlite3_column_count(stmt.get()) - 1;
    GUID parent;
    while (stmt.stepRow()) {
        if (!s_columnIsGuid(stmt, parentColumnIndex, parent))
            continue;
        const auto it = wanted.find(parent);
        if (it == wanted.end())
            continue;
        for (const size_t group : it->second)
            groups[group].push_back(read(stmt));
    }
    return groups;
}

// Binds the nine `nodes` columns of one row from `index` on, advancing `index` by nine.
void s_bindNodeRow(KolvaSqliteStatement& stmt, int& index, const KolvaVaultNodeRow& row);

// The one decoder of stored writing metrics, shared by the vault and the journal: the five
// counts, parserVersion, sceneChangeMarker and softSceneChangeLines from column `first` on. An
// empty marker keeps the record's default marker.
void s_readWritingMetricsColumns(const KolvaSqliteStatement& stmt, int first, KolvaWritingMetrics& out);
void s_readWritingMetricsColumns(const KolvaSqliteStatement& stmt, int first, KolvaManuscriptMetricsBatchRow& out);

// The per-manuscript read of document and writing-metrics columns, the one shape the vault and
// the journal share: one row per identifier in request order (400 identifiers per statement),
// the document's times and count from `documents`, the metrics from `metricsTable`.
// `metricsKind` is the SQL of the metrics row's store kind, NULL where the manuscript has no
// metrics row: a Delete kind sets metricsDeleted, any other sets hasMetrics and the counts.
// Messages: "prepare fetch <what> failed", "step fetch <what> failed", "invalid ordinal in
// <what>", "invalid nodeId in <what>".
std::vector<KolvaManuscriptMetricsBatchRow> s_fetchManuscriptMetricsBatch(const KolvaSqliteConnection& db,
                                                                          const std::vector<GUID>& nodeIds,
                                                                          std::string_view metricsTable,
                                                                          std::string_view metricsKind,
                                                                          std::string_view what);
