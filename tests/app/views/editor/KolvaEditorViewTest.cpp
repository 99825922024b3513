// The editor view's native side of the page protocol, with a real vault on disk and a real
// browser: messages are handed to the view as its page would send them, and what the view
// posts back is recorded in order; the copy of the page's text also with the real editor page,
// typed into with real keys. The vault is read back with the sqlite3 tool.
#include "views/editor/KolvaEditorView.h"

#include "KolvaWindowMessages.h"
#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"

#include "core/KolvaBase64.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaFileFaultRun.h"

#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace {

using K = KolvaNodeKind::Value;

struct KolvaTestBehavior : IKolvaEditorBehavior {
    explicit KolvaTestBehavior(const char* name) : surface(name) {}
    const char* surfaceName() const override { return surface; }
    const char* surface;
};

// An editor over a scripted page (the modal page's files, which never speak the editor
// protocol): the test is the page.
class KolvaScriptedEditor : public KolvaEditorView {
public:
    KolvaScriptedEditor(KolvaApp* app, IKolvaEditorBehavior* behavior, QWidget* parent)
        : KolvaEditorView(app, behavior, parent, "modal")
    {
        connect(this, &KolvaEditorView::webMessagePosted, this,
                [this](const QString& text) { posted.push_back(text.toStdString()); });
    }

    void page(const std::string& text) { onWebMessageReceived(text); }
    // The posts since the last call.
    std::vector<std::string> take() { return std::exchange(posted, {}); }

    std::vector<std::string> posted;
};

// A JSON post in the form the view writes it (members in name order, compact).
std::string s_json(const char* text)
{
    return nlohmann::json::parse(text).dump();
}

std::string s_hex(const GUID& guid)
{
    std::ostringstream out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
    for (size_t i = 0; i < sizeof(GUID); ++i)
        out << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(bytes[i]);
    return out.str();
}

// A 1x1 PNG.
const char* const kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

class KolvaEditorViewTest : public KolvaWorkspaceTest {
protected:
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
        mainEditor = _make(mainBehavior);
        sideEditor = _make(sideBehavior);
    }
    void TearDown() override
    {
        mainEditor.reset();
        sideEditor.reset();
        window.reset();
        KolvaWorkspaceTest::TearDown();
    }

    std::unique_ptr<KolvaScriptedEditor> _make(KolvaTestBehavior& behavior)
    {
        auto editor = std::make_unique<KolvaScriptedEditor>(app.get(), &behavior, window.get());
        editor->setGeometry(0, 0, 800, 600);
        editor->setupWebView();
        return editor;
    }

    // The handshake as the page makes it.
    void configure(KolvaScriptedEditor& editor)
    {
        editor.page("ready");
        editor.page("config ready");
        editor.take();
    }

    uint32_t manuscript(const std::string& body)
    {
        const KolvaTestWork work = addWork();
        const uint32_t node = add(work.manuscriptsRoot, K::Manuscript, "第一話");
        commit();
        if (!body.empty())
            session().saveDocument(idOf(node), body, body.size());
        return node;
    }
    GUID idOf(uint32_t node) { return outline().getNode(node).m_data.m_nodeId; }
    std::string textOf(uint32_t node) { return s_guidToString(idOf(node)); }
    void open(KolvaScriptedEditor& editor, uint32_t node)
    {
        const std::string body = session().loadDocument(node).body;
        editor.openNode(node, idOf(node), &body, KolvaEditorView::s_isEditableKind(outline().getNode(node).kind()));
    }
    std::string storedBody(uint32_t node)
    {
        return query("select body from documents where hex(nodeId) = '" + s_hex(idOf(node)) + "';");
    }

    KolvaTestBehavior mainBehavior{"main"};
    KolvaTestBehavior sideBehavior{"side"};
    std::unique_ptr<QWidget> window;
    std::unique_ptr<KolvaScriptedEditor> mainEditor;
    std::unique_ptr<KolvaScriptedEditor> sideEditor;
};

} // namespace

TEST_F(KolvaEditorViewTest, TheHandshakeConfiguresThePageAndOpensTheLastNodeAskedBefore)
{
    const uint32_t first = manuscript("一つ目");
    const uint32_t second = add(outline().getNode(first).m_data.m_parent, K::Manuscript, "第二話");
    commit();
    session().saveDocument(idOf(second), "二つ目", 3);
    mainEditor->m_fontFamily = "'Noto Sans CJK JP'";
    mainEditor->m_fontSizePx = 18;

    // Opens before readiness only wait; the last one wins.
    open(*mainEditor, first);
    open(*mainEditor, second);
    EXPECT_TRUE(mainEditor->take().empty());
    mainEditor->page("ready");
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"config:main"});
    sideEditor->page("ready");
    EXPECT_EQ(sideEditor->take(), std::vector<std::string>{"config:side"});

    mainEditor->page("config ready");
    const std::vector<std::string> posted = mainEditor->take();
    ASSERT_EQ(posted.size(), 7u);
    EXPECT_EQ(posted[0], s_json(R"({"type":"editor:settings","fontFamily":"'Noto Sans CJK JP'","fontSizePx":18})"));
    EXPECT_EQ(posted[1], s_json(R"({"type":"ui:theme","themeKind":"light"})"));
    EXPECT_EQ(posted[2], "vertical-preview:enabled:false");
    EXPECT_EQ(posted[3], "open:" + textOf(second) + ":二つ目");
    EXPECT_EQ(posted[4].rfind("set-dictionaries-json:", 0), 0u);
    EXPECT_EQ(posted[5], "set-editable:true");
    EXPECT_EQ(posted[6], s_json(R"({"type":"editor:system-preview","enabled":false})"));
    EXPECT_EQ(mainEditor->currentNodeIndex(), second);
    EXPECT_FALSE(mainEditor->pendingOpen().active);

    // "config error" shows the page but leaves it unready: opens keep waiting.
    sideEditor->page("config error");
    open(*sideEditor, first);
    EXPECT_TRUE(sideEditor->take().empty());
    EXPECT_TRUE(sideEditor->pendingOpen().active);
    EXPECT_FALSE(sideEditor->saveIfDirty(1, mainEditor->handle()));
}

TEST_F(KolvaEditorViewTest, TwoEditorsOnOneNodeTheFirstLockWinsAndTheOtherFollowsItsSave)
{
    const uint32_t node = manuscript("はじめ");
    const std::string id = textOf(node);
    configure(*mainEditor);
    configure(*sideEditor);
    open(*mainEditor, node);
    open(*sideEditor, node);
    mainEditor->take();
    sideEditor->take();

    struct Step {
        KolvaScriptedEditor* from;
        std::string message;
        std::vector<std::string> toMain;
        std::vector<std::string> toSide;
    };
    const std::vector<Step> steps = {
        {mainEditor.get(), "lock:" + id, {}, {"node-locked:" + id}},
        // The owner's second claim changes nothing; the other's claim is refused again.
        {mainEditor.get(), "lock:" + id, {}, {}},
        {sideEditor.get(), "lock:" + id, {}, {"node-locked:" + id}},
        {sideEditor.get(), "body:" + id + ":3:横から", {}, {"node-locked:" + id, "save-locked:" + id}},
        {mainEditor.get(), "body:" + id + ":7:書き直した本文:", {"node-unlocked:" + id, "save-ok:" + id},
         {"node-updated:" + id + ":書き直した本文:", "node-unlocked:" + id}},
        // Free again: the side pane may now take it.
        {sideEditor.get(), "lock:" + id, {"node-locked:" + id}, {}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].from->page(steps[i].message);
        EXPECT_EQ(mainEditor->take(), steps[i].toMain) << "step " << i;
        EXPECT_EQ(sideEditor->take(), steps[i].toSide) << "step " << i;
    }
    EXPECT_EQ(storedBody(node), "書き直した本文:");
    EXPECT_EQ(query("select charCount from documents where hex(nodeId) = '" + s_hex(idOf(node)) + "';"), "7");
}

TEST_F(KolvaEditorViewTest, OpeningWhileHoldingTheLockSavesFirstAndAFailedSaveKeepsTheOpenPending)
{
    const uint32_t first = manuscript("一");
    const uint32_t second = add(outline().getNode(first).m_data.m_parent, K::Manuscript, "二");
    const uint32_t third = add(outline().getNode(first).m_data.m_parent, K::Manuscript, "三");
    commit();
    session().saveDocument(idOf(third), "三の本文", 4);
    configure(*mainEditor);
    open(*mainEditor, first);
    mainEditor->take();
    mainEditor->page("lock:" + textOf(first));

    open(*mainEditor, second);
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"save"});
    EXPECT_TRUE(mainEditor->pendingOpen().active);

    // A save the view cannot place fails; the open stays pending and a later one replaces it.
    const std::string unknown = s_newGuidString();
    mainEditor->page("body:" + unknown + ":1:x");
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"save-error:" + unknown});
    EXPECT_TRUE(mainEditor->pendingOpen().active);
    EXPECT_EQ(mainEditor->currentNodeIndex(), first);
    open(*mainEditor, third);
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"save"});

    mainEditor->page("body:" + textOf(first) + ":2:改稿");
    const std::vector<std::string> posted = mainEditor->take();
    ASSERT_GE(posted.size(), 3u);
    EXPECT_EQ(posted[0], "node-unlocked:" + textOf(first));
    EXPECT_EQ(posted[1], "save-ok:" + textOf(first));
    // The body of the node opened after the save is read from the session then.
    EXPECT_EQ(posted[2], "open:" + textOf(third) + ":三の本文");
    EXPECT_EQ(mainEditor->currentNodeIndex(), third);
    EXPECT_FALSE(mainEditor->pendingOpen().active);
    EXPECT_EQ(storedBody(first), "改稿");
    EXPECT_FALSE(session().nodeEditRegistry().hasEntry(first));
}

TEST_F(KolvaEditorViewTest, ALinkOpensItsTargetAndItsSaveLandsInTheTargetsRow)
{
    const KolvaTestWork work = addWork();
    const uint32_t entity = add(add(work.ledgerRoot, K::LedgerCategory, "人物"), K::LedgerEntity, "主人公");
    const uint32_t alias = add(work.graphRoot, K::GraphAlias, "主人公");
    s_linkTestNode(outline(), alias, entity);
    commit();
    session().saveDocument(idOf(entity), "勇敢", 2);
    configure(*mainEditor);
    open(*mainEditor, alias);
    const std::vector<std::string> posted = mainEditor->take();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0], "open:" + textOf(entity) + ":勇敢");
    EXPECT_EQ(posted[2], "set-editable:true");
    EXPECT_EQ(mainEditor->currentNodeIndex(), entity);

    mainEditor->page("lock:" + textOf(entity));
    mainEditor->page("body:" + textOf(entity) + ":4:勇敢で賢い");
    EXPECT_EQ(mainEditor->take().back(), "save-ok:" + textOf(entity));
    EXPECT_EQ(storedBody(entity), "勇敢で賢い");
    EXPECT_EQ(storedBody(alias), "");

    // A save sent under the link's own identifier also lands in the target.
    mainEditor->page("body:" + textOf(alias) + ":2:別名");
    EXPECT_EQ(mainEditor->take().back(), "save-ok:" + textOf(alias));
    EXPECT_EQ(storedBody(entity), "別名");
}

TEST_F(KolvaEditorViewTest, MalformedBodyMessagesAreAnsweredAsTheyDeserve)
{
    const uint32_t node = manuscript("元の本文");
    const std::string id = textOf(node);
    configure(*mainEditor);
    open(*mainEditor, node);
    mainEditor->take();
    struct Case {
        std::string message;
        std::vector<std::string> answer;
        std::string box;
    };
    const Case cases[] = {
        {"body:", {}, ""},
        {"body:abc", {}, ""},
        {"body:" + id + ":", {"save-error:" + id}, ""},
        {"body:" + id + "::本文", {"save-error:" + id}, "本文保存メッセージの文字数が不正です。"},
        {"body:" + id + ":-1:本文", {"save-error:" + id}, "本文保存メッセージの文字数が不正です。"},
        {"body:" + id + ":1x:本文", {"save-error:" + id}, "本文保存メッセージの文字数が不正です。"},
        {"body:not-a-guid:2:本文", {"save-error:not-a-guid"}, "本文保存メッセージのnodeIdが不正です。"},
    };
    for (const Case& c : cases) {
        dialogs.shown.clear();
        mainEditor->page(c.message);
        EXPECT_EQ(mainEditor->take(), c.answer) << c.message;
        // The box comes once the page's message has been handled (and answered).
        ASSERT_TRUE(s_boxesShown());
        if (c.box.empty()) {
            EXPECT_TRUE(dialogs.shown.empty()) << c.message;
        } else {
            ASSERT_EQ(dialogs.shown.size(), 1u) << c.message;
            EXPECT_EQ(dialogs.shown[0].text, c.box);
        }
    }
    EXPECT_EQ(storedBody(node), "元の本文");

    testing::internal::CaptureStderr();
    mainEditor->page(s_json(R"({"type":"editor:unknown"})"));
    mainEditor->page("web-unhandledrejection:boom\nstack");
    const std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_NE(traced.find("[漏れ]\n{\"type\":\"editor:unknown\"}"), std::string::npos) << traced;
    EXPECT_NE(traced.find("[漏れ]\nweb-unhandledrejection:boom"), std::string::npos) << traced;
}

TEST_F(KolvaEditorViewTest, SaveIfDirtyAnswersReachTheRequesterWithThePagesResult)
{
    configure(*mainEditor);
    KolvaRecordingWindow requester(app.get());
    struct Case {
        std::string result;
        bool succeeded;
        std::string message;
    };
    const Case cases[] = {
        {"ok", true, ""},
        {"clean", true, ""},
        {"locked", false, "編集中の本文を保存できませんでした。ほかの編集状態と競合しています。"},
        {"error", false, "編集中の本文を保存できませんでした。"},
    };
    uint64_t requestId = 40;
    for (const Case& c : cases) {
        ++requestId;
        ASSERT_TRUE(mainEditor->saveIfDirty(requestId, requester.handle()));
        EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"save-if-dirty:" + std::to_string(requestId)});
        mainEditor->page("save-if-dirty-result:" + std::to_string(requestId) + ":" + c.result + ":");
        // An answer to a request nobody made (or made twice) is dropped.
        mainEditor->page("save-if-dirty-result:" + std::to_string(requestId) + ":ok:");
        ASSERT_TRUE(s_waitFor([&] { return requester.received.size() == 1; }));
        // A second answer would have been posted with the first, before this call.
        ASSERT_TRUE(s_postedEventsDelivered());
        ASSERT_EQ(requester.received.size(), 1u) << c.result;
        const auto* result = requester.received[0].lParam.payload<KolvaSaveIfDirtyResult>();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(requester.received[0].message, WM_KOLVA_SAVE_IF_DIRTY_RESULT);
        EXPECT_EQ(result->requestId, requestId);
        EXPECT_EQ(result->succeeded, c.succeeded) << c.result;
        EXPECT_EQ(result->message, c.message);
        requester.received.clear();
    }

    // A requester that is gone is refused before anything is posted.
    KolvaWindowHandle gone = 0;
    {
        KolvaRecordingWindow temporary(app.get());
        gone = temporary.handle();
    }
    try {
        mainEditor->saveIfDirty(99, gone);
        ADD_FAILURE() << "a gone window was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "保存結果の通知先が不正です。");
    }
    EXPECT_TRUE(mainEditor->take().empty());
}

TEST_F(KolvaEditorViewTest, APastedImageIsHeldUntilTheSaveAndOnlyRasterTypesAreStored)
{
    configure(*mainEditor);
    const GUID mediaId = s_newGuid();
    const std::string id = s_guidToString(mediaId);
    const auto bin = s_tempImageBinPath(session().tempImagesFolder(), mediaId);
    const auto mime = s_tempImageMimePath(session().tempImagesFolder(), mediaId);

    mainEditor->page("getUUID:request-1");
    const std::vector<std::string> uuid = mainEditor->take();
    ASSERT_EQ(uuid.size(), 1u);
    EXPECT_EQ(uuid[0].rfind("getUUID-result:request-1:", 0), 0u);
    EXPECT_NO_THROW(s_guidFromString(uuid[0].substr(std::string("getUUID-result:request-1:").size())));

    mainEditor->page("media-save-pending:request-2:" + id + ":image/png:" + kPngBase64);
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"media-save-pending-result:request-2:ok:" + id});
    EXPECT_TRUE(std::filesystem::exists(bin));
    EXPECT_TRUE(std::filesystem::exists(mime));
    EXPECT_EQ(query("select count(*) from media;"), "0");

    mainEditor->page("media-save:request-3:" + id + ":image/png:" + kPngBase64);
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"media-save-result:request-3:ok:" + id});
    EXPECT_FALSE(std::filesystem::exists(bin));
    EXPECT_FALSE(std::filesystem::exists(mime));
    EXPECT_EQ(query("select mimeType || ':' || length(bytes) from media where hex(mediaId) = '" + s_hex(mediaId) + "';"),
              "image/png:" + std::to_string(s_base64Decode(kPngBase64).size()));

    // Script-capable or unknown types are refused, whatever the step.
    struct Refused {
        std::string prefix;
        std::string mime;
        std::string answer;
    };
    const Refused refused[] = {
        {"media-save-pending:", "image/svg+xml", "media-save-pending-result:"},
        {"media-save:", "image/svg+xml", "media-save-result:"},
        {"media-save-pending:", "text/html", "media-save-pending-result:"},
        {"media-save:", "IMAGE/PNG", "media-save-result:"},
    };
    for (const Refused& r : refused) {
        dialogs.shown.clear();
        const std::string other = s_newGuidString();
        mainEditor->page(r.prefix + "r:" + other + ":" + r.mime + ":" + kPngBase64);
        EXPECT_EQ(mainEditor->take(), std::vector<std::string>{r.answer + "r:error:" + other}) << r.mime;
        ASSERT_TRUE(s_boxesShown());
        EXPECT_EQ(dialogs.shown.size(), 1u) << r.mime;
    }
    // A bad identifier and bad Base64 are answered "error" and told; a short message not at all.
    // Handled one after the other with no moment between, they are told in one box.
    dialogs.shown.clear();
    mainEditor->page("media-save:r:zz:image/png:" + std::string(kPngBase64));
    mainEditor->page("media-save:r:" + id + ":image/png:Zg=a");
    mainEditor->page("media-save:r:" + id + ":image/png");
    EXPECT_EQ(mainEditor->take(), (std::vector<std::string>{"media-save-result:r:error:zz", "media-save-result:r:error:" + id}));
    ASSERT_TRUE(s_boxesShown());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, std::string("画像保存メッセージのmediaIdが不正です。\n\n画像を保存できませんでした。") +
                                         kCauseLead + kCauseUnexpected);
    EXPECT_EQ(query("select count(*) from media;"), "1");

    // Reading back: the stored image, and two empty fields for a missing one.
    const std::string missing = s_newGuidString();
    mainEditor->page("media-read:r:" + id);
    mainEditor->page("media-read:r:" + missing);
    EXPECT_EQ(mainEditor->take(), (std::vector<std::string>{"media-read-result:r:ok:" + id + ":image/png:" + kPngBase64,
                                                            "media-read-result:r:error:" + missing + "::"}));
}

TEST_F(KolvaEditorViewTest, StoredImagesAreServedOnTheViewsOriginByIdentifierOnly)
{
    configure(*mainEditor);
    const GUID png = s_newGuid();
    session().commitTempImage(png, "image/png", s_base64Decode(kPngBase64));
    const GUID svg = s_newGuid();
    const std::string svgText = R"(<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2"/>)";
    session().commitTempImage(svg, "image/svg+xml", std::vector<uint8_t>(svgText.begin(), svgText.end()));
    const GUID html = s_newGuid();
    session().commitTempImage(html, "text/html", {'<', 'b', '>'});
    ASSERT_TRUE(s_waitFor([&] { return mainEditor->webView()->page()->url().toString().endsWith("/index.html"); }));

    // The page loads stored images the way the editor shows them: through <img>.
    QWebEnginePage* page = mainEditor->webView()->page();
    const auto imageWidth = [&](const std::string& path) {
        const QString url = QString::fromStdString(mainEditor->hostUrl() + "/" + path);
        s_runJavaScript(page, "window.__r = undefined; { const i = new Image(); i.onload = () => { window.__r = String(i.naturalWidth); };"
                              " i.onerror = () => { window.__r = 'failed'; }; i.src = '" + url + "'; } 1");
        QString result;
        EXPECT_TRUE(s_waitFor([&] {
            result = s_runJavaScript(page, "window.__r === undefined ? '' : window.__r").toString();
            return !result.isEmpty();
        })) << path << " neither loaded nor failed";
        return result.toStdString();
    };
    EXPECT_EQ(imageWidth(s_guidToString(png)), "1");
    EXPECT_EQ(imageWidth(s_guidToString(png) + "?x#y"), "1");
    // An older vault's SVG is still shown through <img>; a stored non-image is not served.
    EXPECT_EQ(imageWidth(s_guidToString(svg)), "3");
    EXPECT_EQ(imageWidth(s_guidToString(html)), "failed");
    EXPECT_EQ(imageWidth(s_newGuidString()), "failed");
    EXPECT_EQ(imageWidth("not-an-id"), "failed");

    // Nothing but the page itself may be a document on the origin: no SVG runs as one. The
    // view's decision on the navigation is the moment to look.
    const QString svgUrl = QString::fromStdString(mainEditor->hostUrl() + "/" + s_guidToString(svg));
    bool refused = false;
    const QMetaObject::Connection seen = QObject::connect(mainEditor.get(), &KolvaWebViewBase::navigationRefused,
                                                          [&](const QUrl& url) { refused = refused || url == QUrl(svgUrl); });
    s_runJavaScript(page, "location.href = '" + svgUrl + "';");
    EXPECT_TRUE(s_waitFor([&] { return refused; })) << "the view refuses the navigation";
    QObject::disconnect(seen);
    EXPECT_TRUE(page->url().toString().endsWith("/index.html")) << page->url().toString().toStdString();
}

TEST_F(KolvaEditorViewTest, GuidesOpenReadOnlyInThePreviewAndReleaseTheRegistration)
{
    const uint32_t node = manuscript("原稿");
    const uint32_t draft = outline().getNode(outline().getNode(outline().getNode(node).m_data.m_parent).m_data.m_parent).m_data.m_parent;
    ASSERT_EQ(outline().getNode(draft).kind(), K::Draft);
    session().saveDocument(idOf(draft), "草稿に残った本文", 8);
    configure(*mainEditor);
    open(*mainEditor, node);
    mainEditor->page("lock:" + textOf(node));
    ASSERT_TRUE(session().nodeEditRegistry().isOwner(mainEditor.get(), node));
    mainEditor->page("body:" + textOf(node) + ":2:改め");
    mainEditor->take();

    open(*mainEditor, draft);
    const std::vector<std::string> posted = mainEditor->take();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].rfind("open:" + textOf(draft) + ":# ここは草稿ノードです\n", 0), 0u) << posted[0];
    EXPECT_EQ(posted[0].find("草稿に残った本文"), std::string::npos);
    EXPECT_EQ(posted[2], "set-editable:false");
    EXPECT_EQ(posted[3], s_json(R"({"type":"editor:system-preview","enabled":true})"));
    EXPECT_EQ(mainEditor->currentNodeIndex(), kNoNodeIndex);
    EXPECT_FALSE(session().nodeEditRegistry().hasEntry(node));

    const uint32_t genericRootIndex = genericRoot();
    open(*mainEditor, genericRootIndex);
    EXPECT_EQ(mainEditor->take()[0].rfind("open:" + textOf(genericRootIndex) + ":# 小説を書かない方へ\n", 0), 0u);
    const uint32_t notebookIndex = addWork().notebook;
    commit();
    open(*mainEditor, notebookIndex);
    EXPECT_EQ(mainEditor->take()[0].rfind("open:" + textOf(notebookIndex) + ":# ここは雑記帳ノードです\n", 0), 0u);
}

TEST_F(KolvaEditorViewTest, PositionsNavigationAndTheSmallPosts)
{
    const uint32_t node = manuscript("一行目\n二行目");
    configure(*mainEditor);
    open(*mainEditor, node);
    mainEditor->take();
    const std::string id = textOf(node);
    struct Case {
        std::string message;
        uint32_t line, column;
    };
    const Case cases[] = {
        {"editor-position:" + id + ":2:5", 2, 5},
        {"editor-position:" + id + ":3", 3, 1},
        {"editor-position:" + s_newGuidString() + ":9:9", 3, 1},
        {"editor-position:" + id + ":0:4", 3, 1},
        {"editor-position:" + id + ":x:4", 3, 1},
        {"editor-position:" + id + ":7:2abc", 7, 2},
    };
    for (const Case& c : cases) {
        mainEditor->page(c.message);
        EXPECT_EQ(mainEditor->currentLine(), c.line) << c.message;
        EXPECT_EQ(mainEditor->currentColumn(), c.column) << c.message;
    }

    mainEditor->showSearchQuery(node, "二行");
    mainEditor->jumpToProofreadingDiagnostic(1, 2, 1, 3, 1, 5);
    mainEditor->restorePosition(2, 1);
    mainEditor->postPasteText("貼る");
    EXPECT_EQ(mainEditor->take(),
              (std::vector<std::string>{
                  "search-result-query:二行",
                  s_json(R"({"type":"proofreading:jump","line":1,"endLine":2,"focusLine":1,"focusColumn":3,"focusEndLine":1,"focusEndColumn":5})"),
                  s_json(R"({"type":"editor:restore-position","line":2,"column":1})"),
                  s_json(R"({"type":"editor:paste-text","text":"貼る"})")}));
    EXPECT_THROW(mainEditor->showSearchQuery(node + 1, "x"), std::runtime_error);
    EXPECT_THROW(mainEditor->showSearchQuery(node, ""), std::runtime_error);

    // The page's navigation requests reach the pane (here the window that holds the editor).
    KolvaRecordingWindow pane(app.get());
    auto editor = std::make_unique<KolvaScriptedEditor>(app.get(), &mainBehavior, &pane);
    editor->page("move-next");
    editor->page("move-prev");
    ASSERT_TRUE(s_waitFor([&] { return pane.received.size() == 2; }));
    EXPECT_EQ(pane.received[0].message, WM_KOLVA_FOCUS_NEXT_PANE);
    EXPECT_EQ(pane.received[0].wParam, editor->handle());
    EXPECT_EQ(pane.received[1].message, WM_KOLVA_FOCUS_PREV_PANE);
}


// The view's copy of the page's text, as a page that sends anything at all may make it: a
// change missing or not fitting the copy is refused, the copy keeps the text it had, and the
// page is asked once for its whole text, which mends it; what is stored is always a text the
// page held. A save leaves nothing unsaved in the copy; a new open starts it afresh.
TEST_F(KolvaEditorViewTest, ACopyMessageThatIsMissingOrDoesNotFitLeavesTheCopyAsItWas)
{
    const uint32_t node = manuscript("本文");
    const std::string id = textOf(node);
    configure(*mainEditor);
    const std::string resend = "draft-resend:" + id;
    // The copy as a renderer that ends would leave it.
    const auto stored = [&] {
        mainEditor->page("lock:" + id);
        EXPECT_EQ(mainEditor->storeDraft(), "");
        return storedBody(node);
    };
    struct Case {
        std::string message; // after the copy became "本文A" through message 1
        bool asks;           // the page is asked for its whole text
    };
    const std::string other = s_newGuidString();
    const Case cases[] = {
        {"draft-changes:" + id + ":3:3:4:[0,0,\"x\"]", true},            // message 2 missing
        {"draft-changes:" + id + ":1:3:4:[0,0,\"x\"]", true},            // message 1 again
        {"draft-changes:" + id + ":2:5:6:[0,0,\"x\"]", true},            // another length before
        {"draft-changes:" + id + ":2:3:9:[0,0,\"x\"]", true},            // the lengths do not add up
        {"draft-changes:" + id + ":2:3:2:[2,9,\"\"]", true},             // past the end
        {"draft-changes:" + id + ":2:3:4:[2,1,\"xx\"]", true},           // backwards
        {"draft-changes:" + id + ":2:3:3:[1,2,\"x\",0,1,\"y\"]", true},  // out of order
        {"draft-changes:" + id + ":2:3:3:[0,2,\"x\",1,3,\"y\"]", true},  // overlapping
        {"draft-changes:" + id + ":2:3:4:[-1,0,\"x\"]", true},
        {"draft-changes:" + id + ":2:3:4:[0.5,0,\"x\"]", true},
        {"draft-changes:" + id + ":2:3:4:[18446744073709551615,0,\"x\"]", true},
        {"draft-changes:" + id + ":2:3:4:[1e300,0,\"x\"]", true},
        {"draft-changes:" + id + ":2:3:4:[0,0,5]", true},
        {"draft-changes:" + id + ":2:3:4:[0,0]", true},
        {"draft-changes:" + id + ":2:3:3:[]", true},
        {"draft-changes:" + id + ":2:3:4:{\"from\":0}", true},
        {"draft-changes:" + id + ":2:3:4:[0,0,\"\\ud800\"]", true},      // half a pair
        {"draft-changes:" + id + ":2:3:4:[0,0,", true},
        {"draft-changes:" + id + ":2:3:4", false},                       // fields missing
        {"draft-changes:" + id + ":two:3:4:[0,0,\"x\"]", false},
        {"draft-changes:" + id + ":2:-3:4:[0,0,\"x\"]", false},
        {"draft-changes:nonsense:2:3:4:[0,0,\"x\"]", false},
        {"draft-changes:" + other + ":2:3:4:[0,0,\"x\"]", false},        // not the node shown
        {"draft:" + id + ":1:古い全文", false},                           // older than the copy
        {"draft:" + id + ":", false},
        {"draft-open:" + id + ":7", false},                               // no open waits for it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        open(*mainEditor, node);
        mainEditor->take();
        mainEditor->page("draft-open:" + id + ":0");
        mainEditor->page("draft-changes:" + id + ":1:2:3:[2,2,\"A\"]");
        mainEditor->page(c.message);
        EXPECT_EQ(mainEditor->take(), c.asks ? std::vector<std::string>{resend} : std::vector<std::string>{});
        // Asked once, however much more does not fit.
        mainEditor->page("draft-changes:" + id + ":9:3:4:[0,0,\"x\"]");
        EXPECT_EQ(mainEditor->take(), c.asks ? std::vector<std::string>{} : std::vector<std::string>{resend});
        EXPECT_EQ(stored(), "本文A");
        // The whole text mends the copy, and changes follow it again.
        mainEditor->page("draft:" + id + ":12:全文\r\nです");
        mainEditor->page("draft-changes:" + id + ":13:5:6:[0,0,\"。\"]");
        EXPECT_EQ(stored(), "。全文\nです");
        mainEditor->page("body:" + id + ":2:本文");
        mainEditor->take();
    }

    // A save leaves nothing unsaved: what the vault holds next is not overwritten by the copy.
    open(*mainEditor, node);
    mainEditor->page("draft-open:" + id + ":0");
    mainEditor->page("lock:" + id);
    mainEditor->page("draft-changes:" + id + ":1:2:4:[0,0,\"序。\"]");
    mainEditor->page("body:" + id + ":4:序。本文");
    session().saveDocument(idOf(node), "あとから", 4);
    EXPECT_EQ(stored(), "あとから");
    // A change after the save is unsaved again.
    mainEditor->page("draft-changes:" + id + ":2:4:5:[4,4,\"!\"]");
    EXPECT_EQ(stored(), "序。本文!");

    // Opened again: until the page answers this open, what comes belongs to the text before.
    mainEditor->page("body:" + id + ":5:序。本文!");
    open(*mainEditor, node);
    mainEditor->page("draft-changes:" + id + ":3:5:6:[0,0,\"旧\"]");
    mainEditor->page("draft-open:" + id + ":3");
    mainEditor->page("draft-changes:" + id + ":4:5:6:[5,5,\"新\"]");
    EXPECT_EQ(stored(), "序。本文!新");
    for (const std::string& posted : mainEditor->take())
        EXPECT_NE(posted, resend) << "a change before the page's answer to the open is not out of step";
}

// Where the view's copy goes when it is stored (a renderer's end, a quit): into its node when
// the editor holds the node, or when nobody does and the node still holds the text the copy grew
// from (the editor claims it again: it was the last writer); beside the node, as a note, when
// another editor holds it or saved it after that text. A text the page took from the vault or
// another editor is never its own: it moves the copy's base.
TEST_F(KolvaEditorViewTest, ACopyGoesIntoItsNodeUnlessAnotherEditorSavedAfterItsBase)
{
    struct Case {
        const char* what;
        // The pages' messages after both showed the manuscript (stored "本文"), main's copy
        // answered as message 0: {editor, message} with editor 'm' or 's'.
        std::vector<std::pair<char, std::string>> steps;
        const char* body; // the manuscript's body after main's copy was stored
        const char* note; // the note beside it, "" for none
    };
    const std::string id = "{id}";
    const Case cases[] = {
        {"took the other editor's save",
         {{'s', "lock:{id}"}, {'s', "body:{id}:1:他"}, {'m', "draft-base:{id}:1:他"}},
         "他", ""},
        {"typed after taking it",
         {{'s', "lock:{id}"}, {'s', "body:{id}:1:他"}, {'m', "draft-base:{id}:1:他"}, {'m', "draft-changes:{id}:2:1:2:[1,1,\"A\"]"}},
         "他A", ""},
        {"stored its copy, let go, and one more key came",
         {{'m', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "store"}, {'m', "draft-changes:{id}:2:3:4:[3,3,\"B\"]"}},
         "本文AB", ""},
        {"typed before the other editor saved",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'s', "body:{id}:1:他"}},
         "他", "本文A"},
        {"typed while the other editor holds the node",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}},
         "本文", "本文A"},
        // The note changed the tree and the pane opened the node again; the page keeps showing
        // its own text, which still grew from the text before the other editor's save.
        {"kept beside, then opened again showing its own text",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'s', "body:{id}:1:他"}, {'m', "store"},
          {'m', "reopen"}, {'m', "draft-open:{id}:1"}, {'m', "draft:{id}:2:本文A"}},
         "他", "本文A"},
        // Opened again before its lock came: the page saves first and shows its own text, which
        // is that save's.
        {"opened again, saved first and showing its own text",
         {{'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "reopen"}, {'m', "body:{id}:3:本文A"},
          {'m', "draft-open:{id}:1"}, {'m', "draft:{id}:2:本文A"}},
         "本文A", ""},
    };
    // The bodies of the notes made since the last look, one a line.
    uint32_t looked = 0;
    const auto newNotes = [&] {
        std::string bodies;
        for (; looked < outline().nodeCount(); ++looked) {
            if (outline().isAlive(looked) && outline().getNode(looked).name() == "「第一話」の競合した編集内容")
                bodies += (bodies.empty() ? "" : "\n") + session().loadDocument(looked).body;
        }
        return bodies;
    };
    configure(*mainEditor);
    configure(*sideEditor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t node = manuscript("本文");
        const std::string nodeId = textOf(node);
        const auto withId = [&](std::string text) {
            for (size_t at = text.find(id); at != std::string::npos; at = text.find(id))
                text.replace(at, id.size(), nodeId);
            return text;
        };
        open(*mainEditor, node);
        open(*sideEditor, node);
        mainEditor->page("draft-open:" + nodeId + ":0");
        for (const auto& [editor, message] : c.steps) {
            KolvaScriptedEditor& from = editor == 'm' ? *mainEditor : *sideEditor;
            if (message == "store")
                EXPECT_EQ(from.storeDraft(), "");
            else if (message == "reopen")
                open(from, node);
            else
                from.page(withId(message));
        }
        EXPECT_EQ(mainEditor->storeDraft(), "");
        EXPECT_EQ(storedBody(node), c.body);
        EXPECT_EQ(newNotes(), c.note);
        // Stored once: the same copy again changes nothing.
        EXPECT_EQ(mainEditor->storeDraft(), "");
        EXPECT_EQ(storedBody(node), c.body);
        EXPECT_EQ(newNotes(), "");
        for (KolvaScriptedEditor* editor : {mainEditor.get(), sideEditor.get()}) {
            editor->setCurrentNode(kNoNodeIndex);
            editor->take();
        }
    }
}

namespace {

// The real editor page behind the real view, typed into with real keys.
class KolvaEditorViewPageTest : public KolvaEditorViewTest {
protected:
    using Clock = std::chrono::steady_clock;
    struct Copy {
        Clock::time_point at;
        std::string text;
    };

    void SetUp() override
    {
        KolvaEditorViewTest::SetUp();
        // The real page in the scripted one's place.
        mainEditor.reset();
        editor = KolvaEditorView::createInstance(app.get(), &mainBehavior, window.get(), 0, 0, 800, 600);
        QObject::connect(editor.get(), &KolvaWebViewBase::webMessageReceived, [this](const QString& text) {
            if (text.startsWith("draft"))
                copies.push_back({Clock::now(), text.toStdString()});
        });
        QObject::connect(editor.get(), &KolvaWebViewBase::webMessagePosted,
                         [this](const QString& text) { posted.push_back(text.toStdString()); });
        ASSERT_TRUE(s_waitFor([&] { return editor->pageConfigured(); }));
    }
    void TearDown() override
    {
        editor.reset();
        KolvaEditorViewTest::TearDown();
    }

    std::string js(const std::string& script)
    {
        return s_runJavaScript(editor->webView()->page(), QString::fromStdString(script)).toString().toStdString();
    }
    std::string docText() { return js("window.kolvaEditorView.state.doc.toString()"); }
    // The first copy message from `from` on that holds text; copies.size() when none does.
    size_t copyWith(const std::string& text, size_t from)
    {
        for (size_t i = from; i < copies.size(); ++i)
            if (copies[i].text.find(text) != std::string::npos)
                return i;
        return copies.size();
    }
    bool waitForCopyWith(const std::string& text, size_t from)
    {
        return s_waitFor([&] { return copyWith(text, from) < copies.size(); });
    }

    std::unique_ptr<KolvaEditorView> editor;
    std::vector<Copy> copies;
    std::vector<std::string> posted;
};

} // namespace

// Each key reaches the view within a moment, and the view's copy, made from the text it opened
// and the page's changes, is what the vault holds once the page's renderer has ended; a message
// of the page that does not follow its last one is mended by the page's whole text.
TEST_F(KolvaEditorViewPageTest, EachKeyReachesTheViewWithinAMomentAndTheCopyIsStoredWhenTheRendererEnds)
{
    const uint32_t node = manuscript("一行目\r\n二行目");
    const std::string id = textOf(node);
    const std::string body = session().loadDocument(node).body;
    editor->openNode(node, idOf(node), &body, true);
    ASSERT_TRUE(s_waitFor([&] { return docText() == "一行目\n二行目"; }));
    window->activateWindow();
    editor->webView()->setFocus();
    js("(() => { const v = window.kolvaEditorView; v.dispatch({selection: {anchor: v.state.doc.length}}); return 1; })()");
    // Keys go to the editor once its page and the editor have the focus.
    ASSERT_TRUE(s_waitFor([&] { return js("(window.kolvaEditorView.focus(), String(window.kolvaEditorView.hasFocus))") == "true"; }));

    // One key at a time (letters that no identifier or number holds), each waited for; how soon
    // a key reaches the view is a figure of the editor benchmark (BM_TypingToPaint, copy_*).
    for (char key = 'g'; key <= 'r'; ++key) {
        const size_t from = copies.size();
        QTest::keyClick(editor->webView()->focusProxy(), key);
        ASSERT_TRUE(waitForCopyWith(std::string(1, key), from)) << key;
    }

    // Two places in one transaction, a pair of surrogates, a paste with CRLF, a deletion.
    js(R"((() => { const v = window.kolvaEditorView;
        v.dispatch({changes: [{from: 0, insert: '\u{1F600}'}, {from: 3, to: 5, insert: '改'}], userEvent: 'input'});
        v.dispatch({changes: {from: v.state.doc.length, insert: '貼\r\n付'}, userEvent: 'input.paste'});
        v.dispatch({changes: {from: 2, to: 3}, userEvent: 'delete'});
        v.dispatch({changes: {from: v.state.doc.length, insert: '終'}, userEvent: 'input.type'}); return 1; })())");
    ASSERT_TRUE(waitForCopyWith("終", 0));

    // A message that skips some: the view asks, and the page's whole text puts the copy right.
    const size_t before = copies.size();
    js("window.chrome.webview.postMessage('draft-changes:" + id + ":99999:0:1:[0,0,\"x\"]'); 1");
    ASSERT_TRUE(s_waitFor([&] { return std::count(posted.begin(), posted.end(), "draft-resend:" + id) == 1; }));
    ASSERT_TRUE(s_waitFor([&] {
        return std::any_of(copies.begin() + static_cast<std::ptrdiff_t>(before), copies.end(),
                           [&](const Copy& c) { return c.text.rfind("draft:" + id + ":", 0) == 0; });
    }));
    js("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: '了'}, userEvent: 'input.type'}); return 1; })()");
    ASSERT_TRUE(waitForCopyWith("了", before));

    const std::string shown = docText();
    EXPECT_EQ(shown, "\U0001F600行目改行目ghijklmnopqr貼\n付終了");
    ASSERT_TRUE(session().nodeEditRegistry().isOwner(editor.get(), node));
    ASSERT_EQ(::kill(static_cast<pid_t>(editor->webView()->page()->renderProcessPid()), SIGKILL), 0);
    ASSERT_TRUE(s_waitFor([&] { return storedBody(node) == shown; })) << storedBody(node);
    EXPECT_EQ(query("select charCount from documents where hex(nodeId) = '" + s_hex(idOf(node)) + "';"),
              std::to_string(s_countManuscriptChars(s_u8ToWString(shown))));
}

// An image pasted into the real page while the disk refuses its temporary files: the box says
// the image could not be kept and why, in Japanese (never the file layer's source position or the
// system's English), the text stays as it was, and the same paste works once the disk takes it.
TEST_F(KolvaEditorViewPageTest, APastedImageTheDiskRefusesIsToldWithItsCause)
{
    const uint32_t node = manuscript("本文");
    const std::string body = session().loadDocument(node).body;
    editor->openNode(node, idOf(node), &body, true);
    ASSERT_TRUE(s_waitFor([&] { return docText() == "本文"; }));
    // The page's own paste handler, handed a clipboard that holds one PNG file.
    const std::string paste = std::string(R"((() => {
        const bytes = Uint8Array.from(atob(')") + kPngBase64 + R"('), (c) => c.charCodeAt(0));
        const data = new DataTransfer();
        data.items.add(new File([bytes], 'image.png', {type: 'image/png'}));
        const v = window.kolvaEditorView;
        v.dispatch({selection: {anchor: v.state.doc.length}});
        v.contentDOM.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
        return 1; })())";
    for (const kolva_test::DiskRefusal& c : kolva_test::kDiskRefusals) {
        SCOPED_TRACE(c.name);
        dialogs.shown.clear();
        KolvaFile::setRefusedForTesting(c.call, c.error);
        js(paste);
        const bool told = s_waitFor([&] { return !dialogs.shown.empty(); });
        KolvaFile::clearRefusedForTesting();
        ASSERT_TRUE(told);
        EXPECT_EQ(dialogs.shown[0].text, std::string("画像を一時保存できませんでした。") + kCauseLead + c.cause);
        EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
        EXPECT_EQ(docText(), "本文") << "a refused image is not put into the text";
    }
    // The disk takes it again: the same paste puts the image in.
    dialogs.shown.clear();
    js(paste);
    ASSERT_TRUE(s_waitFor([&] { return docText().find("<img src=\"") != std::string::npos; })) << docText();
    EXPECT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text;
}

// A page typed and undone back to the stored text lets the node go ("unlock:"): the other
// editor hears it free and may take it; a page that does not hold the node frees nothing.
TEST_F(KolvaEditorViewTest, APageBackAtTheStoredTextLetsTheNodeGo)
{
    const uint32_t node = manuscript("本文");
    const std::string id = textOf(node);
    configure(*mainEditor);
    configure(*sideEditor);
    open(*mainEditor, node);
    open(*sideEditor, node);
    mainEditor->page("lock:" + id);
    mainEditor->take();
    sideEditor->take();
    sideEditor->page("unlock:" + id);
    EXPECT_TRUE(session().nodeEditRegistry().isOwner(mainEditor.get(), node));
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{});
    mainEditor->page("unlock:" + id);
    EXPECT_FALSE(session().nodeEditRegistry().hasOwner(node));
    EXPECT_EQ(mainEditor->take(), std::vector<std::string>{"node-unlocked:" + id});
    EXPECT_EQ(sideEditor->take(), std::vector<std::string>{"node-unlocked:" + id});
    sideEditor->page("lock:" + id);
    EXPECT_TRUE(session().nodeEditRegistry().isOwner(sideEditor.get(), node));
    EXPECT_EQ(storedBody(node), "本文");
}

// What goes beside a node as the note 「<name>」の競合した編集内容: never the text the node
// holds (a page that lets go of a text typed and undone); one note for one conflict, which
// takes what the same copy holds later (kept again after more typing, also after the node was
// opened again showing the page's own text); a new note when the user changed the first one,
// or when the text grew from another (the page took the other editor's text and the user typed
// against it again): the earlier note stays as it was.
TEST_F(KolvaEditorViewTest, OneConflictKeepsOneNoteAndTheStoredTextNone)
{
    struct Case {
        const char* what;
        // As in the copy's test above: {editor, message}, 'm' main or 's' side; "store" stores
        // main's copy, "reopen" opens the node again in main, "edit-note" is the user writing
        // into the last note made.
        std::vector<std::pair<char, std::string>> steps;
        const char* notes; // the bodies of the notes made, in order, one a line
    };
    const std::string id = "{id}";
    const Case cases[] = {
        {"a page lets go of the stored text", {{'s', "lock:{id}"}, {'m', "aside:{id}:2:本文"}}, ""},
        {"a page lets go of a text of its own", {{'s', "lock:{id}"}, {'m', "aside:{id}:3:本文A"}}, "本文A"},
        {"typed and undone against the lock, stored",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "draft-changes:{id}:2:3:2:[2,3,\"\"]"}, {'m', "store"}},
         ""},
        {"kept, typed more, kept again",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "store"},
          {'m', "draft-changes:{id}:2:3:4:[3,3,\"B\"]"}, {'m', "store"}},
         "本文AB"},
        {"kept, opened again showing its own text, typed more, kept again",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "store"}, {'m', "reopen"},
          {'m', "draft-open:{id}:1"}, {'m', "draft:{id}:2:本文A"}, {'m', "draft-changes:{id}:3:3:4:[3,3,\"B\"]"}, {'m', "store"}},
         "本文AB"},
        {"kept, the note changed by the user, typed more, kept again",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "store"}, {'m', "edit-note"},
          {'m', "draft-changes:{id}:2:3:4:[3,3,\"B\"]"}, {'m', "store"}},
         "利用者の書き込み\n本文AB"},
        {"kept, took the other editor's text, typed against its lock again, kept",
         {{'s', "lock:{id}"}, {'m', "draft-changes:{id}:1:2:3:[2,2,\"A\"]"}, {'m', "store"}, {'s', "body:{id}:1:他"},
          {'m', "draft-base:{id}:2:他"}, {'s', "lock:{id}"}, {'m', "draft-changes:{id}:3:1:2:[1,1,\"C\"]"}, {'m', "store"}},
         "本文A\n他C"},
    };
    const std::string noteName = "「第一話」の競合した編集内容";
    uint32_t looked = 0;
    std::vector<uint32_t> made;
    const auto lookForNotes = [&] {
        for (; looked < outline().nodeCount(); ++looked) {
            if (outline().isAlive(looked) && outline().getNode(looked).name() == noteName)
                made.push_back(looked);
        }
    };
    configure(*mainEditor);
    configure(*sideEditor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t node = manuscript("本文");
        lookForNotes();
        made.clear();
        const std::string nodeId = textOf(node);
        const auto withId = [&](std::string text) {
            for (size_t at = text.find(id); at != std::string::npos; at = text.find(id))
                text.replace(at, id.size(), nodeId);
            return text;
        };
        open(*mainEditor, node);
        open(*sideEditor, node);
        mainEditor->page("draft-open:" + nodeId + ":0");
        for (const auto& [editor, message] : c.steps) {
            KolvaScriptedEditor& from = editor == 'm' ? *mainEditor : *sideEditor;
            if (message == "store") {
                EXPECT_EQ(from.storeDraft(), "");
                lookForNotes();
            } else if (message == "reopen") {
                open(from, node);
            } else if (message == "edit-note") {
                ASSERT_FALSE(made.empty());
                session().saveDocument(idOf(made.back()), "利用者の書き込み", 8);
            } else {
                from.page(withId(message));
                lookForNotes();
            }
        }
        std::string bodies;
        for (const uint32_t note : made)
            bodies += (bodies.empty() ? "" : "\n") + session().loadDocument(note).body;
        EXPECT_EQ(bodies, c.notes);
        EXPECT_TRUE(dialogs.texts().empty()) << dialogs.texts().front();
        for (KolvaScriptedEditor* editor : {mainEditor.get(), sideEditor.get()}) {
            editor->setCurrentNode(kNoNodeIndex);
            editor->take();
        }
    }
}
