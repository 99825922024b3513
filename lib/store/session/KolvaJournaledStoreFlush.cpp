// The outermost commit's flush: everything the journal and the outline hold since the last
// commit is written into the vault inside the vault's open transaction, in a fixed order.
// Node rows come before the payload rows that refer to them by foreign key, and deletions
// of whole nodes come last, so a node edited and then deleted between two commits ends
// deleted with its payloads. Nothing is caught here: a failure skips the remaining steps
// and leaves the journal unemptied, and the caller rolls both databases back.
#include "store/session/KolvaJournaledStore.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/journal/KolvaDirtyRecords.h"

#include <cassert>

namespace {

constexpr size_t kCloneBatchSize = 1000;

} // namespace

void KolvaJournaledStore::_flush()
{
    assert(m_bulkState == BulkState::Flushing && "only the outermost commit flushes");
    // While the outline is being built (open), commits move nothing: its repairs and their
    // journal rows reach the vault with the open's first commit.
    if (!m_outline)
        return;
    assert(m_lock.heldByThisThread() && "the persistence lock is taken before the outline lock");
    const bool outlineDirty = m_outline->hasDirtyWork();
    if (!outlineDirty && m_journal->countPendingRows() == 0)
        return;

    for (const KolvaDirtyMediaStore& store : m_journal->fetchMediaStores())
        m_vault->storeMedia(store.mediaId, store.mimeType, store.bytes);
    const bool cloneInsertPending = m_journal->hasDocumentOfKind(KolvaDocumentStoreKind::CloneInsert);
    if (outlineDirty)
        m_outline->flushDirtyNodes(cloneInsertPending);
    _flushNodeFamilyRoots();
    _flushAttributeRecords();
    _flushPostingRecords();
    _flushDocuments();
    _flushWritingMetrics();
    _flushDeletedNodes();
    m_journal->clearAll();
}

void KolvaJournaledStore::_flushNodeFamilyRoots()
{
    int64_t afterRowid = 0;
    for (;;) {
        const KolvaDirtyBatch<KolvaNodeFamilyRoot> batch = m_journal->fetchNodeFamilyRootBatch(afterRowid);
        if (batch.rows.empty())
            return;
        m_vault->updateNodeFamilyRoots(batch.rows);
        if (batch.last)
            return;
        afterRowid = batch.lastRowid;
    }
}

void KolvaJournaledStore::_flushDocuments()
{
    // CloneInsert rows are written by plain inserts, a thousand at a time; a row of any
    // other kind first writes the batch before it, so the vault sees journal order.
    std::vector<const KolvaDirtyDocument*> cloneBatch;
    cloneBatch.reserve(kCloneBatchSize);
    const auto writeCloneBatch = [&] {
        if (cloneBatch.empty())
            return;
        m_vault->insertClonedDocuments(cloneBatch);
        cloneBatch.clear();
    };

    int64_t afterRowid = 0;
    for (;;) {
        const KolvaDirtyBatch<KolvaDirtyDocument> batch = m_journal->fetchDocumentBatch(afterRowid);
        for (const KolvaDirtyDocument& row : batch.rows) {
            const KolvaDocument& document = row.document;
            if (row.kind == KolvaDocumentStoreKind::CloneInsert) {
                cloneBatch.push_back(&row);
                if (cloneBatch.size() == kCloneBatchSize)
                    writeCloneBatch();
                continue;
            }
            writeCloneBatch();
            switch (row.kind) {
            case KolvaDocumentStoreKind::Body:
                m_vault->storeDocumentBody(document.nodeId, document.body, document.charCount);
                break;
            case KolvaDocumentStoreKind::BodyWithWritePeriod:
                m_vault->storeDocumentBodyWithWritePeriod(document.nodeId, document.body, document.charCount,
                                                          row.writeBeginAt, row.writeEndAt);
                break;
            case KolvaDocumentStoreKind::WritePeriod:
                m_vault->storeDocumentWritePeriod(document.nodeId, row.writeBeginAt, row.writeEndAt);
                break;
            case KolvaDocumentStoreKind::Imported:
                m_vault->storeImportedDocument(document.nodeId, document.body, document.charCount,
                                               document.createdAt.value_or(0), document.updatedAt.value_or(0),
                                               row.writeBeginAt, row.writeEndAt);
                break;
            case KolvaDocumentStoreKind::Timestamps:
                m_vault->storeDocumentTimestamps(document.nodeId, document.createdAt.value_or(0),
                                                 document.updatedAt.value_or(0));
                break;
            default:
                s_throwRuntimeError("unknown pending document store kind.");
            }
        }
        // The batch points into this page's rows.
        writeCloneBatch();
        if (batch.last || batch.rows.empty())
            return;
        afterRowid = batch.lastRowid;
    }
}

void KolvaJournaledStore::_flushWritingMetrics()
{
    int64_t afterRowid = 0;
    for (;;) {
        const KolvaDirtyBatch<KolvaWritingMetrics> batch = m_journal->fetchWritingMetricsBatch(afterRowid);
        for (const KolvaWritingMetrics& row : batch.rows) {
            switch (row.kind) {
            case KolvaWritingMetricsStoreKind::Store:
                m_vault->storeWritingMetrics(row.nodeId, row.totalCharCount, row.dialogueCharCount, row.sceneCount,
                                             row.hardSceneChangeCount, row.softSceneChangeCount, row.parserVersion,
                                             row.sceneChangeMarker, row.softSceneChangeLines);
                break;
            case KolvaWritingMetricsStoreKind::Delete:
                m_vault->deleteWritingMetrics(row.nodeId);
                break;
            default:
                s_throwRuntimeError("unknown pending writing metrics store kind.");
            }
        }
        if (batch.last || batch.rows.empty())
            return;
        afterRowid = batch.lastRowid;
    }
}

void KolvaJournaledStore::_flushDeletedNodes()
{
    const std::vector<GUID> deleted = m_journal->fetchDeletedNodes();
    if (!deleted.empty())
        m_vault->deleteNodes(deleted);
}
