// Row readers of the node attribute records, shared by the vault, the journal and the
// session's own statements. Each reads the current row of a statement whose columns are in
// table order, starts from the record's defaults and marks it as read from a stored row.
#pragma once

#include "model/records/KolvaNodeAttributeRecords.h"

class KolvaSqliteConnection;
class KolvaSqliteStatement;

// Vault rows: (node GUID, status, time). A NULL or empty status gives the record's default
// state ("writing", "active", empty); a NULL time gives 0.
KolvaManuscriptReviewStatus s_readManuscriptReviewStatusRow(const KolvaSqliteStatement& stmt);
KolvaAgentMemoAttribute s_readAgentMemoAttributeRow(const KolvaSqliteStatement& stmt);
KolvaNodeAiWorkStatus s_readNodeAiWorkStatusRow(const KolvaSqliteStatement& stmt);

// Journal rows. Work settings: workNodeId, allowAi, goalChars, targetDeadlineAt, author,
// sceneChangeMarker, softSceneChangeLines, manuscriptState (an empty state keeps "draft").
KolvaWorkSettings s_readDirtyWorkSettingsRow(const KolvaSqliteStatement& stmt);
KolvaManuscriptReviewStatus s_readDirtyManuscriptReviewStatusRow(const KolvaSqliteStatement& stmt);
KolvaAgentMemoAttribute s_readDirtyAgentMemoAttributeRow(const KolvaSqliteStatement& stmt);
KolvaNodeAiWorkStatus s_readDirtyNodeAiWorkStatusRow(const KolvaSqliteStatement& stmt);

// The upsert of one work's settings into `works`, a table of the same eight columns in the vault
// and in the journal (workNodeId, allowAi as 1 or 0, goalChars, targetDeadlineAt, author,
// sceneChangeMarker, softSceneChangeLines, manuscriptState): a second store replaces the row.
void s_storeWorkSettingsRow(const KolvaSqliteConnection& db, const GUID& workNodeId, const KolvaWorkSettings& settings,
                            const char* prepareFailure, const char* stepFailure);

// The upsert of one review state (not "writing") into `table`, the vault's
// manuscript_review_statuses or the journal's manuscriptReviewStatuses (manuscriptNodeId,
// status, reviewedAt): reviewedAt is stored for "reviewed" only, NULL otherwise.
void s_storeManuscriptReviewStatusRow(const KolvaSqliteConnection& db, const char* table,
                                      const KolvaManuscriptReviewStatus& status,
                                      const char* prepareFailure, const char* stepFailure);
