// The metrics payloads on a vault on disk: working time with overlaps clipped, the goal
// figures, folder roll-ups of the structure counts, days by each date's zone rules, the
// delta after a save, the refusals, and a run that stays whole while another thread edits.
#include "io/metrics/KolvaManuscriptsMetricsPayload.h"

#include "io/metrics/KolvaMetricsTally.h"

#include "core/KolvaGuidText.h"
#include "model/outline/IProgress.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "model/records/KolvaNodeAttributeRecords.h"
#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaSystemTime.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaUnicode.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace kolva_test;

namespace {

using K = KolvaNodeKind::Value;

// Builds a KolvaSystemTime from UTC calendar fields and converts it with s_systemTimeToFileTime.
// The tests read the result as 100 ns ticks: 10000000 per second and 600000000 per minute.
int64_t s_utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    KolvaSystemTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return *s_systemTimeToFileTime(t);
}

// A work with its first revision's manuscripts root, made through the session on disk.
class MetricsVault {
public:
    // The session is opened on the temporary directory, so `dir` must be declared before
    // `session`. The lookups below expect appending a Works node to bring a revision with a
    // manuscripts root, and take the first of each found depth-first.
    MetricsVault() : session(openSession(dir.path()))
    {
        const uint32_t worksRoot = outline().indexOf(outline().worksRootNode().m_data.m_nodeId);
        work = append(worksRoot, K::Works, "作品");
        revision = firstOfKind(work, K::Revision);
        root = firstOfKind(revision, K::ManuscriptsRoot);
    }

    KolvaOutlineState& outline() { return *session->outlineState(); }
    GUID idOf(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }

    // Each appended node is a User node with a fresh GUID, added through the session so it reaches
    // the vault on disk.
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session->appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    // Depth-first preorder search: each child is tested before its own subtree, and the parent
    // itself is never tested. Returns kNoNodeIndex when nothing of that kind lies below.
    uint32_t firstOfKind(uint32_t parent, uint32_t kind)
    {
        const KolvaOutlineNode node = outline().getNode(parent);
        for (uint32_t child : node.children()) {
            if (outline().getNode(child).kind() == kind)
                return child;
            const uint32_t below = firstOfKind(child, kind);
            if (below != kNoNodeIndex)
                return below;
        }
        return kNoNodeIndex;
    }
    // A manuscript with the body (its count as the editor gives it, unless given) and the
    // writing period (ticks; 0 = not set).
    uint32_t manuscript(uint32_t parent, const std::string& name, const std::string& body,
                        std::optional<uint64_t> charCount = std::nullopt, int64_t begin = 0, int64_t end = 0)
    {
        const uint32_t index = append(parent, K::Manuscript, name);
        // With no count given, the stored count is whatever s_countManuscriptChars makes of the
        // wide text, so the expected figures follow the editor's own count.
        session->saveDocument(idOf(index), body,
                              charCount ? *charCount : s_countManuscriptChars(s_u8ToWString(body)));
        // A tick value of 0 means "not set", so a bound of exactly 0 can't be stored. Nothing is
        // written when both bounds are 0.
        if (begin != 0 || end != 0)
            setPeriod(index, begin, end);
        return index;
    }
    void setPeriod(uint32_t index, int64_t begin, int64_t end)
    {
        const GUID id = idOf(index);
        // The fetch, the field changes and the store happen under one bulk guard, which is
        // committed only after the store.
        KolvaBulkPersistenceGuard bulk = session->beginBulk();
        KolvaDocument document = session->fetchDocument(id);
        document.nodeId = id;
        // Each unset bound becomes an empty optional, so a manuscript can hold a begin with no
        // end, or the other way round.
        document.writeBeginAt = begin != 0 ? std::optional<int64_t>(begin) : std::nullopt;
        document.writeEndAt = end != 0 ? std::optional<int64_t>(end) : std::nullopt;
        session->storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::WritePeriod), document, id, begin, end);
        bulk.commit();
    }
    void setGoal(int64_t goalChars, int64_t deadline)
    {
        // Only the goal and the deadline change. The other work settings are loaded and saved back
        // as they were.
        KolvaWorkSettings settings = session->loadWorkSettings(work);
        settings.goalChars = goalChars;
        settings.targetDeadlineAt = deadline;
        session->saveWorkSettings(work, settings);
    }
    // The payload is always built for the manuscripts root of the first revision.
    json payload(IProgress* progress = nullptr) { return buildManuscriptsMetricsPayload(session.get(), root, progress); }

    KolvaTestTempDir dir;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t work = kNoNodeIndex;
    uint32_t revision = kNoNodeIndex;
    uint32_t root = kNoNodeIndex;
};

// Returns the first row whose title matches, or nullptr. A row without a title compares as the
// empty string.
const json* s_rowOf(const json& rows, const std::string& title)
{
    for (const json& row : rows) {
        if (row.value("title", "") == title)
            return &row;
    }
    return nullptr;
}

KolvaManuscriptTextMetrics s_countsOf(const std::string& body)
{
    // Expected counts come from the same parser, with default scene-change settings, so the tests
    // check how the payload gathers and sums counts rather than the counting itself.
    return s_computeManuscriptMetrics(s_u8ToWString(body), KolvaSceneChangeSettings{});
}

// Records every progress call as text, in call order, so a test can compare the whole sequence.
class RecordingProgress : public IProgress {
public:
    void setMaximum(uint64_t maximum) override { calls.push_back("max " + std::to_string(maximum)); }
    void setDescription(const std::string& text) override { calls.push_back("text " + text); }
    void setProgress(uint64_t current) override { calls.push_back("at " + std::to_string(current)); }
    std::vector<std::string> calls;
};

} // namespace

// ---- working time ----

struct PeriodCase {
    const char* name;
    struct Manuscript {
        const char* title;
        // Offsets are seconds after 09:00 UTC on 2024-05-01 and become ticks in the test.
        int64_t beginOffsetSeconds; // from 09:00; INT64_MIN = not set
        int64_t endOffsetSeconds;
        uint64_t chars;
        // Whole minutes of the manuscript's own period, truncated.
        int64_t simpleMinutes;
        // Minutes left after the period is clipped at the begin of a later-starting overlapping
        // period.
        int64_t overlapExcludedMinutes;
    };
    std::vector<Manuscript> manuscripts;
    // Sum of the clipped minutes across manuscripts.
    int64_t workMinutes;
    // Minutes from the earliest begin to the latest end over all manuscripts, valid periods or
    // not.
    int64_t elapsedMinutes;
    // How many manuscripts have an end strictly after their begin.
    uint64_t timed;
};

TEST(KolvaManuscriptsMetricsPayloadTest, WorkingTimeCountsOverlapsOnceAndTruncatesMinutes)
{
    constexpr int64_t kUnset = INT64_MIN;
    // Worked example for the first case: 長い runs 09:00–12:00 and 内側 runs 10:00–11:00. 長い is
    // clipped at 10:00 to 60 minutes, so the work total is 60+60=120 while the elapsed time is
    // 09:00–12:00=180. In the chain case, 一 is cut at 二's begin (30), 二 keeps 90 and 三 keeps 30,
    // giving 150 over 210 elapsed.
    const std::vector<PeriodCase> cases = {
        {"a period inside a longer one cuts the longer one at its start",
         {{"長い", 0, 3 * 3600, 300, 180, 60}, {"内側", 3600, 2 * 3600, 300, 60, 60}},
         120, 180, 2},
        {"a chain of overlaps and a gap",
         {{"一", 0, 3600, 100, 60, 30}, {"二", 1800, 2 * 3600, 100, 90, 90}, {"三", 3 * 3600, 3 * 3600 + 1800, 100, 30, 30}},
         150, 210, 3},
        {"59 minutes 59 seconds count 59, under a minute counts 0",
         {{"長め", 0, 59 * 60 + 59, 590, 59, 59}, {"短い", 2 * 3600, 2 * 3600 + 30, 10, 0, 0}},
         59, 120, 2},
        {"an end at or before the begin is no period but still bounds the elapsed time",
         {{"同時", 0, 0, 50, 0, 0}, {"逆", 4 * 3600, 3600, 50, 0, 0}, {"普通", 3600, 2 * 3600, 60, 60, 60}},
         60, 120, 1},
        {"a begin alone still starts the elapsed time",
         {{"開始のみ", 0, kUnset, 80, 0, 0}, {"普通", 3600, 2 * 3600, 60, 60, 60}},
         60, 120, 1},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh vault, so periods from one case never overlap another's.
        MetricsVault vault;
        const int64_t base = s_utc(2024, 5, 1, 9, 0);
        for (const auto& m : c.manuscripts) {
            // Offsets in seconds become ticks at 10000000 per second. An unset offset becomes 0,
            // which manuscript() stores as no bound.
            const int64_t begin = m.beginOffsetSeconds == kUnset ? 0 : base + m.beginOffsetSeconds * 10000000LL;
            const int64_t end = m.endOffsetSeconds == kUnset ? 0 : base + m.endOffsetSeconds * 10000000LL;
            vault.manuscript(vault.root, m.title, "本文", m.chars, begin, end);
        }
        const json p = vault.payload();
        const json& summary = p["summary"];
        EXPECT_EQ(summary["workMinutes"], c.workMinutes);
        EXPECT_EQ(summary["elapsedMinutes"], c.elapsedMinutes);
        EXPECT_EQ(summary["timedManuscriptCount"], c.timed);
        uint64_t total = 0;
        for (const auto& m : c.manuscripts) {
            SCOPED_TRACE(m.title);
            total += m.chars;
            const json* row = s_rowOf(p["manuscripts"], m.title);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ((*row)["simpleWorkMinutes"], m.simpleMinutes);
            EXPECT_EQ((*row)["overlapExcludedWorkMinutes"], m.overlapExcludedMinutes);
            // The row's plain workMinutes is the overlap-excluded figure, not the simple one.
            EXPECT_EQ((*row)["workMinutes"], m.overlapExcludedMinutes);
            // Rates are characters per hour: chars*60/minutes, for example 300 chars over 60
            // minutes gives 300. A zero-minute period gives 0 rather than a division by zero.
            const double simpleRate = m.simpleMinutes > 0 ? m.chars * 60.0 / m.simpleMinutes : 0.0;
            const double clippedRate = m.overlapExcludedMinutes > 0 ? m.chars * 60.0 / m.overlapExcludedMinutes : 0.0;
            EXPECT_DOUBLE_EQ((*row)["simpleCharsPerHour"].get<double>(), simpleRate);
            EXPECT_DOUBLE_EQ((*row)["overlapExcludedCharsPerHour"].get<double>(), clippedRate);
            EXPECT_DOUBLE_EQ((*row)["charsPerHour"].get<double>(), clippedRate);
        }
        // Every case's total counts all manuscripts, including those with no valid period.
        EXPECT_EQ(summary["totalCharCount"], static_cast<int64_t>(total));
        // Utilization is the work minutes as a percentage of the elapsed minutes: 120*100/180 ≈
        // 66.7 in the first case.
        EXPECT_DOUBLE_EQ(summary["utilizationRate"].get<double>(),
                         c.elapsedMinutes > 0 ? c.workMinutes * 100.0 / c.elapsedMinutes : 0.0);
        EXPECT_DOUBLE_EQ(summary["charsPerHour"].get<double>(),
                         c.workMinutes > 0 ? total * 60.0 / c.workMinutes : 0.0);
    }
}

TEST(KolvaManuscriptsMetricsPayloadTest, MinutesBetweenFileTimesTruncatesAndNeverGoesNegative)
{
    const int64_t t = s_utc(2024, 5, 1, 9, 0);
    // 3599 seconds is 59 minutes 59 seconds and truncates to 59.
    EXPECT_EQ(s_minutesBetweenFileTimes(t, t + 3599 * 10000000LL), 59);
    EXPECT_EQ(s_minutesBetweenFileTimes(t, t + 59 * 10000000LL), 0);
    EXPECT_EQ(s_minutesBetweenFileTimes(t, t), 0);
    // An end 60 seconds before the begin gives 0, not a negative count.
    EXPECT_EQ(s_minutesBetweenFileTimes(t, t - 600000000LL), 0);
    // Far-apart ticks: the difference does not fit a signed number.
    EXPECT_EQ(s_minutesBetweenFileTimes(INT64_MIN, INT64_MAX), static_cast<int64_t>(UINT64_MAX / 600000000ULL));
}

// ---- goal, deadline, empty root ----

TEST(KolvaManuscriptsMetricsPayloadTest, GoalFiguresFollowTheWorkSettings)
{
    // The expected fields are json so that null can stand for a figure the payload leaves out.
    struct Case {
        const char* name;
        int64_t goal;
        json remaining;
        json estimate;
        json progress;
    };
    // Two manuscripts of 300 and 300 and an empty one: total 600, average 300.
    const std::vector<Case> cases = {
        {"no goal", 0, nullptr, nullptr, nullptr},
        {"goal ahead", 1000, 400, 400.0 / 300.0, 60.0},
        {"goal reached", 600, 0, nullptr, 100.0},
        {"goal passed", 500, 0, nullptr, 120.0},
    };
    // With a goal of 1000: 400 remain, the estimate is 400/300 ≈ 1.33 manuscripts, and progress is
    // 600/1000 = 60%. Once the goal is met, remaining is clamped to 0, the estimate is null, and
    // progress may exceed 100 (600/500 = 120%).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsVault vault;
        vault.manuscript(vault.root, "一", "本文", 300);
        vault.manuscript(vault.root, "二", "本文", 300);
        vault.manuscript(vault.root, "空", "", 0);
        // Deadline 0 means none, which yields an empty ISO string below.
        vault.setGoal(c.goal, 0);
        const json summary = vault.payload()["summary"];
        EXPECT_EQ(summary["goalChars"], c.goal);
        EXPECT_EQ(summary["remainingCharCount"], c.remaining);
        if (c.estimate.is_null())
            EXPECT_TRUE(summary["remainingEpisodeEstimate"].is_null());
        else
            EXPECT_DOUBLE_EQ(summary["remainingEpisodeEstimate"].get<double>(), c.estimate.get<double>());
        if (c.progress.is_null())
            EXPECT_TRUE(summary["progressPercent"].is_null());
        else
            EXPECT_DOUBLE_EQ(summary["progressPercent"].get<double>(), c.progress.get<double>());
        // The average is 600/2: the empty manuscript counts toward manuscriptCount but not toward
        // the average.
        EXPECT_DOUBLE_EQ(summary["averageManuscriptChars"].get<double>(), 300.0);
        EXPECT_EQ(summary["manuscriptCount"], 3u);
        EXPECT_EQ(summary["targetDeadlineAt"], 0);
        EXPECT_EQ(summary["targetDeadlineIso"], "");
    }
}

TEST(KolvaManuscriptsMetricsPayloadTest, DeadlineIsUtcTextAndEmptyRootGivesZerosNullsAndEmptyArrays)
{
    MetricsVault vault;
    // Seconds are kept so the ISO text below shows that they survive formatting.
    const int64_t deadline = s_utc(2025, 3, 31, 14, 5, 9);
    vault.setGoal(5000, deadline);
    const json p = vault.payload();
    EXPECT_EQ(p["type"], "metrics:update");
    EXPECT_EQ(p["title"], vault.outline().getNode(vault.root).name().str());
    const json& s = p["summary"];
    EXPECT_EQ(s["targetDeadlineAt"], deadline);
    // The deadline is formatted in UTC with a Z suffix, unlike the local-time fields elsewhere.
    EXPECT_EQ(s["targetDeadlineIso"], "2025-03-31T14:05:09Z");
    EXPECT_EQ(s["totalCharCount"], 0);
    EXPECT_EQ(s["elapsedMinutes"], 0);
    EXPECT_EQ(s["workMinutes"], 0);
    // The rate must be a floating-point number even when it is zero, not an integer 0.
    EXPECT_TRUE(s["utilizationRate"].is_number_float());
    EXPECT_EQ(s["utilizationRate"].get<double>(), 0.0);
    EXPECT_EQ(s["charsPerHour"].get<double>(), 0.0);
    EXPECT_TRUE(s["averageManuscriptChars"].is_null());
    // With nothing written, the whole goal remains and progress is 0%.
    EXPECT_EQ(s["remainingCharCount"], 5000);
    EXPECT_TRUE(s["remainingEpisodeEstimate"].is_null()); // no average to divide by
    EXPECT_DOUBLE_EQ(s["progressPercent"].get<double>(), 0.0);
    EXPECT_EQ(s["manuscriptCount"], 0u);
    EXPECT_TRUE(p["manuscripts"].is_array() && p["manuscripts"].empty());
    EXPECT_TRUE(p["structureAnalysis"].is_array() && p["structureAnalysis"].empty());
    EXPECT_TRUE(p["daily"].is_array() && p["daily"].empty());
}

// ---- structure ----

TEST(KolvaManuscriptsMetricsPayloadTest, NestedFoldersRollUpTheirManuscriptsAndEmptyFoldersStayZero)
{
    MetricsVault vault;
    const std::string body1 = "地の文です。\n「台詞です」\n";
    const std::string body2 = "「一つ目」\n\n\n地の文。\n＊＊＊＊\n「二つ目の台詞」\n";
    const std::string body3 = "ただの地の文。\n";
    vault.manuscript(vault.root, "直下", body1);
    const uint32_t outer = vault.append(vault.root, K::ManuscriptsFolder, "第一部");
    vault.manuscript(outer, "外側の話", body2);
    const uint32_t inner = vault.append(outer, K::ManuscriptsFolder, "第一章");
    const uint32_t deep = vault.manuscript(inner, "内側の話", body3);
    // The note sits under a manuscript, so the walk passes through it without adding a row.
    vault.append(deep, K::AgentsNote, "話の下のメモ"); // walked, makes no row
    vault.append(vault.root, K::ManuscriptsFolder, "空の部");

    const json p = vault.payload();
    const json& rows = p["structureAnalysis"];
    // Rows come in preorder: a folder is followed by its whole subtree before its next sibling.
    // Depth counts folders below the root, so direct children are at depth 0.
    const std::vector<std::pair<std::string, uint64_t>> order = {
        {"直下", 0}, {"第一部", 0}, {"外側の話", 1}, {"第一章", 1}, {"内側の話", 2}, {"空の部", 0}};
    ASSERT_EQ(rows.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(rows[i]["title"], order[i].first);
        EXPECT_EQ(rows[i]["depth"], order[i].second) << order[i].first;
        // The manuscripts list has the same order and length as the structure rows, with folders
        // included.
        EXPECT_EQ(p["manuscripts"][i]["title"], order[i].first);
    }
    // A folder's entry in the manuscripts list carries only its type, id and title.
    EXPECT_EQ(p["manuscripts"][1], json({{"type", "section"}, {"nodeId", s_guidToString(vault.idOf(outer))}, {"title", "第一部"}}));

    const KolvaManuscriptTextMetrics c1 = s_countsOf(body1), c2 = s_countsOf(body2), c3 = s_countsOf(body3);
    // These guards make sure the second body gives several scenes and some dialogue, so the
    // roll-up sums below are not trivially zero.
    ASSERT_GT(c2.sceneCount, 1u);
    ASSERT_GT(c2.dialogueCharCount, 0u);
    auto expectRow = [&](const std::string& title, const char* type, uint64_t total, uint64_t scenes,
                         uint64_t dialogue) {
        SCOPED_TRACE(title);
        const json* row = s_rowOf(rows, title);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ((*row)["type"], type);
        EXPECT_EQ((*row)["totalCharCount"], total);
        EXPECT_EQ((*row)["sceneCount"], scenes);
        EXPECT_EQ((*row)["dialogueCharCount"], dialogue);
        // Narrative characters are whatever of the total is not dialogue.
        EXPECT_EQ((*row)["narrativeCharCount"], total - dialogue);
    };
    expectRow("直下", "manuscript", c1.totalCharCount, c1.sceneCount, c1.dialogueCharCount);
    expectRow("外側の話", "manuscript", c2.totalCharCount, c2.sceneCount, c2.dialogueCharCount);
    expectRow("内側の話", "manuscript", c3.totalCharCount, c3.sceneCount, c3.dialogueCharCount);
    expectRow("第一章", "section", c3.totalCharCount, c3.sceneCount, c3.dialogueCharCount);
    // 第一部 sums its own manuscript and everything under 第一章.
    expectRow("第一部", "section", c2.totalCharCount + c3.totalCharCount, c2.sceneCount + c3.sceneCount,
              c2.dialogueCharCount + c3.dialogueCharCount);
    expectRow("空の部", "section", 0, 0, 0);
    // Folders are not counted as manuscripts.
    EXPECT_EQ(p["summary"]["manuscriptCount"], 3u);
}

TEST(KolvaManuscriptsMetricsPayloadTest, StaleWritingMetricsAreRecomputedInsideTheRunAndReported)
{
    MetricsVault vault;
    const uint32_t a = vault.manuscript(vault.root, "一", "「台詞」\n");
    vault.manuscript(vault.root, "二", "地の文。\n");
    // Removing the stored metrics for the first manuscript forces the run to recompute them.
    vault.outline().deleteWritingMetrics({a});

    RecordingProgress progress;
    const json p = vault.payload(&progress);
    EXPECT_EQ(p["structureAnalysis"][0]["totalCharCount"], s_countsOf("「台詞」\n").totalCharCount);
    // The recompute adds a saving step and an extra "at 2" before the per-manuscript progress 1
    // and 2. The second run below shows the same calls without them.
    const std::vector<std::string> expected = {
        "text 原稿を収集しています...", "max 2", "text 構造分析を更新しています...",
        "text 分析結果を保存しています...", "at 2", "at 1", "at 2"};
    EXPECT_EQ(progress.calls, expected);

    // Stored by the run: the next one recomputes nothing.
    RecordingProgress again;
    vault.payload(&again);
    const std::vector<std::string> quiet = {"text 原稿を収集しています...", "max 2", "text 構造分析を更新しています...",
                                            "at 1", "at 2"};
    EXPECT_EQ(again.calls, quiet);
}

// ---- days and review states ----

TEST(KolvaManuscriptsMetricsPayloadTest, DaysUseEachDatesOwnZoneRules)
{
    // Berlin switches between UTC+1 and UTC+2, so the zone rules that apply depend on the date.
    KolvaScopedTimeZone zone("Europe/Berlin");
    MetricsVault vault;
    // 22:30 UTC is the next day in summer (UTC+2) but not in winter (UTC+1) at 22:30;
    // 23:30 UTC in winter is the next day too.
    const int64_t summerEnd = s_utc(2024, 7, 1, 22, 30);
    const int64_t winterEnd = s_utc(2024, 1, 15, 22, 30);
    const int64_t winterLate = s_utc(2024, 1, 15, 23, 30);
    // Each period is 36000000000 ticks, one hour, ending at the given time.
    vault.manuscript(vault.root, "夏", "本文", 100, summerEnd - 36000000000LL, summerEnd);
    vault.manuscript(vault.root, "冬", "本文", 40, winterEnd - 36000000000LL, winterEnd);
    vault.manuscript(vault.root, "冬遅", "本文", 5, winterLate - 36000000000LL, winterLate);
    vault.manuscript(vault.root, "同日", "本文", 7, winterEnd, winterEnd); // no period, still counted
    vault.manuscript(vault.root, "空", "", 0, winterEnd - 1, winterEnd);  // nothing to add
    vault.manuscript(vault.root, "終了なし", "本文", 9, winterEnd, 0);      // no end, no day

    // Days are keyed by the local date of each manuscript's end and sorted by date. 冬 (40) and 同日
    // (7) share 2024-01-15, giving 47.
    const json daily = vault.payload()["daily"];
    const json expected = json::array({
        {{"date", "2024-01-15"}, {"charCount", 47}},
        {{"date", "2024-01-16"}, {"charCount", 5}},
        {{"date", "2024-07-02"}, {"charCount", 100}},
    });
    EXPECT_EQ(daily, expected);
    EXPECT_EQ(s_formatLocalDate(summerEnd), "2024-07-02");
    // The offset in the text follows each date's own rules: +02:00 in July, +01:00 in January.
    EXPECT_EQ(s_formatLocalIsoDateTime(summerEnd), "2024-07-02T00:30:00+02:00");
    EXPECT_EQ(s_formatLocalIsoDateTime(winterEnd), "2024-01-15T23:30:00+01:00");
    // A zero tick value means unset and formats as null, not as a date.
    EXPECT_TRUE(s_formatLocalIsoDateTime(0).is_null());
}

TEST(KolvaManuscriptsMetricsPayloadTest, ReviewStatesAndTimesReachTheRows)
{
    // JST-9 is the POSIX form of UTC+9, so 20:15:30 UTC becomes 05:15:30 on the next day.
    KolvaScopedTimeZone zone("JST-9");
    MetricsVault vault;
    const uint32_t reviewed = vault.manuscript(vault.root, "済", "本文");
    const uint32_t ready = vault.manuscript(vault.root, "待ち", "本文");
    vault.manuscript(vault.root, "執筆中", "本文");
    KolvaManuscriptReviewStatus status;
    status.status = "reviewed";
    status.reviewedAt = s_utc(2024, 5, 1, 20, 15, 30);
    vault.session->setManuscriptReviewStatus({reviewed}, status);
    status.status = "ready";
    status.reviewedAt = 0;
    vault.session->setManuscriptReviewStatus({ready}, status);

    const json rows = vault.payload()["manuscripts"];
    const json& done = *s_rowOf(rows, "済");
    EXPECT_EQ(done["reviewStatus"], "reviewed");
    EXPECT_EQ(done["reviewedAt"], "2024-05-02T05:15:30+09:00");
    EXPECT_EQ((*s_rowOf(rows, "待ち"))["reviewStatus"], "ready");
    EXPECT_TRUE((*s_rowOf(rows, "待ち"))["reviewedAt"].is_null());
    // A manuscript with no review status set reports "writing" and no review time.
    EXPECT_EQ((*s_rowOf(rows, "執筆中"))["reviewStatus"], "writing");
    EXPECT_TRUE((*s_rowOf(rows, "執筆中"))["reviewedAt"].is_null());
}

// ---- refusals ----

TEST(KolvaManuscriptsMetricsPayloadTest, RefusalsNameTheirCauseAndStoreNothing)
{
    MetricsVault vault;
    const uint32_t m = vault.manuscript(vault.root, "一", "本文");
    // Returns the thrown message, prefixed when the exception is std::out_of_range, so the checks
    // can tell that type apart from other failures.
    auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::out_of_range& e) {
            return std::string("out_of_range: ") + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { buildManuscriptsMetricsPayload(nullptr, vault.root, nullptr); }),
              "保管庫が開かれていません。");
    EXPECT_EQ(message([&] { buildManuscriptsMetricsPayload(vault.session.get(), kNoNodeIndex, nullptr); }),
              "原稿メトリクス取得対象が見つかりません。");
    // An index past the outline reaches the outline's own out_of_range error.
    EXPECT_EQ(message([&] { buildManuscriptsMetricsPayload(vault.session.get(), 1000000, nullptr); }),
              "out_of_range: node index is out of range.");
    // The revision node is not a manuscripts root, folder or manuscript, so it is refused.
    EXPECT_EQ(message([&] { buildManuscriptsMetricsPayload(vault.session.get(), vault.revision, nullptr); }),
              "原稿ノード列挙は原稿ルート、原稿フォルダ、原稿ノードでのみ使用できます。");
    EXPECT_EQ(message([&] { buildManuscriptUpdatedPayload(nullptr, m); }), "保管庫が開かれていません。");
    EXPECT_EQ(message([&] { buildManuscriptUpdatedPayload(vault.session.get(), kNoNodeIndex); }),
              "原稿メトリクス更新対象が見つかりません。");
    // For the delta, an out-of-range index gives the same not-found message as kNoNodeIndex.
    EXPECT_EQ(message([&] { buildManuscriptUpdatedPayload(vault.session.get(), 1000000); }),
              "原稿メトリクス更新対象が見つかりません。");
    // None of the refused calls leaves a bulk open.
    EXPECT_EQ(vault.session->bulkDepth(), 0u);
}

// ---- the delta ----

TEST(KolvaManuscriptsMetricsPayloadTest, DeltaCarriesTheSavedManuscriptsFigures)
{
    KolvaScopedTimeZone zone("JST-9");
    struct Case {
        const char* name;
        int64_t begin;
        int64_t end;
        uint64_t chars;
        int64_t minutes;
        json dailyDate;
    };
    const int64_t t = s_utc(2024, 5, 1, 20, 0); // 05:00 the next day in Tokyo
    const std::vector<Case> cases = {
        {"a period", t - 90 * 600000000LL, t, 450, 90, "2024-05-02"},
        {"an end without a begin", 0, t, 450, 0, "2024-05-02"},
        {"an end before the begin", t + 600000000LL, t, 450, 0, "2024-05-02"},
        {"no characters: no day", t - 600000000LL, t, 0, 1, nullptr},
        {"no end: no day", t, 0, 450, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsVault vault;
        const std::string body = "「台詞」\n地の文。\n";
        const uint32_t m = vault.manuscript(vault.root, "話", body, c.chars, c.begin, c.end);
        const json delta = buildManuscriptUpdatedPayload(vault.session.get(), m);
        const KolvaManuscriptTextMetrics counts = s_countsOf(body);
        // The whole object is compared, so any extra or missing key fails the case.
        const json expected = {
            {"type", "metrics:manuscript-updated"},
            {"nodeId", s_guidToString(vault.idOf(m))},
            {"title", "話"},
            {"charCount", c.chars},
            {"simpleWorkMinutes", c.minutes},
            {"simpleCharsPerHour", c.minutes > 0 ? c.chars * 60.0 / c.minutes : 0.0},
            {"totalCharCount", counts.totalCharCount},
            {"sceneCount", counts.sceneCount},
            {"dialogueCharCount", counts.dialogueCharCount},
            {"narrativeCharCount", counts.totalCharCount - counts.dialogueCharCount},
            {"dailyDate", c.dailyDate},
        };
        EXPECT_EQ(delta, expected);
    }
}

// ---- one consistent picture while the outline changes ----

TEST(KolvaManuscriptsMetricsPayloadTest, RunStaysWholeWhileAnotherThreadAddsAndMovesManuscripts)
{
    MetricsVault vault;
    const uint32_t folderA = vault.append(vault.root, K::ManuscriptsFolder, "甲");
    const uint32_t folderB = vault.append(folderA, K::ManuscriptsFolder, "乙");
    std::vector<uint32_t> moving;
    // Odd-numbered manuscripts start in 甲 and even-numbered ones in the root.
    for (int i = 0; i < 6; ++i)
        moving.push_back(vault.manuscript(i % 2 ? folderA : vault.root, "話" + std::to_string(i), "「あ」\n"));

    std::atomic<bool> stop{false};
    std::string editorError;
    std::thread editor([&] {
        try {
            // Each pass adds a manuscript under a rotating parent (root, 甲, 乙) and moves one of
            // the original six to the front of that parent, until the main thread sets stop.
            for (int i = 0; !stop; ++i) {
                const uint32_t parent = i % 3 == 0 ? vault.root : i % 3 == 1 ? folderA : folderB;
                vault.manuscript(parent, "追加" + std::to_string(i), "「い」\n");
                vault.session->moveNode(moving[static_cast<size_t>(i) % moving.size()], parent, 0);
            }
        } catch (const std::exception& e) {
            editorError = e.what();
        }
    });
    std::string runError;
    // Up to 60 runs, ending early once a run throws.
    for (int run = 0; run < 60 && runError.empty(); ++run) {
        try {
            const json p = vault.payload();
            uint64_t manuscriptRows = 0;
            uint64_t manuscriptTotal = 0;
            uint64_t topLevelTotal = 0;
            for (const json& row : p["structureAnalysis"]) {
                const uint64_t total = row["totalCharCount"].get<uint64_t>();
                if (row["type"] == "manuscript") {
                    ++manuscriptRows;
                    manuscriptTotal += total;
                }
                // Depth-0 rows are the root's manuscripts and top-level folders. Their totals add
                // up to the sum over all manuscript rows only if each folder rolls up exactly what
                // the same run saw below it.
                if (row["depth"] == 0)
                    topLevelTotal += total;
            }
            // Every manuscript once, and the folders hold exactly the manuscripts the walk
            // found below them (a manuscript just added may not have its body yet).
            EXPECT_EQ(p["summary"]["manuscriptCount"], manuscriptRows);
            EXPECT_EQ(p["manuscripts"].size(), p["structureAnalysis"].size());
            EXPECT_EQ(topLevelTotal, manuscriptTotal);
        } catch (const std::exception& e) {
            runError = e.what();
        }
    }
    // The editor is joined before its error text is read, so its last write is seen.
    stop = true;
    editor.join();
    EXPECT_EQ(runError, "");
    EXPECT_EQ(editorError, "");
}
