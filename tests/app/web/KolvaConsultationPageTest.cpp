// The consultation page in the real browser engine, behind a host that records what the
// page sends and posts what the consultation view would: the send gate and the prompt's
// keys, the scope control both ways, the injection table (replies, user text, memory
// bodies, target names, thread titles, media identifiers), permission prompts and their
// remembered answers, Agent Memory proposals and the dialog, the footer's lines, history
// during a turn, the model change, and the 560 px layout.
#include "KolvaApp.h"
#include "app/KolvaWebTestSupport.h"
#include "webview/KolvaWebViewBase.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// A host for the consultation page that only records: every message the page sends is
// kept, and "ready" enrols the page as ready.
class KolvaConsultationTestHost : public KolvaWebViewBase {
public:
    // Hands the app and the parent widget to KolvaWebViewBase along with two fixed names. Every
    // test in this file relies on the page that the base loads reporting "ready" and carrying the
    // consultation controls.
    KolvaConsultationTestHost(KolvaApp* app, QWidget* parent)
        : KolvaWebViewBase(app, parent, "consultation-page-test", "consultation")
    {
    }

    // Raw text of each message the page posted, in arrival order. It includes the bare "ready",
    // which is not JSON. sentOf parses these entries, and clearSent empties the list so that a
    // check sees only what followed a given action.
    std::vector<std::string> sent;

protected:
    // Runs for each message the page posts. The text is stored before the ready check, so "ready"
    // is recorded like any other message.
    void onWebMessageReceived(const std::string& text) override
    {
        sent.push_back(text);
        // The isPageReady guard lets a repeated "ready" be recorded while reportReady runs only
        // the first time the page enrols.
        if (text == "ready" && !isPageReady())
            reportReady();
    }
};

// A well-formed GUID that stands in for every identifier the tests need: the current node,
// permission targets, a memory, a thread, and the one thumbnail media id that must load.
const char* const kNodeGuid = "11111111-2222-3333-4444-555555555555";
// The welcome the page shows after "consultation:empty" plus connect, or after a model change.
// Message lists in later tests are compared against it joined with '|'.
const char* const kNewWelcome = "新しい相談です。今の原稿やプロットについて、聞きたいことを入力してください。";

// Each test gets a fresh app and a 720×900 top-level widget that holds one recording host. The
// page is loaded and has reported ready before the test body runs.
class KolvaConsultationPageTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        // The app is created before the host, because the host is built on it and keeps a pointer
        // to it.
        m_app = KolvaApp::create();
        m_window = std::make_unique<QWidget>();
        // 720 px wide is enough for the selection card to show two columns. The last test narrows
        // the host to 540 px to see it fall to one column.
        m_window->resize(720, 900);
        // The host is a Qt child of the window, which owns and deletes it. m_host only borrows it.
        m_host = new KolvaConsultationTestHost(m_app.get(), m_window.get());
        m_host->setGeometry(0, 0, 720, 900);
        // The window is shown so the page gets real layout and painting. The geometry checks and
        // screenshots read that layout.
        m_window->show();
        m_host->setupWebView();
        // ASSERT inside SetUp stops the test here if the page never reports ready, so no test body
        // runs against a page that is still loading.
        ASSERT_TRUE(s_waitFor([&] { return m_host->isPageReady(); }));
    }

    void TearDown() override
    {
        // The window goes first. It deletes the host, which was built on the app, so the app has
        // to outlive it.
        m_window.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    // Runs a script in the page and returns its result as a string. Scripts whose value is unused
    // end with '' so that an empty string comes back.
    std::string js(const std::string& script)
    {
        return s_runJavaScript(m_host->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    // The id is pasted inside single quotes without escaping, so it only suits the plain fixed ids
    // used here.
    std::string text(const std::string& id) { return js("document.getElementById('" + id + "').textContent"); }
    // String() turns a boolean into "true" or "false". Any other result, such as "undefined",
    // reads as false.
    bool flag(const std::string& script) { return js("String(" + script + ")") == "true"; }

    // Posts a host message and waits until the page has handled it: the page handles its
    // messages in order, so a theme message posted after it marks the moment.
    void post(const json& message)
    {
        // Clearing the theme attribute to 'pending' first ensures the wait below cannot succeed on
        // the value left by an earlier message.
        js("document.documentElement.setAttribute('data-ui-theme', 'pending'); ''");
        ASSERT_TRUE(m_host->_postWebJsonMessage(message));
        // The page handles messages in order, so this theme message is handled only after the
        // message above. For example, with m_theme "light" the attribute returns to "light" only
        // once both have been processed.
        ASSERT_TRUE(m_host->_postWebJsonMessage({{"type", "ui:theme"}, {"themeKind", m_theme}}));
        // Fails the test if the page never handles the theme marker within s_waitFor's limit.
        ASSERT_TRUE(s_waitFor([&] { return js("document.documentElement.getAttribute('data-ui-theme')") == m_theme; }));
    }
    void setTheme(const std::string& theme)
    {
        // m_theme is updated before posting. Otherwise post's trailing marker would restore the
        // old theme: setTheme("dark") would end with the page back on "light".
        m_theme = theme;
        post({{"type", "ui:theme"}, {"themeKind", theme}});
    }

    // Messages the page sent of that type, oldest first.
    std::vector<json> sentOf(const std::string& type)
    {
        std::vector<json> found;
        for (const std::string& text : m_host->sent) {
            // "ready" is skipped because it is not JSON and has no type.
            if (text == "ready")
                continue;
            // Passing false for allow_exceptions makes a malformed text parse to a discarded value
            // instead of throwing. is_object() then rejects it, and value("type", "") covers
            // objects that have no type.
            json message = json::parse(text, nullptr, false);
            if (message.is_object() && message.value("type", "") == type)
                found.push_back(message);
        }
        return found;
    }
    json lastSent(const std::string& type)
    {
        // Waits for the first message of this type. EXPECT rather than ASSERT keeps the test
        // running, and the null json returned on timeout then fails the caller's own comparison.
        EXPECT_TRUE(s_waitFor([&] { return !sentOf(type).empty(); })) << "the page never sent " << type;
        const std::vector<json> found = sentOf(type);
        // back() is the newest message of that type. Tests that clear first therefore read the
        // reply to their own action.
        return found.empty() ? json() : found.back();
    }
    void clearSent() { m_host->sent.clear(); }

    // Node index 7 and kNodeGuid come back in the send message, and "第一話" is the title. The
    // consultation block carries the provider, mode, scope and MCP flag that the controls wait for
    // before they enable.
    void context(const std::string& scope = "current", const std::string& provider = "codex")
    {
        post({{"type", "consultation:context"},
              {"currentNodeIndex", 7},
              {"currentNodeId", kNodeGuid},
              {"currentTitle", "第一話"},
              {"hasWorks", true},
              {"hasRevision", true},
              {"hasManuscriptsRoot", true},
              {"consultation", {{"provider", provider}, {"mode", "free"}, {"scope", scope}, {"mcpEnabled", true}}}});
    }
    // gpt-a is the default, and its two reasoning efforts fill the effort choices. This is how the
    // summary later reads "Codex既定（gpt-a）". gpt-b exists so that a model change has something to
    // switch to.
    static json models()
    {
        return json::array({{{"id", "gpt-a"},
                             {"model", "gpt-a"},
                             {"displayName", "gpt-a"},
                             {"isDefault", true},
                             {"defaultReasoningEffort", "medium"},
                             {"reasoningEfforts", json::array({{{"id", "low"}, {"description", "速い"}},
                                                               {{"id", "high"}, {"description", "深い"}}})}},
                            {{"id", "gpt-b"}, {"model", "gpt-b"}, {"displayName", "gpt-b"}, {"isDefault", false}}});
    }
    void ready(const std::string& provider = "codex", const json& extra = json::object())
    {
        // Defaults for an agent-ready message: codex, free mode, current scope, and no model or
        // effort chosen, so the page falls back to the default model.
        json message{{"type", "consultation:agent-ready"}, {"provider", provider},   {"selectedProvider", provider},
                     {"selectedMode", "free"},            {"selectedScope", "current"}, {"selectedModelId", ""},
                     {"selectedReasoningEffort", ""},     {"message", "相談AIに接続しました。"}, {"models", models()}};
        // json::update overwrites matching top-level keys. For example, connect("binder") replaces
        // only selectedScope, and the footer test adds rateLimits and contextUsage.
        message.update(extra);
        post(message);
    }
    // Sending needs both the context and the agent-ready message, as the first test shows. Passing
    // the same scope to both keeps the host's two reports in agreement.
    void connect(const std::string& scope = "current")
    {
        context(scope);
        ready("codex", {{"selectedScope", scope}});
    }
    // Types the prompt and presses the send button.
    void sendPrompt(const std::string& prompt)
    {
        // json(prompt).dump() produces a quoted, escaped JavaScript string literal. The hostile
        // markup and the Japanese text therefore reach p.value unchanged.
        js("var p = document.getElementById('prompt'); p.value = " + json(prompt).dump() +
           "; document.getElementById('send').click(); ''");
        // Waits until whatever the click made the page send has arrived, so sentOf and lastSent
        // see it.
        settled();
    }
    void click(const std::string& selector)
    {
        // A script click, not a user gesture. userClick exists for the cases where that difference
        // matters.
        js("document.querySelector(" + json(selector).dump() + ").click(); ''");
        settled();
    }
    void clickButton(const std::string& label)
    {
        // Finds the first button anywhere in the document whose whole text equals the label. When
        // several match, as with "開く: メモ", the first one in document order is clicked.
        js("[...document.querySelectorAll('button')].find((b) => b.textContent === " + json(label).dump() +
           ").click(); ''");
        settled();
    }
    // What the page sent so far has arrived.
    void settled() { ASSERT_TRUE(s_pageRoundTrip(m_host->webView()->page())); }
    // A click of the user's (the host opens an address only after one); returns once the page
    // has handled it and what it sent for it has arrived.
    void userClick(const std::string& selector)
    {
        // Installs a capture-phase counter of clicks the first time it runs on the page, then
        // returns the current count, for example "0".
        const int before = std::atoi(js("if (window.__clicks === undefined) { window.__clicks = 0;"
                                        " document.addEventListener('click', () => { window.__clicks += 1; }, true); }"
                                        " String(window.__clicks)").c_str());
        // The element's centre in viewport pixels, rounded and returned as "x,y". The target must
        // already be in view, which is why the guide button is scrolled into view first.
        const std::string at = js("(() => { const r = document.querySelector(" + json(selector).dump() +
                                  ").getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2); })()");
        const size_t comma = at.find(',');
        ASSERT_NE(comma, std::string::npos);
        // A real mouse event sent to the view's focus proxy, the widget that takes input. The page
        // therefore sees a user gesture rather than a scripted click.
        QTest::mouseClick(m_host->webView()->focusProxy(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(std::atoi(at.substr(0, comma).c_str()), std::atoi(at.substr(comma + 1).c_str())));
        // Requires exactly one more click than before, which proves the event reached the
        // document. Only then does settled wait for what the click sent.
        ASSERT_TRUE(s_waitFor([&] { return js("String(window.__clicks)") == std::to_string(before + 1); })) << selector;
        settled();
    }
    int count(const std::string& selector)
    {
        // The selector goes through json::dump, so quotes inside it stay valid JavaScript.
        return std::atoi(js("String(document.querySelectorAll(" + json(selector).dump() + ").length)").c_str());
    }
    // Each message body is trimmed and joined with '|'. For example, a welcome, a user line and a
    // reply read "welcome|question|answer".
    std::string messageTexts() { return js("[...document.querySelectorAll('#messages .message-body')].map((e) => e.textContent.trim()).join('|')"); }
    void savePicture(const std::string& name)
    {
        // Waits for frames to pass so the screenshot shows the state just checked. The pictures
        // are only saved to /tmp and nothing asserts on them.
        ASSERT_TRUE(s_pageFramesPassed(m_host->webView()->page()));
        s_screenshot(m_window.get()).save(QString::fromStdString("/tmp/consultation-page-" + name + ".png"));
    }

    // Records what the app asked its dialogs to do. The guide step checks that its openedUrls
    // stays empty.
    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<QWidget> m_window;
    // Owned by m_window through Qt parenting. It is only valid between SetUp and the window's
    // reset.
    KolvaConsultationTestHost* m_host = nullptr;
    // The theme post restores after each message as its marker. setTheme is the only thing that
    // changes it.
    std::string m_theme = "light";
};

} // namespace

// The send gate: nothing is sent until a context with a mode and scope has arrived and the agent
// is connected. Enter is also ignored during IME composition and with Shift held.
TEST_F(KolvaConsultationPageTest, SendWaitsForNodeModeScopeAndAgentAndIgnoresImeEnter)
{
    EXPECT_EQ(js("document.title"), "Sorvandel 相談");
    EXPECT_TRUE(flag("document.getElementById('send').disabled"));
    // The status line has two halves joined by " / ": what the page waits for, and the agent
    // connection state.
    EXPECT_EQ(text("status-line"), "相談対象を待っています。 / 相談タブを開くと相談AI接続を確認します。");
    // Fills the prompt and dispatches a cancelable keydown for Enter. The init text adds the extra
    // event fields for the composition and Shift cases.
    const auto pressEnter = [&](const std::string& init) {
        js("var p = document.getElementById('prompt'); p.value = '質問'; p.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true, " +
           init + "})); ''");
        settled();
    };
    // Runs before any context, so the Enter must send nothing.
    pressEnter("");
    EXPECT_TRUE(sentOf("consultation:send").empty()) << "nothing is consulted yet";

    // A context without the host's mode and scope keeps the controls waiting.
    post({{"type", "consultation:context"}, {"currentNodeIndex", 3}, {"currentTitle", "x"}});
    // This context lacks the consultation block, so the mode list stays disabled and the status
    // reports the settings as loading.
    EXPECT_TRUE(flag("document.getElementById('mode-select').disabled"));
    EXPECT_EQ(text("status-line"), "相談設定を読み込んでいます。 / 相談タブを開くと相談AI接続を確認します。");
    context();
    // The context alone is not enough: the button stays disabled until agent-ready.
    EXPECT_TRUE(flag("document.getElementById('send').disabled")) << "the agent is not connected";
    ready();
    EXPECT_FALSE(flag("document.getElementById('send').disabled"));
    EXPECT_EQ(text("status-line"), "相談内容を入力してください。 / 相談AIに接続しました。");

    // 229 is the keyCode browsers report for keys handled by an input method during composition.
    pressEnter("keyCode: 229");
    pressEnter("isComposing: true");
    pressEnter("shiftKey: true");
    EXPECT_TRUE(sentOf("consultation:send").empty()) << "composition and Shift+Enter send nothing";
    pressEnter("");
    // Only the final plain Enter sends, so this is the one send message.
    const json sent = lastSent("consultation:send");
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent["prompt"], "質問");
    EXPECT_EQ(sent["provider"], "codex");
    EXPECT_EQ(sent["mode"], "free");
    EXPECT_EQ(sent["scope"], "current");
    // "enter" records that the prompt went by the Enter key, not by the button.
    EXPECT_EQ(sent["sendKey"], "enter");
    EXPECT_EQ(sent["allowMcpContext"], true);
    // 7 is the currentNodeIndex that context() posted, passed back unchanged.
    EXPECT_EQ(sent["currentNodeIndex"], 7);
    // During a turn the send button shows the waiting label, and cancel appears.
    EXPECT_EQ(text("send"), "応答待ち");
    EXPECT_FALSE(flag("document.getElementById('cancel-turn').hidden"));
    EXPECT_EQ(text("status-line"), "Codexに送信しています... / 相談AIに接続しました。");

    // Cancelling once sends once.
    click("#cancel-turn");
    // The second click lands on the now-disabled cancel button, so only one cancel message exists.
    click("#cancel-turn");
    EXPECT_EQ(sentOf("consultation:cancel-turn").size(), 1u);
    EXPECT_TRUE(flag("document.getElementById('cancel-turn').disabled"));
}

// Each host scope maps to the scope list, the custom checkboxes and the scope the next send
// carries. A change the user makes is sent at once and outranks a later context.
TEST_F(KolvaConsultationPageTest, ScopeControlFollowsTheHostAndSendsItsScopeBack)
{
    struct Case {
        // The scope string the host reports in both context and agent-ready.
        const char* hostScope;
        // The value the page's scope-select should then show.
        const char* list;
        // Whether the revision box should be checked. When it is, the manuscripts box must be
        // disabled.
        bool revision;
        const char* clickFirst; // a checkbox the user changes, or ""
        // The scope expected in the next consultation:send.
        const char* sent;
    };
    // Example: "settingsAndManuscripts" shows as custom with settings and manuscripts, and sends
    // "custom:settings,manuscripts". An unknown "nonsense" falls back to current. A revision scope
    // becomes a checked revision box, and clicking notes turns it into the four-area custom list.
    const Case cases[] = {
        {"revision", "custom", true, "", "revision"},
        {"revision", "custom", true, "#scope-notes", "custom:manuscripts,settings,binder,notes"},
        {"settingsAndManuscripts", "custom", false, "", "custom:settings,manuscripts"},
        {"custom:manuscripts,settings,binder,notes", "custom", true, "", "custom:manuscripts,settings,binder,notes"},
        {"binder", "custom", false, "", "custom:binder"},
        {"subtree", "subtree", false, "", "subtree"},
        {"nonsense", "current", false, "", "current"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostScope);
        // Clears the page between cases, so each case starts its own exchange.
        post({{"type", "consultation:empty"}, {"message", ""}});
        // The checkboxes keep their state across cases. Unchecking revision and notes stops one
        // case from leaking into the next.
        js("document.getElementById('scope-revision').checked = false; document.getElementById('scope-notes').checked = false; ''");
        connect(c.hostScope);
        EXPECT_EQ(js("document.getElementById('scope-select').value"), c.list);
        EXPECT_EQ(flag("!document.getElementById('scope-detail').hidden"), std::string(c.list) == "custom");
        EXPECT_EQ(flag("document.getElementById('scope-revision').checked"), c.revision);
        if (c.revision) {
            EXPECT_TRUE(flag("document.getElementById('scope-manuscripts').disabled"));
        }
        // An empty clickFirst means the case checks the host's scope unchanged.
        if (*c.clickFirst)
            click(c.clickFirst);
        // Clearing here means lastSent reads this case's send, not an earlier one.
        clearSent();
        sendPrompt("範囲");
        EXPECT_EQ(lastSent("consultation:send").value("scope", ""), c.sent);
        // Ends the turn so that the next case's send button is enabled again.
        post({{"type", "consultation:turn-done"}, {"status", "completed"}, {"message", "ok"}});
    }
    // The user's change reaches the host at once and keeps the host from overriding it.
    post({{"type", "consultation:empty"}, {"message", ""}});
    // Starts a clean exchange on the current scope before the user's own change.
    connect("current");
    clearSent();
    // The areas keep what the user last had; set them as a fresh page has them.
    js("for (const id of ['scope-manuscripts', 'scope-settings', 'scope-binder']) document.getElementById(id).checked = true; ''");
    // Setting value alone fires no event, so a change event is dispatched for the page to react as
    // it would to a user choice.
    js("var s = document.getElementById('scope-select'); s.value = 'custom'; s.dispatchEvent(new Event('change')); ''");
    // Binder was checked just above, so this click removes it. That leaves settings and
    // manuscripts in the scope below.
    click("#scope-binder");
    // The change goes out as options-changed without any send. The areas are listed settings
    // first.
    EXPECT_EQ(lastSent("consultation:options-changed").value("scope", ""), "custom:settings,manuscripts");
    // The summary joins provider, mode, the custom areas, the MCP state, the default model and the
    // send key.
    EXPECT_EQ(text("option-summary"), "Codex / 自由相談 / 詳細設定（設定・原稿） / 参照/操作ON / Codex既定（gpt-a） / Enterで送信");
    // A later context asking for subtree must not override the user's custom choice.
    context("subtree");
    EXPECT_EQ(js("document.getElementById('scope-select').value"), "custom");
}

// Each string must arrive as text: no script runs, no anchor, no image of another origin.
TEST_F(KolvaConsultationPageTest, InjectionStringsStayText)
{
    // Covers a script tag, an image whose error handler runs code, a javascript: markdown link, a
    // markdown image, a bare URL, an autolink and a www name. Each payload writes a different
    // number to window.__pwned, so any one that runs shows up. The .invalid names never resolve.
    const std::string hostile = "<script>window.__pwned = 1</script> <img src=x onerror=\"window.__pwned = 2\"> "
                                "[a](javascript:window.__pwned=3) ![x](https://example.invalid/x.png) "
                                "https://example.invalid/bare <https://example.invalid/auto> www.example.invalid";
    connect();
    // The same string as the user's own prompt.
    sendPrompt(hostile);
    // The same string as a streamed reply, which goes through markdown.
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", hostile}});
    post({{"type", "consultation:turn-done"}, {"provider", "codex"}, {"status", "completed"}, {"message", ""}});
    // The same string as a permission target's display name.
    post({{"type", "consultation:permission-required"},
          {"provider", "codex"},
          {"payload", {{"provider", "codex"}, {"tool", "read_node"}, {"requiredScope", "revision_all"}, {"reason", "out_of_scope"},
                       {"approvalId", "9"}, {"targetNode", {{"nodeId", kNodeGuid}, {"displayName", hostile}}}}}});
    // The same string as a memory's name and body. The dialog is opened so it renders.
    post({{"type", "consultation:agent-memory-list"},
          {"providerFilter", "current"},
          {"counts", {{"active", 1}, {"pending", 0}}},
          {"memories", json::array({{{"memoryId", kNodeGuid}, {"status", "active"}, {"displayName", hostile}, {"body", hostile}}})}});
    click("#memory-button");

    // No anchors, images or script elements may appear in the messages or the memory list.
    EXPECT_EQ(count("#messages a, #memory-list a"), 0);
    EXPECT_EQ(count("#messages img, #memory-list img"), 0);
    EXPECT_EQ(count("#messages script, #memory-list script"), 0);
    // "undefined" means none of the three handlers ran.
    EXPECT_EQ(js("String(window.__pwned)"), "undefined");
    // The user's message, the target name and the memory body show the markup literally.
    EXPECT_EQ(js("document.querySelector('#messages .message.user .message-body').textContent"), hostile);
    // find is used because the target name sits inside a longer sentence. The raw markup must
    // appear in it as text.
    EXPECT_NE(js("document.querySelector('#messages .kind-permissionRequired .message-body').textContent").find("<img src=x onerror="),
              std::string::npos);
    EXPECT_EQ(js("document.querySelector('#memory-list .memory-body').textContent"), hostile);
    // The reply shows the link texts as plain text.
    const std::string reply = js("document.querySelectorAll('#messages .message.assistant .message-body')[1].textContent");
    // The javascript: link stays as its literal markdown text and does not become a link.
    EXPECT_NE(reply.find("[a](javascript:window.__pwned=3)"), std::string::npos);
    EXPECT_NE(reply.find("<script>"), std::string::npos);

    // Thread titles and a thumbnail that is not a GUID, from the vault's history.
    click("#memory-close");
    // A history carries the hostile thread title and two image-memo thumbnails. One has a
    // protocol-relative address of another host, the other a GUID.
    post({{"type", "consultation:history"},
          {"selectedProvider", "codex"},
          {"activeThreadId", kNodeGuid},
          {"threads", json::array({{{"threadId", kNodeGuid}, {"title", hostile}, {"preview", ""}, {"provider", "codex"},
                                    {"createdAtUnix", 0}, {"updatedAtUnix", 0}}})},
          {"messages", json::array({{{"role", "system"}, {"message", "画像メモを保存しました。"}, {"utcTimestamp", 1},
                                     {"metadata", {{"kind", "imageMemoCreated"}, {"thumbnail", {{"mediaId", "//example.invalid/x"}}}}}},
                                    {{"role", "system"}, {"message", "画像メモ2"}, {"utcTimestamp", 1},
                                     {"metadata", {{"kind", "imageMemoCreated"}, {"thumbnail", {{"mediaId", kNodeGuid}}}}}}})}});
    // The thread list offers a new unsent consultation first, then each thread as "provider /
    // title" in plain text.
    EXPECT_EQ(js("[...document.querySelectorAll('#thread-select option')].map((o) => o.textContent).join('|')"),
              "新規相談（未送信）|Codex / " + hostile);
    // Only the GUID thumbnail gets an img, and its src is the bare GUID, a relative address. The
    // "//" address would have pointed at another origin.
    EXPECT_EQ(js("[...document.querySelectorAll('#messages img')].map((i) => i.getAttribute('src')).join('|')"), kNodeGuid)
        << "only the GUID loads, as a relative address";
    EXPECT_EQ(js("document.querySelector('#messages img').alt"), "作成された画像メモのサムネイル");
    EXPECT_EQ(js("String(window.__pwned)"), "undefined");
}

// Deltas accumulate into one streaming reply rendered as markdown. Workspace paths are masked,
// compaction notices appear once, and completed or failed turns end the stream.
TEST_F(KolvaConsultationPageTest, RepliesStreamAsMarkdownAndPathsAreMasked)
{
    connect();
    sendPrompt("見出しをください");
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "# 見出し\n\n- 一つ目\n"}});
    // The first delta opens one streaming assistant message.
    EXPECT_EQ(count("#messages .message.streaming"), 1);
    EXPECT_EQ(count("#messages .copy-markdown"), 0) << "a streaming reply is not copyable yet";
    // Two "active" compaction notices in a row still give one notice.
    post({{"type", "consultation:context-compaction"}, {"provider", "codex"}, {"active", true}});
    post({{"type", "consultation:context-compaction"}, {"provider", "codex"}, {"active", true}});
    EXPECT_EQ(count("#messages .kind-contextCompaction"), 1);
    // One Unix-style and one Windows-style workspace path under a user's home.
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"},
          {"delta", "- 二つ目 /home/someone/.local/share/Sorvandel/consultation-workspace/a.md と "
                    "C:\\Users\\someone\\AppData\\Local\\Sorvandel\\agents-workspace\\b.md\n\n**太字** `code`"}});
    // Compaction ending removes its notice.
    post({{"type", "consultation:context-compaction"}, {"provider", "codex"}, {"active", false}});
    EXPECT_EQ(count("#messages .kind-contextCompaction"), 0);
    EXPECT_EQ(text("status-line"), "Codexが応答を作成しています... / 相談AIに接続しました。");
    EXPECT_EQ(count("#messages .message.assistant h1"), 1);
    // Two items because the second delta continues the list begun in the first, so the markdown is
    // rendered over the whole text so far.
    EXPECT_EQ(count("#messages .message.assistant li"), 2);
    EXPECT_EQ(count("#messages .message.assistant strong"), 1);
    const std::string all = messageTexts();
    // Neither path keeps its user name. Each is shown under the fixed label with its own
    // separator, "/" in one and "\" in the other.
    EXPECT_EQ(all.find("someone"), std::string::npos) << all;
    EXPECT_NE(all.find("Sorvandel AI Workspace/a.md"), std::string::npos) << all;
    EXPECT_NE(all.find("Sorvandel AI Workspace\\b.md"), std::string::npos) << all;
    post({{"type", "consultation:turn-done"}, {"provider", "codex"}, {"status", "completed"}, {"message", ""}});
    EXPECT_EQ(count("#messages .message.streaming"), 0);
    // The copy button appears only when the reply is complete.
    EXPECT_EQ(count("#messages .copy-markdown"), 1);
    EXPECT_EQ(text("status-line"), "応答を受信しました。 / 相談AIに接続しました。");
    EXPECT_FALSE(flag("document.getElementById('send').disabled"));
    savePicture("light-markdown");
    // setTheme posts the theme and keeps it as post's marker.
    setTheme("dark");
    // The dark theme's computed body colour, proving the style switched.
    EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor"), "rgb(21, 27, 36)");
    savePicture("dark-markdown");

    // A failed turn keeps the streamed text and adds the error.
    sendPrompt("もう一度");
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "途中"}});
    // "error" status with an error code as the message.
    post({{"type", "consultation:turn-done"}, {"provider", "codex"}, {"status", "error"}, {"message", "codex_idle_timeout"}});
    // The partial reply "途中" stays and the error follows it as the next message body.
    EXPECT_NE(messageTexts().find("途中|codex_idle_timeout"), std::string::npos);
    EXPECT_EQ(text("status-line"), "相談処理でエラーが発生しました。 / 相談AIに接続しました。");
}

// Permission prompts: a duplicate is not shown again; grants and held denials go to the host; an
// unheld denial is remembered until the next send; withdrawals are matched by provider; and a
// remembered grant replays until the turn ends.
TEST_F(KolvaConsultationPageTest, PermissionPromptsAskOnceAndRememberOnlyWithinTheExchange)
{
    connect();
    sendPrompt("全体を読んで");
    // A held request with approvalId "4", asking for the whole revision to read 第二話.
    const json payload{{"provider", "codex"},
                       {"tool", "read_node"},
                       {"requiredScope", "revision_all"},
                       {"reason", "out_of_scope"},
                       {"approvalId", "4"},
                       {"targetNode", {{"nodeId", kNodeGuid}, {"displayName", "第二話"}}}};
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", payload}});
    // The body names the target, the needed scope in words and the way to allow it, then points to
    // the guide.
    EXPECT_EQ(js("document.querySelector('.kind-permissionRequired .message-body').textContent"),
              "相談相手が現在の相談範囲外を参照しようとしました。第二話 を読むにはユーザー許可が必要です。\n"
              "必要な相談範囲: 現在のリビジョン全体\n"
              "下のボタンで、このリビジョン全体の参照を一時許可できます。\n\n"
              "操作に迷った場合はSorvandelガイドを参照してください。");
    EXPECT_EQ(js("[...document.querySelectorAll('.kind-permissionRequired .action')].map((b) => b.textContent).join('|')"),
              "このリビジョン全体を許可|Sorvandelガイドを開く|今回は許可しない");
    EXPECT_EQ(text("status-line"), "スコープ外アクセスを保留しました。許可すると同じ操作を続行します。 / 相談AIに接続しました。");
    // The prompt ends the turn on the page, so the user can type again while the request is held.
    EXPECT_FALSE(flag("document.getElementById('send').disabled")) << "a prompt ends the turn on the page";
    // The same payload again adds no prompt and only changes the status.
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", payload}});
    EXPECT_EQ(count(".kind-permissionRequired"), 1);
    EXPECT_EQ(text("status-line"), "同じスコープ許可要求を保留中です。 / 相談AIに接続しました。");
    clickButton("このリビジョン全体を許可");
    const json grant = lastSent("consultation:scope-permission");
    // The grant echoes the approval id, the scope and the target's node id.
    EXPECT_EQ(grant, json({{"type", "consultation:scope-permission"}, {"provider", "codex"}, {"approvalId", "4"},
                           {"requiredScope", "revision_all"}, {"targetNodeId", kNodeGuid}}));
    EXPECT_EQ(count(".kind-permissionRequired"), 0);

    // Without an approval id a denial is remembered: the same request is denied unseen…
    json unheld = payload;
    // No approvalId means the request is not held by the host, so the answer stays on the page.
    unheld.erase("approvalId");
    unheld["requiredScope"] = "external_work";
    unheld["reason"] = "external_work_scope_required";
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", unheld}});
    // The first button depends on the required scope: adding the work here, allowing the whole
    // revision for revision_all.
    EXPECT_EQ(js("[...document.querySelectorAll('.kind-permissionRequired .action')].map((b) => b.textContent).join('|')"),
              "この作品を相談対象に追加|Sorvandelガイドを開く|今回は許可しない");
    clearSent();
    clickButton("今回は許可しない");
    // An unheld denial has nothing for the host to release, so nothing is sent.
    EXPECT_TRUE(sentOf("consultation:permission-denied").empty());
    // The same unheld request within the exchange is refused without a prompt, and only the status
    // tells.
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", unheld}});
    EXPECT_EQ(count(".kind-permissionRequired"), 0);
    EXPECT_EQ(text("status-line"), "このターンでは同じ許可要求を許可しません。 / 相談AIに接続しました。");
    // …until the next send.
    sendPrompt("次");
    // After a new send the remembered denial is gone and the prompt returns.
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", unheld}});
    EXPECT_EQ(count(".kind-permissionRequired"), 1);

    // A held request with an approval id is always shown, and its denial goes to the host.
    json held = payload;
    // A held request with a new id, approvalId "5".
    held["approvalId"] = "5";
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", held}});
    // Two prompts: the unheld one from the new exchange is still open, plus this one.
    EXPECT_EQ(count(".kind-permissionRequired"), 2);
    savePicture("permission");
    // pop() takes the newest prompt, the one for "5". The raw script click needs its own settled.
    js("[...document.querySelectorAll('.kind-permissionRequired')].pop().querySelector('.action-denyPermission').click(); ''");
    settled();
    EXPECT_EQ(lastSent("consultation:permission-denied"),
              json({{"type", "consultation:permission-denied"}, {"provider", "codex"}, {"approvalId", "5"}}));

    // A held request withdrawn by its provider (its agent hung up) closes; another
    // provider's withdrawal of the same number leaves it.
    held["approvalId"] = "6";
    // approvalId "6", shown next to whatever is still open.
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", held}});
    const int shown = count(".kind-permissionRequired");
    // The same number from claude must not close a codex prompt.
    post({{"type", "consultation:permission-withdrawn"}, {"provider", "claude"}, {"approvalId", "6"}});
    EXPECT_EQ(count(".kind-permissionRequired"), shown);
    post({{"type", "consultation:permission-withdrawn"}, {"provider", "codex"}, {"approvalId", "6"}});
    EXPECT_EQ(count(".kind-permissionRequired"), shown - 1);
    // Closing by withdrawal reports the lost connection in the status.
    EXPECT_EQ(text("status-line"), "相談AIとの接続が切れたため、許可要求を取り下げました。 / 相談AIに接続しました。");

    // A remembered grant replays itself; the guide shows its steps in the page and opens nothing.
    json subtree = payload;
    subtree.erase("approvalId");
    // enable_mcp_context with no approval id, a request the page can grant by itself.
    subtree["requiredScope"] = "enable_mcp_context";
    post({{"type", "consultation:empty"}, {"message", ""}});
    connect();
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", subtree}});
    // Brought into view so that userClick's centre point falls on the button.
    js("document.querySelector('.kind-permissionRequired .action-openGuide').scrollIntoView(); ''");
    // A real user click, since the page acts on guide actions only on one.
    userClick(".kind-permissionRequired .action-openGuide");
    ASSERT_TRUE(s_waitFor([&] { return count(".kind-guide") == 1; }));
    const std::string guide = js("document.querySelector('.kind-guide .message-body').textContent");
    // rfind(…, 0) == 0 tests that the guide starts with its heading and the first numbered step.
    EXPECT_EQ(guide.rfind("Sorvandelガイド: 相談範囲の確認\n\n1. ", 0), 0u) << guide;
    EXPECT_NE(guide.find("「今回は許可しない」"), std::string::npos) << guide;
    // The guide text holds no address.
    EXPECT_EQ(guide.find("http"), std::string::npos) << guide;
    userClick(".kind-permissionRequired .action-openGuide");
    EXPECT_EQ(count(".kind-guide"), 1) << "one guide at a time";
    // The guide only adds a message. No address was passed to the dialogs.
    EXPECT_TRUE(m_dialogs.openedUrls.empty());
    // The context had MCP on, so this unchecks it. That gives the grant below something to turn
    // back on.
    js("document.getElementById('mcp-enabled').click(); ''");
    clearSent();
    clickButton("相談範囲の参照を許可");
    // The grant button turns MCP context on and reports it with options-changed.
    EXPECT_EQ(lastSent("consultation:options-changed").value("allowMcpContext", false), true);
    // Unchecked directly, with no event, so only a replay could check it again.
    js("document.getElementById('mcp-enabled').checked = false; ''");
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", subtree}});
    EXPECT_EQ(count(".kind-permissionRequired"), 0);
    // The repeated request was answered from memory, with no prompt, by setting the box again.
    EXPECT_TRUE(flag("document.getElementById('mcp-enabled').checked")) << "the remembered grant ran again";
    post({{"type", "consultation:turn-done"}, {"provider", "codex"}, {"status", "completed"}, {"message", "x"}});
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", subtree}});
    // After turn-done the remembered grant is gone, so the prompt shows again.
    EXPECT_EQ(count(".kind-permissionRequired"), 1) << "a turn's end forgets the answer";
}

// A held call in the middle of a streamed reply: the reply's first part was shown a second
// time, at the head of a new message that took the pieces after the call and the whole text.
TEST_F(KolvaConsultationPageTest, AReplyInterruptedByAHeldCallGoesOnInItsOwnMessage)
{
    connect();
    // A held call with approvalId "9" that interrupts the reply after "確認します。".
    const json held{{"provider", "codex"},
                    {"tool", "read_node"},
                    {"requiredScope", "revision_all"},
                    {"reason", "out_of_scope"},
                    {"approvalId", "9"},
                    {"targetNode", {{"nodeId", kNodeGuid}, {"displayName", "第二話"}}}};
    // Only assistant bodies, so the permission prompt between the pieces is not counted.
    const std::string replies = "[...document.querySelectorAll('#messages .message.assistant .message-body')]"
                                ".map((e) => e.textContent.trim()).join('|')";
    struct Case {
        // Which prompt button the user presses.
        const char* answer;   // the button pressed on the prompt
        // Whether the turn then completes or fails.
        const char* ending;   // the turn's status
        const char* shown;    // the assistant messages after the welcome, joined by '|'
    };
    // Example: with the grant and "completed", "読み終えました。" streams after the call and turn-done
    // carries the whole "確認します。読み終えました。". The result is one reply equal to that text. In the error
    // case the partial "確認します。読み" and the error code are two replies.
    const Case cases[] = {
        {"このリビジョン全体を許可", "completed", "確認します。読み終えました。"},
        {"今回は許可しない", "completed", "確認します。読めませんでした。"},
        {"このリビジョン全体を許可", "error", "確認します。読み|codex_idle_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.ending);
        post({{"type", "consultation:empty"}, {"message", ""}});
        connect();
        sendPrompt("第二話も読んで");
        post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "確認します。"}});
        post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", held}});
        // The held call ends the turn on the page, so no message is streaming.
        EXPECT_EQ(count("#messages .message.streaming"), 0) << "the turn has ended on the page";
        clickButton(c.answer);
        // The prefix is an exact byte prefix of c.shown, so substr leaves the rest of the UTF-8
        // text intact.
        const std::string rest = std::string(c.shown).substr(std::string("確認します。").size());
        const bool completed = std::string(c.ending) == "completed";
        post({{"type", "consultation:turn-delta"}, {"provider", "codex"},
              {"delta", completed ? rest : std::string("読み")}});
        // After the answer, the next piece reopens a streaming message.
        EXPECT_EQ(count("#messages .message.streaming"), 1);
        // A completed turn carries the full reply text. A failed one carries only the error code.
        post({{"type", "consultation:turn-done"}, {"provider", "codex"}, {"status", c.ending},
              {"message", completed ? std::string(c.shown) : std::string("codex_idle_timeout")}});
        // The welcome, then exactly c.shown. The text before the call is not left behind as a
        // separate reply.
        EXPECT_EQ(js(replies), std::string(kNewWelcome) + "|" + c.shown);
        EXPECT_EQ(count("#messages .message.streaming"), 0);
    }

    // A prompt sent while the call is held starts a new exchange: pieces after it make a
    // new reply below it.
    post({{"type", "consultation:empty"}, {"message", ""}});
    // A fresh exchange for the prompt-during-hold case.
    connect();
    sendPrompt("第二話も読んで");
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "確認します。"}});
    post({{"type", "consultation:permission-required"}, {"provider", "codex"}, {"payload", held}});
    // A new prompt while the call is still held.
    sendPrompt("やはり第一話だけで");
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "了解です。"}});
    // "了解です。" starts its own reply below the second prompt rather than continuing "確認します。".
    EXPECT_EQ(messageTexts(), std::string(kNewWelcome) + std::string("|第二話も読んで|確認します。|やはり第一話だけで|了解です。"));
}

// Agent Memory: a proposal prompt that is approved once, the badge, the dialog's segments and
// filter, archiving, and closing with Escape.
TEST_F(KolvaConsultationPageTest, AgentMemoryProposalsAndDialog)
{
    connect();
    const std::string id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    // A proposal to remember a new preference that the AI proposed.
    const json proposal{{"type", "consultation:agent-memory-proposal"},
                        {"provider", "codex"},
                        {"payload", {{"memory", {{"memoryId", id}, {"displayName", "呼び方"}, {"body", "主人公は「ユウ」"},
                                                 {"memoryType", "preference"}, {"source", "ai_proposed"}, {"pendingAction", "remember"}}}}}};
    clearSent();
    post(proposal);
    // The body spells out the action, name, type and source, then the content.
    EXPECT_EQ(js("document.querySelector('.kind-agentMemoryProposal .message-body').textContent"),
              "相談相手がAgent Memoryの承認を求めています。\n操作: 新しいMemoryとして保存\n名前: 呼び方\n種別: preference\n由来: AI提案\n\n内容:\n主人公は「ユウ」");
    // A proposal makes the page ask the host for the current provider's memory list.
    EXPECT_EQ(lastSent("consultation:agent-memory-list-request").value("providerFilter", ""), "current");
    post(proposal);
    EXPECT_EQ(count(".kind-agentMemoryProposal"), 1);
    EXPECT_EQ(text("status-line"), "同じAgent Memory候補を保留中です。 / 相談AIに接続しました。");
    // A proposal whose memory has no id adds no prompt.
    post({{"type", "consultation:agent-memory-proposal"}, {"provider", "codex"}, {"payload", {{"memory", json::object()}}}});
    EXPECT_EQ(count(".kind-agentMemoryProposal"), 1) << "a proposal without an id is ignored";
    clickButton("承認");
    // Approval sends only the memory id.
    EXPECT_EQ(lastSent("consultation:agent-memory-approved"), json({{"type", "consultation:agent-memory-approved"}, {"memoryId", id}}));
    EXPECT_EQ(count(".kind-agentMemoryProposal"), 0);

    // The dialog: the badge counts the current provider's pending memories.
    json list{{"type", "consultation:agent-memory-list"},
              {"providerFilter", "current"},
              {"resolvedProvider", "codex"},
              {"currentProvider", "codex"},
              {"counts", {{"active", 2}, {"pending", 1}}},
              {"memories", json::array({{{"memoryId", "a1"}, {"status", "active"}, {"displayName", "名前だけ"}, {"body", ""}},
                                        {{"memoryId", "a2"}, {"status", "active"}, {"displayName", "x"}, {"body", "本文"}},
                                        {{"memoryId", "p1"}, {"status", "pending_approval"}, {"displayName", "候補"}, {"body", ""}}})}};
    // Two active and one pending. The badge counts the pending one.
    post(list);
    EXPECT_EQ(text("memory-badge"), "1");
    EXPECT_EQ(js("document.getElementById('memory-button').title"), "承認待ちMemory 1件");
    clearSent();
    // Opening the dialog requests the list again, and the host's reply is posted next.
    click("#memory-button");
    EXPECT_FALSE(flag("document.getElementById('memory-dialog').hidden"));
    EXPECT_EQ(lastSent("consultation:agent-memory-list-request").value("providerFilter", ""), "current");
    post(list);
    // Active memories only. An empty body shows the name instead, so a1 reads "名前だけ".
    EXPECT_EQ(js("[...document.querySelectorAll('#memory-list .memory-body')].map((e) => e.textContent).join('|')"), "名前だけ|本文");
    EXPECT_EQ(text("memory-active"), "有効 2");
    savePicture("memory-dialog");
    clearSent();
    // The first item's button archives a1.
    js("document.querySelector('#memory-list .memory-item button').click(); ''");
    settled();
    EXPECT_EQ(lastSent("consultation:agent-memory-archived"), json({{"type", "consultation:agent-memory-archived"}, {"memoryId", "a1"}}));
    // The active count and the list drop at once, before any list comes back from the host.
    EXPECT_EQ(text("memory-active"), "有効 1") << "archiving shows at once";
    EXPECT_EQ(count("#memory-list .memory-item"), 1);
    // The pending segment shows the one pending memory, p1.
    click("#memory-pending");
    EXPECT_EQ(js("document.querySelector('#memory-list .memory-body').textContent"), "候補");
    // A change event is dispatched so the filter change asks the host for all providers.
    js("var f = document.getElementById('memory-filter'); f.value = 'all'; f.dispatchEvent(new Event('change')); ''");
    EXPECT_EQ(lastSent("consultation:agent-memory-list-request").value("providerFilter", ""), "all");
    list["providerFilter"] = "all";
    list["counts"]["pending"] = 0;
    // erase(2) removes p1, matching the zero pending count set above.
    list["memories"].erase(2);
    post(list);
    // With no pending memories, the selection moves back to the active segment.
    EXPECT_TRUE(flag("document.getElementById('memory-active').classList.contains('selected')"))
        << "an empty pending segment falls back to the active one";
    js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); ''");
    settled();
    // Escape on the document closes the dialog.
    EXPECT_TRUE(flag("document.getElementById('memory-dialog').hidden"));
}

// The footer's usage line and context line per provider, and the tool-progress list during a turn.
TEST_F(KolvaConsultationPageTest, FooterLinesAndToolProgress)
{
    // The year is taken from now. Reset times in the current year are shown without a year, and
    // those in the next year with one.
    const int year = QDateTime::currentDateTime().date().year();
    const qint64 thisYear = QDateTime(QDate(year, 3, 4), QTime(5, 6)).toSecsSinceEpoch();
    const qint64 otherYear = QDateTime(QDate(year + 1, 3, 4), QTime(5, 6)).toSecsSinceEpoch();
    // 12.4 % used reads as about 88 % left (100 − 12.4 = 87.6, rounded). 130 % used reads as about
    // 0 %, never negative.
    const json limits{{"available", true},
                      {"primary", {{"usedPercent", 12.4}, {"resetsAt", thisYear}}},
                      {"secondary", {{"usedPercent", 130}, {"resetsAt", otherYear}}}};
    // With no provider at all the line is generic. After context it names Codex.
    EXPECT_EQ(text("rate-limit-line"), "相談AI: 未接続");
    context();
    EXPECT_EQ(text("rate-limit-line"), "Codex残量: 未接続");
    ready("codex", {{"rateLimits", limits},
                    {"contextUsage", {{"available", true}, {"contextTokens", 12345}, {"modelContextWindow", 100000},
                                      {"contextInputTokens", 1000}, {"totalTokens", 20000}, {"last", json::object()}}}});
    // The short-term reset is this year, so it has no year. The long-term reset is next year, so
    // it carries the year.
    EXPECT_EQ(text("rate-limit-line"), "Codex残量: 短期 約88%（リセット時刻：03月04日 05時06分） / 長期 約0%（リセット時刻：" +
                                           std::to_string(year + 1) + "年03月04日 05時06分）");
    // 12,345 of 100,000 tokens is 12.3 %, shown as 12 %.
    EXPECT_EQ(text("context-usage-line"), "文脈: 12%");
    EXPECT_FALSE(flag("document.getElementById('context-usage-line').hidden"));
    // Numbers get thousands separators. Fields the usage lacks, such as output, reasoning and
    // cached, show as 0.
    EXPECT_EQ(js("document.getElementById('context-usage-line').title"),
              "文脈 12,345 / 100,000 / 入力 1,000 / 出力 0 / 推論 0 / cached 0 / 累計 20,000");
    post({{"type", "consultation:agent-status"}, {"provider", "codex"}, {"status", "connecting"}, {"message", "再接続"}});
    // The context line shows only while the agent is connected, and "connecting" hides it.
    EXPECT_TRUE(flag("document.getElementById('context-usage-line').hidden")) << "only while connected";

    // Claude Code: no context line even when connected.
    post({{"type", "consultation:empty"}, {"message", ""}});
    // The history switches the page's provider to claude before the context and ready for it.
    post({{"type", "consultation:history"}, {"selectedProvider", "claude"}, {"activeThreadId", ""}, {"threads", json::array()}, {"messages", json::array()}});
    context("current", "claude");
    ready("claude", {{"rateLimits", limits}, {"contextUsage", {{"available", true}, {"contextTokens", 5}, {"modelContextWindow", 10}}}});
    // Claude gets no context line even with usage data, while its usage line still shows.
    EXPECT_TRUE(flag("document.getElementById('context-usage-line').hidden"));
    EXPECT_EQ(text("rate-limit-line").substr(0, std::string("Claude残量: 短期 約88%").size()), "Claude残量: 短期 約88%");

    // Tool progress keeps the ten newest; a completion of another tool leaves the active one.
    sendPrompt("調べて");
    // Twelve completed tools, so only ten can be kept.
    for (int i = 0; i < 12; ++i)
        post({{"type", "consultation:mcp-progress"}, {"provider", "claude"}, {"toolName", "t" + std::to_string(i)},
              {"phase", "completed"}, {"message", "m" + std::to_string(i)}});
    post({{"type", "consultation:mcp-progress"}, {"provider", "claude"}, {"toolName", "read"}, {"phase", "started"}, {"message", "読んでいます"}});
    // A different tool's completion leaves "read" as the active status.
    post({{"type", "consultation:mcp-progress"}, {"provider", "claude"}, {"toolName", "other"}, {"phase", "completed"}, {"message", "別"}});
    // A message from another provider is ignored: the count and the status do not change.
    post({{"type", "consultation:mcp-progress"}, {"provider", "codex"}, {"toolName", "x"}, {"phase", "started"}, {"message", "他AI"}});
    // Fourteen claude entries were posted, and ten remain.
    EXPECT_EQ(text("progress-button"), "作業 10");
    EXPECT_EQ(text("status-line"), "読んでいます / 相談AIに接続しました。");
    click("#progress-button");
    // Newest first: the two last entries, then m11 down to m4. m0 to m3 were dropped.
    EXPECT_EQ(js("[...document.querySelectorAll('#progress-list .progress-message')].map((e) => e.textContent).join('|')"),
              "別|読んでいます|m11|m10|m9|m8|m7|m6|m5|m4");
    // The newest entry, "別", is a completion.
    EXPECT_EQ(js("document.querySelector('#progress-list .progress-phase').textContent"), "完了");
}

// During a turn a history only appends memo notices not yet shown. Outside a turn it replaces the
// list, and changing the model starts a new consultation.
TEST_F(KolvaConsultationPageTest, HistoryDuringATurnAddsOnlyNewMemoNoticesAndAModelChangeStartsOver)
{
    connect();
    // A system memo notice whose action opens the given node, labelled "開く: メモ".
    const auto memo = [](const std::string& nodeId, const std::string& text) {
        return json{{"role", "system"}, {"message", text}, {"utcTimestamp", 100},
                    {"metadata", {{"kind", "memoCreated"}, {"actions", json::array({{{"type", "openNode"}, {"nodeId", nodeId}, {"label", "開く: メモ"}}})}}}};
    };
    const json history{{"type", "consultation:history"},
                       {"selectedProvider", "codex"},
                       {"activeThreadId", kNodeGuid},
                       {"threads", json::array()},
                       {"messages", json::array({{{"role", "user"}, {"message", "前の質問"}, {"utcTimestamp", 50}, {"metadata", json::object()}},
                                                 memo("n1", "メモ1を保存しました。"), memo("n2", "メモ2を保存しました。")})}};
    sendPrompt("メモを作って");
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "作成中"}});
    // Posted twice. The second copy adds nothing, because both notices are already shown.
    post(history);
    post(history);
    // The welcome of a freshly loaded page, then the turn, then the two notices. The earlier user
    // message of the history is not added mid-turn.
    EXPECT_EQ(messageTexts(), "相談したいことを入力してください。タブが表示されたタイミングで相談AI接続を確認します。|メモを作って|作成中|メモ1を保存しました。|メモ2を保存しました。");
    clearSent();
    // Both notices carry this label. The first in the document opens n1.
    clickButton("開く: メモ");
    EXPECT_EQ(lastSent("consultation:open-node"), json({{"type", "consultation:open-node"}, {"nodeId", "n1"}}));
    post({{"type", "consultation:turn-done"}, {"provider", "codex"}, {"status", "completed"}, {"message", "作成しました"}});
    post(history);
    // Outside the turn the history's three messages replace everything.
    EXPECT_EQ(messageTexts(), "前の質問|メモ1を保存しました。|メモ2を保存しました。") << "outside a turn the history replaces the list";

    clearSent();
    // A change event is dispatched so the page acts on the model choice.
    js("var m = document.getElementById('model-select'); m.value = 'gpt-b'; m.dispatchEvent(new Event('change')); ''");
    EXPECT_EQ(messageTexts(), "新しい相談です。今の原稿やプロットについて、聞きたいことを入力してください。");
    // The selection names gpt-b with no reasoning effort chosen.
    EXPECT_EQ(lastSent("consultation:agent-selection"),
              json({{"type", "consultation:agent-selection"}, {"provider", "codex"}, {"model", "gpt-b"}, {"reasoningEffort", ""}}));
    EXPECT_EQ(lastSent("consultation:options-changed").value("model", ""), "gpt-b");
    // An empty thread value is the new, unsent consultation.
    EXPECT_EQ(js("document.getElementById('thread-select').value"), "");
}

// Where the messages sit and how the list follows the bottom, on a list much taller than
// its window: assistant replies on the left, the user's words on the right, system notices
// centred, each as wide as its text (at most 92 % of the list) and 8 px apart; the list
// jumps to each new piece while it is at the bottom, keeps its place once scrolled away and
// shows "最新へ", which brings it back.
TEST_F(KolvaConsultationPageTest, MessagesSitByRoleAndTheListFollowsTheBottom)
{
    connect();
    // Sixty messages cycling user, assistant and system, so the list is much taller than its
    // window.
    json messages = json::array();
    for (int i = 0; i < 60; ++i) {
        const std::string role = i % 3 == 0 ? "user" : i % 3 == 1 ? "assistant" : "system";
        // Message 1 is a heading plus 40 x's and 400 unbroken y's, long enough to reach the width
        // cap. Every other message is a short line.
        const std::string text = i == 1 ? std::string("## 長い返答\n\n") + std::string(40, 'x') + " " + std::string(400, 'y') : "短い" + std::to_string(i);
        messages.push_back({{"role", role}, {"message", text}, {"utcTimestamp", 1700000000 + i}, {"metadata", json::object()}});
    }
    post({{"type", "consultation:history"}, {"selectedProvider", "codex"}, {"activeThreadId", ""}, {"threads", json::array()},
          {"messages", messages}});
    // One article per history message, with no welcome added.
    ASSERT_EQ(count("#messages article"), 60);
    // Per article: its role, its left and right gaps to the list's content box, its width,
    // and the gap above it (to the article before it).
    const json boxes = json::parse(js(R"((() => {
        const list = document.getElementById('messages');
        const style = getComputedStyle(list);
        const box = list.getBoundingClientRect();
        const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
        const right = box.left + list.clientWidth - parseFloat(style.paddingRight);
        let previous = null;
        return JSON.stringify([...list.children].map((a) => {
          const r = a.getBoundingClientRect();
          const entry = { role: a.dataset.role, left: r.left - left, right: right - r.right, width: r.width,
                          content: right - left, gap: previous ? r.top - previous.bottom : null };
          previous = r;
          return entry;
        }));
      })())"));
    // Each box has role, left and right gaps, width, content width and the gap to the previous
    // article.
    ASSERT_EQ(boxes.size(), 60u);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const json& b = boxes[i];
        SCOPED_TRACE(b.dump());
        const double content = b["content"];
        const double leftGap = b["left"];
        const double rightGap = b["right"];
        const double width = b["width"];
        const std::string role = b["role"];
        // Each side's gap to the list: 0 where the message sits, balanced when centred.
        const double expectedLeft = role == "assistant" ? 0 : role == "user" ? content - width : (content - width) / 2;
        EXPECT_NEAR(leftGap, expectedLeft, 1.0);
        EXPECT_NEAR(leftGap + width + rightGap, content, 0.5);
        // A long reply is held at 92 % of the list; a short message is as wide as its text.
        EXPECT_TRUE(i == 1 ? std::abs(width - content * 0.92) <= 1.0 : width < content * 0.5) << width;
        // The first article has no previous one, so 8 is used and the check passes. Every other
        // gap must be 8 px within 0.5.
        EXPECT_NEAR(i == 0 ? 8.0 : b["gap"].get<double>(), 8.0, 0.5);
    }
    // The list takes the height the other parts leave (it scrolls), and the prompt sits
    // above the status lines, not over them.
    EXPECT_EQ(js("(() => { const l = document.getElementById('messages');"
                 " return String(l.clientHeight > 400 && l.scrollHeight > 2 * l.clientHeight); })()"),
              "true");
    // The prompt and the send button end above the status footer.
    EXPECT_EQ(js("String(['#prompt', '#send'].every((s) => document.querySelector(s).getBoundingClientRect().bottom <="
                 " document.querySelector('.status-footer').getBoundingClientRect().top))"),
              "true");
    // "At the bottom" allows 1 px for fractional scroll positions.
    const std::string atBottom = "(() => { const l = document.getElementById('messages');"
                                 " return String(Math.abs(l.scrollHeight - l.clientHeight - l.scrollTop) <= 1); })()";
    EXPECT_EQ(js(atBottom), "true") << "a history shows its end";
    // The jump button stays hidden while the list is at its end.
    EXPECT_TRUE(flag("document.getElementById('jump-latest').hidden"));

    // At the bottom, each piece of the reply keeps the list at the bottom.
    sendPrompt("続けて");
    // Three pieces, each checked right after it is handled.
    for (int i = 0; i < 3; ++i) {
        post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "行" + std::to_string(i) + "\n\n"}});
        EXPECT_EQ(js(atBottom), "true") << i;
    }
    // Scrolled away, the list stays where the user left it and offers the way back.
    js("window.__scrolled = false; const l = document.getElementById('messages');"
       " l.addEventListener('scroll', () => { window.__scrolled = true; }, { once: true }); l.scrollTop = 0; ''");
    // Waits for the scroll event, so the page has handled the list leaving the bottom before the
    // next piece arrives.
    ASSERT_TRUE(s_waitFor([&] { return flag("window.__scrolled"); }));
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "追記"}});
    // The piece did not pull the list back down.
    EXPECT_EQ(js("String(document.getElementById('messages').scrollTop)"), "0");
    EXPECT_FALSE(flag("document.getElementById('jump-latest').hidden"));
    // The button returns the list to the bottom and hides itself.
    click("#jump-latest");
    EXPECT_EQ(js(atBottom), "true");
    EXPECT_TRUE(flag("document.getElementById('jump-latest').hidden"));
    // Back at the bottom, following resumes for later pieces.
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "\n\nさらに"}});
    EXPECT_EQ(js(atBottom), "true");

    // A code line longer than the window scrolls inside its reply: it once widened the
    // whole page, pushing the prompt and "送信" out of the window.
    post({{"type", "consultation:turn-delta"}, {"provider", "codex"}, {"delta", "\n\n```\n" + std::string(400, 'x') + "\n```\n"}});
    // One code block inside the streaming reply.
    EXPECT_EQ(count("#messages .message.streaming pre"), 1);
    // None of the main parts extends past the window's right edge.
    EXPECT_EQ(js("String(['.composer', '.status-footer', '.selection-card', '#messages'].every((s) =>"
                 " document.querySelector(s).getBoundingClientRect().right <= window.innerWidth))"),
              "true");
    // The send button in particular stays inside the window.
    EXPECT_EQ(js("String(document.getElementById('send').getBoundingClientRect().right <= window.innerWidth)"), "true");
}

TEST_F(KolvaConsultationPageTest, TheModelMenuShowsTheNamesAndDescriptionsTheBackEndReports)
{
    // Context and ready for an LM Studio provider with its own model list.
    context("current", "lmstudio");
    ready("lmstudio", {{"models", json::array({{{"id", "qwen3-8b"}, {"model", "qwen3-8b"}, {"displayName", "Qwen3 8B"},
                                                {"description", "軽い汎用モデル"}, {"isDefault", true}},
                                               {{"id", "other"}, {"model", "other"}, {"displayName", "other"}, {"isDefault", false}}})}});
    // The default option names the default model's display name. A model whose display name
    // differs from its id shows both, with its description as the title. A model without a
    // description has an empty title.
    EXPECT_EQ(js("[...document.getElementById('model-select').options].map((o) => o.textContent + '=' + o.title).join('|')"),
              "LM Studio既定（Qwen3 8B）=|Qwen3 8B（qwen3-8b）=軽い汎用モデル|other=");
}

// The install offer for a missing agent appears once and follows the install and login states, and
// the selection card drops to one column in a narrow pane.
TEST_F(KolvaConsultationPageTest, InstallGuideAppearsOnceAndCardsFallToOneColumn)
{
    context("current", "claude");
    // An error that allows a managed install, with its target folder.
    const json failed{{"type", "consultation:agent-status"}, {"provider", "claude"}, {"status", "error"},
                      {"message", "Claude Codeが見つかりません。"}, {"canInstallManagedAgent", true},
                      {"managedInstallRoot", "/home/作者/.local/share/Sorvandel/tools/claude"}};
    post(failed);
    // The same failure twice still gives one guide.
    post(failed);
    EXPECT_EQ(count(".kind-agentInstallGuide"), 1);
    // The guide names the agent, the install folder, and that PATH and existing settings stay
    // untouched.
    EXPECT_EQ(js("document.querySelector('.kind-agentInstallGuide .message-body').textContent"),
              "Claude Codeが見つかりませんでした。Sorvandel専用フォルダーにAI相談室用のClaude Codeをインストールしますか？\n\n"
              "インストール先:\n/home/作者/.local/share/Sorvandel/tools/claude\n\n"
              "PATHや既存の設定は変更しません。インストール後、必要に応じてAIアカウントへのログイン確認が必要です。");
    EXPECT_EQ(text("rate-limit-line"), "Claude Code: インストールできます");
    EXPECT_FALSE(flag("document.getElementById('agent-actions').hidden"));
    EXPECT_TRUE(flag("document.getElementById('agent-login').hidden"));
    clearSent();
    clickButton("インストールする");
    // Installing sends only the provider, removes the guide and shows progress in the footer.
    EXPECT_EQ(lastSent("consultation:agent-install"), json({{"type", "consultation:agent-install"}, {"provider", "claude"}}));
    EXPECT_EQ(count(".kind-agentInstallGuide"), 0);
    EXPECT_EQ(text("rate-limit-line"), "Claude Code: インストール中");
    // A login-required status shows the login button with the provider's name.
    post({{"type", "consultation:agent-status"}, {"provider", "claude"}, {"status", "login-required"}, {"message", "認証しなおしてください。"}});
    EXPECT_EQ(text("agent-login"), "Claudeにログイン");
    clickButton("Claudeにログイン");
    EXPECT_FALSE(sentOf("consultation:agent-login").empty());
    // The status pairs the preparation message with the login in progress.
    EXPECT_EQ(text("status-line"), "相談AIを準備しています。 / Claudeログインを開始しています...");

    // A narrow side pane: the selection card and the dialogs fall to one column.
    const auto columns = [&] {
        // The number of column tracks in the selection card's computed grid.
        return js("getComputedStyle(document.querySelector('.selection-card')).gridTemplateColumns.split(' ').length");
    };
    EXPECT_EQ(columns(), "2");
    // 540 px is narrow enough for the card to fall to one column.
    m_host->setGeometry(0, 0, 540, 900);
    // Relayout after the resize is asynchronous, so the test waits for it.
    ASSERT_TRUE(s_waitFor([&] { return columns() == "1"; }));
    savePicture("narrow");
}
