// Contests (kobo): their fixed folders, entry and event nodes kept in step with the stored
// entries and events, entering and withdrawing, and the contest overview. A collaborator
// of KolvaOutlineState, which owns one and forwards its public contest operations to it.
//
// Access: a friend of KolvaOutlineState. It reads and edits the outline's node store,
// identifier index and persistence directly, uses the outline's own edits (insertChild,
// moveToTrash, markDirty, the metrics recompute) and live-node checks, and reaches the
// posting upkeep through the outline for published manuscripts and the one record-node
// reconciliation. It keeps no state of its own.
// Threads and locks: as the outline's (safe from any thread). Every member takes the outline's one
// lock (m_lock) as the outline's operations do; there is no lock of its own. A writing
// operation begins its bulk (the persistence lock) before it takes the outline lock.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class KolvaOutlineState;
struct KolvaKoboEntry;
struct KolvaKoboEntryCandidate;
struct KolvaKoboEvent;
struct KolvaKoboOverview;

class KolvaOutlineKoboUpkeep {
public:
    explicit KolvaOutlineKoboUpkeep(KolvaOutlineState& outline) : m_outline(outline) {}
    KolvaOutlineKoboUpkeep(const KolvaOutlineKoboUpkeep&) = delete;
    KolvaOutlineKoboUpkeep& operator=(const KolvaOutlineKoboUpkeep&) = delete;

    // The public contest operations of KolvaOutlineState, with its contracts.
    uint32_t findKoboSubFolder(uint32_t kobo, uint32_t kind) const;
    uint32_t ensureKoboSubFolder(uint32_t kobo, uint32_t kind);
    uint32_t createKoboEntryNode(uint32_t kobo, uint32_t publishedRevision, uint32_t position);
    uint32_t findKoboEntryNode(uint32_t kobo, uint32_t publishedRevision) const;
    uint32_t createKoboEventNode(uint32_t kobo, const GUID& eventId, const std::string& name, uint32_t position);
    uint32_t findKoboEventNode(uint32_t kobo, const GUID& eventId) const;
    uint32_t applyToKobo(uint32_t kobo, uint32_t postingSite, uint32_t publishedRevision);
    void updateKoboEntry(uint32_t kobo, uint32_t publishedRevision, const KolvaKoboEntry& data);
    void withdrawFromKobo(uint32_t kobo, uint32_t publishedRevision);
    uint32_t addKoboEvent(uint32_t kobo, const KolvaKoboEvent& event);
    KolvaKoboOverview koboOverview(uint32_t kobo) const;
    KolvaKoboOverview koboOverview(uint32_t kobo, int64_t now) const;
    std::vector<KolvaKoboOverview> koboOverviews(std::span<const uint32_t> kobos, int64_t now) const;
    std::vector<KolvaKoboEntryCandidate> listKoboEntries(uint32_t kobo) const;
    void checkPostingSitesNotNamedByKobos(const std::vector<uint32_t>& doomed) const;

    // ---- Upkeep the outline and the posting upkeep call. ----
    // The entries of the published manuscript, re-keyed to the revision; refuses when the
    // revision is already entered in one of those contests.
    std::vector<KolvaKoboEntry> entriesMovedToRevision(uint32_t publishedRevision, uint32_t revision) const;
    // At open: folders in place, and every stored entry and event of a live contest gets its
    // node; true when anything changed.
    bool restoreKoboNodes();
    // Releases the stored contest entries and events of a subtree that goes to the trash,
    // collecting (each once) the nodes it changes into touched.
    void detachKoboNodesInSubtree(uint32_t index, std::vector<uint32_t>& touched);

private:
    bool _arrangeKoboChildren(uint32_t kobo);
    void _syncKoboEventNodeName(uint32_t kobo, const KolvaKoboEvent& event);
    // Gives the event a fresh identifier when it has none or another node's; true when it did.
    bool _rekeyEventIfTaken(KolvaKoboEvent& event, bool dropStoredRow);

    KolvaOutlineState& m_outline;
};
