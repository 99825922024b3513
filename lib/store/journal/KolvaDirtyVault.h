// The journal database (tmp/dirty.db): the pending payload changes of the open bulk, copied
// into the vault at the outermost commit. Scratch space: deleted before it is opened and after
// it is closed, never read after a restart.
//
// File format (SQLite 3, UTF-16le text, rollback journal in DELETE mode, synchronous OFF; no
// indexes beyond the keys, no foreign keys, no version). Identifiers are 16-byte GUID blobs
// (NULL for an absent optional one), times FILETIME ticks, bodies UTF-8 blobs. Every table is a
// rowid table; an upsert keeps a row's rowid, so rowid order is first-entry order. Tables:
//  documents(nodeId key, kind, body, charCount, writeBeginAt, writeEndAt, createdAt, updatedAt)
//  media(mediaId key, mimeType, bytes)            deleteNodes(nodeId key)
//  writingMetrics(nodeId key, kind 1 store / 2 delete, five counts, parserVersion,
//                 sceneChangeMarker, softSceneChangeLines)
//  works, manuscriptReviewStatuses, agentMemoAttributes, nodeAiWorkStatuses, postingSites,
//  postingSitePublications, kobos, koboEntries, koboEvents, nodeFamilyRoots: pending records;
//  deleteManuscriptReviewStatuses, deleteAgentMemoAttributes, deleteNodeAiWorkStatuses,
//  deletePostingSitePublications, deleteKoboEntries, deleteKoboEvents: delete markers (a key
//  holds a pending row or a marker, never both). Exact declarations: kSchema in KolvaDirtyVault.cpp.
#pragma once

#include "model/outline/KolvaNodeFamilyRoot.h"
#include "store/journal/KolvaDirtyRecords.h"
#include "model/records/KolvaMedia.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "model/records/KolvaPostingRecords.h"
#include "store/sqlite/KolvaSqliteConnection.h"
#include "model/records/KolvaWritingMetrics.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// Threads: one connection, used only under the workspace session's persistence lock; the
// journal takes no lock and its depth counter relies on that lock.
class KolvaDirtyVault {
public:
    // A counted journal transaction: only the outermost level runs "begin immediate;" and
    // "commit;". Destroyed uncommitted, any level rolls back the whole journal transaction,
    // after which an enclosing level's commit throws "dirty transaction is not active".
    class Transaction {
    public:
        explicit Transaction(KolvaDirtyVault& vault);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        void commit();

    private:
        KolvaDirtyVault* m_vault = nullptr;
        bool m_active = false;
    };

    // Deletes a journal left by an earlier run, then creates it empty at `path` (or in memory
    // for ":memory:"). Throws "open dirty vault failed" or SQLite's message, followed by the
    // cause SQLite's result code names (KolvaSqliteFailure.h); nothing survives a failure.
    static std::unique_ptr<KolvaDirtyVault> open(const std::filesystem::path& path);

    // Rolls back an open transaction, closes the connection and deletes the journal files.
    ~KolvaDirtyVault();
    KolvaDirtyVault(const KolvaDirtyVault&) = delete;
    KolvaDirtyVault& operator=(const KolvaDirtyVault&) = delete;

    // Deletes the file and its -journal, -wal and -shm companions (nothing for ":memory:").
    void deleteFiles() noexcept;
    // Runs statements without results; throws SQLite's message or "exec dirty sql failed".
    void exec(const char* sql);
    // Rows of one of the journal's tables.
    uint64_t countRows(const char* table);
    // Rows of all of the journal's tables together: 0 when nothing is pending.
    uint64_t countPendingRows();
    // Empties every table in one journal transaction.
    void clearAll();

    // --- pending rows (read in pages of 1000 by rowid where a table can be large) ---
    // One row per node: a second store replaces every column.
    void storeDocument(const KolvaDirtyDocument& document);
    // False (and `out` untouched) when the node has no pending document.
    bool fetchDocument(const GUID& nodeId, KolvaDirtyDocument& out);
    // One entry per identifier in request order: the pending document, or none.
    std::vector<std::optional<KolvaDirtyDocument>> fetchDocuments(const std::vector<GUID>& nodeIds);
    KolvaDirtyBatch<KolvaDirtyDocument> fetchDocumentBatch(int64_t afterRowid);
    // Drops the node's pending document (nothing when it has none).
    void deleteDocument(const GUID& nodeId);
    bool hasDocumentOfKind(KolvaDocumentStoreKind kind);
    // One row per node: a second store replaces every column.
    void storeWritingMetrics(const KolvaWritingMetrics& metrics);
    // Pending deletes of stored metrics (kind 2 rows with the column defaults).
    void storeWritingMetricsDeletes(const std::vector<GUID>& nodeIds);
    KolvaDirtyBatch<KolvaWritingMetrics> fetchWritingMetricsBatch(int64_t afterRowid);
    // One row per identifier, in request order, 400 identifiers per statement.
    std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds);
    KolvaMedia fetchMedia(const GUID& mediaId);
    // One row per media identifier: a second store replaces it.
    void storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes);
    std::vector<KolvaDirtyMediaStore> fetchMediaStores();
    void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots);
    KolvaDirtyBatch<KolvaNodeFamilyRoot> fetchNodeFamilyRootBatch(int64_t afterRowid);
    void markNodesDeleted(const std::vector<GUID>& nodeIds);
    std::vector<GUID> fetchDeletedNodes();

    // --- pending node attributes ---
    // Review states, AI memo states and AI work marks come in store/delete pairs, each in its
    // own journal transaction: a store clears the key's marker and upserts the row (a default
    // state is a delete instead); a delete drops the row and leaves one marker. A CHECK of the
    // table refuses a bad row with the store's step message and rolls the journal back.
    // Work settings: one upsert, no delete form.
    void storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings);
    // The pending row, or the defaults with the identifier and exists false.
    KolvaWorkSettings fetchWorkSettings(const GUID& workNodeId);
    std::vector<KolvaWorkSettings> fetchWorkSettingsStores();
    void storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status);
    void deleteManuscriptReviewStatus(const GUID& manuscriptNodeId);
    // The pending row of the key (markers are not looked at).
    std::optional<KolvaManuscriptReviewStatus> fetchManuscriptReviewStatus(const GUID& manuscriptNodeId);
    std::vector<KolvaManuscriptReviewStatus> fetchManuscriptReviewStatusStores();
    // One default record per marker ("writing", exists true).
    std::vector<KolvaManuscriptReviewStatus> fetchManuscriptReviewStatusDeletes();
    void storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute);
    void deleteAgentMemoAttribute(const GUID& nodeId);
    std::optional<KolvaAgentMemoAttribute> fetchAgentMemoAttribute(const GUID& nodeId);
    std::vector<KolvaAgentMemoAttribute> fetchAgentMemoAttributeStores();
    std::vector<KolvaAgentMemoAttribute> fetchAgentMemoAttributeDeletes();
    void storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status);
    void deleteNodeAiWorkStatus(const GUID& nodeId);
    std::optional<KolvaNodeAiWorkStatus> fetchNodeAiWorkStatus(const GUID& nodeId);
    std::vector<KolvaNodeAiWorkStatus> fetchNodeAiWorkStatusStores();
    std::vector<KolvaNodeAiWorkStatus> fetchNodeAiWorkStatusDeletes();

    // --- pending posting-site and contest records (KolvaDirtyVaultPosting.cpp) ---
    // Site and contest settings: one upsert each, no delete form. Publications, entries and
    // events come in store/delete pairs, each in its own journal transaction: a store clears
    // the key's marker and upserts the row, a delete drops the row and leaves one marker.
    // Lists by parent and the "Stores" reads follow rowid order (first entry of the key);
    // marker reads give the record's defaults with the key and `found` set.
    void storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings);
    std::optional<KolvaPostingSiteSettings> fetchPostingSiteSettings(const GUID& postingSiteNodeId);
    std::vector<KolvaPostingSiteSettings> fetchPostingSiteSettingsStores();
    void storePostingSitePublication(const KolvaPostingSitePublication& publication);
    void deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId);
    std::optional<KolvaPostingSitePublication> fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                                           const GUID& publishedRevisionNodeId);
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublications(const GUID& postingSiteNodeId);
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublicationStores();
    // The batch reads: the list (or the settings) of each identifier as the read by parent
    // gives it, one result per identifier in request order.
    std::vector<std::vector<GUID>> fetchPostingSitePublishedRevisionIdsBatch(const std::vector<GUID>& postingSiteNodeIds);
    std::vector<std::vector<KolvaPostingSitePublication>> fetchPostingSitePublicationsBatch(
        const std::vector<GUID>& postingSiteNodeIds);
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublicationDeletes();
    // Keyed by the separate koboNodeId.
    void storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings);
    std::optional<KolvaKoboSettings> fetchKoboSettings(const GUID& koboNodeId);
    std::vector<KolvaKoboSettings> fetchKoboSettingsStores();
    std::vector<std::optional<KolvaKoboSettings>> fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds);
    // Keyed by (contest, published revision).
    void storeKoboEntry(const KolvaKoboEntry& entry);
    void deleteKoboEntry(const GUID& koboNodeId, const GUID& publishedRevisionNodeId);
    std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID& koboNodeId);
    std::vector<KolvaKoboEntry> fetchKoboEntryStores();
    std::vector<std::vector<KolvaKoboEntry>> fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds);
    std::vector<KolvaKoboEntry> fetchKoboEntryDeletes();
    // Keyed by (contest, event identifier).
    void storeKoboEvent(const KolvaKoboEvent& event);
    void deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId);
    std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID& koboNodeId);
    std::vector<KolvaKoboEvent> fetchKoboEventStores();
    std::vector<std::vector<KolvaKoboEvent>> fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds);
    std::vector<KolvaKoboEvent> fetchKoboEventDeletes();

    const std::filesystem::path& path() const { return m_path; }
    sqlite3* connection() const { return m_db.get(); }
    // Whether the connection is inside a transaction (one that failed to roll back stays so).
    bool inTransaction() const;
    uint32_t transactionDepth() const { return m_transactionDepth; }

private:
    KolvaDirtyVault() = default;
    // Whether one of the journal's own tables holds a row (the name is never from outside).
    bool _hasRows(const char* table);

    std::filesystem::path m_path;
    KolvaSqliteConnection m_db;
    uint32_t m_transactionDepth = 0;
};
