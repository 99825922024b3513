// The contest tools through the dispatcher over the shared test vault on disk, and their
// date parsers under a pinned time zone (Tokyo, and New York across its DST change).
#include "agent/mcp/KolvaMcpTestAgent.h"

#include "core/KolvaGuidText.h"
#include "platform/KolvaSystemTime.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace kolva_test;
using nlohmann::json;
using K = KolvaNodeKind::Value;

namespace {

// Builds the expected tick value for a UTC wall-clock time through `s_systemTimeToFileTime`. The
// result is dereferenced without a check, so the fields must name a valid time.
int64_t utc(int year, int month, int day, int hour, int minute, int second, int ms = 0)
{
    KolvaSystemTime time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.milliseconds = ms;
    return *s_systemTimeToFileTime(time);
}

// Fixture for the contest tools. It adds a pinned Asia/Tokyo zone, a raw SQL reader over the
// vault's database, and a helper that turns a node index into its GUID text.
class McpKoboTools : public McpAgentFixture {
protected:
    void SetUp() override
    {
        McpAgentFixture::SetUp();
        // The time zone is pinned for each test, so local days and +09:00 renderings do not depend
        // on the machine's zone.
        zone = std::make_unique<KolvaScopedTimeZone>("Asia/Tokyo");
    }
    // Drops the zone first, so the pin is undone before the base fixture is torn down.
    void TearDown() override { zone.reset(); }
    // Output of the query as text, each row ending in a newline; this is why expected values such
    // as "2\n" carry one.
    std::string sql(const std::string& query) { return sqliteOut(databaseOf(v.dir.path()), query); }
    std::string id(uint32_t index) { return s_guidToString(v.idOf(index)); }

    std::unique_ptr<KolvaScopedTimeZone> zone;
};

// With only a name, the contest is appended as the last, collapsed child of the contest root. Its
// route reads back as "unpublished", its period as "notSet", and its optional fields as null, with
// no events and no entries.
TEST_F(McpKoboTools, CreateWithANameOnly)
{
    // Both the prefixed and the bare tool names are accepted; later calls use either.
    const json created = call("sorvandel.create_kobo", {{"displayName", "新人賞"}});
    ASSERT_EQ(created["status"], "ok") << created.dump();
    const uint32_t kobo = v.outline().indexOf(s_guidFromString(created["node"]["nodeId"]));
    const uint32_t root = v.fixed(KolvaFixedNodeId::KoboRoot);
    EXPECT_EQ(v.outline().getNode(root).children().back(), kobo);
    EXPECT_EQ(v.outline().getNode(kobo).kind(), static_cast<uint32_t>(K::Kobo));
    EXPECT_FALSE(v.outline().getNode(kobo).m_data.m_isExpand);

    const json detail = call("get_kobo", {{"koboNodeId", created["node"]["nodeId"]}});
    EXPECT_EQ(detail["kobo"]["entryRoute"], "unpublished");
    EXPECT_EQ(detail["kobo"]["entryPeriodStatus"], "notSet");
    EXPECT_TRUE(detail["kobo"]["postingSite"].is_null());
    EXPECT_TRUE(detail["kobo"]["requirementText"].is_null());
    EXPECT_TRUE(detail["kobo"]["requirementMinCharCount"].is_null());
    EXPECT_EQ(detail["kobo"]["eventCount"], 0);
    EXPECT_EQ(detail["entries"], json::array());
    EXPECT_EQ(call("get_kobo_events", {{"koboNodeId", created["node"]["nodeId"]}})["events"], json::array());
}

// An empty entry route is what the contest page stores as "unpublished", so the tool
// stores it the same way instead of refusing it.
TEST_F(McpKoboTools, AnEmptyEntryRouteIsStoredAsUnpublished)
{
    // The route is checked both in the stored row and through `get_kobo`.
    const json created = call("create_kobo", {{"displayName", "短編賞"}, {"entryRoute", ""}});
    ASSERT_EQ(created["status"], "ok") << created.dump();
    const GUID koboId = s_guidFromString(created["node"]["nodeId"]);
    EXPECT_EQ(sql("select entryRoute from kobos where koboNodeId = " + blobLiteral(koboId) + ";"), "unpublished\n");
    EXPECT_EQ(call("get_kobo", {{"koboNodeId", created["node"]["nodeId"]}})["kobo"]["entryRoute"], "unpublished");
}

// Both entry times are converted to UTC ticks. For example, 2026-04-01 00:00 at +09:00 is
// 2026-03-31 15:00 UTC, and 2026-06-30 23:59:59 at -05:30 is 2026-07-01 05:29:59 UTC. The
// lowercase 't' separator is accepted.
TEST_F(McpKoboTools, CreateStoresTimesLimitsUrlsAndEvents)
{
    const json created = call("create_kobo", {
        {"displayName", "長編賞"},
        {"entryStartAt", "2026-04-01T00:00:00+09:00"},
        {"entryEndAt", "2026-06-30t23:59:59-05:30"},
        {"requirementMinCharCount", 80000},
        {"requirementMaxCharCount", "120000"},
        {"requirementText", ""},
        {"koboUrl", "javascript:alert(1)"},
        {"events", {{{"eventName", "一次選考"}, {"timingText", "夏頃"}, {"rangeStartDate", "2026-07-01"},
                     {"rangeEndDate", "2026-07-01"}},
                    {{"eventName", "最終選考"}}}},
    });
    ASSERT_EQ(created["status"], "ok") << created.dump();
    const std::string kobo = created["node"]["nodeId"];
    const GUID koboId = s_guidFromString(kobo);
    // The two ticks are concatenated with '|' so one query checks both times.
    EXPECT_EQ(sql("select entryStartAt || '|' || entryEndAt from kobos where koboNodeId = " + blobLiteral(koboId) + ";"),
              std::to_string(utc(2026, 3, 31, 15, 0, 0)) + "|" + std::to_string(utc(2026, 7, 1, 5, 29, 59)) + "\n");
    // URLs are stored as given (as the contest page stores them); opening them is limited elsewhere.
    EXPECT_EQ(sql("select koboUrl || '|' || ifnull(requirementText, 'null') from kobos where koboNodeId = " +
                  blobLiteral(koboId) + ";"),
              "javascript:alert(1)|null\n");

    // Reading back renders ticks in the pinned zone. The character limit given as the string
    // "120000" returns as the number 120000, and an empty `requirementText` is stored as NULL.
    const json detail = call("get_kobo", {{"koboNodeId", kobo}});
    EXPECT_EQ(detail["kobo"]["entryStartAt"], "2026-04-01T00:00:00+09:00");
    EXPECT_EQ(detail["kobo"]["requirementMinCharCount"], 80000);
    EXPECT_EQ(detail["kobo"]["requirementMaxCharCount"], 120000);
    const json events = call("get_kobo_events", {{"koboNodeId", kobo}})["events"];
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[0]["eventName"], "一次選考");
    EXPECT_EQ(events[0]["timingText"], "夏頃");
    // An equal start and end day is that whole local day.
    EXPECT_EQ(events[0]["rangeStartAt"], "2026-07-01T00:00:00+09:00");
    EXPECT_EQ(events[0]["rangeEndAt"], "2026-07-01T23:59:59+09:00");
    EXPECT_EQ(events[0]["eventNode"]["nodeId"], events[0]["eventId"]);
    // The second event was given no dates, so its range is null and it is reported inactive.
    EXPECT_TRUE(events[1]["rangeStartAt"].is_null());
    EXPECT_EQ(events[1]["active"], false);
}

// Each invalid argument set is refused whole. No node is added to the outline, no child is added
// under the contest root, and the row counts of the nodes and kobos tables are unchanged after all
// cases.
TEST_F(McpKoboTools, RefusedCreationsLeaveNoContest)
{
    struct Case {
        const char* label;
        json arguments;
        const char* errorCode;
        const char* message;
    };
    const json startOnly = {{"eventName", "b"}, {"rangeStartDate", "2026-07-01"}};
    // Cases include a later event that is invalid while the first one is fine; it still blocks the
    // whole creation. Failures found in argument types come back as "invalid_arguments", and the
    // rest as "tool_error".
    const Case cases[] = {
        {"event with a start only, not first", {{"displayName", "x"}, {"events", {{{"eventName", "a"}}, startOnly}}},
         "tool_error", "公募イベント期間は開始日と終了日の両方を指定してください。"},
        {"site route without a site", {{"displayName", "x"}, {"entryRoute", "postingSite"}}, "tool_error",
         "投稿サイト応募では対象の投稿サイトを選択してください。"},
        {"date without time", {{"displayName", "x"}, {"entryStartAt", "2026-04-01"}}, "tool_error",
         "募集開始日時はYYYY-MM-DDTHH:MM:SS+09:00形式で指定してください。"},
        {"negative length limit", {{"displayName", "x"}, {"requirementMinCharCount", -1}}, "tool_error",
         "募集下限文字数が不正です。"},
        {"limits the wrong way round",
         {{"displayName", "x"}, {"requirementMinCharCount", 10}, {"requirementMaxCharCount", 9}}, "tool_error",
         "募集上限文字数は下限文字数以上にしてください。"},
        {"a site that is no posting site",
         {{"displayName", "x"}, {"entryRoute", "postingSite"}, {"postingSiteNodeId", "$kobo"}}, "tool_error",
         "投稿サイト設定は投稿サイトエンティティでのみ使用できます。"},
        {"unknown route", {{"displayName", "x"}, {"entryRoute", "mail"}}, "tool_error", "公募応募形式が不正です。"},
        {"period ending before it starts",
         {{"displayName", "x"}, {"entryStartAt", "2026-04-02T00:00:00+09:00"}, {"entryEndAt", "2026-04-01T00:00:00+09:00"}},
         "tool_error", "募集終了日時は募集開始日時以降にしてください。"},
        {"end before start", {{"displayName", "x"}, {"events", {{{"eventName", "a"}, {"rangeStartDate", "2026-07-02"},
                                                               {"rangeEndDate", "2026-07-01"}}}}},
         "tool_error", "公募イベント終了日は開始日以降にしてください。"},
        {"events not an array", {{"displayName", "x"}, {"events", nullptr}}, "invalid_arguments",
         "events はarrayで指定してください。"},
        {"event not an object", {{"displayName", "x"}, {"events", {1}}}, "invalid_arguments",
         "events[] はobjectで指定してください。"},
    };
    // Snapshots the database counts and the outline size once before all cases, so that any
    // partial write from any case shows up.
    const std::string before = sql("select count(*) from nodes;") + sql("select count(*) from kobos;");
    const uint32_t nodeCount = v.outline().nodeCount();
    const size_t contests = v.outline().getNode(v.fixed(KolvaFixedNodeId::KoboRoot)).children().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json arguments = c.arguments;
        // A posting-site id is set to the fixture's own contest, which is not a posting-site node,
        // so the route's kind check is what refuses it.
        if (arguments.contains("postingSiteNodeId"))
            arguments["postingSiteNodeId"] = id(v.kobo);
        const json result = call("create_kobo", arguments);
        EXPECT_EQ(result["errorCode"], c.errorCode);
        EXPECT_EQ(result["message"], c.message);
        EXPECT_EQ(v.outline().nodeCount(), nodeCount);
        EXPECT_EQ(v.outline().getNode(v.fixed(KolvaFixedNodeId::KoboRoot)).children().size(), contests);
    }
    EXPECT_EQ(sql("select count(*) from nodes;") + sql("select count(*) from kobos;"), before);
}

// The cursor is a position among the contest root's children. With 4 contests and limit 2, page
// one gives "2" as its cursor and page two gives an empty cursor. A cursor of 4, the count, yields
// an empty page; 5 is out of range and refused, as is a limit of 1001.
TEST_F(McpKoboTools, ContestsPageByRootPosition)
{
    // The fixture's contest, then three more.
    for (const char* name : {"b", "c", "d"})
        ASSERT_EQ(call("create_kobo", {{"displayName", name}})["status"], "ok");
    json page = call("get_kobos", {{"limit", 2}});
    ASSERT_EQ(page["kobos"].size(), 2u) << page.dump();
    EXPECT_EQ(page["kobos"][0]["node"]["nodeId"], id(v.kobo));
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(page["nextCursor"], "2");
    EXPECT_EQ(page["koboRoot"]["kind"], "KoboRoot");
    page = call("get_kobos", {{"limit", 2}, {"cursor", "2"}});
    EXPECT_EQ(page["kobos"].size(), 2u);
    EXPECT_EQ(page["hasMore"], false);
    EXPECT_EQ(page["nextCursor"], "");
    EXPECT_EQ(call("get_kobos", {{"cursor", "4"}})["kobos"], json::array());
    EXPECT_EQ(call("get_kobos", {{"cursor", "5"}})["message"], "公募一覧取得のcursorが不正です。");
    EXPECT_EQ(call("get_kobos", {{"limit", 1001}})["message"], "公募一覧取得のlimitが不正です。");
    // A node of another kind is reported as not found, not as a type error.
    EXPECT_EQ(call("get_kobo", {{"koboNodeId", id(v.postingSite)}})["message"], "公募が見つかりません。");
}

// `update_kobo_event_period` looks for the event only within the named contest. Another contest's
// event, an empty id, an invalid date and a reversed range are all refused, and only the matching
// event changes.
TEST_F(McpKoboTools, EventPeriodsAreFoundWithinTheirOwnContest)
{
    const json first = call("create_kobo", {{"displayName", "A"}, {"events", {{{"eventName", "発表"}}}}});
    const json second = call("create_kobo", {{"displayName", "B"}, {"events", {{{"eventName", "別の発表"}}}}});
    const std::string a = first["node"]["nodeId"];
    const std::string b = second["node"]["nodeId"];
    // Each contest was created with one event; its id is read back to aim updates at it.
    const std::string eventB = call("get_kobo_events", {{"koboNodeId", b}})["events"][0]["eventId"];
    const std::string eventA = call("get_kobo_events", {{"koboNodeId", a}})["events"][0]["eventId"];

    const auto update = [&](const std::string& kobo, const std::string& event, const char* start, const char* end) {
        return call("update_kobo_event_period",
                    {{"koboNodeId", kobo}, {"eventId", event}, {"rangeStartDate", start}, {"rangeEndDate", end}});
    };
    EXPECT_EQ(update(a, eventB, "2026-08-01", "2026-08-02")["message"], "公募イベントが見つかりません。");
    EXPECT_EQ(update(a, "", "2026-08-01", "2026-08-02")["message"], "公募イベントが見つかりません。");
    EXPECT_EQ(update(a, eventA, "2026-08-02", "2026-08-01")["message"], "公募イベント期間の終了日は開始日以降にしてください。");
    // 2026-02-29 does not exist, so it fails the date format check. 2024-02-29, used below, is a
    // leap day and passes.
    EXPECT_EQ(update(a, eventA, "2026-02-29", "2026-08-01")["message"], "公募イベント開始日はYYYY-MM-DD形式で指定してください。");
    EXPECT_EQ(update(a, "not-a-guid", "2026-08-01", "2026-08-01")["errorCode"], "tool_error");

    const json updated = update(a, eventA, "2024-02-29", "2026-08-01");
    ASSERT_EQ(updated["status"], "ok") << updated.dump();
    EXPECT_EQ(updated["event"]["eventId"], eventA);
    EXPECT_EQ(updated["event"]["eventName"], "発表");
    EXPECT_EQ(updated["event"]["rangeStartAt"], "2024-02-29T00:00:00+09:00");
    EXPECT_EQ(updated["event"]["active"], true); // its start has passed, whatever the end
    EXPECT_EQ(updated["kobo"]["node"]["nodeId"], a);
    // The other contest's event is untouched.
    EXPECT_TRUE(call("get_kobo_events", {{"koboNodeId", b}})["events"][0]["rangeStartAt"].is_null());
    // Still two events in total: updating one added no row.
    EXPECT_EQ(sql("select count(*) from kobo_events;"), "2\n");
}

// Revisions of workA and workClosed are both published and applied to the fixture's contest.
// `get_kobo` lists only workA's entry, while `entryCount` still counts both.
TEST_F(McpKoboTools, EntriesOfWorksDenyingAiAreLeftOut)
{
    KolvaOutlineState& o = v.outline();
    {
        // The publish and apply steps are committed as one bulk edit, before the tool reads the
        // contest.
        KolvaBulkPersistenceGuard bulk = v.session->beginBulk();
        const uint32_t open = o.addPublishedRevision(o.publishedRootOf(v.workA), v.revisionA1, 0);
        const uint32_t closedRevision = v.firstOfKind(v.workClosed, K::Revision);
        const uint32_t closed = o.addPublishedRevision(o.publishedRootOf(v.workClosed), closedRevision, 0);
        o.applyToKobo(v.kobo, kNoNodeIndex, closed);
        o.applyToKobo(v.kobo, kNoNodeIndex, open);
        bulk.commit();
    }
    const json detail = call("get_kobo", {{"koboNodeId", id(v.kobo)}});
    ASSERT_EQ(detail["entries"].size(), 1u) << detail.dump();
    EXPECT_EQ(detail["entries"][0]["revision"]["nodeId"], id(v.revisionA1));
    EXPECT_TRUE(detail["entries"][0]["postingSite"].is_null());
    EXPECT_EQ(detail["entries"][0]["postingSiteDisplayName"], "未公表");
    EXPECT_EQ(detail["entries"][0]["entryStatus"], "notApplied");
    // The contest's totals stay as the overview counts them.
    EXPECT_EQ(detail["kobo"]["entryCount"], 2);
}

// `s_parseMcpDateTime` accepts only YYYY-MM-DDTHH:MM:SS with a ±HH:MM offset. It refuses dates
// that do not exist, out-of-range hours, minutes and offsets, 'Z', a space separator, a full-width
// digit, trailing text, and anything before 1601 UTC, throwing `std::runtime_error` instead of
// rolling values over.
TEST(KolvaAgent2McpKoboDates, DateTimesAreCheckedNotRolled)
{
    const char* m = "bad";
    struct Case {
        const char* text;
        int64_t expected; // 0 = refused
    };
    // Worked case: 2026-04-01 00:00 at -05:30 adds 5 h 30 min, giving 2026-04-01 05:30 UTC.
    const Case cases[] = {
        {"2026-04-01T00:00:00+09:00", utc(2026, 3, 31, 15, 0, 0)},
        {"2026-04-01t00:00:00-05:30", utc(2026, 4, 1, 5, 30, 0)},
        {"2024-02-29T12:00:00+00:00", utc(2024, 2, 29, 12, 0, 0)},
        {"2026-02-29T12:00:00+00:00", 0},
        {"1600-12-31T23:59:59+00:00", 0},
        {"1601-01-01T00:00:00+09:00", 0}, // before the epoch of the ticks once the offset is removed
        {"2026-04-31T00:00:00+09:00", 0},
        {"2026-04-01T24:00:00+09:00", 0},
        {"2026-04-01T00:60:00+09:00", 0},
        {"2026-04-01T00:00:00+24:00", 0},
        {"2026-04-01T00:00:00Z", 0},
        {"2026-04-01 00:00:00+09:00", 0},
        {"２026-04-01T00:00:00+09:00", 0},
        {"2026-04-01T00:00:00+09:00 ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected == 0) {
            EXPECT_THROW(s_parseMcpDateTime(c.text, m), std::runtime_error);
            continue;
        }
        EXPECT_EQ(s_parseMcpDateTime(c.text, m), c.expected);
    }
    // Leap rules: 2024 is divisible by 4, 1900 by 100 but not 400, and 2000 by 400. A month of 13
    // gives 0.
    EXPECT_EQ(s_daysInMonth(2024, 2), 29);
    EXPECT_EQ(s_daysInMonth(1900, 2), 28);
    EXPECT_EQ(s_daysInMonth(2000, 2), 29);
    EXPECT_EQ(s_daysInMonth(2026, 13), 0);
}

// `s_parseMcpDate` maps a YYYY-MM-DD day to the first or last millisecond of that local day in the
// current zone. In Tokyo, 2026-07-01 spans 2026-06-30 15:00 to 2026-07-01 14:59:59.999 UTC.
TEST(KolvaAgent2McpKoboDates, DaysAreLocalDaysOfTheZone)
{
    struct Case {
        const char* zone;
        const char* text;
        bool endOfDay;
        int64_t expected; // 0 = refused
    };
    // On 2026-03-08 in New York the day starts at UTC-5 (05:00 UTC) and ends at UTC-4
    // (03:59:59.999 the next day UTC), so it is 23 hours long. On 2026-11-01 it ends back at UTC-5
    // (04:59:59.999 UTC).
    const Case cases[] = {
        {"Asia/Tokyo", "2026-07-01", false, utc(2026, 6, 30, 15, 0, 0)},
        {"Asia/Tokyo", "2026-07-01", true, utc(2026, 7, 1, 14, 59, 59, 999)},
        {"Asia/Tokyo", "2024-02-29", false, utc(2024, 2, 28, 15, 0, 0)},
        {"Asia/Tokyo", "2026-02-29", false, 0},
        {"Asia/Tokyo", "1600-01-01", false, 0},
        {"Asia/Tokyo", "2026-7-01", false, 0},
        {"Asia/Tokyo", "2026/07/01", false, 0},
        // New York changes to summer time on 2026-03-08: the day starts in EST, ends in EDT.
        {"America/New_York", "2026-03-08", false, utc(2026, 3, 8, 5, 0, 0)},
        {"America/New_York", "2026-03-08", true, utc(2026, 3, 9, 3, 59, 59, 999)},
        {"America/New_York", "2026-11-01", true, utc(2026, 11, 2, 4, 59, 59, 999)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // The zone is pinned only for this case's scope, so cases in different zones do not affect
        // each other.
        KolvaScopedTimeZone zone(c.zone);
        if (c.expected == 0) {
            EXPECT_THROW(s_parseMcpDate(c.text, c.endOfDay, "bad"), std::runtime_error);
            continue;
        }
        EXPECT_EQ(s_parseMcpDate(c.text, c.endOfDay, "bad"), c.expected);
    }
}

} // namespace
