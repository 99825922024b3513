// The workspace session's persistence slots: each checks what the interface promises of its
// arguments and hands the call to the journaled store, which holds the bulks; the outermost
// commit runs the session's flush (KolvaWorkspaceSessionFlush.cpp).
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaChangeFlags.h"

#include <string>

// ---- Bulks ----

KolvaBulkPersistenceGuard KolvaWorkspaceSession::beginBulk()
{
    // The store counts the bulk as open before the guard is built, so the guard always refers to a
    // bulk the store already holds.
    m_store->beginBulk();
    return KolvaBulkPersistenceGuard(this);
}

bool KolvaWorkspaceSession::writesStopped() const
{
    return m_store->writesStopped();
}

// The vault flush is passed as a callback, so the store decides whether this commit runs it.
void KolvaWorkspaceSession::commitBulk()
{
    try {
        // An exception from the store's commit or from flushDirtyVault lands in the catch below.
        m_store->commitBulk([this] { flushDirtyVault(); });
    } catch (...) {
        // A doomed bulk rolls back in its outermost commit.
        _refreshAfterRollback();
        // Rethrowing after the refresh hands the caller the original exception, not anything
        // raised while refreshing.
        throw;
    }
}

// An explicit rollback gets the same refresh as a failed commit.
void KolvaWorkspaceSession::rollbackBulk()
{
    m_store->rollbackBulk();
    _refreshAfterRollback();
}

// Does nothing unless the store reports that the outline was rolled back. It is noexcept because
// it runs inside commitBulk's catch block: a std::exception thrown while refreshing is logged and
// dropped, so the exception being propagated stays the caller's.
void KolvaWorkspaceSession::_refreshAfterRollback() noexcept
{
    if (!m_store->takeOutlineRolledBack())
        return;
    // The outline is as the bulk found it; what was built from it on the way is not.
    try {
        {
            std::lock_guard lock(m_dictionaryCacheLock);
            // Cached dictionaries may have been built from nodes the rollback restored, and which
            // ones is not known here, so the whole cache is cleared.
            m_dictionaryCache.clear();
        }
        refreshSummaries();
        // All flags are sent because the changes the rollback undid are not known at this point.
        notifyOutlineChanged(KolvaChangeFlags::All);
    } catch (const std::exception& e) {
        s_debugOutput(std::string("refreshing after a rollback: ") + e.what());
    }
}

uint32_t KolvaWorkspaceSession::bulkDepth() const
{
    return m_store->bulkDepth();
}

// ---- Documents, writing metrics, media ----

KolvaDocument KolvaWorkspaceSession::fetchDocument(const GUID& nodeId)
{
    return m_store->fetchDocument(nodeId);
}

std::vector<KolvaDocument> KolvaWorkspaceSession::fetchDocuments(const std::vector<GUID>& nodeIds)
{
    return m_store->fetchDocuments(nodeIds);
}

std::vector<std::u16string> KolvaWorkspaceSession::fetchDocumentBodiesUtf16(const std::vector<GUID>& nodeIds)
{
    return m_store->fetchDocumentBodiesUtf16(nodeIds);
}

std::vector<KolvaManuscriptReviewStatus> KolvaWorkspaceSession::fetchManuscriptReviewStatuses(
    const std::vector<GUID>& manuscriptNodeIds)
{
    return m_store->fetchManuscriptReviewStatuses(manuscriptNodeIds);
}

std::vector<KolvaManuscriptMetricsBatchRow> KolvaWorkspaceSession::fetchManuscriptMetricsBatch(
    const std::vector<GUID>& nodeIds)
{
    return m_store->fetchManuscriptMetricsBatch(nodeIds);
}

void KolvaWorkspaceSession::storeDocument(uint32_t kind, const KolvaDocument& document, const GUID& nodeId,
                                          int64_t writeBeginAt, int64_t writeEndAt)
{
    // kind arrives as a raw number and is checked against the range from Body to Timestamps
    // inclusive before the cast, so a value outside it throws and nothing is stored.
    if (kind < static_cast<uint32_t>(KolvaDocumentStoreKind::Body) ||
        kind > static_cast<uint32_t>(KolvaDocumentStoreKind::Timestamps))
        s_throwRuntimeError("bad kind!!");
    // The cast happens only after the range check above.
    m_store->storeDocument(static_cast<KolvaDocumentStoreKind>(kind), document, nodeId, writeBeginAt, writeEndAt);
}

void KolvaWorkspaceSession::storeWritingMetrics(uint32_t kind, const GUID& nodeId, uint64_t totalCharCount,
                                                uint64_t dialogueCharCount, uint64_t sceneCount,
                                                uint64_t hardSceneChangeCount, uint64_t softSceneChangeCount,
                                                uint32_t parserVersion, const std::string& sceneChangeMarker,
                                                uint32_t softSceneChangeLines)
{
    // Only Store and Delete pass; any other value throws before the record is built or stored.
    if (kind != static_cast<uint32_t>(KolvaWritingMetricsStoreKind::Store) &&
        kind != static_cast<uint32_t>(KolvaWritingMetricsStoreKind::Delete))
        s_throwRuntimeError("bad kind!!");
    // The separate arguments are gathered into a single record for the store, with kind already
    // checked.
    KolvaWritingMetrics metrics;
    metrics.kind = static_cast<KolvaWritingMetricsStoreKind>(kind);
    metrics.nodeId = nodeId;
    metrics.totalCharCount = totalCharCount;
    metrics.dialogueCharCount = dialogueCharCount;
    metrics.sceneCount = sceneCount;
    metrics.hardSceneChangeCount = hardSceneChangeCount;
    metrics.softSceneChangeCount = softSceneChangeCount;
    metrics.parserVersion = parserVersion;
    metrics.sceneChangeMarker = sceneChangeMarker;
    metrics.softSceneChangeLines = softSceneChangeLines;
    m_store->storeWritingMetrics(metrics);
}

void KolvaWorkspaceSession::deleteWritingMetrics(const GUID& nodeId)
{
    // A single id is sent as a one-element batch, so single and batch deletes take the same path
    // in the store.
    deleteWritingMetricsBatch({nodeId});
}

void KolvaWorkspaceSession::deleteWritingMetricsBatch(const std::vector<GUID>& nodeIds)
{
    m_store->deleteWritingMetricsBatch(nodeIds);
}

void KolvaWorkspaceSession::storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots)
{
    m_store->storeNodeFamilyRoots(roots);
}

void KolvaWorkspaceSession::markNodesDeleted(const std::vector<GUID>& nodeIds)
{
    m_store->markNodesDeleted(nodeIds);
}

// Looks in the store first and falls back to a pending temporary image. The persistence lock is
// held across both lookups, and commitTempImage stores and removes under the same lock, so an
// image committed between the two lookups cannot be missed.
KolvaMedia KolvaWorkspaceSession::fetchMedia(const GUID& mediaId)
{
    std::lock_guard lock(m_store->persistenceLock());
    KolvaMedia media = m_store->fetchMedia(mediaId);
    if (media.found)
        return media;
    // loadMedia takes the persistence lock again while this call still holds it.
    return loadMedia(mediaId);
}

void KolvaWorkspaceSession::storeMedia(const GUID& mediaId, const std::string& mimeType,
                                       const std::vector<uint8_t>& bytes)
{
    // Takes no lock itself; commitTempImage calls it inside its own bulk while holding the
    // persistence lock.
    m_store->storeMedia(mediaId, mimeType, bytes);
}

void KolvaWorkspaceSession::deleteDirtyDocument(const GUID& nodeId)
{
    m_store->deleteDirtyDocument(nodeId);
}

// ---- Node attributes ----

KolvaWorkSettings KolvaWorkspaceSession::fetchWorkSettings(const GUID& workNodeId)
{
    return m_store->fetchWorkSettings(workNodeId);
}

void KolvaWorkspaceSession::storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings)
{
    m_store->storeWorkSettings(workNodeId, settings);
}

KolvaManuscriptReviewStatus KolvaWorkspaceSession::fetchManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    return m_store->fetchManuscriptReviewStatus(manuscriptNodeId);
}

void KolvaWorkspaceSession::storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status)
{
    m_store->storeManuscriptReviewStatus(status);
}

void KolvaWorkspaceSession::deleteManuscriptReviewStatus(const GUID& manuscriptNodeId)
{
    m_store->deleteManuscriptReviewStatus(manuscriptNodeId);
}

KolvaAgentMemoAttribute KolvaWorkspaceSession::fetchAgentMemoAttribute(const GUID& nodeId)
{
    return m_store->fetchAgentMemoAttribute(nodeId);
}

void KolvaWorkspaceSession::storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute)
{
    m_store->storeAgentMemoAttribute(attribute);
}

void KolvaWorkspaceSession::deleteAgentMemoAttribute(const GUID& nodeId)
{
    m_store->deleteAgentMemoAttribute(nodeId);
}

KolvaNodeAiWorkStatus KolvaWorkspaceSession::fetchNodeAiWorkStatus(const GUID& nodeId)
{
    return m_store->fetchNodeAiWorkStatus(nodeId);
}

void KolvaWorkspaceSession::storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status)
{
    m_store->storeNodeAiWorkStatus(status);
}

void KolvaWorkspaceSession::deleteNodeAiWorkStatus(const GUID& nodeId)
{
    m_store->deleteNodeAiWorkStatus(nodeId);
}

// ---- Posting sites and contests ----

KolvaPostingSiteSettings KolvaWorkspaceSession::fetchPostingSiteSettings(const GUID& postingSiteNodeId)
{
    return m_store->fetchPostingSiteSettings(postingSiteNodeId);
}

void KolvaWorkspaceSession::storePostingSiteSettings(const GUID& postingSiteNodeId,
                                                     const KolvaPostingSiteSettings& settings)
{
    m_store->storePostingSiteSettings(postingSiteNodeId, settings);
}

KolvaPostingSitePublication KolvaWorkspaceSession::fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                                               const GUID& publishedRevisionNodeId)
{
    return m_store->fetchPostingSitePublication(postingSiteNodeId, publishedRevisionNodeId);
}

std::vector<KolvaPostingSitePublication> KolvaWorkspaceSession::fetchPostingSitePublications(
    const GUID& postingSiteNodeId)
{
    return m_store->fetchPostingSitePublications(postingSiteNodeId);
}

std::vector<std::vector<KolvaPostingSitePublication>> KolvaWorkspaceSession::fetchPostingSitePublicationsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    return m_store->fetchPostingSitePublicationsBatch(postingSiteNodeIds);
}

std::vector<std::vector<GUID>> KolvaWorkspaceSession::fetchPostingSitePublishedRevisionIdsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    return m_store->fetchPostingSitePublishedRevisionIdsBatch(postingSiteNodeIds);
}

void KolvaWorkspaceSession::storePostingSitePublication(const KolvaPostingSitePublication& publication)
{
    m_store->storePostingSitePublication(publication);
}

void KolvaWorkspaceSession::deletePostingSitePublication(const GUID& postingSiteNodeId,
                                                         const GUID& publishedRevisionNodeId)
{
    m_store->deletePostingSitePublication(postingSiteNodeId, publishedRevisionNodeId);
}

void KolvaWorkspaceSession::storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings)
{
    m_store->storeKoboSettings(koboNodeId, settings);
}

KolvaKoboSettings KolvaWorkspaceSession::fetchKoboSettings(const GUID& koboNodeId)
{
    return m_store->fetchKoboSettings(koboNodeId);
}

std::vector<KolvaKoboSettings> KolvaWorkspaceSession::fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds)
{
    return m_store->fetchKoboSettingsBatch(koboNodeIds);
}

void KolvaWorkspaceSession::storeKoboEntry(const KolvaKoboEntry& entry)
{
    m_store->storeKoboEntry(entry);
}

KolvaKoboEntry KolvaWorkspaceSession::fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                                     const GUID& publishedRevisionNodeId)
{
    return m_store->fetchKoboEntry(koboNodeId, postingSiteNodeId, publishedRevisionNodeId);
}

std::vector<KolvaKoboEntry> KolvaWorkspaceSession::fetchKoboEntries(const GUID& koboNodeId)
{
    return m_store->fetchKoboEntries(koboNodeId);
}

std::vector<std::vector<KolvaKoboEntry>> KolvaWorkspaceSession::fetchKoboEntriesBatch(
    const std::vector<GUID>& koboNodeIds)
{
    return m_store->fetchKoboEntriesBatch(koboNodeIds);
}

// The posting-site id is not passed on: the store deletes the entry by contest and published
// revision alone.
void KolvaWorkspaceSession::deleteKoboEntry(const GUID& koboNodeId, const GUID&, const GUID& publishedRevisionNodeId)
{
    m_store->deleteKoboEntry(koboNodeId, publishedRevisionNodeId);
}

void KolvaWorkspaceSession::storeKoboEvent(const KolvaKoboEvent& event)
{
    m_store->storeKoboEvent(event);
}

std::vector<KolvaKoboEvent> KolvaWorkspaceSession::fetchKoboEvents(const GUID& koboNodeId)
{
    return m_store->fetchKoboEvents(koboNodeId);
}

std::vector<std::vector<KolvaKoboEvent>> KolvaWorkspaceSession::fetchKoboEventsBatch(
    const std::vector<GUID>& koboNodeIds)
{
    return m_store->fetchKoboEventsBatch(koboNodeIds);
}

void KolvaWorkspaceSession::deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId)
{
    m_store->deleteKoboEvent(koboNodeId, eventId);
}
