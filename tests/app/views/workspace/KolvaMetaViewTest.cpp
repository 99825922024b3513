// The metadata panel with its real page in the browser engine: height reports, the page's
// requests and their failures, the rows of a record (dates, writing stamps, relations,
// work settings), and a stamp made through the pane that lands in the vault.
#include "views/workspace/KolvaMetaView.h"

#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"
#include "views/workspace/IKolvaMetaViewObserver.h"
#include "views/workspace/KolvaMainView.h"

#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QWebEnginePage>
#include <QWebEngineView>

#include <ctime>
#include <string>
#include <vector>

namespace {

using K = KolvaNodeKind::Value;
using nlohmann::json;

// Records each observer callback as one line of text, so tests can compare the calls in order. The
// write-time callback throws on manual mode without a value. The case table below expects that
// exception's text to come back to the page as a meta:error.
struct RecordingObserver : IKolvaMetaViewObserver {
    std::vector<std::string> calls;
    void onMetaHeightChanged(int32_t height) override { calls.push_back("height " + std::to_string(height)); }
    void onMetaHover(const GUID& id) override { calls.push_back("hover " + s_guidToString(id)); }
    void onMetaHoverLeave(const GUID& id) override { calls.push_back("leave " + s_guidToString(id)); }
    void onMetaClick(const GUID& id) override { calls.push_back("click " + s_guidToString(id)); }
    void onEditWorkSettings(const GUID& id) override { calls.push_back("settings " + s_guidToString(id)); }
    // field and mode arrive as numbers. In the cases below, writeBeginAt gives field 0, writeEndAt
    // gives field 1, and manual gives mode 1.
    void onWriteTimeEdit(const GUID& id, uint32_t field, uint32_t mode, const std::optional<std::string>& value) override
    {
        calls.push_back("write " + s_guidToString(id) + " " + std::to_string(field) + " " + std::to_string(mode) + " " +
                        value.value_or("(none)"));
        if (mode == 1 && !value)
            throw std::runtime_error("manual datetime is missing.");
    }
};

// Two distinct UUID texts: kId is the record shown, and kOther is the target of its links and
// relations.
const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class KolvaMetaViewTest : public KolvaAppTest {
protected:
    // Builds a bare view in a plain window with the recording observer and waits for its page. It
    // then installs a page-side listener that stores every message the view sends in window.__got,
    // so tests can read replies back.
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        app = KolvaApp::create();
        window = std::make_unique<QWidget>();
        window->resize(700, 300);
        // The unique_ptr gives up the view, which was made with the window as its parent; TearDown
        // resets window before app.
        view = KolvaMetaView::createInstance(app.get(), window.get(), &observer, "test").release();
        view->setGeometry(0, 0, 700, 300);
        window->show();
        ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
        js("window.__got = []; window.chrome.webview.addEventListener('message', (e) => window.__got.push(JSON.parse(e.data))); 'ok'");
    }
    void TearDown() override
    {
        // The window goes first, so the view inside it is gone before the app it was made from.
        window.reset();
        app.reset();
        KolvaAppTest::TearDown();
    }
    std::string js(const std::string& script)
    {
        return s_runJavaScript(view->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    void fromPage(const json& message)
    {
        // The message is serialized twice. dump gives the JSON text, and wrapping that text in
        // json again yields a quoted script string, so postMessage sends text as a real page
        // would.
        js("window.chrome.webview.postMessage(" + json(message.dump()).dump() + "); 'ok'");
    }
    // The view has handled what the page sent, and the page what the view sent back (a message
    // of a type the page only logs, posted after, has reached it).
    void settled()
    {
        ASSERT_TRUE(s_pageRoundTrip(view->webView()->page()));
        ASSERT_TRUE(s_postToPageAndSettle(view, R"({"type":"test:settled"})"));
    }
    // Gives empty text when no meta:error has arrived since window.__got was last cleared; .at(-1)
    // takes the newest one.
    std::string lastError() { return js("(window.__got.filter((m) => m.type === 'meta:error').at(-1) || {}).text || ''"); }
    // The observer's calls without the height reports: the page reports its height whenever
    // its layout settles, which may fall between the requests a test makes.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> found;
        for (const std::string& call : observer.calls)
            if (call.rfind("height ", 0) != 0)
                found.push_back(call);
        return found;
    }

    KolvaRecordingDialogs dialogs;
    RecordingObserver observer;
    std::unique_ptr<KolvaApp> app;
    std::unique_ptr<QWidget> window;
    KolvaMetaView* view = nullptr;
};

TEST_F(KolvaMetaViewTest, HeightsAreClampedAndRepeatsCallNothing)
{
    // Waits for the page's own first report, so that report cannot land among the cases and shift
    // the call counts.
    ASSERT_TRUE(s_waitFor([&] { return view->metaHeight() != KolvaMetaView::kInitialHeight; }));
    observer.calls.clear();
    struct Case {
        int asked;
        int stored;
        bool called;
    };
    // The page's own first report is one status line: 48 already.
    const Case cases[] = {{900, 600, true}, {900, 600, false}, {20, 48, true}, {200, 200, true}, {48, 48, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const size_t before = observer.calls.size();
        fromPage({{"type", "meta:height"}, {"height", c.asked}});
        ASSERT_NO_FATAL_FAILURE(settled());
        ASSERT_EQ(view->metaHeight(), c.stored);
        // A report becomes an observer call only when the stored height changes.
        EXPECT_EQ(observer.calls.size(), before + (c.called ? 1 : 0));
    }
}

TEST_F(KolvaMetaViewTest, PageRequestsReachTheObserverOrComeBackAsErrors)
{
    struct Case {
        json message;
        std::string call;  // expected observer call, or ""
        std::string error; // expected meta:error text, or ""
    };
    // Each message is sent raw. The manual case without a value expects both a call and an error,
    // because the observer itself throws. Cases that expect neither, such as web-error and an
    // unknown meta type, must be dropped quietly. An array and a message keyed "kind" both fail as
    // invalid launcher messages.
    const Case cases[] = {
        {{{"type", "meta:write-time"}, {"nodeId", kId}, {"field", "writeBegin"}, {"mode", "now"}}, "", "unknown meta write-time field."},
        {{{"type", "meta:write-time"}, {"nodeId", kId}, {"field", 1}, {"mode", "now"}}, "", "invalid meta write-time field."},
        {{{"type", "meta:write-time"}, {"nodeId", kId}, {"field", "writeEndAt"}, {"mode", "later"}}, "", "unknown meta write-time mode."},
        {{{"type", "meta:write-time"}, {"nodeId", kId}, {"field", "writeEndAt"}, {"mode", "now"}, {"value", 3}}, "", "invalid meta write-time value."},
        {{{"type", "meta:write-time"}, {"nodeId", kId}, {"field", "writeEndAt"}, {"mode", "manual"}},
         std::string("write ") + kId + " 1 1 (none)", "manual datetime is missing."},
        {{{"type", "meta:write-time"}, {"nodeId", kId}, {"field", "writeBeginAt"}, {"mode", "manual"}, {"value", "2026-01-02T03:04:05Z"}},
         std::string("write ") + kId + " 0 1 2026-01-02T03:04:05Z", ""},
        {{{"type", "meta:click"}, {"nodeId", ""}}, "click 00000000-0000-0000-0000-000000000000", ""},
        {{{"type", "meta:hover"}, {"nodeId", 5}}, "", "invalid meta nodeId."},
        {{{"type", "meta:hover"}, {"nodeId", "{bad}"}}, "", "UUID convert failed."},
        {{{"type", "meta:edit-work-settings"}, {"nodeId", kId}}, std::string("settings ") + kId, ""},
        {{{"type", "web-error"}, {"message", "x"}}, "", ""},
        {{{"type", "meta:unknown"}, {"nodeId", kId}}, "", ""},
        {json::array({json{{"type", "meta:click"}}}), "", "invalid launcher message."},
        {{{"kind", "meta:click"}, {"nodeId", kId}}, "", "invalid launcher message."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        observer.calls.clear();
        // Clears the page-side log, so lastError sees only this case's reply.
        js("window.__got = []; 'ok'");
        fromPage(c.message);
        // Waits on the outcome the case expects; when it expects neither, settled ensures both
        // round trips finished before the test checks that nothing happened.
        if (!c.error.empty())
            ASSERT_TRUE(s_waitFor([&] { return lastError() == c.error; })) << lastError();
        else if (!c.call.empty())
            ASSERT_TRUE(s_waitFor([&] { return !actions().empty(); }));
        else
            ASSERT_NO_FATAL_FAILURE(settled());
        // Only the newest action is compared, and it counts as empty when the observer saw none.
        EXPECT_EQ(actions().empty() ? std::string() : actions().back(), c.call);
        if (c.error.empty()) {
            EXPECT_EQ(lastError(), "");
        }
    }
}

TEST_F(KolvaMetaViewTest, ARecordShowsItsRowsAndOnlyValidRelations)
{
    // A hand-built record that skips s_buildMetaNodeInfo. It includes markup in a link name and
    // relation entries that the page must drop.
    KolvaMetaNodeInfo info;
    info.nodeId = s_guidFromString(kId);
    info.requiresWriteMeta = true;
    info.editWorkSettings = true;
    info.createdAt = "2026-03-04T05:06:07Z";
    info.writeBeginAt = "2026-03-05T00:00:00Z";
    info.linkToLabel = "リンク先";
    info.linkFromLabel = "リンク元";
    info.linkTo = KolvaMetaRelationEntry{s_guidFromString(kOther), {"原本<b>"}, std::nullopt};
    info.relationTo = std::vector<KolvaMetaRelationEntry>{
        {s_guidFromString(kOther), {"図", "相手"}, 1},
        {s_guidFromString(kOther), {}, std::nullopt},           // empty path: not shown
        {s_guidFromString(kOther), {"a", "b"}, size_t{2}},      // index outside: not shown
    };
    info.relationFrom = std::vector<KolvaMetaRelationEntry>{{s_guidFromString(kOther), {}, std::nullopt}};
    view->showNode(info);
    ASSERT_TRUE(s_waitFor([&] { return js("String(document.getElementById('meta-content').hidden)") == "false"; }));

    const std::string rows = js("[...document.querySelectorAll('.meta-row')].map((r) => r.textContent).join('|')");
    // Dates in local time; the page was given UTC.
    const time_t created = 1772600767; // 2026-03-04T05:06:07Z
    std::tm local{};
    // The expected text is formatted with localtime_r, so the check holds in whatever time zone
    // the machine uses.
    localtime_r(&created, &local);
    char createdText[32];
    std::strftime(createdText, sizeof createdText, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_NE(rows.find(std::string("作成日") + createdText), std::string::npos) << rows;
    EXPECT_NE(rows.find("執筆開始"), std::string::npos) << rows;
    EXPECT_NE(rows.find("訂正"), std::string::npos) << rows;
    EXPECT_NE(rows.find("執筆終了なし打刻"), std::string::npos) << rows;
    // A manuscript shows every date row, "なし" where there is no value.
    EXPECT_NE(rows.find("更新日なし"), std::string::npos) << rows;
    EXPECT_NE(rows.find("リンク先原本<b>"), std::string::npos) << rows;
    EXPECT_NE(rows.find("作品設定AI閲覧など編集"), std::string::npos) << rows;
    // Two entries remain: the link to 原本<b> and the first relationTo entry. The empty-path and
    // out-of-range entries are not drawn.
    EXPECT_EQ(js("String(document.querySelectorAll('.meta-relation').length)"), "2");
    EXPECT_EQ(js("String(document.querySelectorAll('.meta-relation b').length)"), "1");
    // Index 1 of {図, 相手} selects 相手 as the one bold name.
    EXPECT_EQ(js("document.querySelector('.meta-relation b').textContent"), "相手");
    // relationFrom holds only an empty-path entry, so its whole block, heading included, is left
    // out.
    EXPECT_EQ(rows.find("関係元"), std::string::npos) << rows;
    // Vault text stays text.
    EXPECT_EQ(js("String(document.querySelectorAll('#meta-content b').length)"), "1");

    observer.calls.clear();
    // The first 打刻 button belongs to the writeEndAt row, because writeBeginAt has a value and
    // shows 訂正 instead; hence field 1, mode 0 and no value.
    js("[...document.querySelectorAll('button')].find((b) => b.textContent === '打刻').click(); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return !actions().empty(); }));
    EXPECT_EQ(actions().back(), std::string("write ") + kId + " 1 0 (none)");

    observer.calls.clear();
    // mouseover is dispatched before the click, so the hover call is recorded first.
    js("document.querySelector('.meta-relation').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));"
       "document.querySelector('.meta-relation').click(); 'ok'");
    ASSERT_TRUE(s_waitFor([&] { return actions().size() >= 2; }));
    EXPECT_EQ(actions()[0], std::string("hover ") + kOther);
    EXPECT_EQ(actions()[1], std::string("click ") + kOther);
    // A new record first lets go of the hovered node.
    observer.calls.clear();
    // With the relations removed, showing the record again must first send leave for the node that
    // was last hovered.
    info.linkTo.reset();
    info.relationTo.reset();
    view->showNode(info);
    ASSERT_TRUE(s_waitFor([&] { return !actions().empty(); }));
    EXPECT_EQ(actions()[0], std::string("leave ") + kOther);
    ASSERT_TRUE(s_waitFor([&] { return js("String(document.querySelectorAll('.meta-relation-block').length)") == "0"; }));
}

// The whole path: the pane's panel shows a manuscript, 打刻 stores writeBeginAt as UTC now
// and the panel redraws with the stamp.
class KolvaMetaPanelPaneTest : public KolvaWorkspaceTest {
protected:
    void TearDown() override
    {
        pane.reset();
        KolvaWorkspaceTest::TearDown();
    }
    std::unique_ptr<KolvaMainView> pane;
};

TEST_F(KolvaMetaPanelPaneTest, StampingBeginStoresNowAndRedraws)
{
    const KolvaTestWork work = addWork();
    const uint32_t manuscript = add(work.manuscriptsRoot, K::Manuscript, "第一話");
    commit();
    pane = KolvaMainView::createInstance(app.get(), nullptr, QRect(0, 0, 900, 500));
    pane->show();
    pane->attachWorkspace();
    ASSERT_TRUE(pane->selectNode(manuscript));
    KolvaMetaView* meta = pane->metaView();
    ASSERT_TRUE(s_waitFor([&] { return meta->isPageReady(); }));
    auto page = [&](const std::string& script) {
        return s_runJavaScript(meta->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    };
    // A manuscript without stamps shows two 打刻 buttons, one for each writing stamp.
    ASSERT_TRUE(s_waitFor([&] { return page("String([...document.querySelectorAll('button')].filter((b) => b.textContent === '打刻').length)") == "2"; }));
    // The panel sits between the breadcrumbs and the editor at the height it reported.
    EXPECT_EQ(meta->geometry().height(), meta->metaHeight());

    const time_t before = std::time(nullptr);
    page("[...document.querySelectorAll('button')].find((b) => b.textContent === '打刻').click(); 'ok'");
    // The stamp travels from the page through the pane into the vault, so the test polls the
    // documents table rather than the page.
    ASSERT_TRUE(s_waitFor([&] { return query("select count(*) from documents where writeBeginAt is not null;") == "1"; }));
    const time_t after = std::time(nullptr);
    // Turns the stored FILETIME count of 100-nanosecond ticks into Unix seconds, so it can be
    // compared with std::time.
    const long long stamped = std::stoll(query("select (writeBeginAt - 116444736000000000) / 10000000 from documents where writeBeginAt is not null;"));
    // Two seconds of slack on each side of the window read around the click.
    EXPECT_GE(stamped, static_cast<long long>(before) - 2);
    EXPECT_LE(stamped, static_cast<long long>(after) + 2);
    // After the redraw only the end stamp still offers 打刻, and the begin row offers 訂正.
    ASSERT_TRUE(s_waitFor([&] { return page("String([...document.querySelectorAll('button')].filter((b) => b.textContent === '打刻').length)") == "1"; }));
    EXPECT_EQ(page("String([...document.querySelectorAll('button')].filter((b) => b.textContent === '訂正').length)"), "1");
    EXPECT_TRUE(dialogs.texts().empty());
}

} // namespace
