// Operations whose commit fails, over a real vault: a trigger makes the vault refuse the rows
// of the nodes the operations write. Each leaves
// the outline in memory slot for slot as it was, both databases as the sqlite3 tool dumped
// them, and after a close and reopen the same vault and the same tree by identifier; the
// metrics revision and the expand flags included. (The importers and the merge fail the same
// way in the import atomicity table.)
#include "io/posting/KolvaKoboPageHandler.h"
#include "io/posting/KolvaRecordingPostingHost.h"
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "store/KolvaPostingTestFixture.h"
#include "store/KolvaSessionStateText.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kolva_test;

class KolvaWorkspaceSessionRollbackTest;

struct RollbackCase {
    const char* name;
    // Runs the operation, whose commit the vault refuses; returns what the caller was told
    // of the failure ("" when nothing failed).
    std::string (*run)(KolvaWorkspaceSessionRollbackTest& t);
};

void PrintTo(const RollbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class KolvaWorkspaceSessionRollbackTest : public KolvaPostingFixture,
                                          public ::testing::WithParamInterface<RollbackCase> {
public:
    using KolvaPostingFixture::id;
    using KolvaPostingFixture::m_kobo;
    using KolvaPostingFixture::m_session;
    using KolvaPostingFixture::m_work;
    using KolvaPostingFixture::outline;
    using KolvaPostingFixture::session;

    void SetUp() override
    {
        KolvaPostingFixture::SetUp();
        KolvaOutlineState& o = outline();
        m_hero = append(m_work.ledgerRoot, K::LedgerEntity, "主人公");
        m_rival = append(m_work.ledgerRoot, K::LedgerEntity, "好敵手");
        m_alias = session().createGraphAlias(m_hero, m_work.graphRoot, 0);
        const uint32_t generic = o.genericRootNode().m_data.m_index;
        m_folder = append(generic, K::Generic, "資料");
        m_note = append(m_folder, K::Generic, "メモ");
        session().saveDocument(id(m_note), "覚え書き", 4);
        m_other = append(generic, K::Generic, "別置き");
        for (const uint32_t revision : {m_work.revision, m_revision2})
            o.applyToKobo(m_kobo, kNoNodeIndex, publish(revision));
        session().setExpanded(m_work.ledgerRoot, false);
        commit();
        std::vector<GUID> ids;
        for (uint32_t* index : mine())
            ids.push_back(id(*index));

        // From here the vault refuses every row of the nodes the operations write (as a full
        // disk or a damaged page would refuse); a reopen makes the steady state the
        // comparisons start from.
        m_session.reset();
        const char* const names = "('資料', '別置き', '主人公', 'ゴミ箱', '汎用アウトライン')";
        vault(std::string("create trigger test_refuse_insert before insert on nodes when new.displayName in ") + names +
              " begin select raise(abort, 'node rows refused'); end;"
              "create trigger test_refuse_update before update on nodes when new.displayName in " + names +
              " begin select raise(abort, 'node rows refused'); end;");
        open();
        auto it = ids.begin();
        for (uint32_t* index : mine())
            *index = outline().indexOf(*it++);
    }

    uint32_t append(uint32_t parent, uint32_t kind, const std::string& name)
    {
        return session().appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
    }
    std::vector<uint32_t*> mine() { return {&m_hero, &m_rival, &m_alias, &m_folder, &m_note, &m_other}; }

    uint32_t m_hero = 0, m_rival = 0, m_alias = 0, m_folder = 0, m_note = 0, m_other = 0;
};

std::string s_failure(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what()[0] ? e.what() : "(empty message)";
    }
    return "";
}

const RollbackCase kCases[] = {
    // The graph-alias dialog in replace mode: its bulk points the alias at another entry.
    {"GraphAliasReplace",
     [](KolvaWorkspaceSessionRollbackTest& t) {
         return s_failure([&] {
             KolvaBulkPersistenceGuard bulk = t.session().beginBulk();
             t.session().changeGraphAliasTarget(t.m_alias, t.m_rival);
             bulk.commit();
         });
     }},
    // The same with a new entry made in the dialog: appended, its ledger opened, then chosen.
    {"GraphAliasReplaceWithNewEntry",
     [](KolvaWorkspaceSessionRollbackTest& t) {
         return s_failure([&] {
             KolvaBulkPersistenceGuard bulk = t.session().beginBulk();
             const uint32_t made = t.append(t.m_work.ledgerRoot, K::LedgerEntity, "新顔");
             t.session().setExpanded(t.m_work.ledgerRoot, true);
             t.session().changeGraphAliasTarget(t.m_alias, made);
             bulk.commit();
         });
     }},
    // The contest page's reset: new conditions and every entry to the trash, in one bulk.
    {"ContestReset",
     [](KolvaWorkspaceSessionRollbackTest& t) {
         KolvaRecordingPostingHost host(t.m_session.get());
         KolvaKoboPageHandler handler(host);
         const nlohmann::json reset = {
             {"type", "kobo:save-settings-reset-entries"}, {"koboNodeId", s_guidToString(t.id(t.m_kobo))},
             {"entryRoute", "unpublished"}, {"postingSiteNodeId", ""}, {"entryStartAt", "0"}, {"entryEndAt", "0"},
             {"koboUrl", "https://example.com/reset"}, {"announcementUrl", ""}, {"requirementMinCharCount", nullptr},
             {"requirementMaxCharCount", nullptr}, {"requirementText", nullptr}};
         handler.handleMessage(reset.dump());
         return host.types() == std::vector<std::string>{"kobo:error"} ? host.lastMessage() : std::string();
     }},
    {"Duplicate",
     [](KolvaWorkspaceSessionRollbackTest& t) {
         return s_failure([&] { t.session().duplicateNode(t.m_folder, KolvaOutlineCloneOptions{}, nullptr); });
     }},
    {"Move", [](KolvaWorkspaceSessionRollbackTest& t) {
         return s_failure([&] { t.session().moveNode(t.m_note, t.m_other, 0); });
     }},
    {"MoveToTrash", [](KolvaWorkspaceSessionRollbackTest& t) {
         return s_failure([&] { t.session().moveToTrash(t.m_folder); });
     }},
    {"Convert",
     [](KolvaWorkspaceSessionRollbackTest& t) {
         const std::vector<uint32_t> kinds = t.outline().conversionTargetKinds(t.m_folder);
         if (kinds.empty())
             return std::string();
         return s_failure([&] { t.session().convertKind(t.m_folder, kinds.front()); });
     }},
};

TEST_P(KolvaWorkspaceSessionRollbackTest, AFailedCommitLeavesMemoryBothDatabasesAndTheReopenedVaultAsTheyWere)
{
    const std::string memoryBefore = s_outlineMemoryText(outline());
    const std::string byIdBefore = s_outlineByIdText(outline());
    const std::string databasesBefore = s_databasesText(m_dir.path());
    const std::string vaultBefore = vaultDump(m_dir.path());
    const std::string rowsBefore = s_settingsAndExpandFlags(m_dir.path());

    const std::string failure = GetParam().run(*this);
    EXPECT_NE(failure, "") << "the operation did not fail";
    EXPECT_EQ(session().bulkDepth(), 0u);
    EXPECT_EQ(s_outlineMemoryText(outline()), memoryBefore);
    EXPECT_EQ(s_databasesText(m_dir.path()), databasesBefore);

    reopen();
    EXPECT_EQ(s_settingsAndExpandFlags(m_dir.path()), rowsBefore) << "after a close and reopen";
    EXPECT_EQ(vaultDump(m_dir.path()), vaultBefore) << "after a close and reopen";
    EXPECT_EQ(s_outlineByIdText(outline()), byIdBefore) << "after a close and reopen";
}

INSTANTIATE_TEST_SUITE_P(Operations, KolvaWorkspaceSessionRollbackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RollbackCase>& info) { return info.param.name; });

} // namespace
