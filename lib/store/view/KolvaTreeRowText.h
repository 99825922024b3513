// The texts and tests the outline trees share: number formats, status labels, whether a
// row shows an expander, and the second line of a row (its label). Plain UTF-8 text: the
// trees hand it to the painter as it is.
#pragma once

#include "store/view/KolvaViewStateRow.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class IKolvaViewStateRowsAccessor;
class KolvaOutlineNode;
class KolvaWorkspaceSession;
struct KolvaKoboOverview;

// The overview of a contest (by node index) as the caller keeps it: a tree reads it once per
// contest and keeps it until its next change notice instead of reading the vault per row.
using KolvaKoboOverviewSource = std::function<const KolvaKoboOverview&(uint32_t koboIndex)>;

// Decimal digits with "," before every group of three from the right (1234567 →
// "1,234,567"; 999 → "999"; 0 → "0").
std::string s_formatThousands(uint64_t value);
// Negative values as "-" and the grouped magnitude ("-1,234"); others as s_formatThousands.
std::string s_formatSignedThousands(int64_t value);

// "done" 完了, "rejected" 廃案, "corrected" 訂正, "hiddenFromAi" AI不可視, anything else
// (including "active") 未処理.
std::string s_agentMemoStatusLabel(const std::string& status);
// "scheduled" 公開予定, "serializing" 連載中, "completed" 完結, "unfinished" 未完; anything
// else the text itself.
std::string s_publicationStateLabel(const std::string& state);
// "notApplied" 未応募, "considering" 応募検討, "applied" 応募中, "announced" 結果発表済み,
// "awarded" 受賞; anything else the text itself.
std::string s_koboEntryStatusLabel(const std::string& status);

// Whether visible row `row` shows an expander: the node has children; or it is an AI memo
// folder in a row at depth below 2; else whether the next row is deeper.
bool s_rowHasExpander(const IKolvaViewStateRowsAccessor& rows, size_t row, const KolvaOutlineNode& node);

// The second line of a row: counts, sizes and states by the node's kind, read from the
// session's outline, summaries and records (placeholders such as "- 作品 / - 字" while a
// summary is not built). Raises what the outline or the session raises; a painter
// contains it.
std::string s_treeRowLabel(KolvaWorkspaceSession& session, const KolvaViewStateRow& row);
// The same with the contest overviews of contest-entry and event rows taken from overviews.
std::string s_treeRowLabel(KolvaWorkspaceSession& session, const KolvaViewStateRow& row,
                           const KolvaKoboOverviewSource& overviews);
