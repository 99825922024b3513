// The vault database of one vault folder (Sorvandel.db): node rows, documents, media, records,
// settings and a full-text index over document bodies, in one SQLite file.
//
// File format (SQLite 3, text encoding UTF-16le, WAL journal, foreign keys on; no user_version —
// the schema is brought up to date by conditional creation and column checks at every open):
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

#include "model/KolvaNodeFamilyRoot.h"
#include "model/KolvaNonCopyable.h"
#include "model/KolvaOutlineNode.h"
#include "model/KolvaOutlineState.h"
#include "model/KolvaSceneChangeSettings.h"
#include "platform/KolvaGuid.h"
#include "store/KolvaOwnerSettings.h"
#include "store/KolvaSqliteConnection.h"
#include "store/KolvaVaultNodeRow.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Threads: the vault takes no lock of its own for its write connection. While a vault is being
// opened only the opening thread uses it; afterwards every write, transaction and settings
// access runs under the workspace session's persistence lock. Reads that skip that lock
// (the views' document reads and the timed searches) use the separate read-only connection.
class KolvaVault : private KolvaNonCopyable {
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

    explicit KolvaVault(std::filesystem::path path);
    virtual ~KolvaVault();

    // Makes the vault and brings the database at `path` up to date (createSchema).
    static std::unique_ptr<KolvaVault> open(const std::filesystem::path& path);

    // Opens the connections on the path and brings the database up to date. Throws
    // "invalid DB path!!" when the file cannot be opened, SQLite's message when a pragma,
    // the schema, a migration or the index script fails (a file that is not a database, a
    // locked database). Nothing is written before the first statement that can write succeeds.
    void createSchema();
    // Whether `table` (one of the fixed table names) has a column named exactly `column`.
    static bool hasColumn(sqlite3* db, const char* table, const char* column);

    const std::filesystem::path& path() const { return m_path; }
    // The write connection (none after a failed open).
    sqlite3* connection() const { return m_db.get(); }
    // The read-only connection for reads that skip the persistence lock.
    sqlite3* readConnection() const { return m_readDb.get(); }
    uint32_t transactionDepth() const { return m_transactionDepth; }

    // --- node rows ---
    using NodeSlot = KolvaOutlineState::NodeSlot;
    using NodeIndexMap = KolvaOutlineState::NodeIndexMap;

    // True when the nodes table has at least one row; false without a connection or on any
    // failure. Never throws.
    bool hasNodes() const noexcept;
    // Upserts the rows of the listed live nodes (the dirty-node flush).
    void storeNodes(const std::vector<NodeSlot>& slots, const std::vector<uint32_t>& indices, bool ensureDocuments);
    // Upserts the rows of every live slot and gives each a document row (the initial tree).
    void storeAllNodes(const std::vector<NodeSlot>& slots);
    // Replaces both with the stored outline; false when there are no rows.
    bool loadNodes(std::vector<NodeSlot>& slots, NodeIndexMap& map);
    // Rows per multi-row upsert: the connection's host-parameter limit divided by nine.
    uint32_t nodeRowsPerStatement() const;

    // --- maintenance ---
    void checkpointWal();
    // Writes a compacted copy to `targetPath`, which must not exist or be empty.
    void vacuumInto(const std::filesystem::path& targetPath);
    void updateNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots);
    // Removes the node rows and everything stored for them (media rows and agent memory stay).
    void deleteNodes(const std::vector<GUID>& nodeIds);

    // --- settings ---
    // The stored value, or "" when there is no row. Empty key: "設定キーが空です。".
    std::string getSetting(const std::string& key);
    void setSetting(const std::string& key, const std::string& value);
    KolvaOwnerSettings fetchOwnerSettings();
    KolvaSceneChangeSettings fetchSceneChangeSettings();

private:
    friend class Transaction;

    void _writeNodeRows(const std::vector<KolvaVaultNodeRow>& rows, bool ensureDocuments);

    std::filesystem::path m_path;
    KolvaSqliteConnection m_db;
    uint32_t m_transactionDepth = 0;
    KolvaSqliteConnection m_readDb;
};
