// Readers and binders of the posting-site and contest rows; the defaults of the records are
// applied once more on reading, so an empty stored vocabulary text reads as its default.
#include "store/vault/KolvaPostingRows.h"

#include "store/sqlite/KolvaSqliteStatement.h"

#include <string>

namespace {

// An optional identifier: NULL is none; a present value must be 16 bytes.
GUID s_optionalGuid(const KolvaSqliteStatement& stmt, int column, const char* message)
{
    // A NULL column returns GUID{} without calling columnGuid, so the message only applies to a
    // present value.
    if (stmt.isNull(column))
        return GUID{};
    return stmt.columnGuid(column, message);
}

// Keeps NULL (nullopt) apart from a stored empty text, which columnText alone reads the same way.
std::optional<std::string> s_optionalText(const KolvaSqliteStatement& stmt, int column)
{
    if (stmt.isNull(column))
        return std::nullopt;
    return stmt.columnText(column);
}

// Used for the values the vault schema gives a non-empty column default. For example, a stored ''
// tags reads back as "[]", the same as a row inserted without tags.
void s_keepDefaultWhenEmpty(std::string& value, const char* fallback)
{
    if (value.empty())
        value = fallback;
}

// One message per identifier column, so each reader can name the table and column that held a bad
// identifier.
struct PublicationMessages {
    const char* site;
    const char* published;
    const char* publication;
};

// storedUtf16Le defaults to false, which the journal reader relies on. Only the vault reader
// passes the database's encoding through.
KolvaPostingSitePublication s_readPublication(const KolvaSqliteStatement& stmt, const PublicationMessages& m,
                                              bool storedUtf16Le = false)
{
    // The choice covers the text columns only; identifiers and integers are read the same way in
    // both encodings.
    const auto text = [&](int column) {
        return storedUtf16Le ? stmt.columnTextStoredUtf16Le(column) : stmt.columnText(column);
    };
    KolvaPostingSitePublication p;
    p.found = true;
    // Columns 0 and 1 form the table's primary key and must both hold identifiers. Column 2 is the
    // optional, unique publicationNodeId.
    p.postingSiteNodeId = stmt.columnGuid(0, m.site);
    p.publishedRevisionNodeId = stmt.columnGuid(1, m.published);
    p.publicationNodeId = s_optionalGuid(stmt, 2, m.publication);
    p.synopsis = text(3);
    p.tags = text(4);
    s_keepDefaultWhenEmpty(p.tags, "[]");
    p.publicationState = text(5);
    // 'scheduled' is the schema default and one of the four states the check admits, so an empty
    // stored state reads as a valid one.
    s_keepDefaultWhenEmpty(p.publicationState, "scheduled");
    p.firstPublishedAt = stmt.columnInt64(6);
    p.managementUrl = text(7);
    p.readerUrl = text(8);
    return p;
}

// Column order matches kKoboSettingsColumns.
KolvaKoboSettings s_readSettings(const KolvaSqliteStatement& stmt, const char* badKobo, const char* badSite)
{
    KolvaKoboSettings s;
    s.found = true;
    s.koboNodeId = stmt.columnGuid(0, badKobo);
    s.entryRoute = stmt.columnText(1);
    // An empty route reads as 'unpublished'. The vault's check pairs that route with a NULL
    // postingSiteNodeId, so a zero site identifier is consistent with it.
    s_keepDefaultWhenEmpty(s.entryRoute, "unpublished");
    s.postingSiteNodeId = s_optionalGuid(stmt, 2, badSite);
    s.entryStartAt = stmt.columnInt64(3);
    s.entryEndAt = stmt.columnInt64(4);
    s.koboUrl = stmt.columnText(5);
    s.announcementUrl = stmt.columnText(6);
    // The three requirement columns are nullable in the schema. Optional values keep an unset
    // bound apart from a stored 0.
    s.requirementMinCharCount = stmt.columnOptionalInt64(7);
    s.requirementMaxCharCount = stmt.columnOptionalInt64(8);
    s.requirementText = s_optionalText(stmt, 9);
    return s;
}

struct EntryMessages {
    const char* kobo;
    const char* entry;
    const char* revision;
    const char* site;
    const char* published;
};

// Pass true for vault rows, whose entryNodeId is nullable and unique, and false for journal rows,
// where it must be present.
KolvaKoboEntry s_readEntry(const KolvaSqliteStatement& stmt, const EntryMessages& m, bool entryNodeIdOptional)
{
    KolvaKoboEntry e;
    e.found = true;
    e.koboNodeId = stmt.columnGuid(0, m.kobo);
    e.entryNodeId = entryNodeIdOptional ? s_optionalGuid(stmt, 1, m.entry) : stmt.columnGuid(1, m.entry);
    e.revisionNodeId = stmt.columnGuid(2, m.revision);
    // The posting site is optional in both stores; the schema sets it to NULL when the site node
    // is deleted.
    e.postingSiteNodeId = s_optionalGuid(stmt, 3, m.site);
    e.publishedRevisionNodeId = stmt.columnGuid(4, m.published);
    e.entryStatus = stmt.columnText(5);
    // 'notApplied' is the schema default entry status.
    s_keepDefaultWhenEmpty(e.entryStatus, "notApplied");
    return e;
}

// Events have no optional columns and no text defaults, so each column is read as it stands.
KolvaKoboEvent s_readEvent(const KolvaSqliteStatement& stmt, const char* badKobo, const char* badEvent)
{
    KolvaKoboEvent e;
    e.found = true;
    e.koboNodeId = stmt.columnGuid(0, badKobo);
    e.eventId = stmt.columnGuid(1, badEvent);
    e.eventName = stmt.columnText(2);
    e.timingText = stmt.columnText(3);
    e.rangeStartAt = stmt.columnInt64(4);
    e.rangeEndAt = stmt.columnInt64(5);
    return e;
}

} // namespace

// Only the vault reader chooses the text decoding. The journal counterpart below always reads
// plain text.
KolvaPostingSitePublication s_readPostingSitePublicationRow(const KolvaSqliteStatement& stmt, bool storedUtf16Le)
{
    return s_readPublication(stmt,
                             {"bad posting site publication postingSiteNodeId",
                              "bad posting site publication publishedRevisionNodeId",
                              "bad posting site publication publicationNodeId"},
                             storedUtf16Le);
}

KolvaKoboSettings s_readKoboSettingsRow(const KolvaSqliteStatement& stmt)
{
    return s_readSettings(stmt, "bad kobo nodeId", "bad kobo postingSiteNodeId");
}

// true: the vault's kobo_entries.entryNodeId may be NULL.
KolvaKoboEntry s_readKoboEntryRow(const KolvaSqliteStatement& stmt)
{
    return s_readEntry(stmt,
                       {"bad kobo entry koboNodeId", "bad kobo entry entryNodeId", "bad kobo entry revisionNodeId",
                        "bad kobo entry postingSiteNodeId", "bad kobo entry publishedRevisionNodeId"},
                       true);
}

KolvaKoboEvent s_readKoboEventRow(const KolvaSqliteStatement& stmt)
{
    return s_readEvent(stmt, "bad kobo event koboNodeId", "bad kobo event eventId");
}

// The journal's posting-site row has just the key and myPageUrl, so no shared helper is used.
KolvaPostingSiteSettings s_readDirtyPostingSiteSettingsRow(const KolvaSqliteStatement& stmt)
{
    KolvaPostingSiteSettings s;
    s.found = true;
    s.postingSiteNodeId = stmt.columnGuid(0, "bad dirty posting site nodeId");
    s.myPageUrl = stmt.columnText(1);
    return s;
}

// The default storedUtf16Le of false applies: journal text is read with columnText.
KolvaPostingSitePublication s_readDirtyPostingSitePublicationRow(const KolvaSqliteStatement& stmt)
{
    return s_readPublication(stmt, {"bad dirty posting site publication postingSiteNodeId",
                                    "bad dirty posting site publication publishedRevisionNodeId",
                                    "bad dirty posting site publication publicationNodeId"});
}

KolvaKoboSettings s_readDirtyKoboSettingsRow(const KolvaSqliteStatement& stmt)
{
    return s_readSettings(stmt, "bad dirty kobo nodeId", "bad dirty kobo postingSiteNodeId");
}

// false: here entryNodeId must be a present identifier.
KolvaKoboEntry s_readDirtyKoboEntryRow(const KolvaSqliteStatement& stmt)
{
    return s_readEntry(stmt,
                       {"bad dirty kobo entry koboNodeId", "bad dirty kobo entry entryNodeId",
                        "bad dirty kobo entry revisionNodeId", "bad dirty kobo entry postingSiteNodeId",
                        "bad dirty kobo entry publishedRevisionNodeId"},
                       false);
}

KolvaKoboEvent s_readDirtyKoboEventRow(const KolvaSqliteStatement& stmt)
{
    return s_readEvent(stmt, "bad dirty kobo event koboNodeId", "bad dirty kobo event eventId");
}

// Parameter numbers follow kPostingSitePublicationColumns, the column order that s_readPublication
// reads.
void s_bindPostingSitePublication(KolvaSqliteStatement& stmt, const KolvaPostingSitePublication& p)
{
    stmt.bindGuid(1, p.postingSiteNodeId);
    stmt.bindGuid(2, p.publishedRevisionNodeId);
    // A zero publicationNodeId is written as NULL. This lets several publications without their
    // own node share the unique column.
    stmt.bindGuidOrNull(3, p.publicationNodeId);
    stmt.bindText(4, p.synopsis);
    stmt.bindText(5, p.tags);
    stmt.bindText(6, p.publicationState);
    stmt.bindInt64(7, p.firstPublishedAt);
    stmt.bindText(8, p.managementUrl);
    stmt.bindText(9, p.readerUrl);
}

void s_bindKoboSettings(KolvaSqliteStatement& stmt, const GUID& koboNodeId, const KolvaKoboSettings& s)
{
    stmt.bindGuid(1, koboNodeId);
    stmt.bindText(2, s.entryRoute);
    stmt.bindGuidOrNull(3, s.postingSiteNodeId);
    stmt.bindInt64(4, s.entryStartAt);
    stmt.bindInt64(5, s.entryEndAt);
    stmt.bindText(6, s.koboUrl);
    stmt.bindText(7, s.announcementUrl);
    stmt.bindOptionalInt64(8, s.requirementMinCharCount);
    stmt.bindOptionalInt64(9, s.requirementMaxCharCount);
    // An unset requirement text binds NULL, while a set but empty text binds '', so the reader's
    // nullopt and "" survive a round trip.
    if (s.requirementText)
        stmt.bindText(10, *s.requirementText);
    else
        stmt.bindNull(10);
}

void s_bindKoboEntry(KolvaSqliteStatement& stmt, const KolvaKoboEntry& e, bool entryNodeIdOrNull)
{
    stmt.bindGuid(1, e.koboNodeId);
    // The caller passes true for the vault table, false for the journal table. This mirrors the
    // entryNodeIdOptional flag of s_readEntry.
    if (entryNodeIdOrNull)
        stmt.bindGuidOrNull(2, e.entryNodeId);
    else
        stmt.bindGuid(2, e.entryNodeId);
    stmt.bindGuid(3, e.revisionNodeId);
    stmt.bindGuidOrNull(4, e.postingSiteNodeId);
    stmt.bindGuid(5, e.publishedRevisionNodeId);
    stmt.bindText(6, e.entryStatus);
}

void s_bindKoboEvent(KolvaSqliteStatement& stmt, const KolvaKoboEvent& e)
{
    stmt.bindGuid(1, e.koboNodeId);
    stmt.bindGuid(2, e.eventId);
    stmt.bindText(3, e.eventName);
    stmt.bindText(4, e.timingText);
    stmt.bindInt64(5, e.rangeStartAt);
    stmt.bindInt64(6, e.rangeEndAt);
}

// The column list comes from kKoboSettingsColumns, so its ten names, the ten placeholders and the
// ten binds of s_bindKoboSettings must stay in the same order.
void s_storeKoboSettingsRow(const KolvaSqliteConnection& db, const GUID& koboNodeId, const KolvaKoboSettings& settings,
                            const char* prepareFailure, const char* stepFailure)
{
    KolvaSqliteStatement stmt(
        db,
        std::string("insert into kobos (") + kKoboSettingsColumns +
            ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(koboNodeId) do update set "
            "entryRoute = excluded.entryRoute, postingSiteNodeId = excluded.postingSiteNodeId, "
            "entryStartAt = excluded.entryStartAt, entryEndAt = excluded.entryEndAt, koboUrl = excluded.koboUrl, "
            "announcementUrl = excluded.announcementUrl, requirementMinCharCount = excluded.requirementMinCharCount, "
            "requirementMaxCharCount = excluded.requirementMaxCharCount, requirementText = excluded.requirementText;",
        prepareFailure, stepFailure);
    // The key is bound from koboNodeId, not from the settings record, so the stored row always
    // carries the caller's key.
    s_bindKoboSettings(stmt, koboNodeId, settings);
    stmt.stepDone();
}
