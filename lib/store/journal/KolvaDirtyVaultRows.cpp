// The journal's pending documents, writing metrics, media, family roots and deleted nodes.
#include "store/journal/KolvaDirtyVault.h"

#include "core/KolvaErrors.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"

#include <algorithm>
#include <climits>

namespace {

// Page size for the batch fetches. A page that holds fewer rows than this is reported as the last
// one. If the final page holds exactly 1000 rows, last stays false, and the next call returns an
// empty page with last set to true.
constexpr int64_t kPageRows = 1000;

// Clamps to the int64 range that SQLite can store. For example, UINT64_MAX is stored as INT64_MAX,
// and 42 stays 42.
int64_t s_countToInt64(uint64_t count)
{
    return static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
}

void s_bindOptionalTime(KolvaSqliteStatement& stmt, int index, const std::optional<int64_t>& time)
{
    stmt.bindOptionalInt64(index, time);
}

// A time of zero is stored as NULL. On reading, s_readDirtyDocumentRow leaves the field unset when
// the column is NULL.
void s_bindTime(KolvaSqliteStatement& stmt, int index, int64_t time)
{
    if (time == 0)
        stmt.bindNull(index);
    else
        stmt.bindInt64(index, time);
}

// The reader below depends on this column order, through indices 0 to 7. The batch query appends
// rowid after it, at index 8.
constexpr const char* kDocumentColumns = "nodeId, kind, body, charCount, writeBeginAt, writeEndAt, createdAt, updatedAt";

// The kDocumentColumns.
KolvaDirtyDocument s_readDirtyDocumentRow(const KolvaSqliteStatement& stmt)
{
    // Reads by column position, so it must be used only with queries that select kDocumentColumns,
    // or the d.-prefixed list in fetchDocuments, in this exact order.
    KolvaDirtyDocument row;
    row.document.nodeId = stmt.columnGuid(0, "bad dirty document nodeId");
    row.kind = static_cast<KolvaDocumentStoreKind>(stmt.columnInt64(1));
    // The blob is copied into body element by element.
    const std::vector<uint8_t> body = stmt.columnBlob(2);
    row.document.body.assign(body.begin(), body.end());
    row.document.charCount = static_cast<uint64_t>(stmt.columnInt64(3));
    // writeBeginAt is copied both to the pending row and to the embedded document, so both carry
    // the same value.
    if (!stmt.isNull(4)) {
        row.writeBeginAt = stmt.columnInt64(4);
        row.document.writeBeginAt = row.writeBeginAt;
    }
    if (!stmt.isNull(5)) {
        row.writeEndAt = stmt.columnInt64(5);
        row.document.writeEndAt = row.writeEndAt;
    }
    row.document.createdAt = stmt.columnOptionalInt64(6);
    row.document.updatedAt = stmt.columnOptionalInt64(7);
    return row;
}

// Columns nodeId, kind, the five counts, parserVersion, sceneChangeMarker, softSceneChangeLines.
KolvaWritingMetrics s_readDirtyWritingMetricsRow(const KolvaSqliteStatement& stmt)
{
    KolvaWritingMetrics row;
    row.nodeId = stmt.columnGuid(0, "bad dirty writing metrics nodeId");
    row.kind = static_cast<KolvaWritingMetricsStoreKind>(stmt.columnInt64(1));
    // The metric columns are read starting at column 2, just after nodeId and kind.
    s_readWritingMetricsColumns(stmt, 2, row);
    return row;
}

// Reads one page whose last column is the rowid.
template <class Row, class Reader>
KolvaDirtyBatch<Row> s_readPage(KolvaSqliteStatement& stmt, int rowidColumn, Reader read)
{
    // The caller passes lastRowid back as the next afterRowid. The page ends with the rowid of its
    // final row.
    KolvaDirtyBatch<Row> batch;
    batch.rows.reserve(kPageRows);
    // lastRowid is overwritten for every row. After the loop it holds the last row's rowid, or
    // stays at its default if the page was empty.
    while (stmt.stepRow()) {
        batch.rows.push_back(read(stmt));
        batch.lastRowid = stmt.columnInt64(rowidColumn);
    }
    // A short page, including an empty one, means that no rows remain after this one.
    batch.last = static_cast<int64_t>(batch.rows.size()) < kPageRows;
    return batch;
}

} // namespace

void KolvaDirtyVault::storeDocument(const KolvaDirtyDocument& pending)
{
    // A single upsert keyed by nodeId, with no transaction. A second store replaces every other
    // column.
    KolvaSqliteStatement stmt(m_db,
                              "insert into documents (nodeId, kind, body, charCount, writeBeginAt, writeEndAt, "
                              "createdAt, updatedAt) values (?, ?, ?, ?, ?, ?, ?, ?) on conflict(nodeId) do update set "
                              "kind = excluded.kind, body = excluded.body, charCount = excluded.charCount, "
                              "writeBeginAt = excluded.writeBeginAt, writeEndAt = excluded.writeEndAt, "
                              "createdAt = excluded.createdAt, updatedAt = excluded.updatedAt;",
                              "prepare store dirty document failed", "step store dirty document failed");
    const KolvaDocument& document = pending.document;
    stmt.bindGuid(1, document.nodeId);
    stmt.bindInt64(2, static_cast<int64_t>(pending.kind));
    stmt.bindBlob(3, document.body.data(), document.body.size());
    // A charCount above INT64_MAX is stored clamped, not wrapped.
    stmt.bindInt64(4, s_countToInt64(document.charCount));
    // A write time of zero becomes NULL here.
    s_bindTime(stmt, 5, pending.writeBeginAt);
    s_bindTime(stmt, 6, pending.writeEndAt);
    s_bindOptionalTime(stmt, 7, document.createdAt);
    s_bindOptionalTime(stmt, 8, document.updatedAt);
    stmt.stepDone();
}

bool KolvaDirtyVault::fetchDocument(const GUID& nodeId, KolvaDirtyDocument& out)
{
    KolvaSqliteStatement stmt(m_db,
                              std::string("select ") + kDocumentColumns + " from documents where nodeId = ?;",
                              "prepare fetch dirty document failed", "step fetch dirty document failed");
    stmt.bindGuid(1, nodeId);
    // When no row exists, the function returns false and leaves out untouched.
    if (!stmt.stepRow())
        return false;
    out = s_readDirtyDocumentRow(stmt);
    return true;
}

std::vector<std::optional<KolvaDirtyDocument>> KolvaDirtyVault::fetchDocuments(const std::vector<GUID>& nodeIds)
{
    std::vector<std::optional<KolvaDirtyDocument>> documents(nodeIds.size());
    // The helper calls the lambda with the position of the matching id in nodeIds. Ids without a
    // pending row keep nullopt in their slot.
    s_readOrderedRows(m_db, nodeIds,
                      "d.nodeId, d.kind, d.body, d.charCount, d.writeBeginAt, d.writeEndAt, d.createdAt, d.updatedAt",
                      "documents", "nodeId", "fetch dirty documents",
                      [&documents](const KolvaSqliteStatement& stmt, size_t index) {
                          documents[index] = s_readDirtyDocumentRow(stmt);
                      });
    return documents;
}

KolvaDirtyBatch<KolvaDirtyDocument> KolvaDirtyVault::fetchDocumentBatch(int64_t afterRowid)
{
    // Keyset paging on rowid. Rows stored while paging gets larger rowids, so a scan still in
    // progress can also pick them up.
    KolvaSqliteStatement stmt(m_db,
                              std::string("select ") + kDocumentColumns +
                                  ", rowid from documents where rowid > ? order by rowid limit ?;",
                              "prepare fetch dirty document batch failed", "step fetch dirty document batch failed");
    stmt.bindInt64(1, afterRowid);
    stmt.bindInt64(2, kPageRows);
    // rowid is read from column 8, the ninth column, which is appended after the eight
    // kDocumentColumns.
    return s_readPage<KolvaDirtyDocument>(stmt, 8, s_readDirtyDocumentRow);
}

void KolvaDirtyVault::deleteDocument(const GUID& nodeId)
{
    // This removes only the pending row. Unlike the posting pairs, no delete marker is written.
    KolvaSqliteStatement stmt(m_db, "delete from documents where nodeId = ?;",
                              "prepare delete dirty document failed", "step delete dirty document failed");
    stmt.bindGuid(1, nodeId);
    stmt.stepDone();
}

bool KolvaDirtyVault::hasDocumentOfKind(KolvaDocumentStoreKind kind)
{
    // limit 1 stops at the first match. The result is true if any pending document has this kind.
    KolvaSqliteStatement stmt(m_db, "select 1 from documents where kind = ? limit 1;",
                              "prepare contains dirty document kind failed", "step contains dirty document kind failed");
    stmt.bindInt64(1, static_cast<int64_t>(kind));
    return stmt.stepRow();
}

// Upsert keyed by nodeId. All ten columns are rewritten when the row already exists.
void KolvaDirtyVault::storeWritingMetrics(const KolvaWritingMetrics& metrics)
{
    KolvaSqliteStatement stmt(
        m_db,
        "insert into writingMetrics (nodeId, kind, totalCharCount, dialogueCharCount, sceneCount, "
        "hardSceneChangeCount, softSceneChangeCount, parserVersion, sceneChangeMarker, softSceneChangeLines) "
        "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(nodeId) do update set kind = excluded.kind, "
        "totalCharCount = excluded.totalCharCount, dialogueCharCount = excluded.dialogueCharCount, "
        "sceneCount = excluded.sceneCount, hardSceneChangeCount = excluded.hardSceneChangeCount, "
        "softSceneChangeCount = excluded.softSceneChangeCount, parserVersion = excluded.parserVersion, "
        "sceneChangeMarker = excluded.sceneChangeMarker, softSceneChangeLines = excluded.softSceneChangeLines;",
        "prepare store dirty writing metrics failed", "step store dirty writing metrics failed");
    stmt.bindGuid(1, metrics.nodeId);
    stmt.bindInt64(2, static_cast<int64_t>(metrics.kind));
    stmt.bindInt64(3, static_cast<int64_t>(metrics.totalCharCount));
    stmt.bindInt64(4, static_cast<int64_t>(metrics.dialogueCharCount));
    stmt.bindInt64(5, static_cast<int64_t>(metrics.sceneCount));
    stmt.bindInt64(6, static_cast<int64_t>(metrics.hardSceneChangeCount));
    stmt.bindInt64(7, static_cast<int64_t>(metrics.softSceneChangeCount));
    stmt.bindInt64(8, metrics.parserVersion);
    stmt.bindText(9, metrics.sceneChangeMarker);
    stmt.bindInt64(10, metrics.softSceneChangeLines);
    stmt.stepDone();
}

void KolvaDirtyVault::storeWritingMetricsDeletes(const std::vector<GUID>& nodeIds)
{
    if (nodeIds.empty())
        return;
    Transaction transaction(*this);
    {
        // The row's kind becomes Delete. On a conflict, the metric columns are reset to fixed
        // values. A fresh insert names only nodeId and kind, so the other columns take whatever
        // the table defines.
        KolvaSqliteStatement stmt(m_db,
                                  "insert into writingMetrics (nodeId, kind) values (?, ?) on conflict(nodeId) do update "
                                  "set kind = excluded.kind, totalCharCount = 0, dialogueCharCount = 0, sceneCount = 0, "
                                  "hardSceneChangeCount = 0, softSceneChangeCount = 0, parserVersion = 1, "
                                  "sceneChangeMarker = '＊＊＊＊', softSceneChangeLines = 2;",
                                  "prepare delete dirty writing metrics batch failed",
                                  "step delete dirty writing metrics batch failed");
        // One prepared statement is reused for every id. rebind is called before each id, so the
        // bindings left from the previous step are not used.
        for (const GUID& nodeId : nodeIds) {
            stmt.rebind();
            stmt.bindGuid(1, nodeId);
            stmt.bindInt64(2, static_cast<int64_t>(KolvaWritingMetricsStoreKind::Delete));
            stmt.stepDone();
        }
    }
    // All ids are committed together. An empty list returns early, before any transaction is
    // opened.
    transaction.commit();
}

KolvaDirtyBatch<KolvaWritingMetrics> KolvaDirtyVault::fetchWritingMetricsBatch(int64_t afterRowid)
{
    KolvaSqliteStatement stmt(m_db,
                              "select nodeId, kind, totalCharCount, dialogueCharCount, sceneCount, hardSceneChangeCount, "
                              "softSceneChangeCount, parserVersion, sceneChangeMarker, softSceneChangeLines, rowid "
                              "from writingMetrics where rowid > ? order by rowid limit ?;",
                              "prepare fetch dirty writing metrics batch failed",
                              "step fetch dirty writing metrics batch failed");
    stmt.bindInt64(1, afterRowid);
    stmt.bindInt64(2, kPageRows);
    // rowid is read from column 10, which comes after the ten metric columns.
    return s_readPage<KolvaWritingMetrics>(stmt, 10, s_readDirtyWritingMetricsRow);
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaDirtyVault::fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds)
{
    // Delegates to the shared helper with this journal's table name and its kind column.
    return s_fetchManuscriptMetricsBatch(m_db, nodeIds, "writingMetrics", "m.kind",
                                         "dirty manuscript metrics snapshots");
}

KolvaMedia KolvaDirtyVault::fetchMedia(const GUID& mediaId)
{
    // mediaId is always set. found is set only when a row exists, so callers must check found
    // before using the other fields.
    KolvaMedia media;
    media.mediaId = mediaId;
    KolvaSqliteStatement stmt(m_db, "select mimeType, bytes from media where mediaId = ?;",
                              "prepare fetch dirty media failed", "step fetch dirty media failed");
    stmt.bindGuid(1, mediaId);
    // A missing row returns the partly filled media as it is.
    if (!stmt.stepRow())
        return media;
    media.found = true;
    media.mimeType = stmt.columnText(0);
    media.bytes = stmt.columnBlob(1);
    return media;
}

void KolvaDirtyVault::storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes)
{
    // Upsert keyed by mediaId. Both the MIME type and the bytes are replaced on a conflict.
    KolvaSqliteStatement stmt(m_db,
                              "insert into media (mediaId, mimeType, bytes) values (?, ?, ?) on conflict(mediaId) "
                              "do update set mimeType = excluded.mimeType, bytes = excluded.bytes;",
                              "prepare store dirty media failed", "step store dirty media failed");
    stmt.bindGuid(1, mediaId);
    stmt.bindText(2, mimeType);
    stmt.bindBlob(3, bytes.data(), bytes.size());
    stmt.stepDone();
}

std::vector<KolvaDirtyMediaStore> KolvaDirtyVault::fetchMediaStores()
{
    // Loads every pending media row at once, bytes included, with no paging or order.
    std::vector<KolvaDirtyMediaStore> stores;
    KolvaSqliteStatement stmt(m_db, "select mediaId, mimeType, bytes from media;",
                              "prepare fetch dirty media stores failed", "step fetch dirty media stores failed");
    while (stmt.stepRow()) {
        KolvaDirtyMediaStore store;
        store.mediaId = stmt.columnGuid(0, "bad dirty mediaId");
        store.mimeType = stmt.columnText(1);
        store.bytes = stmt.columnBlob(2);
        stores.push_back(std::move(store));
    }
    return stores;
}

void KolvaDirtyVault::storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots)
{
    // Returns early on empty input, so no transaction is opened for an empty list.
    if (roots.empty())
        return;
    Transaction transaction(*this);
    {
        KolvaSqliteStatement stmt(m_db,
                                  "insert into nodeFamilyRoots (nodeId, familyRootNodeId, revisionRootNodeId) "
                                  "values (?, ?, ?) on conflict(nodeId) do update set "
                                  "familyRootNodeId = excluded.familyRootNodeId, "
                                  "revisionRootNodeId = excluded.revisionRootNodeId;",
                                  "prepare store dirty node family roots failed",
                                  "step store dirty node family roots failed");
        for (const KolvaNodeFamilyRoot& root : roots) {
            // Clears the previous bindings before binding each root.
            stmt.rebind();
            stmt.bindGuid(1, root.nodeId);
            stmt.bindGuid(2, root.familyRootNodeId);
            // An absent revisionRootNodeId is stored as NULL.
            stmt.bindGuidOrNull(3, root.revisionRootNodeId);
            stmt.stepDone();
        }
    }
    transaction.commit();
}

KolvaDirtyBatch<KolvaNodeFamilyRoot> KolvaDirtyVault::fetchNodeFamilyRootBatch(int64_t afterRowid)
{
    // Unlike the other batch queries, rowid is selected first, so the columns after it start at
    // index 1.
    KolvaSqliteStatement stmt(m_db,
                              "select rowid, nodeId, familyRootNodeId, revisionRootNodeId from nodeFamilyRoots "
                              "where rowid > ? order by rowid limit ?;",
                              "prepare fetch dirty node family root batch failed",
                              "step fetch dirty node family root batch failed");
    stmt.bindInt64(1, afterRowid);
    stmt.bindInt64(2, kPageRows);
    KolvaDirtyBatch<KolvaNodeFamilyRoot> batch;
    while (stmt.stepRow()) {
        KolvaNodeFamilyRoot root;
        batch.lastRowid = stmt.columnInt64(0);
        root.nodeId = stmt.columnGuid(1, "bad dirty node family root nodeId");
        root.familyRootNodeId = stmt.columnGuid(2, "bad dirty node family root familyRootNodeId");
        // A NULL revision root leaves revisionRootNodeId unset.
        if (!stmt.isNull(3))
            root.revisionRootNodeId = stmt.columnGuid(3, "bad dirty node family root revisionRootNodeId");
        batch.rows.push_back(root);
    }
    // Uses the same short-page rule as s_readPage.
    batch.last = static_cast<int64_t>(batch.rows.size()) < kPageRows;
    return batch;
}

void KolvaDirtyVault::markNodesDeleted(const std::vector<GUID>& nodeIds)
{
    // Returns early on empty input, before any transaction is opened.
    if (nodeIds.empty())
        return;
    Transaction transaction(*this);
    {
        // insert or ignore lets an id that is already marked, or repeated within nodeIds, pass
        // without an error.
        KolvaSqliteStatement stmt(m_db, "insert or ignore into deleteNodes (nodeId) values (?);",
                                  "prepare store dirty delete node failed", "step store dirty delete node failed");
        for (const GUID& nodeId : nodeIds) {
            stmt.rebind();
            stmt.bindGuid(1, nodeId);
            stmt.stepDone();
        }
    }
    transaction.commit();
}

std::vector<GUID> KolvaDirtyVault::fetchDeletedNodes()
{
    std::vector<GUID> ids;
    // Marker ids are returned without an order by, in whatever order SQLite returns them.
    KolvaSqliteStatement stmt(m_db, "select nodeId from deleteNodes;", "prepare fetch dirty delete nodes failed",
                              "step fetch dirty delete nodes failed");
    while (stmt.stepRow())
        ids.push_back(stmt.columnGuid(0, "bad dirty delete nodeId"));
    return ids;
}
