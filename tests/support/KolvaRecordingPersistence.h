// A persistence stand-in for outline tests that need no database: records every call in
// order and counts bulk nesting (an inner rollback makes the outer commit roll back). With an
// outline attached, it keeps that outline's bulk record as the session's store does: begun by
// the outermost begin, forgotten by the outermost commit, played back by the outermost rollback.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "model/ports/IKolvaPersistence.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class KolvaRecordingPersistence : public IKolvaPersistence {
public:
    // Each bulk call takes m_mutex only to record its name and move the nesting count. It then
    // calls the attached outline, if any, after the mutex is released, so the outline's own lock
    // is never taken while m_mutex is held.
    KolvaBulkPersistenceGuard beginBulk() override
    {
        // Chosen under the mutex so that exactly one of several racing begins sees depth 0. The
        // post-increment gives true only when the depth was 0 before this call: depth 0 gives true
        // and leaves 1, and a nested begin at depth 1 gives false and leaves 2.
        bool outermost = false;
        {
            std::lock_guard lock(m_mutex);
            // Every begin is recorded, nested or outermost, so calls() shows the full nesting.
            m_calls.push_back("begin");
            outermost = m_depth++ == 0;
        }
        // Outside the mutex: the outline takes its own lock.
        if (outermost && outline)
            outline->beginBulkRecord();
        // The guard is handed this persistence, so it works with this object's commitBulk and
        // rollbackBulk.
        return KolvaBulkPersistenceGuard(this);
    }
    void commitBulk() override
    {
        bool outermost = false;
        {
            std::lock_guard lock(m_mutex);
            // A commit with no open bulk throws before anything is recorded or the outline is
            // touched. calls() therefore only lists commits that matched a begin, and the unsigned
            // depth cannot wrap below zero.
            if (m_depth == 0)
                throw std::runtime_error("bulk persistence has not begun.");
            m_calls.push_back("commit");
            // Pre-decrement: depth 2 goes to 1 and gives false, and depth 1 goes to 0 and gives
            // true. Only the commit that closes the outermost begin ends the outline's record.
            outermost = --m_depth == 0;
        }
        if (outermost && outline)
            outline->endBulkRecord();
    }
    void rollbackBulk() override
    {
        bool outermost = false;
        {
            std::lock_guard lock(m_mutex);
            // As in commitBulk, an unmatched rollback throws without recording or changing the
            // depth.
            if (m_depth == 0)
                throw std::runtime_error("transaction has not begun.");
            m_calls.push_back("rollback");
            outermost = --m_depth == 0;
        }
        // An inner rollback only lowers the depth here. The outline's record is played back once,
        // when the outermost level closes by rollback.
        if (outermost && outline)
            outline->rollBackBulkRecord();
    }

    // The outline whose bulk record this persistence keeps; null for none.
    KolvaOutlineState* outline = nullptr;
    // Roots accumulate across calls in arrival order, and duplicates are kept. An empty vector
    // still records the call but adds no roots.
    void storeNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots) override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("storeNodeFamilyRoots");
        m_familyRoots.insert(m_familyRoots.end(), roots.begin(), roots.end());
    }

    // The payload slots are recorded by name and answer with empty records.
    KolvaDocument fetchDocument(const GUID& nodeId) override { return recorded<KolvaDocument>("fetchDocument", nodeId); }
    // The identifiers are ignored and the answer is always empty. This differs from the batch
    // reads further down, which answer one entry per identifier.
    std::vector<KolvaManuscriptMetricsBatchRow> fetchManuscriptMetricsBatch(const std::vector<GUID>&) override
    {
        return recorded<std::vector<KolvaManuscriptMetricsBatchRow>>("fetchManuscriptMetricsBatch");
    }
    // Store and delete slots drop all their arguments and keep only the name, so a test can check
    // which calls came and in what order, but not what they carried.
    void storeDocument(uint32_t, const KolvaDocument&, const GUID&, int64_t, int64_t) override { record("storeDocument"); }
    void storeWritingMetrics(uint32_t, const GUID&, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t,
                             const std::string&, uint32_t) override
    {
        record("storeWritingMetrics");
    }
    void deleteWritingMetrics(const GUID&) override { record("deleteWritingMetrics"); }
    void deleteWritingMetricsBatch(const std::vector<GUID>&) override { record("deleteWritingMetricsBatch"); }
    void markNodesDeleted(const std::vector<GUID>&) override { record("markNodesDeleted"); }
    KolvaMedia fetchMedia(const GUID& mediaId) override { return recorded<KolvaMedia>("fetchMedia", mediaId); }
    void storeMedia(const GUID&, const std::string&, const std::vector<uint8_t>&) override { record("storeMedia"); }
    void deleteDirtyDocument(const GUID&) override { record("deleteDirtyDocument"); }
    KolvaWorkSettings fetchWorkSettings(const GUID&) override { return recorded<KolvaWorkSettings>("fetchWorkSettings"); }
    void storeWorkSettings(const GUID&, const KolvaWorkSettings&) override { record("storeWorkSettings"); }
    KolvaManuscriptReviewStatus fetchManuscriptReviewStatus(const GUID&) override
    {
        return recorded<KolvaManuscriptReviewStatus>("fetchManuscriptReviewStatus");
    }
    void storeManuscriptReviewStatus(const KolvaManuscriptReviewStatus&) override { record("storeManuscriptReviewStatus"); }
    void deleteManuscriptReviewStatus(const GUID&) override { record("deleteManuscriptReviewStatus"); }
    KolvaAgentMemoAttribute fetchAgentMemoAttribute(const GUID&) override
    {
        return recorded<KolvaAgentMemoAttribute>("fetchAgentMemoAttribute");
    }
    void storeAgentMemoAttribute(const KolvaAgentMemoAttribute&) override { record("storeAgentMemoAttribute"); }
    void deleteAgentMemoAttribute(const GUID&) override { record("deleteAgentMemoAttribute"); }
    KolvaNodeAiWorkStatus fetchNodeAiWorkStatus(const GUID&) override
    {
        return recorded<KolvaNodeAiWorkStatus>("fetchNodeAiWorkStatus");
    }
    void storeNodeAiWorkStatus(const KolvaNodeAiWorkStatus&) override { record("storeNodeAiWorkStatus"); }
    void deleteNodeAiWorkStatus(const GUID&) override { record("deleteNodeAiWorkStatus"); }
    KolvaPostingSiteSettings fetchPostingSiteSettings(const GUID&) override
    {
        return recorded<KolvaPostingSiteSettings>("fetchPostingSiteSettings");
    }
    void storePostingSiteSettings(const GUID&, const KolvaPostingSiteSettings&) override
    {
        record("storePostingSiteSettings");
    }
    KolvaPostingSitePublication fetchPostingSitePublication(const GUID&, const GUID&) override
    {
        return recorded<KolvaPostingSitePublication>("fetchPostingSitePublication");
    }
    std::vector<KolvaPostingSitePublication> fetchPostingSitePublications(const GUID&) override
    {
        return recorded<std::vector<KolvaPostingSitePublication>>("fetchPostingSitePublications");
    }
    // Batch reads answer one empty record per identifier, as the store answers for none stored.
    std::vector<std::vector<KolvaPostingSitePublication>> fetchPostingSitePublicationsBatch(
        const std::vector<GUID>& ids) override
    {
        // The outer vector has one empty inner vector per identifier, in the same order. An empty
        // identifier list gives an empty answer.
        record("fetchPostingSitePublicationsBatch");
        return std::vector<std::vector<KolvaPostingSitePublication>>(ids.size());
    }
    std::vector<std::vector<GUID>> fetchPostingSitePublishedRevisionIdsBatch(const std::vector<GUID>& ids) override
    {
        record("fetchPostingSitePublishedRevisionIdsBatch");
        return std::vector<std::vector<GUID>>(ids.size());
    }
    void storePostingSitePublication(const KolvaPostingSitePublication&) override { record("storePostingSitePublication"); }
    void deletePostingSitePublication(const GUID&, const GUID&) override { record("deletePostingSitePublication"); }
    void storeKoboSettings(const GUID&, const KolvaKoboSettings&) override { record("storeKoboSettings"); }
    KolvaKoboSettings fetchKoboSettings(const GUID&) override { return recorded<KolvaKoboSettings>("fetchKoboSettings"); }
    // Unlike the other batch reads, each entry here carries its identifier in koboNodeId, so the
    // i-th answer matches ids[i]. All other fields keep their default values.
    std::vector<KolvaKoboSettings> fetchKoboSettingsBatch(const std::vector<GUID>& ids) override
    {
        record("fetchKoboSettingsBatch");
        std::vector<KolvaKoboSettings> settings(ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            settings[i].koboNodeId = ids[i];
        return settings;
    }
    void storeKoboEntry(const KolvaKoboEntry&) override { record("storeKoboEntry"); }
    KolvaKoboEntry fetchKoboEntry(const GUID&, const GUID&, const GUID&) override
    {
        return recorded<KolvaKoboEntry>("fetchKoboEntry");
    }
    std::vector<KolvaKoboEntry> fetchKoboEntries(const GUID&) override
    {
        return recorded<std::vector<KolvaKoboEntry>>("fetchKoboEntries");
    }
    std::vector<std::vector<KolvaKoboEntry>> fetchKoboEntriesBatch(const std::vector<GUID>& ids) override
    {
        record("fetchKoboEntriesBatch");
        return std::vector<std::vector<KolvaKoboEntry>>(ids.size());
    }
    void deleteKoboEntry(const GUID&, const GUID&, const GUID&) override { record("deleteKoboEntry"); }
    void storeKoboEvent(const KolvaKoboEvent&) override { record("storeKoboEvent"); }
    std::vector<KolvaKoboEvent> fetchKoboEvents(const GUID&) override
    {
        return recorded<std::vector<KolvaKoboEvent>>("fetchKoboEvents");
    }
    std::vector<std::vector<KolvaKoboEvent>> fetchKoboEventsBatch(const std::vector<GUID>& ids) override
    {
        record("fetchKoboEventsBatch");
        return std::vector<std::vector<KolvaKoboEvent>>(ids.size());
    }
    void deleteKoboEvent(const GUID&, const GUID&) override { record("deleteKoboEvent"); }

    // The list is copied under the mutex, so a test can read it while other threads are still
    // recording.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<KolvaNodeFamilyRoot> familyRoots() const
    {
        std::lock_guard lock(m_mutex);
        return m_familyRoots;
    }
    // Zero means no bulk is open. The count is not reset by a throw, because a throw happens
    // before any change.
    unsigned depth() const
    {
        std::lock_guard lock(m_mutex);
        return m_depth;
    }

private:
    // This method takes m_mutex itself, and std::mutex is not recursive. A caller must not hold
    // the lock when calling it, which is why the bulk methods push their names directly inside
    // their own lock.
    void record(const char* name)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(name);
    }
    // Records the name and answers with a value-initialized record.
    template <class Record>
    Record recorded(const char* name)
    {
        record(name);
        return Record{};
    }
    // The if constexpr picks nodeId when the record type has such a member, and otherwise writes
    // mediaId. A type with neither member fails to compile. The identifier is echoed back so a
    // caller can match the answer to its request.
    template <class Record>
    Record recorded(const char* name, const GUID& id)
    {
        record(name);
        Record result{};
        if constexpr (requires { result.nodeId; })
            result.nodeId = id;
        else
            result.mediaId = id;
        return result;
    }

    // Mutable so that the const readers calls, familyRoots and depth can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<KolvaNodeFamilyRoot> m_familyRoots;
    // The bulk nesting level: begins minus matched commits and rollbacks.
    unsigned m_depth = 0;
};
