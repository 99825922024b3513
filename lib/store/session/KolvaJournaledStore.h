// The session's persistence behind its slots: the vault and the journal of uncommitted payload
// changes and the bulk (one counted transaction over both databases), whose outermost commit
// runs the session's flush of the journal and the outline's dirty rows into the vault before
// it commits both. The workspace session owns one and forwards its persistence slots here;
// nothing else calls it.
//
// Bulk states (m_bulkState), with the nesting depth m_bulkDepth:
//   Idle      no bulk: depth 0, no transaction open, the bulk holds no entry of the lock.
//   Open      depth >= 1, both transactions open, the bulk holds one entry of the lock.
//   Doomed    as Open, but an inner level rolled back: every later commit only steps down,
//             and the outermost one rolls back and throws.
//   Flushing  the outermost commit is copying and committing: depth 0, transactions open,
//             the lock entry still held.
//
//                  begin                      outermost commit
//        Idle -----------------> Open ------------------------------> Flushing
//        ^  ^                    |  ^                                  |   |
//        |  |     inner rollback |  +--- flush or a commit failed -----+   |
//        |  |                    v       (depth 1 again)                   |
//        |  +-- outermost ---- Doomed                                      |
//        |      rollback or                                                |
//        |      commit (throws)                                            |
//        +------------------------- both databases committed --------------+
//   Open also returns to Idle by its outermost rollback. Inner begins and commits step the
//   depth and keep the state; an inner rollback of a Doomed bulk steps down too.
//   Once the vault committed, the bulk has happened: a journal that fails to commit after it
//   is emptied, the outline keeps the change, and the commit returns as done.
//
// Writes stopped: when an outermost rollback cannot put the outline or a database back (or a
// committed bulk's journal cannot be emptied), what memory and the journal hold can no longer
// be trusted to match the vault. From then on every bulk, every payload store and every write
// straight into the vault (writeVault: settings, owner, agent memory, the media rescue) is
// refused with kWritesStoppedMessage until the vault is reopened, so nothing of the failed
// bulk is ever written, and the close writes no metrics cache.
//
// Threads: every member is safe from any thread; each enters the persistence lock, and an
// open bulk keeps one extra entry from its outermost begin to its end, so a bulk belongs to
// one thread. Lock order: the persistence lock before the outline lock, never the reverse;
// the flush calls the outline only while this thread holds the persistence lock.
#pragma once

#include "core/KolvaNonCopyable.h"
#include "model/outline/KolvaNodeFamilyRoot.h"
#include "model/records/KolvaDocument.h"
#include "model/records/KolvaMedia.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "model/records/KolvaPostingRecords.h"
#include "model/records/KolvaWritingMetrics.h"
#include "store/journal/KolvaDirtyVault.h"
#include "store/vault/KolvaVault.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KolvaOutlineState;

class KolvaJournaledStore : private KolvaNonCopyable {
public:
    // The persistence lock: recursive, and it knows which thread holds it so that the places
    // relying on the lock order can assert it. Meets Lockable (std::lock_guard, unique_lock).
    class PersistenceLock {
    public:
        // Called on a thread that finds the lock held by another thread, just before it waits
        // for it: the step a test acts at when it must know a thread waits behind a bulk.
        using WaitHook = void (*)();
        static void setWaitHookForTesting(WaitHook hook);

        void lock();
        void unlock();
        bool try_lock();
        // For asserts only: whether the calling thread holds at least one entry.
        bool heldByThisThread() const;

    private:
        std::recursive_mutex m_mutex;
        std::atomic<std::thread::id> m_owner{};
        uint32_t m_entries = 0; // written by the owner only
    };

    enum class BulkState { Idle, Open, Doomed, Flushing };

    // What every write is refused with once writes stopped.
    static constexpr const char* kWritesStoppedMessage =
        "保存に失敗したため、この保管庫への書き込みを停止しました。保管庫を開き直してください。";

    KolvaJournaledStore(std::unique_ptr<KolvaVault> vault, std::unique_ptr<KolvaDirtyVault> journal);
    // A bulk still open is rolled back; then the journal (deleting its files) and the vault close.
    ~KolvaJournaledStore();

    // The vault for reads under the persistence lock, the bulk's flush and the open. A write
    // outside a bulk goes through writeVault.
    KolvaVault* vault() const { return m_vault.get(); }

    // The vault for one write that goes straight into it, not through the journal: holds the
    // persistence lock for as long as it lives. Move-only.
    class VaultWrite {
    public:
        KolvaVault* operator->() const { return m_vault; }
        KolvaVault& operator*() const { return *m_vault; }

    private:
        friend class KolvaJournaledStore;
        VaultWrite(std::unique_lock<PersistenceLock> lock, KolvaVault& vault) : m_lock(std::move(lock)), m_vault(&vault) {}
        std::unique_lock<PersistenceLock> m_lock;
        KolvaVault* m_vault;
    };
    // Takes the persistence lock and refuses with kWritesStoppedMessage once writes stopped:
    // the one gate of every write outside the journal, as beginBulk is of the bulks.
    VaultWrite writeVault();
    KolvaDirtyVault* journal() const { return m_journal.get(); }
    PersistenceLock& persistenceLock() const { return m_lock; }
    // The outline a bulk records and a rollback puts back, whose dirty marks the outermost
    // commit clears once both databases committed; null while it is being built. Set once,
    // before any other thread uses the store.
    void attachOutline(KolvaOutlineState* outline) { m_outline = outline; }

    // ---- Bulks ----
    void beginBulk();
    // The outermost commit runs `flush` (the session's flushDirtyVault) in state Flushing,
    // with both transactions open, then commits the vault and the journal; an inner commit
    // only steps down and never calls it.
    void commitBulk(const std::function<void()>& flush);
    // The outermost rollback also puts the attached outline back as the bulk found it.
    void rollbackBulk();
    // Whether a rollback changed the outline since the last call (then the views and the
    // caches built from it must be refreshed); clears the flag.
    bool takeOutlineRolledBack();
    // Rolls back whatever the open bulk has begun and returns to Idle (the outline is left
    // as it is: the callers are about to discard it).
    void abandonBulk() noexcept;
    uint32_t bulkDepth() const;
    BulkState bulkState() const;
    // Whether writes stopped (see above); they stay stopped until the vault is reopened.
    bool writesStopped() const;

    // ---- Documents, writing metrics, media ----
    KolvaDocument fetchDocument(const GUID& nodeId);
    // fetchDocument for every identifier, in request order: one journal read and one vault
    // read of the committed documents, whatever the count.
    std::vector<KolvaDocument> fetchDocuments(const std::vector<GUID>& nodeIds);
    // The bodies alone of fetchDocuments as UTF-16: a pending body is converted, a committed
    // one read as the vault stores it.
    std::vector<std::u16string> fetchDocumentBodiesUtf16(const std::vector<GUID>& nodeIds);
    std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds);
    void storeDocument(KolvaDocumentStoreKind kind, const KolvaDocument& document, const GUID& nodeId,
                       int64_t writeBeginAt, int64_t writeEndAt);
    // The editor's save inside its own outermost bulk: a Body store that the flush writes
    // straight into the vault, so the body never travels through the journal database. It is
    // held in memory (reads of the node see it as they would see the journal's row) and goes
    // into the journal after all only when the bulk stores another document or reads pending
    // documents in bulk, so the journal's order and merges stay as storeDocument makes them.
    // Any other situation (an enclosing bulk, a pending row of the node) is storeDocument.
    void storeDocumentBodyOfOutermostBulk(KolvaDocument document);
    // The body held for the flush, or null; only under the persistence lock.
    const KolvaDirtyDocument* heldDocument() const { return m_heldDocument ? &*m_heldDocument : nullptr; }
    void storeWritingMetrics(const KolvaWritingMetrics& metrics);
    void deleteWritingMetricsBatch(const std::vector<GUID>& nodeIds);
    void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots);
    void markNodesDeleted(const std::vector<GUID>& nodeIds);
    // Journal, then vault; `found` false when neither has it.
    KolvaMedia fetchMedia(const GUID& mediaId);
    void storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes);
    void deleteDirtyDocument(const GUID& nodeId);

    // ---- Node attributes (KolvaJournaledStoreAttributes.cpp) ----
    KolvaWorkSettings fetchWorkSettings(const GUID& workNodeId);
    void storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings);
    KolvaManuscriptReviewStatus fetchManuscriptReviewStatus(const GUID& manuscriptNodeId);
    // fetchManuscriptReviewStatus for every identifier, in request order.
    std::vector<KolvaManuscriptReviewStatus> fetchManuscriptReviewStatuses(const std::vector<GUID>& manuscriptNodeIds);
    void storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status);
    void deleteManuscriptReviewStatus(const GUID& manuscriptNodeId);
    KolvaAgentMemoAttribute fetchAgentMemoAttribute(const GUID& nodeId);
    void storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute);
    void deleteAgentMemoAttribute(const GUID& nodeId);
    KolvaNodeAiWorkStatus fetchNodeAiWorkStatus(const GUID& nodeId);
    void storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status);
    void deleteNodeAiWorkStatus(const GUID& nodeId);
    // The stored attributes of distinct nodes: journal records first, then vault records,
    // each in request order; a node with a delete marker is left out.
    std::vector<KolvaAgentMemoAttribute> fetchAgentMemoAttributes(const std::vector<GUID>& nodeIds);
    std::vector<KolvaNodeAiWorkStatus> fetchNodeAiWorkStatuses(const std::vector<GUID>& nodeIds);

    // ---- Posting sites and contests (KolvaJournaledStorePosting.cpp) ----
    KolvaPostingSiteSettings fetchPostingSiteSettings(const GUID& postingSiteNodeId);
    void storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings);
    KolvaPostingSitePublication fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                            const GUID& publishedRevisionNodeId);
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublications(const GUID& postingSiteNodeId);
    // The batch reads: for every identifier, in request order, what the read of that one
    // identifier gives (markers and pending rows merged the same way), from one vault read
    // and one journal read per kind.
    std::vector<std::vector<GUID>> fetchPostingSitePublishedRevisionIdsBatch(const std::vector<GUID>& postingSiteNodeIds);
    std::vector<std::vector<KolvaPostingSitePublication>> fetchPostingSitePublicationsBatch(
        const std::vector<GUID>& postingSiteNodeIds);
    void storePostingSitePublication(const KolvaPostingSitePublication& publication);
    void deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId);
    void storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings);
    KolvaKoboSettings fetchKoboSettings(const GUID& koboNodeId);
    std::vector<KolvaKoboSettings> fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds);
    void storeKoboEntry(const KolvaKoboEntry& entry);
    KolvaKoboEntry fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                  const GUID& publishedRevisionNodeId);
    std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID& koboNodeId);
    std::vector<std::vector<KolvaKoboEntry>> fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds);
    void deleteKoboEntry(const GUID& koboNodeId, const GUID& publishedRevisionNodeId);
    void storeKoboEvent(const KolvaKoboEvent& event);
    std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID& koboNodeId);
    std::vector<std::vector<KolvaKoboEvent>> fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds);
    void deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId);

private:
    // For asserts only: the state agrees with the depth, the transactions and the lock entry.
    bool _bulkStateIsConsistent() const;
    // Puts the held body into the journal, as storeDocument would have (the caller holds the lock).
    void _spillHeldDocument();
    // Refuses a write once writes stopped (the caller holds the lock).
    void _requireWritable() const;
    // Stops every later write, saying why in the debug output (the caller holds the lock).
    void _stopWrites(const std::string& why) noexcept;

    std::unique_ptr<KolvaVault> m_vault;
    std::unique_ptr<KolvaDirtyVault> m_journal;
    KolvaOutlineState* m_outline = nullptr;

    // Every vault and journal access runs inside it; an open bulk holds one extra entry.
    mutable PersistenceLock m_lock;
    BulkState m_bulkState = BulkState::Idle;
    uint32_t m_bulkDepth = 0;
    bool m_outlineRolledBack = false;
    bool m_writesStopped = false;
    std::optional<KolvaVault::Transaction> m_vaultTransaction;
    std::optional<KolvaDirtyVault::Transaction> m_journalTransaction;
    // The body of storeDocumentBodyOfOutermostBulk: pending like a journal row of the open
    // bulk, after every row the journal holds; gone with the bulk's end.
    std::optional<KolvaDirtyDocument> m_heldDocument;
};
