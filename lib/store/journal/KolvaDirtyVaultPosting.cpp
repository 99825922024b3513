// The journal's pending posting-site and contest records: site settings and contest settings
// (upserts only), and publications, contest entries and contest events in store/delete pairs.
// Within one journal transaction a key of a pair keeps either a pending row or a delete
// marker, never both.
#include "store/journal/KolvaDirtyVault.h"

#include "store/vault/KolvaPostingRows.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"

#include <string>

namespace {

// "prepare <stem> failed" and "step <stem> failed", kept alive for the statement's messages.
struct Stem {
    // Each message is built once, here, so the char pointers that s_prepare hands to the statement
    // stay valid for as long as this Stem lives. For example, Stem("store dirty kobo entry")
    // yields "prepare store dirty kobo entry failed" and "step store dirty kobo entry failed".
    explicit Stem(const char* stem) : prepare(std::string("prepare ") + stem + " failed"),
                                      step(std::string("step ") + stem + " failed") {}
    std::string prepare;
    std::string step;
};

// Gives the statement pointers into stem, not copies of the text, so the caller must declare its
// Stem before the statement. Objects are destroyed in reverse order, so the statement then goes
// away before the strings it points into.
KolvaSqliteStatement s_prepare(const KolvaSqliteConnection& db, const std::string& sql, const Stem& stem)
{
    return KolvaSqliteStatement(db, sql, stem.prepare.c_str(), stem.step.c_str());
}

// Runs one write statement with exactly two GUID parameters. Every delete-marker insert and every
// keyed row delete in this file passes through here.
void s_writePair(const KolvaSqliteConnection& db, const char* sql, const GUID& first, const GUID& second,
                 const char* stem)
{
    // Declared before stmt so that it outlives stmt.
    const Stem s(stem);
    KolvaSqliteStatement stmt = s_prepare(db, sql, s);
    stmt.bindGuid(1, first);
    stmt.bindGuid(2, second);
    stmt.stepDone();
}

// Runs a statement with no parameters and turns every result row into a Record through read.
template <class Record, class Reader>
std::vector<Record> s_fetchAll(const KolvaSqliteConnection& db, const std::string& sql, const char* stem, Reader read)
{
    const Stem s(stem);
    KolvaSqliteStatement stmt = s_prepare(db, sql, s);
    return s_readRows<Record>(stmt, read);
}

// Binds parent to the only placeholder, then reads every matching row with read.
template <class Record, class Reader>
std::vector<Record> s_fetchByParent(const KolvaSqliteConnection& db, const std::string& sql, const GUID& parent,
                                    const char* stem, Reader read)
{
    const Stem s(stem);
    KolvaSqliteStatement stmt = s_prepare(db, sql, s);
    stmt.bindGuid(1, parent);
    return s_readRows<Record>(stmt, read);
}

} // namespace

// ---- posting-site settings (no delete form) ----

void KolvaDirtyVault::storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings)
{
    // This is a single upsert, with no transaction and no delete marker. A second store for the
    // same postingSiteNodeId overwrites myPageUrl in place.
    const Stem s("store dirty posting site settings");
    KolvaSqliteStatement stmt = s_prepare(m_db,
                                          "insert into postingSites (postingSiteNodeId, myPageUrl) values (?, ?) "
                                          "on conflict(postingSiteNodeId) do update set myPageUrl = excluded.myPageUrl;",
                                          s);
    stmt.bindGuid(1, postingSiteNodeId);
    stmt.bindText(2, settings.myPageUrl);
    stmt.stepDone();
}

std::optional<KolvaPostingSiteSettings> KolvaDirtyVault::fetchPostingSiteSettings(const GUID& postingSiteNodeId)
{
    // The upsert's conflict target is postingSiteNodeId, so at most one row can match. Only the
    // front of the vector is used.
    std::vector<KolvaPostingSiteSettings> rows = s_fetchByParent<KolvaPostingSiteSettings>(
        m_db, "select postingSiteNodeId, myPageUrl from postingSites where postingSiteNodeId = ?;",
        postingSiteNodeId, "fetch dirty posting site settings", s_readDirtyPostingSiteSettingsRow);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

std::vector<KolvaPostingSiteSettings> KolvaDirtyVault::fetchPostingSiteSettingsStores()
{
    // No order by is given, so the rows come back in whatever order SQLite returns them.
    return s_fetchAll<KolvaPostingSiteSettings>(m_db, "select postingSiteNodeId, myPageUrl from postingSites;",
                                                "fetch dirty posting site settings stores",
                                                s_readDirtyPostingSiteSettingsRow);
}

// ---- publications ----

void KolvaDirtyVault::storePostingSitePublication(const KolvaPostingSitePublication& publication)
{
    // Clearing any delete marker and writing the pending row share one transaction. It is
    // committed only after both statements have stepped, so the key ends with a row and no marker.
    Transaction transaction(*this);
    // Clears the marker first. A delete followed by a store then turns the key back into a pending
    // store.
    s_writePair(m_db,
                "delete from deletePostingSitePublications where postingSiteNodeId = ? and publishedRevisionNodeId = ?;",
                publication.postingSiteNodeId, publication.publishedRevisionNodeId,
                "clear dirty posting site publication delete");
    {
        const Stem s("store dirty posting site publication");
        // The conflict target is the key pair. The update sets the seven non-key columns, and
        // SQLite's in-place update keeps the existing rowid, so the order-by-rowid fetches still
        // list the row at its first insertion position.
        KolvaSqliteStatement stmt = s_prepare(
            m_db,
            std::string("insert into postingSitePublications (") + kPostingSitePublicationColumns +
                ") values (?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(postingSiteNodeId, publishedRevisionNodeId) do update "
                "set publicationNodeId = excluded.publicationNodeId, synopsis = excluded.synopsis, tags = excluded.tags, "
                "publicationState = excluded.publicationState, firstPublishedAt = excluded.firstPublishedAt, "
                "managementUrl = excluded.managementUrl, readerUrl = excluded.readerUrl;",
            s);
        // Must bind nine values in the order of kPostingSitePublicationColumns, one for each
        // placeholder in the values list.
        s_bindPostingSitePublication(stmt, publication);
        stmt.stepDone();
    }
    transaction.commit();
}

void KolvaDirtyVault::deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId)
{
    // This mirrors the store. It drops any pending row for the key and records a marker, both in
    // one transaction.
    Transaction transaction(*this);
    s_writePair(m_db,
                "delete from postingSitePublications where postingSiteNodeId = ? and publishedRevisionNodeId = ?;",
                postingSiteNodeId, publishedRevisionNodeId, "delete dirty posting site publication store");
    // With insert or ignore, a constraint conflict such as a marker that already exists is
    // skipped, so a repeated delete does not fail.
    s_writePair(m_db,
                "insert or ignore into deletePostingSitePublications (postingSiteNodeId, publishedRevisionNodeId) "
                "values (?, ?);",
                postingSiteNodeId, publishedRevisionNodeId, "store dirty posting site publication delete");
    transaction.commit();
}

std::optional<KolvaPostingSitePublication> KolvaDirtyVault::fetchPostingSitePublication(
    const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId)
{
    // The Stem must stay alive until the statement is destroyed, and its declaration order ensures
    // that.
    const Stem s("fetch dirty posting site publication");
    KolvaSqliteStatement stmt = s_prepare(
        m_db,
        s_selectSql(kPostingSitePublicationColumns,
                 "from postingSitePublications where postingSiteNodeId = ? and publishedRevisionNodeId = ?;"),
        s);
    stmt.bindGuid(1, postingSiteNodeId);
    stmt.bindGuid(2, publishedRevisionNodeId);
    // Steps only once. If no pending row exists for the pair, the result is nullopt.
    if (!stmt.stepRow())
        return std::nullopt;
    return s_readDirtyPostingSitePublicationRow(stmt);
}

std::vector<KolvaPostingSitePublication> KolvaDirtyVault::fetchPostingSitePublications(const GUID& postingSiteNodeId)
{
    // Order by rowid returns the site's publications in the order they were first stored.
    return s_fetchByParent<KolvaPostingSitePublication>(
        m_db, s_selectSql(kPostingSitePublicationColumns, "from postingSitePublications where postingSiteNodeId = ? order by rowid;"),
        postingSiteNodeId, "fetch dirty posting site publications", s_readDirtyPostingSitePublicationRow);
}

std::vector<std::vector<GUID>> KolvaDirtyVault::fetchPostingSitePublishedRevisionIdsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    // The statement keeps pointers to s.prepare and s.step, and s stays alive until the helper
    // returns.
    const Stem s("fetch dirty posting site published revisions");
    return s_fetchRowsByParents<GUID>(m_db, "publishedRevisionNodeId", "postingSitePublications",
                                      "postingSiteNodeId", postingSiteNodeIds, s.prepare.c_str(), s.step.c_str(),
                                      [](const KolvaSqliteStatement& stmt) {
                                          // The only selected column is publishedRevisionNodeId,
                                          // so it is read from column 0.
                                          return stmt.columnGuid(0, "bad dirty posting publication publishedRevisionNodeId");
                                      });
}

std::vector<std::vector<KolvaPostingSitePublication>> KolvaDirtyVault::fetchPostingSitePublicationsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    const Stem s("fetch dirty posting site publications");
    // Reads the full publication columns for each site, through the same reader as the single
    // fetches.
    return s_fetchRowsByParents<KolvaPostingSitePublication>(
        m_db, kPostingSitePublicationColumns, "postingSitePublications", "postingSiteNodeId", postingSiteNodeIds,
        s.prepare.c_str(), s.step.c_str(), s_readDirtyPostingSitePublicationRow);
}

std::vector<KolvaPostingSitePublication> KolvaDirtyVault::fetchPostingSitePublicationStores()
{
    return s_fetchAll<KolvaPostingSitePublication>(
        m_db, s_selectSql(kPostingSitePublicationColumns, "from postingSitePublications order by rowid;"),
        "fetch dirty posting site publication stores", s_readDirtyPostingSitePublicationRow);
}

std::vector<KolvaPostingSitePublication> KolvaDirtyVault::fetchPostingSitePublicationDeletes()
{
    // Markers come back as KolvaPostingSitePublication values. Only the two key fields and found
    // are set, and the rest keep their default values.
    return s_fetchAll<KolvaPostingSitePublication>(
        m_db, "select postingSiteNodeId, publishedRevisionNodeId from deletePostingSitePublications;",
        "fetch dirty posting site publication deletes", [](const KolvaSqliteStatement& stmt) {
            KolvaPostingSitePublication marker;
            marker.postingSiteNodeId = stmt.columnGuid(0, "bad dirty posting publication delete postingSiteNodeId");
            marker.publishedRevisionNodeId =
                stmt.columnGuid(1, "bad dirty posting publication delete publishedRevisionNodeId");
            // found is set to true, which marks each entry as a real delete-marker row.
            marker.found = true;
            return marker;
        });
}

// ---- contest settings (no delete form) ----

void KolvaDirtyVault::storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings)
{
    // Delegates to the shared row writer and passes the complete messages, because no Stem is
    // built here.
    s_storeKoboSettingsRow(m_db, koboNodeId, settings, "prepare store dirty kobo settings failed",
                           "step store dirty kobo settings failed");
}

std::optional<KolvaKoboSettings> KolvaDirtyVault::fetchKoboSettings(const GUID& koboNodeId)
{
    // The key is koboNodeId, so at most one settings row is expected, and only the first is used.
    std::vector<KolvaKoboSettings> rows = s_fetchByParent<KolvaKoboSettings>(
        m_db, s_selectSql(kKoboSettingsColumns, "from kobos where koboNodeId = ?;"), koboNodeId, "fetch dirty kobo settings",
        s_readDirtyKoboSettingsRow);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

std::vector<std::optional<KolvaKoboSettings>> KolvaDirtyVault::fetchKoboSettingsBatch(
    const std::vector<GUID>& koboNodeIds)
{
    // s must outlive the helper call, because only its c_str pointers are passed.
    const Stem s("fetch dirty kobo settings");
    std::vector<std::vector<KolvaKoboSettings>> rows =
        s_fetchRowsByParents<KolvaKoboSettings>(m_db, kKoboSettingsColumns, "kobos", "koboNodeId", koboNodeIds,
                                                s.prepare.c_str(), s.step.c_str(), s_readDirtyKoboSettingsRow);
    // The result has one slot per requested id. A slot stays nullopt when its id has no pending
    // settings.
    std::vector<std::optional<KolvaKoboSettings>> settings(koboNodeIds.size());
    // This loop reads rows[i] for every i below koboNodeIds.size(), so the helper must return at
    // least one inner vector per id, in id order. For example, ids {A, B} with rows {[sA], []}
    // give {sA, nullopt}.
    for (size_t i = 0; i < koboNodeIds.size(); ++i) {
        if (!rows[i].empty())
            settings[i] = std::move(rows[i].front());
    }
    return settings;
}

std::vector<KolvaKoboSettings> KolvaDirtyVault::fetchKoboSettingsStores()
{
    return s_fetchAll<KolvaKoboSettings>(m_db, s_selectSql(kKoboSettingsColumns, "from kobos;"),
                                         "fetch dirty kobo settings stores", s_readDirtyKoboSettingsRow);
}

// ---- contest entries ----

void KolvaDirtyVault::storeKoboEntry(const KolvaKoboEntry& entry)
{
    // Clears any delete marker and upserts the entry in one transaction, in the same way as
    // storePostingSitePublication.
    Transaction transaction(*this);
    s_writePair(m_db, "delete from deleteKoboEntries where koboNodeId = ? and publishedRevisionNodeId = ?;",
                entry.koboNodeId, entry.publishedRevisionNodeId, "clear dirty kobo entry delete");
    {
        const Stem s("store dirty kobo entry");
        // The six placeholders must match the six columns of kKoboEntryColumns. The conflict key
        // is (koboNodeId, publishedRevisionNodeId), and the other four columns are overwritten.
        KolvaSqliteStatement stmt = s_prepare(
            m_db,
            std::string("insert into koboEntries (") + kKoboEntryColumns +
                ") values (?, ?, ?, ?, ?, ?) on conflict(koboNodeId, publishedRevisionNodeId) do update set "
                "entryNodeId = excluded.entryNodeId, revisionNodeId = excluded.revisionNodeId, "
                "postingSiteNodeId = excluded.postingSiteNodeId, entryStatus = excluded.entryStatus;",
            s);
        // Binds the entry's fields for the six placeholders above.
        s_bindKoboEntry(stmt, entry, false);
        stmt.stepDone();
    }
    transaction.commit();
}

void KolvaDirtyVault::deleteKoboEntry(const GUID& koboNodeId, const GUID& publishedRevisionNodeId)
{
    // Removes the pending entry and records a marker for the same key, inside one transaction.
    Transaction transaction(*this);
    s_writePair(m_db, "delete from koboEntries where koboNodeId = ? and publishedRevisionNodeId = ?;", koboNodeId,
                publishedRevisionNodeId, "delete dirty kobo entry store");
    // insert or ignore lets a repeated delete of the same key go through without an error.
    s_writePair(m_db,
                "insert or ignore into deleteKoboEntries (koboNodeId, publishedRevisionNodeId) values (?, ?);",
                koboNodeId, publishedRevisionNodeId, "store dirty kobo entry delete");
    transaction.commit();
}

std::vector<KolvaKoboEntry> KolvaDirtyVault::fetchKoboEntries(const GUID& koboNodeId)
{
    // Order by rowid gives the first insertion order, because upserts keep the rowid.
    return s_fetchByParent<KolvaKoboEntry>(m_db,
                                           s_selectSql(kKoboEntryColumns, "from koboEntries where koboNodeId = ? order by rowid;"),
                                           koboNodeId, "fetch dirty kobo entries", s_readDirtyKoboEntryRow);
}

std::vector<std::vector<KolvaKoboEntry>> KolvaDirtyVault::fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds)
{
    const Stem s("fetch dirty kobo entries");
    // Returns the nested result of the helper unchanged.
    return s_fetchRowsByParents<KolvaKoboEntry>(m_db, kKoboEntryColumns, "koboEntries", "koboNodeId", koboNodeIds,
                                                s.prepare.c_str(), s.step.c_str(), s_readDirtyKoboEntryRow);
}

std::vector<KolvaKoboEntry> KolvaDirtyVault::fetchKoboEntryStores()
{
    // Rows are returned in rowid order across all contests.
    return s_fetchAll<KolvaKoboEntry>(m_db, s_selectSql(kKoboEntryColumns, "from koboEntries order by rowid;"),
                                      "fetch dirty kobo entry stores", s_readDirtyKoboEntryRow);
}

std::vector<KolvaKoboEntry> KolvaDirtyVault::fetchKoboEntryDeletes()
{
    // No order by is given for the markers.
    return s_fetchAll<KolvaKoboEntry>(
        m_db, "select koboNodeId, publishedRevisionNodeId from deleteKoboEntries;", "fetch dirty kobo entry deletes",
        [](const KolvaSqliteStatement& stmt) {
            KolvaKoboEntry marker;
            marker.koboNodeId = stmt.columnGuid(0, "bad dirty kobo entry delete koboNodeId");
            marker.publishedRevisionNodeId = stmt.columnGuid(1, "bad dirty kobo entry delete publishedRevisionNodeId");
            // Only the key fields and found are filled in.
            marker.found = true;
            return marker;
        });
}

// ---- contest events ----

void KolvaDirtyVault::storeKoboEvent(const KolvaKoboEvent& event)
{
    // Events are keyed by (koboNodeId, eventId). The stale delete marker is cleared before the
    // upsert, and both are committed together.
    Transaction transaction(*this);
    s_writePair(m_db, "delete from deleteKoboEvents where koboNodeId = ? and eventId = ?;", event.koboNodeId,
                event.eventId, "clear dirty kobo event delete");
    {
        const Stem s("store dirty kobo event");
        // The six placeholders follow kKoboEventColumns. On a key conflict, the four non-key
        // columns are replaced.
        KolvaSqliteStatement stmt = s_prepare(m_db,
                                              std::string("insert into koboEvents (") + kKoboEventColumns +
                                                  ") values (?, ?, ?, ?, ?, ?) on conflict(koboNodeId, eventId) do "
                                                  "update set eventName = excluded.eventName, timingText = "
                                                  "excluded.timingText, rangeStartAt = excluded.rangeStartAt, "
                                                  "rangeEndAt = excluded.rangeEndAt;",
                                              s);
        // Binds the event's fields for the six placeholders.
        s_bindKoboEvent(stmt, event);
        stmt.stepDone();
    }
    transaction.commit();
}

void KolvaDirtyVault::deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId)
{
    // Drops the pending event and records a marker in one transaction.
    Transaction transaction(*this);
    s_writePair(m_db, "delete from koboEvents where koboNodeId = ? and eventId = ?;", koboNodeId, eventId,
                "delete dirty kobo event store");
    // insert or ignore skips the insert on a constraint conflict, such as an existing marker.
    s_writePair(m_db, "insert or ignore into deleteKoboEvents (koboNodeId, eventId) values (?, ?);", koboNodeId,
                eventId, "store dirty kobo event delete");
    transaction.commit();
}

std::vector<KolvaKoboEvent> KolvaDirtyVault::fetchKoboEvents(const GUID& koboNodeId)
{
    // Events come back in the order they were first stored for this contest.
    return s_fetchByParent<KolvaKoboEvent>(m_db,
                                           s_selectSql(kKoboEventColumns, "from koboEvents where koboNodeId = ? order by rowid;"),
                                           koboNodeId, "fetch dirty kobo events", s_readDirtyKoboEventRow);
}

std::vector<std::vector<KolvaKoboEvent>> KolvaDirtyVault::fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds)
{
    const Stem s("fetch dirty kobo events");
    // Reads events for many contests through one call to the helper.
    return s_fetchRowsByParents<KolvaKoboEvent>(m_db, kKoboEventColumns, "koboEvents", "koboNodeId", koboNodeIds,
                                                s.prepare.c_str(), s.step.c_str(), s_readDirtyKoboEventRow);
}

std::vector<KolvaKoboEvent> KolvaDirtyVault::fetchKoboEventStores()
{
    // All pending events are returned in rowid order.
    return s_fetchAll<KolvaKoboEvent>(m_db, s_selectSql(kKoboEventColumns, "from koboEvents order by rowid;"),
                                      "fetch dirty kobo event stores", s_readDirtyKoboEventRow);
}

std::vector<KolvaKoboEvent> KolvaDirtyVault::fetchKoboEventDeletes()
{
    // Only koboNodeId, eventId and found are set on each marker.
    return s_fetchAll<KolvaKoboEvent>(m_db, "select koboNodeId, eventId from deleteKoboEvents;",
                                      "fetch dirty kobo event deletes", [](const KolvaSqliteStatement& stmt) {
                                          KolvaKoboEvent marker;
                                          marker.koboNodeId = stmt.columnGuid(0, "bad dirty kobo event delete koboNodeId");
                                          marker.eventId = stmt.columnGuid(1, "bad dirty kobo event delete eventId");
                                          marker.found = true;
                                          return marker;
                                      });
}
