#include "model/outline/KolvaNameNumber.h"

#include "model/outline/KolvaOutlineState.h"

#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaOutlineEditTestSupport.h"

#include <gtest/gtest.h>

namespace {

using K = KolvaNodeKind::Value;
constexpr uint32_t kWorksRoot = 4;
constexpr uint32_t kGenericRoot = 7;

class KolvaNameNumberTest : public KolvaOutlineEditFixture<KolvaFailingPersistence> {
protected:
    uint32_t add(uint32_t parent, uint32_t kind, const std::string& name) { return insert(parent, kind, name); }
    // The manuscripts root of a new work's first revision.
    uint32_t manuscriptsRoot()
    {
        const uint32_t works = add(kWorksRoot, K::Works, "物語");
        for (uint32_t i = works; i < m_state->nodeCount(); ++i)
            if (m_state->getNode(i).kind() == K::ManuscriptsRoot)
                return i;
        ADD_FAILURE() << "no manuscripts root";
        return kNoNodeIndex;
    }
    uint32_t end(uint32_t parent) const { return static_cast<uint32_t>(m_state->getNode(parent).children().size()); }
};

} // namespace

TEST(KolvaNameNumber, FindsTheFirstRunThatFitsAndReplacesItInItsForm)
{
    const struct {
        const char* name;
        const char* next;  // the name with value + 1, or "" when there is no number
    } cases[] = {
        {"第12話", "第13話"},
        {"07_決戦", "08_決戦"},
        {"第０９話", "第１０話"},
        {"第９話", "第１０話"},
        {"99", "100"},
        {"a1b2", "a2b2"},
        {"章0", "章1"},
        {"プロローグ", ""},
        {"", ""},
        // A lone lead byte of a full-width digit is no digit.
        {"\xEF\xBC", ""},
        // 20 nines overflow: the run is given up and the scan moves on by one byte.
        {"x99999999999999999999y", "x910000000000000000000y"},
        // Mixed forms are two runs; the first found wins.
        {"1２", "2２"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<KolvaNameNumber> n = s_findNameNumber(c.name);
        ASSERT_EQ(n.has_value(), *c.next != '\0');
        if (n) {
            EXPECT_EQ(s_replaceNameNumber(c.name, *n, n->value + 1), c.next);
        }
    }
    const std::optional<KolvaNameNumber> max = s_findNameNumber("第18446744073709551615話");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->value, UINT64_MAX);
    EXPECT_EQ(max->begin, 3u);
    EXPECT_EQ(max->digits, 20u);
}

TEST_F(KolvaNameNumberTest, NewManuscriptCountsOnFromTheNearestNumberedOneBeforeIt)
{
    const uint32_t root = manuscriptsRoot();
    const uint32_t folder = add(root, K::ManuscriptsFolder, "第一部");
    add(folder, K::Manuscript, "第01話");
    add(folder, K::Manuscript, "第2話");
    add(folder, K::ManuscriptsFolder, "第9話の資料");
    add(folder, K::Manuscript, "プロローグ");
    add(folder, K::Manuscript, "第12話");
    EXPECT_EQ(s_newManuscriptName(m_state.get(), folder, end(folder)), "第13話");
    // Only children before the position count: later higher numbers are ignored.
    EXPECT_EQ(s_newManuscriptName(m_state.get(), folder, 1), "第02話");
    // The unnumbered manuscript and the folder are skipped.
    EXPECT_EQ(s_newManuscriptName(m_state.get(), folder, 4), "第3話");
    // A position past the end looks at all children.
    EXPECT_EQ(s_newManuscriptName(m_state.get(), folder, 99), "第13話");

    const uint32_t top = add(root, K::Manuscript, "第18446744073709551615話");
    EXPECT_EQ(s_newManuscriptName(m_state.get(), root, end(root)), m_state->getNode(top).name());
}

TEST_F(KolvaNameNumberTest, WithoutANumberedManuscriptTheRootsCountDecides)
{
    const uint32_t root = manuscriptsRoot();
    for (int i = 0; i < 5; ++i)
        add(root, K::Manuscript, "無題");
    const uint32_t empty = add(root, K::ManuscriptsFolder, "空");
    EXPECT_EQ(s_newManuscriptName(m_state.get(), empty, 0), "第6話");
    EXPECT_EQ(s_newManuscriptName(m_state.get(), kGenericRoot, 0), "第1話");
    EXPECT_EQ(s_newManuscriptName(nullptr, root, 0), "第1話");
    EXPECT_EQ(s_newManuscriptName(m_state.get(), kNoNodeIndex, 0), "第1話");
}
