// The session's posting and contest summaries (rebuilds, change detection, per-node queries,
// observers), its checked edits of publications, contest settings, entries and events, and
// the publication search, on a real vault folder.
#include "store/KolvaPostingTestFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace kolva_test;

// One object registered as both kinds of observer, with a separate counter for each kind, so a
// test can check exactly how many change notices each summary sent.
struct CountingObserver : IKolvaPostingSummaryObserver, IKolvaKoboSummaryObserver {
    void onPostingSummaryChanged() override { ++posting; }
    void onKoboSummaryChanged() override { ++kobo; }
    int posting = 0;
    int kobo = 0;
};

// Adds two helpers to the posting fixture: one publishes and registers in a single call, the other
// builds the publication record that the session's save calls take.
class KolvaPostingSummary : public KolvaPostingFixture {
protected:
    // Registers a published manuscript of the revision on the sites; returns it.
    uint32_t registered(uint32_t revision, std::initializer_list<uint32_t> sites)
    {
        // Each registration becomes a child node of its site, which the tests later reach as
        // node(site).children().
        const uint32_t published = publish(revision);
        for (const uint32_t site : sites)
            outline().registerToPostingSite(site, published);
        return published;
    }
    // Fills only the state, the tags JSON text and the synopsis, and leaves every other field at
    // its default, so a case changes just what it tests.
    KolvaPostingSitePublication savedAs(const char* state, const char* tags, const char* synopsis = "")
    {
        KolvaPostingSitePublication p;
        p.publicationState = state;
        p.tags = tags;
        p.synopsis = synopsis;
        return p;
    }
};

// Before any rebuild the summary is not ready: totals are all zero and a registration reports the
// default state "scheduled" with no characters.
TEST_F(KolvaPostingSummary, BeforeTheFirstRebuildEverythingIsZero)
{
    const uint32_t published = registered(m_work.revision, {m_siteA});
    const uint32_t registration = node(m_siteA).children()[0];
    EXPECT_FALSE(session().isPostingSummaryReady());
    EXPECT_EQ(session().postingSummaryTotals(), KolvaPostingSummaryTotals{});
    const KolvaPostingRegistrationSummary none = session().postingRegistrationSummary(registration);
    EXPECT_EQ(none.publicationState, "scheduled");
    EXPECT_EQ(none.charCount, 0u);
    // Node kind is checked even before a rebuild: a published manuscript is not a registration,
    // and the contest node m_kobo is not a site.
    EXPECT_EQ(exceptionText([&] { session().postingRegistrationSummary(published); }),
              "投稿登録サマリーは投稿登録ノードでのみ使用できます。");
    EXPECT_EQ(exceptionText([&] { session().postingSiteSummary(m_kobo); }),
              "投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
}

TEST_F(KolvaPostingSummary, RevisionsCountOnceAndAnUnchangedRebuildReportsNoChange)
{
    // Two published manuscripts of one revision, one of them on three sites.
    const uint32_t p1 = registered(m_work.revision, {m_siteA, m_siteB});
    const uint32_t p2 = registered(m_work.revision, {m_siteA});
    // A manuscript of a second revision with no registration, so its registrationCount is 0.
    const uint32_t p3 = publish(m_revision2); // not registered anywhere
    EXPECT_TRUE(session().rebuildPostingSummary());
    EXPECT_TRUE(session().isPostingSummaryReady());
    const KolvaPostingSummaryTotals totals = session().postingSummaryTotals();
    // Per-site figures count each registration, so siteA holds p1 and p2 at 1500 each for a
    // charCount of 3000, while revisionCharCount counts their shared revision once, at 1500.
    EXPECT_EQ(totals.postingSiteCount, 2u);
    EXPECT_EQ(totals.publicationCount, 1u);
    EXPECT_EQ(totals.charCount, 1500u);
    EXPECT_EQ(totals.publishedRevisionCount, 2u);
    EXPECT_EQ(totals.revisionCount, 1u);
    EXPECT_EQ(totals.revisionManuscriptCount, 2u);
    EXPECT_EQ(session().publishedManuscriptSummary(p1).registrationCount, 2u);
    EXPECT_EQ(session().publishedManuscriptSummary(p2).registrationCount, 1u);
    EXPECT_EQ(session().publishedManuscriptSummary(p3).registrationCount, 0u);
    const KolvaPostingSiteSummary siteA = session().postingSiteSummary(m_siteA);
    EXPECT_EQ(siteA.publicationCount, 2u);
    EXPECT_EQ(siteA.charCount, 3000u);
    EXPECT_EQ(siteA.revisionCharCount, 1500u);
    // Rebuilding over unchanged data returns false, which is what keeps observers quiet.
    EXPECT_FALSE(session().rebuildPostingSummary()) << "nothing changed";

    // A renamed revision shows at once; a state change is a change.
    outline().rename(m_work.revision, "決定稿");
    // A ready summary shows the new name without waiting for a rebuild.
    EXPECT_EQ(session().publishedManuscriptSummary(p1).displayName, "決定稿");
    session().savePostingSitePublication(m_siteB, p1, savedAs("completed", "[]"));
    EXPECT_EQ(session().postingRegistrationSummary(node(m_siteB).children()[0]).publicationState, "completed")
        << "a ready summary takes a new state in place";
    // The next rebuild still reports a change, although both edits were already visible in the
    // summary.
    EXPECT_TRUE(session().rebuildPostingSummary()) << "the revision's new name is a change";
    EXPECT_FALSE(session().rebuildPostingSummary());
}

// The fixture still has one contest, so koboCount is 1; the posting and contest rebuilds each
// report a change only on their first run.
TEST_F(KolvaPostingSummary, AVaultWithoutSitesIsReadyWithZeros)
{
    EXPECT_TRUE(session().rebuildPostingSummary());
    EXPECT_FALSE(session().rebuildPostingSummary());
    EXPECT_TRUE(session().rebuildKoboSummary());
    EXPECT_FALSE(session().rebuildKoboSummary());
    EXPECT_EQ(session().koboSummaryTotals().koboCount, 1u);
    // A contest with no entry start or end reports "notSet".
    EXPECT_EQ(session().koboSummary(m_kobo).entryPeriodStatus, "notSet");
}

TEST_F(KolvaPostingSummary, ObserversHearOnlyRealChanges)
{
    CountingObserver observer;
    const uint32_t p1 = registered(m_work.revision, {m_siteA});
    session().addPostingSummaryObserver(&observer);
    session().addKoboSummaryObserver(&observer);
    // Both counters already read 1 here, which the test attributes to the first rebuild.
    EXPECT_EQ(observer.posting, 1) << "the first rebuild is a change";
    EXPECT_EQ(observer.kobo, 1);

    // Saving with the same state leaves the summary alone; a new state updates it in place.
    session().savePostingSitePublication(m_siteA, p1, savedAs("scheduled", "", "あらすじ"));
    EXPECT_EQ(observer.posting, 1);
    session().savePostingSitePublication(m_siteA, p1, savedAs("serializing", "[]"));
    EXPECT_EQ(observer.posting, 2);
    EXPECT_EQ(session().postingRegistrationSummary(node(m_siteA).children()[0]).publicationState, "serializing");

    KolvaKoboSettings settings;
    // A start time with no end gives the status "open".
    settings.entryStartAt = 1;
    session().saveKoboSettings(m_kobo, settings);
    EXPECT_EQ(observer.kobo, 2);
    EXPECT_EQ(session().koboSummary(m_kobo).entryPeriodStatus, "open");
    session().saveKoboSettings(m_kobo, settings);
    EXPECT_EQ(observer.kobo, 2) << "the same settings change nothing";

    // Dispatching adds no further posting notice, so every notice counted above was delivered
    // during the save that caused it.
    session().dispatchPendingNotifications();
    EXPECT_EQ(observer.posting, 2);
    // Both removals come before observer, a local, goes out of scope.
    session().removePostingSummaryObserver(&observer);
    session().removeKoboSummaryObserver(&observer);
}

// Every invalid save throws its message before anything reaches the table, which still holds no
// rows after each case.
TEST_F(KolvaPostingSummary, PublicationSavesAreCheckedFirst)
{
    const uint32_t p1 = registered(m_work.revision, {m_siteA});
    struct Case {
        KolvaPostingSitePublication publication;
        const char* message;
    };
    KolvaPostingSitePublication negative = savedAs("scheduled", "[]");
    negative.firstPublishedAt = -1;
    // States are matched exactly, so "Serializing" is rejected where "serializing" is accepted,
    // and the tags must be a JSON array holding only strings.
    const Case cases[] = {
        {negative, "初公開日時設定が不正です。"},
        {savedAs("Serializing", "[]"), "投稿作品の状態が不正です。"},
        {savedAs("scheduled", R"(["a", 1])"), "投稿タグは文字列配列のJSONで保存してください。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exceptionText([&] { session().savePostingSitePublication(m_siteA, p1, c.publication); }), c.message);
        EXPECT_EQ(session().dirtyVault()->countRows("postingSitePublications"), 0u) << c.message;
    }
    // A site node passed where a published manuscript belongs is rejected.
    EXPECT_EQ(exceptionText([&] { session().savePostingSitePublication(m_siteA, m_siteB, savedAs("scheduled", "")); }),
              "投稿サイトへ登録する公開原稿を選択してください。");
    // An empty tags text is stored as the JSON "[]".
    session().savePostingSitePublication(m_siteA, p1, savedAs("unfinished", ""));
    EXPECT_EQ(session().fetchPostingSitePublication(id(m_siteA), id(p1)).tags, "[]");
}

TEST_F(KolvaPostingSummary, ContestSettingsAreCheckedFirst)
{
    struct Case {
        std::function<void(KolvaKoboSettings&)> edit;
        const char* message; // nullptr: saved
    };
    // Each case starts from default settings with entryRoute cleared to "", then applies its edit.
    const Case cases[] = {
        {[](KolvaKoboSettings& s) { s.entryRoute = "mail"; }, "公募応募形式が不正です。"},
        {[](KolvaKoboSettings& s) { s.entryRoute = "postingSite"; }, "投稿サイト応募では対象の投稿サイトを選択してください。"},
        {[&](KolvaKoboSettings& s) {
             s.entryRoute = "postingSite";
             s.postingSiteNodeId = id(m_kobo);
         },
         "投稿サイト設定は投稿サイトエンティティでのみ使用できます。"},
        {[](KolvaKoboSettings& s) { s.entryEndAt = -1; }, "募集期間設定が不正です。"},
        {[](KolvaKoboSettings& s) {
             // The end may not come before the start; here it ends at 9 after starting at 10.
             s.entryStartAt = 10;
             s.entryEndAt = 9;
         },
         "募集終了日時は募集開始日時以降にしてください。"},
        {[](KolvaKoboSettings& s) { s.requirementMinCharCount = -1; }, "募集下限文字数が不正です。"},
        {[](KolvaKoboSettings& s) { s.requirementMaxCharCount = -1; }, "募集上限文字数が不正です。"},
        {[](KolvaKoboSettings& s) {
             s.requirementMinCharCount = 10;
             s.requirementMaxCharCount = 5;
         },
         "募集上限文字数は下限文字数以上にしてください。"},
        {[](KolvaKoboSettings& s) { s.entryEndAt = 9; }, nullptr},
        {[](KolvaKoboSettings& s) {
             s.requirementMinCharCount = 0;
             s.requirementMaxCharCount = 0;
             s.requirementText = "";
         },
         nullptr},
        {[&](KolvaKoboSettings& s) { s.postingSiteNodeId = id(m_siteA); }, nullptr},
    };
    // For every saved case the empty route reads back as "unpublished", and any site id given is
    // dropped, including the one set in the last case.
    for (const Case& c : cases) {
        KolvaKoboSettings settings;
        settings.entryRoute = "";
        c.edit(settings);
        if (c.message) {
            EXPECT_EQ(exceptionText([&] { session().saveKoboSettings(m_kobo, settings); }), c.message);
            continue;
        }
        session().saveKoboSettings(m_kobo, settings);
        const KolvaKoboSettings back = session().fetchKoboSettings(id(m_kobo));
        EXPECT_EQ(back.entryRoute, "unpublished");
        EXPECT_TRUE(back.postingSiteNodeId.isNull()) << "the unpublished route drops the site";
        EXPECT_FALSE(back.requirementText.has_value()) << "an empty text is saved as absent";
    }
    // Repeated saves update the single contest row instead of adding rows, and they leave no
    // broken foreign key behind.
    EXPECT_EQ(vault("select count(*) from kobos;"), "1\n");
    EXPECT_EQ(vault("pragma foreign_key_check;"), "");
}

TEST_F(KolvaPostingSummary, EntriesAndEventsThroughTheSession)
{
    const uint32_t p1 = publish(m_work.revision);
    outline().applyToKobo(m_kobo, kNoNodeIndex, p1);
    KolvaKoboEntry entry;
    // "won" is not an accepted entry status, but "awarded" is.
    entry.entryStatus = "won";
    EXPECT_EQ(exceptionText([&] { session().updateKoboEntry(m_kobo, kNoNodeIndex, p1, entry); }),
              "公募応募作品の状態が不正です。");
    entry.entryStatus = "awarded";
    session().updateKoboEntry(m_kobo, kNoNodeIndex, p1, entry);
    EXPECT_EQ(session().loadKoboOverview(m_kobo).entries.at(0).entry.entryStatus, "awarded");

    KolvaKoboEvent event;
    event.rangeStartAt = 10;
    event.rangeEndAt = 5;
    EXPECT_EQ(exceptionText([&] { session().addKoboEvent(m_kobo, event); }),
              "公募イベント判定終了は開始以降にしてください。");
    // Start is still 10 here, yet the message is about an invalid period rather than the order, so
    // the negative check runs before the comparison of start and end.
    event.rangeEndAt = -1;
    EXPECT_EQ(exceptionText([&] { session().addKoboEvent(m_kobo, event); }), "公募イベント判定期間が不正です。");
    event.rangeStartAt = event.rangeEndAt = 0;
    // The new event node comes back as an int32_t and is cast to uint32_t for the node calls that
    // follow.
    const int32_t eventNode = session().addKoboEvent(m_kobo, event);
    const GUID eventId = id(static_cast<uint32_t>(eventNode));

    // An event whose node was deleted for good still loses its row.
    outline().moveToTrash(static_cast<uint32_t>(eventNode));
    outline().emptyTrash();
    // Stores a row for an event id whose node no longer exists; removeKoboEvent must still delete
    // it, and the count after the commit proves that it did.
    KolvaKoboEvent again;
    again.koboNodeId = id(m_kobo);
    again.eventId = eventId;
    {
        auto bulk = session().beginBulk();
        session().storeKoboEvent(again);
        bulk.commit();
    }
    session().removeKoboEvent(m_kobo, eventId);
    session().removeKoboEntry(m_kobo, kNoNodeIndex, p1);
    commit();
    EXPECT_EQ(vault("select count(*) from kobo_events;"), "0\n");
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "0\n");
    // A site node passed as a contest is rejected.
    EXPECT_EQ(exceptionText([&] { session().loadKoboOverview(m_siteA); }),
              "公募設定は公募エンティティでのみ使用できます。");
}

TEST_F(KolvaPostingSummary, PublicationSearch)
{
    // Three registrations in total: p1 on siteA, and p2 on both siteA and siteB.
    const uint32_t p1 = registered(m_work.revision, {m_siteA});
    const uint32_t p2 = registered(m_revision2, {m_siteA, m_siteB});
    outline().rename(p1, "星の海");
    session().savePostingSitePublication(m_siteA, p1, savedAs("serializing", R"(["Fantasy","恋愛"])", "宇宙を旅する"));
    session().savePostingSitePublication(m_siteA, p2, savedAs("completed", R"(["HighFantasy"])", "短編"));

    struct Case {
        const char* name;
        std::function<void(KolvaPublicationSearchQuery&)> edit;
        uint64_t total;
        size_t items;
    };
    // In the "limit 0" and "offset" cases, totalCount still counts every match while items holds
    // only one page: a limit of 0 yields one item, and an offset of 5 yields none.
    const Case cases[] = {
        {"all", [](auto&) {}, 3, 3},
        {"one site", [&](auto& q) { q.postingSiteIndex = m_siteB; }, 1, 1},
        {"limit 0 gives one", [](auto& q) { q.limit = 0; }, 3, 1},
        {"offset past the end", [](auto& q) { q.offset = 5; }, 3, 0},
        {"tag whole and folded", [](auto& q) { q.tags = {"fantasy"}; }, 1, 1},
        {"two fields, two words", [](auto& q) { q.fuzzyQuery = "サイトａ\u3000宇宙"; }, 0, 0},
        {"site name and synopsis", [](auto& q) { q.fuzzyQuery = "サイトA\u3000宇宙"; }, 1, 1},
        {"no word across fields", [](auto& q) { q.fuzzyQuery = "海第"; }, 0, 0},
        {"names only", [](auto& q) { q.nameQuery = "第2稿"; }, 2, 2},
        {"state", [](auto& q) { q.publicationState = "completed"; }, 1, 1},
        {"every count", [](auto& q) { q.minCharCount = 0; }, 3, 3},
        {"empty range", [](auto& q) {
             q.minCharCount = 1000;
             q.maxCharCount = 999;
         },
         0, 0},
        {"min bound", [](auto& q) { q.minCharCount = 71; }, 1, 1},
    };
    for (const Case& c : cases) {
        KolvaPublicationSearchQuery query;
        c.edit(query);
        const KolvaPublicationSearchResult result = session().searchPublications(query);
        EXPECT_EQ(result.totalCount, c.total) << c.name;
        EXPECT_EQ(result.items.size(), c.items) << c.name;
    }
    KolvaPublicationSearchQuery big;
    big.limit = 1000;
    // A requested limit of 1000 comes back capped at 500.
    EXPECT_EQ(session().searchPublications(big).limit, 500u);
    KolvaPublicationSearchQuery tagged;
    tagged.tags = {"恋愛"};
    const KolvaPublicationSearchResult hit = session().searchPublications(tagged);
    ASSERT_EQ(hit.items.size(), 1u);
    EXPECT_EQ(hit.items[0].publishedDisplayName, "星の海");
    // Tags are parsed into a vector in their stored order.
    EXPECT_EQ(hit.items[0].tags, (std::vector<std::string>{"Fantasy", "恋愛"}));
    EXPECT_EQ(hit.items[0].charCount, 1500u);

    // A stored tags text that does not parse stops the search with its message.
    KolvaPostingSitePublication broken = session().fetchPostingSitePublication(id(m_siteB), id(p2));
    broken.tags = "[1]";
    session().storePostingSitePublication(broken);
    EXPECT_EQ(exceptionText([&] { session().searchPublications({}); }), "投稿タグJSONが不正です。");
}

// Only A-Z fold, whatever the locale; text the UTF-8 conversion repairs is searched as the
// repaired text (a malformed byte reads as U+FFFD), in synopsis and names alike.
TEST_F(KolvaPostingSummary, PublicationSearchFoldsOnlyAsciiLettersAndReadsMalformedTextAsConverted)
{
    const uint32_t p1 = registered(m_work.revision, {m_siteA});
    const uint32_t p2 = registered(m_revision2, {m_siteA});
    outline().rename(p1, "ABC物語");
    session().savePostingSitePublication(m_siteA, p1, savedAs("serializing", R"(["Ｆｕｌｌ"])", "QUIET Night"));
    KolvaPostingSitePublication odd = session().fetchPostingSitePublication(id(m_siteA), id(p2));
    // Stored directly, so the synopsis keeps its malformed byte.
    odd.synopsis = "前\xff壊れ";
    session().storePostingSitePublication(odd);

    struct Case {
        const char* fuzzy;
        const char* name;
        uint64_t total;
    };
    // A malformed byte reads as U+FFFD, not as a dropped byte, so "前壊れ" finds nothing while either
    // neighbour paired with U+FFFD finds the record.
    const Case cases[] = {
        {"abc", "", 1},
        {"quiet\u3000NIGHT", "", 1},
        {"ＡＢＣ", "", 0},
        {"ｆｕｌｌ", "", 0},
        {"Ｆｕｌｌ", "", 1},
        {"\uFFFD壊れ", "", 1},
        {"前\uFFFD", "", 1},
        {"前壊れ", "", 0},
        {"", "abc物", 1},
        {"", "ＡＢＣ", 0},
        {"", "第2稿 原稿", 0},
    };
    for (const Case& c : cases) {
        KolvaPublicationSearchQuery query;
        query.fuzzyQuery = c.fuzzy;
        query.nameQuery = c.name;
        EXPECT_EQ(session().searchPublications(query).totalCount, c.total) << c.fuzzy << " / " << c.name;
    }
}

// A name is searched as it stands when it is well-formed UTF-8, else as its UTF-16 conversion
// reads it (each malformed byte a U+FFFD): the edges of every sequence length on both sides.
TEST_F(KolvaPostingSummary, PublicationSearchTellsMalformedNamesFromWellFormedOnes)
{
    const uint32_t p = registered(m_work.revision, {m_siteA});
    struct Case {
        const char* bytes;
        bool malformed;
    };
    const Case cases[] = {
        {"\xC2\x80", false},         {"\xDF\xBF", false},         {"\xE0\xA0\x80", false},
        {"\xED\x9F\xBF", false},     {"\xEE\x80\x80", false},     {"\xEF\xBF\xBF", false},
        {"\xF0\x90\x80\x80", false}, {"\xF3\xBF\xBF\xBF", false}, {"\xF4\x8F\xBF\xBF", false},
        {"\x80", true},              {"\xC0\xAF", true},          {"\xC1\xBF", true},
        {"\xC2" "a", true},          {"\xE0\x9F\xBF", true},      {"\xED\xA0\x80", true},
        {"\xE3\x81", true},          {"\xF0\x8F\xBF\xBF", true},  {"\xF4\x90\x80\x80", true},
        {"\xF5\x80\x80\x80", true},  {"\xF0\x90\x80", true},      {"\xF8\x88\x80\x80\x80", true},
    };
    for (const Case& c : cases) {
        std::string hex;
        // Writes each byte as its decimal value followed by a space, so a failure names the case
        // that caused it.
        for (const char* b = c.bytes; *b; ++b)
            hex += std::to_string(static_cast<unsigned char>(*b)) + " ";
        SCOPED_TRACE(hex);
        // Each iteration renames the same node, so only the current case's name is searched.
        outline().rename(p, std::string("名") + c.bytes + "前");
        KolvaPublicationSearchQuery byName;
        byName.nameQuery = "\uFFFD";
        // Both the name query and the fuzzy query must agree: they hit only when the bytes are
        // malformed.
        EXPECT_EQ(session().searchPublications(byName).totalCount, c.malformed ? 1u : 0u);
        KolvaPublicationSearchQuery fuzzy;
        fuzzy.fuzzyQuery = "\uFFFD";
        EXPECT_EQ(session().searchPublications(fuzzy).totalCount, c.malformed ? 1u : 0u);
    }
}

} // namespace
