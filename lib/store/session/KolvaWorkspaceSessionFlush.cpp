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

#include <cassert>

namespace {

constexpr size_t kCloneBatchSize = 1000;

// Reads a journal table in pages by rowid and hands every row of every page to `write`
// (`endPage` after each page): the flush's one way through the large journal tables.
template <class Row, class Fetch, class Write, class EndPage>
void s_forEachPage(Fetch fetchPage, Write write, EndPage endPage)
{
    int64_t afterRowid = 0;
    for (;;) {
        const KolvaDirtyBatch<Row> batch = fetchPage(afterRowid);
        for (const Row& row : batch.rows)
            write(row);
        endPage(batch.rows);
        if (batch.last || batch.rows.empty())
            return;
        afterRowid = batch.lastRowid;
    }
}

void s_flushNodeFamilyRoots(KolvaDirtyVault& journal, KolvaVault& vault)
{
    s_forEachPage<KolvaNodeFamilyRoot>(
        [&](int64_t afterRowid) { return journal.fetchNodeFamilyRootBatch(afterRowid); }, [](const auto&) {},
        [&](const std::vector<KolvaNodeFamilyRoot>& rows) {
            if (!rows.empty())
                vault.updateNodeFamilyRoots(rows);
        });
}

// Work settings, review states, AI memo states and AI work marks, each marker-backed table
// followed by its deletes.
void s_flushAttributeRecords(KolvaDirtyVault& journal, KolvaVault& vault)
{
    for (const KolvaWorkSettings& settings : journal.fetchWorkSettingsStores())
        vault.storeWorkSettings(settings);

    for (const KolvaManuscriptReviewStatus& status : journal.fetchManuscriptReviewStatusStores())
        vault.storeManuscriptReviewStatus(status);
    for (const KolvaManuscriptReviewStatus& marker : journal.fetchManuscriptReviewStatusDeletes())
        vault.deleteManuscriptReviewStatus(marker.manuscriptNodeId);

    // A stored default state ("active", the empty mark) deletes the vault row.
    for (const KolvaAgentMemoAttribute& attribute : journal.fetchAgentMemoAttributeStores())
        vault.storeAgentMemoAttribute(attribute);
    for (const KolvaAgentMemoAttribute& marker : journal.fetchAgentMemoAttributeDeletes())
        vault.deleteAgentMemoAttribute(marker.nodeId);

    for (const KolvaNodeAiWorkStatus& status : journal.fetchNodeAiWorkStatusStores())
        vault.storeNodeAiWorkStatus(status);
    for (const KolvaNodeAiWorkStatus& marker : journal.fetchNodeAiWorkStatusDeletes())
        vault.deleteNodeAiWorkStatus(marker.nodeId);
}

// Posting-site settings, publications, contest settings, entries and events, each
// marker-backed table followed by its deletes.
void s_flushPostingRecords(KolvaDirtyVault& journal, KolvaVault& vault)
{
    for (const KolvaPostingSiteSettings& settings : journal.fetchPostingSiteSettingsStores())
        vault.storePostingSiteSettings(settings.postingSiteNodeId, settings);

    for (const KolvaPostingSitePublication& publication : journal.fetchPostingSitePublicationStores())
        vault.storePostingSitePublication(publication);
    for (const KolvaPostingSitePublication& marker : journal.fetchPostingSitePublicationDeletes())
        vault.deletePostingSitePublication(marker.postingSiteNodeId, marker.publishedRevisionNodeId);

    for (const KolvaKoboSettings& settings : journal.fetchKoboSettingsStores())
        vault.storeKoboSettings(settings.koboNodeId, settings);

    for (const KolvaKoboEntry& entry : journal.fetchKoboEntryStores())
        vault.storeKoboEntry(entry);
    for (const KolvaKoboEntry& marker : journal.fetchKoboEntryDeletes())
        vault.deleteKoboEntry(marker.koboNodeId, marker.publishedRevisionNodeId);

    for (const KolvaKoboEvent& event : journal.fetchKoboEventStores())
        vault.storeKoboEvent(event);
    for (const KolvaKoboEvent& marker : journal.fetchKoboEventDeletes())
        vault.deleteKoboEvent(marker.koboNodeId, marker.eventId);
}

// `held` is the save's body kept out of the journal; it came after every journal row.
void s_flushDocuments(KolvaDirtyVault& journal, KolvaVault& vault, const KolvaDirtyDocument* held)
{
    // CloneInsert rows are written by plain inserts, a thousand at a time; a row of any
    // other kind first writes the batch before it, so the vault sees journal order.
    std::vector<const KolvaDirtyDocument*> cloneBatch;
    cloneBatch.reserve(kCloneBatchSize);
    const auto writeCloneBatch = [&] {
        if (cloneBatch.empty())
            return;
        vault.insertClonedDocuments(cloneBatch);
        cloneBatch.clear();
    };
    const auto write = [&](const KolvaDirtyDocument& row) {
        const KolvaDocument& document = row.document;
        if (row.kind == KolvaDocumentStoreKind::CloneInsert) {
            cloneBatch.push_back(&row);
            if (cloneBatch.size() == kCloneBatchSize)
                writeCloneBatch();
            return;
        }
        writeCloneBatch();
        switch (row.kind) {
        case KolvaDocumentStoreKind::Body:
            vault.storeDocumentBody(document.nodeId, document.body, document.charCount);
            break;
        case KolvaDocumentStoreKind::BodyWithWritePeriod:
            vault.storeDocumentBodyWithWritePeriod(document.nodeId, document.body, document.charCount,
                                                   row.writeBeginAt, row.writeEndAt);
            break;
        case KolvaDocumentStoreKind::WritePeriod:
            vault.storeDocumentWritePeriod(document.nodeId, row.writeBeginAt, row.writeEndAt);
            break;
        case KolvaDocumentStoreKind::Imported:
            vault.storeImportedDocument(document.nodeId, document.body, document.charCount,
                                        document.createdAt.value_or(0), document.updatedAt.value_or(0),
                                        row.writeBeginAt, row.writeEndAt);
            break;
        case KolvaDocumentStoreKind::Timestamps:
            vault.storeDocumentTimestamps(document.nodeId, document.createdAt.value_or(0),
                                          document.updatedAt.value_or(0));
            break;
        default:
            s_throwRuntimeError("unknown pending document store kind.");
        }
    };
    // The batch points into the page's rows: it is written before the next page is read.
    s_forEachPage<KolvaDirtyDocument>([&](int64_t afterRowid) { return journal.fetchDocumentBatch(afterRowid); },
                                      write, [&](const auto&) { writeCloneBatch(); });
    if (held)
        write(*held);
}

void s_flushWritingMetrics(KolvaDirtyVault& journal, KolvaVault& vault)
{
    s_forEachPage<KolvaWritingMetrics>(
        [&](int64_t afterRowid) { return journal.fetchWritingMetricsBatch(afterRowid); },
        [&](const KolvaWritingMetrics& row) {
            switch (row.kind) {
            case KolvaWritingMetricsStoreKind::Store:
                vault.storeWritingMetrics(row.nodeId, row.totalCharCount, row.dialogueCharCount, row.sceneCount,
                                          row.hardSceneChangeCount, row.softSceneChangeCount, row.parserVersion,
                                          row.sceneChangeMarker, row.softSceneChangeLines);
                break;
            case KolvaWritingMetricsStoreKind::Delete:
                vault.deleteWritingMetrics(row.nodeId);
                break;
            default:
                s_throwRuntimeError("unknown pending writing metrics store kind.");
            }
        },
        [](const auto&) {});
}

} // namespace

void KolvaWorkspaceSession::flushDirtyVault()
{
    assert(m_store->bulkState() == KolvaJournaledStore::BulkState::Flushing && "only the outermost commit flushes");
    // While the outline is being built (open), commits move nothing: its repairs and their
    // journal rows reach the vault with the open's first commit.
    if (!m_outlineState)
        return;
    assert(m_store->persistenceLock().heldByThisThread() && "the persistence lock is taken before the outline lock");
    KolvaDirtyVault& journal = *m_store->journal();
    KolvaVault& vault = *m_store->vault();
    const bool outlineDirty = m_outlineState->hasDirtyWork();
    const KolvaDirtyDocument* held = m_store->heldDocument();
    if (!outlineDirty && !held && journal.countPendingRows() == 0)
        return;

    for (const KolvaDirtyMediaStore& store : journal.fetchMediaStores())
        vault.storeMedia(store.mediaId, store.mimeType, store.bytes);
    const bool cloneInsertPending = journal.hasDocumentOfKind(KolvaDocumentStoreKind::CloneInsert);
    if (outlineDirty)
        m_outlineState->flushDirtyNodes(cloneInsertPending);
    s_flushNodeFamilyRoots(journal, vault);
    s_flushAttributeRecords(journal, vault);
    s_flushPostingRecords(journal, vault);
    s_flushDocuments(journal, vault, held);
    s_flushWritingMetrics(journal, vault);
    const std::vector<GUID> deleted = journal.fetchDeletedNodes();
    if (!deleted.empty())
        vault.deleteNodes(deleted);
    journal.clearAll();
}
