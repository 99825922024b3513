// The journaled store's slots for the posting-site and contest records. Reads look in the
// journal first (its delete markers hide vault rows that are about to go), then in the
// vault; writes go to the journal.
#include "store/session/KolvaJournaledStore.h"

#include <algorithm>

namespace {

// The list read of publications, entries and events for one parent: the vault's rows of the
// parent in rowid order, less those a delete marker of the parent hides, with the journal's
// rows of the parent (in journal order) each replacing the first row it matches in place or
// appended. `Rule` names a marker's parent (parentOf), the rows a marker hides (hides) and
// the vault row a journal row replaces (same).
template <class Rule, class Record, class Marker>
std::vector<Record> s_mergePending(const GUID& parent, std::vector<Record> rows, const std::vector<Marker>& markers,
                                   const std::vector<Record>& pending)
{
    for (const Marker& marker : markers) {
        if (Rule::parentOf(marker) != parent)
            continue;
        std::erase_if(rows, [&](const Record& row) { return Rule::hides(marker, row); });
    }
    for (const Record& row : pending) {
        const auto same = std::find_if(rows.begin(), rows.end(), [&](const Record& other) { return Rule::same(row, other); });
        if (same != rows.end())
            *same = row;
        else
            rows.push_back(row);
    }
    return rows;
}

// Every batch read has one shape: one answer per parent in request order, the vault's answer
// with the journal's answer of the same parent laid over it by `layOver(answer, pending, i)`.
template <class Answer, class Pending, class LayOver>
std::vector<Answer> s_layPendingOver(std::vector<Answer> answers, std::vector<Pending> pending, LayOver layOver)
{
    for (size_t i = 0; i < answers.size(); ++i)
        layOver(answers[i], std::move(pending[i]), i);
    return answers;
}

// The batch form of s_mergePending: the lists of every parent from one vault read, one
// journal read and the journal's markers.
template <class Rule, class Record, class Marker>
std::vector<std::vector<Record>> s_mergePendingBatch(const std::vector<GUID>& parents,
                                                     std::vector<std::vector<Record>> lists,
                                                     std::vector<std::vector<Record>> pending,
                                                     const std::vector<Marker>& markers)
{
    return s_layPendingOver(std::move(lists), std::move(pending),
                            [&](std::vector<Record>& rows, std::vector<Record> journalRows, size_t i) {
                                rows = s_mergePending<Rule>(parents[i], std::move(rows), markers, journalRows);
                            });
}

// Publications of a posting site: one per published revision.
struct PublicationRule {
    static const GUID& parentOf(const KolvaPostingSitePublication& marker) { return marker.postingSiteNodeId; }
    static bool hides(const KolvaPostingSitePublication& marker, const KolvaPostingSitePublication& row)
    {
        return marker.publishedRevisionNodeId == row.publishedRevisionNodeId;
    }
    static bool same(const KolvaPostingSitePublication& a, const KolvaPostingSitePublication& b) { return hides(a, b); }
};

// The published revisions of a posting site, as identifiers alone.
struct PublishedRevisionRule {
    static const GUID& parentOf(const KolvaPostingSitePublication& marker) { return marker.postingSiteNodeId; }
    static bool hides(const KolvaPostingSitePublication& marker, const GUID& row)
    {
        return marker.publishedRevisionNodeId == row;
    }
    static bool same(const GUID& a, const GUID& b) { return a == b; }
};

// Entries of a contest. A marker names a published revision. Two rows are one entry when
// they enter the same revision (the vault's key) or the same published revision (the
// journal's key): after the flush one of them is gone.
struct EntryRule {
    static const GUID& parentOf(const KolvaKoboEntry& marker) { return marker.koboNodeId; }
    static bool hides(const KolvaKoboEntry& marker, const KolvaKoboEntry& row)
    {
        return marker.publishedRevisionNodeId == row.publishedRevisionNodeId;
    }
    static bool same(const KolvaKoboEntry& a, const KolvaKoboEntry& b)
    {
        if (!a.revisionNodeId.isNull() && !b.revisionNodeId.isNull() && a.revisionNodeId == b.revisionNodeId)
            return true;
        return a.publishedRevisionNodeId == b.publishedRevisionNodeId;
    }
};

// Events of a contest: one per event identifier.
struct EventRule {
    static const GUID& parentOf(const KolvaKoboEvent& marker) { return marker.koboNodeId; }
    static bool hides(const KolvaKoboEvent& marker, const KolvaKoboEvent& row) { return marker.eventId == row.eventId; }
    static bool same(const KolvaKoboEvent& a, const KolvaKoboEvent& b) { return hides(a, b); }
};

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
    return s_mergePending<PublicationRule>(postingSiteNodeId, m_vault->fetchPostingSitePublications(postingSiteNodeId),
                                           m_journal->fetchPostingSitePublicationDeletes(),
                                           m_journal->fetchPostingSitePublications(postingSiteNodeId));
}

std::vector<std::vector<KolvaPostingSitePublication>> KolvaJournaledStore::fetchPostingSitePublicationsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    std::lock_guard lock(m_lock);
    return s_mergePendingBatch<PublicationRule>(postingSiteNodeIds,
                                                m_vault->fetchPostingSitePublicationsBatch(postingSiteNodeIds),
                                                m_journal->fetchPostingSitePublicationsBatch(postingSiteNodeIds),
                                                m_journal->fetchPostingSitePublicationDeletes());
}

std::vector<std::vector<GUID>> KolvaJournaledStore::fetchPostingSitePublishedRevisionIdsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    std::lock_guard lock(m_lock);
    return s_mergePendingBatch<PublishedRevisionRule>(
        postingSiteNodeIds, m_vault->fetchPostingSitePublishedRevisionIdsBatch(postingSiteNodeIds),
        m_journal->fetchPostingSitePublishedRevisionIdsBatch(postingSiteNodeIds),
        m_journal->fetchPostingSitePublicationDeletes());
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
    return s_layPendingOver(m_vault->fetchKoboSettingsBatch(koboNodeIds), m_journal->fetchKoboSettingsBatch(koboNodeIds),
                            [](KolvaKoboSettings& settings, std::optional<KolvaKoboSettings> pending, size_t) {
                                if (pending)
                                    settings = std::move(*pending);
                            });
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
    return s_mergePending<EntryRule>(koboNodeId, m_vault->fetchKoboEntries(koboNodeId), m_journal->fetchKoboEntryDeletes(),
                                     m_journal->fetchKoboEntries(koboNodeId));
}

std::vector<std::vector<KolvaKoboEntry>> KolvaJournaledStore::fetchKoboEntriesBatch(
    const std::vector<GUID>& koboNodeIds)
{
    std::lock_guard lock(m_lock);
    return s_mergePendingBatch<EntryRule>(koboNodeIds, m_vault->fetchKoboEntriesBatch(koboNodeIds),
                                          m_journal->fetchKoboEntriesBatch(koboNodeIds),
                                          m_journal->fetchKoboEntryDeletes());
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
    return s_mergePending<EventRule>(koboNodeId, m_vault->fetchKoboEvents(koboNodeId), m_journal->fetchKoboEventDeletes(),
                                     m_journal->fetchKoboEvents(koboNodeId));
}

std::vector<std::vector<KolvaKoboEvent>> KolvaJournaledStore::fetchKoboEventsBatch(
    const std::vector<GUID>& koboNodeIds)
{
    std::lock_guard lock(m_lock);
    return s_mergePendingBatch<EventRule>(koboNodeIds, m_vault->fetchKoboEventsBatch(koboNodeIds),
                                          m_journal->fetchKoboEventsBatch(koboNodeIds), m_journal->fetchKoboEventDeletes());
}

void KolvaJournaledStore::deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId)
{
    std::lock_guard lock(m_lock);
    m_journal->deleteKoboEvent(koboNodeId, eventId);
}
