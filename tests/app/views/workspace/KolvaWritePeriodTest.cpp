#include "views/workspace/KolvaWritePeriod.h"

#include "KolvaWorkspaceTestSupport.h"

#include "platform/KolvaSystemTime.h"
#include "platform/KolvaTime.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;

class KolvaWritePeriodTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        const KolvaTestWork work = addWork();
        manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
        commit();
        manuscriptId = outline().getNode(manuscript).m_data.m_nodeId;
    }

    uint32_t manuscript = 0;
    GUID manuscriptId{};
};

} // namespace

// Each stamp is committed by itself: another reader of the database sees it at once,
// with the session still open and no other bulk run since.
TEST_F(KolvaWritePeriodTest, AStampIsCommittedAtOnce)
{
    s_editWriteTime(session(), manuscriptId, 0, 0, std::nullopt);
    EXPECT_EQ(session().bulkDepth(), 0u);
    const std::string begin = query("select writeBeginAt from documents where writeBeginAt is not null;");
    ASSERT_FALSE(begin.empty());
    EXPECT_NEAR(static_cast<double>(std::stoll(begin)), static_cast<double>(s_fileTimeNow()),
                60.0 * kFileTimeTicksPerSecond);
    EXPECT_EQ(query("select count(*) from documents where writeEndAt is not null;"), "0");

    s_editWriteTime(session(), manuscriptId, 1, 1, std::string("2026-04-30T12:34:56.789Z"));
    EXPECT_EQ(query("select writeEndAt from documents where writeEndAt is not null;"),
              std::to_string(*s_systemTimeToFileTime({2026, 4, 0, 30, 12, 34, 56, 0})));
    // The other end stays as it was.
    EXPECT_EQ(query("select writeBeginAt from documents where writeBeginAt is not null;"), begin);
}

// A bad value is refused with its text and nothing already stored changes; a calendar
// field out of range is never rolled into another date.
TEST_F(KolvaWritePeriodTest, BadManualValuesAreRefusedAndStoreNothing)
{
    s_editWriteTime(session(), manuscriptId, 0, 1, std::string("2026-01-02T03:04:05Z"));
    const std::string before = query("select writeBeginAt || '|' || coalesce(writeEndAt, '') from documents;");

    struct Case {
        uint32_t field;
        uint32_t mode;
        std::optional<std::string> value;
        const char* error;
    };
    const Case cases[] = {
        {1, 1, std::string("2026-05-01"), "invalid datetime."},
        {1, 1, std::string("2026-13-01T00:00:00Z"), "invalid datetime."},
        {1, 1, std::string("2026-04-31T00:00:00Z"), "invalid datetime."},
        {1, 1, std::string("2026-04-30T24:00:00Z"), "invalid datetime."},
        {1, 1, std::string("2026-02-29T00:00:00Z"), "invalid datetime."},
        {1, 1, std::nullopt, "manual datetime is missing."},
        {1, 2, std::nullopt, "unknown write-time mode."},
        {2, 0, std::nullopt, "unknown write-time field."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        try {
            s_editWriteTime(session(), manuscriptId, c.field, c.mode, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(query("select writeBeginAt || '|' || coalesce(writeEndAt, '') from documents;"), before);
    EXPECT_EQ(session().bulkDepth(), 0u);
}
