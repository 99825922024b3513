// The outermost commit's flush: everything the journal and the outline hold since the last
// commit is written into the vault inside the vault's open transaction, in a fixed order.
// Node rows come before the payload rows that refer to them by foreign key, and deletions
// of whole nodes come last, so a node edited and then deleted between two commits ends
// deleted with its payloads. Nothing is caught here: a failure skips the remaining steps
// and leaves the journal unemptied, and the caller rolls both databases back.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/journal/KolvaDirtyRecords.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <array>

namespace {

// The journal's tables in the order the flush counts them.
constexpr std::array<const char*, 20> kJournalTables = {
    "deleteNodes",
    "nodeFamilyRoots",
    "deleteKoboEvents",
    "koboEvents",
    "deleteKoboEntries",
    "koboEntries",
    "kobos",
    "deletePostingSitePublications",
    "postingSitePublications",
    "postingSites",
    "deleteNodeAiWorkStatuses",
    "nodeAiWorkStatuses",
    "deleteAgentMemoAttributes",
    "agentMemoAttributes",
    "deleteManuscriptReviewStatuses",
    "manuscriptReviewStatuses",
    "works",
    "writingMetrics",
    "media",
    "documents",
};

constexpr size_t kCloneBatchSize = 1000;

} // namespace

void KolvaWorkspaceSession::flushDirtyVault()
{
    // While the outline is being built (open), commits move nothing: its repairs and their
    // journal rows reach the vault with the open's first commit.
    if (!m_outlineState)
        return;
    const bool outlineDirty = m_outlineState->hasDirtyWork();
    uint64_t pendingRows = 0;
    for (const char* table : kJournalTables)
        pendingRows += m_dirtyVault->countRows(table);
    if (!outlineDirty && pendingRows == 0)
        return;

    _flushMedia();
    const bool cloneInsertPending = _journalHasDocumentKind(static_cast<uint32_t>(KolvaDocumentStoreKind::CloneInsert));
    if (outlineDirty)
        m_outlineState->flushDirtyNodes(cloneInsertPending);
    _flushNodeFamilyRoots();
    _flushAttributeRecords();
    _flushPostingRecords();
    _flushDocuments();
    _flushWritingMetrics();
    _flushDeletedNodes();
    m_dirtyVault->clearAll();
}

void KolvaWorkspaceSession::_flushMedia()
{
    const std::vector<KolvaDirtyMediaStore> stores = m_dirtyVault->fetchMediaStores();
    for (const KolvaDirtyMediaStore& store : stores) {
        KolvaSqliteStatement statement(m_vault->connection(),
                                       "insert into media (mediaId, mimeType, bytes) values (?, ?, ?) "
                                       "on conflict(mediaId) do update set mimeType = excluded.mimeType, "
                                       "bytes = excluded.bytes;",
                                       "prepare store media failed", "step store media failed");
        statement.bindGuid(1, store.mediaId);
        statement.bindText(2, store.mimeType);
        statement.bindBlob(3, store.bytes.data(), store.bytes.size());
        statement.stepDone();
    }
}

bool KolvaWorkspaceSession::_journalHasDocumentKind(uint32_t kind)
{
    KolvaSqliteStatement statement(m_dirtyVault->connection(), "select 1 from documents where kind = ? limit 1;",
                                   "prepare contains dirty document kind failed",
                                   "step contains dirty document kind failed");
    statement.bindInt64(1, kind);
    return statement.stepRow();
}

void KolvaWorkspaceSession::_flushNodeFamilyRoots()
{
    int64_t afterRowid = 0;
    for (;;) {
        const KolvaDirtyBatch<KolvaNodeFamilyRoot> batch = m_dirtyVault->fetchNodeFamilyRootBatch(afterRowid);
        if (batch.rows.empty())
            return;
        m_vault->updateNodeFamilyRoots(batch.rows);
        if (batch.last)
            return;
        afterRowid = batch.lastRowid;
    }
}

void KolvaWorkspaceSession::_flushDocuments()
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
        const KolvaDirtyBatch<KolvaDirtyDocument> batch = m_dirtyVault->fetchDocumentBatch(afterRowid);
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

void KolvaWorkspaceSession::_flushWritingMetrics()
{
    int64_t afterRowid = 0;
    for (;;) {
        const KolvaDirtyBatch<KolvaWritingMetrics> batch = m_dirtyVault->fetchWritingMetricsBatch(afterRowid);
        for (const KolvaWritingMetrics& row : batch.rows) {
            if (row.kind == 1) {
                m_vault->storeWritingMetrics(row.nodeId, row.totalCharCount, row.dialogueCharCount, row.sceneCount,
                                             row.hardSceneChangeCount, row.softSceneChangeCount, row.parserVersion,
                                             row.sceneChangeMarker, row.softSceneChangeLines);
            } else if (row.kind == 2) {
                m_vault->deleteWritingMetrics(row.nodeId);
            } else {
                s_throwRuntimeError("unknown pending writing metrics store kind.");
            }
        }
        if (batch.last || batch.rows.empty())
            return;
        afterRowid = batch.lastRowid;
    }
}

void KolvaWorkspaceSession::_flushDeletedNodes()
{
    const std::vector<GUID> deleted = m_dirtyVault->fetchDeletedNodes();
    if (!deleted.empty())
        m_vault->deleteNodes(deleted);
}
