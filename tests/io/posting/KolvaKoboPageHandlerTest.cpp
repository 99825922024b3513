// The contest page's handler over a real vault: the dashboard of each of the six kinds, the
// saves with and without a following dashboard, the reset of entries in one bulk, events
// created and renamed, and the answers to bad messages.
#include "io/posting/KolvaKoboPageHandler.h"
#include "io/posting/KolvaRecordingPostingHost.h"
#include "store/KolvaPostingTestFixture.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

using namespace kolva_test;

// The fixture's vault supplies the session, the contest, the work and its revisions, and the
// posting sites. The handler is built over a recording host that keeps everything it is asked to
// post or do.
class KolvaKoboPageHandlerTest : public KolvaPostingFixture {
protected:
    void SetUp() override
    {
        KolvaPostingFixture::SetUp();
        m_host = std::make_unique<KolvaRecordingPostingHost>(m_session.get());
        // m_handler is declared after m_host, so it is destroyed first.
        m_handler = std::make_unique<KolvaKoboPageHandler>(*m_host);
    }
    std::string idText(uint32_t index) { return s_guidToString(id(index)); }
    void send(json message)
    {
        // Earlier posts are cleared before each message, so every check sees only the answers to
        // this one.
        m_host->posted.clear();
        m_handler->handleMessage(message.dump());
    }
    // A complete settings message for the contest: unpublished route, no site, times as the text
    // "0", and requirement fields null.
    json settingsPayload(const char* type)
    {
        return {{"type", type},       {"koboNodeId", idText(m_kobo)}, {"entryRoute", "unpublished"},
                {"postingSiteNodeId", ""}, {"entryStartAt", "0"},   {"entryEndAt", "0"},
                {"koboUrl", "https://example.com/kobo"}, {"announcementUrl", ""}, {"requirementMinCharCount", nullptr},
                {"requirementMaxCharCount", nullptr}, {"requirementText", nullptr}};
    }
    // Three revisions of the work, each published and entered (unpublished route).
    std::vector<uint32_t> enterThree()
    {
        // The third revision is built by hand with the setting and manuscripts-root children a
        // revision carries.
        const uint32_t revision3 = s_appendTestNode(outline(), m_work.draft, K::Revision, "第3稿");
        s_appendTestNode(outline(), revision3, K::Setting, "設定", KolvaNodeType::System);
        s_appendTestNode(outline(), revision3, K::ManuscriptsRoot, "原稿", KolvaNodeType::System);
        std::vector<uint32_t> published;
        // Each revision is published and entered with no posting site, so the entries follow
        // publishing order.
        for (const uint32_t revision : {m_work.revision, m_revision2, revision3}) {
            published.push_back(publish(revision));
            outline().applyToKobo(m_kobo, kNoNodeIndex, published.back());
        }
        return published;
    }
    json dashboardOf(uint32_t index)
    {
        // Exactly one post is expected. A null json is returned when there is none, so a missing
        // post fails an expectation instead of indexing an empty vector.
        m_handler->setNodeIndex(index);
        m_host->posted.clear();
        m_handler->showDashboard();
        EXPECT_EQ(m_host->posted.size(), 1u);
        return m_host->posted.empty() ? json() : m_host->posted[0];
    }

    std::unique_ptr<KolvaRecordingPostingHost> m_host;
    std::unique_ptr<KolvaKoboPageHandler> m_handler;
};

TEST_F(KolvaKoboPageHandlerTest, DashboardsOfTheSixKinds)
{
    const std::vector<uint32_t> published = enterThree();
    send({{"type", "kobo:save-event"}, {"koboNodeId", idText(m_kobo)}, {"eventId", ""}, {"eventName", "一次発表"},
          {"timingText", "2026年4月予定"}, {"rangeStartAt", "0"}, {"rangeEndAt", "0"}});
    const uint32_t events = outline().findKoboSubFolder(m_kobo, K::KoboEventsFolder);
    const uint32_t entries = outline().findKoboSubFolder(m_kobo, K::KoboEntriesFolder);
    // The event is the first event; the entry used is the second of the three.
    const uint32_t event = node(events).children()[0];
    const uint32_t entry = node(entries).children()[1];
    const uint32_t root = outline().indexOf(KolvaFixedNodeId::KoboRoot);

    struct Case {
        uint32_t node;
        const char* viewMode;
        uint32_t selected;
    };
    // The contest root shows management. The contest and both of its folders show the edit view
    // with the contest selected. An entry and an event each show their own view.
    const Case cases[] = {{root, "management", root},       {m_kobo, "edit", m_kobo}, {events, "edit", m_kobo},
                          {entries, "edit", m_kobo},        {entry, "entry", entry},  {event, "event", event}};
    for (const Case& c : cases) {
        const json d = dashboardOf(c.node);
        SCOPED_TRACE(c.viewMode);
        EXPECT_EQ(d["type"], "kobo:dashboard");
        EXPECT_EQ(d["viewMode"], c.viewMode);
        EXPECT_EQ(d["selectedNodeId"], idText(c.selected));
        EXPECT_EQ(d["rootNodeId"], idText(root)) << "the contest root, whatever is shown";
        EXPECT_EQ(d["displayName"], node(root).name().str());
        ASSERT_EQ(d["kobos"].size(), 1u);
        // Both posting sites of the fixture are listed on every view, whatever node is shown.
        ASSERT_EQ(d["postingSites"].size(), 2u);
        EXPECT_EQ(d["postingSites"][0]["displayName"], "サイトA");
    }
    const json kobo = dashboardOf(m_kobo)["kobos"][0];
    EXPECT_EQ(kobo["displayName"], "新人賞");
    EXPECT_EQ(kobo["entryRoute"], "unpublished");
    EXPECT_EQ(kobo["postingSiteNodeId"], "");
    EXPECT_TRUE(kobo["requirementMinCharCount"].is_null());
    EXPECT_TRUE(kobo["requirementText"].is_null());
    EXPECT_EQ(kobo["entryStartAt"], "0");
    EXPECT_EQ(kobo["summary"]["entryCount"], 3u);
    EXPECT_EQ(kobo["summary"]["eventCount"], 1u);
    ASSERT_EQ(kobo["entries"].size(), 3u);
    EXPECT_EQ(kobo["entries"][0]["publishedRevisionNodeId"], idText(published[0])) << "entries in node order";
    EXPECT_EQ(kobo["entries"][0]["postingSiteDisplayName"], "未公表");
    EXPECT_EQ(kobo["entries"][0]["entryStatus"], "notApplied");
    // An entry row has exactly ten fields; a field added or removed fails here.
    EXPECT_EQ(kobo["entries"][0].size(), 10u);
    EXPECT_EQ(kobo["events"][0]["eventName"], "一次発表");
    // An event's id in the payload is its node's id.
    EXPECT_EQ(kobo["events"][0]["eventId"], kobo["events"][0]["eventNodeId"]);
    EXPECT_EQ(kobo["events"][0]["eventNodeId"], idText(event));

    // Nodes of other kinds are refused; nothing is posted without a page or a node.
    m_handler->setNodeIndex(m_siteA);
    // A posting site is none of the four accepted kinds, so showing it throws instead of posting.
    EXPECT_EQ(exceptionText([&] { m_handler->showDashboard(); }),
              "公募ビューは公募管理ノード、公募ノード、応募作品ノード、イベントノードでのみ使用できます。");
    // With no page, nothing is posted. With kNoNodeIndex, nothing is posted either.
    m_host->pageExists = false;
    m_host->posted.clear();
    m_handler->setNodeIndex(m_kobo);
    m_handler->showDashboard();
    m_handler->setNodeIndex(kNoNodeIndex);
    m_host->pageExists = true;
    m_handler->showDashboard();
    EXPECT_TRUE(m_host->posted.empty());
}

TEST_F(KolvaKoboPageHandlerTest, SavesAnswerWithDashboardAndStatusUnlessQuiet)
{
    m_handler->setNodeIndex(m_kobo);
    json settings = settingsPayload("kobo:save-settings");
    // The minimum arrives as text and is posted back as the number 1000.
    settings["requirementMinCharCount"] = "1000";
    settings["requirementText"] = "原稿用紙換算";
    send(settings);
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:dashboard", "kobo:status"}))
        << "the status follows the dashboard";
    EXPECT_EQ(m_host->lastMessage(), "保存しました。");
    EXPECT_EQ(m_host->posted[0]["kobos"][0]["requirementMinCharCount"], 1000);
    EXPECT_EQ(m_host->posted[0]["kobos"][0]["requirementText"], "原稿用紙換算");
    // vault() returns query rows, each ended by a newline and with columns joined by '|'.
    EXPECT_EQ(vault("select koboUrl from kobos;"), "https://example.com/kobo\n");

    // The quiet variants store and say nothing; their failures are still answered.
    json quiet = settingsPayload("kobo:save-settings-quiet");
    // An empty requirement text is stored as absent, not as an empty string.
    quiet["requirementText"] = "";
    send(quiet);
    EXPECT_TRUE(m_host->posted.empty());
    EXPECT_FALSE(session().fetchKoboSettings(id(m_kobo)).requirementText.has_value());
    // A range that starts after it ends is refused, and the refusal is posted even by a quiet
    // save.
    send({{"type", "kobo:save-event-quiet"}, {"koboNodeId", idText(m_kobo)}, {"eventName", "x"},
          {"rangeStartAt", "200"}, {"rangeEndAt", "100"}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:error"}));
    EXPECT_EQ(m_host->lastMessage(), "公募イベント判定終了は開始以降にしてください。");
    const std::vector<uint32_t> published = enterThree();
    send({{"type", "kobo:update-entry-quiet"}, {"koboNodeId", idText(m_kobo)}, {"postingSiteNodeId", ""},
          {"publishedRevisionNodeId", idText(published[1])}, {"entryStatus", "applied"}});
    EXPECT_TRUE(m_host->posted.empty());
    EXPECT_EQ(session().loadKoboOverview(m_kobo).entries[1].entry.entryStatus, "applied");
    // The status "won" is refused; this message also leaves out postingSiteNodeId.
    send({{"type", "kobo:update-entry-quiet"}, {"koboNodeId", idText(m_kobo)},
          {"publishedRevisionNodeId", idText(published[1])}, {"entryStatus", "won"}});
    EXPECT_EQ(m_host->lastMessage(), "公募応募作品の状態が不正です。");
}

// A save names only the fields the user changed: the others keep what the vault holds now,
// whatever the page showed. Each named save is answered, stored or refused, and a flush
// hears the first failure among the saves before its answer.
TEST_F(KolvaKoboPageHandlerTest, PartialSavesWriteOverTheStoredRecordAndAreAnswered)
{
    // A full quiet save first stores the baseline record.
    send(settingsPayload("kobo:save-settings-quiet"));
    KolvaKoboSettings newer = session().fetchKoboSettings(id(m_kobo));
    newer.announcementUrl = "https://example.com/newer";
    // announcementUrl is changed directly in the vault, behind the page, to show that a later
    // partial save keeps it.
    session().saveKoboSettings(m_kobo, newer);

    // A save with a saveId is answered only by kobo:saved carrying that id.
    send({{"type", "kobo:save-settings-quiet"}, {"koboNodeId", idText(m_kobo)}, {"requirementText", "一人一作"}, {"saveId", "s1"}});
    EXPECT_EQ(m_host->posted, (std::vector<json>{{{"type", "kobo:saved"}, {"saveId", "s1"}}}));
    EXPECT_EQ(vault("select koboUrl, announcementUrl, requirementText from kobos;"),
              "https://example.com/kobo|https://example.com/newer|一人一作\n");

    send({{"type", "kobo:save-event"}, {"koboNodeId", idText(m_kobo)}, {"eventId", ""}, {"eventName", "一次発表"},
          {"timingText", "2026年4月予定"}, {"rangeStartAt", "100"}, {"rangeEndAt", "200"}});
    const std::string eventId = s_guidToString(session().fetchKoboEvents(id(m_kobo)).at(0).eventId);
    // Only the name changes; the timing text and the range end stay as stored.
    send({{"type", "kobo:save-event-quiet"}, {"koboNodeId", idText(m_kobo)}, {"eventId", eventId}, {"eventName", "最終発表"},
          {"saveId", "s2"}});
    const KolvaKoboEvent event = session().fetchKoboEvents(id(m_kobo)).at(0);
    EXPECT_EQ(event.eventName, "最終発表");
    EXPECT_EQ(event.timingText, "2026年4月予定");
    EXPECT_EQ(event.rangeEndAt, 200);

    // The flush request goes to the page with its id as text.
    ASSERT_TRUE(m_handler->requestFlush(41));
    EXPECT_EQ(m_host->posted.back(), (json{{"type", "kobo:flush"}, {"requestId", "41"}}));
    // A minimum above the maximum is refused, and the error carries the save's id.
    send({{"type", "kobo:save-settings-quiet"}, {"koboNodeId", idText(m_kobo)}, {"requirementMinCharCount", "500"},
          {"requirementMaxCharCount", "100"}, {"saveId", "s3"}});
    EXPECT_EQ(m_host->posted, (std::vector<json>{{{"type", "kobo:error"}, {"message", "募集上限文字数は下限文字数以上にしてください。"}, {"saveId", "s3"}}}));
    EXPECT_EQ(vault("select requirementMinCharCount is null from kobos;"), "1\n") << "a refused save stores nothing";
    // The page reports no error, yet the answer is the refused save's message, which was heard
    // before the flush ended.
    send({{"type", "kobo:flushed"}, {"requestId", "41"}, {"message", ""}});
    ASSERT_EQ(m_host->flushAnswers.size(), 1u);
    EXPECT_EQ(m_host->flushAnswers[0], (std::pair<uint64_t, std::string>{41, "募集上限文字数は下限文字数以上にしてください。"}));
    // An answer nobody waits for any more changes nothing.
    send({{"type", "kobo:flushed"}, {"requestId", "41"}, {"message", ""}});
    EXPECT_EQ(m_host->flushAnswers.size(), 1u);
    ASSERT_TRUE(m_handler->requestFlush(42));
    // With no failed save pending, the page's own message is passed on as the answer.
    send({{"type", "kobo:flushed"}, {"requestId", "42"}, {"message", "日時の形式が正しくありません。"}});
    EXPECT_EQ(m_host->flushAnswers.back(), (std::pair<uint64_t, std::string>{42, "日時の形式が正しくありません。"}));
}

// The page's copy of its marked fields: kept without storing or answering anything, each
// copy replacing the one before, only the forms' quiet saves in it, and stored (once) only when
// the view asks; a copy the page sent wrong never fails a flush under way.
TEST_F(KolvaKoboPageHandlerTest, TheDraftIsKeptAsSentAndStoredOnlyWhenAsked)
{
    json typed = settingsPayload("kobo:save-settings-quiet");
    typed["requirementText"] = "控えの一";
    json reset = settingsPayload("kobo:save-settings-reset-entries");
    // The copy holds a quiet settings save, a reset, a delete and a bare string. Only quiet form
    // saves are kept, so the reset never runs when the copy is stored.
    send({{"type", "kobo:draft"},
          {"saves", {typed, reset, {{"type", "kobo:delete-event"}, {"koboNodeId", idText(m_kobo)}}, "not a message"}}});
    EXPECT_TRUE(m_host->posted.empty());
    EXPECT_EQ(vault("select count(*) from kobos where requirementText is not null;"), "0\n") << "a copy stores nothing by itself";
    typed["requirementText"] = "控えの二";
    send({{"type", "kobo:draft"}, {"saves", {typed}}});
    // An empty result means the copy was stored. The second copy replaced the first, and the route
    // keeps the baseline value.
    EXPECT_EQ(m_handler->storeDraft(), "");
    EXPECT_EQ(vault("select requirementText, entryRoute from kobos;"), "控えの二|unpublished\n");
    // The vault is reset to default settings; storing again must not write the copy back.
    session().saveKoboSettings(m_kobo, KolvaKoboSettings{});
    EXPECT_EQ(m_handler->storeDraft(), "") << "a copy is stored once";
    EXPECT_EQ(vault("select requirementText is null from kobos;"), "1\n");

    // A copy of a contest that is gone meanwhile reports why; a reset forgets the copy.
    json gone = typed;
    // A fresh GUID names no contest, so storing that copy reports a reason.
    gone["koboNodeId"] = s_guidToString(s_newGuid());
    send({{"type", "kobo:draft"}, {"saves", {gone}}});
    EXPECT_NE(m_handler->storeDraft(), "");
    send({{"type", "kobo:draft"}, {"saves", {typed}}});
    // After postReset there is no copy left to store.
    m_handler->postReset();
    EXPECT_EQ(m_handler->storeDraft(), "");
    EXPECT_EQ(vault("select requirementText is null from kobos;"), "1\n");

    ASSERT_TRUE(m_handler->requestFlush(51));
    // A malformed copy (saves is a number) does not turn a flush under way into an error.
    send({{"type", "kobo:draft"}, {"saves", 5}});
    send({{"type", "kobo:flushed"}, {"requestId", "51"}, {"message", ""}});
    EXPECT_EQ(m_host->flushAnswers.back(), (std::pair<uint64_t, std::string>{51, ""}));
}

TEST_F(KolvaKoboPageHandlerTest, ResetRemovesEveryEntryInOneBulkOrNone)
{
    const std::vector<uint32_t> published = enterThree();
    // The third entry is marked awarded, to show that the reset removes it as well.
    session().updateKoboEntry(m_kobo, kNoNodeIndex, published[2], [] {
        KolvaKoboEntry e;
        e.entryStatus = "awarded";
        return e;
    }());
    m_handler->setNodeIndex(m_kobo);
    const uint32_t entries = outline().findKoboSubFolder(m_kobo, K::KoboEntriesFolder);

    // A refused condition removes nothing.
    json bad = settingsPayload("kobo:save-settings-reset-entries");
    // A negative minimum is refused before any entry is removed, both in the outline and in the
    // table.
    bad["requirementMinCharCount"] = -1;
    send(bad);
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:error"}));
    EXPECT_EQ(m_host->lastMessage(), "募集下限文字数が不正です。");
    EXPECT_EQ(node(entries).children().size(), 3u);
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "3\n");

    json reset = settingsPayload("kobo:save-settings-reset-entries");
    // Switching to the posting-site route on site A is what the reset stores.
    reset["entryRoute"] = "postingSite";
    reset["postingSiteNodeId"] = idText(m_siteA);
    send(reset);
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:dashboard", "kobo:status"}));
    EXPECT_EQ(m_host->lastMessage(), "応募条件を更新し、応募作品登録を解除しました。");
    EXPECT_TRUE(node(entries).children().empty()) << "the awarded entry goes too";
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "0\n");
    EXPECT_EQ(vault("select entryRoute from kobos;"), "postingSite\n");
    EXPECT_EQ(m_host->posted[0]["kobos"][0]["entries"].size(), 0u);
}

TEST_F(KolvaKoboPageHandlerTest, EventsWithoutIdAreNewAndWithTheirIdRenamed)
{
    m_handler->setNodeIndex(m_kobo);
    const json add = {{"type", "kobo:save-event"}, {"koboNodeId", idText(m_kobo)}, {"eventId", ""},
                      {"eventName", "一次発表"}, {"timingText", ""}, {"rangeStartAt", "0"}, {"rangeEndAt", "0"}};
    send(add);
    // Sending the same message twice with an empty eventId makes two events with distinct ids.
    send(add);
    const uint32_t events = outline().findKoboSubFolder(m_kobo, K::KoboEventsFolder);
    ASSERT_EQ(node(events).children().size(), 2u);
    EXPECT_NE(id(node(events).children()[0]), id(node(events).children()[1]));
    EXPECT_EQ(m_host->lastMessage(), "保存しました。");

    json rename = add;
    // Naming the second event's id renames it in place instead of adding a third.
    rename["eventId"] = idText(node(events).children()[1]);
    rename["eventName"] = "最終発表";
    send(rename);
    ASSERT_EQ(node(events).children().size(), 2u);
    EXPECT_EQ(node(node(events).children()[1]).name(), "最終発表");
    EXPECT_EQ(vault("select count(*) from kobo_events;"), "2\n");

    // Without an eventId, the delete is refused as a bad node id.
    send({{"type", "kobo:delete-event"}, {"koboNodeId", idText(m_kobo)}});
    EXPECT_EQ(m_host->lastMessage(), "公募ビューのノードIDが不正です。");
    send({{"type", "kobo:delete-event"}, {"koboNodeId", idText(m_kobo)}, {"eventId", rename["eventId"]}});
    // A delete is answered with the dashboard only, with no status.
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:dashboard"}));
    EXPECT_EQ(vault("select count(*) from kobo_events;"), "1\n");
}

TEST_F(KolvaKoboPageHandlerTest, EntriesAddedAndRemovedFromThePage)
{
    m_handler->setNodeIndex(m_kobo);
    const uint32_t published = publish(m_work.revision);
    send({{"type", "kobo:add-entry"}, {"koboNodeId", idText(m_kobo)}, {"postingSiteNodeId", ""},
          {"publishedRevisionNodeId", idText(published)}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:dashboard"})) << "no status after an entry";
    EXPECT_EQ(m_host->posted[0]["kobos"][0]["entries"].size(), 1u);
    // A posting site is not a published revision, so it is refused.
    send({{"type", "kobo:add-entry"}, {"koboNodeId", idText(m_kobo)}, {"publishedRevisionNodeId", idText(m_siteA)}});
    EXPECT_EQ(m_host->lastMessage(), "投稿サイトへ登録する公開原稿を選択してください。");
    // Site B is not a contest, so an entry for it is refused.
    send({{"type", "kobo:add-entry"}, {"koboNodeId", idText(m_siteB)}, {"publishedRevisionNodeId", idText(published)}});
    EXPECT_EQ(m_host->lastMessage(), "公募設定は公募エンティティでのみ使用できます。");
    send({{"type", "kobo:delete-entry"}, {"koboNodeId", idText(m_kobo)}, {"postingSiteNodeId", ""},
          {"publishedRevisionNodeId", idText(published)}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:dashboard"}));
    EXPECT_EQ(vault("select count(*) from kobo_entries;"), "0\n");
}

TEST_F(KolvaKoboPageHandlerTest, BridgeRoutingAndUnknownMessages)
{
    send({{"type", "kobo:copy-text"}, {"text", "写し"}});
    EXPECT_EQ(m_host->clipboard, "写し");
    send({{"type", "kobo:copy-text"}, {"text", ""}});
    // An empty copy leaves the clipboard unchanged.
    EXPECT_EQ(m_host->clipboard, "写し") << "an empty copy leaves the clipboard alone";
    send({{"type", "kobo:read-clipboard-text"}, {"requestId", "4"}});
    // The clipboard answer repeats the request's id.
    EXPECT_EQ(m_host->posted.at(0), (json{{"type", "kobo:clipboard-text"}, {"requestId", "4"}, {"text", "写し"}}));

    // The vault setting decides where a URL goes; the contest page hands over no node.
    send({{"type", "kobo:open-url"}, {"url", "https://a.example/"}});
    // The default and "Internal" both go to the external browser, while lowercase "internal" opens
    // the pane with no node, so the setting is compared case-sensitively. An empty URL goes
    // nowhere.
    session().setSetting("browser", "Internal");
    send({{"type", "kobo:open-url"}, {"url", "https://b.example/"}});
    session().setSetting("browser", "internal");
    send({{"type", "kobo:open-url"}, {"url", "https://c.example/"}});
    send({{"type", "kobo:open-url"}, {"url", ""}});
    EXPECT_EQ(m_host->externalUrls, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
    ASSERT_EQ(m_host->paneUrls.size(), 1u);
    EXPECT_EQ(m_host->paneUrls[0], std::make_pair(std::string("https://c.example/"), kNoNodeIndex));

    send({{"type", "kobo:open-node"}, {"nodeId", ""}});
    // An empty node id is handed to the host as kNoNodeIndex.
    EXPECT_EQ(m_host->openedNodes, (std::vector<uint32_t>{kNoNodeIndex}));

    // An unknown type is logged by its type only: its body may hold vault text.
    send({{"type", "kobo:mystery"}, {"secret", "本文"}});
    // An unknown type posts nothing and makes exactly one trace.
    EXPECT_TRUE(m_host->posted.empty());
    ASSERT_EQ(m_host->traces.size(), 1u);
    EXPECT_EQ(m_host->traces[0], "[漏れ]\nkobo:mystery\n");
    // A message that is not a JSON object is answered with the malformed-message error.
    m_handler->handleMessage("[1,2]");
    EXPECT_EQ(m_host->lastMessage(), "公募ビューのメッセージが不正です。");

    // "ready": theme and fonts, the dashboard, then the gate, even when the dashboard fails.
    m_handler->setNodeIndex(m_siteA);
    // Site A makes the dashboard fail, yet the host's last two calls are still theme+font and then
    // ready.
    send({{"type", "ready"}});
    EXPECT_EQ(m_host->types(), (std::vector<std::string>{"kobo:error"}));
    EXPECT_EQ(std::vector<std::string>(m_host->calls.end() - 2, m_host->calls.end()),
              (std::vector<std::string>{"theme+font", "ready"}));
}

} // namespace
