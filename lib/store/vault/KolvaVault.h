// The vault database of one vault folder (Sorvandel.db): node rows, documents, media, records,
// settings and a full-text index over document bodies, in one SQLite file.
//
// File format (SQLite 3, text encoding UTF-16le, WAL journal, foreign keys on; user_version 0 —
// the schema is brought up to date by conditional creation and column checks at every open; a
// later version that changes it in a way this one cannot read marks its files with a higher
// user_version, and this version then refuses them before it writes anything):
// - Identifiers are 16-byte blobs holding the GUID as it lies in memory (Data1..Data3
//   little-endian, then Data4); nullable identifier columns hold NULL for "none", except
//   `nodes.familyRootNodeId` and `nodes.linkTo`, always 16 bytes (all zero: none).
// - Times are FILETIME ticks (100 ns since 1601-01-01 UTC) in 64-bit integers; 0 means not set;
//   a `createdAt` below 116444736000000000 (1970) counts as unset. Booleans are 0 or 1.
// - `nodes` row: nodeId, familyRootNodeId (NULL only after the column migration: "recompute"),
//   revisionRootNodeId, type, kind, isExpand, displayName (text), linkTo (16 bytes, or the empty
//   blob for no link), children (the children's identifiers concatenated in child order).
// - Tables in order: nodes, settings, owner, works, manuscript_review_statuses,
//   agent_memo_attributes, node_ai_work_statuses, agent_personalization, agent_memory,
//   posting_sites, posting_site_publications, kobos, kobo_entries, kobo_events, documents,
//   manuscript_writing_metrics, document_body_fts (FTS5 trigram over documents.body, external
//   content, kept by three triggers; empty bodies are never indexed), media,
//   document_media_refs; 14 indexes named idx_… . The exact declarations are the schema
//   scripts in KolvaVault.cpp.
#pragma once

#include "model/outline/KolvaNodeFamilyRoot.h"
#include "core/KolvaNonCopyable.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/text/KolvaSceneChangeSettings.h"
#include "platform/KolvaGuid.h"
#include "store/rules/KolvaAgentMemory.h"
#include "model/records/KolvaDocument.h"
#include "model/records/KolvaMedia.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "model/records/KolvaNodeCharCount.h"
#include "model/ports/IKolvaOutlineStore.h"
#include "store/vault/KolvaOwnerSettings.h"
#include "model/records/KolvaPostingRecords.h"
#include "store/vault/KolvaSearchHit.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "model/records/KolvaVaultNodeRow.h"
#include "model/records/KolvaWritingMetrics.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KolvaSqliteStatement;
struct KolvaDirtyDocument;

// The open's refusals of a schema this program cannot read (KolvaVault::judgeSchema); the
// foreign one is followed by "（<what does not fit>）。".
inline constexpr const char* kVaultSchemaNewerText =
    "この保管庫は新しいバージョンのSorvandelで作られているため、このバージョンでは開けません。";
inline constexpr const char* kVaultSchemaForeignText = "このデータベースはSorvandelの保管庫の形式と合わないため、開けません";
struct KolvaVaultSearchSpec;

// Threads: the vault takes no lock of its own for its write connection. While a vault is being
// opened only the opening thread uses it; afterwards every write, transaction and settings
// access runs under the workspace session's persistence lock. Reads that skip that lock
// (fetchDocument and the searches) run on the separate read-only connection, one at a time
// (its own small lock), so a search's time limit never touches the connection that commits
// and never interrupts another thread's read. A vault on ":memory:" has no second connection
// and reads on the writer.
class KolvaVault : public IKolvaOutlineStore, private KolvaNonCopyable {
public:
    // A counted transaction scope. Only the outermost scope talks to SQLite ("BEGIN IMMEDIATE;",
    // "COMMIT;"); an inner scope that ends uncommitted rolls back the whole transaction, after
    // which the outer scope's commit throws "transaction is not active".
    class Transaction {
    public:
        explicit Transaction(KolvaVault& vault);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        void commit();

    private:
        KolvaVault* m_vault = nullptr;
        bool m_active = false;
    };

    // When the schema steps of an open (conditional creation, trigger re-creation, column
    // migrations) reach the file.
    enum class SchemaCommit {
        // Each step commits as it runs.
        Immediate,
        // The steps run in one write transaction that stays open, the outermost scope every
        // later Transaction nests in, so that an open that fails further on writes nothing:
        // commitOpen() commits it with whatever the open wrote since; closing the vault
        // first rolls it back.
        WithFirstCommit,
    };

    explicit KolvaVault(std::filesystem::path path);
    ~KolvaVault() override;

    // Makes the vault and brings the database at `path` up to date (createSchema).
    static std::unique_ptr<KolvaVault> open(const std::filesystem::path& path,
                                            SchemaCommit commit = SchemaCommit::Immediate);

    // Opens the connections on the path and brings the database up to date. Throws
    // "invalid DB path!!" when the file cannot be opened; kVaultSchemaNewerText or
    // kVaultSchemaForeignText with what does not fit when judgeSchema finds a schema this
    // program cannot read (before anything is written); SQLite's message when a pragma,
    // the schema, a migration or the index script fails (a file that is not a database, a
    // locked database). Every SQLite failure is followed by its cause in Japanese
    // ("\n\n原因：…", KolvaSqliteFailure.h). Nothing is written before the first statement that
    // can write succeeds.
    // The connection pragmas (WAL, foreign keys) take effect outside any transaction, so
    // they run before the schema steps in either mode.
    void createSchema(SchemaCommit commit = SchemaCommit::Immediate);
    // Commits the transaction an open with SchemaCommit::WithFirstCommit left open. Throws
    // "transaction is not active" when that transaction was rolled back in the meantime (an
    // inner scope that ended uncommitted), "commit failed" when SQLite refuses the commit
    // (the transaction is rolled back then).
    void commitOpen();
    // Whether `table` (one of the fixed table names) has a column named exactly `column`.
    static bool hasColumn(sqlite3* db, const char* table, const char* column);

    // The schema version of the files this program writes and reads (SQLite's user_version).
    static constexpr int64_t kSchemaVersion = 0;
    // How a database's schema stands to the one this program reads.
    struct SchemaFit {
        enum class Kind {
            Fits,    // nothing the open would refuse
            Newer,   // written by a later version with another schema (user_version above ours)
            Foreign, // a table the program reads lacks a column, or one of its names is
                     // something else in the file (a view, an index, an ordinary table where a
                     // full-text one belongs)
        };
        Kind kind = Kind::Fits;
        std::string detail; // what does not fit, in the user's words; empty when it fits
    };
    // Judges the schema of the database open on db, reading only: its version, then every
    // table and index of the program's own schema that the file has too, by kind and (for a
    // table) by the columns the program reads. Tables the file lacks are fine (the open makes
    // them), and so are the columns the open's migrations add. Returns SQLite's result code
    // (a file SQLite cannot read: not a database, damaged, busy); fit is set on SQLITE_OK.
    static int judgeSchema(sqlite3* db, SchemaFit& fit);

    const std::filesystem::path& path() const { return m_path; }
    // The write connection (none after a failed open).
    sqlite3* connection() const { return m_db.get(); }
    // Whether the connection is inside a transaction (one that failed to roll back stays so).
    bool inTransaction() const;
    // The read-only connection for reads that skip the persistence lock (the writer for an
    // in-memory vault).
    sqlite3* readConnection() const { return _readDb().get(); }
    uint32_t transactionDepth() const { return m_transactionDepth; }

    // --- node rows (the outline's store) ---
    bool hasNodes() const override;
    // Reads in rowid pages with one row object refilled for every row.
    bool readNodeRows(NodeRowSink& sink) override;
    // Multi-row upserts of nodeRowsPerStatement() rows each.
    void writeNodeRows(const std::vector<KolvaVaultNodeRow>& rows, bool ensureDocuments) override;
    bool hasNodesWithoutFamilyRoot() const override;
    // Rows per multi-row upsert: the connection's host-parameter limit divided by nine.
    uint32_t nodeRowsPerStatement() const;

    // --- maintenance ---
    void checkpointWal();
    // Writes a compacted copy to `targetPath`, which must not exist or be empty.
    void vacuumInto(const std::filesystem::path& targetPath);
    void updateNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots);
    // Removes the node rows and everything stored for them (media rows and agent memory stay).
    void deleteNodes(const std::vector<GUID>& nodeIds);

    // --- documents and writing metrics ---
    // Store times are FILETIME ticks; 0 means "not given" (stored as NULL). Each store opens its
    // own transaction scope and, for the kinds that carry a body, rewrites the node's media
    // references from it.
    // The committed document (read connection); an empty one with the identifier when none.
    KolvaDocument fetchDocument(const GUID& nodeId);
    // The committed documents of the identifiers (read connection), one per identifier in
    // request order, duplicates included; an identifier without a row gives an empty one
    // with the identifier. kOrderedTargetsChunk identifiers per statement, every statement
    // inside one read transaction, so the whole list comes from one committed state.
    std::vector<KolvaDocument> fetchDocuments(const std::vector<GUID>& nodeIds);
    // The bodies alone of fetchDocuments, as UTF-16 (the file's own text encoding, so read
    // without conversion), each cut at its first NUL as the UTF-8 conversion cuts it; a
    // missing document gives an empty body.
    std::vector<std::u16string> fetchDocumentBodiesUtf16(const std::vector<GUID>& nodeIds);
    void storeDocumentBody(const GUID& nodeId, const std::string& body, uint64_t charCount);
    void storeDocumentBodyWithWritePeriod(const GUID& nodeId, const std::string& body, uint64_t charCount,
                                          int64_t writeBeginAt, int64_t writeEndAt);
    void storeDocumentWritePeriod(const GUID& nodeId, int64_t writeBeginAt, int64_t writeEndAt);
    // Inserts the CloneInsert rows among them (others and nulls are skipped); a node that
    // already has a document fails the batch.
    void insertClonedDocuments(const std::vector<const KolvaDirtyDocument*>& documents);
    void storeImportedDocument(const GUID& nodeId, const std::string& body, uint64_t charCount, int64_t createdAt,
                               int64_t updatedAt, int64_t writeBeginAt, int64_t writeEndAt);
    void storeDocumentTimestamps(const GUID& nodeId, int64_t createdAt, int64_t updatedAt);
    // Every document's identifier and count, in no particular order.
    std::vector<KolvaNodeCharCount> fetchDocumentCharCounts() override;
    // Counts every stored body again and rewrites the counts that changed.
    KolvaDocumentRecountResult recountAllDocumentCharCounts();
    // One row per identifier, in request order, 400 identifiers per statement.
    std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds);
    void storeWritingMetrics(const GUID& nodeId, uint64_t totalCharCount, uint64_t dialogueCharCount,
                             uint64_t sceneCount, uint64_t hardSceneChangeCount, uint64_t softSceneChangeCount,
                             uint32_t parserVersion, const std::string& sceneChangeMarker,
                             uint32_t softSceneChangeLines);
    void deleteWritingMetrics(const GUID& nodeId);

    // --- media ---
    // Replaces the node's media references; runs inside the caller's transaction.
    static void storeDocumentMediaRefs(const KolvaSqliteConnection& db, const GUID& nodeId,
                                       const std::vector<GUID>& mediaIds);
    KolvaMedia fetchMedia(const GUID& mediaId);
    // Writes every media row that no document refers to into `trashFolder` as a new file, then
    // deletes those rows that are still unreferenced.
    void rescueUnreferencedMedia(const std::filesystem::path& trashFolder);

    // --- searches (read connection, committed data only) ---
    // Paging outputs may be null: lastRowId (rowid of the last hit of a row-ordered search, else
    // 0), complete (no further rows and no time-out), timedOut. Bodies: 3 or more code points use
    // the trigram index (rank order, limit/offset, case-insensitive); shorter queries scan by
    // rowid from afterRowId (exact, case-sensitive). Names: exact substring, rowid order.
    // Counts: operator 0 at least, 1 at most, 2 equal. Excluding a family never matches a node
    // without a family root.
    using KindFilter = std::optional<uint32_t>;
    std::vector<GUID> searchDocumentBodiesExcludingFamily(const std::string& query, const GUID& familyRootNodeId,
                                                          int32_t limit, uint32_t offset, int64_t afterRowId,
                                                          uint64_t* lastRowId, bool* complete, KindFilter kind);
    std::vector<GUID> searchDocumentBodiesInFamily(const std::string& query, const GUID& familyRootNodeId, int32_t limit,
                                                   uint32_t offset, int64_t afterRowId, uint64_t* lastRowId,
                                                   bool* complete, int32_t timeLimitMs, bool* timedOut,
                                                   const GUID* revisionRootNodeId, KindFilter kind);
    std::vector<KolvaSearchHit> searchNodeDisplayNamesExcludingFamily(const std::string& query,
                                                                      const GUID& familyRootNodeId, uint32_t limit,
                                                                      int64_t afterRowId, uint64_t* lastRowId,
                                                                      bool* complete, KindFilter kind);
    std::vector<KolvaSearchHit> searchNodeDisplayNamesInFamily(const std::string& query, const GUID& familyRootNodeId,
                                                               int32_t limit, int64_t afterRowId, uint64_t* lastRowId,
                                                               bool* complete, const GUID* revisionRootNodeId,
                                                               KindFilter kind);
    std::vector<KolvaSearchHit> searchDocumentCharCountsExcludingFamily(uint32_t op, int64_t value,
                                                                        const GUID& familyRootNodeId, uint32_t limit,
                                                                        int64_t afterRowId, uint64_t* lastRowId,
                                                                        bool* complete, KindFilter kind);
    std::vector<KolvaSearchHit> searchDocumentCharCountsInFamily(uint32_t op, int64_t value,
                                                                 const GUID& familyRootNodeId, int32_t limit,
                                                                 int64_t afterRowId, uint64_t* lastRowId,
                                                                 bool* complete, const GUID* revisionRootNodeId,
                                                                 KindFilter kind);

    // --- settings ---
    // The stored value, or "" when there is no row. Empty key: "設定キーが空です。".
    std::string getSetting(const std::string& key);
    void setSetting(const std::string& key, const std::string& value);
    KolvaOwnerSettings fetchOwnerSettings();
    // Writes the owner row (key 1) with all three values.
    void storeOwnerSettings(const KolvaOwnerSettings& owner);
    KolvaSceneChangeSettings fetchSceneChangeSettings() override;
    // The "system.metrics.revision" setting, the one place its key and text form are known.
    uint64_t fetchMetricsRevision() override;
    void storeMetricsRevision(uint64_t revision) override;
    std::filesystem::path metricsCachePath() const override;

    // --- node attributes (works, review states, AI memo states, AI work marks) ---
    // A work without a row reads the owner row's author, marker and soft lines (exists false).
    KolvaWorkSettings fetchWorkSettings(const GUID& workNodeId);
    // Upserts every column (the commit flush).
    void storeWorkSettings(const KolvaWorkSettings& settings);
    // Single reads give the default record with the identifier when there is no row.
    KolvaManuscriptReviewStatus fetchManuscriptReviewStatus(const GUID& manuscriptNodeId);
    // One record per identifier in request order, the default record for one without a row.
    // A table of no more rows than identifiers is read whole; a larger one by identifier,
    // kOrderedTargetsChunk identifiers per statement.
    std::vector<KolvaManuscriptReviewStatus> fetchManuscriptReviewStatuses(const std::vector<GUID>& manuscriptNodeIds);
    // "writing" deletes the row; reviewedAt is stored only for "reviewed" (else NULL).
    void storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status);
    void deleteManuscriptReviewStatus(const GUID& manuscriptNodeId);
    KolvaAgentMemoAttribute fetchAgentMemoAttribute(const GUID& nodeId);
    // The rows that exist, in request order; an empty list prepares nothing.
    std::vector<KolvaAgentMemoAttribute> fetchAgentMemoAttributes(const std::vector<GUID>& nodeIds);
    // "active" deletes the row.
    void storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute);
    void deleteAgentMemoAttribute(const GUID& nodeId);
    KolvaNodeAiWorkStatus fetchNodeAiWorkStatus(const GUID& nodeId);
    std::vector<KolvaNodeAiWorkStatus> fetchNodeAiWorkStatuses(const std::vector<GUID>& nodeIds);
    // The empty status deletes the row.
    void storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status);
    void deleteNodeAiWorkStatus(const GUID& nodeId);

    // --- agent personalization and agent memory (written directly, not through the journal) ---
    KolvaAgentPersonalization fetchAgentPersonalization();
    // The body, or "" without a row.
    std::string fetchAgentPersonalizationBody();
    // Inserts or replaces the single row; does not validate.
    void storeAgentPersonalization(const std::string& body, int64_t updatedAt);
    // Priority rank, then updatedAt descending, then rowid descending.
    std::vector<KolvaAgentMemory> fetchAgentMemories();
    // The same, through the read connection: what is committed, without waiting for a bulk
    // another thread holds (agent memories are written straight into the vault, committed).
    std::vector<KolvaAgentMemory> fetchCommittedAgentMemories() const;
    // The row, or a default record with the identifier and exists false.
    KolvaAgentMemory fetchAgentMemory(const GUID& memoryId);
    // Inserts, or replaces every column of the row with the same identifier; does not validate.
    void storeAgentMemory(const KolvaAgentMemory& memory);

    // --- posting sites and contests (KolvaVaultPosting.cpp) ---
    // Single reads give the record's default carrying the requested identifiers, `found`
    // false, when there is no row; lists come in rowid order (the order of first storing).
    KolvaPostingSiteSettings fetchPostingSiteSettings(const GUID& postingSiteNodeId);
    void storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings);
    KolvaPostingSitePublication fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                            const GUID& publishedRevisionNodeId);
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublications(const GUID& postingSiteNodeId);
    // Batch reads: one result per identifier, in request order, each as the read of that one
    // identifier gives it, from one statement (s_fetchRowsByParents). The published revisions
    // alone of each site's publications serve callers that need no other column.
    std::vector<std::vector<GUID>> fetchPostingSitePublishedRevisionIdsBatch(const std::vector<GUID>& postingSiteNodeIds);
    std::vector<std::vector<KolvaPostingSitePublication>> fetchPostingSitePublicationsBatch(
        const std::vector<GUID>& postingSiteNodeIds);
    std::vector<KolvaKoboSettings> fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds);
    std::vector<std::vector<KolvaKoboEntry>> fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds);
    std::vector<std::vector<KolvaKoboEvent>> fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds);
    // Upsert keyed by (site, published revision).
    void storePostingSitePublication(const KolvaPostingSitePublication& publication);
    void deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId);
    KolvaKoboSettings fetchKoboSettings(const GUID& koboNodeId);
    // Upsert keyed by the separate koboNodeId (the record's own is not used).
    void storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings);
    std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID& koboNodeId);
    // The entry of the contest and published revision; without one a default entry
    // ("notApplied") carrying the three given identifiers.
    KolvaKoboEntry fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                  const GUID& publishedRevisionNodeId);
    // Upsert keyed by (contest, revision); a row of the same published revision under another
    // revision (the manuscript was retargeted) is replaced by it.
    void storeKoboEntry(const KolvaKoboEntry& entry);
    void deleteKoboEntry(const GUID& koboNodeId, const GUID& publishedRevisionNodeId);
    std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID& koboNodeId);
    void storeKoboEvent(const KolvaKoboEvent& event);
    void deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId);

    // --- the journal's media at the commit flush ---
    // Upsert of one media row; runs inside the caller's transaction (KolvaVaultMedia.cpp).
    void storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes);

private:
    friend class Transaction;

    // The connection behind readConnection().
    const KolvaSqliteConnection& _readDb() const { return m_readDb ? m_readDb : m_db; }
    void _storeDocument(const char* sql, const char* prepareFailure, const char* stepFailure,
                        const std::function<void(KolvaSqliteStatement&)>& bind, const GUID& nodeId,
                        const std::string* body);
    // The batch reads' walk: nodeIds in chunks of ordered targets on the read connection, inside
    // one read transaction; readRow gets each found row (`columns` from column 0 on) with its
    // index in nodeIds. `what` names the read in the failure messages.
    void _readOrderedDocuments(const std::vector<GUID>& nodeIds, std::string_view columns, std::string_view what,
                               const std::function<void(KolvaSqliteStatement&, size_t)>& readRow);
    std::vector<GUID> _searchBodies(const KolvaVaultSearchSpec& spec, const std::string& query, int32_t limit, uint32_t offset,
                                    int64_t afterRowId, uint64_t* lastRowId, bool* complete, int32_t timeLimitMs,
                                    bool* timedOut);
    std::vector<KolvaSearchHit> _searchNames(const KolvaVaultSearchSpec& spec, const std::string& query, int64_t limit,
                                             int64_t afterRowId, uint64_t* lastRowId, bool* complete);
    std::vector<KolvaSearchHit> _searchCharCounts(const KolvaVaultSearchSpec& spec, uint32_t op, int64_t value, int64_t limit,
                                                  int64_t afterRowId, uint64_t* lastRowId, bool* complete);

    std::filesystem::path m_path;
    KolvaSqliteConnection m_db;
    uint32_t m_transactionDepth = 0;
    // The open's own transaction (SchemaCommit::WithFirstCommit): Pending while it is open,
    // Lost once an inner rollback ended it before commitOpen(); no new transaction begins
    // then, so nothing written after the loss can be committed without the open's steps.
    enum class OpenTransaction { None, Pending, Lost };
    OpenTransaction m_openTransaction = OpenTransaction::None;
    KolvaSqliteConnection m_readDb;
    std::mutex m_readLock; // one read-connection operation at a time
    // The file stores its text as UTF-16LE (new vaults do; an older file keeps what it has),
    // which lets the heaviest text reads take their stored code units as they are.
    bool m_storedTextUtf16Le = false;
};
