// Posting-site and contest records below the outline: the journal's store/delete pairs, the
// session's journal-first reads (single records and lists), the commit flush into the vault,
// and the row form as the sqlite3 tool sees it. Every commit must leave the vault's foreign
// keys intact.
#include "model/outline/KolvaOutlineState.h"
#include "store/rules/KolvaPostingRules.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace {

using namespace kolva_test;
using K = KolvaNodeKind::Value;

// Runs fn and returns the what() text of any std::exception it throws, or "(no exception)" when it
// returns normally, so tests can compare exact error messages; exceptions not derived from
// std::exception still propagate.
std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Builds a publication record with only its key (site and published manuscript) and synopsis set;
// every other field keeps its default, which later tests rely on when they compare defaults.
KolvaPostingSitePublication publication(const GUID& site, const GUID& published, const std::string& synopsis)
{
    KolvaPostingSitePublication p;
    p.postingSiteNodeId = site;
    p.publishedRevisionNodeId = published;
    p.synopsis = synopsis;
    return p;
}

// Builds a contest event with only the contest, the event identifier and the name set.
KolvaKoboEvent event(const GUID& kobo, const GUID& id, const std::string& name)
{
    KolvaKoboEvent e;
    e.koboNodeId = kobo;
    e.eventId = id;
    e.eventName = name;
    return e;
}

// A vault folder with one posting site, one contest and a work whose revision has four
// published manuscripts, all committed as node rows.
class KolvaPostingStore : public ::testing::Test {
protected:
    // Every later record needs committed node rows to satisfy the vault's foreign keys, so the
    // fixture builds all nodes first and commits them before any test stores a record.
    void SetUp() override
    {
        m_session = openSession(m_dir.path());
        KolvaOutlineState& o = outline();
        const uint32_t siteRoot = o.indexOf(KolvaFixedNodeId::PostingSiteRoot);
        const uint32_t koboRoot = o.indexOf(KolvaFixedNodeId::KoboRoot);
        m_site = s_appendTestNode(o, siteRoot, K::PostingSite, "サイトA");
        m_site2 = s_appendTestNode(o, siteRoot, K::PostingSite, "サイトB");
        m_kobo = s_appendTestNode(o, koboRoot, K::Kobo, "公募A");
        m_work = s_appendTestWork(o, o.worksRootNode().m_data.m_index);
        m_revision2 = s_appendTestNode(o, m_work.draft, K::Revision, "第2稿");
        // Each published manuscript sits under the work's published folder and is linked to the
        // first revision; entries and publications in the tests refer to these four.
        for (int i = 0; i < 4; ++i) {
            m_published[i] = s_appendTestNode(o, m_work.published, K::PublishedRevision, "公開" + std::to_string(i));
            s_linkTestNode(o, m_published[i], m_work.revision);
        }
        // Marks every node, the fixed roots included, as dirty so the first commit writes each of
        // them as a node row.
        for (uint32_t i = 0; i < o.nodeCount(); ++i)
            o.markDirty(i);
        commit();
    }

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    GUID id(uint32_t index) { return outline().getNode(index).m_data.m_nodeId; }
    GUID site() { return id(m_site); }
    GUID kobo() { return id(m_kobo); }
    GUID pub(int i) { return id(m_published[i]); }
    void commit()
    {
        auto bulk = session().beginBulk();
        bulk.commit();
        EXPECT_EQ(vault("pragma foreign_key_check;"), "") << "every commit keeps the foreign keys";
    }
    // Runs sql with the sqlite3 tool against the vault file and returns its text output: one line
    // per row, columns joined by "|", as the expected strings show.
    std::string vault(const std::string& sql) { return sqliteOut(databaseOf(m_dir.path()), sql); }
    // Keeps list order, so comparing these vectors also checks the order in which records are
    // returned.
    std::vector<std::string> synopses(const std::vector<KolvaPostingSitePublication>& rows)
    {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.synopsis);
        return out;
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    // These hold outline indices, not identifiers; id() turns an index into the node's GUID when a
    // record key is needed.
    uint32_t m_site = 0, m_site2 = 0, m_kobo = 0, m_revision2 = 0;
    uint32_t m_published[4] = {};
    KolvaTestWork m_work{};
};

TEST_F(KolvaPostingStore, PublicationListMergesMarkersAndPendingRowsInPlace)
{
    // Three publications R1..R3 for pub(0)..pub(2) on site A, committed so they live in the vault
    // only.
    for (int i = 0; i < 3; ++i)
        session().storePostingSitePublication(publication(site(), pub(i), "R" + std::to_string(i + 1)));
    commit();
    EXPECT_EQ(synopses(session().fetchPostingSitePublications(site())),
              (std::vector<std::string>{"R1", "R2", "R3"}));

    // While the bulk is open the changes below stay in the journal, so the reads until bulk.commit
    // must merge journal and vault.
    auto bulk = session().beginBulk();
    session().deletePostingSitePublication(site(), pub(1));
    session().storePostingSitePublication(publication(site(), pub(2), "R3'"));
    session().storePostingSitePublication(publication(site(), pub(3), "R4"));
    // A marker of another site hides nothing here.
    session().deletePostingSitePublication(id(m_site2), pub(0));
    const std::vector<std::string> expected{"R1", "R3'", "R4"};
    // Expected order: R1 from the vault, R2 dropped by the marker, R3' replacing R3 at R3's place,
    // and R4, which exists only in the journal, appended last.
    EXPECT_EQ(synopses(session().fetchPostingSitePublications(site())), expected);
    EXPECT_FALSE(session().fetchPostingSitePublication(site(), pub(1)).found) << "the marker hides the vault row";
    EXPECT_EQ(session().fetchPostingSitePublication(site(), pub(2)).synopsis, "R3'");
    bulk.commit();
    EXPECT_EQ(vault("pragma foreign_key_check;"), "");

    EXPECT_EQ(synopses(session().fetchPostingSitePublications(site())), expected) << "the vault now agrees";
    // After the flush the vault's rowid order matches the merged order the session returned before
    // the commit.
    EXPECT_EQ(vault("select synopsis from posting_site_publications order by rowid;"), "R1\nR3'\nR4\n");
    // Both journal tables are empty after the commit, so every marker and pending row was moved
    // into the vault.
    EXPECT_EQ(session().dirtyVault()->countRows("deletePostingSitePublications"), 0u);
    EXPECT_EQ(session().dirtyVault()->countRows("postingSitePublications"), 0u);
}

TEST_F(KolvaPostingStore, StoreAndDeleteKeepRowAndMarkerExclusive)
{
    KolvaDirtyVault& journal = *session().dirtyVault();
    // The journal is taken by reference so its raw row counts can be checked after each call.
    session().storeKoboEntry({kobo(), id(m_published[0]), id(m_work.revision), GUID{}, pub(0), false, "applied"});
    session().deleteKoboEntry(kobo(), GUID{}, pub(0));
    // Deleting a key that already has a marker must not add a second marker.
    session().deleteKoboEntry(kobo(), GUID{}, pub(0));
    EXPECT_EQ(journal.countRows("koboEntries"), 0u);
    EXPECT_EQ(journal.countRows("deleteKoboEntries"), 1u) << "deleting twice leaves one marker";
    // Read under site() rather than the zero site; no record matches either way, so this shows the
    // default an absent entry returns.
    const KolvaKoboEntry hidden = session().fetchKoboEntry(kobo(), site(), pub(0));
    EXPECT_FALSE(hidden.found);
    // An absent entry reads as status "notApplied" and carries the contest, site and published
    // manuscript it was asked for.
    EXPECT_EQ(hidden.entryStatus, "notApplied");
    EXPECT_EQ(hidden.postingSiteNodeId, site()) << "the default carries the requested identifiers";

    // Storing the same contest and published manuscript again removes the delete marker: a key has
    // either a pending row or a marker, never both.
    session().storeKoboEntry({kobo(), GUID{}, id(m_work.revision), GUID{}, pub(0), false, "considering"});
    EXPECT_EQ(journal.countRows("deleteKoboEntries"), 0u);
    EXPECT_EQ(journal.countRows("koboEntries"), 1u);
    EXPECT_EQ(session().fetchKoboEntry(kobo(), GUID{}, pub(0)).entryStatus, "considering");

    // A status outside the vocabulary is refused by the journal's own check, whole.
    EXPECT_EQ(exceptionText([&] {
                  // "won" is outside the status vocabulary, so the journal table's constraint
                  // rejects the insert and the step error carries the constraint text.
                  session().storeKoboEntry({kobo(), GUID{}, id(m_work.revision), GUID{}, pub(0), false, "won"});
              }),
              "step store dirty kobo entry failed\n\n原因：保存する内容がデータベースの制約に合いません。");
    // The refused store left the earlier pending row untouched.
    EXPECT_EQ(session().fetchKoboEntry(kobo(), GUID{}, pub(0)).entryStatus, "considering");
}

TEST_F(KolvaPostingStore, EventListAndLegacyZeroIdentifier)
{
    // testGuid builds distinct identifiers from small numbers; GUID{} is the zero identifier,
    // stored here as a real event key.
    const GUID a = testGuid(101), b = testGuid(102), c = testGuid(103);
    session().storeKoboEvent(event(kobo(), a, "一次"));
    session().storeKoboEvent(event(kobo(), GUID{}, "旧"));
    session().storeKoboEvent(event(kobo(), b, "二次"));
    commit();
    // length(eventId) is 16 for all three rows, so the zero identifier is written as a full blob
    // and not as null.
    EXPECT_EQ(vault("select eventName, length(eventId) from kobo_events order by rowid;"), "一次|16\n旧|16\n二次|16\n");

    // Deletes the event keyed by the zero identifier; the two stores that follow rename one event
    // and add another.
    session().deleteKoboEvent(kobo(), GUID{});
    session().storeKoboEvent(event(kobo(), a, "一次選考"));
    session().storeKoboEvent(event(kobo(), c, "最終"));
    std::vector<std::string> names;
    for (const auto& e : session().fetchKoboEvents(kobo()))
        names.push_back(e.eventName);
    // The merged list drops the deleted event, keeps the renamed one at its place and appends the
    // new one.
    EXPECT_EQ(names, (std::vector<std::string>{"一次選考", "二次", "最終"}));
    commit();
    // The commit writes the vault rows in the same order as the merged list.
    EXPECT_EQ(vault("select eventName from kobo_events order by rowid;"), "一次選考\n二次\n最終\n");
}

TEST_F(KolvaPostingStore, EntryFollowsItsPublishedManuscriptToAnotherRevision)
{
    // Entry for pub(0) stored under the first revision, then committed into the vault.
    session().storeKoboEntry({kobo(), GUID{}, id(m_work.revision), GUID{}, pub(0), false, "applied"});
    commit();
    // The published manuscript now points at the second revision: the vault's row is keyed by
    // revision, yet the entry must move, not be doubled.
    session().storeKoboEntry({kobo(), GUID{}, id(m_revision2), GUID{}, pub(0), false, "applied"});
    // Only one pending entry may remain for pub(0): the new revision replaces the old key instead
    // of adding a second entry.
    const auto pending = session().fetchKoboEntries(kobo());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].revisionNodeId, id(m_revision2));
    commit();
    // After the commit the vault holds a single row with the second revision, and the zero entry
    // and site identifiers were written as null.
    EXPECT_EQ(vault("select hex(revisionNodeId), entryNodeId is null, postingSiteNodeId is null from kobo_entries;"),
              hexOf(id(m_revision2)) + "|1|1\n");
}

TEST_F(KolvaPostingStore, SettingsRowFormAndDefaults)
{
    // Settings never stored read as not found, with the requested contest identifier and entry
    // route "unpublished".
    EXPECT_FALSE(session().fetchKoboSettings(kobo()).found);
    EXPECT_EQ(session().fetchKoboSettings(kobo()).koboNodeId, kobo());
    EXPECT_EQ(session().fetchKoboSettings(kobo()).entryRoute, "unpublished");

    KolvaKoboSettings s;
    s.entryRoute = "postingSite";
    s.postingSiteNodeId = site();
    s.entryStartAt = 5;
    s.entryEndAt = 9;
    s.requirementMaxCharCount = 100000;
    s.requirementText = "";
    // The stored record's own koboNodeId differs from the argument; the row is still keyed by
    // kobo(), and the read below reports kobo().
    s.koboNodeId = testGuid(999); // the key comes from its own argument
    session().storeKoboSettings(kobo(), s);
    KolvaPostingSiteSettings mine;
    mine.myPageUrl = "https://example.invalid/me";
    session().storePostingSiteSettings(site(), mine);
    EXPECT_EQ(session().fetchPostingSiteSettings(site()).myPageUrl, mine.myPageUrl);
    commit();

    // Expected columns: the unset minimum is null, while the empty requirement text is stored as
    // the empty string '' and not as null.
    EXPECT_EQ(vault("select entryRoute, hex(postingSiteNodeId), entryStartAt, entryEndAt, "
                    "requirementMinCharCount is null, requirementMaxCharCount, requirementText is null, "
                    "quote(requirementText) from kobos where koboNodeId = " + blobLiteral(kobo()) + ";"),
              "postingSite|" + hexOf(site()) + "|5|9|1|100000|0|''\n");
    const KolvaKoboSettings back = session().fetchKoboSettings(kobo());
    EXPECT_TRUE(back.found);
    EXPECT_EQ(back.koboNodeId, kobo());
    EXPECT_FALSE(back.requirementMinCharCount.has_value());
    // An empty text that was set reads back as a set optional holding "", so "set to empty" and
    // "unset" stay distinct.
    ASSERT_TRUE(back.requirementText.has_value()) << "a stored empty text reads back as set";
    EXPECT_EQ(*back.requirementText, "");
    const KolvaPostingSiteSettings siteBack = session().fetchPostingSiteSettings(site());
    EXPECT_TRUE(siteBack.found);
    EXPECT_EQ(siteBack.myPageUrl, mine.myPageUrl);
    // Site B never got settings, so its read reports not found.
    EXPECT_FALSE(session().fetchPostingSiteSettings(id(m_site2)).found);

    // Resetting the text and zeroing the posting site should turn both columns back into nulls on
    // the next commit.
    s.requirementText.reset();
    s.entryRoute = "unpublished";
    s.postingSiteNodeId = GUID{};
    session().storeKoboSettings(kobo(), s);
    commit();
    // The zero posting-site identifier is stored as null here, unlike the zero event identifier
    // above, which is stored as a blob.
    EXPECT_EQ(vault("select entryRoute, postingSiteNodeId is null, requirementText is null from kobos;"),
              "unpublished|1|1\n");
    EXPECT_FALSE(session().fetchKoboSettings(kobo()).requirementText.has_value());
}

TEST_F(KolvaPostingStore, PublicationRowKeepsItsColumnsAndNullRegistration)
{
    KolvaPostingSitePublication p = publication(site(), pub(0), "あらすじ");
    // Tags are stored as the JSON text of a string array, in the form s_checkPostingTagsJson
    // accepts.
    p.tags = R"(["異世界","恋愛"])";
    p.publicationState = "serializing";
    p.firstPublishedAt = 133000000000000000;
    p.managementUrl = "m";
    p.readerUrl = "r";
    session().storePostingSitePublication(p);
    commit();
    // publicationNodeId was never set, so its column is null, and the other columns come back byte
    // for byte, the JSON tag text included.
    EXPECT_EQ(vault("select publicationNodeId is null, synopsis, tags, publicationState, firstPublishedAt, "
                    "managementUrl, readerUrl from posting_site_publications;"),
              "1|あらすじ|[\"異世界\",\"恋愛\"]|serializing|133000000000000000|m|r\n");
    const KolvaPostingSitePublication back = session().fetchPostingSitePublication(site(), pub(0));
    EXPECT_TRUE(back.found);
    EXPECT_TRUE(back.publicationNodeId.isNull());
    EXPECT_EQ(back.tags, p.tags);
    EXPECT_EQ(back.firstPublishedAt, p.firstPublishedAt);
    // pub(1) has no publication; its default echoes the published manuscript and uses state
    // "scheduled" and tags "[]".
    const KolvaPostingSitePublication none = session().fetchPostingSitePublication(site(), pub(1));
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.publishedRevisionNodeId, pub(1));
    EXPECT_EQ(none.publicationState, "scheduled");
    EXPECT_EQ(none.tags, "[]");
}

// The batch reads answer, for every identifier in request order, exactly what the read of
// that one identifier answers, whichever layer holds its records: the vault alone, pending
// rows over vault rows, delete markers over vault rows, pending rows alone, or nothing. One
// request mixes them all, so a record must never land under another parent.
TEST_F(KolvaPostingStore, BatchReadsAgreeWithSingleReadsInEveryLayer)
{
    KolvaOutlineState& o = outline();
    const uint32_t koboRoot = o.indexOf(KolvaFixedNodeId::KoboRoot);
    const uint32_t siteRoot = o.indexOf(KolvaFixedNodeId::PostingSiteRoot);
    const uint32_t kobo2 = s_appendTestNode(o, koboRoot, K::Kobo, "公募B");
    const uint32_t kobo3 = s_appendTestNode(o, koboRoot, K::Kobo, "公募C");
    const uint32_t site3 = s_appendTestNode(o, siteRoot, K::PostingSite, "サイトC");
    const uint32_t revision3 = s_appendTestNode(o, m_work.draft, K::Revision, "第3稿");
    // The new contests, site and revision are marked dirty and committed first so records below
    // can refer to them without breaking foreign keys.
    for (const uint32_t node : {kobo2, kobo3, site3, revision3})
        o.markDirty(node);
    commit();
    const GUID rev1 = id(m_work.revision), rev2 = id(m_revision2), rev3 = id(revision3);
    // Entry with zero entry and site identifiers; only contest, revision, published manuscript and
    // status vary.
    const auto entry = [](const GUID& k, const GUID& revision, const GUID& published, const char* status) {
        return KolvaKoboEntry{k, GUID{}, revision, GUID{}, published, false, status};
    };
    // Settings that differ only in koboUrl, so each contest's settings can be told apart in the
    // comparisons.
    const auto settings = [](const char* url) {
        KolvaKoboSettings s;
        s.koboUrl = url;
        return s;
    };

    // Committed: contest A (vault only) and B (to be changed), sites A (vault only) and B.
    for (const GUID& k : {kobo(), id(kobo2)}) {
        // Contests A and B each get settings, two entries (pub(0) on the first revision, pub(1) on
        // the second) and two events; the event identifiers differ by contest, 201/202 for A and
        // 211/212 for B.
        session().storeKoboSettings(k, settings(k == kobo() ? "A" : "B"));
        session().storeKoboEntry(entry(k, rev1, pub(0), "applied"));
        session().storeKoboEntry(entry(k, rev2, pub(1), "considering"));
        session().storeKoboEvent(event(k, testGuid(k == kobo() ? 201 : 211), "一次"));
        session().storeKoboEvent(event(k, testGuid(k == kobo() ? 202 : 212), "二次"));
    }
    for (const GUID& s : {site(), id(m_site2)}) {
        // Sites A and B each get publications A0..A2 or B0..B2 for pub(0)..pub(2).
        for (int i = 0; i < 3; ++i)
            session().storePostingSitePublication(publication(s, pub(i), (s == site() ? "A" : "B") + std::to_string(i)));
    }
    commit();

    // Pending: B's settings, one entry and one event replaced, one of each deleted, one added;
    // site B loses its first registration and gains another; contest C and site C exist only
    // in the journal.
    auto bulk = session().beginBulk();
    // Contest B gets a pending row over each kind of vault row, so reads of B must merge both
    // layers.
    session().storeKoboSettings(id(kobo2), settings("B'"));
    session().deleteKoboEntry(id(kobo2), GUID{}, pub(0));
    session().storeKoboEntry(entry(id(kobo2), rev2, pub(1), "awarded"));
    session().storeKoboEntry(entry(id(kobo2), rev3, pub(2), "notApplied"));
    session().deleteKoboEvent(id(kobo2), testGuid(211));
    session().storeKoboEvent(event(id(kobo2), testGuid(212), "二次選考"));
    session().storeKoboEvent(event(id(kobo2), testGuid(213), "最終"));
    session().deletePostingSitePublication(id(m_site2), pub(0));
    session().storePostingSitePublication(publication(id(m_site2), pub(3), "R4"));
    session().storeKoboSettings(id(kobo3), settings("C"));
    session().storeKoboEntry(entry(id(kobo3), rev1, pub(3), "announced"));
    session().storeKoboEvent(event(id(kobo3), testGuid(221), "発表"));
    session().storePostingSitePublication(publication(id(site3), pub(1), "C1"));
    // A marker of contest A's published manuscript under contest C hides nothing of A.
    session().deleteKoboEntry(id(kobo3), GUID{}, pub(1));

    // The request mixes vault-only, merged and journal-only contests, an unknown identifier and a
    // repeat of the first, so every layer appears in one batch.
    const std::vector<GUID> kobos{kobo(), id(kobo2), id(kobo3), testGuid(299), kobo()};
    const std::vector<GUID> sites{site(), id(m_site2), id(site3), testGuid(298), id(m_site2)};
    const auto settingsText = [](const KolvaKoboSettings& s) {
        // Renders the fields that differ between layers, including found, so a default and a
        // stored record never compare equal.
        return hexOf(s.koboNodeId) + "|" + (s.found ? "found|" : "none|") + s.entryRoute + "|" + s.koboUrl;
    };
    const auto entriesText = [&](const std::vector<KolvaKoboEntry>& rows) {
        std::string text;
        for (const KolvaKoboEntry& e : rows)
            text += hexOf(e.koboNodeId) + ":" + hexOf(e.publishedRevisionNodeId) + ":" + hexOf(e.revisionNodeId) +
                    ":" + e.entryStatus + " ";
        return text;
    };
    const auto eventsText = [&](const std::vector<KolvaKoboEvent>& rows) {
        std::string text;
        for (const KolvaKoboEvent& e : rows)
            text += hexOf(e.koboNodeId) + ":" + hexOf(e.eventId) + ":" + e.eventName + " ";
        return text;
    };
    const auto idsText = [&](const std::vector<GUID>& rows) {
        std::string text;
        for (const GUID& g : rows)
            text += hexOf(g) + " ";
        return text;
    };

    // Checked against the single reads, and against the plain expectation for a few.
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::vector<KolvaKoboSettings> batchSettings = session().fetchKoboSettingsBatch(kobos);
        const auto batchEntries = session().fetchKoboEntriesBatch(kobos);
        const auto batchEvents = session().fetchKoboEventsBatch(kobos);
        // Each batch returns exactly one result per requested identifier, repeats and unknown
        // identifiers included.
        ASSERT_EQ(batchSettings.size(), kobos.size());
        ASSERT_EQ(batchEntries.size(), kobos.size());
        ASSERT_EQ(batchEvents.size(), kobos.size());
        for (size_t i = 0; i < kobos.size(); ++i) {
            SCOPED_TRACE("contest " + std::to_string(i));
            EXPECT_EQ(settingsText(batchSettings[i]), settingsText(session().fetchKoboSettings(kobos[i])));
            EXPECT_EQ(entriesText(batchEntries[i]), entriesText(session().fetchKoboEntries(kobos[i])));
            EXPECT_EQ(eventsText(batchEvents[i]), eventsText(session().fetchKoboEvents(kobos[i])));
        }
        const auto batchIds = session().fetchPostingSitePublishedRevisionIdsBatch(sites);
        const auto batchRecords = session().fetchPostingSitePublicationsBatch(sites);
        ASSERT_EQ(batchIds.size(), sites.size());
        ASSERT_EQ(batchRecords.size(), sites.size());
        for (size_t i = 0; i < sites.size(); ++i) {
            SCOPED_TRACE("site " + std::to_string(i));
            const std::vector<KolvaPostingSitePublication> records = session().fetchPostingSitePublications(sites[i]);
            std::vector<GUID> single;
            for (const KolvaPostingSitePublication& p : records)
                single.push_back(p.publishedRevisionNodeId);
            EXPECT_EQ(idsText(batchIds[i]), idsText(single));
            EXPECT_EQ(synopses(batchRecords[i]), synopses(records));
            // Every record in a site's batch result must belong to that site, so records are never
            // filed under another parent.
            for (const KolvaPostingSitePublication& p : batchRecords[i])
                EXPECT_EQ(p.postingSiteNodeId, sites[i]);
        }
        // Site B: B0 hidden by its marker, B1 and B2 from the vault, R4 appended from the journal.
        EXPECT_EQ(synopses(batchRecords[1]), (std::vector<std::string>{"B1", "B2", "R4"}));
        EXPECT_EQ(synopses(batchRecords[0]), (std::vector<std::string>{"A0", "A1", "A2"}));
        EXPECT_EQ(batchSettings[1].koboUrl, "B'");
        // Contest B: the pub(0) entry is deleted, pub(1) is replaced with "awarded" and pub(2) is
        // added on the third revision, in that order.
        EXPECT_EQ(entriesText(batchEntries[1]), entriesText({entry(id(kobo2), rev2, pub(1), "awarded"),
                                                             entry(id(kobo2), rev3, pub(2), "notApplied")}));
        // Event 211 is deleted, 212 is renamed and 213 is appended.
        EXPECT_EQ(eventsText(batchEvents[1]), eventsText({event(id(kobo2), testGuid(212), "二次選考"),
                                                          event(id(kobo2), testGuid(213), "最終")}));
        EXPECT_EQ(idsText(batchIds[1]), idsText({pub(1), pub(2), pub(3)}));
        // Site C exists only in the journal, and its single publication is for pub(1).
        EXPECT_EQ(idsText(batchIds[2]), idsText({pub(1)}));
        // Position 3 is the unknown contest: a default that is not found, carries its identifier
        // and has no entries.
        EXPECT_FALSE(batchSettings[3].found);
        EXPECT_EQ(batchSettings[3].koboNodeId, testGuid(299)) << "the default carries the identifier";
        EXPECT_TRUE(batchEntries[3].empty());
        EXPECT_TRUE(batchIds[3].empty());
        EXPECT_EQ(entriesText(batchEntries[4]), entriesText(batchEntries[0])) << "a repeated identifier answers again";
    };
    check("pending");
    // The same check must hold once the journal is flushed, and the flush must keep the foreign
    // keys.
    bulk.commit();
    EXPECT_EQ(vault("pragma foreign_key_check;"), "");
    check("committed");

    // An empty request gives an empty answer from each batch read.
    EXPECT_TRUE(session().fetchKoboSettingsBatch({}).empty());
    EXPECT_TRUE(session().fetchKoboEntriesBatch({}).empty());
    EXPECT_TRUE(session().fetchKoboEventsBatch({}).empty());
    EXPECT_TRUE(session().fetchPostingSitePublishedRevisionIdsBatch({}).empty());
    EXPECT_TRUE(session().fetchPostingSitePublicationsBatch({}).empty());
}

// A malformed identifier in a stored row is named by the reader, not taken for another node.
TEST_F(KolvaPostingStore, MalformedJournalIdentifiersAreNamed)
{
    // Each case writes one raw row straight into a journal table, bypassing the session, with a
    // malformed identifier value in one column, and names the read that must fail and its exact
    // message.
    struct Case {
        const char* insert;
        std::function<void(KolvaWorkspaceSession&, const GUID&)> read;
        const char* message;
    };
    const Case cases[] = {
        {"insert into koboEvents (koboNodeId, eventId) values (?, x'00112233');",
         [](KolvaWorkspaceSession& s, const GUID& k) { s.fetchKoboEvents(k); }, "bad dirty kobo event eventId"},
        {"insert into koboEntries (koboNodeId, entryNodeId, revisionNodeId, publishedRevisionNodeId) "
         "values (?, x'01', x'00000000000000000000000000000001', x'00000000000000000000000000000002');",
         [](KolvaWorkspaceSession& s, const GUID& k) { s.fetchKoboEntries(k); }, "bad dirty kobo entry entryNodeId"},
        {"insert into kobos (koboNodeId, postingSiteNodeId) values (?, x'0102');",
         [](KolvaWorkspaceSession& s, const GUID& k) { s.fetchKoboSettings(k); }, "bad dirty kobo postingSiteNodeId"},
        {"insert into deleteKoboEvents (koboNodeId, eventId) values (?, 'text');",
         [](KolvaWorkspaceSession& s, const GUID& k) { s.fetchKoboEvents(k); }, "bad dirty kobo event delete eventId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The journal is cleared before each case so only that case's row can cause the error.
        session().dirtyVault()->clearAll();
        {
            // The statement lives in its own block, so it is destroyed before the read runs.
            KolvaSqliteStatement stmt(session().dirtyVault()->connection(), c.insert, "prepare", "step");
            // Parameter 1 is the contest key, so the read of kobo() reaches the malformed row.
            stmt.bindGuid(1, kobo());
            stmt.stepDone();
        }
        // The message names the table and column of the bad value instead of reading it as some
        // other node.
        EXPECT_EQ(exceptionText([&] { c.read(session(), kobo()); }), c.message);
    }
    // Clears the last case's row so the malformed data does not remain in the journal after the
    // test.
    session().dirtyVault()->clearAll();
}

TEST_F(KolvaPostingStore, DeletingContestWithItsNamedSiteKeepsForeignKeys)
{
    // The contest's settings name site A, so the settings row has a foreign key to that site.
    KolvaKoboSettings s;
    s.entryRoute = "postingSite";
    s.postingSiteNodeId = site();
    session().storeKoboSettings(kobo(), s);
    commit();
    auto bulk = session().beginBulk();
    // Site and contest are deleted in one bulk; the commit must remove the settings row and still
    // leave no dangling reference.
    session().markNodesDeleted({site(), kobo()});
    bulk.commit();
    EXPECT_EQ(vault("select count(*) from kobos;"), "0\n");
    EXPECT_EQ(vault("pragma foreign_key_check;"), "");
}

// ---- Rules shared by the session, the outline and the agent tools ----

TEST(KolvaPostingRules, TagsTexts)
{
    // checked is the normalized text s_checkPostingTagsJson returns, and parsed is the list
    // s_parsePostingTags returns when parses is true.
    struct Case {
        const char* tags;
        const char* checked; // nullptr: refused
        std::vector<std::string> parsed;
        bool parses;
    };
    const Case cases[] = {
        {"", "[]", {}, true},
        {"[]", "[]", {}, true},
        {R"(["a", "", "a"])", R"(["a", "", "a"])", {"a", "", "a"}, true},
        {R"(["a", 1])", nullptr, {}, false},
        {R"({"a": "b"})", nullptr, {}, false},
        {"[", nullptr, {}, false},
        {R"("a")", nullptr, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags);
        if (c.checked)
            EXPECT_EQ(s_checkPostingTagsJson(c.tags), c.checked);
        else
            EXPECT_EQ(exceptionText([&] { s_checkPostingTagsJson(c.tags); }),
                      "投稿タグは文字列配列のJSONで保存してください。");
        if (c.parses)
            EXPECT_EQ(s_parsePostingTags(c.tags), c.parsed);
        else
            EXPECT_EQ(exceptionText([&] { s_parsePostingTags(c.tags); }), "投稿タグJSONが不正です。");
    }
}

// The search reads the usual tag texts without a JSON document; every text, usual or not,
// must read exactly as the JSON parser reads it (the oracle here), refusals included.
TEST(KolvaPostingRules, TagTextsReadAsTheJsonParserReadsThem)
{
    const auto oracle = [](const std::string& text) -> std::string {
        // The third argument false makes nlohmann::json::parse return a discarded value instead of
        // throwing, and that value is not an array, so every parse failure maps to "(refused)".
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_array())
            return "(refused)";
        std::string out;
        for (const nlohmann::json& e : parsed) {
            if (!e.is_string())
                return "(refused)";
            // Each tag is wrapped in angle brackets so empty tags and tag boundaries stay visible
            // in the compared text.
            out += "<" + e.get<std::string>() + ">";
        }
        return out;
    };
    const auto read = [](const std::string& text) -> std::string {
        try {
            std::string out;
            for (const std::string& tag : s_parsePostingTags(text))
                out += "<" + tag + ">";
            return out;
        } catch (const std::exception& e) {
            // Any refusal must carry the parser's fixed message; it is then turned into the same
            // "(refused)" marker the oracle uses.
            EXPECT_STREQ(e.what(), "投稿タグJSONが不正です。");
            return "(refused)";
        }
    };
    // Texts with whitespace, escapes, raw bytes, embedded NUL characters, trailing characters and
    // broken syntax; the std::string(ptr, 6) forms keep the NUL that a plain literal would end at.
    const std::string texts[] = {
        R"(["ファンタジー","長編"])", " \t[ \"a\" ,\r\n\"\" ]\n", "[]", "[ ]", R"(["a\"b","c\\d"])",
        R"(["\u00e9\ud83d\ude00"])", "\xEF\xBB\xBF[\"bom\"]", "[\"\xF0\x9F\x98\x80\"]", "[\"\x7F\"]",
        "[\"\xFF\"]", "[\"\xED\xA0\x80\"]", "[\"\xC0\xAF\"]", "[\"\xE3\x81\"]", "[\"a\tb\"]",
        std::string("[\"a\0\"]", 6), std::string("[\"a\"]\0", 6), R"(["a",])", R"([,"a"])", R"(["a"] x)",
        R"(["a")", R"(["a" "b"])", "[1]", R"({"a":"b"})", R"("a")", "[", "]", " ",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), oracle(text));
    }
}

TEST(KolvaPostingRules, SearchTermsFoldOnlyAsciiAndSplitAtIdeographicSpace)
{
    // ASCII whitespace and the ideographic space U+3000 both separate terms; only ASCII letters
    // are lowered, so the fullwidth term keeps its case.
    EXPECT_EQ(s_splitSearchTerms("  Foo\u3000ＢＡＲ\tbaz\r\n"),
              (std::vector<std::u16string>{u"foo", u"ＢＡＲ", u"baz"}));
    EXPECT_TRUE(s_splitSearchTerms(" \u3000 ").empty());
    // "Ä" is left alone while the ASCII "B" is lowered, giving "Äb".
    EXPECT_EQ(s_splitSearchTerms("ÄB"), (std::vector<std::u16string>{u"Äb"})) << "only A-Z fold";

    // Each query tag must equal some whole tag, ignoring ASCII case; an empty query matches any
    // tag list.
    EXPECT_TRUE(s_tagsMatch({"Fantasy", "恋愛"}, {"fantasy"}));
    EXPECT_TRUE(s_tagsMatch({"Fantasy"}, {}));
    EXPECT_FALSE(s_tagsMatch({"HighFantasy"}, {"fantasy"})) << "whole tags only";
    EXPECT_FALSE(s_tagsMatch({"Fantasy"}, {"fantasy", "恋愛"})) << "every query tag must be there";
}

TEST(KolvaPostingRules, Vocabularies)
{
    // The vocabulary checks are case-sensitive and refuse the empty string.
    EXPECT_TRUE(s_isPublicationState("unfinished"));
    EXPECT_FALSE(s_isPublicationState("Serializing"));
    EXPECT_TRUE(s_isKoboEntryStatus("awarded"));
    EXPECT_FALSE(s_isKoboEntryStatus(""));
    EXPECT_TRUE(s_isKoboEntryRoute("postingSite"));
    EXPECT_FALSE(s_isKoboEntryRoute("PostingSite"));
}

} // namespace
