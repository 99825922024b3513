// The node metrics of the outline: one record per node slot (own count, subtree count,
// descendants, manuscripts below), updated along the changed path by every edit, the full
// build, the metrics revision and the cache kept in metrics.cache across sessions. A
// collaborator of KolvaOutlineState, which owns one and forwards its public metrics
// operations to it.
//
// Access: a friend of KolvaOutlineState. It reads the outline's node store, identifier index
// and vault, and writes the outline's bulk record (the own counts and revision bumps a rollback
// takes back). It keeps the records, the revision and the cache session as its own state.
// Threads and locks: as the outline's (safe from any thread). The public operations take the
// outline's one lock (m_lock) as the outline's operations do; there is no lock of its own. The
// upkeep members below them run under the lock their caller (an edit of the outline) holds,
// exclusively for those that change anything.
#pragma once

#include "model/outline/KolvaNodeMetrics.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

class KolvaOutlineState;

class KolvaOutlineMetrics {
public:
    explicit KolvaOutlineMetrics(KolvaOutlineState& outline) : m_outline(outline) {}
    KolvaOutlineMetrics(const KolvaOutlineMetrics&) = delete;
    KolvaOutlineMetrics& operator=(const KolvaOutlineMetrics&) = delete;

    // The public metrics operations of KolvaOutlineState, with its contracts.
    KolvaNodeMetrics nodeMetrics(uint32_t index) const;
    void setNodeCharCount(uint32_t index, uint64_t charCount);
    void recomputeNodeMetrics(uint32_t index);
    void recomputeSubtreeMetrics(uint32_t index);
    void recomputeAncestorMetrics(uint32_t index);
    void recomputeMetricsFrom(uint64_t firstNewIndex, uint32_t index);
    void buildAllMetrics();
    std::vector<KolvaNodeMetrics> fullMetricsFromOwnCounts() const;
    std::vector<KolvaNodeMetrics> snapshotMetrics() const;
    uint64_t metricsRevision() const;
    std::filesystem::path metricsCachePath() const;

    // ---- Upkeep the outline's edits call (the caller holds the outline's lock). ----
    // Gives every slot up to slotCount a record (the edits recompute along the changed path).
    void ensureRecords(size_t slotCount)
    {
        if (m_records.size() < slotCount)
            m_records.resize(slotCount);
    }
    // Whether every slot of slotCount has its record (a failed edit may have cut them).
    bool coversSlots(size_t slotCount) const { return m_records.size() == slotCount; }
    // The record of a slot that has one (a clone sets the own count of its copies).
    KolvaNodeMetrics& record(uint32_t index) { return m_records[index]; }
    // Drops the records of slots from slotCount on (slots cut off by a failed edit).
    void cutOff(size_t slotCount)
    {
        if (m_records.size() > slotCount)
            m_records.resize(slotCount);
    }
    // Recomputes the derived figures of one node from its children's records.
    void recomputeNode(uint32_t index);
    // Recomputes the node and its ancestors below the root.
    void recomputeAncestors(uint32_t index);
    // How one child's figures moved, as its parent's totals see it: its subtree count, and
    // what it adds to the descendants and manuscripts below the parent.
    struct Change {
        uint64_t subtree = 0;
        uint64_t descendants = 0;
        uint64_t manuscripts = 0;
    };
    // Adds a child's change to parent and its ancestors below the root (the subtree count
    // stops at the first kind that does not aggregate): a parent's totals move by what its
    // child changed, so no sibling is read. The figures on the path must be current.
    void addToAncestors(uint32_t parent, Change change);
    // After an insert appended the slots from firstNewIndex on: their records computed, and
    // each new slot under an older one added to that parent's totals and its ancestors'.
    void addAppendedSlots(uint64_t firstNewIndex);
    // After an edit changed the subtree of index: records for every slot, the subtree and its
    // ancestors recomputed, the revision advanced.
    void recomputeChangedSubtree(uint32_t index);
    // Advances the revision in memory and flags it for the next flush (recorded in the bulk
    // record when the bulk's thread advances it). The caller holds the lock exclusively.
    void bumpRevision();

    // ---- The revision as the dirty flush and the bulk record see it. ----
    uint64_t revision() const { return m_revision; }
    bool revisionChanged() const { return m_revisionChanged; }
    // After the outermost commit stored it.
    void clearRevisionChanged() { m_revisionChanged = false; }
    // The rollback of the outermost bulk (the caller holds the lock exclusively): the records
    // of the slots kept, the own counts as they were before the bulk (ownCounts in change
    // order), the figures of the touched slots and their ancestors recomputed, children before
    // parents, the revision without the bulk's bumps, and its changed flag as it was when no
    // bump is left.
    void rollBack(size_t slotCount, const std::vector<std::pair<uint32_t, uint64_t>>& ownCounts,
                  const std::vector<uint32_t>& touched, uint64_t revisionBumps, uint64_t revisionBefore,
                  bool revisionChangedBefore);

    // ---- Open and close. ----
    // The stored revision of the vault (0 without one).
    void readRevision();
    // Marks the cache as in use for this session (once).
    void beginCacheSession();
    // Takes the figures read from the cache when they fit the restored slots.
    bool takeCache(std::optional<std::vector<KolvaNodeMetrics>>&& read);
    // At close: writes the cache when the figures describe the stored tree.
    void saveCache();
    // From now on the close writes no cache, whatever the marks say: the figures may describe
    // a tree the vault never took. No clearing of marks or rollback undoes it.
    void discardCache();

private:
    // The node's own count moved by change (unsigned, wrapping for a decrease): its subtree
    // count and its ancestors' follow.
    void _moveOwnCount(uint32_t index, uint64_t change);
    // index and its ancestors below the root, nearest first; false when a parent loop cut
    // the walk short.
    bool _pathToRoot(uint32_t index, std::vector<uint32_t>& path) const;
    // Every figure from the own counts, children before parents (the caller holds the lock).
    void _computeAll(std::vector<KolvaNodeMetrics>& metrics) const;

    KolvaOutlineState& m_outline;
    std::vector<KolvaNodeMetrics> m_records;
    uint64_t m_revision = 0;
    bool m_revisionChanged = false;
    bool m_cacheStarted = false;
    bool m_cacheDiscarded = false;
};
