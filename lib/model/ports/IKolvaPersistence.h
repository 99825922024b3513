// The session's persistence interface: bulks (counted, nestable transactions over the
// vault and the journal) and the per-node payloads that live beside the node rows.
// Payload writes go to the journal and reach the vault at the outermost commit; payload
// reads look in the journal first, then in the vault, and the journal's delete markers
// hide vault rows that are about to go.
//
// Threads: every operation is safe from any thread and enters the persistence lock for
// its whole duration; an open bulk belongs to the thread that began it, and any other
// thread calling in waits until that bulk ends.
// Lock order: a caller begins its bulk (taking the persistence lock) before it takes the
// outline lock, never the reverse.
#pragma once

#include "model/outline/KolvaNodeFamilyRoot.h"
#include "platform/KolvaGuid.h"
#include "model/records/KolvaDocument.h"
#include "model/records/KolvaMedia.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "model/records/KolvaPostingRecords.h"
#include "model/records/KolvaWritingMetrics.h"

#include <cstdint>
#include <string>
#include <vector>

class IKolvaPersistence;

// Ends a bulk: commit() commits it, and a guard destroyed without a successful commit (an
// exception on the way included) rolls it back, exactly once. Movable, not copyable.
class KolvaBulkPersistenceGuard {
public:
    explicit KolvaBulkPersistenceGuard(IKolvaPersistence* owner) : owner(owner) {}
    KolvaBulkPersistenceGuard(KolvaBulkPersistenceGuard&& other) noexcept : owner(other.owner), done(other.done)
    {
        other.done = true;
    }
    KolvaBulkPersistenceGuard(const KolvaBulkPersistenceGuard&) = delete;
    KolvaBulkPersistenceGuard& operator=(const KolvaBulkPersistenceGuard&) = delete;
    KolvaBulkPersistenceGuard& operator=(KolvaBulkPersistenceGuard&&) = delete;
    ~KolvaBulkPersistenceGuard();

    // Commits the bulk; when the commit throws, the guard stays open and rolls back.
    void commit();

    IKolvaPersistence* owner = nullptr;
    bool done = false;
};

class IKolvaPersistence {
public:
    virtual ~IKolvaPersistence() = default;

    // ---- Bulks ----
    // Opens a bulk, or one more level of the open one.
    virtual KolvaBulkPersistenceGuard beginBulk() = 0;
    // Ends a level; the outermost commit flushes the journal and the dirty node rows into
    // the vault and commits both databases. "bulk persistence has not begun." without one.
    virtual void commitBulk() = 0;
    // Ends a level by rolling back; an inner rollback dooms the whole bulk.
    // "transaction has not begun." without one.
    virtual void rollbackBulk() = 0;

    // ---- Documents, writing metrics, media ----
    virtual KolvaDocument fetchDocument(const GUID& nodeId) = 0;
    // One row per identifier, in request order.
    virtual std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds) = 0;
    // One pending row per node; kind is a KolvaDocumentStoreKind value (1 to 6), else
    // "bad kind!!". The write period is given as FILETIME ticks, 0 = none.
    virtual void storeDocument(uint32_t kind, const KolvaDocument& document, const GUID& nodeId, int64_t writeBeginAt,
                               int64_t writeEndAt) = 0;
    // kind is a KolvaWritingMetricsStoreKind value: Store (1) stores the metrics, Delete (2)
    // deletes the node's stored metrics; else "bad kind!!".
    virtual void storeWritingMetrics(uint32_t kind, const GUID& nodeId, uint64_t totalCharCount,
                                     uint64_t dialogueCharCount, uint64_t sceneCount, uint64_t hardSceneChangeCount,
                                     uint64_t softSceneChangeCount, uint32_t parserVersion,
                                     const std::string& sceneChangeMarker, uint32_t softSceneChangeLines) = 0;
    virtual void deleteWritingMetrics(const GUID& nodeId) = 0;
    virtual void deleteWritingMetricsBatch(const std::vector<GUID>& nodeIds) = 0;
    virtual void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots) = 0;
    // The nodes and their payloads leave the vault at the flush.
    virtual void markNodesDeleted(const std::vector<GUID>& nodeIds) = 0;
    // Journal, then vault, then the temporary attachment files; `found` false when none has it.
    virtual KolvaMedia fetchMedia(const GUID& mediaId) = 0;
    virtual void storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes) = 0;
    // Drops a pending document change; the vault row is untouched.
    virtual void deleteDirtyDocument(const GUID& nodeId) = 0;

    // ---- Node attributes ----
    virtual KolvaWorkSettings fetchWorkSettings(const GUID& workNodeId) = 0;
    virtual void storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings) = 0;
    virtual KolvaManuscriptReviewStatus fetchManuscriptReviewStatus(const GUID& manuscriptNodeId) = 0;
    virtual void storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status) = 0;
    virtual void deleteManuscriptReviewStatus(const GUID& manuscriptNodeId) = 0;
    virtual KolvaAgentMemoAttribute fetchAgentMemoAttribute(const GUID& nodeId) = 0;
    virtual void storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute) = 0;
    virtual void deleteAgentMemoAttribute(const GUID& nodeId) = 0;
    virtual KolvaNodeAiWorkStatus fetchNodeAiWorkStatus(const GUID& nodeId) = 0;
    virtual void storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status) = 0;
    virtual void deleteNodeAiWorkStatus(const GUID& nodeId) = 0;

    // ---- Posting sites and contests ----
    virtual KolvaPostingSiteSettings fetchPostingSiteSettings(const GUID& postingSiteNodeId) = 0;
    virtual void storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings) = 0;
    virtual KolvaPostingSitePublication fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                                    const GUID& publishedRevisionNodeId) = 0;
    virtual std::vector<KolvaPostingSitePublication> fetchPostingSitePublications(const GUID& postingSiteNodeId) = 0;
    // fetchPostingSitePublications for many sites at once, and the published revisions alone
    // of it: one list per identifier, in request order, each in that read's order.
    virtual std::vector<std::vector<KolvaPostingSitePublication>> fetchPostingSitePublicationsBatch(
        const std::vector<GUID>& postingSiteNodeIds) = 0;
    virtual std::vector<std::vector<GUID>> fetchPostingSitePublishedRevisionIdsBatch(
        const std::vector<GUID>& postingSiteNodeIds) = 0;
    virtual void storePostingSitePublication(const KolvaPostingSitePublication& publication) = 0;
    virtual void deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId) = 0;
    virtual void storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings) = 0;
    virtual KolvaKoboSettings fetchKoboSettings(const GUID& koboNodeId) = 0;
    // fetchKoboSettings, fetchKoboEntries and fetchKoboEvents for many contests at once: one
    // result per identifier, in request order, from one read per kind whatever the count.
    virtual std::vector<KolvaKoboSettings> fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds) = 0;
    virtual void storeKoboEntry(const KolvaKoboEntry& entry) = 0;
    virtual KolvaKoboEntry fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                          const GUID& publishedRevisionNodeId) = 0;
    virtual std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID& koboNodeId) = 0;
    virtual std::vector<std::vector<KolvaKoboEntry>> fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds) = 0;
    // Keyed by (kobo, published revision); the posting site plays no part.
    virtual void deleteKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                 const GUID& publishedRevisionNodeId) = 0;
    virtual void storeKoboEvent(const KolvaKoboEvent& event) = 0;
    virtual std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID& koboNodeId) = 0;
    virtual std::vector<std::vector<KolvaKoboEvent>> fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds) = 0;
    virtual void deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId) = 0;
};

inline KolvaBulkPersistenceGuard::~KolvaBulkPersistenceGuard()
{
    if (done || !owner)
        return;
    try {
        owner->rollbackBulk();
    } catch (...) {
        // A destructor must not throw; a rollback without an open bulk has nothing to undo.
    }
}

inline void KolvaBulkPersistenceGuard::commit()
{
    owner->commitBulk();
    done = true;
}
