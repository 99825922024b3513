// The vault's reads and writes of the posting-site and contest tables: posting_sites,
// posting_site_publications, kobos, kobo_entries and kobo_events. Called under the session's
// persistence lock; the writes are the commit flush's.
#include "store/vault/KolvaVault.h"

#include "store/vault/KolvaPostingRows.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"

// ---- posting_sites ----

KolvaPostingSiteSettings KolvaVault::fetchPostingSiteSettings(const GUID& postingSiteNodeId)
{
    // postingSiteNodeId is this table's conflict key, so at most one row matches.
    KolvaSqliteStatement stmt(m_db, "select myPageUrl from posting_sites where postingSiteNodeId = ?;",
                              "prepare fetch posting site settings failed", "step fetch posting site settings failed");
    stmt.bindGuid(1, postingSiteNodeId);
    KolvaPostingSiteSettings settings;
    settings.postingSiteNodeId = postingSiteNodeId;
    // With no row, found stays false, only the identifier is set, and myPageUrl keeps its default.
    if (stmt.stepRow()) {
        settings.found = true;
        settings.myPageUrl = stmt.columnText(0);
    }
    return settings;
}

// Upsert keyed by the parameter, not by settings.postingSiteNodeId. An existing row has only
// myPageUrl replaced.
void KolvaVault::storePostingSiteSettings(const GUID& postingSiteNodeId, const KolvaPostingSiteSettings& settings)
{
    KolvaSqliteStatement stmt(m_db,
                              "insert into posting_sites (postingSiteNodeId, myPageUrl) values (?, ?) "
                              "on conflict(postingSiteNodeId) do update set myPageUrl = excluded.myPageUrl;",
                              "prepare store posting site settings failed", "step store posting site settings failed");
    stmt.bindGuid(1, postingSiteNodeId);
    stmt.bindText(2, settings.myPageUrl);
    stmt.stepDone();
}

// ---- posting_site_publications ----

KolvaPostingSitePublication KolvaVault::fetchPostingSitePublication(const GUID& postingSiteNodeId,
                                                                    const GUID& publishedRevisionNodeId)
{
    // The two identifiers are the conflict key of posting_site_publications, so at most one row
    // comes back.
    KolvaSqliteStatement stmt(
        m_db,
        s_selectSql(kPostingSitePublicationColumns,
                 "from posting_site_publications where postingSiteNodeId = ? and publishedRevisionNodeId = ?;"),
        "prepare fetch posting site publication failed", "step fetch posting site publication failed");
    stmt.bindGuid(1, postingSiteNodeId);
    stmt.bindGuid(2, publishedRevisionNodeId);
    // The row reader takes m_storedTextUtf16Le, the same as every publication read in this file.
    if (stmt.stepRow())
        return s_readPostingSitePublicationRow(stmt, m_storedTextUtf16Le);
    // Absent: a default publication carrying only the two key identifiers.
    KolvaPostingSitePublication none;
    none.postingSiteNodeId = postingSiteNodeId;
    none.publishedRevisionNodeId = publishedRevisionNodeId;
    return none;
}

// Ordered by rowid, which is the order rows were first stored. An upsert that updates an existing
// row keeps that row's rowid and its place.
std::vector<KolvaPostingSitePublication> KolvaVault::fetchPostingSitePublications(const GUID& postingSiteNodeId)
{
    KolvaSqliteStatement stmt(
        m_db, s_selectSql(kPostingSitePublicationColumns, "from posting_site_publications where postingSiteNodeId = ? order by rowid;"),
        "prepare fetch posting site publications failed", "step fetch posting site publications failed");
    stmt.bindGuid(1, postingSiteNodeId);
    return s_readRows<KolvaPostingSitePublication>(stmt, [this](const KolvaSqliteStatement& row) {
        return s_readPostingSitePublicationRow(row, m_storedTextUtf16Le);
    });
}

// One inner list per input identifier, in input order. Each holds the published revision
// identifiers stored for that posting site.
std::vector<std::vector<GUID>> KolvaVault::fetchPostingSitePublishedRevisionIdsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    return s_fetchRowsByParents<GUID>(m_db, "publishedRevisionNodeId", "posting_site_publications",
                                      "postingSiteNodeId", postingSiteNodeIds,
                                      "prepare fetch posting site published revisions failed",
                                      "step fetch posting site published revisions failed",
                                      [](const KolvaSqliteStatement& stmt) {
                                          // The statement selects the single column named above,
                                          // so column 0 is the revision identifier.
                                          return stmt.columnGuid(0, "bad posting publication publishedRevisionNodeId");
                                      });
}

// Like the identifier batch above, but each inner list holds whole publication rows read the same
// way as the single fetches.
std::vector<std::vector<KolvaPostingSitePublication>> KolvaVault::fetchPostingSitePublicationsBatch(
    const std::vector<GUID>& postingSiteNodeIds)
{
    return s_fetchRowsByParents<KolvaPostingSitePublication>(
        m_db, kPostingSitePublicationColumns, "posting_site_publications", "postingSiteNodeId", postingSiteNodeIds,
        "prepare fetch posting site publications failed", "step fetch posting site publications failed",
        [this](const KolvaSqliteStatement& row) { return s_readPostingSitePublicationRow(row, m_storedTextUtf16Le); });
}

// Nine placeholders: the two key columns plus the seven replaced on conflict. The count must agree
// with kPostingSitePublicationColumns and with what s_bindPostingSitePublication binds.
void KolvaVault::storePostingSitePublication(const KolvaPostingSitePublication& publication)
{
    KolvaSqliteStatement stmt(
        m_db,
        std::string("insert into posting_site_publications (") + kPostingSitePublicationColumns +
            ") values (?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(postingSiteNodeId, publishedRevisionNodeId) do update set "
            "publicationNodeId = excluded.publicationNodeId, synopsis = excluded.synopsis, tags = excluded.tags, "
            "publicationState = excluded.publicationState, firstPublishedAt = excluded.firstPublishedAt, "
            "managementUrl = excluded.managementUrl, readerUrl = excluded.readerUrl;",
        "prepare store posting site publication failed", "step store posting site publication failed");
    s_bindPostingSitePublication(stmt, publication);
    stmt.stepDone();
}

// Deleting a pair that has no row is not an error: the step simply changes nothing.
void KolvaVault::deletePostingSitePublication(const GUID& postingSiteNodeId, const GUID& publishedRevisionNodeId)
{
    KolvaSqliteStatement stmt(
        m_db, "delete from posting_site_publications where postingSiteNodeId = ? and publishedRevisionNodeId = ?;",
        "prepare delete posting site publication failed", "step delete posting site publication failed");
    stmt.bindGuid(1, postingSiteNodeId);
    stmt.bindGuid(2, publishedRevisionNodeId);
    stmt.stepDone();
}

// ---- kobos ----

KolvaKoboSettings KolvaVault::fetchKoboSettings(const GUID& koboNodeId)
{
    // With no row, only koboNodeId is set in the returned settings.
    KolvaSqliteStatement stmt(m_db, s_selectSql(kKoboSettingsColumns, "from kobos where koboNodeId = ?;"),
                              "prepare fetch kobo settings failed.", "step fetch kobo settings failed.");
    stmt.bindGuid(1, koboNodeId);
    if (stmt.stepRow())
        return s_readKoboSettingsRow(stmt);
    KolvaKoboSettings none;
    none.koboNodeId = koboNodeId;
    return none;
}

// One settings value per input identifier, at the same index. The first row found for an
// identifier is used, and an identifier with no row gets defaults with only koboNodeId set.
std::vector<KolvaKoboSettings> KolvaVault::fetchKoboSettingsBatch(const std::vector<GUID>& koboNodeIds)
{
    std::vector<std::vector<KolvaKoboSettings>> rows = s_fetchRowsByParents<KolvaKoboSettings>(
        m_db, kKoboSettingsColumns, "kobos", "koboNodeId", koboNodeIds, "prepare fetch kobo settings failed.",
        "step fetch kobo settings failed.", s_readKoboSettingsRow);
    // Sized to the input so that index i lines up with rows[i] and koboNodeIds[i].
    std::vector<KolvaKoboSettings> settings(koboNodeIds.size());
    for (size_t i = 0; i < koboNodeIds.size(); ++i) {
        if (!rows[i].empty()) {
            settings[i] = std::move(rows[i].front());
            continue;
        }
        settings[i].koboNodeId = koboNodeIds[i];
    }
    return settings;
}

// The row upsert itself lives in s_storeKoboSettingsRow; this method supplies the connection and
// its failure texts.
void KolvaVault::storeKoboSettings(const GUID& koboNodeId, const KolvaKoboSettings& settings)
{
    s_storeKoboSettingsRow(m_db, koboNodeId, settings, "prepare store kobo settings failed.",
                           "step store kobo settings failed.");
}

// ---- kobo_entries ----

std::vector<KolvaKoboEntry> KolvaVault::fetchKoboEntries(const GUID& koboNodeId)
{
    // Entries come back in rowid order, that is, the order they were first stored.
    KolvaSqliteStatement stmt(m_db, s_selectSql(kKoboEntryColumns, "from kobo_entries where koboNodeId = ? order by rowid;"),
                              "prepare fetch kobo entries failed.", "step fetch kobo entries failed.");
    stmt.bindGuid(1, koboNodeId);
    return s_readRows<KolvaKoboEntry>(stmt, s_readKoboEntryRow);
}

std::vector<std::vector<KolvaKoboEntry>> KolvaVault::fetchKoboEntriesBatch(const std::vector<GUID>& koboNodeIds)
{
    return s_fetchRowsByParents<KolvaKoboEntry>(m_db, kKoboEntryColumns, "kobo_entries", "koboNodeId", koboNodeIds,
                                                "prepare fetch kobo entries failed.", "step fetch kobo entries failed.",
                                                s_readKoboEntryRow);
}

// Several rows may share the contest and published revision, because the conflict key is
// (koboNodeId, revisionNodeId). The earliest stored one is returned; with none, a default carries
// the three given identifiers.
KolvaKoboEntry KolvaVault::fetchKoboEntry(const GUID& koboNodeId, const GUID& postingSiteNodeId,
                                          const GUID& publishedRevisionNodeId)
{
    // Found by contest and published revision: the posting site only fills the default.
    KolvaSqliteStatement stmt(
        m_db, s_selectSql(kKoboEntryColumns, "from kobo_entries where koboNodeId = ? and publishedRevisionNodeId = ? "
                                            "order by rowid limit 1;"),
        "prepare fetch kobo entry failed.", "step fetch kobo entry failed.");
    stmt.bindGuid(1, koboNodeId);
    stmt.bindGuid(2, publishedRevisionNodeId);
    if (stmt.stepRow())
        return s_readKoboEntryRow(stmt);
    KolvaKoboEntry none;
    none.koboNodeId = koboNodeId;
    none.postingSiteNodeId = postingSiteNodeId;
    none.publishedRevisionNodeId = publishedRevisionNodeId;
    return none;
}

// Runs its two statements in one transaction. For example, entry (kobo K, published P, revision
// R2) when a row (K, P, R1) exists: the delete removes (K, P, R1), then the insert adds (K, P,
// R2). With R2 equal to R1, nothing is deleted and the upsert updates the row.
void KolvaVault::storeKoboEntry(const KolvaKoboEntry& entry)
{
    Transaction transaction(*this);
    {
        // A published manuscript that was pointed at another revision brings its entry along:
        // the row stored under the old revision goes, or the two rows would share one entry node.
        KolvaSqliteStatement moved(m_db,
                                   "delete from kobo_entries where koboNodeId = ? and publishedRevisionNodeId = ? "
                                   "and revisionNodeId <> ?;",
                                   "prepare store kobo entry failed.", "step store kobo entry failed.");
        moved.bindGuid(1, entry.koboNodeId);
        moved.bindGuid(2, entry.publishedRevisionNodeId);
        moved.bindGuid(3, entry.revisionNodeId);
        moved.stepDone();
    }
    {
        // Six placeholders filled by s_bindKoboEntry. On a conflict over (koboNodeId,
        // revisionNodeId), only the four listed columns are replaced.
        KolvaSqliteStatement stmt(
            m_db,
            std::string("insert into kobo_entries (") + kKoboEntryColumns +
                ") values (?, ?, ?, ?, ?, ?) on conflict(koboNodeId, revisionNodeId) do update set "
                "entryNodeId = excluded.entryNodeId, postingSiteNodeId = excluded.postingSiteNodeId, "
                "publishedRevisionNodeId = excluded.publishedRevisionNodeId, entryStatus = excluded.entryStatus;",
            "prepare store kobo entry failed.", "step store kobo entry failed.");
        s_bindKoboEntry(stmt, entry, true);
        stmt.stepDone();
    }
    // If either step throws, commit is not reached, so the delete and the upsert are stored
    // together or not at all.
    transaction.commit();
}

// Removes every row of the contest with this published revision, whatever its revisionNodeId.
void KolvaVault::deleteKoboEntry(const GUID& koboNodeId, const GUID& publishedRevisionNodeId)
{
    KolvaSqliteStatement stmt(m_db,
                              "delete from kobo_entries where koboNodeId = ? and publishedRevisionNodeId = ?;",
                              "prepare delete kobo entry failed.", "step delete kobo entry failed.");
    stmt.bindGuid(1, koboNodeId);
    stmt.bindGuid(2, publishedRevisionNodeId);
    stmt.stepDone();
}

// ---- kobo_events ----

std::vector<KolvaKoboEvent> KolvaVault::fetchKoboEvents(const GUID& koboNodeId)
{
    // Events come back in rowid order, that is, the order they were first stored.
    KolvaSqliteStatement stmt(m_db, s_selectSql(kKoboEventColumns, "from kobo_events where koboNodeId = ? order by rowid;"),
                              "prepare fetch kobo events failed.", "step fetch kobo events failed.");
    stmt.bindGuid(1, koboNodeId);
    return s_readRows<KolvaKoboEvent>(stmt, s_readKoboEventRow);
}

std::vector<std::vector<KolvaKoboEvent>> KolvaVault::fetchKoboEventsBatch(const std::vector<GUID>& koboNodeIds)
{
    return s_fetchRowsByParents<KolvaKoboEvent>(m_db, kKoboEventColumns, "kobo_events", "koboNodeId", koboNodeIds,
                                                "prepare fetch kobo events failed.", "step fetch kobo events failed.",
                                                s_readKoboEventRow);
}

// Upsert keyed by (koboNodeId, eventId). A second store of the same event replaces its name,
// timing text and range.
void KolvaVault::storeKoboEvent(const KolvaKoboEvent& event)
{
    KolvaSqliteStatement stmt(m_db,
                              std::string("insert into kobo_events (") + kKoboEventColumns +
                                  ") values (?, ?, ?, ?, ?, ?) on conflict(koboNodeId, eventId) do update set "
                                  "eventName = excluded.eventName, timingText = excluded.timingText, "
                                  "rangeStartAt = excluded.rangeStartAt, rangeEndAt = excluded.rangeEndAt;",
                              "prepare store kobo event failed.", "step store kobo event failed.");
    s_bindKoboEvent(stmt, event);
    stmt.stepDone();
}

// Deleting an event that has no row is not an error: the step simply changes nothing.
void KolvaVault::deleteKoboEvent(const GUID& koboNodeId, const GUID& eventId)
{
    KolvaSqliteStatement stmt(m_db, "delete from kobo_events where koboNodeId = ? and eventId = ?;",
                              "prepare delete kobo event failed.", "step delete kobo event failed.");
    stmt.bindGuid(1, koboNodeId);
    stmt.bindGuid(2, eventId);
    stmt.stepDone();
}
