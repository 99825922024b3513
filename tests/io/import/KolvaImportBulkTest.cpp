// The import bulk over a real vault folder: a failed import leaves the vault file as the
// sqlite3 tool saw it before and the outline without the import, also once a later edit
// committed and the vault was reopened; replaced documents come back with their counts.
#include "io/import/KolvaImportBulk.h"

#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaTestTempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace kolva_test;

namespace {

using K = KolvaNodeKind::Value;

std::vector<std::string> s_childNames(KolvaOutlineState& outline, uint32_t parent)
{
    std::vector<std::string> names;
    const KolvaOutlineNode node = outline.getNode(parent);
    for (const uint32_t child : node.children())
        names.push_back(outline.getNode(child).name());
    return names;
}

class KolvaImportBulkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_session = openSession(m_dir.path());
        m_generic = outline().genericRootNode().m_data.m_index;
        m_existing = append(m_generic, K::Generic, "既存");
        session().saveDocument(guidOf(m_existing), "古い本文", 4);
        m_existingDocument = session().loadDocument(m_existing);
    }

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    GUID guidOf(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session().appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    void reopen()
    {
        m_session.reset();
        m_session = openSession(m_dir.path());
        m_generic = outline().genericRootNode().m_data.m_index;
        m_existing = outline().getNode(m_generic).children().at(0);
    }
    // What an import and a merge do at once: a new root with a document below it, and an
    // existing node's body replaced.
    void importInto(KolvaImportBulk& bulk)
    {
        const uint32_t root = bulk.appendImportRoot();
        const uint32_t child = append(root, K::Generic, "話");
        session().saveImportedDocument(guidOf(child), "本文です", 4, 1, 2, 0, 0);
        session().saveDocument(guidOf(m_existing), "新しい本文です", 6);
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    uint32_t m_generic = kNoNodeIndex;
    uint32_t m_existing = kNoNodeIndex;
    KolvaDocument m_existingDocument;
};

struct FailureCase {
    const char* name;
    // Runs inside the import after its work; makes the import fail.
    void (*fail)(KolvaWorkspaceSession&);
    // The message the caller must see.
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const FailureCase kFailureCases[] = {
    {"ImportThrows", [](KolvaWorkspaceSession&) { throw std::runtime_error("三つ目のファイルが壊れています。"); },
     "三つ目のファイルが壊れています。"},
    // An inner scope that rolled back dooms the bulk: its commit throws.
    {"InnerScopeRolledBack", [](KolvaWorkspaceSession& s) { KolvaBulkPersistenceGuard inner = s.beginBulk(); },
     "bulk persistence has been rolled back."},
};

class KolvaImportBulkFailureTest : public KolvaImportBulkTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KolvaImportBulkFailureTest, LeavesVaultAndOutlineAsBefore)
{
    const std::string before = vaultDump(m_dir.path());
    try {
        KolvaImportBulk bulk(session());
        importInto(bulk);
        GetParam().fail(session());
        bulk.commit();
        ADD_FAILURE() << "the import did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_EQ(session().bulkDepth(), 0u);
    EXPECT_EQ(vaultDump(m_dir.path()), before);
    EXPECT_EQ(s_childNames(outline(), m_generic), std::vector<std::string>{"既存"});
    EXPECT_TRUE(outline().trashNode().children().empty());
    EXPECT_EQ(outline().nodeMetrics(m_existing).ownCharCount, 4u);
    EXPECT_EQ(outline().nodeMetrics(m_generic).subtreeCharCount, 4u);
    const KolvaDocument restored = session().loadDocument(m_existing);
    EXPECT_EQ(restored.body, "古い本文");
    EXPECT_EQ(restored.updatedAt, m_existingDocument.updatedAt);

    // A later edit commits the outline's dirty rows: none of them may bring the import back.
    append(m_generic, K::Generic, "後の編集");
    reopen();
    EXPECT_EQ(s_childNames(outline(), m_generic), (std::vector<std::string>{"既存", "後の編集"}));
    EXPECT_TRUE(outline().trashNode().children().empty());
    EXPECT_EQ(session().loadDocument(m_existing).body, "古い本文");
    EXPECT_EQ(outline().nodeMetrics(m_generic).subtreeCharCount, 4u);
    EXPECT_EQ(sqliteOut(databaseOf(m_dir.path()),
                        "SELECT count(*) FROM nodes WHERE displayName LIKE '%にインポート' OR displayName = '話';"),
              "0\n");
}

INSTANTIATE_TEST_SUITE_P(Failures, KolvaImportBulkFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(KolvaImportBulkTest, ACommittedImportStays)
{
    {
        KolvaImportBulk bulk(session());
        importInto(bulk);
        bulk.commit();
    }
    reopen();
    EXPECT_EQ(session().loadDocument(m_existing).body, "新しい本文です");
    const uint32_t root = outline().getNode(m_generic).children().at(1);
    EXPECT_THAT(outline().getNode(root).name(),
                ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] にインポート"));
    EXPECT_EQ(s_childNames(outline(), root), std::vector<std::string>{"話"});
}

TEST(KolvaImportBulkNameTest, ImportRootNameIsTheLocalTimeInFixedWidths)
{
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 5;
    time.tm_hour = 9;
    time.tm_min = 3;
    time.tm_sec = 7;
    EXPECT_EQ(KolvaImportBulk::importRootName(time), "2024-01-05 09:03:07 にインポート");
}

} // namespace
