// The journaled store's slots for the posting-site and contest records and their steps of
// the commit flush. Reads look in the journal first (its delete markers hide vault rows
// that are about to go), then in the vault; writes go to the journal.
#include "store/session/KolvaJournaledStore.h"

#include <algorithm>

namespace {

// The list read of publications, entries and events: the vault's rows of the parent in rowid
// order, less those a delete marker of the parent names, with the journal's rows of the parent
// (in journal order) each replacing the first row it matches in place or appended.
template <class Record, class MarkerMatch, class RowMatch>
std::vector<Record> s_mergePending(std::vector<Record> rows, const std::vector<Record>& markers,
                                   const std::vector<Record>& pending, MarkerMatch markerMatches, RowMatch rowMatches)
{
    for (const Record& marker : markers) {
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const Record& row) { return markerMatches(marker, row); }),
                   rows.end());
    }
    for (const Record& row : pending) {
        const auto same = std::find_if(rows.begin(), rows.end(),
                                       [&](const Record& other) { return rowMatches(row, other); });
        if (same != rows.end())
            *same = row;
        else
            rows.push_back(row);
    }
    return rows;
}

// Two rows of one contest are one entry when they enter the same revision (the vault's key)
// or the same published revision (the journal's key): after the flush one of them is gone.
bool s_sameEntry(const KolvaKoboEntry& a, const KolvaKoboEntry& b)
{
    if (!a.revisionNodeId.isNull() && !b.revisionNodeId.isNull() && a.revisionNodeId == b.revisionNodeId)
        return true;
    return a.publishedRevisionNodeId == b.publishedRevisionNodeId;
}

} // namespace

KolvaPostingSiteSettings KolvaJournaledStore::fetchPostingSiteSettings(const GUID& postingSiteNodeId)
{
    std::lock_guard lock(m_lock);
    if (std::optional<KolvaPostingSiteSettings> pending = m_journal->fetchPostingSiteSettings(postingSiteNodeId))
        return std::move(*pending);
    return m_vault->fetchPostingSiteSettings(postingSiteNodeId);
}

void KolvaJournaledStore::storePostingSiteSettings(const GUID& postingSiteNodeId,
                                                     const KolvaPostingSiteSettings& settings)
{
    std::lock_guard lock(m_lock);
    m_journal->storePostingSiteSettings(postingSiteNodeId, settings);
}

KolvaPostingSitePublication KolvaJournaledStore::fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                                               const GUID& publishedRevisionNodeId)
{
    std::lock_guard lock(m_lock);
    KolvaPostingSitePublication none;
    none.postingSiteNodeId = postingSiteNodeId;
    none.publishedRevisionNodeId = publishedRevisionNodeId;
    for (const KolvaPostingSitePublication& marker : m_journal->fetchPostingSitePublicationDeletes()) {
        if (marker.postingSiteNodeId == postingSiteNodeId && marker.publishedRevisionNodeId == publishedRevisionNodeId)
            return none;
    }
    if (std::optional<KolvaPostingSitePublication> pending =
            m_journal->fetchPostingSitePublication(postingSiteNodeId, publishedRevisionNodeId))
        return std::move(*pending);
    return m_vault->fetchPostingSitePublication(postingSiteNodeId, publishedRevisionNodeId);
}

std::vector<KolvaPostingSitePublication> KolvaJournaledStore::fetchPostingSitePublications(
    const GUID& postingSiteNodeId)
{
    std::lock_guard lock(m_lock);
    const auto samePublished = [](const KolvaPostingSitePublication& a, const KolvaPostingSitePublication& b) {
        return a.publishedRevisionNodeId == b.publishedRevisionNodeId;
    };
    std::vector<KolvaPostingSitePublication> markers = m_journal->fetchPostingSitePublicationDeletes();
    std::erase_if(markers, [&](const auto& m) { return m.postingSiteNodeId != postingSiteNodeId; });
    return s_mergePending(m_vault->fetchPostingSitePublications(postingSiteNodeId), markers,
                          m_journal->fetchPostingSitePublications(postingSiteNodeId), samePublished, samePublished);
}

std::vector<std::vector<KolvaPostingSitePublication>> KolvaJournaledStore::fetchPostingSitePublicationsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    std::lock_guard lock(m_lock);
    std::vector<std::vector<KolvaPostingSitePublication>> lists =
        m_vault->fetchPostingSitePublicationsBatch(postingSiteNodeIds);
    const std::vector<std::vector<KolvaPostingSitePublication>> pending =
        m_journal->fetchPostingSitePublicationsBatch(postingSiteNodeIds);
    const std::vector<KolvaPostingSitePublication> markers = m_journal->fetchPostingSitePublicationDeletes();
    const auto samePublished = [](const KolvaPostingSitePublication& a, const KolvaPostingSitePublication& b) {
        return a.publishedRevisionNodeId == b.publishedRevisionNodeId;
    };
    for (size_t i = 0; i < lists.size(); ++i) {
        std::vector<KolvaPostingSitePublication> own = markers;
        std::erase_if(own, [&](const auto& m) { return m.postingSiteNodeId != postingSiteNodeIds[i]; });
        lists[i] = s_mergePending(std::move(lists[i]), own, pending[i], samePublished, samePublished);
    }
    return lists;
}

std::vector<std::vector<GUID>> KolvaJournaledStore::fetchPostingSitePublishedRevisionIdsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    std::lock_guard lock(m_lock);
    std::vector<std::vector<GUID>> lists = m_vault->fetchPostingSitePublishedRevisionIdsBatch(postingSiteNodeIds);
    const std::vector<std::vector<GUID>> pending = m_journal->fetchPostingSitePublishedRevisionIdsBatch(postingSiteNodeIds);
    const std::vector<KolvaPostingSitePublication> markers = m_journal->fetchPostingSitePublicationDeletes();
    const auto same = [](const GUID& a, const GUID& b) { return a == b; };
    for (size_t i = 0; i < lists.size(); ++i) {
        std::vector<GUID> siteMarkers;
        for (const KolvaPostingSitePublication& marker : markers) {
            if (marker.postingSiteNodeId == postingSiteNodeIds[i])
                siteMarkers.push_back(marker.publishedRevisionNodeId);
        }
        lists[i] = s_mergePending(std::move(lists[i]), siteMarkers, pending[i], same, same);
    }
    return lists;
}

void KolvaJournaledStore::storePostingSitePublication(const KolvaPostingSitePublication& publication)
{
    std::lock_guard lock(m_lock);
    m_journal->storePostingSitePublication(publication);
}

void KolvaJournaledStore::deletePostingSitePublication(const GUID& postingSiteNodeId,
                                                         const GUID& publishedRevisionNodeId)
{
    std::lock_guard lock(m_lock);
    m_journal->deletePostingSitePublication(postingSiteNodeId, publishedRevisionNodeId);
}

void KolvaJournaledStore::storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings)
{
    std::lock_guard lock(m_lock);
    m_journal->storeKoboSettings(koboNodeId, settings);
}

KolvaKoboSettings KolvaJournaledStore::fetchKoboSettings(const GUID& koboNodeId)
{
    std::lock_guard lock(m_lock);
    if (std::optional<KolvaKoboSettings> pending = m_journal->fetchKoboSettings(koboNodeId))
        return std::move(*pending);
    return m_vault->fetchKoboSettings(koboNodeId);
}

std::vector<KolvaKoboSettings> KolvaJournaledStore::fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds)
{
    std::lock_guard lock(m_lock);
    std::vector<KolvaKoboSettings> settings = m_vault->fetchKoboSettingsBatch(koboNodeIds);
    std::vector<std::optional<KolvaKoboSettings>> pending = m_journal->fetchKoboSettingsBatch(koboNodeIds);
    for (size_t i = 0; i < settings.size(); ++i) {
        if (pending[i])
            settings[i] = std::move(*pending[i]);
    }
    return settings;
}

void KolvaJournaledStore::storeKoboEntry(const KolvaKoboEntry& entry)
{
    std::lock_guard lock(m_lock);
    m_journal->storeKoboEntry(entry);
}

KolvaKoboEntry KolvaJournaledStore::fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                                     const GUID& publishedRevisionNodeId)
{
    std::lock_guard lock(m_lock);
    for (const KolvaKoboEntry& marker : m_journal->fetchKoboEntryDeletes()) {
        if (marker.koboNodeId == koboNodeId && marker.publishedRevisionNodeId == publishedRevisionNodeId) {
            KolvaKoboEntry none;
            none.koboNodeId = koboNodeId;
            none.postingSiteNodeId = postingSiteNodeId;
            none.publishedRevisionNodeId = publishedRevisionNodeId;
            return none;
        }
    }
    for (KolvaKoboEntry& pending : m_journal->fetchKoboEntries(koboNodeId)) {
        if (pending.publishedRevisionNodeId == publishedRevisionNodeId)
            return std::move(pending);
    }
    return m_vault->fetchKoboEntry(koboNodeId, postingSiteNodeId, publishedRevisionNodeId);
}

std::vector<KolvaKoboEntry> KolvaJournaledStore::fetchKoboEntries(const GUID& koboNodeId)
{
    std::lock_guard lock(m_lock);
    std::vector<KolvaKoboEntry> markers = m_journal->fetchKoboEntryDeletes();
    std::erase_if(markers, [&](const KolvaKoboEntry& m) { return m.koboNodeId != koboNodeId; });
    const auto markerMatches = [](const KolvaKoboEntry& marker, const KolvaKoboEntry& row) {
        return marker.publishedRevisionNodeId == row.publishedRevisionNodeId;
    };
    return s_mergePending(m_vault->fetchKoboEntries(koboNodeId), markers, m_journal->fetchKoboEntries(koboNodeId),
                          markerMatches, s_sameEntry);
}

std::vector<std::vector<KolvaKoboEntry>> KolvaJournaledStore::fetchKoboEntriesBatch(
    const std::vector<GUID>& koboNodeIds)
{
    std::lock_guard lock(m_lock);
    std::vector<std::vector<KolvaKoboEntry>> lists = m_vault->fetchKoboEntriesBatch(koboNodeIds);
    const std::vector<std::vector<KolvaKoboEntry>> pending = m_journal->fetchKoboEntriesBatch(koboNodeIds);
    const std::vector<KolvaKoboEntry> markers = m_journal->fetchKoboEntryDeletes();
    const auto markerMatches = [](const KolvaKoboEntry& marker, const KolvaKoboEntry& row) {
        return marker.publishedRevisionNodeId == row.publishedRevisionNodeId;
    };
    for (size_t i = 0; i < lists.size(); ++i) {
        std::vector<KolvaKoboEntry> own = markers;
        std::erase_if(own, [&](const KolvaKoboEntry& m) { return m.koboNodeId != koboNodeIds[i]; });
        lists[i] = s_mergePending(std::move(lists[i]), own, pending[i], markerMatches, s_sameEntry);
    }
    return lists;
}

void KolvaJournaledStore::deleteKoboEntry(const GUID& koboNodeId, const GUID& publishedRevisionNodeId)
{
    std::lock_guard lock(m_lock);
    m_journal->deleteKoboEntry(koboNodeId, publishedRevisionNodeId);
}

void KolvaJournaledStore::storeKoboEvent(const KolvaKoboEvent& event)
{
    std::lock_guard lock(m_lock);
    m_journal->storeKoboEvent(event);
}

std::vector<KolvaKoboEvent> KolvaJournaledStore::fetchKoboEvents(const GUID& koboNodeId)
{
    std::lock_guard lock(m_lock);
    std::vector<KolvaKoboEvent> markers = m_journal->fetchKoboEventDeletes();
    std::erase_if(markers, [&](const KolvaKoboEvent& m) { return m.koboNodeId != koboNodeId; });
    const auto sameEvent = [](const KolvaKoboEvent& a, const KolvaKoboEvent& b) { return a.eventId == b.eventId; };
    return s_mergePending(m_vault->fetchKoboEvents(koboNodeId), markers, m_journal->fetchKoboEvents(koboNodeId),
                          sameEvent, sameEvent);
}

std::vector<std::vector<KolvaKoboEvent>> KolvaJournaledStore::fetchKoboEventsBatch(
    const std::vector<GUID>& koboNodeIds)
{
    std::lock_guard lock(m_lock);
    std::vector<std::vector<KolvaKoboEvent>> lists = m_vault->fetchKoboEventsBatch(koboNodeIds);
    const std::vector<std::vector<KolvaKoboEvent>> pending = m_journal->fetchKoboEventsBatch(koboNodeIds);
    const std::vector<KolvaKoboEvent> markers = m_journal->fetchKoboEventDeletes();
    const auto sameEvent = [](const KolvaKoboEvent& a, const KolvaKoboEvent& b) { return a.eventId == b.eventId; };
    for (size_t i = 0; i < lists.size(); ++i) {
        std::vector<KolvaKoboEvent> own = markers;
        std::erase_if(own, [&](const KolvaKoboEvent& m) { return m.koboNodeId != koboNodeIds[i]; });
        lists[i] = s_mergePending(std::move(lists[i]), own, pending[i], sameEvent, sameEvent);
    }
    return lists;
}

void KolvaJournaledStore::deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId)
{
    std::lock_guard lock(m_lock);
    m_journal->deleteKoboEvent(koboNodeId, eventId);
}

// ---- Commit flush: posting-site settings, publications, contest settings, entries and events ----

void KolvaJournaledStore::_flushPostingRecords()
{
    for (const KolvaPostingSiteSettings& settings : m_journal->fetchPostingSiteSettingsStores())
        m_vault->storePostingSiteSettings(settings.postingSiteNodeId, settings);

    for (const KolvaPostingSitePublication& publication : m_journal->fetchPostingSitePublicationStores())
        m_vault->storePostingSitePublication(publication);
    for (const KolvaPostingSitePublication& marker : m_journal->fetchPostingSitePublicationDeletes())
        m_vault->deletePostingSitePublication(marker.postingSiteNodeId, marker.publishedRevisionNodeId);

    for (const KolvaKoboSettings& settings : m_journal->fetchKoboSettingsStores())
        m_vault->storeKoboSettings(settings.koboNodeId, settings);

    for (const KolvaKoboEntry& entry : m_journal->fetchKoboEntryStores())
        m_vault->storeKoboEntry(entry);
    for (const KolvaKoboEntry& marker : m_journal->fetchKoboEntryDeletes())
        m_vault->deleteKoboEntry(marker.koboNodeId, marker.publishedRevisionNodeId);

    for (const KolvaKoboEvent& event : m_journal->fetchKoboEventStores())
        m_vault->storeKoboEvent(event);
    for (const KolvaKoboEvent& marker : m_journal->fetchKoboEventDeletes())
        m_vault->deleteKoboEvent(marker.koboNodeId, marker.eventId);
}
