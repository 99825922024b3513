// The outline trees' shared texts: number formats, status labels, the expander test and
// the row label, whose table of kinds lives in s_treeRowLabel.
#include "store/view/KolvaTreeRowText.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/view/IKolvaViewStateRowsAccessor.h"


namespace {

using K = KolvaNodeKind::Value;

// "%s" of a printf-like label with one text.
std::string s_withCount(const char* before, const std::string& count, const char* after = "")
{
    // With after left empty the label ends in the count.
    return std::string(before) + count + after;
}

// The counts of the outline's metrics for the kinds that carry writing.
std::string s_metricsLabel(const KolvaOutlineState& outline, const KolvaOutlineNode& node, bool isManuscriptRow)
{
    // The character count is the subtree's total, printed through the signed formatter.
    const KolvaNodeMetrics m = outline.nodeMetrics(node.m_data.m_index);
    const std::string chars = s_formatSignedThousands(static_cast<int64_t>(m.subtreeCharCount));
    std::string prefix;
    if (node.kind() == K::Revision) {
        // A Revision gets the prefix when any live node linking to it is a PublishedRevision; the
        // range and alive tests come before getNode so a stale entry is skipped rather than read.
        for (const uint32_t source : node.m_data.m_linkedFrom) {
            if (source < outline.nodeCount() && outline.isAlive(source) &&
                outline.getNode(source).kind() == K::PublishedRevision) {
                prefix = "公開中 / ";
                break;
            }
        }
    }
    // Folder kinds always show the manuscript count, even zero; manuscript rows show it only when
    // nonzero; other rows show the descendant count when nonzero, else only characters.
    if (node.kind() == K::ManuscriptsRoot || node.kind() == K::ManuscriptsFolder)
        return prefix + s_formatThousands(m.manuscriptCount) + " 話 / " + chars + " 字";
    if (isManuscriptRow) {
        if (m.manuscriptCount != 0)
            return prefix + s_formatThousands(m.manuscriptCount) + " 話 / " + chars + " 字";
        return prefix + chars + " 字";
    }
    if (m.descendantCount != 0)
        return prefix + s_formatThousands(m.descendantCount) + " ノード / " + chars + " 字";
    return prefix + chars + " 字";
}

std::string s_koboPeriodLabel(const std::string& status)
{
    if (status == "before")
        return "募集前";
    if (status == "open")
        return "募集中";
    if (status == "closed")
        return "募集終了";
    return "募集期間未設定";
}

} // namespace

std::string s_formatThousands(uint64_t value)
{
    // Example: 1234567 gives seven digits; a comma goes before i = 1 (6 left) and i = 4 (3 left),
    // giving "1,234,567"; i = 0 is excluded so 999 gets none.
    const std::string digits = std::to_string(value);
    std::string out;
    // One comma per three digits is an upper bound, so the loop never reallocates.
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string s_formatSignedThousands(int64_t value)
{
    // Negative values go through the unsigned negation below: -5 becomes 5 and prints "-5".
    if (value >= 0)
        return s_formatThousands(static_cast<uint64_t>(value));
    // The magnitude of INT64_MIN does not fit an int64_t; it does fit a uint64_t.
    return "-" + s_formatThousands(0 - static_cast<uint64_t>(value));
}

// Any status not listed, the empty one included, falls back to the unprocessed label.
std::string s_agentMemoStatusLabel(const std::string& status)
{
    if (status == "done")
        return "完了";
    if (status == "rejected")
        return "廃案";
    if (status == "corrected")
        return "訂正";
    if (status == "hiddenFromAi")
        return "AI不可視";
    return "未処理";
}

// Unknown states are shown as their raw text, unlike the memo status.
std::string s_publicationStateLabel(const std::string& state)
{
    if (state == "scheduled")
        return "公開予定";
    if (state == "serializing")
        return "連載中";
    if (state == "completed")
        return "完結";
    if (state == "unfinished")
        return "未完";
    return state;
}

// As with publication states, an unknown entry status is shown unchanged.
std::string s_koboEntryStatusLabel(const std::string& status)
{
    if (status == "notApplied")
        return "未応募";
    if (status == "considering")
        return "応募検討";
    if (status == "applied")
        return "応募中";
    if (status == "announced")
        return "結果発表済み";
    if (status == "awarded")
        return "受賞";
    return status;
}

// A row has an expander when its node has children, when it is a VirtualAgentMemoFolder at depth 0
// or 1, or when the next row is deeper, which covers rows that have rows under them but no
// children of their own.
bool s_rowHasExpander(const IKolvaViewStateRowsAccessor& rows, size_t row, const KolvaOutlineNode& node)
{
    if (!node.children().empty())
        return true;
    const size_t count = rows.rowCount();
    if (node.kind() == K::VirtualAgentMemoFolder && row < count && rows.row(row).depth < 2)
        return true;
    // The last row, or an index past the end, has no following row to be deeper than it.
    if (row + 1 >= count)
        return false;
    return rows.row(row + 1).depth > rows.row(row).depth;
}

std::string s_treeRowLabel(KolvaWorkspaceSession& session, const KolvaViewStateRow& row)
{
    // One overview is reused: each call of the lambda reloads it for the asked kobo and overwrites
    // the earlier result, so a returned reference stays valid only until the next call.
    KolvaKoboOverview overview;
    return s_treeRowLabel(session, row, [&](uint32_t kobo) -> const KolvaKoboOverview& {
        overview = session.loadKoboOverview(kobo);
        return overview;
    });
}

// Kinds without a case fall through to the link target's name or, unlinked, the descendant count.
std::string s_treeRowLabel(KolvaWorkspaceSession& session, const KolvaViewStateRow& row,
                           const KolvaKoboOverviewSource& overviews)
{
    const KolvaOutlineState& outline = *session.outlineState();
    const KolvaOutlineNode node = outline.getNode(row.nodeIndex);
    const uint32_t index = node.m_data.m_index;
    switch (node.kind()) {
    case K::Dictionary:
        return s_withCount("登録単語数：", s_formatThousands(session.loadDictionaryEntries(index)));
    case K::LedgerEntity:
        return s_withCount("リンク数：", s_formatThousands(node.m_data.m_linkedFrom.size()));
    case K::AgentsNote:
    case K::AgentsTask:
    case K::AgentsOrder:
        return s_agentMemoStatusLabel(session.fetchAgentMemoAttribute(node.m_data.m_nodeId).status);
    case K::PostingSiteRoot: {
        // While the posting summary is not ready the counts are shown as dashes instead of loading
        // anything.
        if (!session.isPostingSummaryReady())
            return "- サイト / - 作品 / - 字";
        const KolvaPostingSummaryTotals t = session.postingSummaryTotals();
        return s_formatThousands(t.postingSiteCount) + " サイト / " + s_formatThousands(t.publicationCount) +
               " 作品 / " + s_formatSignedThousands(static_cast<int64_t>(t.charCount)) + " 字";
    }
    case K::PostingSite: {
        if (!session.isPostingSummaryReady())
            return "- 作品 / - 字";
        const KolvaPostingSiteSummary s = session.postingSiteSummary(index);
        return s_formatThousands(s.publicationCount) + " 作品 / " +
               s_formatSignedThousands(static_cast<int64_t>(s.charCount)) + " 字";
    }
    case K::KoboRoot: {
        if (!session.isKoboSummaryReady())
            return "- 公募 / - 応募 / - 字";
        const KolvaKoboSummaryTotals t = session.koboSummaryTotals();
        return s_formatThousands(t.koboCount) + " 公募 / " + s_formatThousands(t.entryCount) + " 応募 / " +
               s_formatSignedThousands(static_cast<int64_t>(t.charCount)) + " 字";
    }
    case K::Kobo: {
        if (!session.isKoboSummaryReady())
            return "募集期間未設定 / - 応募 / - 字";
        const KolvaKoboEntitySummary s = session.koboSummary(index);
        return s_koboPeriodLabel(s.entryPeriodStatus) + " / " + s_formatThousands(s.entryCount) + " 応募 / " +
               s_formatSignedThousands(static_cast<int64_t>(s.charCount)) + " 字";
    }
    case K::PublishedRevision: {
        if (!session.isPostingSummaryReady())
            return "- / - サイト / - 話 / - 文字";
        const KolvaPublishedManuscriptSummary s = session.publishedManuscriptSummary(index);
        return s.displayName + " / " + s_formatThousands(s.registrationCount) + " サイト / " +
               s_formatThousands(s.manuscriptCount) + " 話 / " +
               s_formatSignedThousands(static_cast<int64_t>(s.charCount)) + " 文字";
    }
    case K::PostingSitePublication: {
        if (!session.isPostingSummaryReady())
            return "状態未設定 / - 話 / - 字";
        const KolvaPostingRegistrationSummary s = session.postingRegistrationSummary(index);
        return s_publicationStateLabel(s.publicationState) + " / " + s_formatThousands(s.manuscriptCount) +
               " 話 / " + s_formatSignedThousands(static_cast<int64_t>(s.charCount)) + " 字";
    }
    case K::KoboEntry: {
        // The entry's status is found in the overview of its nearest Kobo ancestor by matching the
        // entry's node index; with no such ancestor or no matching entry the not-applied label is
        // returned.
        const uint32_t kobo = outline.findAncestorOfKind(index, K::Kobo);
        if (kobo == kNoNodeIndex)
            return "未応募";
        for (const KolvaKoboEntryView& entry : overviews(kobo).entries) {
            if (entry.entryNodeIndex == index)
                return s_koboEntryStatusLabel(entry.entry.entryStatus);
        }
        return "未応募";
    }
    case K::KoboEvent: {
        const uint32_t kobo = outline.findAncestorOfKind(index, K::Kobo);
        if (kobo == kNoNodeIndex)
            return "時期未設定";
        for (const KolvaKoboEventView& event : overviews(kobo).events) {
            if (event.eventNodeIndex == index)
                return event.event.timingText.empty() ? std::string("時期未設定") : event.event.timingText;
        }
        return "時期未設定";
    }
    case K::WorksRoot:
    case K::Works:
    case K::Draft:
    case K::Revision:
    case K::ManuscriptsRoot:
    case K::Manuscript:
    case K::GenericRoot:
    case K::Generic:
    case K::ManuscriptsFolder:
    case K::Binder:
        return s_metricsLabel(outline, node, row.isManuscriptRow);
    default:
        break;
    }
    // Reached for every kind the switch does not handle; a linked node shows its target's name.
    if (node.m_data.m_linkTo != kNoNodeIndex)
        return outline.getNode(node.m_data.m_linkTo).name();
    return s_formatThousands(outline.nodeMetrics(index).descendantCount) + " ノード";
}
