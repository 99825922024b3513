// The metrics of a revision's manuscripts: one bulk holding the outline snapshot, the one
// batch read of writing metrics and the attribute reads, then a walk of the snapshot that
// makes the rows, the folder roll-ups, the overlap-clipped working time and the day sums.
#include "io/metrics/KolvaManuscriptsMetricsPayload.h"

#include "io/metrics/KolvaMetricsTally.h"

#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"
#include "model/outline/IProgress.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "model/records/KolvaWritingMetrics.h"
#include "platform/KolvaHresult.h"
#include "platform/KolvaSystemTime.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// One step of the walk over the root's subtree, copied under the outline's lock: a node in
// walk order (a folder's children follow it at depth + 1), or the closing marker of a folder
// after its subtree. Replaying the steps later needs no lock and no lookup by index.
struct WalkStep {
    // The index is kNoNodeIndex until set; an exit step repeats its folder's index.
    uint32_t nodeIndex = kNoNodeIndex;
    // This holds the node's kind as a KolvaNodeKind value. Exit steps leave it 0 and carry no
    // identifier or name.
    uint32_t kind = 0;
    // The root's children are at depth 0; an exit step has its folder's depth.
    uint64_t depth = 0;
    bool isExit = false;
    GUID nodeId{};
    std::string name;
};

struct OutlineSnapshot {
    std::string rootName;
    // This is set only when the root's works node exists, lies in range and is alive; otherwise no
    // work settings are read.
    uint32_t worksIndex = kNoNodeIndex;
    // The Manuscript descendants of the root in document order (the batch read's list).
    std::vector<uint32_t> manuscripts;
    // The root itself is not a step.
    std::vector<WalkStep> steps;
};

// This is an entry of the walk's stack. A folder's exit entry is pushed before its children, so it
// pops after the whole subtree.
struct WalkEntry {
    uint32_t nodeIndex = kNoNodeIndex;
    uint64_t depth = 0;
    bool isExit = false;
};

void s_pushChildren(std::vector<WalkEntry>& stack, const std::vector<uint32_t>& children, uint64_t depth)
{
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back({*it, depth, false});
}

[[noreturn]] void s_throwDeletedNode()
{
    // This is raised for a dead node met inside the subtree; a dead root gives the not-found
    // message instead.
    s_throwRuntimeError("node has been deleted.");
}

// Walks the root's subtree with an explicit stack (children first to last, a folder's closing
// marker after its subtree) and records the steps. The caller holds the outline's shared lock
// (readNodes), so the lookups called from here re-enter it and see the same state.
OutlineSnapshot s_takeSnapshot(const KolvaOutlineState& outline, const KolvaOutlineState::NodeStore& nodes,
                               uint32_t root)
{
    // No root, or a dead one, reads as a missing target; an index past the store is an
    // out_of_range error.
    if (root == kNoNodeIndex)
        s_throwRuntimeError("原稿メトリクス取得対象が見つかりません。");
    if (root >= nodes.size())
        throw std::out_of_range("node index is out of range.");
    if (!nodes[root].m_alive)
        s_throwRuntimeError("原稿メトリクス取得対象が見つかりません。");

    OutlineSnapshot snapshot;
    snapshot.rootName = nodes[root].m_data.m_name;
    // These lookups run under the lock the caller holds, so the list matches the steps taken
    // below.
    snapshot.manuscripts = outline.listManuscripts(root);
    const uint32_t works = outline.worksOf(root);
    if (works != kNoNodeIndex && works < nodes.size() && nodes[works].m_alive)
        snapshot.worksIndex = works;

    // There is one flag per slot of the store, so any index that passed the range check can be
    // marked.
    std::vector<bool> reached(nodes.size(), false);
    std::vector<WalkEntry> stack;
    // Example: a folder F holding manuscripts m1 and m2, directly under the root, gives the steps
    // F at depth 0, then m1 and m2 at depth 1, then F's exit at depth 0.
    s_pushChildren(stack, nodes[root].m_data.m_children, 0);
    while (!stack.empty()) {
        const WalkEntry entry = stack.back();
        stack.pop_back();
        if (entry.isExit) {
            WalkStep& exit = snapshot.steps.emplace_back();
            exit.nodeIndex = entry.nodeIndex;
            exit.depth = entry.depth;
            exit.isExit = true;
            continue;
        }
        // A child index past the store fails the whole snapshot rather than being skipped.
        if (entry.nodeIndex >= nodes.size())
            throw std::out_of_range("invalid node index");
        if (!nodes[entry.nodeIndex].m_alive)
            s_throwDeletedNode();
        // A node reached twice means a child-list loop, which only a damaged vault holds.
        if (reached[entry.nodeIndex])
            s_throwRuntimeError("bad structure.");
        reached[entry.nodeIndex] = true;
        const KolvaOutlineNodeData& data = nodes[entry.nodeIndex].m_data;
        snapshot.steps.push_back(WalkStep{entry.nodeIndex, data.m_kind, entry.depth, false, data.m_nodeId, data.m_name});
        // Only ManuscriptsFolder nodes get an exit. The children of other nodes are still walked,
        // so a manuscript under any kind of node is reached.
        if (data.m_kind == KolvaNodeKind::ManuscriptsFolder)
            stack.push_back({entry.nodeIndex, entry.depth, true});
        s_pushChildren(stack, data.m_children, entry.depth + 1);
    }
    return snapshot;
}

struct MetricsRow {
    // A section row stands for a folder and carries only the identifier and the title.
    bool isSection = false;
    GUID nodeId{};
    std::string title;
    int64_t charCount = 0;
    bool hasWritePeriod = false;
    int64_t writeBeginAt = 0;
    int64_t writeEndAt = 0;
    int64_t simpleWorkMinutes = 0;
    int64_t overlapExcludedWorkMinutes = 0;
    double simpleCharsPerHour = 0.0;
    double overlapExcludedCharsPerHour = 0.0;
    // A manuscript row's value comes from the review batch. Sections keep this default, and the
    // section output never writes it.
    std::string reviewStatus = "writing";
    int64_t reviewedAt = 0;
};

struct StructureRow {
    bool isSection = false;
    GUID nodeId{};
    uint64_t depth = 0;
    std::string title;
    // The tally is indexed by kStructureTotalChars, kStructureScenes and kStructureDialogueChars.
    // A folder row's tally becomes its whole subtree's sum once its exit is replayed.
    uint64_t tally[3] = {0, 0, 0};
};

struct FolderTally {
    // This is the index of the folder's row in structureRows; the tally accumulates while the
    // folder is open.
    size_t structureRow = 0;
    uint64_t tally[3] = {0, 0, 0};
};

// The later of two overlapping periods keeps the overlap: each period, in (begin, end)
// order, ends at the latest where the next one begins. A short period inside a longer one
// so cuts the longer one off at its own start. Returns the whole minutes of the clipped span.
int64_t s_clippedMinutes(int64_t begin, int64_t end, const std::pair<int64_t, int64_t>* next)
{
    // Example in minutes: a period from 0:10 to 0:50 followed by one from 0:20 to 0:30 is clipped
    // to 0:10 to 0:20 and counts 10 minutes. The inner period, clipped only by whatever follows
    // it, keeps its own span.
    const int64_t clippedEnd = next ? std::min(end, next->first) : end;
    // A next period that begins at or before this one's begin leaves nothing. Of two periods with
    // the same begin, for instance, the first counts 0.
    if (clippedEnd <= begin)
        return 0;
    return s_minutesBetweenFileTimes(begin, clippedEnd);
}

void s_fillOverlapExcludedRates(std::vector<MetricsRow>& rows)
{
    // Only manuscripts with a forward period take part; the others keep 0 minutes and a rate of 0.
    std::vector<MetricsRow*> timed;
    for (MetricsRow& row : rows) {
        if (!row.isSection && row.hasWritePeriod && row.writeEndAt > row.writeBeginAt)
            timed.push_back(&row);
    }
    // Rows are sorted by begin, then by end, and the sort is stable so equal periods keep row
    // order. The clipping then runs in this time order, not in outline order.
    std::stable_sort(timed.begin(), timed.end(), [](const MetricsRow* a, const MetricsRow* b) {
        return std::make_pair(a->writeBeginAt, a->writeEndAt) < std::make_pair(b->writeBeginAt, b->writeEndAt);
    });
    for (size_t i = 0; i < timed.size(); ++i) {
        MetricsRow& row = *timed[i];
        std::optional<std::pair<int64_t, int64_t>> next;
        if (i + 1 < timed.size())
            next = std::make_pair(timed[i + 1]->writeBeginAt, timed[i + 1]->writeEndAt);
        const int64_t minutes = s_clippedMinutes(row.writeBeginAt, row.writeEndAt, next ? &*next : nullptr);
        row.overlapExcludedWorkMinutes = minutes;
        // A clipped span under one minute gives a rate of 0 rather than dividing by zero.
        row.overlapExcludedCharsPerHour =
            minutes >= 1 ? static_cast<double>(row.charCount) * 60.0 / static_cast<double>(minutes) : 0.0;
    }
}

// periods is taken by value, so the caller's list keeps its order. It holds the same pairs as the
// timed rows and is sorted the same way, so the sum equals the rows' overlapExcludedWorkMinutes
// added up.
int64_t s_sumOverlapExcludedMinutes(std::vector<std::pair<int64_t, int64_t>> periods)
{
    std::stable_sort(periods.begin(), periods.end());
    int64_t sum = 0;
    for (size_t i = 0; i < periods.size(); ++i)
        sum += s_clippedMinutes(periods[i].first, periods[i].second, i + 1 < periods.size() ? &periods[i + 1] : nullptr);
    return sum;
}

json s_optionalIntToJson(bool has, int64_t value)
{
    // A value that does not apply is written as JSON null, not as 0.
    return has ? json(value) : json(nullptr);
}

json s_optionalDoubleToJson(bool has, double value)
{
    return has ? json(value) : json(nullptr);
}

// The row lists are built member by member into their objects and arrays: the initializer-list
// form first makes a two-element array for every member and copies it, which for a thousand rows
// costs more than the rest of the payload. Each row object is a copy of a prototype that holds
// the row's members (null) in the order its map keeps them (byte order of the keys); the copy
// clones the prototype's tree as it stands, and the values are then written in that order, so
// no member is looked up, compared or rebalanced into place.
json s_arrayOf(size_t size)
{
    json out = json::array();
    // Room for every row is reserved up front. The daily list skips zero days, so there the
    // reservation may exceed what is used.
    out.get_ref<json::array_t&>().reserve(size);
    return out;
}

json s_rowPrototype(std::initializer_list<const char*> keys)
{
    json prototype = json::object();
    for (const char* key : keys)
        prototype.get_ref<json::object_t&>().emplace(key, nullptr);
    return prototype;
}

// Appends a copy of the prototype to the array and fills its members one after the other.
class RowWriter {
public:
    RowWriter(json& array, const json& prototype)
    {
        // The copy is appended first, and the iterators then point into that copy's members, which
        // the set calls fill from the first key on.
        json& item = array.get_ref<json::array_t&>().emplace_back(prototype);
        json::object_t& object = item.get_ref<json::object_t&>();
        m_next = object.begin();
        m_end = object.end();
    }

    template <class Value>
    RowWriter& set(const char* key, Value&& value)
    {
        // The assert exists only in debug builds; without it, a call out of order writes the value
        // into whichever member comes next.
        assert(m_next != m_end && m_next->first == key && "members are written in the prototype's key order");
        m_next->second = std::forward<Value>(value);
        ++m_next;
        return *this;
    }

    // This is true once every member of the prototype has been written.
    bool complete() const { return m_next == m_end; }

private:
    json::object_t::iterator m_next;
    json::object_t::iterator m_end;
};

json s_metricsManuscriptRowJson(const std::vector<MetricsRow>& rows)
{
    // The keys are listed in byte order so that the set calls below can follow the list.
    const json section = s_rowPrototype({"nodeId", "title", "type"});
    const json manuscript = s_rowPrototype({"charCount", "charsPerHour", "nodeId", "overlapExcludedCharsPerHour",
                                            "overlapExcludedWorkMinutes", "reviewStatus", "reviewedAt",
                                            "simpleCharsPerHour", "simpleWorkMinutes", "title", "type",
                                            "workMinutes"});
    json out = s_arrayOf(rows.size());
    for (const MetricsRow& row : rows) {
        if (row.isSection) {
            RowWriter item(out, section);
            item.set("nodeId", s_guidToString(row.nodeId)).set("title", row.title).set("type", "section");
            assert(item.complete() && "every member is written");
            continue;
        }
        RowWriter item(out, manuscript);
        // charsPerHour and workMinutes repeat the overlap-excluded values, and reviewedAt is null
        // for a stamp of 0 or less.
        item.set("charCount", row.charCount)
            .set("charsPerHour", row.overlapExcludedCharsPerHour)
            .set("nodeId", s_guidToString(row.nodeId))
            .set("overlapExcludedCharsPerHour", row.overlapExcludedCharsPerHour)
            .set("overlapExcludedWorkMinutes", row.overlapExcludedWorkMinutes)
            .set("reviewStatus", row.reviewStatus)
            .set("reviewedAt", s_formatLocalIsoDateTime(row.reviewedAt))
            .set("simpleCharsPerHour", row.simpleCharsPerHour)
            .set("simpleWorkMinutes", row.simpleWorkMinutes)
            .set("title", row.title)
            .set("type", "manuscript")
            .set("workMinutes", row.overlapExcludedWorkMinutes);
        assert(item.complete() && "every member is written");
    }
    return out;
}

int64_t s_narrative(uint64_t total, uint64_t dialogue)
{
    // Example: total 100 and dialogue 30 give 70; dialogue 30 over a total of 20 gives 0 rather
    // than a wrapped unsigned value.
    return total > dialogue ? static_cast<int64_t>(total - dialogue) : 0;
}

json s_metricsStructureRowJson(const std::vector<StructureRow>& rows)
{
    const json prototype = s_rowPrototype({"depth", "dialogueCharCount", "narrativeCharCount", "nodeId", "sceneCount",
                                           "title", "totalCharCount", "type"});
    json out = s_arrayOf(rows.size());
    for (const StructureRow& row : rows) {
        // The counts are unsigned in the tally and are written as signed 64-bit numbers.
        const uint64_t total = row.tally[kStructureTotalChars];
        const uint64_t dialogue = row.tally[kStructureDialogueChars];
        RowWriter item(out, prototype);
        item.set("depth", row.depth)
            .set("dialogueCharCount", static_cast<int64_t>(dialogue))
            .set("narrativeCharCount", s_narrative(total, dialogue))
            .set("nodeId", s_guidToString(row.nodeId))
            .set("sceneCount", static_cast<int64_t>(row.tally[kStructureScenes]))
            .set("title", row.title)
            .set("totalCharCount", static_cast<int64_t>(total))
            .set("type", row.isSection ? "section" : "manuscript");
        assert(item.complete() && "every member is written");
    }
    return out;
}

json s_metricsDailyRowJson(const std::map<std::string, int64_t>& daily)
{
    const json prototype = s_rowPrototype({"charCount", "date"});
    json out = s_arrayOf(daily.size());
    for (const auto& [date, sum] : daily) {
        // Days whose sum is 0 are left out. The map orders the days by their text, which for
        // four-digit years with zero-padded fields is calendar order.
        if (sum == 0)
            continue;
        RowWriter(out, prototype).set("charCount", sum).set("date", date);
    }
    return out;
}

struct LocalTime {
    struct tm fields {};
};

// The local calendar time of the ticks. localtime_r applies the zone rules of that very
// date (the zone database's history), not the offset in force today.
LocalTime s_toLocalTime(int64_t fileTime)
{
    // The ticks become Unix seconds before the C library converts them.
    const time_t seconds = static_cast<time_t>(s_fileTimeToUnixSeconds(fileTime));
    LocalTime local;
    // errno is cleared first so that a failure can be told apart. When localtime_r fails without
    // setting errno, EOVERFLOW is reported.
    errno = 0;
    if (!::localtime_r(&seconds, &local.fields))
        s_throwErrnoWin32Failure(errno ? errno : EOVERFLOW, __FILE__, __LINE__);
    return local;
}

} // namespace

std::string s_formatLocalDate(int64_t fileTime)
{
    const LocalTime local = s_toLocalTime(fileTime);
    const int year = local.fields.tm_year + 1900;
    const int month = local.fields.tm_mon + 1;
    const int day = local.fields.tm_mday;
    // Every manuscript's day is formatted, so the usual four-digit year skips the formatter.
    if (year >= 0 && year <= 9999 && month >= 1 && month <= 99 && day >= 1 && day <= 99) {
        const char text[10] = {static_cast<char>('0' + year / 1000),     static_cast<char>('0' + year / 100 % 10),
                               static_cast<char>('0' + year / 10 % 10),  static_cast<char>('0' + year % 10),
                               '-',
                               static_cast<char>('0' + month / 10),      static_cast<char>('0' + month % 10),
                               '-',
                               static_cast<char>('0' + day / 10),        static_cast<char>('0' + day % 10)};
        return std::string(text, sizeof text);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

json s_formatLocalIsoDateTime(int64_t fileTime)
{
    // A value of 0 or less stands for no stamp and gives JSON null.
    if (fileTime <= 0)
        return nullptr;
    const LocalTime local = s_toLocalTime(fileTime);
    // tm_gmtoff is in seconds, and in minutes it gives the suffix: 540 writes "+09:00" and -330
    // writes "-05:30".
    const long offset = local.fields.tm_gmtoff / 60;
    const long magnitude = std::labs(offset);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.fields.tm_year + 1900,
                  local.fields.tm_mon + 1, local.fields.tm_mday, local.fields.tm_hour, local.fields.tm_min,
                  local.fields.tm_sec, offset >= 0 ? '+' : '-', magnitude / 60, magnitude % 60);
    return text;
}

std::string s_formatUtcIsoDateTime(int64_t fileTime)
{
    // No stamp gives an empty text here, not null as in the local form.
    if (fileTime <= 0)
        return std::string();
    return s_fileTimeToIsoText(fileTime);
}

json buildManuscriptsMetricsPayload(KolvaWorkspaceSession* session, uint32_t manuscriptsRootIndex,
                                    IProgress* progress)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    if (!outline || manuscriptsRootIndex == kNoNodeIndex)
        s_throwRuntimeError("原稿メトリクス取得対象が見つかりません。");

    // The bulk is begun before the outline is read (the lock order), and structural edits
    // need a bulk of their own: the snapshot, the batch read and the attribute reads all
    // see one state of the vault.
    OutlineSnapshot snapshot;
    std::vector<KolvaManuscriptMetricsBatchRow> batch;
    std::vector<KolvaManuscriptReviewStatus> reviews;
    KolvaWorkSettings work;
    {
        // The bulk is held only for the reads below and is committed before the walk, which no
        // longer needs the vault.
        KolvaBulkPersistenceGuard bulk = session->beginBulk();
        // The snapshot copies everything the walk needs while the shared lock is held.
        snapshot = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
            return s_takeSnapshot(*outline, nodes, manuscriptsRootIndex);
        });
        const std::vector<uint32_t>& manuscripts = snapshot.manuscripts;
        const uint64_t n = manuscripts.size();
        if (progress) {
            progress->setDescription("原稿を収集しています...");
            progress->setMaximum(n);
            progress->setDescription("構造分析を更新しています...");
        }
        bool recomputed = false;
        // recomputed reports whether the read had to bring the analysis up to date; it decides the
        // last progress step below.
        batch = session->loadManuscriptMetrics(manuscripts, &recomputed);
        // Row i must belong to manuscripts[i], so any other count stops here.
        if (batch.size() != manuscripts.size())
            s_throwRuntimeError("原稿メトリクス一括取得の件数が不正です。");
        // The batch read checked that row i is the node manuscripts[i], so its identifiers
        // serve the review states' batch read as they are.
        std::vector<GUID> manuscriptIds;
        manuscriptIds.reserve(batch.size());
        for (const KolvaManuscriptMetricsBatchRow& row : batch)
            manuscriptIds.push_back(row.nodeId);
        // reviews[i] belongs to manuscripts[i] just as batch[i] does, which is why the walk
        // indexes both with the same batch position.
        reviews = session->fetchManuscriptReviewStatuses(manuscriptIds);
        if (reviews.size() != manuscripts.size())
            s_throwRuntimeError("原稿メトリクス一括取得の件数が不正です。");
        // Without a works node the settings stay default-constructed.
        if (snapshot.worksIndex != kNoNodeIndex)
            work = session->loadWorkSettings(snapshot.worksIndex);
        bulk.commit();
        // Progress jumps to full here only after a recompute; the walk below then sets it again
        // per manuscript.
        if (progress && recomputed) {
            progress->setDescription("分析結果を保存しています...");
            progress->setProgress(n);
        }
    }

    // The rows keyed by node index: (index, position in the batch) sorted by index, the first
    // of equal indices first, read as an ordered map.
    std::vector<std::pair<uint32_t, size_t>> rowOf;
    rowOf.reserve(snapshot.manuscripts.size());
    for (size_t i = 0; i < snapshot.manuscripts.size(); ++i)
        rowOf.emplace_back(snapshot.manuscripts[i], i);
    std::stable_sort(rowOf.begin(), rowOf.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<MetricsRow> metricsRows;
    std::vector<StructureRow> structureRows;
    // There is capacity for every step, since there is at most one row per step.
    metricsRows.reserve(snapshot.steps.size());
    structureRows.reserve(snapshot.steps.size());
    std::vector<FolderTally> folders;
    std::vector<std::pair<int64_t, int64_t>> periods;
    std::map<std::string, int64_t> daily;
    uint64_t manuscriptCount = 0;
    uint64_t timedManuscriptCount = 0;
    int64_t totalChars = 0;
    uint64_t nonEmptyCount = 0;
    int64_t nonEmptyChars = 0;
    int64_t earliestBegin = 0;
    int64_t latestEnd = 0;

    for (const WalkStep& step : snapshot.steps) {
        // On a folder's exit, its sum is written to its own row and added to the enclosing
        // folder's tally, so totals roll up one level per exit. For folder A holding folder B with
        // one 100-character manuscript, B's exit gives B 100 and adds 100 to A, and A's exit then
        // gives A 100.
        if (step.isExit) {
            // An exit without an open folder, or a row index past the rows, means the steps are
            // not in walk order.
            if (folders.empty())
                s_throwRuntimeError("原稿構造分析のフォルダ集計状態が不正です。");
            const FolderTally closed = folders.back();
            folders.pop_back();
            if (closed.structureRow >= structureRows.size())
                s_throwRuntimeError("原稿構造分析のフォルダ行が不正です。");
            std::copy(std::begin(closed.tally), std::end(closed.tally), structureRows[closed.structureRow].tally);
            if (!folders.empty())
                s_addStructureTally(folders.back().tally, closed.tally);
            continue;
        }

        // A folder gives a section row in both lists and opens its tally.
        if (step.kind == KolvaNodeKind::ManuscriptsFolder) {
            MetricsRow& section = metricsRows.emplace_back();
            section.isSection = true;
            section.nodeId = step.nodeId;
            section.title = step.name;
            StructureRow& structure = structureRows.emplace_back();
            structure.isSection = true;
            structure.nodeId = step.nodeId;
            structure.depth = step.depth;
            structure.title = step.name;
            folders.push_back({structureRows.size() - 1, {0, 0, 0}});
            continue;
        }
        // Other kinds add no row, but their children are steps of their own.
        if (step.kind != KolvaNodeKind::Manuscript)
            continue;
        // This is a binary search in rowOf: every manuscript step must find its node's position in
        // the batch.
        const auto fetched = std::lower_bound(rowOf.begin(), rowOf.end(), step.nodeIndex,
                                              [](const auto& entry, uint32_t index) { return entry.first < index; });
        if (fetched == rowOf.end() || fetched->first != step.nodeIndex)
            s_throwRuntimeError("原稿メトリクス一括取得の原稿行が見つかりません。");
        const KolvaManuscriptMetricsBatchRow& source = batch[fetched->second];
        // A row without analysis results fails the whole payload.
        if (!source.hasMetrics)
            s_throwRuntimeError("原稿メトリクス一括取得の構造分析が未補完です。");

        const int64_t charCount = static_cast<int64_t>(source.charCount);
        ++manuscriptCount;
        totalChars += charCount;
        // Only non-empty manuscripts enter the average that the episode estimate uses.
        if (charCount > 0) {
            nonEmptyChars += charCount;
            ++nonEmptyCount;
        }

        MetricsRow row;
        row.nodeId = step.nodeId;
        row.title = step.name;
        row.charCount = charCount;
        const KolvaManuscriptReviewStatus& review = reviews[fetched->second];
        row.reviewStatus = review.status;
        row.reviewedAt = review.reviewedAt;

        // A manuscript's own counts go only to the innermost open folder; the enclosing folders
        // receive them through the exits.
        StructureRow& structure = structureRows.emplace_back();
        structure.nodeId = step.nodeId;
        structure.depth = step.depth;
        structure.title = step.name;
        structure.tally[kStructureTotalChars] = source.totalCharCount;
        structure.tally[kStructureScenes] = source.sceneCount;
        structure.tally[kStructureDialogueChars] = source.dialogueCharCount;
        if (!folders.empty())
            s_addStructureTally(folders.back().tally, structure.tally);

        if (progress)
            progress->setProgress(manuscriptCount);

        // A begin without an end still moves earliestBegin. Only a pair with begin before end
        // counts as a period for rates and working time.
        if (source.writeBeginAt) {
            const int64_t begin = *source.writeBeginAt;
            if (earliestBegin == 0 || earliestBegin > begin)
                earliestBegin = begin;
            if (source.writeEndAt) {
                const int64_t end = *source.writeEndAt;
                if (latestEnd == 0 || latestEnd < end)
                    latestEnd = end;
                if (begin < end) {
                    const int64_t minutes = s_minutesBetweenFileTimes(begin, end);
                    periods.emplace_back(begin, end);
                    row.hasWritePeriod = true;
                    row.writeBeginAt = begin;
                    row.writeEndAt = end;
                    row.simpleWorkMinutes = minutes;
                    row.simpleCharsPerHour =
                        minutes > 0 ? static_cast<double>(charCount) * 60.0 / static_cast<double>(minutes) : 0.0;
                    ++timedManuscriptCount;
                }
                // The day is the local date of the end, even when the end is not after the begin.
                if (charCount != 0)
                    daily[s_formatLocalDate(end)] += charCount;
            }
        }
        metricsRows.push_back(std::move(row));
    }

    // The overlap-excluded values are filled only now, once every timed row exists, because each
    // row is clipped by the next one in time order.
    s_fillOverlapExcludedRates(metricsRows);
    const int64_t workMinutes = s_sumOverlapExcludedMinutes(periods);
    // Elapsed time runs from the earliest begin to the latest end, gaps included, and is 0 when
    // either is missing.
    const int64_t elapsedMinutes =
        earliestBegin != 0 && latestEnd != 0 ? s_minutesBetweenFileTimes(earliestBegin, latestEnd) : 0;
    // Example: 90 working minutes in 180 elapsed minutes give 50.0.
    const double utilizationRate =
        elapsedMinutes > 0 ? static_cast<double>(workMinutes) * 100.0 / static_cast<double>(elapsedMinutes) : 0.0;
    // All characters, untimed manuscripts included, are divided by the clipped working time.
    const double charsPerHour =
        workMinutes > 0 ? static_cast<double>(totalChars) * 60.0 / static_cast<double>(workMinutes) : 0.0;
    const int64_t goalChars = work.goalChars;
    const int64_t deadline = work.targetDeadlineAt;
    const bool hasGoal = goalChars > 0;
    // A total above the goal leaves 0 remaining, not a negative count.
    const int64_t remaining = hasGoal ? std::max<int64_t>(goalChars - totalChars, 0) : 0;
    const double average =
        nonEmptyCount > 0 ? static_cast<double>(nonEmptyChars) / static_cast<double>(nonEmptyCount) : 0.0;
    // Example: a goal of 10000, a total of 4000 and an average of 2000 give 6000 remaining and an
    // estimate of 3.0 manuscripts.
    const bool hasEstimate = hasGoal && remaining > 0 && average > 0.0;
    // The percentage is not capped, so a total past the goal gives more than 100.
    const double progressPercent =
        hasGoal ? static_cast<double>(totalChars) * 100.0 / static_cast<double>(goalChars) : 0.0;

    // The summary uses the initializer form because it is a single object, not one row per
    // manuscript.
    json summary = {
        {"elapsedMinutes", elapsedMinutes},
        {"workMinutes", workMinutes},
        {"utilizationRate", utilizationRate},
        {"totalCharCount", totalChars},
        {"goalChars", goalChars},
        {"targetDeadlineAt", deadline},
        {"targetDeadlineIso", s_formatUtcIsoDateTime(deadline)},
        {"remainingCharCount", s_optionalIntToJson(hasGoal, remaining)},
        {"remainingEpisodeEstimate",
         s_optionalDoubleToJson(hasEstimate, hasEstimate ? static_cast<double>(remaining) / average : 0.0)},
        {"progressPercent", s_optionalDoubleToJson(hasGoal, progressPercent)},
        {"averageManuscriptChars", s_optionalDoubleToJson(nonEmptyCount > 0, average)},
        {"charsPerHour", charsPerHour},
        {"manuscriptCount", manuscriptCount},
        {"timedManuscriptCount", timedManuscriptCount},
    };
    return {
        {"type", "metrics:update"},
        {"title", snapshot.rootName},
        {"summary", std::move(summary)},
        {"manuscripts", s_metricsManuscriptRowJson(metricsRows)},
        {"structureAnalysis", s_metricsStructureRowJson(structureRows)},
        {"daily", s_metricsDailyRowJson(daily)},
    };
}

json buildManuscriptUpdatedPayload(KolvaWorkspaceSession* session, uint32_t manuscriptIndex)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    KolvaOutlineState* outline = session->outlineState();
    if (!outline || manuscriptIndex == kNoNodeIndex)
        s_throwRuntimeError("原稿メトリクス更新対象が見つかりません。");

    // The bulk is begun before the outline is read, in the same order as in the full payload.
    KolvaBulkPersistenceGuard bulk = session->beginBulk();
    const std::optional<KolvaOutlineNode> node =
        outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) -> std::optional<KolvaOutlineNode> {
            if (manuscriptIndex >= nodes.size() || !nodes[manuscriptIndex].m_alive)
                return std::nullopt;
            // A copy of the node's data leaves the lock with the lambda's result.
            return KolvaOutlineNode(nodes[manuscriptIndex].m_data);
        });
    if (!node)
        s_throwRuntimeError("原稿メトリクス更新対象が見つかりません。");
    // This is a one-element batch for this manuscript only.
    const std::vector<KolvaManuscriptMetricsBatchRow> rows =
        session->loadManuscriptMetrics({manuscriptIndex}, nullptr);
    if (rows.size() != 1)
        s_throwRuntimeError("原稿メトリクス差分更新の件数が不正です。");
    // The bulk is committed before the checks below, which need only the copied row.
    bulk.commit();

    const KolvaManuscriptMetricsBatchRow& row = rows.front();
    if (!row.hasMetrics)
        s_throwRuntimeError("原稿メトリクス差分更新の構造分析が未補完です。");
    const int64_t charCount = static_cast<int64_t>(row.charCount);
    // Only the simple working time is given, because overlap clipping needs the other manuscripts'
    // periods, which this payload does not read. A rate needs at least one minute.
    const int64_t minutes =
        row.writeBeginAt && row.writeEndAt ? s_minutesBetweenFileTimes(*row.writeBeginAt, *row.writeEndAt) : 0;
    const double rate = minutes > 0 ? static_cast<double>(charCount) * 60.0 / static_cast<double>(minutes) : 0.0;
    return {
        {"type", "metrics:manuscript-updated"},
        {"nodeId", s_guidToString(node->m_data.m_nodeId)},
        {"title", node->name()},
        {"charCount", charCount},
        {"simpleWorkMinutes", minutes},
        {"simpleCharsPerHour", rate},
        {"totalCharCount", static_cast<int64_t>(row.totalCharCount)},
        {"sceneCount", static_cast<int64_t>(row.sceneCount)},
        {"dialogueCharCount", static_cast<int64_t>(row.dialogueCharCount)},
        {"narrativeCharCount", s_narrative(row.totalCharCount, row.dialogueCharCount)},
        {"dailyDate", row.writeEndAt && charCount != 0 ? json(s_formatLocalDate(*row.writeEndAt)) : json(nullptr)},
    };
}
