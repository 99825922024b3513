// Row form of the posting-site and contest records, shared by the vault, the journal and the
// session: readers of a stepped statement whose columns are in table order (without `found`),
// and binders of the same columns. Identifiers are 16-byte blobs; an optional one that is
// zero travels as NULL (and NULL reads back as zero); texts are UTF-8 with NULL read as empty.
#pragma once

#include "model/records/KolvaPostingRecords.h"

class KolvaSqliteConnection;
class KolvaSqliteStatement;

// The columns of the publication, contest, entry and event tables, the same in the vault and
// in the journal, in the order of the readers and binders below.
inline constexpr const char* kPostingSitePublicationColumns =
    "postingSiteNodeId, publishedRevisionNodeId, publicationNodeId, synopsis, tags, publicationState, "
    "firstPublishedAt, managementUrl, readerUrl";
inline constexpr const char* kKoboSettingsColumns =
    "koboNodeId, entryRoute, postingSiteNodeId, entryStartAt, entryEndAt, koboUrl, announcementUrl, "
    "requirementMinCharCount, requirementMaxCharCount, requirementText";
inline constexpr const char* kKoboEntryColumns =
    "koboNodeId, entryNodeId, revisionNodeId, postingSiteNodeId, publishedRevisionNodeId, entryStatus";
inline constexpr const char* kKoboEventColumns = "koboNodeId, eventId, eventName, timingText, rangeStartAt, rangeEndAt";

// ---- Vault rows (posting_site_publications, kobos, kobo_entries, kobo_events) ----
// Columns: postingSiteNodeId, publishedRevisionNodeId, publicationNodeId, synopsis, tags,
// publicationState, firstPublishedAt, managementUrl, readerUrl. `storedUtf16Le`: the database
// stores UTF-16LE text, read by KolvaSqliteStatement::columnTextStoredUtf16Le (the same texts).
KolvaPostingSitePublication s_readPostingSitePublicationRow(const KolvaSqliteStatement& stmt, bool storedUtf16Le);
// Columns: koboNodeId, entryRoute, postingSiteNodeId, entryStartAt, entryEndAt, koboUrl,
// announcementUrl, requirementMinCharCount, requirementMaxCharCount, requirementText.
KolvaKoboSettings s_readKoboSettingsRow(const KolvaSqliteStatement& stmt);
// Columns: koboNodeId, entryNodeId, revisionNodeId, postingSiteNodeId, publishedRevisionNodeId,
// entryStatus.
KolvaKoboEntry s_readKoboEntryRow(const KolvaSqliteStatement& stmt);
// Columns: koboNodeId, eventId, eventName, timingText, rangeStartAt, rangeEndAt.
KolvaKoboEvent s_readKoboEventRow(const KolvaSqliteStatement& stmt);

// ---- Journal rows (postingSites, postingSitePublications, kobos, koboEntries, koboEvents) ----
KolvaPostingSiteSettings s_readDirtyPostingSiteSettingsRow(const KolvaSqliteStatement& stmt);
KolvaPostingSitePublication s_readDirtyPostingSitePublicationRow(const KolvaSqliteStatement& stmt);
KolvaKoboSettings s_readDirtyKoboSettingsRow(const KolvaSqliteStatement& stmt);
KolvaKoboEntry s_readDirtyKoboEntryRow(const KolvaSqliteStatement& stmt);
KolvaKoboEvent s_readDirtyKoboEventRow(const KolvaSqliteStatement& stmt);

// ---- Binders: parameters 1..N in the column order above ----
// Nine parameters; publicationNodeId NULL when zero.
void s_bindPostingSitePublication(KolvaSqliteStatement& stmt, const KolvaPostingSitePublication& publication);
// Ten parameters, the key from its own argument; postingSiteNodeId NULL when zero, the three
// requirements NULL when unset.
void s_bindKoboSettings(KolvaSqliteStatement& stmt, const GUID& koboNodeId, const KolvaKoboSettings& settings);
// Six parameters; postingSiteNodeId NULL when zero, entryNodeId too when `entryNodeIdOrNull`
// (the vault's column is optional, the journal's is not).
void s_bindKoboEntry(KolvaSqliteStatement& stmt, const KolvaKoboEntry& entry, bool entryNodeIdOrNull);
// Six parameters.
void s_bindKoboEvent(KolvaSqliteStatement& stmt, const KolvaKoboEvent& event);

// The upsert of one contest's settings into `kobos`, the same table in the vault and in the
// journal: a second store replaces every column but the key.
void s_storeKoboSettingsRow(const KolvaSqliteConnection& db, const GUID& koboNodeId, const KolvaKoboSettings& settings,
                            const char* prepareFailure, const char* stepFailure);
