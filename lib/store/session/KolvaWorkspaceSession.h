// The façade over one open vault: it owns the vault database, the journal of uncommitted
// changes and the in-memory outline, and every view, job and agent tool reads and changes
// the vault through it. This file holds the session object and its open and close; its bulks
// (counted transactions over both databases) and persistence slots live in the journaled
// store it owns (KolvaJournaledStore), to which its persistence slots forward; the outermost
// commit's flush into the vault is the session's own (flushDirtyVault).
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
// Change notices reach the observers on the UI thread only (on any thread while no sink is
// set): from other threads they are OR-ed together and one dispatch request goes to the sink.
// Lock order: the persistence lock (the store's) before the outline lock, and before the
// notification lock. Leaf locks, held in short sections that call nothing and take no other
// lock: m_notificationLock and m_dictionaryCacheLock.
// The destructor runs when no other thread uses the session any more.
#pragma once

#include "core/KolvaLiveFiles.h"
#include "core/KolvaNonCopyable.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "store/session/IKolvaNotificationSubject.h"
#include "model/ports/IKolvaOutlineOperator.h"
#include "model/ports/IKolvaPersistence.h"
#include "store/session/IOutlineObserver.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/journal/KolvaDirtyVault.h"
#include "store/session/KolvaJournaledStore.h"
#include "store/session/KolvaNodeEditRegistry.h"
#include "store/vault/KolvaOwnerSettings.h"
#include "store/session/KolvaPostingSummary.h"
#include "store/vault/KolvaVault.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class IKolvaNotificationSink;
class IProgress;
class KolvaVaultFolderLock;

class KolvaWorkspaceSession : private KolvaNonCopyable,
                              public IKolvaPersistence,
                              public IKolvaOutlineOperator,
                              public IKolvaNotificationSubject,
                              public IKolvaPostingSummary,
                              public IKolvaKoboSummary {
public:
    // Opens the vault folder (an empty path: a session whose databases live in memory).
    // Throws "存在しない保管庫です。" for a missing folder, "この保管庫は既に開かれています。"
    // while another session holds it, and every failure of the journal, the vault, the
    // character-count upgrade, the outline and the first commit. The vault's schema steps,
    // the upgrade and the outline's repairs reach the database with the first commit; a
    // failed open commits none of them and leaves no journal and no metrics marker behind.
    static std::unique_ptr<KolvaWorkspaceSession> open(const std::filesystem::path& vaultFolder,
                                                       const std::string& applicationName);
    // The same, adopting the vault lock its caller already holds (taken before it repaired
    // or replaced the database files, so no other session could slip in between); null
    // takes the lock as above. The caller may keep a share of the lock: an open that fails
    // then leaves it held, for the caller to put the files right under it. Either way the
    // session's files are reached under the folder the lock resolved
    // (KolvaVaultFolderLock::vaultFolder()); vaultFolder() stays the folder as it was named.
    static std::unique_ptr<KolvaWorkspaceSession> open(const std::filesystem::path& vaultFolder,
                                                       const std::string& applicationName,
                                                       std::shared_ptr<KolvaVaultFolderLock> heldLock);
    // Commits what waits in the journal and the outline's dirty rows in one empty bulk, then
    // closes the outline (saving its metrics cache), the journal (deleting its files) and the
    // vault, and releases the vault lock. A bulk still open is rolled back instead.
    ~KolvaWorkspaceSession() override;

    // Creates images, images/trash with its README.txt, exports, publish and agents_logs
    // under the vault folder. Existing folders and folder failures are ignored; an existing
    // README.txt is never rewritten.
    static void prepareVaultFolders(const std::filesystem::path& vaultFolder);

    KolvaOutlineState* outlineState() const { return m_outlineState.get(); }
    KolvaVault* vault() const { return m_store->vault(); }
    KolvaDirtyVault* dirtyVault() const { return m_store->journal(); }
    // The vault folder as it was named (shown to the user); links above it may lead elsewhere.
    const std::filesystem::path& vaultFolder() const { return m_vaultFolder; }
    // <vault>/.N/tmp/images; empty for an in-memory session.
    const std::filesystem::path& tempImagesFolder() const { return m_tempImagesFolder; }

    // ---- IKolvaPersistence ----
    KolvaBulkPersistenceGuard beginBulk() override;
    // Whether the session stopped taking writes until the vault is reopened (a rollback that
    // could not put the outline or a database back): every bulk is refused then.
    bool writesStopped() const;
    void commitBulk() override;
    void rollbackBulk() override;
    KolvaDocument fetchDocument(const GUID& nodeId) override;
    // fetchDocument for many nodes in one read of the journal and one of the vault, in
    // request order (an unknown identifier gives an empty document with it).
    std::vector<KolvaDocument> fetchDocuments(const std::vector<GUID>& nodeIds);
    // The bodies alone of fetchDocuments, as UTF-16 (what the parser reads), in request order.
    std::vector<std::u16string> fetchDocumentBodiesUtf16(const std::vector<GUID>& nodeIds);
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
    // fetchManuscriptReviewStatus for many manuscripts at once, in request order.
    std::vector<KolvaManuscriptReviewStatus> fetchManuscriptReviewStatuses(const std::vector<GUID>& manuscriptNodeIds);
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
    std::vector<std::vector<KolvaPostingSitePublication>> fetchPostingSitePublicationsBatch(
        const std::vector<GUID>& postingSiteNodeIds) override;
    std::vector<std::vector<GUID>> fetchPostingSitePublishedRevisionIdsBatch(
        const std::vector<GUID>& postingSiteNodeIds) override;
    void storePostingSitePublication(const KolvaPostingSitePublication& publication) override;
    void deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId) override;
    void storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings) override;
    KolvaKoboSettings fetchKoboSettings(const GUID& koboNodeId) override;
    std::vector<KolvaKoboSettings> fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds) override;
    void storeKoboEntry(const KolvaKoboEntry& entry) override;
    KolvaKoboEntry fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                  const GUID& publishedRevisionNodeId) override;
    std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID& koboNodeId) override;
    std::vector<std::vector<KolvaKoboEntry>> fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds) override;
    void deleteKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                         const GUID& publishedRevisionNodeId) override;
    void storeKoboEvent(const KolvaKoboEvent& event) override;
    std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID& koboNodeId) override;
    std::vector<std::vector<KolvaKoboEvent>> fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds) override;
    void deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId) override;

    // ---- Notifications (observers are called on the UI thread only) ----
    // Observer registration: UI thread only; an observer is registered at most once.
    void addOutlineObserver(IOutlineObserver* observer);
    void removeOutlineObserver(IOutlineObserver* observer);
    // Delivers the flags to the outline observers now on the UI thread (or on any thread
    // while no sink is set); from another thread ORs them into the posted flags and asks
    // the sink for one dispatch; while busy only collects them.
    void notifyOutlineChanged(uint32_t flags);
    void setNotificationSink(IKolvaNotificationSink* sink) override;
    // UI thread: delivers everything collected, always ending with one outline delivery.
    void dispatchPendingNotifications() override;
    // While busy nothing is delivered or posted; clearing it delivers what accumulated.
    // Every job that holds the session sets it and clears it once: the session stays busy
    // until the last of overlapping jobs has cleared it.
    void setBusy(bool busy);
    bool isBusy() const;
    // Off the UI thread (with a sink): posts Attributes for the UI thread and answers true,
    // so the caller leaves its summary work to the dispatch. Otherwise false.
    bool deferToUiThread();
    // Drops a dictionary's cached entry count. Any thread.
    void invalidateDictionaryCache(uint32_t nodeIndex);

    // ---- Posting sites and contests (KolvaWorkspaceSessionPostingEdits.cpp) ----
    // Each validates first and changes nothing when a check fails (std::runtime_error with
    // the user's Japanese message), then lets the outline or one bulk store the change and
    // notifies. Callers: the pages on the UI thread; saveKoboSettings and addKoboEvent also
    // the agent tools on their thread.
    void savePostingSitePublication(uint32_t postingSiteIndex, uint32_t publishedRevisionIndex,
                                    const KolvaPostingSitePublication& publication);
    void saveKoboSettings(uint32_t koboIndex, const KolvaKoboSettings& settings);
    // postingSiteIndex ~0 for an entry without posting site; when given it is only checked.
    void updateKoboEntry(uint32_t koboIndex, uint32_t postingSiteIndex, uint32_t publishedRevisionIndex,
                         const KolvaKoboEntry& entry);
    void removeKoboEntry(uint32_t koboIndex, uint32_t postingSiteIndex, uint32_t publishedRevisionIndex);
    // The index of the event's node.
    int32_t addKoboEvent(uint32_t koboIndex, const KolvaKoboEvent& event);
    void removeKoboEvent(uint32_t koboIndex, const GUID& eventId);
    // Loaders of the pages and the agent tools (any thread): node guard, then the outline.
    KolvaPostingSiteOverview loadPostingSiteOverview(uint32_t postingSiteIndex);
    std::vector<KolvaPublicationCandidate> loadPublicationCandidates(uint32_t postingSiteIndex);
    KolvaKoboOverview loadKoboOverview(uint32_t koboIndex);
    // loadKoboOverview of each contest, in order, from one read of each kind of record.
    std::vector<KolvaKoboOverview> loadKoboOverviews(const std::vector<uint32_t>& koboIndexes);
    std::vector<KolvaKoboEntryCandidate> loadKoboEntryCandidates(uint32_t koboIndex);
    KolvaPublicationSearchResult searchPublications(const KolvaPublicationSearchQuery& query);

    // ---- Posting and contest summaries (KolvaWorkspaceSessionPostingSummary.cpp); UI
    // thread only, no lock. ----
    void addPostingSummaryObserver(IKolvaPostingSummaryObserver* observer) override;
    void removePostingSummaryObserver(IKolvaPostingSummaryObserver* observer) override;
    bool isPostingSummaryReady() const override;
    KolvaPostingSummaryTotals postingSummaryTotals() const override;
    KolvaPostingSiteSummary postingSiteSummary(uint32_t postingSiteIndex) const override;
    KolvaPublishedManuscriptSummary publishedManuscriptSummary(uint32_t publishedRevisionIndex) const override;
    KolvaPostingRegistrationSummary postingRegistrationSummary(uint32_t registrationIndex) const override;
    void addKoboSummaryObserver(IKolvaKoboSummaryObserver* observer) override;
    void removeKoboSummaryObserver(IKolvaKoboSummaryObserver* observer) override;
    bool isKoboSummaryReady() const override;
    KolvaKoboSummaryTotals koboSummaryTotals() const override;
    KolvaKoboEntitySummary koboSummary(uint32_t koboIndex) const override;
    // Builds the summary anew, replaces the cached one and answers whether they differed.
    // A failure leaves the cached summary as it was.
    bool rebuildPostingSummary();
    bool rebuildKoboSummary();
    void notifyPostingSummaryObservers();
    // Rebuilds the contest summary (deferred off the UI thread) and tells its observers
    // when it changed; nothing while it has no observer and was never built.
    void notifyKoboSummaryObservers();
    // The summary step of a dispatch and of the edit wrappers: the posting summary when it
    // has observers or was built (unless deferred), then the contest summary.
    void refreshSummaries();

    // ---- Documents ----
    // The node's document: the journal's pending row, the vault's, or an empty document.
    KolvaDocument loadDocument(uint32_t nodeIndex);
    // The editor's save: the caller's character count is stored as given (the session does
    // not recount); the node's metrics, the document and, for a counted manuscript, its
    // writing metrics are committed in one bulk; observers then hear Attributes.
    void saveDocument(const GUID& nodeId, const std::string& body, uint64_t charCount);
    // A new note named name, holding body, beside the node: its next sibling where the
    // parent takes notes, else the node's last child, else, going up from the node, after
    // the first ancestor whose parent takes notes or at the end of the notebook (a work's
    // ノート, the vault's 汎用アウトライン) beside it. Note and document in one bulk (a failure
    // leaves neither); returns the note's index. std::runtime_error when nowhere takes a note.
    uint32_t keepTextBeside(uint32_t nodeIndex, const std::string& name, const std::string& body, uint64_t charCount);
    // The importers' write into their open bulk; a time of 0 is not given.
    void saveImportedDocument(const GUID& nodeId, const std::string& body, uint64_t charCount, int64_t createdAt,
                              int64_t updatedAt, int64_t writeBeginAt, int64_t writeEndAt);
    // Corrects stored times; 0 keeps the stored value.
    void setDocumentTimestamps(const GUID& nodeId, int64_t createdAt, int64_t updatedAt);
    std::vector<KolvaManuscriptMetricsBatchRow> loadManuscriptMetrics(const std::vector<uint32_t>& manuscriptIndices,
                                                                      bool* recomputed);

    // ---- Media and pending attachment images ----
    // The pending image of <temp images>/<id>.bin and <id>.mime; `found` false when either
    // file is missing or the session has no temporary folder.
    KolvaMedia loadMedia(const GUID& mediaId);
    // Writes the pending image's two files. "添付画像の一時保存先が未初期化です。" in memory.
    void saveTempImage(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes);
    // Commits the image as media in a bulk of its own, then deletes its pending files.
    void commitTempImage(const GUID& mediaId, const std::string& mimeType, const std::vector<uint8_t>& bytes);
    // Deletes every file (not the sub-folders) of the temporary images folder. Runs only
    // while no other thread uses the session. "一時添付画像を削除できませんでした。"
    void clearTempImages();
    // Moves media that no document refers to into <vault>/images/trash.
    void rescueUnreferencedMedia();

    // ---- Dictionaries ----
    // Appends "word,memo,readings" as a line of the dictionary's body and saves it.
    void addDictionaryItem(uint32_t dictionaryIndex, const std::string& word, const std::string& readings,
                           const std::string& memo);
    // The number of entry lines (lines with a byte other than space, TAB or CR), cached.
    uint64_t loadDictionaryEntries(uint32_t dictionaryIndex);
    KolvaDictionaryNodes loadApplicableDictionaries(uint32_t nodeIndex);

    // ---- Settings (written to the vault directly, under the persistence lock) ----
    std::string getSetting(const std::string& key);
    void setSetting(const std::string& key, const std::string& value);
    KolvaOwnerSettings loadOwnerSettings();
    // Writes the owner row under the persistence lock (into the caller's bulk when one is open).
    void storeOwnerSettings(const KolvaOwnerSettings& owner);
    // Stored folder, else the Documents folder ("Documentsフォルダーを取得できませんでした。").
    std::filesystem::path importDefaultPath();
    void setImportDefaultPath(const std::filesystem::path& path);
    // Stored folder, else <vault>/exports; empty for a session in memory.
    std::filesystem::path exportDefaultPath();
    void setExportDefaultPath(const std::filesystem::path& path);
    std::string editorFontPreset();
    int editorFontSizePx();
    std::string verticalPreviewFontPreset();
    int verticalPreviewFontSizePx();
    std::string uiFontPreset();
    void setUiFontPreset(const std::string& preset);
    void setUiFontFamily(const std::string& family);
    std::string uiThemeMode();
    void setUiThemeMode(const std::string& mode);
    // "external" or "internal"; any other stored text reads as "external".
    std::string browserMode();
    // <vault>/exports/markdown-export-targets.json; empty for a session in memory.
    std::filesystem::path markdownExportTargetsPath() const;

    // ---- Outline edits (KolvaWorkspaceSessionEdits.cpp) ----
    // Each runs the outline's operation (in its own bulk) and then, when it is the
    // outermost edit, refreshes the posting and contest summaries where marked and tells
    // the observers All once; an edit nested in another one, or made by an observer during
    // a delivery, leaves All pending for the outer level. A failure notifies nothing.
    // Any thread (job threads clone, trash, purge and import).
    uint32_t insertChild(uint32_t parentIndex, const KolvaOutlineNodeData& node, uint32_t position);
    uint32_t duplicateNode(uint32_t index, const KolvaOutlineCloneOptions& options, IProgress* progress);
    // std::runtime_error "can not clone." when the outline refuses the destination.
    uint32_t cloneNode(uint32_t sourceIndex, uint32_t destParentIndex, uint32_t position,
                       const KolvaOutlineCloneOptions& options, IProgress* progress);
    void moveToTrash(uint32_t index);
    void purge(uint32_t index);
    // Deletes everything inside the trash for good (KolvaLinkAlivedError while a node outside
    // still links into it; nothing changes then).
    void emptyTrash();
    void moveNode(uint32_t index, uint32_t newParentIndex, uint32_t position);
    // std::runtime_error "関係図リンクノードを選択してください。" for a node of another kind.
    void changeGraphAliasTarget(uint32_t aliasIndex, uint32_t newEntityIndex);
    // The tree's drops of a ledger entry onto a graph, and of a graph alias onto another
    // alias: the outline's operations of those names ("関係図リンクノードを作成できません。",
    // "リンクノードを自動文脈へ移動できません。" when refused), each telling the observers once.
    uint32_t createGraphAlias(uint32_t entityIndex, uint32_t destParentIndex, uint32_t position);
    KolvaGraphAutoContextResult moveGraphAliasIntoAutoContext(uint32_t aliasIndex, uint32_t destAliasIndex,
                                                              uint32_t position);
    // A new context "新規文脈" at the destination holding a clone of the alias; summaries
    // refreshed and observers told once, like the other clones.
    KolvaGraphAutoContextResult cloneGraphAliasIntoAutoContext(uint32_t aliasIndex, uint32_t destAliasIndex,
                                                               uint32_t position,
                                                               const KolvaOutlineCloneOptions& options,
                                                               IProgress* progress);
    void convertKind(uint32_t index, uint32_t newKind);
    // The title strip's rename: the outline's rename (in its own bulk; "このノードは名前を変更
    // できません。" for a system node) and then Attributes once, left pending like the other
    // edits when nested. A failure notifies nothing.
    void renameNode(uint32_t index, const std::string& name);
    // A published manuscript of the revision at the position of the published folder.
    uint32_t addPublishedRevision(uint32_t publishedRootIndex, uint32_t revisionIndex, uint32_t position);
    // The published manuscript now publishes another revision of its work; its contest
    // entries move with it.
    void changePublishedRevision(uint32_t publishedRevisionIndex, uint32_t revisionIndex);
    // Expands every ancestor of the node (not the node itself); -1 does nothing. No notice:
    // the callers repaint what they show.
    void expandAncestors(int32_t index);
    // The editors that show a node share its edit lock here. UI thread only.
    KolvaNodeEditRegistry& nodeEditRegistry() { return m_nodeEditRegistry; }

    // ---- IKolvaOutlineOperator (outline edits too) ----
    // Inserts at the end of the parent's children.
    uint32_t appendChild(uint32_t parentIndex, const KolvaOutlineNodeData& node) override;
    // Notifies only when the flag changed.
    bool setExpanded(uint32_t index, bool expanded) override;

    // The bulk nesting depth (0: no bulk open). For diagnostics and tests.
    uint32_t bulkDepth() const;

    // ---- Node attributes by node index (KolvaWorkspaceSessionAttributes.cpp) ----
    // Each checks the node's kind first (the guards of KolvaNodeAttributeRules.h).
    KolvaWorkSettings loadWorkSettings(uint32_t workIndex);
    KolvaManuscriptReviewStatus loadManuscriptReviewStatus(uint32_t manuscriptIndex);
    // The stored attributes of the given nodes, each node once: journal records first, then
    // vault records, each in request order. A node left out has the default state.
    std::vector<KolvaAgentMemoAttribute> loadAgentMemoAttributes(const std::vector<uint32_t>& nodeIndices);
    std::vector<KolvaNodeAiWorkStatus> loadNodeAiWorkStatuses(const std::vector<uint32_t>& nodeIndices);
    // The set operations check the node and the values before anything is written, commit a
    // bulk of their own (or join the caller's) and then notify Attributes.
    void saveWorkSettings(uint32_t workIndex, const KolvaWorkSettings& settings);
    // One state for many manuscripts, one bulk each: a failure at the n-th leaves the
    // earlier ones committed (and notified). "writing" deletes; the time counts for
    // "reviewed" only.
    void setManuscriptReviewStatus(const std::vector<uint32_t>& manuscriptIndices,
                                   const KolvaManuscriptReviewStatus& status);
    // The caller's time is ignored: a stored state is stamped now; "active" deletes.
    void setAgentMemoAttribute(uint32_t nodeIndex, const KolvaAgentMemoAttribute& attribute);
    // The empty state deletes.
    void setNodeAiWorkStatus(uint32_t nodeIndex, const KolvaNodeAiWorkStatus& status);

    // ---- Agent personalization and agent memory (KolvaWorkspaceSessionAgentMemory.cpp) ----
    // Written to the vault directly under the persistence lock (no bulk, no notice); each
    // checks its arguments before taking the lock.
    std::string loadAgentPersonalization();
    // At most 4000 code points ("AIパーソナライズ本文が長すぎます。").
    void saveAgentPersonalization(const std::string& body);
    std::vector<KolvaAgentMemory> loadAgentMemories();
    // Validates, keeps the stored createdAt when the record has none, stamps updatedAt now.
    void saveAgentMemory(const KolvaAgentMemory& memory);
    // Carries out a pending memory's action (remember, update, forget for its agents or
    // globally). Both the proposal and the memory it acts on are checked before either is
    // written, then written in one transaction (or the caller's open bulk).
    void approvePendingAgentMemory(const GUID& memoryId);
    void discardPendingAgentMemory(const GUID& memoryId);
    // The user withdraws an active memory from every prompt: it becomes archived, last
    // changed by "user". Anything but an active memory throws.
    void archiveActiveAgentMemory(const GUID& memoryId);
    // For "codex", "claude-code", "lm-studio" or "user".
    KolvaAgentMemoryPrompt buildAgentMemoryPrompt(const std::string& provider);
    // For "all", "codex", "claude-code" or "lm-studio".
    KolvaAgentMemoryList listAgentMemoriesForProvider(const std::string& provider);

private:
    KolvaWorkspaceSession() = default;

    // Brings stored document character counts to the current counting rules, once.
    void upgradeDocumentCharCounts();
    // The outermost commit's flush (KolvaWorkspaceSessionFlush.cpp): with the persistence
    // lock held and the bulk's vault and journal transactions open, writes the journal and
    // the outline's dirty node rows into the vault and empties the journal. Nothing at all
    // while the session has no outline. Any failure throws and skips the remaining steps.
    void flushDirtyVault();
    // The open once both databases are up: the character-count upgrade, the outline and the
    // first commit, which also commits the vault's schema steps and the upgrade.
    void _completeOpen();
    // Undoes an open that failed once both databases were up: the outline closes without
    // saving figures, the vault closes (rolling back everything the open wrote) and the
    // journal deletes its files; a metrics marker the open wrote is removed.
    void _abandonOpen(const std::filesystem::path& metricsMarker, bool markerWasPresent) noexcept;
    void _deliverOutlineChanged(uint32_t flags);
    // The frame of the outline-edit wrappers around one outline operation.
    template <class Edit>
    auto _runOutlineEdit(bool refreshesSummaries, Edit&& edit);
    // A setting's stored text, read under the persistence lock.
    std::string _settingText(const char* key);
    // After a rollback that put the outline back: drops the dictionary counts, refreshes the
    // summaries and tells the observers that everything changed.
    void _refreshAfterRollback() noexcept;

    bool m_opened = false; // open() completed; the close then commits a last bulk
    std::filesystem::path m_vaultFolder;
    std::filesystem::path m_tempImagesFolder;
    std::shared_ptr<KolvaVaultFolderLock> m_folderLock;
    // Keeps the file layer from opening the databases this session's connections hold.
    KolvaLiveFiles::Registration m_liveFiles;
    // The vault, the journal, the bulks and the persistence lock.
    std::unique_ptr<KolvaJournaledStore> m_store;
    std::unique_ptr<KolvaOutlineState> m_outlineState;

    // Leaf lock: guards the flags, the busy flag, the sink and the observer set, in short
    // sections that call nothing. Taken after the persistence lock, never before it.
    mutable std::recursive_mutex m_notificationLock;
    std::set<IOutlineObserver*> m_outlineObservers;
    uint32_t m_pendingFlags = 0; // collected during a delivery or a nested outline edit
    uint32_t m_postedFlags = 0;  // waiting for the UI thread; non-zero: a dispatch is on its way
    std::atomic<uint32_t> m_outlineEditDepth{0};
    KolvaNodeEditRegistry m_nodeEditRegistry;
    uint32_t m_busyCount = 0; // jobs holding the session busy
    IKolvaNotificationSink* m_notificationSink = nullptr;

    // The cached summaries and their observers: UI thread only, no lock.
    std::set<IKolvaPostingSummaryObserver*> m_postingSummaryObservers;
    std::set<IKolvaKoboSummaryObserver*> m_koboSummaryObservers;
    KolvaPostingSummaryCache m_postingSummary;
    KolvaKoboSummaryCache m_koboSummary;

    // Entry counts of dictionaries, dropped whenever a dictionary body is written. Leaf lock.
    std::mutex m_dictionaryCacheLock;
    std::unordered_map<GUID, uint64_t> m_dictionaryCache;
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

// The font-size rule: ASCII digits only (leading zeros allowed) giving 10 to 30; any other
// text, or a value beyond 32 bits, gives the default.
int s_parseFontSizePx(const std::string& text, int defaultValue);

// A stored decimal setting: "" gives 0; any byte but 0-9, or a value beyond 64 bits,
// throws std::runtime_error(message).
uint64_t s_parseSettingUInt64(const std::string& text, const char* message);
