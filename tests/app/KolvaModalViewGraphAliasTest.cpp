// The graph-alias target dialog on the real page: malformed trees refused with the vault
// unchanged, ledger nodes created on the page landing with the link node in one bulk, a
// failure that leaves nothing behind (a replace whose commit fails included), and the
// input-method rule of the inline editor.
#include "KolvaModalKindTestSupport.h"
#include "store/KolvaSessionStateText.h"

namespace {

// Fixture for the graph-alias dialog tests: a work whose ledger holds one entity, and a universe
// whose own ledger holds another, linked into the work. Every test reads the four indices below,
// and the tree helper mirrors this exact layout.
class KolvaModalViewGraphAliasTest : public KolvaModalKindTest {
protected:
    void SetUp() override
    {
        KolvaModalKindTest::SetUp();
        work = makeWork("作品");
        hero = insert(work.ledger, K::LedgerEntity, "主人公");
        universe = makeUniverse("世界");
        universeLedger = outline().ledgerRootOfUniverse(universe);
        king = insert(universeLedger, K::LedgerEntity, "王");
        // The link node under the work's linked root points at the universe. The tree below
        // mirrors this by adding a read-only group for that universe's ledger beside the work's
        // own ledger.
        insert(work.linkedRoot, K::LinkedUniverse, "リンク（世界）", universe);
    }

    // The tree the native side sends, with the page's additions under the work ledger.
    nlohmann::json tree(nlohmann::json workLedgerExtra = nlohmann::json::array())
    {
        // Existing nodes carry a ref of the form "n:<index>" and an existingIndex equal to that
        // same index. The work ledger root starts with hero as its only child.
        nlohmann::json ledger = {{"ref", "n:" + std::to_string(work.ledger)}, {"existingIndex", work.ledger},
                                 {"kind", "root"}, {"name", "台帳"},
                                 {"children", {{{"ref", "n:" + std::to_string(hero)}, {"existingIndex", hero},
                                                {"kind", "entity"}, {"name", "主人公"}, {"children", nlohmann::json::array()}}}}};
        // Extras are appended after hero, so hero always stays at children[0]. The malformed cases
        // below rely on that position when they edit hero.
        for (auto& extra : workLedgerExtra)
            ledger["children"].push_back(extra);
        // The universe ledger root and king are both flagged readOnly. A new node placed under
        // either of them is what the "read-only parent" case forges.
        nlohmann::json uni = {{"ref", "n:" + std::to_string(universeLedger)}, {"existingIndex", universeLedger},
                              {"kind", "root"}, {"name", "台帳"}, {"readOnly", true},
                              {"children", {{{"ref", "n:" + std::to_string(king)}, {"existingIndex", king},
                                             {"kind", "entity"}, {"name", "王"}, {"readOnly", true},
                                             {"children", nlohmann::json::array()}}}}};
        // Layout: children[0] is the universe-ledgers group, whose universe group holds the
        // universe ledger root, which holds king. children[1] is the work-ledger group, which
        // holds the work ledger root, which holds hero. For example,
        // ["children"][1]["children"][0]["children"][0] is hero.
        return {{"ref", "group:ledger-root"}, {"kind", "group"}, {"name", "台帳"},
                {"children",
                 {{{"ref", "group:universe-ledgers"}, {"kind", "group"}, {"name", "ユニバース台帳"}, {"readOnly", true},
                   {"children", {{{"ref", "group:universe:" + std::to_string(universe)}, {"kind", "group"},
                                  {"name", "世界"}, {"readOnly", true}, {"children", {uni}}}}}},
                  {{"ref", "group:work-ledger"}, {"kind", "group"}, {"name", "作品内台帳"}, {"children", {ledger}}}}}};
    }

    // New nodes have no existingIndex. The tests give them refs such as "tmp-1", which the
    // selection and children can then name.
    static nlohmann::json newNode(const std::string& ref, const std::string& kind, const std::string& name,
                                  nlohmann::json children = nlohmann::json::array())
    {
        return {{"ref", ref}, {"kind", kind}, {"name", name}, {"children", children}};
    }

    // Posts the submit message the page would send, carrying whatever tree is given. An empty
    // aliasName is the default; the second test shows that it then takes the entity's name.
    void submit(const std::string& selectedRef, const nlohmann::json& root, const std::string& aliasName = "")
    {
        sendFromPage({{"type", "modal:choose-graph-alias-target:submit"},
                      {"payload", {{"selectedRef", selectedRef}, {"aliasName", aliasName}, {"root", root}}}});
    }

    // Filled by SetUp; zero until then.
    Work work{};
    uint32_t hero = 0, universe = 0, universeLedger = 0, king = 0;
};

TEST_F(KolvaModalViewGraphAliasTest, MalformedTreesAreRefusedAndChangeNothing)
{
    // Opens the dialog for the work's graph at insert position 0. KOLVA_NO_NODE as the last
    // argument means no existing alias is replaced, unlike the replace test below.
    app->showChooseGraphAliasTargetModal(work.setting, work.graph, 0, notify->handle(), KOLVA_NO_NODE);
    ASSERT_TRUE(waitShown());
    // The page shows the universe's ledger read-only and selects the work's entity.
    EXPECT_EQ(text("document.querySelector('.ledger-row.selected .ledger-name span').textContent"), "主人公");

    // A new node reusing hero's ref. The same ref therefore appears twice under the work ledger.
    nlohmann::json duplicated = tree({newNode("n:" + std::to_string(hero), "entity", "複製")});
    nlohmann::json mismatch = tree();
    // Changes hero's kind to "category" while its existingIndex still names an entity.
    mismatch["children"][1]["children"][0]["children"][0]["kind"] = "category";
    nlohmann::json groupWithIndex = tree();
    // Gives the work-ledger group an existingIndex, which a group must not carry.
    groupWithIndex["children"][1]["existingIndex"] = work.ledger;
    nlohmann::json underReadOnly = tree();
    // Pushes a new node under the universe ledger root, which is read-only.
    underReadOnly["children"][0]["children"][0]["children"][0]["children"].push_back(newNode("tmp-1", "entity", "侵入"));
    nlohmann::json foreign = tree();
    // Points hero's existingIndex at the works node, which lies outside every ledger.
    foreign["children"][1]["children"][0]["children"][0]["existingIndex"] = work.works;
    const struct {
        const char* what;
        nlohmann::json root;
        std::string selected;
        const char* refusal;
    } cases[] = {
        {"duplicated ref", duplicated, "n:" + std::to_string(hero), "duplicated ledger node ref."},
        {"kind mismatch", mismatch, "n:" + std::to_string(king), "ledger node kind mismatch."},
        {"group with existingIndex", groupWithIndex, "n:" + std::to_string(hero), "invalid ledger group payload."},
        {"new node under read-only parent", underReadOnly, "tmp-1", "invalid new ledger node parent."},
        {"index outside the ledgers", foreign, "n:" + std::to_string(hero), "invalid existing ledger node index."},
        {"selection not an entity", tree(), "n:" + std::to_string(work.ledger), "原本を選択してください。"},
    };
    // Counts are taken once before the loop. Every refusal must leave both the memory outline and
    // the vault table at these values.
    const uint32_t nodesBefore = outline().nodeCount();
    const std::string rowsBefore = sqlite("select count(*) from nodes");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the error line so that waitError matches this case's refusal, not the one left by
        // the previous case.
        js("document.getElementById('choose-graph-alias-target-error').textContent = ''");
        submit(c.selected, c.root);
        EXPECT_TRUE(waitError("choose-graph-alias-target", QString::fromUtf8(c.refusal)));
        EXPECT_EQ(outline().nodeCount(), nodesBefore);
        // A refused submit must not leave the session marked busy, or the next case could not go
        // through.
        EXPECT_FALSE(session().isBusy());
    }
    EXPECT_EQ(sqlite("select count(*) from nodes"), rowsBefore);
    // A refusal keeps the dialog open, so its token stays non-zero.
    EXPECT_NE(frame->currentModalToken(), 0u) << "the dialog stays for a new try";
}

TEST_F(KolvaModalViewGraphAliasTest, NewCategoryEntityAndAliasLandTogether)
{
    app->showChooseGraphAliasTargetModal(work.setting, work.graph, 0, notify->handle(), KOLVA_NO_NODE);
    ASSERT_TRUE(waitShown());
    // As the user does it: select the work's ledger root, add a category, add an entity in it.
    js(QStringLiteral("document.querySelector('.ledger-row[data-ref=\"n:%1\"] .ledger-name').click()").arg(work.ledger));
    // Each add opens the inline editor, and OK confirms it. The markup in the category name must
    // be kept as plain text, as the textContent check below shows.
    js("document.getElementById('graph-alias-add-category').click()");
    js("const f = document.getElementById('graph-alias-editor-input'); f.value = '<b>人物</b>';"
       "document.getElementById('graph-alias-editor-ok').click();");
    js("document.getElementById('graph-alias-add-entity').click()");
    js("document.getElementById('graph-alias-editor-input').value = '魔女';"
       "document.getElementById('graph-alias-editor-ok').click();");
    // New refs are numbered in creation order: the category is tmp-1 and the entity is tmp-2. The
    // entity ends up selected, so the submit names it.
    EXPECT_EQ(text("document.querySelector('.ledger-row.selected').dataset.ref"), "tmp-2");
    EXPECT_EQ(text("document.querySelector('.ledger-row[data-ref=\"tmp-1\"] .ledger-name span').textContent"),
              "<b>人物</b>");
    js("document.getElementById('choose-graph-alias-target-submit').click()");
    // A token of zero means the dialog closed after the submit.
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));

    // Memory: category under the ledger, entity under it, alias in the graph naming it.
    const uint32_t category = node(work.ledger).m_children.back();
    EXPECT_EQ(node(category).m_name, "<b>人物</b>");
    EXPECT_EQ(node(category).m_kind, K::LedgerCategory);
    const uint32_t entity = node(category).m_children.at(0);
    EXPECT_EQ(node(entity).m_kind, K::LedgerEntity);
    // The graph was empty and the insert position was 0, so the alias is its first child.
    const uint32_t alias = node(work.graph).m_children.at(0);
    EXPECT_EQ(node(alias).m_kind, K::GraphAlias);
    EXPECT_EQ(node(alias).m_linkTo, entity);
    EXPECT_EQ(node(alias).m_name, "魔女") << "an empty name takes the entity's";
    EXPECT_FALSE(session().isBusy());
    // Vault: all three rows, committed.
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName in ('<b>人物</b>', '魔女')"), "3");
}

TEST_F(KolvaModalViewGraphAliasTest, AFailureAfterTheFirstCreationLeavesNothingBehind)
{
    // An insert position the graph cannot take: the alias insert fails after the ledger
    // nodes were created.
    app->showChooseGraphAliasTargetModal(work.setting, work.graph, 999, notify->handle(), KOLVA_NO_NODE);
    ASSERT_TRUE(waitShown());
    // Counts are taken after the dialog is shown. Any node created by the failing submit must be
    // gone again by the time the failure appears.
    const uint32_t nodesBefore = outline().nodeCount();
    const size_t ledgerChildren = node(work.ledger).m_children.size();
    // Submits a new category holding a new entity and selects that entity. Both must be created
    // before the alias insert at position 999 can be tried.
    submit("tmp-2", tree({newNode("tmp-1", "category", "消える分類", {newNode("tmp-2", "entity", "消える原本")})}), "消える別名");
    // The failure is reported through a shown message dialog, which the test waits for.
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    EXPECT_FALSE(session().isBusy()) << "the busy flag is cleared before the failure is shown";
    EXPECT_NE(frame->currentModalToken(), 0u);
    // The ledger nodes were made before the failure; the rollback took their slots back.
    EXPECT_EQ(outline().nodeCount(), nodesBefore);
    EXPECT_EQ(node(work.ledger).m_children.size(), ledgerChildren);
    EXPECT_TRUE(node(work.graph).m_children.empty());
    // Nor in the vault after the next commit.
    {
        // An empty bulk commit flushes any pending writes. If the rolled-back nodes were still
        // queued, they would reach the vault here.
        KolvaBulkPersistenceGuard bulk = session().beginBulk();
        bulk.commit();
    }
    EXPECT_EQ(sqlite("select count(*) from nodes where displayName like '消える%'"), "0");
}

TEST_F(KolvaModalViewGraphAliasTest, AReplaceWhoseCommitFailsLeavesMemoryAndBothDatabasesAsTheyWere)
{
    // Creates an alias to hero at position 0 directly through the session. The dialog is later
    // opened to replace it.
    const uint32_t alias = session().createGraphAlias(hero, work.graph, 0);
    const uint32_t rival = insert(work.ledger, K::LedgerEntity, "好敵手");
    {
        // Commits so the vault holds the alias before the trigger starts refusing updates.
        KolvaBulkPersistenceGuard bulk = session().beginBulk();
        bulk.commit();
    }
    // From here the vault refuses every changed node row, as a full disk would.
    sqlite("create trigger test_refuse before update on nodes begin select raise(abort, 'refused'); end;");
    // Snapshots of memory, of both database files, and of the alias's stored link. The failed
    // replace must leave all three exactly as they are now.
    const std::string memoryBefore = kolva_test::s_outlineMemoryText(outline());
    const std::string databasesBefore = kolva_test::s_databasesText(vaultFolder);
    const std::string linkBefore = sqlite("select hex(linkTo) from nodes where kind = 17");

    // Passing the alias as the last argument opens the dialog in replace mode.
    app->showChooseGraphAliasTargetModal(work.setting, work.graph, 0, notify->handle(), alias);
    ASSERT_TRUE(waitShown());
    // Submits a tree that adds the rival entity under the work ledger and selects it.
    submit("n:" + std::to_string(rival), tree({{{"ref", "n:" + std::to_string(rival)}, {"existingIndex", rival},
                                               {"kind", "entity"}, {"name", "好敵手"},
                                               {"children", nlohmann::json::array()}}}));
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    EXPECT_FALSE(session().isBusy());
    // The alias still points at hero.
    EXPECT_EQ(node(alias).m_linkTo, hero);
    EXPECT_EQ(kolva_test::s_outlineMemoryText(outline()), memoryBefore);
    EXPECT_EQ(kolva_test::s_databasesText(vaultFolder), databasesBefore);

    // Nothing of the refused replace reaches the vault with a later commit either.
    sqlite("drop trigger test_refuse;");
    {
        // With the trigger gone, this commit would write any change the failed replace had left
        // queued.
        KolvaBulkPersistenceGuard bulk = session().beginBulk();
        bulk.commit();
    }
    EXPECT_EQ(sqlite("select hex(linkTo) from nodes where kind = 17"), linkBefore);
}

TEST_F(KolvaModalViewGraphAliasTest, EnterRightAfterACompositionDoesNotCommit)
{
    app->showChooseGraphAliasTargetModal(work.setting, work.graph, 0, notify->handle(), KOLVA_NO_NODE);
    ASSERT_TRUE(waitShown());
    // Selects the work ledger root; adding an entity then opens the inline editor under it.
    js(QStringLiteral("document.querySelector('.ledger-row[data-ref=\"n:%1\"] .ledger-name').click()").arg(work.ledger));
    js("document.getElementById('graph-alias-add-entity').click()");
    // The %1 placeholder is filled with "keydown" or "keyup".
    const char* enter = "document.getElementById('graph-alias-editor-input').dispatchEvent("
                        "new KeyboardEvent('%1', {key: 'Enter', bubbles: true, cancelable: true}));";
    // An Enter keydown that arrives right after compositionend belongs to the input method. It
    // must not confirm the editor.
    js("const f = document.getElementById('graph-alias-editor-input'); f.value = 'にほんご';"
       "f.dispatchEvent(new CompositionEvent('compositionstart'));"
       "f.dispatchEvent(new CompositionEvent('compositionend'));" +
       QString::fromLatin1(enter).arg("keydown"));
    // The editor is still open and no tmp-1 row exists, so nothing was committed.
    EXPECT_EQ(text("String(document.getElementById('graph-alias-editor').hidden)"), "false");
    EXPECT_EQ(text("String(document.querySelector('.ledger-row[data-ref=\"tmp-1\"]') === null)"), "true");
    // After a keyup, a fresh Enter keydown counts as the user's own Enter and confirms the editor.
    js(QString::fromLatin1(enter).arg("keyup"));
    js(QString::fromLatin1(enter).arg("keydown"));
    EXPECT_EQ(text("String(document.getElementById('graph-alias-editor').hidden)"), "true");
    EXPECT_EQ(text("document.querySelector('.ledger-row[data-ref=\"tmp-1\"] .ledger-name span').textContent"),
              "にほんご");
    // Nothing was submitted, so the dialog is closed directly.
    modal->close();
}

} // namespace
