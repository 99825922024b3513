// The workspace session's bulks and persistence slots: counted transactions spanning the
// vault and the journal under the persistence lock, journal-first reads, and the merge of
// pending document rows.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "store/journal/KolvaDirtyRecords.h"
#include "store/sqlite/KolvaSqliteStatement.h"

namespace {

bool s_hasWritePeriod(KolvaDocumentStoreKind kind)
{
    return kind == KolvaDocumentStoreKind::BodyWithWritePeriod || kind == KolvaDocumentStoreKind::WritePeriod;
}

bool s_hasBody(KolvaDocumentStoreKind kind)
{
    return kind == KolvaDocumentStoreKind::Body || kind == KolvaDocumentStoreKind::BodyWithWritePeriod;
}

} // namespace

// ---- Bulks ----

KolvaBulkPersistenceGuard KolvaWorkspaceSession::beginBulk()
{
    std::lock_guard lock(m_persistenceLock);
    if (m_bulkDepth == 0) {
        try {
            m_vaultTransaction.emplace(*m_vault);
            m_dirtyTransaction.emplace(*m_dirtyVault);
        } catch (...) {
            m_dirtyTransaction.reset();
            m_vaultTransaction.reset();
            throw;
        }
        // The bulk's own entry: no other thread reaches either database until it ends.
        m_persistenceLock.lock();
        m_bulkLockHeld = true;
    }
    ++m_bulkDepth;
    return KolvaBulkPersistenceGuard(this);
}

void KolvaWorkspaceSession::commitBulk()
{
    std::lock_guard lock(m_persistenceLock);
    if (m_bulkDepth == 0)
        s_throwRuntimeError("bulk persistence has not begun.");
    if (m_rollbackRequested) {
        const bool outermost = m_bulkDepth == 1;
        rollbackBulk();
        // An inner scope failed, so nothing was committed: the outermost caller must not
        // believe otherwise. Inner commits only step down, as their scopes did succeed.
        if (outermost)
            s_throwRuntimeError("bulk persistence has been rolled back.");
        return;
    }
    if (--m_bulkDepth > 0)
        return;

    bool vaultCommitted = false;
    try {
        flushDirtyVault();
        m_vaultTransaction->commit();
        vaultCommitted = true;
        m_dirtyTransaction->commit();
    } catch (...) {
        m_bulkDepth = 1;
        if (vaultCommitted) {
            // The vault holds everything the journal held, but the journal rolled back to
            // its rows from before the bulk; flushing those again would apply them twice
            // (a cloned document inserted twice fails every later commit).
            try {
                m_dirtyVault->clearAll();
            } catch (const std::exception& e) {
                s_debugOutput(std::string("clearing the journal after its failed commit: ") + e.what());
            }
        }
        throw;
    }
    if (m_outlineState)
        m_outlineState->clearDirtyNodes();
    m_rollbackRequested = false;
    m_dirtyTransaction.reset();
    m_vaultTransaction.reset();
    if (m_bulkLockHeld) {
        m_bulkLockHeld = false;
        m_persistenceLock.unlock();
    }
}

void KolvaWorkspaceSession::rollbackBulk()
{
    std::lock_guard lock(m_persistenceLock);
    if (m_bulkDepth == 0)
        s_throwRuntimeError("transaction has not begun.");
    m_rollbackRequested = true;
    if (--m_bulkDepth > 0)
        return;
    _abandonBulkTransactions();
}

void KolvaWorkspaceSession::_abandonBulkTransactions() noexcept
{
    // A scoped transaction destroyed while active rolls its database back (when that
    // database still has a transaction open) and ends it whatever its depth.
    m_dirtyTransaction.reset();
    m_vaultTransaction.reset();
    m_rollbackRequested = false;
    m_bulkDepth = 0;
    if (m_bulkLockHeld) {
        m_bulkLockHeld = false;
        m_persistenceLock.unlock();
    }
}

uint32_t KolvaWorkspaceSession::bulkDepth() const
{
    std::lock_guard lock(m_persistenceLock);
    return m_bulkDepth;
}

// ---- Documents, writing metrics, media ----

KolvaDocument KolvaWorkspaceSession::fetchDocument(const GUID& nodeId)
{
    std::lock_guard lock(m_persistenceLock);
    KolvaDirtyDocument pending;
    if (m_dirtyVault->fetchDocument(nodeId, pending))
        return pending.document;
    return m_vault->fetchDocument(nodeId);
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaWorkspaceSession::fetchManuscriptMetricsBatch(
    const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_persistenceLock);
    std::vector<KolvaManuscriptMetricsBatchRow> rows = m_vault->fetchManuscriptMetricsBatch(nodeIds);
    const std::vector<KolvaManuscriptMetricsBatchRow> pending = m_dirtyVault->fetchManuscriptMetricsBatch(nodeIds);
    if (rows.size() != pending.size())
        s_throwRuntimeError("原稿メトリクス一括取得のdirty件数が不正です。");
    for (size_t i = 0; i < rows.size(); ++i) {
        KolvaManuscriptMetricsBatchRow& row = rows[i];
        const KolvaManuscriptMetricsBatchRow& journal = pending[i];
        if (row.nodeId != journal.nodeId)
            s_throwRuntimeError("原稿メトリクス一括取得のdirty順序が不正です。");
        if (journal.hasDocument) {
            // A pending row leaves a time NULL when the store does not change it, so only
            // the times it carries replace the stored ones.
            row.hasDocument = true;
            row.charCount = journal.charCount;
            if (journal.writeBeginAt)
                row.writeBeginAt = journal.writeBeginAt;
            if (journal.writeEndAt)
                row.writeEndAt = journal.writeEndAt;
            if (journal.createdAt)
                row.createdAt = journal.createdAt;
            if (journal.updatedAt)
                row.updatedAt = journal.updatedAt;
        }
        if (journal.metricsDeleted) {
            const KolvaManuscriptMetricsBatchRow defaults;
            row.hasMetrics = false;
            row.totalCharCount = defaults.totalCharCount;
            row.dialogueCharCount = defaults.dialogueCharCount;
            row.sceneCount = defaults.sceneCount;
            row.hardSceneChangeCount = defaults.hardSceneChangeCount;
            row.softSceneChangeCount = defaults.softSceneChangeCount;
            row.parserVersion = defaults.parserVersion;
            row.sceneChangeMarker = defaults.sceneChangeMarker;
            row.softSceneChangeLines = defaults.softSceneChangeLines;
        } else if (journal.hasMetrics) {
            row.hasMetrics = true;
            row.totalCharCount = journal.totalCharCount;
            row.dialogueCharCount = journal.dialogueCharCount;
            row.sceneCount = journal.sceneCount;
            row.hardSceneChangeCount = journal.hardSceneChangeCount;
            row.softSceneChangeCount = journal.softSceneChangeCount;
            row.parserVersion = journal.parserVersion;
            row.sceneChangeMarker = journal.sceneChangeMarker;
            row.softSceneChangeLines = journal.softSceneChangeLines;
        }
    }
    return rows;
}

void KolvaWorkspaceSession::storeDocument(uint32_t kind, const KolvaDocument& document, const GUID& nodeId,
                                          int64_t writeBeginAt, int64_t writeEndAt)
{
    if (kind < 1 || kind > 6)
        s_throwRuntimeError("bad kind!!");
    std::lock_guard lock(m_persistenceLock);

    KolvaDirtyDocument row;
    row.kind = static_cast<KolvaDocumentStoreKind>(kind);
    row.document = document;
    row.document.nodeId = nodeId;
    row.writeBeginAt = writeBeginAt;
    row.writeEndAt = writeEndAt;

    // A body and a write period stored between two commits reach the vault as one
    // BodyWithWritePeriod write, whichever came first.
    if (row.kind == KolvaDocumentStoreKind::Body || row.kind == KolvaDocumentStoreKind::WritePeriod) {
        KolvaDirtyDocument current;
        if (m_dirtyVault->fetchDocument(nodeId, current)) {
            if (row.kind == KolvaDocumentStoreKind::Body && s_hasWritePeriod(current.kind)) {
                row.kind = KolvaDocumentStoreKind::BodyWithWritePeriod;
                row.document.writeBeginAt = current.document.writeBeginAt;
                row.document.writeEndAt = current.document.writeEndAt;
                row.writeBeginAt = current.writeBeginAt;
                row.writeEndAt = current.writeEndAt;
            } else if (row.kind == KolvaDocumentStoreKind::WritePeriod && s_hasBody(current.kind)) {
                row.kind = KolvaDocumentStoreKind::BodyWithWritePeriod;
                row.document.body = std::move(current.document.body);
                row.document.charCount = current.document.charCount;
                row.document.createdAt = current.document.createdAt;
                row.document.updatedAt = current.document.updatedAt;
            }
        }
    }
    m_dirtyVault->storeDocument(row);
}

void KolvaWorkspaceSession::storeWritingMetrics(uint32_t kind, const GUID& nodeId, uint64_t totalCharCount,
                                                uint64_t dialogueCharCount, uint64_t sceneCount,
                                                uint64_t hardSceneChangeCount, uint64_t softSceneChangeCount,
                                                uint32_t parserVersion, const std::string& sceneChangeMarker,
                                                uint32_t softSceneChangeLines)
{
    if (kind != 1 && kind != 2)
        s_throwRuntimeError("bad kind!!");
    std::lock_guard lock(m_persistenceLock);
    KolvaSqliteStatement statement(
        m_dirtyVault->connection(),
        "insert into writingMetrics (nodeId, kind, totalCharCount, dialogueCharCount, sceneCount, "
        "hardSceneChangeCount, softSceneChangeCount, parserVersion, sceneChangeMarker, softSceneChangeLines) "
        "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(nodeId) do update set kind = excluded.kind, "
        "totalCharCount = excluded.totalCharCount, dialogueCharCount = excluded.dialogueCharCount, "
        "sceneCount = excluded.sceneCount, hardSceneChangeCount = excluded.hardSceneChangeCount, "
        "softSceneChangeCount = excluded.softSceneChangeCount, parserVersion = excluded.parserVersion, "
        "sceneChangeMarker = excluded.sceneChangeMarker, softSceneChangeLines = excluded.softSceneChangeLines;",
        "prepare store dirty writing metrics failed", "step store dirty writing metrics failed");
    statement.bindGuid(1, nodeId);
    statement.bindInt64(2, kind);
    statement.bindInt64(3, static_cast<int64_t>(totalCharCount));
    statement.bindInt64(4, static_cast<int64_t>(dialogueCharCount));
    statement.bindInt64(5, static_cast<int64_t>(sceneCount));
    statement.bindInt64(6, static_cast<int64_t>(hardSceneChangeCount));
    statement.bindInt64(7, static_cast<int64_t>(softSceneChangeCount));
    statement.bindInt64(8, parserVersion);
    statement.bindText(9, sceneChangeMarker);
    statement.bindInt64(10, softSceneChangeLines);
    statement.stepDone();
}

void KolvaWorkspaceSession::deleteWritingMetrics(const GUID& nodeId)
{
    deleteWritingMetricsBatch({nodeId});
}

void KolvaWorkspaceSession::deleteWritingMetricsBatch(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->storeWritingMetricsDeletes(nodeIds);
}

void KolvaWorkspaceSession::storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->storeNodeFamilyRoots(roots);
}

void KolvaWorkspaceSession::markNodesDeleted(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_persistenceLock);
    m_dirtyVault->markNodesDeleted(nodeIds);
}

KolvaMedia KolvaWorkspaceSession::fetchMedia(const GUID& mediaId)
{
    std::lock_guard lock(m_persistenceLock);
    KolvaMedia media = m_dirtyVault->fetchMedia(mediaId);
    if (media.found)
        return media;
    media = m_vault->fetchMedia(mediaId);
    if (media.found)
        return media;
    return loadMedia(mediaId);
}

void KolvaWorkspaceSession::storeMedia(const GUID& mediaId, const std::string& mimeType,
                                       const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_persistenceLock);
    KolvaSqliteStatement statement(m_dirtyVault->connection(),
                                   "insert into media (mediaId, mimeType, bytes) values (?, ?, ?) on conflict(mediaId) "
                                   "do update set mimeType = excluded.mimeType, bytes = excluded.bytes;",
                                   "prepare store dirty media failed", "step store dirty media failed");
    statement.bindGuid(1, mediaId);
    statement.bindText(2, mimeType);
    statement.bindBlob(3, bytes.data(), bytes.size());
    statement.stepDone();
}

void KolvaWorkspaceSession::deleteDirtyDocument(const GUID& nodeId)
{
    std::lock_guard lock(m_persistenceLock);
    KolvaSqliteStatement statement(m_dirtyVault->connection(), "delete from documents where nodeId = ?;",
                                   "prepare delete dirty document failed", "step delete dirty document failed");
    statement.bindGuid(1, nodeId);
    statement.stepDone();
}
