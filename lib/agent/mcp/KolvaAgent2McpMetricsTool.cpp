// The metrics tool: the writing figures of one revision's manuscripts (time spent with
// overlaps cut, goal and progress, per-manuscript and per-folder rows, structure counts
// rolled up into folders, characters finished per day). Counting helpers are shared with
// the metrics page so both give the same numbers.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "io/metrics/KolvaMetricsTally.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/records/KolvaWritingMetrics.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace {

namespace Kind = KolvaNodeKind;
using Mcp = KolvaAgent2McpProvider;

// Builds the metrics report for one revision's manuscripts from a single batch load and a single
// walk of the outline. getMetrics picks the target node, climbs to its revision and manuscripts
// root, and checks access on that root. It then loads every manuscript's stored figures inside one
// bulk and keys them by node index. A depth-first walk under the outline's read section emits a
// row per folder and per manuscript in outline order, rolls structure counts up into each
// enclosing folder, and gathers write intervals and per-day totals. After the walk the intervals
// are clipped against each other to give overlap-free minutes, and the summary gets goal, progress
// and estimates from the work's settings.
struct Interval {
    int64_t begin = 0;
    int64_t end = 0;
};
// Links a timed interval back to its row in report.manuscripts; row is the index that row had when
// it was pushed, so it stays valid however s_clippedMinutes reorders this vector.
struct TimedManuscript {
    size_t row = 0;
    int64_t begin = 0;
    int64_t end = 0;
};

// Characters per hour as chars * 60 / minutes, so 1200 chars over 90 minutes gives 800.0; minutes
// of zero or below give 0.0 instead of a division.
double s_perHour(int64_t chars, int64_t minutes)
{
    return minutes > 0 ? static_cast<double>(chars) * 60.0 / static_cast<double>(minutes) : 0.0;
}

// Each interval ends where the next one (in begin order) begins, when that comes earlier.
template <class T>
std::vector<int64_t> s_clippedMinutes(std::vector<T>& spans)
{
    // Sorts the caller's vector in place, by begin and then by end, so the caller's element i
    // matches minutes[i] after the call; s_applyOverlapExcludedMinutes relies on that pairing.
    std::sort(spans.begin(), spans.end(),
              [](const T& a, const T& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    std::vector<int64_t> minutes;
    for (size_t i = 0; i < spans.size(); ++i) {
        // Only the next span in order can cut this one short, and the last span keeps its own end.
        // With times taken as minutes, spans 10–50, 30–40 and 60–90 count as 10–30, 30–40 and
        // 60–90, giving 20, 10 and 30.
        const int64_t end = i + 1 < spans.size() ? std::min(spans[i].end, spans[i + 1].begin) : spans[i].end;
        minutes.push_back(s_minutesBetweenFileTimes(spans[i].begin, end));
    }
    return minutes;
}

// Writes the clipped minutes onto the manuscript rows that have a forward write interval; other
// rows keep their defaults. The plain and the overlap-excluded fields both get the same clipped
// value.
void s_applyOverlapExcludedMinutes(std::vector<Mcp::MetricsManuscriptRow>& rows, std::vector<TimedManuscript>& timed)
{
    const std::vector<int64_t> minutes = s_clippedMinutes(timed);
    for (size_t i = 0; i < timed.size(); ++i) {
        // A row index past the end means the timed list and the rows are out of step, so the whole
        // report is abandoned with an exception.
        if (timed[i].row >= rows.size())
            throw std::runtime_error("Agent2 MCPメトリクスの原稿行が不正です。");
        Mcp::MetricsManuscriptRow& row = rows[timed[i].row];
        row.overlapExcludedWorkMinutes = row.workMinutes = minutes[i];
        // A clipped span under one minute gives no rate rather than an inflated one.
        row.overlapExcludedCharsPerHour = row.charsPerHour = minutes[i] >= 1 ? s_perHour(row.charCount, minutes[i]) : 0.0;
    }
}

} // namespace

// Formats a file time as its local calendar date, zero-padded as YYYY-MM-DD, so the daily map's
// string keys sort in date order.
std::string s_formatMcpLocalDate(int64_t fileTime)
{
    const time_t seconds = static_cast<time_t>(s_fileTimeToUnixSeconds(fileTime));
    std::tm local{};
    // localtime_r returns null when the seconds cannot be broken into a local date; that becomes
    // an exception instead of formatting an unfilled struct.
    if (localtime_r(&seconds, &local) == nullptr)
        throw std::runtime_error("Agent2 MCPメトリクスの日付を変換できません。");
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

KolvaAgent2McpProvider::MetricsReport KolvaAgent2McpProvider::getMetrics(std::optional<GUID> nodeId)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    MetricsReport report;
    // Marks the report as a miss with the reason and returns a copy; it is only used before any
    // figures are filled, so the copy carries just the flag and the reason.
    const auto noHit = [&report](const char* reason) {
        report.noHit = true;
        report.noHitReason = reason;
        return report;
    };
    // An explicit, non-null node id wins; otherwise the call's current node is used while it is
    // still alive. A missing or dead target ends in a miss, not an exception.
    uint32_t target = kNoNodeIndex;
    if (nodeId && !nodeId->isNull())
        target = s_findNodeIndexFromGuid(outline, *nodeId);
    else if (call.currentNode != kNoNodeIndex && outline->isAlive(call.currentNode))
        target = call.currentNode;
    if (target == kNoNodeIndex)
        return noHit("メトリクス取得対象ノードが見つかりません。");
    // Figures are per revision, so a target with no Revision at or above it has nothing to report.
    const uint32_t revision = s_findAncestorOrSelfOfKind(outline, target, Kind::Revision);
    if (revision == kNoNodeIndex || !outline->isAlive(revision))
        return noHit("メトリクス取得対象のリビジョンが見つかりません。");
    const uint32_t targetKind = outline->getNode(target).kind();
    // The manuscripts root is the target itself, the revision's ManuscriptsRoot child when the
    // target is the revision, or manuscriptsRootOf(target) otherwise.
    uint32_t root = kNoNodeIndex;
    if (targetKind == Kind::ManuscriptsRoot)
        root = target;
    else if (targetKind == Kind::Revision)
        root = s_mcpFindChildOfKind(outline, revision, Kind::ManuscriptsRoot);
    else
        root = outline->manuscriptsRootOf(target);
    if (root == kNoNodeIndex || !outline->isAlive(root))
        return noHit("メトリクス取得対象の原稿ルートが見つかりません。");

    KolvaAgent2McpVaultFacts facts(outline->persistence());
    // Access is judged on the manuscripts root because the figures cover all of it; a refused root
    // returns only the permission info, with no figures.
    const KolvaAgent2McpJudgement judgement = _judge(call, outline, root, facts);
    report.permission = judgement.permission;
    if (judgement.access != KolvaAgent2McpAccess::Allowed)
        return report;
    // The target is named only if it is allowed on its own; the figures are still given when only
    // the root is allowed.
    if (_judge(call, outline, target, facts).access == KolvaAgent2McpAccess::Allowed)
        report.targetNode = s_nodeRefOf(outline, target);
    report.revision = s_nodeRefOf(outline, revision);
    report.manuscriptsRoot = s_nodeRefOf(outline, root);
    report.title = report.manuscriptsRoot.displayName;

    // One batch read of every manuscript's document figures and structure counts, in one
    // bulk: what the outline recomputes is stored with it.
    const std::vector<uint32_t> manuscripts = outline->listManuscripts(root);
    std::unordered_map<uint32_t, KolvaManuscriptMetricsBatchRow> batch;
    {
        auto bulk = m_session->beginBulk();
        std::vector<KolvaManuscriptMetricsBatchRow> rows = m_session->loadManuscriptMetrics(manuscripts, nullptr);
        // The rows are paired with manuscripts by position in the emplace below, so a count
        // mismatch would attach figures to the wrong node and is fatal.
        if (rows.size() != manuscripts.size())
            throw std::runtime_error("Agent2 MCPメトリクス一括取得の件数が不正です。");
        bulk.commit();
        for (size_t i = 0; i < rows.size(); ++i)
            batch.emplace(manuscripts[i], std::move(rows[i]));
    }

    // The walk touches only the outline and the batch, under one shared section.
    std::vector<Interval> intervals;
    std::vector<TimedManuscript> timed;
    // std::map keeps the local date keys in order for the daily list.
    std::map<std::string, int64_t> daily;
    // Zero stands for no time seen yet, the same zero used for a missing writeBeginAt or
    // writeEndAt below.
    int64_t earliestBegin = 0, latestEnd = 0;
    // Characters and count of manuscripts that have any text, for the average; empty manuscripts
    // are left out of both.
    int64_t textChars = 0;
    uint64_t textManuscripts = 0;
    MetricsSummary& summary = report.summary;
    outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        if (root >= nodes.size() || !nodes[root].m_alive)
            throw std::runtime_error("メトリクス取得対象の原稿ルートが見つかりません。");
        // An explicit stack replaces recursion; exit marks a folder's second visit, which is
        // popped only after its whole subtree.
        struct Step {
            uint32_t index;
            uint64_t depth;
            bool exit;
        };
        // Running structure counts for one open folder and the structureAnalysis row they are
        // written into when it closes.
        struct FolderTally {
            size_t structureRow;
            uint64_t counts[3];
        };
        std::vector<Step> stack;
        // Children are pushed in reverse so they pop in outline order, keeping both row lists in
        // outline order.
        const auto pushChildren = [&](uint32_t parent, uint64_t depth) {
            const std::vector<uint32_t>& children = nodes[parent].m_data.m_children;
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                stack.push_back({*it, depth, false});
        };
        // The root itself gets no row; its direct children start at depth 0.
        pushChildren(root, 0);
        std::vector<FolderTally> folders;
        const auto refOf = [&](uint32_t index) {
            const KolvaOutlineNodeData& data = nodes[index].m_data;
            return NodeRef{data.m_nodeId, data.m_name, data.m_kind};
        };
        while (!stack.empty()) {
            const Step step = stack.back();
            stack.pop_back();
            // Closing a folder fills the row reserved when it opened, with narrative as total
            // minus dialogue floored at 0, then adds its counts into the enclosing folder, so a
            // top folder ends up with everything below it.
            if (step.exit) {
                if (folders.empty())
                    throw std::runtime_error("Agent2 MCPメトリクスのフォルダ集計状態が不正です。");
                const FolderTally closed = folders.back();
                folders.pop_back();
                if (closed.structureRow >= report.structureAnalysis.size())
                    throw std::runtime_error("Agent2 MCPメトリクスのフォルダ行が不正です。");
                StructureAnalysisRow& row = report.structureAnalysis[closed.structureRow];
                row.totalCharCount = static_cast<int64_t>(closed.counts[kStructureTotalChars]);
                row.sceneCount = static_cast<int64_t>(closed.counts[kStructureScenes]);
                row.dialogueCharCount = static_cast<int64_t>(closed.counts[kStructureDialogueChars]);
                row.narrativeCharCount = std::max<int64_t>(row.totalCharCount - row.dialogueCharCount, 0);
                if (!folders.empty())
                    s_addStructureTally(folders.back().counts, closed.counts);
                continue;
            }
            // Dead or out-of-range entries are skipped together with everything below them.
            if (step.index >= nodes.size() || !nodes[step.index].m_alive)
                continue;
            const uint32_t kind = nodes[step.index].m_data.m_kind;
            // A folder gets a section row in both lists, an open tally, and an exit step pushed
            // beneath its children so the tally closes after the whole subtree.
            if (kind == Kind::ManuscriptsFolder) {
                MetricsManuscriptRow row;
                row.section = true;
                row.node = refOf(step.index);
                report.manuscripts.push_back(row);
                StructureAnalysisRow structure;
                structure.section = true;
                structure.node = row.node;
                structure.depth = step.depth;
                report.structureAnalysis.push_back(structure);
                folders.push_back({report.structureAnalysis.size() - 1, {0, 0, 0}});
                stack.push_back({step.index, step.depth, true});
                pushChildren(step.index, step.depth + 1);
                continue;
            }
            // Every other kind is descended through, so manuscripts nested under other nodes are
            // still reached; only Manuscript nodes add rows.
            pushChildren(step.index, step.depth + 1);
            if (kind != Kind::Manuscript)
                continue;
            // Every manuscript under the root must be in the batch with stored metrics; otherwise
            // the whole report fails rather than giving partial figures.
            const auto found = batch.find(step.index);
            if (found == batch.end())
                throw std::runtime_error("Agent2 MCPメトリクス一括取得の原稿行が見つかりません。");
            const KolvaManuscriptMetricsBatchRow& metrics = found->second;
            if (!metrics.hasMetrics)
                throw std::runtime_error("Agent2 MCPメトリクス一括取得の構造分析が未補完です。");
            const int64_t chars = static_cast<int64_t>(metrics.charCount);
            ++summary.manuscriptCount;
            summary.totalCharCount += chars;
            if (chars > 0) {
                textChars += chars;
                ++textManuscripts;
            }
            MetricsManuscriptRow row;
            row.node = refOf(step.index);
            row.charCount = chars;
            StructureAnalysisRow structure;
            structure.node = row.node;
            structure.depth = step.depth;
            structure.totalCharCount = static_cast<int64_t>(metrics.totalCharCount);
            structure.sceneCount = static_cast<int64_t>(metrics.sceneCount);
            structure.dialogueCharCount = static_cast<int64_t>(metrics.dialogueCharCount);
            structure.narrativeCharCount = std::max<int64_t>(structure.totalCharCount - structure.dialogueCharCount, 0);
            report.structureAnalysis.push_back(structure);
            // Only the innermost open folder gets the counts now; outer folders receive them when
            // it closes, so nothing is counted twice.
            if (!folders.empty()) {
                const uint64_t counts[3] = {metrics.totalCharCount, metrics.sceneCount, metrics.dialogueCharCount};
                s_addStructureTally(folders.back().counts, counts);
            }
            // A begin of zero means no write time. The earliest begin comes from every manuscript
            // that has one, the latest end only from those that also have an end.
            const int64_t begin = metrics.writeBeginAt.value_or(0);
            if (begin != 0) {
                if (earliestBegin == 0 || begin < earliestBegin)
                    earliestBegin = begin;
                const int64_t end = metrics.writeEndAt.value_or(0);
                if (end != 0) {
                    if (latestEnd == 0 || end > latestEnd)
                        latestEnd = end;
                    // Only a forward interval counts as time worked. The row index is
                    // report.manuscripts.size(), the slot this row takes at the push below, since
                    // nothing is pushed in between.
                    if (begin < end) {
                        row.simpleWorkMinutes = s_minutesBetweenFileTimes(begin, end);
                        row.simpleCharsPerHour = s_perHour(chars, row.simpleWorkMinutes);
                        intervals.push_back({begin, end});
                        timed.push_back({report.manuscripts.size(), begin, end});
                        ++summary.timedManuscriptCount;
                    }
                    // Characters are credited to the local date of the write end, even when the
                    // interval was not forward.
                    if (chars != 0)
                        daily[s_formatMcpLocalDate(end)] += chars;
                }
            }
            report.manuscripts.push_back(row);
        }
    });
    s_applyOverlapExcludedMinutes(report.manuscripts, timed);

    // Total work time is the sum of clipped minutes, so overlapping sessions count once: the spans
    // above give 60 minutes instead of 80.
    for (const int64_t minutes : s_clippedMinutes(intervals))
        summary.workMinutes += minutes;
    if (earliestBegin != 0 && latestEnd != 0 && latestEnd > earliestBegin)
        summary.elapsedMinutes = s_minutesBetweenFileTimes(earliestBegin, latestEnd);
    // Share of the elapsed window spent writing, in percent: 60 work minutes over the 80-minute
    // window from 10 to 90 gives 75.0; a window under one minute gives 0.0.
    summary.utilizationRate = summary.elapsedMinutes >= 1 ? static_cast<double>(summary.workMinutes) * 100.0 /
                                                                static_cast<double>(summary.elapsedMinutes)
                                                          : 0.0;
    // Uses every manuscript's characters, including those without a write interval, over the
    // clipped work minutes.
    summary.charsPerHour = s_perHour(summary.totalCharCount, summary.workMinutes);
    // Goal and deadline come from the enclosing Works node's settings; without a live one they
    // keep their defaults.
    const uint32_t work = s_findAncestorOrSelfOfKind(outline, root, Kind::Works);
    if (work != kNoNodeIndex && outline->isAlive(work)) {
        const KolvaWorkSettings settings = m_session->loadWorkSettings(work);
        summary.goalChars = settings.goalChars;
        summary.targetDeadlineAt = settings.targetDeadlineAt;
    }
    if (textManuscripts != 0)
        summary.averageManuscriptChars = static_cast<double>(textChars) / static_cast<double>(textManuscripts);
    // Remaining never drops below 0, progress may pass 100, and the estimate divides what remains
    // by the average size: goal 100000, total 40000 and average 4000 give 60000 remaining, 40.0
    // percent and 15.0 episodes.
    if (summary.goalChars > 0) {
        summary.remainingCharCount = std::max<int64_t>(summary.goalChars - summary.totalCharCount, 0);
        summary.progressPercent =
            static_cast<double>(summary.totalCharCount) * 100.0 / static_cast<double>(summary.goalChars);
        if (*summary.remainingCharCount >= 1 && summary.averageManuscriptChars && *summary.averageManuscriptChars > 0)
            summary.remainingEpisodeEstimate =
                static_cast<double>(*summary.remainingCharCount) / *summary.averageManuscriptChars;
    }
    // Dates come out ascending; a day whose total is zero is left out.
    for (const auto& [date, chars] : daily) {
        if (chars != 0)
            report.daily.push_back({date, chars});
    }
    return report;
}
