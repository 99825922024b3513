// The journaled store's lock, bulks and document, metrics and media slots: counted
// transactions spanning the vault and the journal under the persistence lock, journal-first
// reads, and the merge of pending document rows.
#include "store/session/KolvaJournaledStore.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaUnicode.h"
#include "store/journal/KolvaDirtyRecords.h"

#include <atomic>
#include <cassert>
#include <utility>

namespace {

bool s_hasWritePeriod(KolvaDocumentStoreKind kind)
{
    return kind == KolvaDocumentStoreKind::BodyWithWritePeriod || kind == KolvaDocumentStoreKind::WritePeriod;
}

bool s_hasBody(KolvaDocumentStoreKind kind)
{
    return kind == KolvaDocumentStoreKind::Body || kind == KolvaDocumentStoreKind::BodyWithWritePeriod;
}

// The text of the exception being handled (called inside a catch block).
std::string s_currentExceptionText()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::atomic<KolvaJournaledStore::PersistenceLock::WaitHook> s_persistenceLockWaitHook{nullptr};

} // namespace

// ---- The persistence lock ----

void KolvaJournaledStore::PersistenceLock::setWaitHookForTesting(WaitHook hook)
{
    s_persistenceLockWaitHook.store(hook);
}

void KolvaJournaledStore::PersistenceLock::lock()
{
    if (!m_mutex.try_lock()) {
        if (const WaitHook hook = s_persistenceLockWaitHook.load())
            hook();
        m_mutex.lock();
    }
    if (m_entries++ == 0)
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void KolvaJournaledStore::PersistenceLock::unlock()
{
    assert(heldByThisThread() && "the persistence lock is released by the thread that holds it");
    if (--m_entries == 0)
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
}

bool KolvaJournaledStore::PersistenceLock::try_lock()
{
    if (!m_mutex.try_lock())
        return false;
    if (m_entries++ == 0)
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

bool KolvaJournaledStore::PersistenceLock::heldByThisThread() const
{
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// ---- Life ----

KolvaJournaledStore::KolvaJournaledStore(std::unique_ptr<KolvaVault> vault, std::unique_ptr<KolvaDirtyVault> journal)
    : m_vault(std::move(vault)), m_journal(std::move(journal))
{
}

KolvaJournaledStore::~KolvaJournaledStore()
{
    if (m_bulkState != BulkState::Idle)
        abandonBulk();
    m_journal.reset();
    m_vault.reset();
}

// ---- Bulks ----

bool KolvaJournaledStore::_bulkStateIsConsistent() const
{
    const bool transactions = m_vaultTransaction.has_value() && m_journalTransaction.has_value();
    const bool noTransaction = !m_vaultTransaction.has_value() && !m_journalTransaction.has_value();
    switch (m_bulkState) {
    case BulkState::Idle:
        return m_bulkDepth == 0 && noTransaction;
    case BulkState::Open:
    case BulkState::Doomed:
        return m_bulkDepth > 0 && transactions && m_lock.heldByThisThread();
    case BulkState::Flushing:
        return m_bulkDepth == 0 && transactions && m_lock.heldByThisThread();
    }
    return false;
}

void KolvaJournaledStore::beginBulk()
{
    std::lock_guard lock(m_lock);
    assert(_bulkStateIsConsistent() && "bulk state agrees with its depth and transactions");
    assert(m_bulkState != BulkState::Flushing && "no bulk begins while the outermost commit flushes");
    if (m_bulkState == BulkState::Idle) {
        _requireWritable();
        // What a rollback must put back in the outline, before anything can change it.
        if (m_outline)
            m_outline->beginBulkRecord();
        try {
            m_vaultTransaction.emplace(*m_vault);
            m_journalTransaction.emplace(*m_journal);
        } catch (...) {
            m_journalTransaction.reset();
            m_vaultTransaction.reset();
            throw;
        }
        // The bulk's own entry: no other thread reaches either database until it ends.
        m_lock.lock();
        m_bulkState = BulkState::Open;
    }
    ++m_bulkDepth;
}

void KolvaJournaledStore::commitBulk(const std::function<void()>& flush)
{
    std::lock_guard lock(m_lock);
    assert(_bulkStateIsConsistent() && "bulk state agrees with its depth and transactions");
    if (m_bulkState == BulkState::Idle)
        s_throwRuntimeError("bulk persistence has not begun.");
    if (m_bulkState == BulkState::Doomed) {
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

    m_bulkState = BulkState::Flushing;
    bool vaultCommitted = false;
    try {
        flush();
        m_vaultTransaction->commit();
        vaultCommitted = true;
        m_journalTransaction->commit();
    } catch (...) {
        if (!vaultCommitted) {
            m_bulkDepth = 1;
            m_bulkState = BulkState::Open;
            throw;
        }
        // The vault committed: the bulk has happened, whatever the journal says. The journal
        // rolled back to its rows from before the bulk, which the vault now holds too; flushing
        // them again would apply them twice (a cloned document inserted twice fails every later
        // commit), so they go, and when they cannot, no later commit may run.
        s_debugOutput("warning: the vault committed but the journal did not: " + s_currentExceptionText());
        try {
            m_journal->clearAll();
        } catch (...) {
            _stopWrites("the journal could not be cleared after the vault committed: " + s_currentExceptionText());
        }
    }
    m_heldDocument.reset();
    if (m_outline) {
        assert(m_lock.heldByThisThread() && "the persistence lock is taken before the outline lock");
        m_outline->clearDirtyNodes();
    }
    m_journalTransaction.reset();
    m_vaultTransaction.reset();
    m_bulkState = BulkState::Idle;
    m_lock.unlock();
}

void KolvaJournaledStore::rollbackBulk()
{
    std::lock_guard lock(m_lock);
    assert(_bulkStateIsConsistent() && "bulk state agrees with its depth and transactions");
    if (m_bulkState == BulkState::Idle)
        s_throwRuntimeError("transaction has not begun.");
    assert(m_bulkState != BulkState::Flushing && "a flushing commit ends itself");
    m_bulkState = BulkState::Doomed;
    if (--m_bulkDepth > 0)
        return;
    abandonBulk();
    // A database still inside its transaction did not roll back: what it holds is unknown.
    if (m_vault->inTransaction() || m_journal->inTransaction())
        _stopWrites("a database did not roll back");
    // The vault is back at its rows from before the bulk: the outline follows it, still
    // under the persistence lock, so that no other bulk can commit what the failed one left.
    if (!m_outline)
        return;
    try {
        if (m_outline->rollBackBulkRecord())
            m_outlineRolledBack = true;
    } catch (const std::exception& e) {
        _stopWrites(std::string("the outline could not be put back after a rollback: ") + e.what());
    }
}

bool KolvaJournaledStore::writesStopped() const
{
    std::lock_guard lock(m_lock);
    return m_writesStopped;
}

void KolvaJournaledStore::_requireWritable() const
{
    if (m_writesStopped)
        s_throwRuntimeError(kWritesStoppedMessage);
}

void KolvaJournaledStore::_stopWrites(const std::string& why) noexcept
{
    m_writesStopped = true;
    s_debugOutput("writes stopped until the vault is reopened: " + why);
    // Figures of an outline that may not match the vault must not be saved at close. The sign
    // is not a dirty mark: the commit or the rollback that stopped writes clears those after.
    if (m_outline)
        m_outline->discardMetricsCache();
}

KolvaJournaledStore::VaultWrite KolvaJournaledStore::writeVault()
{
    std::unique_lock lock(m_lock);
    _requireWritable();
    return VaultWrite(std::move(lock), *m_vault);
}

bool KolvaJournaledStore::takeOutlineRolledBack()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_outlineRolledBack, false);
}

void KolvaJournaledStore::abandonBulk() noexcept
{
    // A scoped transaction destroyed while active rolls its database back (when that
    // database still has a transaction open) and ends it whatever its depth.
    m_journalTransaction.reset();
    m_vaultTransaction.reset();
    m_heldDocument.reset();
    m_bulkDepth = 0;
    if (m_bulkState != BulkState::Idle) {
        m_bulkState = BulkState::Idle;
        m_lock.unlock();
    }
}

uint32_t KolvaJournaledStore::bulkDepth() const
{
    std::lock_guard lock(m_lock);
    return m_bulkDepth;
}

KolvaJournaledStore::BulkState KolvaJournaledStore::bulkState() const
{
    std::lock_guard lock(m_lock);
    return m_bulkState;
}

// ---- Documents, writing metrics, media ----

KolvaDocument KolvaJournaledStore::fetchDocument(const GUID& nodeId)
{
    std::lock_guard lock(m_lock);
    if (m_heldDocument && m_heldDocument->document.nodeId == nodeId)
        return m_heldDocument->document;
    KolvaDirtyDocument pending;
    if (m_journal->fetchDocument(nodeId, pending))
        return pending.document;
    return m_vault->fetchDocument(nodeId);
}

std::vector<KolvaDocument> KolvaJournaledStore::fetchDocuments(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    _spillHeldDocument();
    std::vector<std::optional<KolvaDirtyDocument>> pending = m_journal->fetchDocuments(nodeIds);
    std::vector<GUID> fromVault;
    for (size_t i = 0; i < nodeIds.size(); ++i) {
        if (!pending[i])
            fromVault.push_back(nodeIds[i]);
    }
    std::vector<KolvaDocument> stored = m_vault->fetchDocuments(fromVault);
    std::vector<KolvaDocument> documents;
    documents.reserve(nodeIds.size());
    size_t next = 0;
    for (size_t i = 0; i < nodeIds.size(); ++i)
        documents.push_back(pending[i] ? std::move(pending[i]->document) : std::move(stored[next++]));
    return documents;
}

std::vector<std::u16string> KolvaJournaledStore::fetchDocumentBodiesUtf16(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    _spillHeldDocument();
    std::vector<std::optional<KolvaDirtyDocument>> pending = m_journal->fetchDocuments(nodeIds);
    std::vector<GUID> fromVault;
    for (size_t i = 0; i < nodeIds.size(); ++i) {
        if (!pending[i])
            fromVault.push_back(nodeIds[i]);
    }
    std::vector<std::u16string> stored = m_vault->fetchDocumentBodiesUtf16(fromVault);
    std::vector<std::u16string> bodies;
    bodies.reserve(nodeIds.size());
    size_t next = 0;
    for (size_t i = 0; i < nodeIds.size(); ++i)
        bodies.push_back(pending[i] ? s_u8ToWString(pending[i]->document.body) : std::move(stored[next++]));
    return bodies;
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaJournaledStore::fetchManuscriptMetricsBatch(
    const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    _spillHeldDocument();
    std::vector<KolvaManuscriptMetricsBatchRow> rows = m_vault->fetchManuscriptMetricsBatch(nodeIds);
    const std::vector<KolvaManuscriptMetricsBatchRow> pending = m_journal->fetchManuscriptMetricsBatch(nodeIds);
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

void KolvaJournaledStore::storeDocument(KolvaDocumentStoreKind kind, const KolvaDocument& document, const GUID& nodeId,
                                        int64_t writeBeginAt, int64_t writeEndAt)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    _spillHeldDocument();

    KolvaDirtyDocument row;
    row.kind = kind;
    row.document = document;
    row.document.nodeId = nodeId;
    row.writeBeginAt = writeBeginAt;
    row.writeEndAt = writeEndAt;

    // A body and a write period stored between two commits reach the vault as one
    // BodyWithWritePeriod write, whichever came first.
    if (row.kind == KolvaDocumentStoreKind::Body || row.kind == KolvaDocumentStoreKind::WritePeriod) {
        KolvaDirtyDocument current;
        if (m_journal->fetchDocument(nodeId, current)) {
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
    m_journal->storeDocument(row);
}

void KolvaJournaledStore::storeDocumentBodyOfOutermostBulk(KolvaDocument document)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    KolvaDirtyDocument current;
    const bool flushedAtOnce = m_bulkState == BulkState::Open && m_bulkDepth == 1 && !m_heldDocument;
    if (!flushedAtOnce || m_journal->fetchDocument(document.nodeId, current)) {
        storeDocument(KolvaDocumentStoreKind::Body, document, document.nodeId, 0, 0);
        return;
    }
    KolvaDirtyDocument row;
    row.kind = KolvaDocumentStoreKind::Body;
    row.document = std::move(document);
    // What the journal's row would give back: a Body row stores no write period.
    row.document.writeBeginAt.reset();
    row.document.writeEndAt.reset();
    m_heldDocument = std::move(row);
}

void KolvaJournaledStore::_spillHeldDocument()
{
    if (!m_heldDocument)
        return;
    m_journal->storeDocument(*m_heldDocument);
    m_heldDocument.reset();
}

void KolvaJournaledStore::storeWritingMetrics(const KolvaWritingMetrics& metrics)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    m_journal->storeWritingMetrics(metrics);
}

void KolvaJournaledStore::deleteWritingMetricsBatch(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    m_journal->storeWritingMetricsDeletes(nodeIds);
}

void KolvaJournaledStore::storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    m_journal->storeNodeFamilyRoots(roots);
}

void KolvaJournaledStore::markNodesDeleted(const std::vector<GUID>& nodeIds)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    m_journal->markNodesDeleted(nodeIds);
}

KolvaMedia KolvaJournaledStore::fetchMedia(const GUID& mediaId)
{
    std::lock_guard lock(m_lock);
    KolvaMedia media = m_journal->fetchMedia(mediaId);
    if (media.found)
        return media;
    return m_vault->fetchMedia(mediaId);
}

void KolvaJournaledStore::storeMedia(const GUID& mediaId, const std::string& mimeType,
                                     const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    m_journal->storeMedia(mediaId, mimeType, bytes);
}

void KolvaJournaledStore::deleteDirtyDocument(const GUID& nodeId)
{
    std::lock_guard lock(m_lock);
    _requireWritable();
    if (m_heldDocument && m_heldDocument->document.nodeId == nodeId)
        m_heldDocument.reset();
    m_journal->deleteDocument(nodeId);
}
