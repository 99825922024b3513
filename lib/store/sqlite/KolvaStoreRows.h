// Statement routines shared by the vault and the journal: identifier columns, node rows,
// the documents guarantee for written nodes and the pieces of the vault searches.
#pragma once

#include "platform/KolvaGuid.h"
#include "model/records/KolvaNodeCharCount.h"
#include "model/records/KolvaVaultNodeRow.h"

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <string_view>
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

// Binds the nine `nodes` columns of one row from `index` on, advancing `index` by nine.
void s_bindNodeRow(KolvaSqliteStatement& stmt, int& index, const KolvaVaultNodeRow& row);

// The one decoder of stored writing metrics, shared by the vault and the journal: the five
// counts, parserVersion, sceneChangeMarker and softSceneChangeLines from column `first` on. An
// empty marker keeps the record's default marker.
void s_readWritingMetricsColumns(const KolvaSqliteStatement& stmt, int first, KolvaWritingMetrics& out);
void s_readWritingMetricsColumns(const KolvaSqliteStatement& stmt, int first, KolvaManuscriptMetricsBatchRow& out);
