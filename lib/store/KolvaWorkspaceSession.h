// The façade over one open vault: it owns the vault database, the journal of uncommitted
// changes and the in-memory outline, and every view, job and agent tool reads and changes
// the vault through it. This file holds the session object, its open and close, its bulks
// (counted transactions over both databases) and the persistence slots.
//
// Folder layout of a vault folder <vault> (application name N, "Sorvandel"):
//   <vault>/images, images/trash (with README.txt), exports, publish, agents_logs
//   <vault>/.N                 the data folder
//   <vault>/.N/N.db            the vault database
//   <vault>/.N/session.lock    held (flock) while a session has the vault open
//   <vault>/.N/tmp/dirty.db    the journal, created empty at open and deleted at close
//   <vault>/.N/tmp/images      temporary attachment images
//   <vault>/.N/metrics.cache   node metrics kept between sessions (with its running marker)
//
// Threads: `open` runs on one thread with no other user of the new session. Afterwards
// every persistence slot is safe from any thread: each enters the persistence lock, and an
// open bulk keeps one extra entry of it from its outermost begin to its outermost commit
// or rollback, so a bulk belongs to one thread and other threads wait for it to end.
// Lock order: the persistence lock before the outline lock. The destructor runs when no
// other thread uses the session any more.
#pragma once

#include "model/KolvaNonCopyable.h"
#include "store/IKolvaOutlineOperator.h"
#include "store/IKolvaPersistence.h"
#include "store/KolvaDirtyVault.h"
#include "store/KolvaVault.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KolvaOutlineState;
class KolvaVaultFolderLock;

class KolvaWorkspaceSession : private KolvaNonCopyable, public IKolvaPersistence, public IKolvaOutlineOperator {
public:
    // Opens the vault folder (an empty path: a session whose databases live in memory).
    // Throws "存在しない保管庫です。" for a missing folder, "この保管庫は既に開かれています。"
    // while another session holds it, and every failure of the journal, the vault, the
    // character-count upgrade, the outline and the first commit; a failed open leaves no
    // journal behind.
    static std::unique_ptr<KolvaWorkspaceSession> open(const std::filesystem::path& vaultFolder,
                                                       const std::string& applicationName);
    // Commits what waits in the journal and the outline's dirty rows in one empty bulk, then
    // closes the outline (saving its metrics cache), the journal (deleting its files) and the
    // vault, and releases the vault lock. A bulk still open is rolled back instead.
    ~KolvaWorkspaceSession() override;

    // Creates images, images/trash with its README.txt, exports, publish and agents_logs
    // under the vault folder. Existing folders and folder failures are ignored; an existing
    // README.txt is never rewritten.
    static void prepareVaultFolders(const std::filesystem::path& vaultFolder);

    KolvaOutlineState* outlineState() const { return m_outlineState.get(); }
    KolvaVault* vault() const { return m_vault.get(); }
    KolvaDirtyVault* dirtyVault() const { return m_dirtyVault.get(); }
    const std::filesystem::path& vaultFolder() const { return m_vaultFolder; }
    // <vault>/.N/tmp/images; empty for an in-memory session.
    const std::filesystem::path& tempImagesFolder() const { return m_tempImagesFolder; }

    // ---- IKolvaPersistence ----
    KolvaBulkPersistenceGuard beginBulk() override;
    void commitBulk() override;
    void rollbackBulk() override;
    KolvaDocument fetchDocument(const GUID& nodeId) override;
    std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetricsBatch(const std::vector<GUID>& nodeIds) override;
    void storeDocument(uint32_t kind, const KolvaDocument& document, const GUID& nodeId, int64_t writeBeginAt,
                       int64_t writeEndAt) override;
    void storeWritingMetrics(uint32_t kind, const GUID& nodeId, uint64_t totalCharCount, uint64_t dialogueCharCount,
                             uint64_t sceneCount, uint64_t hardSceneChangeCount, uint64_t softSceneChangeCount,
                             uint32_t parserVersion, const std::string& sceneChangeMarker,
                             uint32_t softSceneChangeLines) override;
    void deleteWritingMetrics(const GUID& nodeId) override;
    void deleteWritingMetricsBatch(const std::vector<GUID>& nodeIds) override;
    void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots) override;
    void markNodesDeleted(const std::vector<GUID>& nodeIds) override;
    KolvaMedia fetchMedia(const GUID& mediaId) override;
    void storeMedia(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes) override;
    void deleteDirtyDocument(const GUID& nodeId) override;
    KolvaWorkSettings fetchWorkSettings(const GUID& workNodeId) override;
    void storeWorkSettings(const GUID& workNodeId, const KolvaWorkSettings& settings) override;
    KolvaManuscriptReviewStatus fetchManuscriptReviewStatus(const GUID& manuscriptNodeId) override;
    void storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus& status) override;
    void deleteManuscriptReviewStatus(const GUID& manuscriptNodeId) override;
    KolvaAgentMemoAttribute fetchAgentMemoAttribute(const GUID& nodeId) override;
    void storeAgentMemoAttribute(const KolvaAgentMemoAttribute& attribute) override;
    void deleteAgentMemoAttribute(const GUID& nodeId) override;
    KolvaNodeAiWorkStatus fetchNodeAiWorkStatus(const GUID& nodeId) override;
    void storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus& status) override;
    void deleteNodeAiWorkStatus(const GUID& nodeId) override;
    KolvaPostingSiteSettings fetchPostingSiteSettings(const GUID& postingSiteNodeId) override;
    void storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings) override;
    KolvaPostingSitePublication fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                            const GUID& publishedRevisionNodeId) override;
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublications(const GUID& postingSiteNodeId) override;
    void storePostingSitePublication(const KolvaPostingSitePublication& publication) override;
    void deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId) override;
    void storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings) override;
    KolvaKoboSettings fetchKoboSettings(const GUID& koboNodeId) override;
    void storeKoboEntry(const KolvaKoboEntry& entry) override;
    KolvaKoboEntry fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                  const GUID& publishedRevisionNodeId) override;
    std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID& koboNodeId) override;
    void deleteKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                         const GUID& publishedRevisionNodeId) override;
    void storeKoboEvent(const KolvaKoboEvent& event) override;
    std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID& koboNodeId) override;
    void deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId) override;

    // ---- Pending attachment images ----
    // The pending image of <temp images>/<id>.bin and <id>.mime; `found` false when either
    // file is missing or the session has no temporary folder.
    KolvaMedia loadMedia(const GUID& mediaId);

    // ---- IKolvaOutlineOperator ----
    uint32_t appendChild(uint32_t parentIndex, const KolvaOutlineNodeData& node) override;
    bool setExpanded(uint32_t index, bool expanded) override;

    // The bulk nesting depth (0: no bulk open). For diagnostics and tests.
    uint32_t bulkDepth() const;

private:
    KolvaWorkspaceSession() = default;

    // Brings stored document character counts to the current counting rules, once.
    void upgradeDocumentCharCounts();
    // Empties the temporary attachment-images folder.
    void clearTempImages();
    // Rolls back whatever the open bulk has begun and returns to no bulk.
    void _abandonBulkTransactions() noexcept;
    // Copies the journal and the outline's dirty node rows into the vault (outermost commit).
    void flushDirtyVault();
    void _flushMedia();
    bool _journalHasDocumentKind(uint32_t kind);
    void _flushNodeFamilyRoots();
    void _flushDocuments();
    void _flushWritingMetrics();
    // Posting-site settings, publications, contest settings, entries and events, each
    // marker-backed table followed by its deletes (KolvaWorkspaceSessionPosting.cpp).
    void _flushPostingRecords();
    void _flushDeletedNodes();

    bool m_opened = false; // open() completed; the close then commits a last bulk
    std::filesystem::path m_vaultFolder;
    std::filesystem::path m_tempImagesFolder;
    std::unique_ptr<KolvaVaultFolderLock> m_folderLock;
    std::unique_ptr<KolvaVault> m_vault;
    std::unique_ptr<KolvaDirtyVault> m_dirtyVault;
    std::unique_ptr<KolvaOutlineState> m_outlineState;

    // Every vault and journal access runs inside it; an open bulk holds one extra entry.
    mutable std::recursive_mutex m_persistenceLock;
    bool m_bulkLockHeld = false;
    uint32_t m_bulkDepth = 0;
    bool m_rollbackRequested = false;
    std::optional<KolvaVault::Transaction> m_vaultTransaction;
    std::optional<KolvaDirtyVault::Transaction> m_dirtyTransaction;
};

// <vault>/images, <vault>/images/trash, <vault>/exports, <vault>/publish.
std::filesystem::path s_imagesFolderPath(const std::filesystem::path& vaultFolder);
std::filesystem::path s_imagesTrashFolderPath(const std::filesystem::path& vaultFolder);
std::filesystem::path s_exportsFolderPath(const std::filesystem::path& vaultFolder);
std::filesystem::path s_publishFolderPath(const std::filesystem::path& vaultFolder);

// <tempFolder>/<id>.bin and <tempFolder>/<id>.mime of a pending attachment image.
std::filesystem::path s_tempImageBinPath(const std::filesystem::path& tempFolder, const GUID& mediaId);
std::filesystem::path s_tempImageMimePath(const std::filesystem::path& tempFolder, const GUID& mediaId);

// Creates the data folder, its tmp folder and the temporary-images folder itself, in that
// order (existing folders and failures ignored). "添付画像の一時保存先が未初期化です。" for an
// empty path.
void s_ensureTempImagesFolder(const std::filesystem::path& tempFolder);

// A stored decimal setting: "" gives 0; any byte but 0-9, or a value beyond 64 bits,
// throws std::runtime_error(message).
uint64_t s_parseSettingUInt64(const std::string& text, const char* message);
