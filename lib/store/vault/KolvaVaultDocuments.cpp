// Documents and writing metrics of the vault: the six ways a document is written, reads of
// one document and of all counts, the recount of every body, and the per-manuscript batch.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaUnicode.h"
#include "store/journal/KolvaDirtyRecords.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"
#include "store/vault/KolvaVaultMedia.h"

#include <algorithm>
#include <climits>

namespace {

// "Keeps": the stored value when the new one is NULL.
#define KOLVA_KEEP(column) column " = case when excluded." column " is null then documents." column \
                                  " else excluded." column " end"
// createdAt is filled in only where the stored one is unset (NULL or before 1970).
#define KOLVA_FILL_CREATED                                                                            \
    "createdAt = case when documents.createdAt is null or documents.createdAt < 116444736000000000 " \
    "then excluded.createdAt else documents.createdAt end"

// Upsert of a body: a new row gets createdAt and updatedAt from the same bound time. An existing
// row has its updatedAt, charCount and body replaced, and its createdAt replaced only under the
// fill rule. The write-period columns are not in the update, so a stored write period survives
// every body save.
constexpr const char* kStoreBody =
    "insert into documents (nodeId, createdAt, updatedAt, charCount, body) values (?, ?, ?, ?, ?) "
    "on conflict(nodeId) do update set " KOLVA_FILL_CREATED
    ", updatedAt = excluded.updatedAt, charCount = excluded.charCount, body = excluded.body;";

// Like kStoreBody, but writeBeginAt and writeEndAt are kept where the bound value is NULL. For
// example, begin bound as 0 (NULL) and end bound as 5 leaves the stored begin and writes 5 as the
// end.
constexpr const char* kStoreBodyWithWritePeriod =
    "insert into documents (nodeId, writeBeginAt, writeEndAt, createdAt, updatedAt, charCount, body) "
    "values (?, ?, ?, ?, ?, ?, ?) on conflict(nodeId) do update set " KOLVA_KEEP("writeBeginAt") ", " KOLVA_KEEP(
        "writeEndAt") ", " KOLVA_FILL_CREATED ", updatedAt = excluded.updatedAt, charCount = excluded.charCount, "
                      "body = excluded.body;";

// Touches only the write period: createdAt is written only when no row exists yet. On conflict,
// createdAt, updatedAt, charCount and body stay as stored, and each period bound is kept where
// NULL.
constexpr const char* kStoreWritePeriod =
    "insert into documents (nodeId, writeBeginAt, writeEndAt, createdAt) values (?, ?, ?, ?) "
    "on conflict(nodeId) do update set " KOLVA_KEEP("writeBeginAt") ", " KOLVA_KEEP("writeEndAt") ";";

// A plain insert with no conflict clause: a row already present for the nodeId is a uniqueness
// conflict that SQLite refuses, not an update.
constexpr const char* kInsertCloned =
    "insert into documents (nodeId, writeBeginAt, writeEndAt, createdAt, updatedAt, charCount, body) "
    "values (?, ?, ?, ?, ?, ?, ?);";

// For imports every timestamp, createdAt included, is replaced whenever the import gives one and
// kept when it gives NULL. This differs from kStoreBody, where createdAt only fills an unset
// value. Body and charCount are always replaced.
constexpr const char* kStoreImported =
    "insert into documents (nodeId, writeBeginAt, writeEndAt, createdAt, updatedAt, charCount, body) "
    "values (?, ?, ?, ?, ?, ?, ?) on conflict(nodeId) do update set " KOLVA_KEEP("writeBeginAt") ", " KOLVA_KEEP(
        "writeEndAt") ", " KOLVA_KEEP("createdAt") ", " KOLVA_KEEP("updatedAt") ", charCount = excluded.charCount, "
                                                                               "body = excluded.body;";

// Sets only the two timestamps, each kept where NULL; body, count and write period are not
// touched.
constexpr const char* kStoreTimestamps =
    "insert into documents (nodeId, createdAt, updatedAt) values (?, ?, ?) "
    "on conflict(nodeId) do update set " KOLVA_KEEP("createdAt") ", " KOLVA_KEEP("updatedAt") ";";

#undef KOLVA_KEEP
#undef KOLVA_FILL_CREATED

// A time argument of 0 means "not given" and is stored as NULL.
void s_bindTime(KolvaSqliteStatement& stmt, int index, int64_t time)
{
    // Because 0 becomes NULL, and NULL means "keep the stored value" in the upserts above, a time
    // of exactly 0 can never be written through these statements.
    if (time == 0)
        stmt.bindNull(index);
    else
        stmt.bindInt64(index, time);
}

// Counts are unsigned but SQLite integers are signed 64-bit; clamping stops, for example, 2^64-1
// from wrapping to -1 in the column.
int64_t s_countToInt64(uint64_t count)
{
    // Values up to INT64_MAX pass unchanged; anything above becomes INT64_MAX.
    return static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
}

// Columns body, writeBeginAt, writeEndAt, createdAt, updatedAt, charCount.
void s_readDocumentColumns(const KolvaSqliteStatement& stmt, KolvaDocument& document)
{
    // Column positions must match the select lists of fetchDocument and fetchDocuments, which name
    // the same six columns in this order.
    document.body = stmt.columnText(0);
    // The timestamps are optional so a NULL in the column stays distinguishable from a stored
    // time.
    document.writeBeginAt = stmt.columnOptionalInt64(1);
    document.writeEndAt = stmt.columnOptionalInt64(2);
    document.createdAt = stmt.columnOptionalInt64(3);
    document.updatedAt = stmt.columnOptionalInt64(4);
    // The stored count is signed; it is read back as unsigned, the inverse of s_countToInt64 for
    // every value that was not clamped.
    document.charCount = static_cast<uint64_t>(stmt.columnInt64(5));
}

} // namespace

// A node with no documents row yields a document with only nodeId set and every other field at its
// default.
KolvaDocument KolvaVault::fetchDocument(const GUID& nodeId)
{
    KolvaDocument document;
    document.nodeId = nodeId;
    // Views read without the persistence lock: the read connection sees committed data only.
    std::lock_guard lock(m_readLock);
    KolvaSqliteStatement stmt(_readDb(),
                              "select body, writeBeginAt, writeEndAt, createdAt, updatedAt, charCount from documents "
                              "where nodeId = ?;",
                              "prepare fetch document failed", "step fetch document failed");
    stmt.bindGuid(1, nodeId);
    if (stmt.stepRow())
        s_readDocumentColumns(stmt, document);
    return document;
}

namespace {

// Ends the read transaction a batch read opened on the read connection, whatever happens.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : m_db(db)
    {
        if (m_db)
            s_execSql(m_db, "begin;", "begin read transaction failed");
    }
    ~ReadTransaction()
    {
        // A destructor cannot throw, so the commit's result is ignored; a read-only transaction
        // has nothing to lose.
        if (m_db)
            sqlite3_exec(m_db, "commit;", nullptr, nullptr, nullptr);
    }
    // Copying is refused so the commit runs once per begin.
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* m_db;
};

} // namespace

void KolvaVault::_readOrderedDocuments(const std::vector<GUID>& nodeIds, std::string_view columns, std::string_view what,
                                      const std::function<void(KolvaSqliteStatement&, size_t)>& readRow)
{
    if (nodeIds.empty())
        return;
    std::lock_guard lock(m_readLock);
    const KolvaSqliteConnection& db = _readDb();
    // The separate reader is always in autocommit here (one reader at a time, each ending its
    // own statements); an in-memory vault reads on the writer, inside whatever it holds.
    const ReadTransaction transaction(m_readDb && sqlite3_get_autocommit(db.get()) ? db.get() : nullptr);
    // readRow gets each found row together with its position in nodeIds; the callers below index
    // their result vectors by that position.
    s_readOrderedRows(db, nodeIds, columns, "documents", "nodeId", what, readRow);
}

std::vector<KolvaDocument> KolvaVault::fetchDocuments(const std::vector<GUID>& nodeIds)
{
    // One result per requested id, in request order and duplicates included; ids with no row keep
    // only their nodeId.
    std::vector<KolvaDocument> documents(nodeIds.size());
    for (size_t i = 0; i < nodeIds.size(); ++i)
        documents[i].nodeId = nodeIds[i];
    _readOrderedDocuments(nodeIds, "d.body, d.writeBeginAt, d.writeEndAt, d.createdAt, d.updatedAt, d.charCount",
                          "fetch documents", [&documents](KolvaSqliteStatement& stmt, size_t index) {
                              s_readDocumentColumns(stmt, documents[index]);
                          });
    return documents;
}

std::vector<std::u16string> KolvaVault::fetchDocumentBodiesUtf16(const std::vector<GUID>& nodeIds)
{
    std::vector<std::u16string> bodies(nodeIds.size());
    _readOrderedDocuments(nodeIds, "d.body", "fetch document bodies", [&bodies](KolvaSqliteStatement& stmt, size_t index) {
        std::u16string& body = bodies[index];
        body = stmt.columnText16(0);
        // Cuts the body at its first NUL: "ab\0c" becomes "ab". With no NUL, find returns npos and
        // min keeps the full size.
        body.resize(std::min(body.size(), body.find(u'\0')));
    });
    return bodies;
}

// The document write and the refresh of its media references run in one transaction. The
// statement's braces finalize it before the media refs are stored and the transaction commits.
void KolvaVault::_storeDocument(const char* sql, const char* prepareFailure, const char* stepFailure,
                                const std::function<void(KolvaSqliteStatement&)>& bind, const GUID& nodeId,
                                const std::string* body)
{
    Transaction transaction(*this);
    {
        KolvaSqliteStatement stmt(m_db, sql, prepareFailure, stepFailure);
        bind(stmt);
        stmt.stepDone();
    }
    // With a body, the node's media references are rewritten from the inline images it now holds.
    // Writes without a body (period or timestamps only) leave the references as they were.
    if (body)
        storeDocumentMediaRefs(m_db, nodeId, s_collectInlineImageMediaIds(*body));
    transaction.commit();
}

void KolvaVault::storeDocumentBody(const GUID& nodeId, const std::string& body, uint64_t charCount)
{
    // One time for both created and updated, so a new row has them equal; on conflict the fill
    // rule decides whether createdAt changes.
    const int64_t now = s_fileTimeNow();
    _storeDocument(kStoreBody, "prepare store document failed", "step store document failed",
                   [&](KolvaSqliteStatement& stmt) {
                       stmt.bindGuid(1, nodeId);
                       stmt.bindInt64(2, now);
                       stmt.bindInt64(3, now);
                       stmt.bindInt64(4, s_countToInt64(charCount));
                       stmt.bindText(5, body);
                   },
                   nodeId, &body);
}

void KolvaVault::storeDocumentBodyWithWritePeriod(const GUID& nodeId, const std::string& body, uint64_t charCount,
                                                  int64_t writeBeginAt, int64_t writeEndAt)
{
    // Zero write bounds bind as NULL here and keep whatever period is stored.
    const int64_t now = s_fileTimeNow();
    _storeDocument(kStoreBodyWithWritePeriod, "prepare store document with meta failed",
                   "step store document with meta failed",
                   [&](KolvaSqliteStatement& stmt) {
                       stmt.bindGuid(1, nodeId);
                       s_bindTime(stmt, 2, writeBeginAt);
                       s_bindTime(stmt, 3, writeEndAt);
                       stmt.bindInt64(4, now);
                       stmt.bindInt64(5, now);
                       stmt.bindInt64(6, s_countToInt64(charCount));
                       stmt.bindText(7, body);
                   },
                   nodeId, &body);
}

void KolvaVault::storeDocumentWritePeriod(const GUID& nodeId, int64_t writeBeginAt, int64_t writeEndAt)
{
    // The current time is used only as createdAt when this call creates the row.
    const int64_t now = s_fileTimeNow();
    _storeDocument(kStoreWritePeriod, "prepare store document meta failed", "step store document meta failed",
                   [&](KolvaSqliteStatement& stmt) {
                       stmt.bindGuid(1, nodeId);
                       s_bindTime(stmt, 2, writeBeginAt);
                       s_bindTime(stmt, 3, writeEndAt);
                       stmt.bindInt64(4, now);
                   },
                   nodeId, nullptr);
}

// Inserts each clone-kind entry with one prepared statement in one transaction. Null entries and
// entries of any other kind are skipped without error. An empty list opens no transaction.
void KolvaVault::insertClonedDocuments(const std::vector<const KolvaDirtyDocument*>& documents)
{
    if (documents.empty())
        return;
    Transaction transaction(*this);
    const int64_t now = s_fileTimeNow();
    KolvaSqliteStatement stmt(m_db, kInsertCloned, "prepare clone document insert failed",
                              "step clone document insert failed");
    for (const KolvaDirtyDocument* pending : documents) {
        if (!pending || pending->kind != KolvaDocumentStoreKind::CloneInsert)
            continue;
        const KolvaDocument& document = pending->document;
        // Bindings are reset before each row, so no value from the previous document carries over.
        stmt.rebind();
        stmt.bindGuid(1, document.nodeId);
        s_bindTime(stmt, 2, pending->writeBeginAt);
        s_bindTime(stmt, 3, pending->writeEndAt);
        stmt.bindInt64(4, now);
        stmt.bindInt64(5, now);
        stmt.bindInt64(6, s_countToInt64(document.charCount));
        stmt.bindText(7, document.body);
        stmt.stepDone();
        // Each clone's media references are built from its own body, as single-document stores do.
        storeDocumentMediaRefs(m_db, document.nodeId, s_collectInlineImageMediaIds(document.body));
    }
    stmt.finalize();
    transaction.commit();
}

// Every time argument given as 0 keeps the stored value, so an import with partial times updates
// only the ones it has.
void KolvaVault::storeImportedDocument(const GUID& nodeId, const std::string& body, uint64_t charCount,
                                       int64_t createdAt, int64_t updatedAt, int64_t writeBeginAt, int64_t writeEndAt)
{
    _storeDocument(kStoreImported, "prepare store imported document with meta failed",
                   "step store imported document with meta failed",
                   [&](KolvaSqliteStatement& stmt) {
                       stmt.bindGuid(1, nodeId);
                       s_bindTime(stmt, 2, writeBeginAt);
                       s_bindTime(stmt, 3, writeEndAt);
                       s_bindTime(stmt, 4, createdAt);
                       s_bindTime(stmt, 5, updatedAt);
                       stmt.bindInt64(6, s_countToInt64(charCount));
                       stmt.bindText(7, body);
                   },
                   nodeId, &body);
}

// Neither body nor media references change, so media refs are not refreshed (null body).
void KolvaVault::storeDocumentTimestamps(const GUID& nodeId, int64_t createdAt, int64_t updatedAt)
{
    _storeDocument(kStoreTimestamps, "prepare store imported document timestamp failed",
                   "step store imported document timestamp failed",
                   [&](KolvaSqliteStatement& stmt) {
                       stmt.bindGuid(1, nodeId);
                       s_bindTime(stmt, 2, createdAt);
                       s_bindTime(stmt, 3, updatedAt);
                   },
                   nodeId, nullptr);
}

// Unlike the fetches above, this reads on the writing connection m_db and does not take
// m_readLock.
std::vector<KolvaNodeCharCount> KolvaVault::fetchDocumentCharCounts()
{
    std::vector<KolvaNodeCharCount> counts;
    KolvaSqliteStatement stmt(m_db, "select nodeId, charCount from documents;",
                              "prepare fetch document char counts failed", "step fetch document char counts failed");
    while (stmt.stepRow()) {
        KolvaNodeCharCount row;
        row.nodeId = stmt.columnGuid(0, "invalid nodeId in document char counts");
        row.charCount = stmt.columnInt64(1);
        counts.push_back(row);
    }
    return counts;
}

// Works in two phases inside one transaction: the scan collects rows whose stored count differs,
// and the updates run only after the select is finalized, so the table is not written while it is
// being stepped.
KolvaDocumentRecountResult KolvaVault::recountAllDocumentCharCounts()
{
    KolvaDocumentRecountResult result;
    Transaction transaction(*this);
    std::vector<std::pair<int64_t, uint64_t>> changed;
    {
        KolvaSqliteStatement select(m_db, "select rowid, charCount, body from documents order by rowid;",
                                    "prepare recalculate document char counts failed",
                                    "step recalculate document char counts failed");
        while (select.stepRow()) {
            ++result.scannedCount;
            // The text is fetched before its byte length, in the order SQLite needs for the length
            // to describe that text. Using the length keeps bodies that contain NUL bytes whole.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 2));
            const int size = sqlite3_column_bytes(select.get(), 2);
            if (size < 0 || (size > 0 && !text))
                s_throwRuntimeError("invalid document body in recalculate document char counts");
            // A NULL body gives a null pointer with size 0 and is counted as an empty string.
            const std::string_view body(text ? text : "", static_cast<size_t>(size));
            // The count is taken from the body converted to a wide string, so it counts characters
            // by s_countManuscriptChars, not bytes.
            const uint64_t count = s_countManuscriptChars(s_u8ToWString(body));
            // Only differing rows are queued; for example, stored 120 against a recount of 118
            // queues (rowid, 118), while equal counts cost no write.
            if (static_cast<int64_t>(count) != select.columnInt64(1))
                changed.emplace_back(select.columnInt64(0), count);
        }
    }
    if (!changed.empty()) {
        KolvaSqliteStatement update(m_db, "update documents set charCount = ? where rowid = ?;",
                                    "prepare update recalculated document char count failed",
                                    "step update recalculated document char count failed");
        for (const auto& [rowid, count] : changed) {
            update.rebind();
            update.bindInt64(1, s_countToInt64(count));
            update.bindInt64(2, rowid);
            update.stepDone();
            // updatedCount therefore equals the number of rows whose stored count was wrong;
            // scannedCount counts every row read.
            ++result.updatedCount;
        }
    }
    transaction.commit();
    return result;
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaVault::fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds)
{
    // Every vault row is a stored one: the kind is Store where the manuscript has a row.
    return s_fetchManuscriptMetricsBatch(m_db, nodeIds, "manuscript_writing_metrics",
                                         "case when m.nodeId is null then null else 1 end",
                                         "manuscript metrics snapshots");
}

// Upsert that replaces every metrics column of an existing row, so nothing from an older parse
// survives. Counts are clamped to the signed range; the two 32-bit values always fit.
void KolvaVault::storeWritingMetrics(const GUID& nodeId, uint64_t totalCharCount, uint64_t dialogueCharCount,
                                     uint64_t sceneCount, uint64_t hardSceneChangeCount, uint64_t softSceneChangeCount,
                                     uint32_t parserVersion, const std::string& sceneChangeMarker,
                                     uint32_t softSceneChangeLines)
{
    Transaction transaction(*this);
    {
        KolvaSqliteStatement stmt(m_db,
                                  "insert into manuscript_writing_metrics (nodeId, totalCharCount, dialogueCharCount, "
                                  "sceneCount, hardSceneChangeCount, softSceneChangeCount, parserVersion, "
                                  "sceneChangeMarker, softSceneChangeLines) values (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                  "on conflict(nodeId) do update set totalCharCount = excluded.totalCharCount, "
                                  "dialogueCharCount = excluded.dialogueCharCount, sceneCount = excluded.sceneCount, "
                                  "hardSceneChangeCount = excluded.hardSceneChangeCount, "
                                  "softSceneChangeCount = excluded.softSceneChangeCount, "
                                  "parserVersion = excluded.parserVersion, sceneChangeMarker = excluded.sceneChangeMarker, "
                                  "softSceneChangeLines = excluded.softSceneChangeLines;",
                                  "prepare store writing metrics failed", "step store writing metrics failed");
        stmt.bindGuid(1, nodeId);
        stmt.bindInt64(2, s_countToInt64(totalCharCount));
        stmt.bindInt64(3, s_countToInt64(dialogueCharCount));
        stmt.bindInt64(4, s_countToInt64(sceneCount));
        stmt.bindInt64(5, s_countToInt64(hardSceneChangeCount));
        stmt.bindInt64(6, s_countToInt64(softSceneChangeCount));
        stmt.bindInt64(7, parserVersion);
        stmt.bindText(8, sceneChangeMarker);
        stmt.bindInt64(9, softSceneChangeLines);
        stmt.stepDone();
    }
    transaction.commit();
}

// Deleting metrics for a node that has none changes nothing and still commits.
void KolvaVault::deleteWritingMetrics(const GUID& nodeId)
{
    Transaction transaction(*this);
    {
        KolvaSqliteStatement stmt(m_db, "delete from manuscript_writing_metrics where nodeId = ?;",
                                  "prepare delete writing metrics failed", "step delete writing metrics failed");
        stmt.bindGuid(1, nodeId);
        stmt.stepDone();
    }
    transaction.commit();
}
