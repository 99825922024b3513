// The agent tools' value formatters: local times under more than one time zone, optional
// values, and the literal escapes agents send.
#include "agent/core/KolvaAgent2Formatters.h"

#include "core/KolvaGuidText.h"
#include "platform/KolvaTime.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <ctime>

using nlohmann::json;

namespace {

// Turns Unix seconds into the file-time ticks that s_fileTimeToIsoLocal takes (10,000,000 ticks
// per second, judging by the +9999999 case below).
int64_t s_fileTimeOf(int64_t unixSeconds)
{
    return s_fileTimeFromUnixSeconds(unixSeconds);
}

TEST(KolvaAgent2FormattersTest, FileTimeIsLocalTimeWithTheZoneOffset)
{
    // zone is a POSIX TZ string. For example, with JST-9, 1768446245 (03:04:05 UTC) plus nine
    // hours gives 12:04:05+09:00.
    struct Case {
        const char* zone;
        int64_t unixSeconds;
        const char* expected;
    };
    // 2026-01-15 03:04:05 UTC and 2026-07-15 23:59:59 UTC.
    const Case cases[] = {
        {"JST-9", 1768446245, "2026-01-15T12:04:05+09:00"},
        {"JST-9", 1784159999, "2026-07-16T08:59:59+09:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1768446245, "2026-01-14T22:04:05-05:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1784159999, "2026-07-15T19:59:59-04:00"},
        {"IST-5:30", 1768446245, "2026-01-15T08:34:05+05:30"},
        {"NST3:30", 1768446245, "2026-01-14T23:34:05-03:30"},
        {"UTC0", 1768446245, "2026-01-15T03:04:05+00:00"},
    };
    for (const Case& c : cases) {
        KolvaScopedTimeZone zone(c.zone);
        EXPECT_EQ(s_fileTimeToIsoLocal(s_fileTimeOf(c.unixSeconds)), json(c.expected)) << c.zone;
        // Sub-second ticks are dropped, never rounded up into the next second.
        EXPECT_EQ(s_fileTimeToIsoLocal(s_fileTimeOf(c.unixSeconds) + 9999999), json(c.expected)) << c.zone;
    }
    KolvaScopedTimeZone zone("JST-9");
    // Zero and negative file times produce JSON null instead of a time.
    EXPECT_TRUE(s_fileTimeToIsoLocal(0).is_null());
    EXPECT_TRUE(s_fileTimeToIsoLocal(-1).is_null());
    // The first tick of 1601 is a real time too.
    EXPECT_EQ(s_fileTimeToIsoLocal(1), json("1601-01-01T09:00:00+09:00"));
}

TEST(KolvaAgent2FormattersTest, UnescapeTurnsLiteralEscapesIntoCharacters)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a\\nb", "a\nb"},
        {"\\r\\n", "\n"},
        {"x\\r\\ny", "x\ny"},
        {"a\\tb", "a\tb"},
        {"tail\\", "tail\\"},
        {"\\\\n", "\\\n"},
        {"\\r", "\\r"},
        {"\\rx", "\\rx"},
        {"\\q", "\\q"},
        {"改行\\nです", "改行\nです"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_unescapeAgentText(c.in), c.out) << c.in;
}

TEST(KolvaAgent2FormattersTest, OptionalValuesAndIdentifiers)
{
    const GUID id = s_guidFromString("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
    // The GUID text comes out lower-case, with no braces.
    EXPECT_EQ(s_guidToU8String(id), "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");
    EXPECT_EQ(s_optionalUuidToJson(id), json("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"));
    EXPECT_TRUE(s_optionalUuidToJson(std::nullopt).is_null());
    // 0.5 stays a JSON float and dumps as "0.5".
    EXPECT_TRUE(s_optionalDoubleToJson(0.5).is_number_float());
    EXPECT_EQ(s_optionalDoubleToJson(0.5).dump(), "0.5");
    EXPECT_TRUE(s_optionalDoubleToJson(std::nullopt).is_null());
    // Only "user_explicit" is renamed, to "user"; the other values pass through unchanged.
    EXPECT_EQ(s_memorySourceToJson("user_explicit"), "user");
    EXPECT_EQ(s_memorySourceToJson("agent_inferred"), "agent_inferred");
    EXPECT_EQ(s_memorySourceToJson("user"), "user");
}

} // namespace
