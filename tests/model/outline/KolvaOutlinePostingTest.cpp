// Published manuscripts, posting registrations and contests on a real session: nodes and
// stored records stay in step through register, update, unregister, entering, withdrawing,
// events, retargets, renames, the trash, deletion for good and the restore at open. The
// sqlite3 tool's view of the vault is the oracle, and every commit keeps its foreign keys.
#include "model/outline/KolvaKoboEntryCandidates.h"
#include "store/KolvaPostingTestFixture.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kolva_test;

using KolvaOutlinePosting = KolvaPostingFixture;


TEST_F(KolvaOutlinePosting, PublishedRevisionInfoAndCandidates)
{
    // The info counts the revision's manuscripts and characters: here two manuscripts and 1500
    // characters, the figure the later sums build on.
    const uint32_t published = publish(m_work.revision);
    EXPECT_EQ(node(published).name(), "第1稿");
    EXPECT_EQ(node(published).m_data.m_type, KolvaNodeType::User);
    const KolvaPublishedRevisionInfo info = outline().publishedRevisionInfo(published);
    EXPECT_EQ(info.revisionIndex, m_work.revision);
    EXPECT_EQ(info.manuscriptCount, 2u);
    EXPECT_EQ(info.charCount, 1500u);
    // The second candidate carries 70 characters, the figure that pairs with 1500 in the sums
    // below.
    const auto revisions = outline().publishCandidateRevisions(m_work.published);
    ASSERT_EQ(revisions.size(), 2u);
    EXPECT_EQ(revisions[1].displayName, "第2稿");
    EXPECT_EQ(revisions[1].charCount, 70u);

    KolvaOutlineState& o = outline();
    // A second work supplies a revision from elsewhere, so the cross-work refusal can be shown.
    const KolvaTestWork other = s_appendTestWork(o, o.worksRootNode().m_data.m_index);
    EXPECT_EQ(exceptionText([&] { o.addPublishedRevision(m_work.published, other.revision, 0); }),
              "公開原稿には同じ作品内のリビジョンだけを登録できます。");
    // A draft is refused too: only a revision may be published, and info is refused for anything
    // but a published manuscript.
    EXPECT_EQ(exceptionText([&] { o.addPublishedRevision(m_work.published, m_work.draft, 0); }),
              "公開対象はリビジョンを選択してください。");
    EXPECT_EQ(exceptionText([&] { o.publishedRevisionInfo(m_work.revision); }), "公開原稿エンティティを選択してください。");
}

// A record names its published manuscript itself: a registration node whose link says
// otherwise still gives the record's manuscript, and rows whose nodes stand elsewhere among
// the site's children keep the node order.
TEST_F(KolvaOutlinePosting, OverviewRowsTakeTheRecordsManuscriptAndTheNodesOrder)
{
    KolvaOutlineState& o = outline();
    const uint32_t p1 = publish(m_work.revision);
    const uint32_t p2 = publish(m_revision2);
    // p3 publishes the same revision as p1 a second time, which is allowed.
    const uint32_t p3 = publish(m_work.revision);
    o.registerToPostingSite(m_siteA, p1);
    o.registerToPostingSite(m_siteA, p2);
    // Registration nodes are appended under the site in the order of registering.
    const uint32_t reg1 = node(m_siteA).children()[0];
    const uint32_t reg2 = node(m_siteA).children()[1];

    // The record of p1 is replaced by one of p3 that keeps p1's registration node.
    const KolvaPostingSitePublication first = session().fetchPostingSitePublication(id(m_siteA), id(p1));
    session().deletePostingSitePublication(id(m_siteA), id(p1));
    KolvaPostingSitePublication moved = first;
    moved.publishedRevisionNodeId = id(p3);
    // The stored copy keeps p1's publicationNodeId, so it still names reg1 while its manuscript is
    // now p3.
    session().storePostingSitePublication(moved);

    const KolvaPostingSiteOverview overview = o.postingSiteOverview(m_siteA);
    ASSERT_EQ(overview.publications.size(), 2u);
    // Each row takes its manuscript from the record (p3, not reg1's link to p1) and finds its
    // registration node through the record's publicationNodeId.
    EXPECT_EQ(overview.publications[0].publishedRevisionIndex, p3);
    EXPECT_EQ(overview.publications[0].registrationIndex, reg1);
    EXPECT_EQ(overview.publications[1].publishedRevisionIndex, p2);
    EXPECT_EQ(overview.publications[1].registrationIndex, reg2);

    // The stored rows now stand p2, p3; the nodes still give p3 (reg1) first.
    {
        // The test access takes the state's exclusive lock for the direct edit of the children;
        // the lock ends with the block, before the overview is built.
        auto lock = KolvaOutlineStateTestAccess(o).lockExclusive();
        auto& children = KolvaOutlineStateTestAccess(o).nodes()[m_siteA].m_data.m_children;
        std::swap(children[0], children[1]);
    }
    // With reg2 now first, p2 leads: the row order follows the site's children, not the stored
    // rows.
    EXPECT_EQ(rowNodes(o.postingSiteOverview(m_siteA)), (std::vector<uint32_t>{p2, p3}));
}

TEST_F(KolvaOutlinePosting, RegisterUpdateRenameAndUnregisterKeepNodesAndRecordsInStep)
{
    KolvaOutlineState& o = outline();
    const uint32_t p1 = publish(m_work.revision);
    const uint32_t p2 = publish(m_revision2);
    o.registerToPostingSite(m_siteA, p1);
    o.registerToPostingSite(m_siteA, p2);
    // The same manuscript is refused on the same site twice, but accepted on another site.
    EXPECT_EQ(exceptionText([&] { o.registerToPostingSite(m_siteA, p1); }),
              "この公開原稿はすでに投稿サイトへ登録されています。");
    o.registerToPostingSite(m_siteB, p1);

    const std::vector<uint32_t> regs = node(m_siteA).children();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(node(regs[0]).kind(), K::PostingSitePublication);
    // Registration nodes are system nodes linked to their published manuscript, and the stored
    // record names that node.
    EXPECT_EQ(node(regs[0]).m_data.m_type, KolvaNodeType::System);
    EXPECT_EQ(node(regs[0]).m_data.m_linkTo, p1);
    const KolvaPostingSitePublication stored = session().fetchPostingSitePublication(id(m_siteA), id(p1));
    EXPECT_TRUE(stored.found);
    EXPECT_EQ(stored.publicationNodeId, id(regs[0]));
    // A new record starts in state scheduled with tags [].
    EXPECT_EQ(stored.publicationState, "scheduled");
    EXPECT_EQ(stored.tags, "[]");

    KolvaPostingSitePublication data;
    data.synopsis = "あらすじ";
    data.publicationState = "serializing";
    data.tags = "";
    data.publicationNodeId = testGuid(5); // never taken from the caller
    // The update writes the caller's fields but keeps the record's own node identifier, and empty
    // tags are stored as [].
    o.updatePostingSitePublication(m_siteA, p1, data);
    const KolvaPostingSitePublication updated = session().fetchPostingSitePublication(id(m_siteA), id(p1));
    EXPECT_EQ(updated.synopsis, "あらすじ");
    EXPECT_EQ(updated.tags, "[]");
    EXPECT_EQ(updated.publicationNodeId, id(regs[0]));
    // p2 has no record on site B, and the update does not create one.
    EXPECT_EQ(exceptionText([&] { o.updatePostingSitePublication(m_siteB, p2, data); }),
              "投稿サイトへの登録が見つかりません。");

    // Renaming the published manuscript renames every registration and entry node of it.
    setRoute("postingSite", m_siteA);
    // With site A as the contest's route, p1 is entered through site A, giving an entry node that
    // carries p1's name.
    const uint32_t entry = o.applyToKobo(m_kobo, m_siteA, p1);
    o.rename(p1, "連載版");
    EXPECT_EQ(node(regs[0]).name(), "連載版");
    EXPECT_EQ(node(node(m_siteB).children()[0]).name(), "連載版");
    EXPECT_EQ(node(entry).name(), "連載版");
    commit();
    // Four nodes carry the new name: p1, its registrations on sites A and B, and the entry.
    EXPECT_EQ(vault("select count(*) from nodes where displayName = '連載版';"), "4\n");

    // Overview rows follow the registration nodes; a record without a node comes last.
    {
        auto lock = KolvaOutlineStateTestAccess(o).lockExclusive();
        auto& children = KolvaOutlineStateTestAccess(o).nodes()[m_siteA].m_data.m_children;
        std::swap(children[0], children[1]);
    }
    const uint32_t p3 = publish(m_work.revision);
    KolvaPostingSitePublication loose;
    loose.postingSiteNodeId = id(m_siteA);
    loose.publishedRevisionNodeId = id(p3);
    // A record stored straight into the session has no registration node.
    session().storePostingSitePublication(loose);
    const KolvaPostingSiteOverview overview = o.postingSiteOverview(m_siteA);
    // After the swap, site A's children give p2 then p1; the node-less p3 row comes last with no
    // registration index.
    EXPECT_EQ(rowNodes(overview), (std::vector<uint32_t>{p2, p1, p3}));
    EXPECT_EQ(overview.publications[2].registrationIndex, kNoNodeIndex);
    EXPECT_EQ(overview.publicationCount, 3u);
    EXPECT_EQ(overview.publishedRevisionCount, 3u);
    EXPECT_EQ(overview.revisionCount, 2u) << "p1 and p3 share a revision";
    // charCount sums every row, 1500 + 70 + 1500 = 3070, while revisionCharCount counts each
    // distinct revision once, 1500 + 70 = 1570.
    EXPECT_EQ(overview.charCount, 1500u + 70u + 1500u);
    EXPECT_EQ(overview.revisionCharCount, 1570u);
    // Many sites at once give each site's own overview, in the order asked.
    const std::vector<uint32_t> asked{m_siteB, m_siteA};
    // Each overview is built for its own site alone: site B holds only p1.
    const std::vector<KolvaPostingSiteOverview> both = o.postingSiteOverviews(asked);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(rowNodes(both[0]), (std::vector<uint32_t>{p1}));
    EXPECT_EQ(rowNodes(both[1]), (std::vector<uint32_t>{p2, p1, p3}));
    EXPECT_EQ(both[1].revisionCharCount, 1570u);
    EXPECT_EQ(both[0].displayName, node(m_siteB).name());
    // These list the published manuscripts a site does not hold yet: site A holds p1, p2 and p3,
    // leaving none; site B holds only p1, leaving p2 and p3.
    EXPECT_TRUE(o.listPostingSitePublications(m_siteA).empty());
    ASSERT_EQ(o.listPostingSitePublications(m_siteB).size(), 2u);

    // Unregistering sends the node to the trash, unlinked, and the record goes.
    o.unregisterFromPostingSite(m_siteA, p1);
    const uint32_t trash = o.indexOf(KolvaFixedNodeId::Trash);
    // The trashed node keeps no link to p1.
    EXPECT_EQ(node(regs[0]).m_data.m_parent, trash);
    EXPECT_EQ(node(regs[0]).m_data.m_linkTo, kNoNodeIndex);
    EXPECT_FALSE(session().fetchPostingSitePublication(id(m_siteA), id(p1)).found);
    o.unregisterFromPostingSite(m_siteA, p3); // no node: the record alone goes
    commit();
    // Of site A's three records, only p2's is left after the two unregisters.
    EXPECT_EQ(vault("select count(*) from posting_site_publications where postingSiteNodeId = " +
                    blobLiteral(id(m_siteA)) + ";"),
              "1\n");
}

TEST_F(KolvaOutlinePosting, OpenRecreatesAMissingRegistrationNodeAndStoresItsIdentifier)
{
    const uint32_t p1 = publish(m_work.revision);
    KolvaPostingSitePublication record;
    record.postingSiteNodeId = id(m_siteA);
    record.publishedRevisionNodeId = id(p1);
    record.synopsis = "残った記録";
    // The record is stored without any registration node under site A.
    session().storePostingSitePublication(record);
    commit();
    const GUID published = id(p1);
    // Opening finds the record without its node and adds a registration node under site A linked
    // to p1.
    reopen();
    const std::vector<uint32_t> regs = node(m_siteA).children();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(node(regs[0]).m_data.m_linkTo, outline().indexOf(published));
    EXPECT_EQ(vault("select hex(publicationNodeId), synopsis from posting_site_publications;"),
              hexOf(id(regs[0])) + "|残った記録\n")
        << "the open's first commit stored the new node's identifier";
    reopen();
    EXPECT_EQ(node(m_siteA).children().size(), 1u) << "a second open has nothing to repair";
}

// One entry attempt: the contest's route, which site and contest are passed, what is registered
// beforehand, and the expected refusal.
struct EntryRouteCase {
    const char* name;
    const char* route;
    int siteArg;        // 0 site A, 1 site B, 2 the contest itself
    int registerOn;     // -1 none, 0 site A, 1 site B (the entered manuscript)
    bool sameRevisionRegistered; // another manuscript of its revision is registered on site B
    int koboArg;        // 0 the contest, 1 the work's published folder
    const char* message; // nullptr: entered
};

// Runs the shared posting fixture once for each EntryRouteCase.
class KolvaOutlineEntryRoute : public KolvaPostingFixture, public ::testing::WithParamInterface<EntryRouteCase> {};

TEST_P(KolvaOutlineEntryRoute, EntersOrRefusesBeforeAnythingChanges)
{
    const EntryRouteCase& c = GetParam();
    KolvaOutlineState& o = outline();
    const uint32_t p1 = publish(m_work.revision);
    if (c.registerOn >= 0)
        o.registerToPostingSite(c.registerOn == 0 ? m_siteA : m_siteB, p1);
    if (c.sameRevisionRegistered)
        o.registerToPostingSite(m_siteB, publish(m_work.revision));
    // Only the posting-site route names a site, always site A; the unpublished route names none.
    setRoute(c.route, std::string(c.route) == "postingSite" ? m_siteA : kNoNodeIndex);
    const uint32_t sites[] = {m_siteA, m_siteB, m_kobo};
    // koboArg 1 passes the work's published folder, which is not a contest.
    const uint32_t kobo = c.koboArg == 0 ? m_kobo : m_work.published;
    // The node count before the attempt shows that a refusal adds no folders and no entry node.
    const uint32_t before = o.nodeCount();
    if (!c.message) {
        const uint32_t entry = o.applyToKobo(kobo, sites[c.siteArg], p1);
        EXPECT_EQ(node(entry).kind(), K::KoboEntry);
        // The entry record is found by the contest and p1.
        EXPECT_TRUE(session().fetchKoboEntry(id(m_kobo), GUID{}, id(p1)).found);
        commit();
        return;
    }
    EXPECT_EQ(exceptionText([&] { o.applyToKobo(kobo, sites[c.siteArg], p1); }), c.message);
    EXPECT_EQ(o.nodeCount(), before) << "no folder, no entry node";
    EXPECT_TRUE(session().fetchKoboEntries(id(m_kobo)).empty());
}

// Each case runs under its own name; e.g. SiteRouteNotRegistered registers p1 on site B but enters
// through site A, so the site check refuses before any node is made.
INSTANTIATE_TEST_SUITE_P(
    Routes, KolvaOutlineEntryRoute,
    ::testing::Values(
        EntryRouteCase{"SiteRouteRegistered", "postingSite", 0, 0, false, 0, nullptr},
        EntryRouteCase{"SiteRouteOtherSite", "postingSite", 1, 1, false, 0, "この公募の応募対象投稿サイトではありません。"},
        EntryRouteCase{"SiteRouteNotRegistered", "postingSite", 0, 1, false, 0,
                       "公募へ登録できるのは指定投稿サイトへ登録済みの公開原稿だけです。"},
        EntryRouteCase{"SiteRouteNotASite", "postingSite", 2, 0, false, 0,
                       "応募元の投稿サイトエンティティを選択してください。"},
        EntryRouteCase{"UnpublishedRouteFree", "unpublished", 0, -1, false, 0, nullptr},
        EntryRouteCase{"UnpublishedRouteRegistered", "unpublished", 0, 0, false, 0,
                       "未公表原稿提出へ登録できるのは投稿サイト未登録の公開原稿だけです。"},
        EntryRouteCase{"UnpublishedRouteSameRevisionRegistered", "unpublished", 0, -1, true, 0,
                       "未公表原稿提出へ登録できるのは投稿サイト未登録の公開原稿だけです。"},
        EntryRouteCase{"NotAContest", "unpublished", 0, -1, false, 1, "応募先の公募エンティティを選択してください。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KolvaOutlinePosting, FirstEntryMakesTheFoldersAndWithdrawOrTrashDeletesTheRecord)
{
    KolvaOutlineState& o = outline();
    const uint32_t p1 = publish(m_work.revision);
    const uint32_t p2 = publish(m_revision2);
    // A note already under the contest shows where the folders go once they are made.
    const uint32_t memo = s_appendTestNode(o, m_kobo, K::Note, "メモ");
    // The first entry puts the entries folder, expanded, and the events folder in front of the
    // existing children, and places the entry under the entries folder.
    const uint32_t e1 = o.applyToKobo(m_kobo, kNoNodeIndex, p1);
    const std::vector<uint32_t> children = node(m_kobo).children();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(node(children[0]).name(), "応募作品");
    EXPECT_EQ(node(children[0]).m_data.m_isExpand, 1);
    EXPECT_EQ(node(children[1]).name(), "発表イベント");
    EXPECT_EQ(children[2], memo);
    EXPECT_EQ(node(e1).m_data.m_parent, children[0]);
    // Another published manuscript of the same revision is refused: a contest holds one entry per
    // revision.
    EXPECT_EQ(exceptionText([&] { o.applyToKobo(m_kobo, kNoNodeIndex, publish(m_work.revision)); }),
              "この原稿リビジョンはすでに公募へ登録されています。");
    const uint32_t e2 = o.applyToKobo(m_kobo, kNoNodeIndex, p2);
    commit();
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "2\n");

    KolvaKoboEntry status;
    status.entryStatus = "applied";
    o.updateKoboEntry(m_kobo, p1, status);
    EXPECT_EQ(session().fetchKoboEntry(id(m_kobo), GUID{}, id(p1)).entryNodeId, id(e1)) << "only the status changes";

    // With no entry period stored the status is notSet, and charCount sums both entries, 1500 + 70
    // = 1570.
    const KolvaKoboOverview overview = o.koboOverview(m_kobo, 0);
    ASSERT_EQ(overview.entries.size(), 2u);
    EXPECT_EQ(overview.entries[0].postingSiteDisplayName, "未公表");
    EXPECT_EQ(overview.entries[0].entry.entryStatus, "applied");
    EXPECT_EQ(overview.charCount, 1570u);
    EXPECT_EQ(overview.entryPeriodStatus, "notSet");

    // Withdrawing unlinks e1 and trashing e2 removes its link from p2; both records go at the next
    // commit.
    o.withdrawFromKobo(m_kobo, p1);
    o.moveToTrash(e2);
    EXPECT_EQ(node(e1).m_data.m_linkTo, kNoNodeIndex);
    EXPECT_TRUE(node(p2).m_data.m_linkedFrom.empty());
    EXPECT_EQ(exceptionText([&] { o.updateKoboEntry(m_kobo, p1, status); }), "公募への応募登録が見つかりません。");
    commit();
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "0\n");
    // The three are p1, p2 and the manuscript published for the refused entry above.
    EXPECT_EQ(o.listKoboEntries(m_kobo).size(), 3u) << "every published manuscript may be entered again";
}

// Each contest's candidates follow its own route, whether asked for alone or together with
// others that share the sites' records: a revision entered once is offered no more, the
// posting-site route offers that site's registrations, the unpublished route only
// manuscripts whose revision is registered nowhere.
TEST_F(KolvaOutlinePosting, CandidatesFollowEachContestsRouteAloneAndInOneBatch)
{
    KolvaOutlineState& o = outline();
    const KolvaTestWork other = s_appendTestWork(o, o.worksRootNode().m_data.m_index);
    const uint32_t koboRoot = o.indexOf(KolvaFixedNodeId::KoboRoot);
    const uint32_t viaB = s_appendTestNode(o, koboRoot, K::Kobo, "B経由");
    const uint32_t hidden = s_appendTestNode(o, koboRoot, K::Kobo, "未公表A");
    const uint32_t hiddenEntered = s_appendTestNode(o, koboRoot, K::Kobo, "未公表B");
    const uint32_t viaGone = s_appendTestNode(o, koboRoot, K::Kobo, "サイトなし");
    // Every node is marked dirty and committed, so the new contests are in the vault before
    // settings rows refer to them.
    for (uint32_t i = 0; i < o.nodeCount(); ++i)
        o.markDirty(i);
    commit();
    // Writes a contest's route and site straight into the session, in a bulk of its own.
    const auto route = [&](uint32_t kobo, const char* entryRoute, const GUID& site) {
        KolvaKoboSettings s;
        s.entryRoute = entryRoute;
        s.postingSiteNodeId = site;
        auto bulk = session().beginBulk();
        session().storeKoboSettings(id(kobo), s);
        bulk.commit();
    };
    const uint32_t onA = publish(m_work.revision);
    const uint32_t onB = publish(m_revision2);
    const uint32_t alsoOnB = publish(m_work.revision);
    // unlisted belongs to the other work and is registered on no site.
    const uint32_t unlisted = o.addPublishedRevision(other.published, other.revision, 0);
    o.registerToPostingSite(m_siteA, onA);
    o.registerToPostingSite(m_siteB, onB);
    o.registerToPostingSite(m_siteB, alsoOnB);
    setRoute("postingSite", m_siteA);
    route(viaB, "postingSite", id(m_siteB));
    route(hidden, "unpublished", GUID{});
    route(hiddenEntered, "unpublished", GUID{});
    route(viaGone, "postingSite", id(viaGone)); // names no posting site
    o.applyToKobo(viaB, m_siteB, onB);
    o.applyToKobo(hiddenEntered, kNoNodeIndex, unlisted);
    commit();

    const auto published = [](const std::vector<KolvaKoboEntryCandidate>& candidates) {
        std::vector<uint32_t> out;
        for (const KolvaKoboEntryCandidate& c : candidates)
            out.push_back(c.publishedRevisionIndex);
        return out;
    };
    struct Case {
        uint32_t kobo;
        std::vector<uint32_t> expected;
    };
    // m_kobo offers onA, site A's only registration. hidden offers only unlisted, since onA, onB
    // and alsoOnB all have registered revisions. hiddenEntered has already entered unlisted.
    // viaGone's site identifier is the contest's own, so it offers nothing.
    const Case cases[] = {
        {m_kobo, {onA}},
        {viaB, {alsoOnB}}, // onB's revision is entered; alsoOnB is another revision
        {hidden, {unlisted}},
        {hiddenEntered, {}},
        {viaGone, {}},
    };
    std::vector<uint32_t> kobos;
    for (const Case& c : cases) {
        EXPECT_EQ(published(o.listKoboEntries(c.kobo)), c.expected) << node(c.kobo).name();
        kobos.push_back(c.kobo);
    }
    // The batch must give one list per contest, in the order asked, equal to the single calls.
    const std::vector<std::vector<KolvaKoboEntryCandidate>> batch = s_listKoboEntryCandidates(o, kobos);
    ASSERT_EQ(batch.size(), std::size(cases));
    for (size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(published(batch[i]), cases[i].expected) << node(cases[i].kobo).name();
    const KolvaKoboEntryCandidate& viaSite = batch[1].front();
    EXPECT_EQ(viaSite.postingSiteIndex, m_siteB);
    EXPECT_EQ(viaSite.postingSiteDisplayName, "サイトB");
    EXPECT_EQ(viaSite.revisionIndex, m_work.revision);
    // alsoOnB publishes the first revision, hence 1500 characters.
    EXPECT_EQ(viaSite.charCount, 1500u);
    // The unpublished route names no site, so the row has no site index.
    EXPECT_EQ(batch[2].front().postingSiteDisplayName, "未公表");
    EXPECT_EQ(batch[2].front().postingSiteIndex, kNoNodeIndex);

    // The overviews of all of them at once are each contest's own, in the order asked.
    const auto entered = [](const KolvaKoboOverview& overview) {
        std::vector<uint32_t> out;
        for (const KolvaKoboEntryView& e : overview.entries)
            out.push_back(e.publishedRevisionIndex);
        return out;
    };
    // Each batched overview must match the single overview of the same contest.
    const std::vector<KolvaKoboOverview> overviews = o.koboOverviews(kobos);
    ASSERT_EQ(overviews.size(), kobos.size());
    for (size_t i = 0; i < kobos.size(); ++i) {
        SCOPED_TRACE(node(kobos[i]).name());
        const KolvaKoboOverview single = o.koboOverview(kobos[i]);
        EXPECT_EQ(overviews[i].koboIndex, kobos[i]);
        EXPECT_EQ(overviews[i].displayName, single.displayName);
        EXPECT_EQ(overviews[i].settings.entryRoute, single.settings.entryRoute);
        EXPECT_EQ(entered(overviews[i]), entered(single));
        EXPECT_EQ(overviews[i].charCount, single.charCount);
    }
    // viaB's only entry is onB of the 70-character revision; hiddenEntered's is unlisted under the
    // unpublished label; m_kobo has none.
    EXPECT_EQ(entered(overviews[1]), (std::vector<uint32_t>{onB}));
    EXPECT_EQ(overviews[1].entries[0].postingSiteDisplayName, "サイトB");
    EXPECT_EQ(overviews[1].charCount, 70u);
    EXPECT_EQ(entered(overviews[3]), (std::vector<uint32_t>{unlisted}));
    EXPECT_EQ(overviews[3].entries[0].postingSiteDisplayName, "未公表");
    EXPECT_TRUE(overviews[0].entries.empty());

    const std::vector<uint32_t> notAContest = {m_kobo, m_siteA};
    // One non-contest in the list refuses the whole batch, for candidates and overviews alike.
    EXPECT_EQ(exceptionText([&] { s_listKoboEntryCandidates(o, notAContest); }),
              "公募設定は公募エンティティでのみ使用できます。");
    EXPECT_EQ(exceptionText([&] { o.koboOverviews(notAContest); }), "公募設定は公募エンティティでのみ使用できます。");
}

TEST(KolvaKoboPeriod, StatusAtTheInjectedClock)
{
    // The instant is passed in, so the status does not depend on the clock.
    const int64_t now = 133500000000000000;
    struct Case {
        int64_t start, end;
        const char* status;
    };
    // A zero bound is unset, and both zero give notSet. A start after now gives before, and an end
    // before now gives closed. Both bounds are inclusive, so a start or end equal to now is open;
    // e.g. {now - 100, now - kTick} ends before now, so it is closed.
    const Case cases[] = {
        {now, 0, "open"},           {now - 100, now, "open"},       {now - 100, now - kTick, "closed"},
        {0, 0, "notSet"},           {now + kTick, 0, "before"},     {now + 5, now + 10, "before"},
        {0, now - 1, "closed"},     {0, now + 1, "open"},           {now - 5, 0, "open"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(s_koboEntryPeriodStatus(c.start, c.end, now), c.status) << c.start << " " << c.end;
}

TEST_F(KolvaOutlinePosting, OverviewJudgesPeriodAndEventsAtOneInstant)
{
    const int64_t now = 133500000000000000;
    KolvaKoboSettings s;
    s.entryStartAt = now;
    s.entryEndAt = now + 100;
    {
        auto bulk = session().beginBulk();
        // The period runs from now to now + 100.
        session().storeKoboSettings(id(m_kobo), s);
        bulk.commit();
    }
    KolvaKoboEvent started;
    started.rangeStartAt = now;
    outline().addKoboEvent(m_kobo, started);
    KolvaKoboEvent unset;
    // The event starting at now is active at now; the one with no range is not.
    outline().addKoboEvent(m_kobo, unset);
    KolvaKoboOverview overview = outline().koboOverview(m_kobo, now);
    EXPECT_EQ(overview.entryPeriodStatus, "open");
    ASSERT_EQ(overview.eventCount, 2u);
    EXPECT_TRUE(overview.events[0].active);
    EXPECT_FALSE(overview.events[1].active);
    EXPECT_NE(overview.events[0].eventNodeIndex, kNoNodeIndex);
    // One tick before the start gives before; a moment past now + 100 gives closed.
    EXPECT_EQ(outline().koboOverview(m_kobo, now - kTick).entryPeriodStatus, "before");
    EXPECT_EQ(outline().koboOverview(m_kobo, now + 101).entryPeriodStatus, "closed");
}

TEST_F(KolvaOutlinePosting, EventsGetFreshIdentifiersAndKeepTheirNode)
{
    KolvaOutlineState& o = outline();
    KolvaKoboEvent e;
    // An event with no identifier gets a fresh one, a node with the default name, and the events
    // folder to hold it.
    const uint32_t first = o.addKoboEvent(m_kobo, e);
    const GUID eventId = id(first);
    EXPECT_FALSE(eventId.isNull());
    EXPECT_EQ(node(first).name(), "公募イベント");
    EXPECT_EQ(node(node(first).m_data.m_parent).name(), "発表イベント");
    e.eventId = eventId;
    e.eventName = "一次選考発表";
    // Adding with an identifier that an event node already has updates that node and returns it.
    EXPECT_EQ(o.addKoboEvent(m_kobo, e), first);
    EXPECT_EQ(node(first).name(), "一次選考発表");

    // An identifier another node already has is never given to a second node.
    KolvaKoboEvent clash;
    clash.eventId = id(m_siteA);
    clash.eventName = "重複";
    // Site A's identifier already belongs to a node, so the event gets a fresh one and the site
    // keeps its index.
    const uint32_t second = o.addKoboEvent(m_kobo, clash);
    EXPECT_NE(id(second), id(m_siteA));
    EXPECT_EQ(o.indexOf(id(m_siteA)), m_siteA);
    commit();
    EXPECT_EQ(vault("select eventName from kobo_events order by rowid;"), "一次選考発表\n重複\n");

    o.moveToTrash(first);
    commit();
    // Trashing the event node deletes its record at commit.
    EXPECT_EQ(vault("select eventName from kobo_events;"), "重複\n");
}

TEST_F(KolvaOutlinePosting, LegacyZeroEventIsRekeyedOnceAtOpen)
{
    KolvaKoboEvent legacy;
    legacy.koboNodeId = id(m_kobo);
    legacy.eventName = "旧形式";
    // The event is stored with its eventId left at the default.
    session().storeKoboEvent(legacy);
    commit();
    // The open gives the event a node with a fresh identifier and stores the row under it.
    reopen();
    const uint32_t events = outline().findKoboSubFolder(m_kobo, K::KoboEventsFolder);
    ASSERT_NE(events, kNoNodeIndex);
    ASSERT_EQ(node(events).children().size(), 1u);
    const GUID fresh = id(node(events).children()[0]);
    EXPECT_EQ(vault("select hex(eventId), eventName from kobo_events;"), hexOf(fresh) + "|旧形式\n")
        << "the zero row went in the bulk that stored the re-keyed one";
    reopen();
    // A second open finds nothing to re-key: still one row and one node.
    EXPECT_EQ(vault("select count(*) from kobo_events;"), "1\n");
    EXPECT_EQ(node(outline().findKoboSubFolder(m_kobo, K::KoboEventsFolder)).children().size(), 1u);
}

TEST_F(KolvaOutlinePosting, RetargetMovesEntriesOrIsRefused)
{
    KolvaOutlineState& o = outline();
    const uint32_t p1 = publish(m_work.revision);
    o.applyToKobo(m_kobo, kNoNodeIndex, p1);
    commit();
    // Retargeting moves the link and the entry's revision together.
    o.changePublishedRevision(p1, m_revision2);
    EXPECT_EQ(node(p1).m_data.m_linkTo, m_revision2);
    EXPECT_EQ(session().fetchKoboEntry(id(m_kobo), GUID{}, id(p1)).revisionNodeId, id(m_revision2));
    commit();
    EXPECT_EQ(vault("select hex(revisionNodeId) from kobo_entries;"), hexOf(id(m_revision2)) + "\n");

    // The first revision is entered through another manuscript: moving back is refused.
    const uint32_t p2 = publish(m_work.revision);
    o.applyToKobo(m_kobo, kNoNodeIndex, p2);
    EXPECT_EQ(exceptionText([&] { o.changePublishedRevision(p1, m_work.revision); }),
              "差し替え先のリビジョンはすでに公募「新人賞」へ登録されています。応募を取り下げてから差し替えてください。");
    // The refusal leaves the link on m_revision2 and both entries in place.
    EXPECT_EQ(node(p1).m_data.m_linkTo, m_revision2);
    commit();
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "2\n");
}

TEST_F(KolvaOutlinePosting, DeletingAContestsSiteForGoodIsRefusedBeforeAnythingChanges)
{
    KolvaOutlineState& o = outline();
    setRoute("postingSite", m_siteA);
    o.moveToTrash(m_siteA);
    commit();
    // A dump of the vault before the attempts shows that the refusals change nothing stored.
    const std::string before = vaultDump(m_dir.path());
    const std::string refusal = "投稿サイト「サイトA」は公募「新人賞」の応募先に指定されているため、完全に削除できません。"
                                "公募の応募形式を変更してから削除してください。";
    EXPECT_EQ(exceptionText([&] { o.emptyTrash(); }), refusal);
    EXPECT_EQ(exceptionText([&] { o.purge(m_siteA); }), refusal);
    EXPECT_TRUE(o.isAlive(m_siteA));
    commit();
    EXPECT_EQ(vaultDump(m_dir.path()), before);

    // Once the contest no longer names a posting site, emptying the trash goes through.
    setRoute("unpublished", kNoNodeIndex);
    o.emptyTrash();
    commit();
    EXPECT_EQ(vault("select count(*) from nodes where nodeId = " + blobLiteral(m_ids[0]) + ";"), "0\n");
}

} // namespace
