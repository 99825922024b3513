// The metrics tool over the shared test vault: overlapping writing periods, goal figures,
// folder roll-ups, daily counts (in a pinned time zone) and the no-hit reasons.
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"
#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "platform/KolvaTime.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace kolva_test;
using nlohmann::json;
using K = McpTestVault::K;

namespace {

// 2026-03-01 plus hours and minutes (UTC), as FILETIME.
int64_t s_at(int hour, int minute)
{
    // Adds the hours and minutes to the base Unix time as seconds before converting, so s_at(10,
    // 30) is the base plus 10 × 3600 + 30 × 60 = 37,800 seconds.
    return s_fileTimeFromUnixSeconds(1772323200 + hour * 3600 + minute * 60);
}

// Builds on McpAgentFixture, whose vault v, tool caller call and agent mcp every test here uses.
class KolvaAgent2McpMetricsTool : public McpAgentFixture {
protected:
    // Stores a body with a character count and a writing period given by the caller, and pins both
    // remaining timestamps to s_at(9, 0). Tests pass 0, 0, 0 for manuscripts whose text should be
    // counted from the body alone; the summary then counts neither their characters nor a writing
    // period for them.
    void write(uint32_t manuscript, const std::string& body, uint64_t chars, int64_t begin, int64_t end)
    {
        // The save runs inside a bulk that is committed before returning, so the next tool call
        // sees it.
        auto bulk = v.session->beginBulk();
        v.session->saveImportedDocument(v.idOf(manuscript), body, chars, s_at(9, 0), s_at(9, 0), begin, end);
        bulk.commit();
    }
    // GUID text of a vault node, the form in which results name nodes.
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }
};

} // namespace

TEST_F(KolvaAgent2McpMetricsTool, OverlapsGoalsFoldersAndDays)
{
    // Pins the zone so daily rows fall on the same local day on every machine; 10:00 to 12:00 UTC
    // stays within one Tokyo day.
    const KolvaScopedTimeZone zone("Asia/Tokyo");
    // Overlapping periods, 10:00–11:00 here and 10:30–12:00 below, with 6,000 characters each.
    write(v.manuscript1, "一話の本文", 6000, s_at(10, 0), s_at(11, 0));
    write(v.manuscript2, "二話の本文", 6000, s_at(10, 30), s_at(12, 0));
    const uint32_t folder = v.appendNode(v.manuscriptsA1, K::ManuscriptsFolder, "章");
    const uint32_t inner1 = v.appendNode(folder, K::Manuscript, "章の一");
    const uint32_t inner2 = v.appendNode(folder, K::Manuscript, "章の二");
    // Two manuscripts of 1,000 characters, 200 of them dialogue, as the count reads them.
    std::string body;
    // 800 narration characters, then a newline, an opening bracket, 198 characters and a closing
    // bracket; the asserts below show the newline is not counted and the brackets count as
    // dialogue, so 198 + 2 = 200.
    for (int i = 0; i < 800; ++i)
        body += "地";
    body += "\n「";
    for (int i = 0; i < 198; ++i)
        body += "台";
    body += "」";
    // Counting the body here first pins the arithmetic, so a failure further down points at the
    // tool and not at the body.
    const KolvaManuscriptTextMetrics counted = s_computeManuscriptMetrics(s_u8ToWString(body), {});
    ASSERT_EQ(counted.totalCharCount, 1000u);
    ASSERT_EQ(counted.dialogueCharCount, 200u);
    // No count and no period: these two add to manuscriptCount and the folder roll-up, but not to
    // totalCharCount or timedManuscriptCount.
    write(inner1, body, 0, 0, 0);
    write(inner2, body, 0, 0, 0);
    KolvaWorkSettings settings = v.session->loadWorkSettings(v.workA);
    // A goal of 10,000 against 12,000 characters gives 120 percent and a remaining count clamped
    // at 0, not −2,000.
    settings.goalChars = 10000;
    v.session->saveWorkSettings(v.workA, settings);

    // With no nodeId the current node, manuscript1, is the target.
    const json report = call("get_metrics", json::object());
    ASSERT_EQ(report["status"], "ok") << report.dump();
    EXPECT_EQ(report["noHit"], false);
    EXPECT_EQ(report["targetNode"]["nodeId"], id(v.manuscript1));
    EXPECT_EQ(report["manuscriptsRoot"]["nodeId"], id(v.manuscriptsA1));
    const json& summary = report["summary"];
    // The union of the two periods runs from 10:00 to 12:00, 120 minutes, and so does the span
    // from the first start to the last end; 120 / 120 gives a utilization of 100.
    EXPECT_EQ(summary["workMinutes"], 120);
    EXPECT_EQ(summary["elapsedMinutes"], 120);
    EXPECT_EQ(summary["utilizationRate"], 100.0);
    EXPECT_EQ(summary["totalCharCount"], 12000);
    EXPECT_EQ(summary["remainingCharCount"], 0);
    EXPECT_EQ(summary["progressPercent"], 120.0);
    EXPECT_EQ(summary["remainingEpisodeEstimate"], nullptr);
    EXPECT_EQ(summary["timedManuscriptCount"], 2);
    EXPECT_EQ(summary["manuscriptCount"], 4);
    EXPECT_EQ(summary["targetDeadlineAt"], nullptr);

    const json& rows = report["manuscripts"];
    ASSERT_GE(rows.size(), 2u);
    // The shared half hour 10:30–11:00 is credited to the second row only: the first keeps 30 of
    // its 60 minutes, the second all 90, and 30 + 90 equals workMinutes.
    EXPECT_EQ(rows[0]["overlapExcludedWorkMinutes"], 30);
    EXPECT_EQ(rows[0]["simpleWorkMinutes"], 60);
    EXPECT_EQ(rows[1]["overlapExcludedWorkMinutes"], 90);
    EXPECT_EQ(rows[1]["simpleWorkMinutes"], 90);
    // One local day holds the whole 12,000; the zero-count manuscripts add no row.
    EXPECT_EQ(report["daily"], json::array({{{"date", "2026-03-01"}, {"charCount", 12000}}}));

    // The folder's structure row rolls up its two manuscripts; its manuscripts row is zeros.
    json folderRow, parts = json::array();
    // The folder and its two manuscripts are picked out by nodeId, because other rows come before
    // and after them.
    for (const json& row : report["structureAnalysis"]) {
        if (row["node"]["nodeId"] == id(folder))
            folderRow = row;
        if (row["node"]["nodeId"] == id(inner1) || row["node"]["nodeId"] == id(inner2))
            parts.push_back(row);
    }
    ASSERT_EQ(parts.size(), 2u);
    // Depth counts from the manuscripts root: the folder directly under it is 0, and its
    // manuscripts are 1.
    EXPECT_EQ(folderRow["section"], true);
    EXPECT_EQ(folderRow["depth"], 0);
    EXPECT_EQ(parts[0]["depth"], 1);
    for (const json& part : parts) {
        EXPECT_EQ(part["totalCharCount"], 1000);
        EXPECT_EQ(part["dialogueCharCount"], 200);
        EXPECT_EQ(part["narrativeCharCount"], 800);
    }
    // Twice each part's figures: 2 × 1,000, 2 × 200 and 2 × 800.
    EXPECT_EQ(folderRow["totalCharCount"], 2000);
    EXPECT_EQ(folderRow["dialogueCharCount"], 400);
    EXPECT_EQ(folderRow["narrativeCharCount"], 1600);
    // Scenes are summed too, whatever each part's own count is.
    EXPECT_EQ(folderRow["sceneCount"], parts[0]["sceneCount"].get<int64_t>() + parts[1]["sceneCount"].get<int64_t>());
    // Its row among the manuscripts carries zeros.
    bool sawFolderRow = false;
    for (const json& row : report["manuscripts"]) {
        if (row["node"]["nodeId"] != id(folder))
            continue;
        sawFolderRow = true;
        EXPECT_EQ(row["section"], true);
        for (const char* key : {"charCount", "workMinutes", "simpleWorkMinutes", "overlapExcludedWorkMinutes"})
            EXPECT_EQ(row[key], 0) << key;
    }
    EXPECT_TRUE(sawFolderRow);

    // The same report from the revision and from the root, but for the target.
    json fromRevision = call("get_metrics", json{{"nodeId", id(v.revisionA1)}});
    EXPECT_EQ(fromRevision["targetNode"]["nodeId"], id(v.revisionA1));
    fromRevision.erase("targetNode");
    json fromManuscript = report;
    fromManuscript.erase("targetNode");
    EXPECT_EQ(fromRevision, fromManuscript);
}

// Each folder's structure row carries its own manuscripts' figures, a nested folder's
// included and a sibling folder's not, as counted from the bodies themselves.
TEST_F(KolvaAgent2McpMetricsTool, EachFolderCountsItsOwnManuscripts)
{
    // Eight dialogue lines, each an opening bracket, 48 characters and a closing bracket.
    std::string dialogue, narration;
    for (int i = 0; i < 8; ++i) {
        dialogue += "「";
        for (int j = 0; j < 24; ++j)
            dialogue += "台詞";
        dialogue += "」\n";
    }
    // Grows the narration seven characters at a time until the project's own counter reads at
    // least 1,000, so its length follows the counting rules and not the byte count.
    while (s_countManuscriptChars(s_u8ToWString(narration)) < 1000)
        narration += "地の文が続く。";
    const std::string bodyA = narration + "\n" + dialogue;
    // bodyB repeats the narration around a line of ＊ marks and carries no dialogue, as asserted
    // below.
    const std::string bodyB = narration + "\n\n＊＊＊＊\n\n" + narration;
    const KolvaManuscriptTextMetrics a = s_computeManuscriptMetrics(s_u8ToWString(bodyA), {});
    const KolvaManuscriptTextMetrics b = s_computeManuscriptMetrics(s_u8ToWString(bodyB), {});
    // These guards keep the expectations below from passing on zero figures.
    ASSERT_GT(a.dialogueCharCount, 0u);
    ASSERT_EQ(b.dialogueCharCount, 0u);

    // part holds 一 (bodyA) and the nested chapter, which holds 二 (bodyB) and 三 (bodyA); side, a
    // sibling of part, holds 四 (bodyB).
    const uint32_t part = v.appendNode(v.manuscriptsA1, K::ManuscriptsFolder, "第一部");
    write(v.appendNode(part, K::Manuscript, "一"), bodyA, 0, 0, 0);
    const uint32_t chapter = v.appendNode(part, K::ManuscriptsFolder, "第一章");
    write(v.appendNode(chapter, K::Manuscript, "二"), bodyB, 0, 0, 0);
    write(v.appendNode(chapter, K::Manuscript, "三"), bodyA, 0, 0, 0);
    const uint32_t side = v.appendNode(v.manuscriptsA1, K::ManuscriptsFolder, "外伝");
    write(v.appendNode(side, K::Manuscript, "四"), bodyB, 0, 0, 0);

    const json report = call("get_metrics", json::object());
    ASSERT_EQ(report["status"], "ok") << report.dump();
    struct Expected {
        uint32_t folder;
        uint64_t depth;
        uint64_t total, dialogue, scenes;
    };
    // part = A + B + A because chapter's two manuscripts roll into it; chapter = B + A; side = B
    // alone, and it is not counted in part.
    const Expected folders[] = {
        {part, 0, 2 * a.totalCharCount + b.totalCharCount, 2 * a.dialogueCharCount, 2 * a.sceneCount + b.sceneCount},
        {chapter, 1, a.totalCharCount + b.totalCharCount, a.dialogueCharCount, a.sceneCount + b.sceneCount},
        {side, 0, b.totalCharCount, 0, b.sceneCount},
    };
    for (const Expected& e : folders) {
        SCOPED_TRACE(v.nameOf(e.folder));
        const json* row = nullptr;
        // The pointer stays valid because report is const and outlives the loop.
        for (const json& r : report["structureAnalysis"]) {
            if (r["node"]["nodeId"] == id(e.folder))
                row = &r;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ((*row)["section"], true);
        EXPECT_EQ((*row)["depth"], e.depth);
        EXPECT_EQ((*row)["totalCharCount"], e.total);
        EXPECT_EQ((*row)["dialogueCharCount"], e.dialogue);
        // Narration is whatever is not dialogue.
        EXPECT_EQ((*row)["narrativeCharCount"], e.total - e.dialogue);
        EXPECT_EQ((*row)["sceneCount"], e.scenes);
    }
}

TEST_F(KolvaAgent2McpMetricsTool, NoHitReasonsAndRefusals)
{
    // With no current node there is nothing to measure.
    mcp->setCurrentNode(kNoNodeIndex);
    EXPECT_EQ(call("get_metrics", json::object())["noHitReason"], "メトリクス取得対象ノードが見つかりません。");
    // v.generic resolves but lies under no revision, and that case has its own reason.
    EXPECT_EQ(call("get_metrics", json{{"nodeId", id(v.generic)}})["noHitReason"],
              "メトリクス取得対象のリビジョンが見つかりません。");
    // Back on manuscript1, manuscriptA2 lies outside the current scope: the call awaits approval
    // and lists no manuscripts.
    mcp->setCurrentNode(v.manuscript1);
    const json other = call("get_metrics", json{{"nodeId", id(v.manuscriptA2)}});
    EXPECT_EQ(other["awaitingApproval"], true);
    EXPECT_EQ(other["manuscripts"], json::array());
    const json closed = call("get_metrics", json{{"nodeId", id(v.manuscriptClosed)}});
    // A work whose AI use is off asks for work_ai_permission instead.
    EXPECT_EQ(closed["requiredScope"], "work_ai_permission");
}
