// Published manuscripts and their registrations on posting sites, kept in step with the
// stored publications: a collaborator of KolvaOutlineState, which owns one and forwards its
// public posting operations to it.
//
// Access: a friend of KolvaOutlineState. It reads and edits the outline's node store,
// identifier index and persistence directly, and uses the outline's own edits (insertChild,
// moveToTrash, markDirty) and live-node checks. It keeps no state of its own.
// Threads and locks: as the outline's (safe from any thread). Every member takes the outline's one
// lock (m_lock) as the outline's operations do; there is no lock of its own. A writing
// operation begins its bulk (the persistence lock) before it takes the outline lock.
#pragma once

#include "model/outline/KolvaOutlineNode.h"
#include "model/ports/IKolvaPersistence.h"

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

class KolvaOutlineState;
struct KolvaKoboEntry;
struct KolvaPostingSiteOverview;
struct KolvaPostingSitePublication;
struct KolvaPublicationCandidate;
struct KolvaPublishedRevisionInfo;

class KolvaOutlinePostingUpkeep {
public:
    explicit KolvaOutlinePostingUpkeep(KolvaOutlineState& outline) : m_outline(outline) {}
    KolvaOutlinePostingUpkeep(const KolvaOutlinePostingUpkeep&) = delete;
    KolvaOutlinePostingUpkeep& operator=(const KolvaOutlinePostingUpkeep&) = delete;

    // The public posting operations of KolvaOutlineState, with its contracts.
    std::vector<KolvaPublishedRevisionInfo> publishCandidateRevisions(uint32_t publishedFolder) const;
    KolvaPublishedRevisionInfo publishedRevisionInfo(uint32_t publishedRevision) const;
    uint32_t addPublishedRevision(uint32_t publishedFolder, uint32_t revision, uint32_t position);
    void changePublishedRevision(uint32_t publishedRevision, uint32_t revision);
    uint32_t createPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision, uint32_t position);
    uint32_t findPostingRegistrationNode(uint32_t postingSite, uint32_t publishedRevision) const;
    void registerToPostingSite(uint32_t postingSite, uint32_t publishedRevision);
    void updatePostingSitePublication(uint32_t postingSite, uint32_t publishedRevision,
                                      const KolvaPostingSitePublication& data);
    void unregisterFromPostingSite(uint32_t postingSite, uint32_t publishedRevision);
    KolvaPostingSiteOverview postingSiteOverview(uint32_t postingSite) const;
    std::vector<KolvaPostingSiteOverview> postingSiteOverviews(std::span<const uint32_t> postingSites) const;
    std::vector<KolvaPublicationCandidate> listPostingSitePublications(uint32_t postingSite) const;

    // ---- Upkeep the outline and the contest upkeep call. ----
    // Revisions registered on any posting site through any published manuscript.
    std::unordered_set<uint32_t> registeredRevisions() const;
    // At open: every stored registration of a live published manuscript gets its node;
    // true when anything changed.
    bool restoreRegistrationNodes();
    // At open, the one walk over the owners of stored records (posting sites, contests): every
    // live child of the kind under the fixed root, with its identifier, inside one bulk;
    // restoreOwner brings the owner's record nodes in step. True when any call changed anything.
    bool restoreOwnedRecordNodes(const GUID& rootId, uint32_t ownerKind,
                                 const std::function<bool(uint32_t owner, const GUID& ownerId)>& restoreOwner);
    // Where the node of one stored registration or contest entry stands: the node found for
    // the published manuscript, whether a node the record names may serve instead, and the
    // node made when neither is there.
    struct RecordNodeRoute {
        uint32_t nodeKind;
        std::function<uint32_t(uint32_t publishedRevision)> find;
        std::function<bool(const KolvaOutlineNodeData& named, uint32_t publishedRevision)> accepts;
        std::function<uint32_t(uint32_t publishedRevision)> create;
    };
    // The one reconciliation of a stored record with its node, for a record whose published
    // manuscript (publishedRevisionId) is live (nothing happens otherwise): the node found,
    // else the one the record names, else a new one; the record is stored again (store) when
    // it names another node, and the node takes the manuscript's name. True when anything changed.
    bool reconcileRecordNode(const GUID& publishedRevisionId, GUID& recordNodeId, const RecordNodeRoute& route,
                             const std::function<void()>& store);
    // Posting registrations and contest entries take the name of the published manuscript
    // they link to (kept in step with the stored records).
    void syncLinkedRecordNodeNames(uint32_t publishedRevision);
    // What a subtree that goes to the trash releases: under each owner (ownerKind: a posting
    // site, a contest), the stored record of every node linking to a published manuscript
    // (linkKind; dropLink gets the owner's and the manuscript's identifiers) and, with dropOwn,
    // of every node of ownKind standing for its own record (dropOwn gets the owner's and the
    // node's identifiers).
    struct TrashRelease {
        uint32_t ownerKind;
        uint32_t linkKind;
        std::function<void(const GUID& owner, const GUID& target)> dropLink;
        uint32_t ownKind = 0;
        std::function<void(const GUID& owner, const GUID& node)> dropOwn;
    };
    // The one trash-release walk: drops the stored records of the subtree's record nodes as
    // release says and unlinks the linking ones, collecting (each once) the nodes it changes
    // into touched.
    void releaseRecordsInSubtree(uint32_t index, const TrashRelease& release, std::vector<uint32_t>& touched);
    // The one release of a single stored record (an unregistration, a withdrawal), inside the
    // caller's bulk: the record's node (found, else the live node the record names, when of
    // nodeKind) goes to the trash, which releases the record with it. False when there is no
    // such node: the caller drops the record itself.
    bool trashRecordNode(uint32_t found, const GUID& namedNodeId, uint32_t nodeKind);
    // Releases the stored registrations of a subtree that goes to the trash.
    void detachRegistrationsInSubtree(uint32_t index, std::vector<uint32_t>& touched);
    // The owner of a stored record (a posting site, a contest) live and of ownerKind, the
    // published manuscript live and one (each refusal with its message); std::out_of_range
    // "node index is out of range." for a bad index.
    void requireRecordPair(uint32_t owner, uint32_t ownerKind, uint32_t publishedRevision, const char* notOwner,
                           const char* notPublished) const;
    // The start every change of one stored record (a registration, a contest entry) shares:
    // the identifiers of its owner and its published manuscript, the bulk begun, and the
    // record fetched inside it. With missing, a record that is not stored is refused with
    // that message; without, the caller looks at stored.found. Record is
    // KolvaPostingSitePublication or KolvaKoboEntry.
    template <class Record>
    struct StoredRecordEdit {
        GUID ownerId;
        GUID publishedId;
        KolvaBulkPersistenceGuard bulk;
        Record stored;
    };
    template <class Record>
    StoredRecordEdit<Record> beginStoredRecordEdit(uint32_t owner, uint32_t publishedRevision,
                                                   const char* missing = nullptr);

private:
    void _requireRegistrationPair(uint32_t postingSite, uint32_t publishedRevision) const;
    bool _sameWorks(uint32_t a, uint32_t b) const;
    KolvaPublishedRevisionInfo _revisionInfo(uint32_t revision) const;

    KolvaOutlineState& m_outline;
};
