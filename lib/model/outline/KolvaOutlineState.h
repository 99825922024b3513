// The in-memory outline of the open vault: every node record in one store addressed by
// 32-bit indices, the identifier index, typed lookups of the fixed sub-structures, the
// dirty set of rows to write at the next commit, family roots, and the per-node metrics
// (kept across sessions in metrics.cache). An existing vault's outline is restored from
// its rows at creation, with the repairs older vaults need (KolvaOutlineStateRestore.cpp).
// The node metrics, the posting upkeep and the contest upkeep are carried by three owned
// collaborators: KolvaOutlineMetrics, KolvaOutlinePostingUpkeep and KolvaOutlineKoboUpkeep.
//
// Threads: safe from any thread. One reader-writer lock guards the whole state; every
// lookup shares it and hands out copies, every mutation holds it exclusively for its
// whole operation. The lock is reentrant for the thread that holds it, so an edit may
// call lookups, and a behaviour may ask the session to append a child, while it holds the
// lock. Work that needs one consistent view across many calls reads under one lock
// (readNodes) or copies the store (snapshotNodes).
// Lock order: the persistence lock (beginning a bulk) before the outline lock, never the
// reverse; so an edit begins its bulk first, and commits it after releasing this lock
// unless it is nested inside a bulk begun before the lock was taken.
//
// Node store rules: a node's index is its position and equals its record's m_index; new
// nodes are appended; slots are never removed or reused while the vault is open (a node
// deleted for good keeps its slot, not alive, and its identifier-index entry), except
// that the rollback of the outermost bulk cuts off the slots appended since that bulk began.
#pragma once

#include "model/outline/KolvaIntegrityReport.h"
#include "model/outline/KolvaNodeFamilyRoot.h"
#include "model/outline/KolvaNodeIndexMap.h"
#include "model/outline/KolvaNodeMetrics.h"
#include "core/KolvaNonCopyable.h"
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "model/outline/KolvaOutlineKoboUpkeep.h"
#include "model/outline/KolvaOutlineMetrics.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/outline/KolvaOutlinePostingUpkeep.h"
#include "platform/KolvaReentrantSharedMutex.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class IKolvaOutlineStore;
struct KolvaManuscriptMetricsBatchRow;
struct KolvaKoboEntry;
struct KolvaKoboEntryCandidate;
struct KolvaKoboEvent;
struct KolvaKoboOverview;
struct KolvaPostingSiteOverview;
struct KolvaPostingSitePublication;
struct KolvaPublicationCandidate;
struct KolvaPublishedRevisionInfo;
class IKolvaPersistence;
class IKolvaOutlineOperator;
class IKolvaOutlineStateBehavior;
class IProgress;

// The dictionaries that apply to a node.
struct KolvaDictionaryNodes {
    uint32_t sharedDictionaryIndex = kNoNodeIndex;      // first child of the novel root
    std::vector<uint32_t> universeDictionaryIndices;    // adopted universes', then the enclosing universe's
    uint32_t workDictionaryIndex = kNoNodeIndex;        // the enclosing work's; ~0 outside a work
};

// What the auto-context operations made: the new context and the moved alias or the root
// of the clone; ~0 until set.
struct KolvaGraphAutoContextResult {
    uint32_t contextIndex = kNoNodeIndex;
    uint32_t aliasIndex = kNoNodeIndex;
};

class KolvaOutlineState : private KolvaNonCopyable {
public:
    struct NodeSlot {
        uint8_t m_alive = 1;  // 0 for a node deleted for good
        KolvaOutlineNodeData m_data;
    };
    using NodeStore = std::vector<NodeSlot>;
    // One step of a clone plan, built by the node's behaviour: the source node to copy, the
    // source whose copy becomes its parent (copied by an earlier step; ~0 for the first
    // step, whose copy goes under the destination), and what the copy links to.
    struct ClonePlanStep {
        uint32_t sourceIndex = kNoNodeIndex;
        uint32_t parentSourceIndex = kNoNodeIndex;
        KolvaClonePlanLinkMode mode = KolvaClonePlanLinkMode::None;
    };
    using NodeIndexMap = KolvaNodeIndexMap;
    using Lock = KolvaReentrantSharedMutex;
    using NodeMetrics = KolvaNodeMetrics;

    // Builds the outline of the open vault. std::logic_error "引数の省略はできません。"
    // without persistence; every failure destroys the half-built state and propagates.
    static std::unique_ptr<KolvaOutlineState> create(IKolvaOutlineStore* vault, IKolvaPersistence* persistence,
                                                     IKolvaOutlineOperator* outlineOperator);
    virtual ~KolvaOutlineState();

    IKolvaOutlineStore* vault() const { return m_vault; }
    IKolvaPersistence* persistence() const { return m_persistence; }
    IKolvaOutlineOperator* outlineOperator() const { return m_outlineOperator; }

    // ---- Lookups: shared lock, no change of state. ----
    // The slot count (live and deleted nodes).
    uint32_t nodeCount() const;
    // ~0 when the identifier was never appended; deleted nodes keep their entry.
    uint32_t indexOf(const GUID& nodeId) const;
    // A copy of the node. std::out_of_range "invalid node index"; std::runtime_error
    // "node has been deleted.".
    KolvaOutlineNode getNode(uint32_t index) const;
    // The number of the node's children, with getNode's errors (no copy of the list).
    uint32_t childCount(uint32_t index) const;
    // std::out_of_range "node index is out of range.".
    bool isAlive(uint32_t index) const;
    KolvaOutlineNode novelRootNode() const;
    KolvaOutlineNode worksRootNode() const;
    KolvaOutlineNode universeRootNode() const;
    KolvaOutlineNode genericRootNode() const;
    KolvaOutlineNode trashNode() const;
    // The nearest node of the kind from the node itself upwards; ~0 when none or for ~0.
    // std::out_of_range "ancestor index is out of range."; std::runtime_error
    // "ancestor node has been deleted.".
    uint32_t findAncestorOfKind(uint32_t index, uint32_t kind) const;
    // The same walk matching the identifier (with Trash: is the node inside the trash).
    uint32_t findAncestorById(uint32_t index, const GUID& nodeId) const;
    // The enclosing work.
    uint32_t worksOf(uint32_t index) const;
    // True when ancestorIndex is a proper ancestor of index. Never raises.
    bool isDescendantOf(uint32_t index, uint32_t ancestorIndex) const;
    // The end of the node's link chain; ~0 when the node has no link or a target on the
    // way is bad. std::out_of_range "node index is out of range."; "node has been deleted.".
    uint32_t resolveLink(uint32_t index) const;
    // Fixed sub-structures (messages as the program's lookups raise them).
    uint32_t ledgerRootOfSetting(uint32_t settingIndex) const;
    uint32_t manuscriptsRootOf(uint32_t index) const;
    uint32_t linkedUniverseRootOf(uint32_t index) const;
    uint32_t ledgerRootOfUniverse(uint32_t universeIndex) const;
    uint32_t draftOf(uint32_t worksIndex) const;
    uint32_t publishedRootOf(uint32_t worksIndex) const;
    // A manuscript itself, or every manuscript below a manuscripts root or folder in
    // document order (a manuscript's own children are not visited).
    std::vector<uint32_t> listManuscripts(uint32_t index) const;
    KolvaDictionaryNodes dictionaryNodes(uint32_t index) const;

    // Runs fn(const NodeStore&) under the shared lock and returns its result: one
    // consistent view across many reads. The reference must not outlive the call.
    template <class F>
    decltype(auto) readNodes(F&& fn) const
    {
        std::shared_lock lock(m_lock);
        return std::forward<F>(fn)(std::as_const(m_nodes));
    }
    // A copy of the whole node store.
    NodeStore snapshotNodes() const;

    // ---- Dirty set: rows to write at the next outermost commit. ----
    // std::out_of_range "dirty node index is out of range.". Marking twice lists once;
    // deleted nodes may be marked (the flush skips them). Marking saves the slot into the
    // bulk's record first, so an edit that marks a slot before it changes it needs no save of
    // its own; a mark after the change saves the changed state, which a rollback cannot undo.
    void markDirty(uint32_t index);
    // The marked indices in order of their first marking.
    std::vector<uint32_t> dirtyNodes() const;
    // After the outermost commit succeeded: clears the marks and the changed flag of the
    // metrics revision, and forgets the bulk's record (there is nothing left to roll back).
    void clearDirtyNodes();
    // Whether the next outermost commit has node rows or a metrics revision to write.
    bool hasDirtyWork() const;
    // Inside the vault's open transaction at the outermost commit: upserts the rows of the
    // marked live nodes in marking order (each written node also gets a documents row,
    // unless cloned documents are pending, which insert theirs), and stores the setting
    // "system.metrics.revision" when the revision changed. Clears nothing.
    void flushDirtyNodes(bool cloneInsertPending);

    // ---- The outermost bulk's record (KolvaOutlineStateRollback.cpp): a rolled-back bulk
    // leaves the outline as it found the bulk, whatever the edits inside it changed. Every edit
    // saves a slot's state into the record before it first changes that slot (as a pager
    // journals a page before it writes it), so a failure at any step of an edit, before or after
    // its dirty marks, is taken back. The session's store calls these under the persistence
    // lock, from the bulk's own thread. ----
    // The outermost bulk began: remembers the slot count, the dirty marks and the metrics
    // revision. From here the slots the bulk's thread changes, its own counts and its revision
    // bumps are recorded.
    void beginBulkRecord();
    // The outermost bulk committed (or the vault took everything it held): the record is
    // forgotten, the dirty marks stay.
    void endBulkRecord();
    // The outermost bulk rolled back: the slots appended since are cut off, every saved slot
    // takes its saved state again, own counts, dirty marks and the metrics revision go back,
    // and the figures along the changed paths are recomputed. Reads nothing from the vault and
    // costs what the bulk touched. True when anything changed; false without a record.
    bool rollBackBulkRecord();

    // ---- Family roots. ----
    // Applies the family rule to the subtree of every live node without a parent, in slot
    // order. With persist, the changed assignments are stored in a bulk of their own.
    void recomputeFamilyRoots(bool persist);

    // ---- Node metrics (KolvaOutlineMetrics): one record per slot, updated along the
    // changed path by every edit, saved in metrics.cache at destruction. ----
    // A copy of the node's record. std::out_of_range "node index is out of range." or
    // "metrics index is out of range.".
    NodeMetrics nodeMetrics(uint32_t index) const { return m_metrics.nodeMetrics(index); }
    // Sets the node's own character count and moves its subtree count and its ancestors'
    // by the difference; advances the metrics revision when the count changed. Index 0 is
    // ignored.
    void setNodeCharCount(uint32_t index, uint64_t charCount) { m_metrics.setNodeCharCount(index, charCount); }
    // Recomputes the derived figures of one node from its children's records.
    void recomputeNodeMetrics(uint32_t index) { m_metrics.recomputeNodeMetrics(index); }
    // Recomputes the node's whole subtree, children before parents.
    void recomputeSubtreeMetrics(uint32_t index) { m_metrics.recomputeSubtreeMetrics(index); }
    // Recomputes the node and its ancestors below the root; the root is never recomputed.
    void recomputeAncestorMetrics(uint32_t index) { m_metrics.recomputeAncestorMetrics(index); }
    // After slots were appended: gives them records, recomputes every slot from the last
    // down to firstNewIndex, then the ancestors of index.
    void recomputeMetricsFrom(uint64_t firstNewIndex, uint32_t index)
    {
        m_metrics.recomputeMetricsFrom(firstNewIndex, index);
    }
    // The full build: own counts from the vault's documents, every figure recomputed.
    void buildAllMetrics() { m_metrics.buildAllMetrics(); }
    // The records a full build would give from the current own counts, with the slots the
    // build does not reach left as they are (the records are not changed): what the
    // incremental updates must always equal.
    std::vector<NodeMetrics> fullMetricsFromOwnCounts() const { return m_metrics.fullMetricsFromOwnCounts(); }
    // A copy of every record.
    std::vector<NodeMetrics> snapshotMetrics() const { return m_metrics.snapshotMetrics(); }
    uint64_t metricsRevision() const { return m_metrics.metricsRevision(); }
    // metrics.cache beside the vault database; empty for an in-memory vault or no vault.
    std::filesystem::path metricsCachePath() const { return m_metrics.metricsCachePath(); }
    // The close writes no metrics cache (writes stopped, or an open abandoned): kept apart
    // from the dirty marks, which a commit or a rollback clears.
    void discardMetricsCache() { m_metrics.discardCache(); }

    // ---- Writing metrics of manuscripts: the parser's five counts per counted manuscript,
    // stored through the persistence slots; the outline keeps none in memory. ----
    // A live Manuscript with a ManuscriptsRoot at or above it. False for a bad index, a
    // deleted node or another kind; never raises.
    bool isCountedManuscript(uint32_t index) const;
    // Recomputes and stores the node's writing metrics from `body`, the document the caller
    // has just stored (the save has it in hand, so it is never read back), or deletes them
    // when the node is not counted; in a bulk of its own. std::out_of_range "node index is
    // out of range."; "node has been deleted.".
    void refreshManuscriptMetrics(uint32_t index, std::string_view body);
    // The same for every node of the subtree, in one bulk; every node that is not counted
    // gets a delete. "執筆メトリクス更新対象のノードが不正です。" for a bad node on the way.
    void updateWritingMetrics(uint32_t index);
    // Deletes the stored writing metrics of the nodes, in one bulk.
    // "執筆メトリクス削除対象のノードが不正です。" before anything is written.
    void deleteWritingMetrics(const std::vector<uint32_t>& indices);
    // One row per requested counted manuscript, in request order; stale or missing metrics
    // are recomputed and stored first (each in a bulk of its own), and *recomputed (when
    // given) tells whether any were.
    std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetrics(const std::vector<uint32_t>& manuscripts,
                                                                       bool* recomputed);
    // Stores an imported document (store kind Imported) into the caller's open bulk; a
    // time of 0 is not given. Begins no bulk and leaves the node's count to the caller.
    void storeImportedDocument(const GUID& nodeId, const std::string& body, uint64_t charCount, int64_t createdAt,
                               int64_t updatedAt, int64_t writeBeginAt, int64_t writeEndAt);

    // ---- Structural edits: each begins its bulk (the persistence lock) before it takes
    // this lock exclusively, and ends with the bulk's commit; when the edit is the
    // outermost bulk, that commit writes the dirty rows. ----
    // The kinds the add-node menu offers under the node. std::out_of_range "parent index
    // is out of range."; std::runtime_error "parent node has been deleted.".
    std::vector<uint32_t> allowedChildKinds(uint32_t parentIndex) const;
    // The kinds the convert menu offers for the node (same messages).
    std::vector<uint32_t> conversionTargetKinds(uint32_t index) const;
    // Converts the node (and what its behaviour converts with it) into newKind.
    void convertKind(uint32_t index, uint32_t newKind);
    // Creates a node from the record (type, kind, identifier, name, expanded flag and, for
    // linking kinds, m_linkTo as an index) at the child position under the parent, with
    // its kind's fixed sub-structure; returns its index. A failure leaves no new slot.
    uint32_t insertChild(uint32_t parentIndex, const KolvaOutlineNodeData& node, uint32_t position);
    // Renames a User node; a published manuscript's registration and entry nodes follow.
    void rename(uint32_t index, const std::string& name);
    // True when the flag changed (nothing is written otherwise).
    bool setExpanded(uint32_t index, bool expanded);
    // Whether the add-node menu is offered under the node.
    bool canAddChild(uint32_t index) const;
    // Whether moveNode with these arguments would be accepted; never raises for refusals.
    bool canMove(uint32_t index, uint32_t destParent, uint32_t position, bool checkLinks) const;
    // Moves the node with its subtree to the child position of the destination.
    void moveNode(uint32_t index, uint32_t destParent, uint32_t position);

    // ---- Deletion: to the trash, and for good (purge, empty). ----
    // std::out_of_range "node index is out of range."; std::runtime_error "node has been
    // deleted.". False for fixed and other System nodes (registration, entry and event nodes
    // aside) and for nodes already inside the trash.
    bool canMoveToTrash(uint32_t index) const;
    // Moves the node with its subtree to the end of the trash's children; its records
    // outside the outline (registrations, contest entries and events) are released.
    void moveToTrash(uint32_t index);
    // True exactly for a node inside the trash that may go (not the trash itself, no other
    // System node than registration, entry and event nodes).
    bool canPurge(uint32_t index) const;
    // Deletes the node and its subtree for good, with link targets that hang detached from
    // the tree. KolvaLinkAlivedError when a node that stays links into what would go.
    void purge(uint32_t index);
    // Deletes everything inside the trash for good. KolvaLinkAlivedError as for purge.
    void emptyTrash();

    // ---- Published manuscripts and posting registrations (KolvaOutlinePostingUpkeep).
    // Index faults come first, per argument: std::out_of_range "node index is out of
    // range.", std::runtime_error "node has been deleted."; refusals are std::runtime_error
    // with the user's Japanese message, raised before anything changes. The records are the
    // ones of KolvaPostingOverview.h. ----
    // The revisions of the published folder's work, in the draft's child order.
    std::vector<KolvaPublishedRevisionInfo> publishCandidateRevisions(uint32_t publishedFolder) const;
    // The revision a published manuscript links to, with its manuscripts root's counts.
    KolvaPublishedRevisionInfo publishedRevisionInfo(uint32_t publishedRevision) const;
    // A new published manuscript of a revision of the same work (insertChild's bulk).
    uint32_t addPublishedRevision(uint32_t publishedFolder, uint32_t revision, uint32_t position);
    // Points the published manuscript at another revision of its work; its contest entries
    // follow in the same bulk, refused when that revision is already entered in the contest.
    void changePublishedRevision(uint32_t publishedRevision, uint32_t revision);
    // A registration node only (no record).
    uint32_t createPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision, uint32_t position);
    // The first live registration node under the site linking to the manuscript; ~0 when none.
    uint32_t findPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision) const;
    // Node (last child of the site) and default record, in one bulk.
    void registerToPostingSite(uint32_t postingSite, uint32_t publishedRevision);
    // Stores the record's data under the stored registration; the node is not changed.
    void updatePostingSitePublication(uint32_t postingSite, uint32_t publishedRevision,
                                      const KolvaPostingSitePublication& data);
    // The registration node goes to the trash (releasing the record), or the record is deleted.
    void unregisterFromPostingSite(uint32_t postingSite, uint32_t publishedRevision);
    KolvaPostingSiteOverview postingSiteOverview(uint32_t postingSite) const;
    // The overviews of many sites, in their order; a published manuscript registered on
    // several of them is looked up once.
    std::vector<KolvaPostingSiteOverview> postingSiteOverviews(std::span<const uint32_t> postingSites) const;
    // Published manuscripts of every work not yet registered on the site.
    std::vector<KolvaPublicationCandidate> listPostingSitePublications(uint32_t postingSite) const;

    // ---- Contests: folders, entries and events (KolvaOutlineKoboUpkeep) ----
    // The first live child of the kind (entries folder 36, events folder 37); ~0 otherwise.
    uint32_t findKoboSubFolder(uint32_t kobo, uint32_t kind) const;
    // Finds the folder (giving it back its fixed name) or makes it at its fixed position.
    uint32_t ensureKoboSubFolder(uint32_t kobo, uint32_t kind);
    uint32_t createKoboEntryNode(uint32_t kobo, uint32_t publishedRevision, uint32_t position);
    uint32_t findKoboEntryNode(uint32_t kobo, uint32_t publishedRevision) const;
    // std::logic_error for an identifier that is zero or already a node's.
    uint32_t createKoboEventNode(uint32_t kobo, const GUID& eventId, const std::string& name, uint32_t position);
    uint32_t findKoboEventNode(uint32_t kobo, const GUID& eventId) const;
    // Enters the published manuscript under the contest's route; returns the entry node.
    uint32_t applyToKobo(uint32_t kobo, uint32_t postingSite, uint32_t publishedRevision);
    // Stores only the status of `data` under the stored entry.
    void updateKoboEntry(uint32_t kobo, uint32_t publishedRevision, const KolvaKoboEntry& data);
    void withdrawFromKobo(uint32_t kobo, uint32_t publishedRevision);
    // Adds an event (a fresh identifier when it has none or another node's) or updates the
    // one with the identifier; returns its node.
    uint32_t addKoboEvent(uint32_t kobo, const KolvaKoboEvent& event);
    // Settings, recruitment state, events and entries, judged at the current time (or `now`).
    KolvaKoboOverview koboOverview(uint32_t kobo) const;
    KolvaKoboOverview koboOverview(uint32_t kobo, int64_t now) const;
    // The overviews of many contests, in their order, from one read of each kind of record.
    std::vector<KolvaKoboOverview> koboOverviews(std::span<const uint32_t> kobos) const;
    // The published manuscripts that may still be entered, by the contest's route.
    std::vector<KolvaKoboEntryCandidate> listKoboEntries(uint32_t kobo) const;
    // Before nodes are deleted for good: std::runtime_error naming both when a posting site
    // among them is still the entry route of a contest that stays. Nothing is changed.
    void checkPostingSitesNotNamedByKobos(const std::vector<uint32_t>& doomed) const;

    // ---- Clone and duplicate (copies get new identifiers, the source's documents and
    // links as the source's behaviour plans them). A failure leaves no copy behind. ----
    // std::out_of_range "node index is out of range."; std::runtime_error "node has been
    // deleted.".
    bool canClone(uint32_t index) const;
    // Whether cloneNode with these arguments would be accepted; false for a bad destination.
    bool canCloneTo(uint32_t source, uint32_t destParent, uint32_t position) const;
    // Clones the node into its own parent right after itself; returns the root copy.
    uint32_t duplicateNode(uint32_t index, const KolvaOutlineCloneOptions& options, IProgress* progress);
    // Clones the source under the destination at the child position; returns the root copy.
    // Callers ask canCloneTo first. progress may be null.
    uint32_t cloneNode(uint32_t source, uint32_t destParent, uint32_t position, const KolvaOutlineCloneOptions& options,
                       IProgress* progress);

    // ---- Graph aliases: link nodes of a relationship graph pointing at ledger entries. ----
    // Whether a link node to the entry may be made at the child position of a graph or
    // context of the entry's own revision. Never raises.
    bool canCreateGraphAlias(uint32_t entry, uint32_t destParent, uint32_t position) const;
    // std::runtime_error "関係図リンクノードを作成できません。" when refused.
    uint32_t createGraphAlias(uint32_t entry, uint32_t destParent, uint32_t position);
    // Points the alias at another entry of its revision's ledger or of an adopted universe's.
    void changeGraphAliasTarget(uint32_t alias, uint32_t entry);
    // Moving or cloning an alias into a new context "新規文脈" under another alias; a failure
    // takes the new context back.
    bool canMoveGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias, uint32_t position) const;
    KolvaGraphAutoContextResult moveGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias, uint32_t position);
    bool canCloneGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias, uint32_t position) const;
    KolvaGraphAutoContextResult cloneGraphAliasIntoAutoContext(uint32_t alias, uint32_t destAlias, uint32_t position,
                                                               const KolvaOutlineCloneOptions& options,
                                                               IProgress* progress);

    // ---- Integrity check. ----
    // Repairs child lists, parent and link cycles, broken links, link nodes that lost their
    // link, unreachable user subtrees (evacuated into a new folder of the generic outline)
    // and link-source lists, and commits the repairs in a bulk of its own before it returns
    // the counters. No document body or payload is touched.
    KolvaIntegrityReport checkIntegrity();

    // Keeps at least 100 spare slots, growing by 4096: appliers of appends call it first
    // (the behaviours append to the node store they are handed).
    static void s_reserveNodeCapacity(NodeStore& nodes);

protected:
    KolvaOutlineState() = default;

private:
    // Tests and benchmarks that build or damage a tree directly (tests/support).
    friend class KolvaOutlineStateTestAccess;
    // The collaborators that carry the node metrics and the posting and contest upkeep (their
    // headers say what they reach); they run under this state's lock. The upkeep keeps no
    // state of its own; the metrics keep their records and revision.
    friend class KolvaOutlineMetrics;
    friend class KolvaOutlinePostingUpkeep;
    friend class KolvaOutlineKoboUpkeep;

    // ---- Primitives of the outline's own edits. The caller holds m_lock exclusively
    // (std::unique_lock) for the mutating ones and at least shared (std::shared_lock) for
    // the others; the outline's own code spells its locks that way, and these two helpers
    // exist for the test access only. ----
    std::unique_lock<Lock> lockExclusive() const { return std::unique_lock<Lock>(m_lock); }
    std::shared_lock<Lock> lockShared() const { return std::shared_lock<Lock>(m_lock); }
    NodeStore& _nodes() { return m_nodes; }
    const NodeStore& _nodes() const { return m_nodes; }
    // Appends a live copy of the record (index set, no parent), enters its identifier when
    // new, keeps spare capacity; marks nothing dirty.
    uint32_t _appendNode(const KolvaOutlineNode& node);
    // Makes child the last child of parent, leaving its old parent. std::runtime_error
    // "invalid node index" when equal; std::out_of_range "invalid node index";
    // "node has been deleted.".
    void _linkChild(uint32_t parent, uint32_t child);
    // Appends the node and its descendants in pre-order.
    void _collectSubtree(uint32_t index, std::vector<uint32_t>& out) const;
    // Applies the family rule to the subtree of start with the given inherited pair;
    // changed pairs are appended to changed when given.
    void _assignFamilyRoots(uint32_t start, const GUID& family, const GUID& revision,
                            std::vector<KolvaNodeFamilyRoot>* changed);
    // Gives every node of the subtree the trash as family and the given revision root.
    void _assignTrashFamilyRoots(uint32_t index, const GUID& revision, std::vector<KolvaNodeFamilyRoot>* changed);
    // Builds the fixed tree of a new vault into an empty store.
    void buildInitialTree();

    // The frame of every structural edit. precheck runs under the shared lock, so that a
    // refused edit dooms no bulk its caller holds open; false there ends the edit with
    // nothing to do. Then the bulk begins (the persistence lock before this one), recheck
    // runs under the exclusive lock (false: nothing is changed), mutate runs, and the bulk
    // commits after the lock is released. mutate saves each slot before it changes it; what
    // a failure leaves is taken back by the rollback of the outermost bulk.
    using EditCheck = std::function<bool()>;
    using EditStep = std::function<void()>;
    void _runStructuralEdit(const EditCheck& precheck, const EditCheck& recheck, const EditStep& mutate);
    // A move inside one ledger (or among siblings) that needs no incoming-link check.
    bool _isSameLedgerMove(uint32_t index, uint32_t destParent) const;
    // Index checks of the edits, with their messages.
    void _requireEditedParent(uint32_t index) const;
    void _requireEditedNode(uint32_t index) const;

    // Whether a live node is one the user places (a user node, or a registration, entry or
    // event node) and stands outside the trash: what a move to the trash and a clone ask
    // first. The caller holds m_lock; the messages of _requireLiveIndex.
    bool _isUserPlacedOutsideTrash(uint32_t index) const;
    // Deletion for good of the listed nodes (no deleted index stays in a live list).
    void _deleteNodesForGood(const std::vector<uint32_t>& nodes);
    // The two routes of a clone (plain subtree copy, clone plan), the copy of one node and
    // of its document, and the steps after the last copy. They run under the exclusive
    // lock inside the clone's bulk; CloneWork is the working state of one clone.
    struct CloneWork;
    uint32_t _cloneSubtree(CloneWork& work, uint32_t position, IProgress* progress);
    uint32_t _executeClonePlan(CloneWork& work, uint32_t position, const std::vector<ClonePlanStep>& plan,
                               IProgress* progress);
    uint32_t _makeCloneCopy(CloneWork& work, uint32_t sourceIndex, uint32_t parentIndex, bool isRoot,
                            const ClonePlanStep* step);
    void _placeRootCopy(uint32_t destParent, uint32_t rootCopy, uint32_t position);
    void _cloneNodeDocument(uint32_t sourceIndex, uint32_t copyIndex);
    uint32_t _finishClone(CloneWork& work, uint32_t rootCopy, IProgress* progress);

    KolvaOutlineNode _fixedNode(const GUID& nodeId) const;
    // The one lookup behind the typed lookups of the fixed sub-structures.
    struct FixedChildStep;
    uint32_t _fixedChild(uint32_t parent, const FixedChildStep& step) const;
    template <class Match>
    uint32_t _findAncestor(uint32_t index, Match match) const;
    uint32_t _firstChildIfLive(uint32_t index) const;

    // Live-node checks of the posting and contest upkeep (they take the shared lock).
    void _requireLiveIndex(uint32_t index) const;
    void _requireKind(uint32_t index, uint32_t kind, const char* message) const;
    bool _isLiveOfKind(uint32_t index, uint32_t kind) const;
    // The live node of the kind with the identifier; ~0 otherwise (and for the zero GUID).
    uint32_t _liveIndexOf(const GUID& nodeId, uint32_t kind) const;
    std::vector<uint32_t> _liveChildrenOfKind(uint32_t parent, uint32_t kind) const;

    // Restore of an existing vault at open.
    void _restoreStructures();
    bool _hasUnresolvedNodeFamilyRoots() const;
    // Position of the live child with the identifier in the parent's list; ~0 when none.
    size_t _liveChildPosition(uint32_t parent, const GUID& nodeId) const;
    bool _repairRootStructure();
    uint32_t _ensureFixedChild(uint32_t parent, const GUID& nodeId, uint32_t kind, const std::string& name,
                               uint32_t position, std::vector<uint32_t>& changed);
    bool _ensureAgentMemoFolders();
    uint32_t _findChildOfKind(uint32_t parent, uint32_t kind) const;
    uint32_t _appendFixedChild(uint32_t parent, uint32_t kind, const std::string& name, uint32_t position,
                               std::vector<uint32_t>& changed);

    // What a rollback of the outermost bulk needs (see beginBulkRecord). Written by the bulk's
    // thread only, under at least the shared lock; the recording edits read it under the
    // exclusive lock.
    struct BulkRecord {
        bool active = false;
        std::thread::id owner;
        uint32_t nodeCount = 0;
        size_t dirtyCount = 0;
        uint64_t metricsRevision = 0;
        bool metricsRevisionChanged = false;
        uint64_t revisionBumps = 0;
        std::vector<NodeSlot> savedSlots;                     // state before the bulk, first change first
        std::vector<std::pair<uint32_t, uint64_t>> ownCounts; // (slot, count before), in change order
    };
    // Whether a change made now belongs to the recorded bulk (the caller holds m_lock).
    bool _recordsBulk() const { return m_bulkRecord.active && m_bulkRecord.owner == std::this_thread::get_id(); }
    // Saves the slot's state into the bulk's record unless it is saved already (or the slot was
    // appended by the bulk, or no bulk records): every edit calls it before it changes a slot
    // older than its bulk. The caller holds m_lock exclusively; a bad index is left to the edit.
    void _saveSlot(uint32_t index);
    // _saveSlot for the node and every node below it.
    void _saveSubtree(uint32_t index);
    // Forgets the record and the saved flags (the caller holds m_lock exclusively).
    void _dropBulkRecord();

    IKolvaOutlineStore* m_vault = nullptr;
    IKolvaPersistence* m_persistence = nullptr;
    IKolvaOutlineOperator* m_outlineOperator = nullptr;
    NodeStore m_nodes;
    NodeIndexMap m_nodeIndexById;
    std::vector<uint32_t> m_dirtyNodes;
    std::vector<uint8_t> m_dirtyFlags;
    BulkRecord m_bulkRecord;
    std::vector<uint8_t> m_savedFlags; // per slot: saved in the current record
    mutable Lock m_lock;
    // The node metrics, the posting and the contest upkeep: friends that work on this state
    // under m_lock.
    KolvaOutlineMetrics m_metrics{*this};
    KolvaOutlinePostingUpkeep m_posting{*this};
    KolvaOutlineKoboUpkeep m_kobo{*this};
};

// Whether ancestor is node itself or one of its ancestors. False for node ~0, when a
// node on the way is out of range or deleted, or when the walk ends (no parent, or a
// parent loop).
bool s_isAncestorOrSelf(const std::vector<KolvaOutlineState::NodeSlot>& nodes, uint32_t ancestor, uint32_t node);
