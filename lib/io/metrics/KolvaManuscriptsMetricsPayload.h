// The writing statistics of one revision's manuscripts, packed as the two JSON documents of
// the metrics page: "metrics:update" (the whole picture of a manuscripts root) and
// "metrics:manuscript-updated" (one manuscript after an editor save, merged by the page).
//
// "metrics:update":
//   type "metrics:update"; title (the root's name);
//   summary {elapsedMinutes, workMinutes (overlaps counted once), utilizationRate,
//     totalCharCount, goalChars, targetDeadlineAt (ticks), targetDeadlineIso (UTC text or ""),
//     remainingCharCount|null, remainingEpisodeEstimate|null, progressPercent|null,
//     averageManuscriptChars|null, charsPerHour, manuscriptCount, timedManuscriptCount};
//   manuscripts: walk order; a folder is {type "section", nodeId, title}, a manuscript
//     {type "manuscript", nodeId, title, charCount, workMinutes, charsPerHour,
//     simpleWorkMinutes, overlapExcludedWorkMinutes, simpleCharsPerHour,
//     overlapExcludedCharsPerHour, reviewStatus, reviewedAt (local ISO text)|null};
//   structureAnalysis: walk order, {type "section"|"manuscript", nodeId, title, depth,
//     totalCharCount, sceneCount, dialogueCharCount, narrativeCharCount}, a folder holding
//     the sums of its subtree;
//   daily: [{date "YYYY-MM-DD" (local), charCount}], ascending, non-zero sums only.
// "metrics:manuscript-updated":
//   {type, nodeId, title, charCount, simpleWorkMinutes, simpleCharsPerHour, totalCharCount,
//    sceneCount, dialogueCharCount, narrativeCharCount, dailyDate|null}.
//
// Both builders read the outline once, under its lock, inside the bulk that also holds
// their batch read: an edit made meanwhile waits for the bulk, so it cannot tear the picture.
// Threads: any thread (the full payload runs on the metrics worker, the delta on the UI thread).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class IProgress;
class KolvaWorkspaceSession;

// The full picture of the manuscripts root. progress may be null. Throws std::runtime_error
// ("保管庫が開かれていません。", "原稿メトリクス取得対象が見つかりません。", the batch and walk
// texts) or std::out_of_range for a root past the node store; the session's own errors pass
// through. A failure rolls back the bulk, so recomputed writing metrics are not kept.
nlohmann::json buildManuscriptsMetricsPayload(KolvaWorkspaceSession* session, uint32_t manuscriptsRootIndex,
                                              IProgress* progress);

// The change of one manuscript after a save. Throws "保管庫が開かれていません。",
// "原稿メトリクス更新対象が見つかりません。", "原稿メトリクス差分更新の件数が不正です。" or
// "原稿メトリクス差分更新の構造分析が未補完です。".
nlohmann::json buildManuscriptUpdatedPayload(KolvaWorkspaceSession* session, uint32_t manuscriptIndex);

// The local calendar date of the ticks, "YYYY-MM-DD", by the zone rules in force on that
// date (a summer date keeps summer time whatever the season now).
std::string s_formatLocalDate(int64_t fileTime);
// Local "YYYY-MM-DDThh:mm:ss+hh:mm" of the ticks, by that date's zone rules; null for <= 0.
nlohmann::json s_formatLocalIsoDateTime(int64_t fileTime);
// "YYYY-MM-DDThh:mm:ssZ" of the ticks; "" for <= 0.
std::string s_formatUtcIsoDateTime(int64_t fileTime);
