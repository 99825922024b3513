// The editor page in the real browser engine, driven through the bridge the way the editor
// view drives it: the one count against the native count, the save and lock states with a
// controlled clock, the changes it hands the view's copy of its text as they are typed, real
// typing and Ctrl+S, the editing aids, find, completion, the rendered preview and the live
// snapshots for the vertical preview.
#include "KolvaApp.h"
#include "app/KolvaWebTestSupport.h"
#include "views/editor/KolvaEditorDraft.h"
#include "views/editor/KolvaEditorMessage.h"
#include "webview/KolvaWebViewBase.h"

#include "core/KolvaGuidText.h"

#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "support/KolvaTestPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Stands in for the native editor view: answers "ready" with the surface and records
// every message of the page.
class KolvaEditorPageHost : public KolvaWebViewBase {
public:
    KolvaEditorPageHost(KolvaApp* app, QWidget* parent, std::string surface)
        : KolvaWebViewBase(app, parent, "editor-page-test", "editor")
        , m_surface(std::move(surface))
    {
    }

    std::vector<std::string> messages;

    std::vector<std::string> withPrefix(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& m : messages)
            if (m.rfind(prefix, 0) == 0)
                out.push_back(m);
        return out;
    }

protected:
    void onWebMessageReceived(const std::string& text) override
    {
        messages.push_back(text);
        if (text == "ready")
            postWebMessage("config:" + m_surface);
        else if (text == "config ready" && !isPageReady())
            reportReady();
        else
            _answerImageRequest(text);
    }

    // Identifiers and image stores as the editor view answers them (without storing).
    void _answerImageRequest(const std::string& text)
    {
        const auto fields = [&](size_t n) {
            std::vector<std::string> out;
            size_t start = 0;
            while (out.size() + 1 < n) {
                const size_t colon = text.find(':', start);
                out.push_back(text.substr(start, colon - start));
                start = colon + 1;
            }
            out.push_back(text.substr(start));
            return out;
        };
        if (text.rfind("getUUID:", 0) == 0)
            postWebMessage("getUUID-result:" + fields(2)[1] + ":" + imageId);
        else if (text.rfind("media-save-pending:", 0) == 0 || text.rfind("media-save:", 0) == 0) {
            const auto f = fields(5);
            postWebMessage(f[0] + "-result:" + f[1] + (refuseImages ? ":error:" : ":ok:") + f[2]);
        }
    }

public:
    std::string imageId = "5f0c8d1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f";
    bool refuseImages = false;

private:
    std::string m_surface;
};

std::string s_jsString(const std::string& utf8)
{
    return nlohmann::json(utf8).dump();
}

class KolvaEditorPageTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        m_app = KolvaApp::create();
        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 640);
        m_host = new KolvaEditorPageHost(m_app.get(), m_window.get(), "main");
        m_host->setGeometry(0, 0, 900, 640);
        m_window->show();
        m_host->setupWebView();
        ASSERT_TRUE(s_waitFor([&] { return m_host->isPageReady(); }));
    }

    void TearDown() override
    {
        m_window.reset();
        m_app.reset();
        KolvaAppTest::TearDown();
    }

    QVariant js(const std::string& script) { return s_runJavaScript(m_host->webView()->page(), QString::fromStdString(script)); }
    std::string jsText(const std::string& script) { return js(script).toString().toStdString(); }
    void send(const std::string& text) { ASSERT_TRUE(m_host->postWebMessage(text)); }
    // Sends and waits until the page handled it (messages arrive in order).
    void sendAndSettle(const std::string& text)
    {
        send(text);
        const std::string marker = "settled:" + std::to_string(++m_marker);
        js("window.chrome.webview.addEventListener('message', function once(e) {"
           " window.chrome.webview.removeEventListener('message', once);"
           " window.chrome.webview.postMessage('" + marker + "'); }); ''");
        send("noop-marker");
        ASSERT_TRUE(s_waitFor([&] { return std::find(m_host->messages.begin(), m_host->messages.end(), marker) != m_host->messages.end(); }));
    }
    std::string saveStateText() { return jsText("document.getElementById('editor-save-state').textContent"); }
    std::string countText() { return jsText("document.getElementById('editor-char-count').textContent"); }
    std::string docText() { return jsText("window.kolvaEditorView.state.doc.toString()"); }
    void open(const std::string& nodeId, const std::string& text) { sendAndSettle("open:" + nodeId + ":" + text); }
    // Page-side typing at the end of the document, as an input transaction.
    void typeAtEnd(const std::string& text)
    {
        js("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: v.state.doc.length, insert: " + s_jsString(text) +
           "}, selection: {anchor: v.state.doc.length + " + s_jsString(text) + ".length}, userEvent: 'input.type'}); return 1; })()");
    }
    // Replaces the autosave clock by one that moves only when told.
    void installControlledClock()
    {
        js(R"((() => {
            const fake = { t: 0, q: [], id: 0 };
            const timers = window.kolvaEditorTimers;
            timers.now = () => fake.t;
            timers.set = (fn, ms) => { const id = ++fake.id; fake.q.push({ id, at: fake.t + ms, fn }); return id; };
            timers.clear = (id) => { fake.q = fake.q.filter((x) => x.id !== id); };
            window.advanceClock = (ms) => {
              const end = fake.t + ms;
              for (;;) {
                fake.q.sort((a, b) => a.at - b.at);
                const next = fake.q[0];
                if (!next || next.at > end) break;
                fake.q.shift();
                fake.t = next.at;
                next.fn();
              }
              fake.t = end;
            };
            return 1; })())");
    }
    // Moves the page's clock on; returns once what the timers it fired sent has arrived.
    void advance(int ms)
    {
        js("window.advanceClock(" + std::to_string(ms) + "); 1");
        ASSERT_TRUE(s_pageRoundTrip(page()));
    }
    size_t bodies() { return m_host->withPrefix("body:").size(); }
    QWidget* keyTarget() { return m_host->webView()->focusProxy(); }
    QWebEnginePage* page() { return m_host->webView()->page(); }
    // Keys go to the editor from here on: the page's document and its editor have the focus.
    void focusEditor()
    {
        m_host->webView()->setFocus();
        ASSERT_TRUE(s_waitFor([&] { return js("window.kolvaEditorView.focus(); window.kolvaEditorView.hasFocus").toBool(); }));
    }

    KolvaRecordingDialogs m_dialogs;
    std::unique_ptr<KolvaApp> m_app;
    std::unique_ptr<QWidget> m_window;
    KolvaEditorPageHost* m_host = nullptr;
    int m_marker = 0;
};

const std::string kNode = "0a1b2c3d-0000-4000-8000-000000000001";

// Another node for each n: opening the node the page shows while it holds unsaved text keeps
// that text, so a test that starts afresh opens another node.
std::string s_nodeNumber(int n)
{
    const std::string digits = std::to_string(100 + n);
    return kNode.substr(0, kNode.size() - digits.size()) + digits;
}

// ---- the one count ----

std::u16string s_randomText(std::mt19937& rng)
{
    static const std::vector<std::u16string> pieces = {
        u"漢字", u"《かんじ》", u"（かんじ）", u"(カンジ)", u"｜", u"|", u"東京タワー", u"《とうきょうタワー》", u"《・》", u"（・）",
        u"人々", u"〆切", u"ヶ", u"々", u"〇", u"《ひとびと》", u"\U00029E3D", u"《ほっけ》", u"\uF900\uFA6D", u"ｶﾀｶﾅ", u"ﾞ",
        u"---", u"...", u"\n", u"\r\n", u"\r", u" ", u"\u3000", u"\t", u"\u00A0", u"\u200B", u"\uFEFF", u"title: a", u"abc",
        u"（注）", u"《》", u"《？》", u"《か？》", u"！", u"⁉", u"ー", u"》", u"）", u")", u"(", u"《", u"ゝ", u"ヽ", u"。", u"「台詞」",
    };
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    std::u16string text;
    if (rng() % 4 == 0)
        text += rng() % 2 ? u"---\n" : u"---\r\n";
    for (int n = length(rng); n > 0; --n)
        text += pieces[pick(rng)];
    return text;
}

// 12,345文字
std::string s_formattedCount(uint64_t n)
{
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits + "文字";
}

TEST_F(KolvaEditorPageTest, PageCountEqualsTheSharedTableAndTheNativeCount)
{
    std::ifstream in(KolvaTestPaths::dataDir() + "/model/char-count-cases.json");
    ASSERT_TRUE(in) << "char-count-cases.json is missing";
    const nlohmann::json cases = nlohmann::json::parse(in);
    ASSERT_FALSE(cases.empty());

    nlohmann::json texts = nlohmann::json::array();
    std::vector<uint64_t> expected;
    std::vector<std::string> notes;
    for (const auto& c : cases) {
        texts.push_back(c.at("text"));
        expected.push_back(c.at("count").get<uint64_t>());
        notes.push_back(c.at("note").get<std::string>());
    }
    std::mt19937 rng(20261212);
    for (int i = 0; i < 3000; ++i) {
        const std::u16string text = s_randomText(rng);
        texts.push_back(s_wstringToU8(text));
        expected.push_back(s_countManuscriptChars(text));
        notes.push_back("generated");
    }
    // Long texts, which the editor holds as many pieces.
    for (int i = 0; i < 5; ++i) {
        std::u16string text;
        for (int k = 0; k < 600; ++k)
            text += s_randomText(rng) + u"\n";
        texts.push_back(s_wstringToU8(text));
        expected.push_back(s_countManuscriptChars(text));
        notes.push_back("generated, long");
    }
    const std::string result =
        jsText("JSON.stringify(" + texts.dump() + ".map((t) => window.kolvaCountManuscriptChars(t)))");
    const nlohmann::json counts = nlohmann::json::parse(result);
    ASSERT_EQ(counts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(counts[i].get<uint64_t>(), expected[i]) << notes[i] << " | " << texts[i].get<std::string>();

    // The editor counts its document piece by piece; it holds and saves the text with every
    // line break as LF, and its count equals the native count of that text.
    const nlohmann::json documentCounts = nlohmann::json::parse(
        jsText("JSON.stringify(" + texts.dump() + ".map((t) => window.kolvaCountEditorDocument(t)))"));
    ASSERT_EQ(documentCounts.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::u16string text = s_u8ToWString(texts[i].get<std::string>());
        std::u16string saved;
        for (size_t k = 0; k < text.size(); ++k) {
            if (text[k] == u'\r') {
                saved += u'\n';
                if (k + 1 < text.size() && text[k + 1] == u'\n')
                    ++k;
            } else {
                saved += text[k];
            }
        }
        EXPECT_EQ(documentCounts[i].get<uint64_t>(), s_countManuscriptChars(saved)) << notes[i] << " | " << texts[i].get<std::string>();
    }
}

TEST_F(KolvaEditorPageTest, StatusBarAndSavedBodyCarryTheCount)
{
    installControlledClock();
    EXPECT_EQ(saveStateText(), "未選択");
    std::string body = "---\ntitle: x\n---\n漢字《かんじ》と｜東京《とうきょう》";
    for (int i = 0; i < 1300; ++i)
        body += "あ";
    open(kNode, body);
    EXPECT_TRUE(s_waitFor([&] { return countText() == "1,305文字"; })) << countText();
    EXPECT_EQ(saveStateText(), "保存済み");
    // A selection counts itself: "漢字《かんじ》と" is three characters.
    js("window.kolvaEditorView.dispatch({selection: {anchor: 17, head: 25}}); 1");
    EXPECT_TRUE(s_waitFor([&] { return countText() == "3文字"; })) << countText();

    typeAtEnd("い");
    EXPECT_EQ(saveStateText(), "未保存");
    advance(60000);
    const auto sent = m_host->withPrefix("body:");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "body:" + kNode + ":1306:" + body + "い");
    EXPECT_EQ(saveStateText(), "保存中");
}

// The count a key changes is in the very frame that shows the key (a count written after it
// would take a frame of its own), and it is the native count of the text after every edit of
// a long document, front matter made, moved and broken by the edits included: the page
// recounts only what an edit replaced.
TEST_F(KolvaEditorPageTest, TheCountFollowsEveryEditWithinTheFrameThatShowsIt)
{
    for (const std::string& opening : {std::string("---\ntitle: 一\n---\n"), std::string()}) {
        std::string body = opening;
        for (int i = 0; i < 400; ++i)
            body += "\u3000吾輩は｜猫《ねこ》である。名前は 2024 年まで無い。\n";
        open(s_nodeNumber(opening.empty() ? 1 : 0), body);
        ASSERT_EQ(docText(), body);
        for (int burst = 1; burst <= 30; ++burst) {
            SCOPED_TRACE("burst " + std::to_string(burst) + (opening.empty() ? "" : ", front matter"));
            // The count shown is read in the frame right after the edits' own.
            const std::string script = R"(((seed) => {
              const v = window.kolvaEditorView;
              let s = seed;
              const rnd = (n) => { s = (Math.imul(s, 1103515245) + 12345) >>> 0; return (s >>> 8) % n; };
              const pieces = ['---', '...', '\n', '\n---\n', '\n...\n', '漢字《かんじ》', '｜東京《とうきょう》', 'あ', ' ', '\u3000', 'abc'];
              for (let i = 0, n = 1 + rnd(3); i < n; i += 1) {
                const len = v.state.doc.length;
                const from = rnd(2) ? rnd(Math.min(len, 40) + 1) : rnd(len + 1);
                const to = Math.min(len, from + rnd(6));
                v.dispatch({changes: {from, to, insert: pieces[rnd(pieces.length)]}, userEvent: 'input.type'});
              }
              window.__seen = '';
              requestAnimationFrame(() => { window.__seen = document.getElementById('editor-char-count').textContent; });
              return 1; })()" + std::to_string(burst * 7919) + ")";
            js(script);
            ASSERT_TRUE(s_waitFor([&] { return !jsText("window.__seen").empty(); }));
            EXPECT_EQ(jsText("window.__seen"), s_formattedCount(s_countManuscriptChars(s_u8ToWString(docText()))));
        }
    }
}

// Where a front-matter block ends decides what the count leaves out, and an edit anywhere can
// move that end: a closing line made or broken far down a long document, the opening line
// made or broken at the top, a block left unclosed. After each edit the count shown is the
// native count of the text, although the page keeps its counts and fence lines per piece of
// the document from one edit to the next.
TEST_F(KolvaEditorPageTest, TheCountFollowsTheFrontMatterEdgesAnEditMakesOrBreaks)
{
    std::string prose;
    for (int i = 0; i < 3000; ++i)
        prose += "\u3000吾輩は｜猫《ねこ》である。" + std::to_string(i) + "\n";
    // Edits: [kind, line (from 1; from the end when negative), text]; "insert" puts text at the
    // line's start, "line" replaces the line, "delete" removes the line and its break.
    struct Case {
        const char* name;
        std::string text;
        const char* edits;
    };
    const std::vector<Case> cases = {
        {"closed near the top, the closing line broken and mended", "---\ntitle: 一\n---\n" + prose,
         R"([["insert", 3, "-"], ["line", 3, "---"], ["line", 3, "..."], ["delete", 3, ""], ["insert", 3, "---\n"]])"},
        {"opened but unclosed, closed far down and opened again", "---\ntitle: 一\n" + prose,
         R"([["insert", -500, "---\n"], ["line", -500, "---x"], ["line", -500, "..."], ["delete", -500, ""], ["insert", -2, "...\n"]])"},
        {"closed far down, an earlier closing line made and removed", "---\n" + prose + "---\n本文",
         R"([["insert", 2000, "---\n"], ["insert", 5, "...\n"], ["delete", 5, ""], ["delete", 2000, ""], ["delete", -2, ""]])"},
        {"the opening line made, broken and removed", prose + "---\n本文\n",
         R"([["insert", 1, "---\n"], ["insert", 1, " "], ["line", 1, "---"], ["delete", 1, ""], ["insert", 1, "---"]])"},
        {"a block typed key by key", "",
         R"([["insert", 1, "-"], ["insert", 1, "-"], ["insert", 1, "-"], ["insert", -1, "\n"], ["insert", -1, "a: 1\n-"],
            ["insert", -1, "--"], ["insert", -1, "\n本文《ほんぶん》"], ["delete", 1, ""], ["insert", 1, "---\n"]])"},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        open(s_nodeNumber(static_cast<int>(k)), c.text);
        ASSERT_EQ(docText(), c.text);
        const nlohmann::json edits = nlohmann::json::parse(c.edits);
        for (size_t i = 0; i < edits.size(); ++i) {
            SCOPED_TRACE(std::string(c.name) + ", edit " + std::to_string(i + 1) + ": " + edits[i].dump());
            js(R"(((kind, at, text) => {
              const v = window.kolvaEditorView;
              const doc = v.state.doc;
              const line = doc.line(at > 0 ? at : doc.lines + 1 + at);
              const change = kind === 'insert' ? {from: line.from, insert: text}
                : kind === 'line' ? {from: line.from, to: line.to, insert: text}
                : {from: Math.max(0, line.from - (line.number === doc.lines ? 1 : 0)), to: Math.min(doc.length, line.to + 1)};
              v.dispatch({changes: change, userEvent: 'input.type'});
              window.__seen = '';
              requestAnimationFrame(() => { window.__seen = document.getElementById('editor-char-count').textContent; });
              return 1; })()" + edits[i][0].dump() + ", " + edits[i][1].dump() + ", " + edits[i][2].dump() + ")");
            ASSERT_TRUE(s_waitFor([&] { return !jsText("window.__seen").empty(); }));
            EXPECT_EQ(jsText("window.__seen"), s_formattedCount(s_countManuscriptChars(s_u8ToWString(docText()))));
        }
    }
}

// ---- the save and lock states ----

TEST_F(KolvaEditorPageTest, AutosaveRunsSixtySecondsAfterTheFirstChangeAndIsNeverPushedBack)
{
    installControlledClock();
    open(kNode, "本文");
    EXPECT_TRUE(m_host->withPrefix("lock:").empty());
    typeAtEnd("a");
    EXPECT_EQ(m_host->withPrefix("lock:"), std::vector<std::string>{"lock:" + kNode});
    for (int i = 0; i < 5; ++i) {
        advance(10000);
        typeAtEnd("b");
    }
    advance(9999);
    EXPECT_EQ(bodies(), 0u);
    advance(1);
    ASSERT_EQ(bodies(), 1u);
    EXPECT_EQ(m_host->withPrefix("body:")[0], "body:" + kNode + ":8:本文abbbbb");
    // Only one lock request while it is outstanding.
    EXPECT_EQ(m_host->withPrefix("lock:").size(), 1u);

    // Typing while the save is under way: still unsaved after the result, and re-armed.
    typeAtEnd("c");
    sendAndSettle("save-ok:" + kNode);
    EXPECT_EQ(saveStateText(), "未保存");
    advance(60000);
    ASSERT_EQ(bodies(), 2u);
    EXPECT_EQ(m_host->withPrefix("body:")[1], "body:" + kNode + ":9:本文abbbbbc");
    sendAndSettle("save-ok:" + kNode);
    EXPECT_EQ(saveStateText(), "保存済み");
    advance(120000);
    EXPECT_EQ(bodies(), 2u);
}

TEST_F(KolvaEditorPageTest, FailedAndLockedSavesAndAnotherViewsSave)
{
    installControlledClock();
    open(kNode, "本文");
    typeAtEnd("x");
    advance(60000);
    ASSERT_EQ(bodies(), 1u);
    sendAndSettle("save-error:" + kNode);
    EXPECT_EQ(saveStateText(), "保存失敗");
    EXPECT_EQ(jsText("document.getElementById('editor-save-state').className"), "editor-statusbar-item editor-statusbar-save-error");
    advance(180000);
    EXPECT_EQ(bodies(), 1u) << "no autosave after a failure until the next change";
    typeAtEnd("y");
    advance(60000);
    EXPECT_EQ(bodies(), 2u);

    sendAndSettle("save-locked:" + kNode);
    EXPECT_EQ(saveStateText(), "別ビューで編集中");
    EXPECT_EQ(jsText("document.getElementById('editor-save-locked-notice').hidden ? 'hidden' : "
                     "document.getElementById('editor-save-locked-notice').textContent"),
              "別ビューで編集中のため保存できません。別ビューで保存を終えてから、編集を再開してください。");
    sendAndSettle("node-unlocked:" + kNode);
    EXPECT_EQ(saveStateText(), "未保存");

    // Another view saved the node while this page holds changes: the user chooses.
    sendAndSettle("node-updated:" + kNode + ":他のビューの本文");
    EXPECT_EQ(jsText("(() => { const b = document.getElementById('editor-conflict-bar');"
                     " return b.hidden ? 'hidden' : [...b.children].map((c) => c.textContent).join('|'); })()"),
              "別ビューで本文が保存されました。|反映|現在の編集内容を保持");
    js("document.querySelector('#editor-conflict-bar button.primary').click(); 1");
    EXPECT_EQ(docText(), "他のビューの本文");
    EXPECT_EQ(saveStateText(), "保存済み");
    EXPECT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "true");

    // A clean page takes another view's text at once.
    sendAndSettle("node-updated:" + kNode + ":三つ目");
    EXPECT_EQ(docText(), "三つ目");
}

// "現在の編集内容を保持" arms the autosave only when no save is under way: a save in flight
// re-arms it with its answer, so no second body goes out before the first is answered. (Typed
// after that save went: a save under way that sends the very text kept leaves nothing unsaved.)
TEST_F(KolvaEditorPageTest, KeepingTheOwnTextArmsTheAutosaveOnlyWithoutASaveUnderWay)
{
    installControlledClock();
    const std::string keep = "[...document.querySelectorAll('#editor-conflict-bar button')]"
                             ".find((b) => b.textContent === '現在の編集内容を保持').click(); 1";
    for (const bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "a save under way" : "no save under way");
        // Another view took the node, saved it and let it go while this page held changes.
        const std::string node = saving ? "0a1b2c3d-0000-4000-8000-000000000002" : kNode;
        const std::string kept = saving ? "本文xy" : "本文x";
        open(node, "本文");
        typeAtEnd("x");
        sendAndSettle("node-locked:" + node);
        sendAndSettle("node-updated:" + node + ":他のビューの本文");
        sendAndSettle("node-unlocked:" + node);
        ASSERT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "false");
        const size_t before = bodies();
        if (saving) {
            sendAndSettle("save");
            ASSERT_EQ(bodies(), before + 1);
            ASSERT_EQ(saveStateText(), "保存中");
            typeAtEnd("y");
        }
        js(keep);
        EXPECT_EQ(docText(), kept);
        EXPECT_EQ(saveStateText(), "未保存");
        advance(60000);
        if (saving) {
            EXPECT_EQ(bodies(), before + 1) << "no second body while the first is unanswered";
            // The answer of the save under way re-arms the autosave: the kept text goes out.
            sendAndSettle("save-ok:" + node);
            EXPECT_EQ(saveStateText(), "未保存");
            advance(60000);
            EXPECT_EQ(bodies(), before + 2);
        } else {
            EXPECT_EQ(bodies(), before + 1) << "the kept text is saved by the autosave";
        }
        EXPECT_EQ(m_host->withPrefix("body:").back(), "body:" + node + ":" + std::to_string(saving ? 4 : 3) + ":" + kept);
        sendAndSettle("save-ok:" + node);
        EXPECT_EQ(saveStateText(), "保存済み");
    }
}

// Text typed while another view holds the node, or not yet weighed against the text another
// view saved meanwhile, never goes out as a save the user did not ask for: no lock is asked, no
// autosave runs, a save request gets the text handed over ("draft:") and the answer "locked",
// the same node opened again keeps it with its bar, and leaving the node asks the view to keep
// the text aside, after which the node reopens with the stored text, not the page's own.
TEST_F(KolvaEditorPageTest, ConflictingTextIsNeverSavedUnaskedAndGoesAsideWhenTheNodeIsLeft)
{
    installControlledClock();
    const auto lastOf = [&](const std::string& prefix) {
        const std::vector<std::string> found = m_host->withPrefix(prefix);
        return found.empty() ? std::string() : found.back();
    };
    // The whole text handed over last ("draft:<id>:<seq>:<text>"), as node and text.
    const auto lastWholeText = [&] {
        const std::string whole = lastOf("draft:");
        const size_t seqEnd = whole.find(':', std::string("draft:").size() + kNode.size() + 1);
        return seqEnd == std::string::npos ? whole : whole.substr(0, std::string("draft:").size() + kNode.size()) + whole.substr(seqEnd);
    };
    open(kNode, "本文");
    sendAndSettle("node-locked:" + kNode);
    typeAtEnd("x");
    sendAndSettle("save-if-dirty:5");
    EXPECT_EQ(lastWholeText(), "draft:" + kNode + ":本文x");
    EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:5:locked:" + kNode);

    // The other view saved and let the node go: the user has not chosen yet.
    sendAndSettle("node-updated:" + kNode + ":他のビューの本文");
    sendAndSettle("node-unlocked:" + kNode);
    ASSERT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "false");
    const size_t locks = m_host->withPrefix("lock:").size();
    typeAtEnd("y");
    advance(180000);
    EXPECT_EQ(m_host->withPrefix("lock:").size(), locks) << "no lock while the conflict waits";
    EXPECT_EQ(bodies(), 0u) << "no autosave while the conflict waits";
    sendAndSettle("save-if-dirty:6");
    EXPECT_EQ(lastWholeText(), "draft:" + kNode + ":本文xy");
    EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:6:locked:" + kNode);
    EXPECT_EQ(bodies(), 0u);
    EXPECT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "false") << "still the user's to answer";
    // The same node opened again (the tree redrawn) changes nothing of it.
    const size_t wholeTexts = m_host->withPrefix("draft:").size();
    open(kNode, "他のビューの本文");
    EXPECT_EQ(docText(), "本文xy");
    EXPECT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "false");
    // The view's copy, reset by that open, hears what the page still shows.
    EXPECT_EQ(m_host->withPrefix("draft:").size(), wholeTexts + 1);
    EXPECT_EQ(lastWholeText(), "draft:" + kNode + ":本文xy");
    EXPECT_TRUE(m_host->withPrefix("aside:").empty());

    const std::string other = "0a1b2c3d-0000-4000-8000-000000000002";
    open(other, "別ノード");
    EXPECT_EQ(m_host->withPrefix("aside:"), std::vector<std::string>{"aside:" + kNode + ":4:本文xy"});
    EXPECT_EQ(bodies(), 0u);
    open(kNode, "他のビューの本文");
    EXPECT_EQ(docText(), "他のビューの本文");
    EXPECT_EQ(saveStateText(), "保存済み");
}

TEST_F(KolvaEditorPageTest, ReopeningWithinAMinuteShowsThePagesOwnTextAndSaveIfDirtyAnswers)
{
    installControlledClock();
    open(kNode, "元の本文");
    sendAndSettle("save-if-dirty:7");
    EXPECT_EQ(m_host->withPrefix("save-if-dirty-result:").back(), "save-if-dirty-result:7:clean:" + kNode);

    typeAtEnd("と追記");
    sendAndSettle("save-if-dirty:8");
    ASSERT_EQ(bodies(), 1u);
    EXPECT_EQ(m_host->withPrefix("save-if-dirty-result:").size(), 1u) << "the answer waits for the save result";
    // The result has not arrived when the node is opened again: the page's text wins.
    const std::string other = "0a1b2c3d-0000-4000-8000-000000000002";
    open(other, "別ノード");
    open(kNode, "元の本文");
    EXPECT_EQ(docText(), "元の本文と追記");
    advance(60001);
    open(other, "別ノード");
    open(kNode, "元の本文");
    EXPECT_EQ(docText(), "元の本文");
    sendAndSettle("save-ok:" + kNode);
    EXPECT_EQ(m_host->withPrefix("save-if-dirty-result:").back(), "save-if-dirty-result:8:ok:" + kNode);
}

// ---- the view's copy of the text ----

// The page's copy messages from `next` on, handed to a copy as the editor view hands them;
// each must be taken.
void s_feedCopy(const std::vector<std::string>& messages, size_t& next, KolvaEditorDraft& copy)
{
    for (; next < messages.size(); ++next) {
        const std::string& m = messages[next];
        if (m.rfind("draft", 0) != 0)
            continue;
        const KolvaEditorMessage::Draft d = KolvaEditorMessage::readDraft(m);
        ASSERT_TRUE(d.wellFormed && d.nodeId) << m;
        KolvaEditorDraft::Outcome outcome = KolvaEditorDraft::Outcome::Ignored;
        if (d.kind == KolvaEditorMessage::Draft::Kind::Open)
            outcome = copy.pageOpened(*d.nodeId, d.seq);
        else if (d.kind == KolvaEditorMessage::Draft::Kind::Whole)
            outcome = copy.whole(*d.nodeId, d.seq, d.text);
        else if (d.kind == KolvaEditorMessage::Draft::Kind::Base)
            outcome = copy.base(*d.nodeId, d.seq, d.text);
        else
            outcome = copy.changes(*d.nodeId, d.seq, d.lengthBefore, d.lengthAfter, d.text);
        EXPECT_EQ(outcome, KolvaEditorDraft::Outcome::Applied) << m.substr(0, 200);
    }
}

// Random transactions in the page (seeded): inserts, deletions and replacements, two places
// changed in one transaction, pairs of surrogates and CRLF typed or pasted; never inside a pair.
const char* const kRandomEdits = R"((seed, count) => {
  const v = window.kolvaEditorView;
  let s = seed;
  const rnd = (n) => { s = (Math.imul(s, 1103515245) + 12345) >>> 0; return (s >>> 8) % n; };
  const pieces = ['あ', '漢字', '\u{1F600}', '\n', '\r\n', 'abc', '「台詞」', '｜東京《とうきょう》', '\u{29E3D}'];
  const at = (doc) => { const p = rnd(doc.length + 1); const c = p > 0 ? doc.sliceString(p - 1, p).charCodeAt(0) : 0;
    return c >= 0xD800 && c < 0xDC00 ? p - 1 : p; };
  for (let i = 0; i < count; i += 1) {
    const doc = v.state.doc;
    const a = at(doc), b = at(doc), lo = Math.min(a, b), hi = Math.max(a, b);
    const piece = pieces[rnd(pieces.length)];
    const kind = rnd(4);
    if (kind === 0) v.dispatch({changes: {from: a, insert: piece}, userEvent: 'input.type'});
    else if (kind === 1) v.dispatch({changes: {from: lo, to: hi}, userEvent: 'delete'});
    else if (kind === 2) v.dispatch({changes: {from: lo, to: hi, insert: piece}, userEvent: 'input.paste'});
    else v.dispatch({changes: [{from: lo, insert: piece}, {from: hi, insert: 'y'}], userEvent: 'input'});
  }
  return 1; })";

// What is typed goes to the view as the changes of the last moment, one message for all the
// transactions of it, within 50 ms of the first: a copy made from the opened text and those
// changes alone is the page's text, line breaks, pairs and all. A save sends the changes
// before the body; another view's text the page takes goes whole as the copy's base, never as
// text typed here, after what was typed before it; asked, the page sends its whole text; an
// open that shows the page's own text of the node sends it whole.
TEST_F(KolvaEditorPageTest, ItsChangesGoToTheViewWithinAMomentAndRebuildItsTextExactly)
{
    installControlledClock();
    const GUID id = s_guidFromString(kNode);
    const std::string opened = "一行目\r\n二行目\r三\U0001F600四\n";
    KolvaEditorDraft copy;
    copy.opened(id, opened);
    m_host->messages.clear();
    size_t next = 0;
    open(kNode, opened);
    const auto copyMessages = [&] {
        std::vector<std::string> out;
        for (size_t i = next; i < m_host->messages.size(); ++i)
            if (m_host->messages[i].rfind("draft", 0) == 0)
                out.push_back(m_host->messages[i]);
        return out;
    };
    ASSERT_EQ(copyMessages().size(), 1u) << "the open is answered; the view's own text needs no copy";
    EXPECT_EQ(copyMessages()[0].rfind("draft-open:" + kNode + ":", 0), 0u) << copyMessages()[0];
    s_feedCopy(m_host->messages, next, copy);
    const auto copyText = [&] {
        const std::optional<KolvaEditorDraft::Unsaved> unsaved = copy.unsaved();
        return unsaved ? unsaved->text : std::string("(nothing unsaved)");
    };

    for (uint32_t burst = 1; burst <= 40; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        js("(" + std::string(kRandomEdits) + ")(" + std::to_string(burst * 7919) + ", " + std::to_string(1 + burst % 4) + ")");
        advance(49);
        ASSERT_EQ(copyMessages().size(), 1u) << "one message for the burst, within 50 ms";
        EXPECT_EQ(copyMessages()[0].rfind("draft-changes:" + kNode + ":", 0), 0u) << copyMessages()[0];
        s_feedCopy(m_host->messages, next, copy);
        ASSERT_EQ(copyText(), docText());
    }
    EXPECT_EQ(copy.unsaved()->charCount, s_countManuscriptChars(s_u8ToWString(docText())));

    // The changes not sent yet go before the body.
    typeAtEnd("保存前");
    sendAndSettle("save");
    const auto firstWith = [&](const std::string& prefix) {
        return std::find_if(m_host->messages.begin() + static_cast<std::ptrdiff_t>(next), m_host->messages.end(),
                            [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
               m_host->messages.begin();
    };
    EXPECT_LT(firstWith("draft-changes:"), firstWith("body:"));
    s_feedCopy(m_host->messages, next, copy);
    EXPECT_EQ(copyText(), docText());
    sendAndSettle("save-ok:" + kNode);

    // A clean page takes another view's save of the node: the copy follows, and holds nothing
    // typed here.
    sendAndSettle("node-updated:" + kNode + ":別のビューの\r\n本文");
    ASSERT_EQ(docText(), "別のビューの\n本文");
    advance(49);
    ASSERT_EQ(copyMessages().size(), 1u);
    EXPECT_EQ(copyMessages()[0].rfind("draft-base:" + kNode + ":", 0), 0u) << copyMessages()[0];
    s_feedCopy(m_host->messages, next, copy);
    EXPECT_EQ(copyText(), "(nothing unsaved)");
    // Typed, then taken over by the user's choice (反映): what was typed goes first, the taken
    // text after it, and nothing is unsaved.
    typeAtEnd("捨てる");
    sendAndSettle("node-updated:" + kNode + ":三度目の本文");
    ASSERT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "false");
    js("document.querySelector('#editor-conflict-bar button.primary').click(); 1");
    ASSERT_EQ(docText(), "三度目の本文");
    advance(49);
    const std::vector<std::string> taken = copyMessages();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].rfind("draft-changes:" + kNode + ":", 0), 0u) << taken[0];
    EXPECT_EQ(taken[1].rfind("draft-base:" + kNode + ":", 0), 0u) << taken[1];
    EXPECT_TRUE(taken[1].ends_with(":三度目の本文")) << taken[1];
    s_feedCopy(m_host->messages, next, copy);
    EXPECT_EQ(copyText(), "(nothing unsaved)");

    // Asked, the page sends its whole text at once, numbered after its last message.
    typeAtEnd("末尾");
    sendAndSettle("draft-resend:" + kNode);
    const std::vector<std::string> answered = copyMessages();
    ASSERT_EQ(answered.size(), 1u) << "the whole text takes in the changes not sent yet";
    EXPECT_EQ(answered[0].rfind("draft:" + kNode + ":", 0), 0u) << answered[0];
    s_feedCopy(m_host->messages, next, copy);
    EXPECT_EQ(copyText(), "三度目の本文末尾");

    // Opened again while its save is unanswered, the page shows its own text of the node, not
    // the view's: it sends that text whole after its answer to the open.
    typeAtEnd("!");
    sendAndSettle("save");
    open("0a1b2c3d-0000-4000-8000-000000000002", "別ノード");
    copy.opened(id, "古い本文");
    next = m_host->messages.size();
    open(kNode, "古い本文");
    ASSERT_EQ(docText(), "三度目の本文末尾!");
    const std::vector<std::string> reopened = copyMessages();
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened[0].rfind("draft-open:" + kNode + ":", 0), 0u) << reopened[0];
    EXPECT_EQ(reopened[1].rfind("draft:" + kNode + ":", 0), 0u) << reopened[1];
    s_feedCopy(m_host->messages, next, copy);
    EXPECT_EQ(copyText(), "三度目の本文末尾!");
}

// The changes stay out of the way of the frame that shows them and of the keys that follow:
// nothing goes before 30 ms, however many frames have been painted; then they go at the page's
// first idle moment, all in one message, and a page that never comes to rest sends them 45 ms
// after the first change all the same. A save sends them at once.
TEST_F(KolvaEditorPageTest, ChangesGoWhenThePageIsIdleAfterTheirFrameAndWithin45Ms)
{
    installControlledClock();
    open(kNode, "本文");
    m_host->messages.clear();
    const auto changesSent = [&] { return m_host->withPrefix("draft-changes:").size(); };
    const auto afterTwoFrames = [&] {
        js("window.__framed = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })); 1");
        ASSERT_TRUE(s_waitFor([&] { return js("window.__framed").toBool(); }));
    };

    typeAtEnd("あ");
    afterTwoFrames();
    advance(10);
    typeAtEnd("い");
    afterTwoFrames();
    advance(19);
    EXPECT_EQ(changesSent(), 0u);
    advance(1);
    ASSERT_TRUE(s_waitFor([&] { return changesSent() == 1; }));
    EXPECT_NE(m_host->withPrefix("draft-changes:")[0].find("\"あい\""), std::string::npos) << m_host->withPrefix("draft-changes:")[0];

    // A page that is never idle.
    js("window.__idle = window.requestIdleCallback; window.requestIdleCallback = () => 1; 1");
    typeAtEnd("う");
    advance(44);
    afterTwoFrames();
    EXPECT_EQ(changesSent(), 1u);
    advance(1);
    EXPECT_EQ(changesSent(), 2u);

    typeAtEnd("え");
    sendAndSettle("save");
    ASSERT_EQ(changesSent(), 3u);
    EXPECT_LT(std::find(m_host->messages.begin(), m_host->messages.end(), m_host->withPrefix("draft-changes:")[2]),
              std::find_if(m_host->messages.begin(), m_host->messages.end(), [](const std::string& m) { return m.rfind("body:", 0) == 0; }));
    advance(100);
    EXPECT_EQ(changesSent(), 3u);
    js("window.requestIdleCallback = window.__idle; 1");
}

TEST_F(KolvaEditorPageTest, RealKeysTypeAndCtrlSSaves)
{
    open(kNode, "");
    focusEditor();
    QTest::keyClicks(keyTarget(), "abc def");
    ASSERT_TRUE(s_waitFor([&] { return docText() == "abc def"; }));
    EXPECT_EQ(saveStateText(), "未保存");
    QTest::keyClick(keyTarget(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(s_waitFor([&] { return bodies() == 1; }));
    EXPECT_EQ(m_host->withPrefix("body:")[0], "body:" + kNode + ":6:abc def");
    sendAndSettle("save-ok:" + kNode);
    EXPECT_EQ(saveStateText(), "保存済み");
    EXPECT_TRUE(s_waitFor([&] { return countText() == "6文字"; })) << countText();
}

// ---- editing aids ----

TEST_F(KolvaEditorPageTest, EnterAfterAnIdeographicIndentAddsNoIndentAndListsContinue)
{
    struct Case {
        const char* text;
        const char* after;
    };
    const Case cases[] = {
        {"\u3000吾輩は猫である。", "\u3000吾輩は猫である。\n"},
        {"- 項目", "- 項目\n- "},
        {"  字下げ", "  字下げ\n  "},
    };
    for (const Case& c : cases) {
        open(kNode, c.text);
        focusEditor();
        js("window.kolvaEditorView.dispatch({selection: {anchor: window.kolvaEditorView.state.doc.length}}); 1");
        QTest::keyClick(keyTarget(), Qt::Key_Return);
        EXPECT_TRUE(s_waitFor([&] { return docText() == c.after; })) << c.text << " -> " << docText();
        sendAndSettle("save-ok:" + kNode);
    }
}

TEST_F(KolvaEditorPageTest, TypesettingMarksAndRubyShownAsRuby)
{
    open(kNode, "あ―い――う…え……お 12\u3000");
    EXPECT_EQ(jsText("[...document.querySelectorAll('.cm-lone-dash')].map((e) => e.textContent).join(',')"), "―,…");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-hankaku-number').length)"), "2");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-fullwidth-space').length)"), "1");

    open(kNode, "あ漢字《かんじ》後と人々《ひとびと》と｜《かな》");
    EXPECT_EQ(jsText("[...document.querySelectorAll('.cm-ruby-widget')].map((e) => e.textContent).join(',')"), "漢字かんじ");
    EXPECT_EQ(jsText("[...document.querySelectorAll('.cm-ruby-escape')].map((e) => e.textContent).join(',')"), "《かな》");
    // A caret inside the ruby shows its source; leaving it shows the ruby again.
    js("window.kolvaEditorView.dispatch({selection: {anchor: 3}}); 1");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-ruby-widget').length)"), "0");
    EXPECT_NE(jsText("document.querySelector('.cm-content').textContent").find("漢字《かんじ》"), std::string::npos);
    js("window.kolvaEditorView.dispatch({selection: {anchor: 0}}); 1");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-ruby-widget').length)"), "1");
}

// After every one of many random edits (one or two changes, joining and splitting lines,
// opening and closing rubies) the page shows exactly the rubies and line-end marks that the
// same text shows opened afresh.
TEST_F(KolvaEditorPageTest, EditedLinesShowTheRubiesAndLineEndsAWholeRescanShows)
{
    open(kNode, "漢字《かんじ》と｜東京《とうきょう》\n二行目｜《かな》\n\n人々《ひとびと》と語《ご》");
    const std::string mismatch = jsText(R"((() => {
        const v = window.kolvaEditorView;
        const pieces = ['漢字', '《かんじ》', '｜', '|', '《', '》', '\n', 'あ', '人々', '《・》', '語'];
        let seed = 12345;
        const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
        // The rubies and line-end marks drawn, where they stand; and up to where the lines are drawn.
        const shown = () => ({ upTo: v.viewport.to, rubies: [...document.querySelectorAll('.cm-ruby-widget, .cm-ruby-escape, .cm-line-end-mark')].map((e) => ({ at: v.posAtDOM(e), text: e.className + ':' + e.textContent })) });
        const upTo = (list, end) => list.rubies.filter((r) => r.at < end).map((r) => `${r.at}:${r.text}`).join(',');
        const edit = () => {
          const len = v.state.doc.length;
          const from = next(len + 1);
          const to = Math.min(len, from + next(4));
          let insert = '';
          for (let k = next(3); k > 0; k -= 1) insert += pieces[next(pieces.length)];
          return { from, to, insert };
        };
        for (let i = 0; i < 300; i += 1) {
          const first = edit();
          const changes = [first];
          if (next(3) === 0) {
            const second = edit();
            if (second.from > first.to || second.to < first.from) changes.push(second);
            changes.sort((a, b) => a.from - b.from);
          }
          v.dispatch({ changes, selection: { anchor: 0 } });
          const incremental = shown();
          // The same text opened afresh as another node: a new editor state, all its rubies
          // found at once.
          const text = v.state.doc.toString();
          window.openNode(`0a1b2c3d-0000-4000-8000-00000000020${i % 2}`, text);
          const whole = shown();
          // Both views draw the lines from the top; each as far as it has laid them out.
          const end = Math.min(incremental.upTo, whole.upTo);
          if (upTo(incremental, end) !== upTo(whole, end)) return `edit ${i}: ${JSON.stringify(changes)}\n${upTo(incremental, end)}\n${upTo(whole, end)}\n${text}`;
        }
        return 'same';
      })())");
    EXPECT_EQ(mismatch, "same");
}

// Ruby is shown on the lines in view; lines scrolled into view show theirs.
TEST_F(KolvaEditorPageTest, RubyFarDownALongTextIsShownWhenScrolledTo)
{
    std::string text;
    for (int line = 0; line < 3000; ++line)
        text += "　吾輩は猫である。名前はまだ無い。\n";
    open(kNode, text + "最後に漢字《かんじ》");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-ruby-widget').length)"), "0");
    js("(() => { const v = window.kolvaEditorView; v.dispatch({selection: {anchor: v.state.doc.length}, scrollIntoView: true}); return 1; })()");
    EXPECT_TRUE(s_waitFor([&] { return jsText("[...document.querySelectorAll('.cm-ruby-widget')].map((e) => e.textContent).join(',')") == "漢字かんじ"; }))
        << jsText("String(document.querySelectorAll('.cm-ruby-widget').length)");
}

// The editor parses Markdown in sections of a few thousand characters, each on its own, and
// parses again only the section an edit changed. After each of many random edits over a long
// text that makes and breaks blank lines, fences, HTML blocks, lists, quotes, indented code
// and headings, the tree it holds, parsed to the end, has the nodes the whole text's parse has.
TEST_F(KolvaEditorPageTest, MarkdownParsedInSectionsHasTheWholeTextsNodesAfterEveryEdit)
{
    open(kNode, "");
    const std::string mismatch = jsText(R"((() => {
        const v = window.kolvaEditorView;
        const trees = window.kolvaMarkdownTrees;
        const blocks = ['　吾輩は*猫*である。名前は[まだ](http://a.example)無い。\n', '# 見出し\n', '見出し\n===\n', '- 項目\n- 項目\n',
          '1. 一\n2. 二\n', '> 引用\n> 続き\n', '```\nコード\n\nまだコード\n```\n', '<!--\n注\n\n注\n-->\n', '    字下げ\n',
          '<div>\n塊\n</div>\n\n', '`符号`と**強調**\n', '漢字《かんじ》と｜東京《とうきょう》\n'];
        const pieces = ['\n', '\n\n', '```', '```\n', '- ', '1. ', '> ', '# ', '    ', '  ', '<!--', '-->', '*', '**', '`', '===\n', '---\n', 'あ', '<div>'];
        let seed = 2024;
        const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return Math.floor(seed / 65536) % n; };
        let text = '';
        while (text.length < 24000) text += blocks[next(blocks.length)] + (next(4) ? '\n' : '');
        v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
        const named = (tree) => { const out = []; tree.iterate({ enter: (n) => { if (n.name !== 'Section') out.push(`${n.name}:${n.from}-${n.to}`); } }); return out; };
        const sectionEnds = (tree) => { const ends = []; tree.iterate({ enter: (node) => { if (node.name === 'Section') ends.push(node.to); } }); return ends; };
        for (let i = 0; i < 300; i += 1) {
          const shown = trees.shown();
          if (!shown) return `edit ${i}: no tree`;
          const ends = sectionEnds(shown);
          if (i === 0 && ends.length < 8) return `only ${ends.length} sections`;
          const a = named(shown);
          const b = named(trees.whole(v.state.doc.toString()));
          const at = a.findIndex((node, k) => node !== b[k]);
          if (at >= 0 || a.length !== b.length) {
            const k = at >= 0 ? at : Math.min(a.length, b.length);
            return `edit ${i}: ${a[k]} where the whole text has ${b[k]}`;
          }
          // Half of the edits where one section ends and the next starts.
          const len = v.state.doc.length;
          const from = next(2) ? next(len + 1) : Math.max(0, Math.min(len, ends[next(ends.length)] + next(9) - 6));
          const to = Math.min(len, from + (next(3) ? 0 : next(6)));
          v.dispatch({ changes: { from, to, insert: next(5) ? pieces[next(pieces.length)] : '' } });
        }
        return 'same';
      })())");
    EXPECT_EQ(mismatch, "same");
}

// A paragraph too long to parse whole (no blank line in many thousand characters) is parsed
// in pieces cut at line breaks: the marks within its lines are those of the whole text's parse.
TEST_F(KolvaEditorPageTest, MarksInAParagraphTooLongToParseWholeAreFound)
{
    std::string text = "# 章\n\n";
    for (int line = 0; line < 6000; ++line)
        text += line % 7 == 0 ? "*強調*と`符号`と[リンク](http://a.example)の行\n" : "　吾輩は猫である。名前はまだ無い。\n";
    open(kNode, text + "\n最後の段落\n");
    const std::string mismatch = jsText(R"((() => {
        const v = window.kolvaEditorView;
        const trees = window.kolvaMarkdownTrees;
        const marks = (tree) => { const out = []; tree.iterate({ enter: (n) => { if (n.name !== 'Section' && n.name !== 'Paragraph') out.push(`${n.name}:${n.from}-${n.to}`); } }); return out; };
        for (const at of [0, Math.floor(v.state.doc.length / 2), v.state.doc.length]) {
          v.dispatch({ changes: { from: at, insert: 'あ' } });
          const a = marks(trees.shown());
          const b = marks(trees.whole(v.state.doc.toString()));
          if (a.join() !== b.join()) return `after a key at ${at}: ${a.length} marks against ${b.length}`;
        }
        return 'same';
      })())");
    EXPECT_EQ(mismatch, "same");
}

TEST_F(KolvaEditorPageTest, FindPanelReportsAnInvalidExpressionAndJumpsMark)
{
    open(kNode, "一行目\n二行目の文\n三行目");
    sendAndSettle("find");
    EXPECT_EQ(jsText("document.querySelector('.editor-search-panel').dataset.mode"), "find");
    js("(() => { const p = document.querySelector('.editor-search-panel');"
       " p.querySelector('.editor-search-field input').value = '(';"
       " const boxes = p.querySelectorAll('.editor-search-option input'); boxes[2].checked = true;"
       " [...p.querySelectorAll('button')].find((b) => b.textContent === '次へ').click(); return 1; })()");
    EXPECT_EQ(jsText("document.querySelector('.editor-search-status').dataset.kind"), "error");
    EXPECT_FALSE(jsText("document.querySelector('.editor-search-status').textContent").empty());
    EXPECT_EQ(jsText("String(window.kolvaEditorView.state.selection.main.empty)"), "true");
    // A valid expression selects the hit.
    js("(() => { const p = document.querySelector('.editor-search-panel');"
       " p.querySelector('.editor-search-field input').value = '二.目';"
       " [...p.querySelectorAll('button')].find((b) => b.textContent === '次へ').click(); return 1; })()");
    EXPECT_EQ(jsText("(() => { const s = window.kolvaEditorView.state; return s.sliceDoc(s.selection.main.from, s.selection.main.to); })()"), "二行目");
    sendAndSettle("find");

    // A proofreading jump with equal focus ends shows the insertion marker; typing clears it.
    sendAndSettle(R"({"type":"proofreading:jump","line":2,"endLine":2,"focusLine":2,"focusColumn":99,"focusEndLine":2,"focusEndColumn":99})");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-proofreading-insertion-marker').length)"), "1");
    EXPECT_EQ(jsText("String(window.kolvaEditorView.state.selection.main.head)"), "9") << "beyond the line end lands at the end";
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-proofreading-diagnostic-line').length)"), "1");
    js("window.kolvaEditorView.dispatch({selection: {anchor: 1}}); 1");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-proofreading-insertion-marker').length)"), "1");
    typeAtEnd("x");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-proofreading-insertion-marker').length)"), "0");
}

TEST_F(KolvaEditorPageTest, ContextMenuFollowsTheEditableState)
{
    open(kNode, "本文です");
    const std::string openMenu =
        "(() => { const c = document.querySelector('.cm-content');"
        " c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 40, clientY: 40}));"
        " return [...document.querySelectorAll('.editor-context-menu-item')].map((b) => b.textContent + (b.disabled ? '-' : '+')).join(','); })()";
    js("window.kolvaEditorView.dispatch({selection: {anchor: 0, head: 2}}); 1");
    EXPECT_EQ(jsText(openMenu), "切り取り+,コピー+,貼り付け+,すべて選択+,辞書登録+");
    sendAndSettle("set-editable:false");
    EXPECT_EQ(jsText(openMenu), "切り取り-,コピー+,貼り付け-,すべて選択+,辞書登録+");
    EXPECT_EQ(jsText("String(document.querySelectorAll('.editor-context-menu').length)"), "1");
}

// ---- completion ----

TEST_F(KolvaEditorPageTest, CompletionOffersMergedDictionaryWordsOnlyOnRequest)
{
    const nlohmann::json payload = {
        {"dictionaries",
         {{{"source", "作品辞書"}, {"text", "｜漢字《かんじ》,memo,かんじ\n別の語"}}, {{"source", "共通辞書"}, {"text", "｜漢字《かんじ》,,かんじ"}}}}};
    sendAndSettle("set-dictionaries-json:" + payload.dump());
    open(kNode, "漢字");
    focusEditor();
    js("window.kolvaEditorView.dispatch({selection: {anchor: 2}}); 1");
    QTest::keyClicks(keyTarget(), "kan");
    ASSERT_TRUE(s_waitFor([&] { return docText() == "漢字kan"; })) << docText();
    // A list the typing opened would be open once the page's timers the keys started (the
    // completion's typing delay and its wait for the sources) have run and a frame drawn it.
    ASSERT_TRUE(s_pageTimersPassed(page(), 300));
    ASSERT_TRUE(s_pageFramesPassed(page()));
    EXPECT_EQ(jsText("String(document.querySelectorAll('.cm-tooltip-autocomplete').length)"), "0") << "typing never opens the list";
    js("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: 2, to: v.state.doc.length, insert: 'かん'}, selection: {anchor: 4}}); return 1; })()");
    QTest::keyClick(keyTarget(), Qt::Key_Space, Qt::ControlModifier);
    ASSERT_TRUE(s_waitFor([&] { return jsText("String(document.querySelectorAll('.cm-tooltip-autocomplete li').length)") == "1"; }))
        << jsText("document.activeElement.className + ' | ' + window.kolvaEditorView.state.doc.toString() + ' | ' + document.body.innerHTML.length + ' ' + (document.querySelector('.cm-tooltip') ? document.querySelector('.cm-tooltip').outerHTML : 'none')");
    EXPECT_EQ(jsText("document.querySelector('.cm-tooltip-autocomplete li').textContent"), "｜漢字《かんじ》memo 作品辞書 共通辞書");
    // The list takes a choice only after a short interaction delay from its opening.
    ASSERT_TRUE(s_pageTimersPassed(page(), 200, 1));
    QTest::keyClick(keyTarget(), Qt::Key_Return);
    EXPECT_TRUE(s_waitFor([&] { return docText() == "｜漢字《かんじ》"; })) << "[" << docText() << "]";
}

// Ctrl+Space, then Enter on the first option, over several texts: the ruby form replaces
// the typed base or reading (or both), a plain word replaces what was typed, a selection is
// replaced whole, and with nothing typed the list shows the dictionary in its order.
TEST_F(KolvaEditorPageTest, CompletionReplacesTheTypedBaseOrReadingByTheWholeWord)
{
    const nlohmann::json payload = {
        {"dictionaries",
         {{{"source", "作品辞書"}, {"text", "｜漢字《かんじ》,memo,かんじ\n東京,地名,とうきょう"}},
          {{"source", "共通辞書"}, {"text", "Word,,わーど\nword,note"}}}}};
    sendAndSettle("set-dictionaries-json:" + payload.dump());
    struct Case {
        const char* text;
        int anchor, head;  // -1: the end of the text
        const char* first; // the first option shown
        const char* after;
    };
    const Case cases[] = {
        {"漢字かん", -1, -1, "｜漢字《かんじ》", "｜漢字《かんじ》"},
        {"前の漢字", -1, -1, "｜漢字《かんじ》", "前の｜漢字《かんじ》"},
        {"「かんじ", -1, -1, "｜漢字《かんじ》", "「｜漢字《かんじ》"},
        {"とう。", 2, 2, "東京", "東京。"},
        // "とう" before the caret finds the word; the selected "き" is what it replaces.
        {"とうきの", 3, 2, "東京", "とう東京の"},
        // Two words differing in letter case are one entry, written as first seen.
        {"wor", -1, -1, "Word", "Word"},
        {"", -1, -1, "｜漢字《かんじ》", "｜漢字《かんじ》"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A node of its own each time: the page keeps a node's unsaved text for a minute.
        open("0a1b2c3d-0000-4000-8000-0000000001" + std::to_string(10 + n++), c.text);
        focusEditor();
        js("(() => { const v = window.kolvaEditorView; const end = v.state.doc.length;"
           " v.dispatch({selection: {anchor: " + std::to_string(c.anchor) + " < 0 ? end : " + std::to_string(c.anchor) +
           ", head: " + std::to_string(c.head) + " < 0 ? end : " + std::to_string(c.head) + "}}); return 1; })()");
        QTest::keyClick(keyTarget(), Qt::Key_Space, Qt::ControlModifier);
        const std::string firstLabel = "(document.querySelector('.cm-tooltip-autocomplete li .cm-completionLabel') || {}).textContent || ''";
        ASSERT_TRUE(s_waitFor([&] { return !jsText(firstLabel).empty(); }))
            << c.text << " | " << jsText("document.activeElement.className + ' ' + (document.querySelector('.cm-tooltip') || {outerHTML: 'none'}).outerHTML");
        EXPECT_EQ(jsText(firstLabel), c.first) << c.text;
        // The list takes a choice only after a short interaction delay from its opening.
        ASSERT_TRUE(s_pageTimersPassed(page(), 200, 1));
        QTest::keyClick(keyTarget(), Qt::Key_Return);
        EXPECT_TRUE(s_waitFor([&] { return docText() == c.after; })) << c.text << " -> " << docText();
    }

    // Nothing typed: the entries in their order, twenty of them rendered.
    nlohmann::json many = {{"dictionaries", nlohmann::json::array()}};
    std::string text;
    for (int i = 1; i <= 60; ++i)
        text += "語" + std::to_string(i) + "\n";
    many["dictionaries"].push_back({{"source", "作品辞書"}, {"text", text}});
    sendAndSettle("set-dictionaries-json:" + many.dump());
    open("0a1b2c3d-0000-4000-8000-000000000199", "");
    focusEditor();
    QTest::keyClick(keyTarget(), Qt::Key_Space, Qt::ControlModifier);
    ASSERT_TRUE(s_waitFor([&] { return jsText("String(document.querySelectorAll('.cm-tooltip-autocomplete li').length)") == "20"; }));
    EXPECT_EQ(jsText("[...document.querySelectorAll('.cm-tooltip-autocomplete li .cm-completionLabel')].slice(0, 3).map((e) => e.textContent).join(',')"),
              "語1,語2,語3");
}

// ---- rendered preview and vertical-preview snapshots ----

TEST_F(KolvaEditorPageTest, SystemPreviewKeepsOnlyWebLinksAndShowsNoMarkupFromTheText)
{
    open(kNode, "# 見出し\n\n[悪い](javascript:alert(1)) [file](file:///etc/passwd) https://example.com/a <b>太字</b>\n[メール](mailto:a@example.com)");
    sendAndSettle(R"({"type":"editor:system-preview","enabled":true})");
    EXPECT_EQ(jsText("String(document.getElementById('editor-root').hidden)"), "true");
    EXPECT_EQ(jsText("[...document.querySelectorAll('#system-preview-root a')].map((a) => a.getAttribute('href') + ' ' + a.target + ' ' + a.rel).join('|')"),
              "https://example.com/a _blank noopener noreferrer|mailto:a@example.com _blank noopener noreferrer");
    EXPECT_EQ(jsText("String(document.querySelectorAll('#system-preview-root b, #system-preview-root script').length)"), "0");
    EXPECT_NE(jsText("document.getElementById('system-preview-root').textContent").find("<b>太字</b>"), std::string::npos);
    EXPECT_EQ(jsText("document.querySelector('#system-preview-root h1').textContent"), "見出し");
    sendAndSettle(R"({"type":"editor:system-preview","enabled":false})");
    EXPECT_EQ(jsText("String(document.getElementById('editor-root').hidden)"), "false");
}

TEST_F(KolvaEditorPageTest, ClickedPreviewLinksGoToTheSystemBrowser)
{
    open(kNode, "[サイト](https://example.com/a?b=1)\n\n[メール](mailto:a@example.com)\n\n[悪い](javascript:alert(1))");
    sendAndSettle(R"({"type":"editor:system-preview","enabled":true})");
    // Drawn where its boxes say before the clicks aim at them; the page counts the clicks it gets.
    ASSERT_TRUE(s_pageFramesPassed(page()));
    js("window.__clicks = 0; document.addEventListener('click', () => { window.__clicks += 1; }, true); 1");
    QWidget* input = m_host->webView()->focusProxy();
    int clicks = 0;
    const auto clickAt = [&](const std::string& selector) {
        const QVariant point = js("(() => { const r = document.querySelector(" + s_jsString(selector) +
                                  ").getBoundingClientRect(); return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)]; })()");
        const QVariantList xy = point.toList();
        ASSERT_EQ(xy.size(), 2) << selector;
        QTest::mouseClick(input, Qt::LeftButton, Qt::NoModifier, QPoint(xy[0].toInt(), xy[1].toInt()));
        ++clicks;
        ASSERT_TRUE(s_waitFor([&] { return js("window.__clicks").toInt() == clicks; })) << selector;
    };
    const auto opened = [&](size_t n) { return s_waitFor([&] { return m_dialogs.openedUrls.size() >= n; }); };
    clickAt("#system-preview-root a[href^='https']");
    EXPECT_TRUE(opened(1));
    clickAt("#system-preview-root a[href^='mailto']");
    EXPECT_TRUE(opened(2));
    // The address that was not kept is plain text: clicking it opens nothing. A link clicked
    // after it opens once what that click would have opened has come.
    clickAt("#system-preview-root p:last-child");
    clickAt("#system-preview-root a[href^='https']");
    EXPECT_TRUE(opened(3));
    ASSERT_TRUE(s_pageRoundTrip(page()));
    EXPECT_EQ(m_dialogs.openedUrls,
              (std::vector<std::string>{"https://example.com/a?b=1", "mailto:a@example.com", "https://example.com/a?b=1"}));
    EXPECT_EQ(jsText("location.href"), "sorvandel://editor-page-test/index.html");
}

TEST_F(KolvaEditorPageTest, ASearchHitIsFoundByTheVaultSearchsRuleForLetterCase)
{
    const auto selected = [&] {
        return jsText("(() => { const s = window.kolvaEditorView.state; return s.sliceDoc(s.selection.main.from, s.selection.main.to); })()");
    };
    // Three characters or more went through the full-text index, which ignores letter case.
    open(kNode, "前置き\nここに Sorvandel と書く");
    sendAndSettle("search-result-query:sorVANDEL");
    EXPECT_EQ(selected(), "Sorvandel");
    EXPECT_EQ(jsText("String(document.getElementById('editor-root').classList.contains('search-result-jump-active'))"), "true");
    // A shorter query was matched exactly: the hit is the one in the same case.
    open(kNode, "AB と ab");
    sendAndSettle("search-result-query:ab");
    EXPECT_EQ(jsText("String(window.kolvaEditorView.state.selection.main.from)"), "5");
    EXPECT_EQ(selected(), "ab");
}

TEST_F(KolvaEditorPageTest, TheFindPanelTakesTheDarkThemesColours)
{
    open(kNode, "本文");
    sendAndSettle("find");
    // Relative luminance of an element's computed colour (0 dark .. 1 light).
    const auto luminance = [&](const std::string& selector, const std::string& property) {
        return js("(() => { const c = getComputedStyle(document.querySelector(" + s_jsString(selector) + "))[" +
                  s_jsString(property) + "].match(/[\\d.]+/g).map(Number);"
                  " return (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) / 255; })()")
            .toDouble();
    };
    const std::vector<std::pair<std::string, std::string>> parts = {
        {".editor-search-panel", "backgroundColor"},
        {".editor-search-field input", "backgroundColor"},
        {".editor-search-actions button:not(.primary)", "backgroundColor"},
    };
    for (const char* theme : {"dark", "sumi", "kuro"}) {
        SCOPED_TRACE(theme);
        sendAndSettle(std::string(R"({"type":"ui:theme","themeKind":")") + theme + "\"}");
        for (const auto& [selector, property] : parts)
            EXPECT_LT(luminance(selector, property), 0.35) << selector;
        EXPECT_GT(luminance(".editor-search-field input", "color"), 0.6);
        EXPECT_GT(luminance(".editor-search-actions button:not(.primary)", "color"), 0.6);
        EXPECT_EQ(jsText("getComputedStyle(document.documentElement).colorScheme"), "dark");
    }
    sendAndSettle(R"({"type":"ui:theme","themeKind":"light"})");
    EXPECT_GT(luminance(".editor-search-field input", "backgroundColor"), 0.6);
}

TEST_F(KolvaEditorPageTest, SnapshotsAreCoalescedAndSkippedWhenNothingChanged)
{
    installControlledClock();
    sendAndSettle("vertical-preview:enabled:true");
    open(kNode, "一行目の文\n二行目");
    advance(1000);
    m_host->messages.clear();
    // Three seconds of typing on the page's clock, a keystroke every 40 ms.
    js("(() => { for (let i = 0; i < 75; i += 1) { window.kolvaEditorView.dispatch({changes: {from: 0, insert: 'あ'},"
       " userEvent: 'input.type'}); window.advanceClock(40); } return 1; })()");
    advance(1000);
    const auto lastSnapshot = [&] {
        const auto snapshots = m_host->withPrefix("vertical-preview-snapshot:");
        return snapshots.empty() ? nlohmann::json() : nlohmann::json::parse(snapshots.back().substr(26));
    };
    ASSERT_TRUE(s_waitFor([&] {
        const nlohmann::json last = lastSnapshot();
        return last.is_object() && last.value("charCount", 0) == 75 + 8;
    }));
    // At most one snapshot per 250 ms, yet the preview keeps up while the typing goes on
    // (a snapshot only after a pause would leave it behind).
    const size_t sent = m_host->withPrefix("vertical-preview-snapshot:").size();
    EXPECT_LE(sent, 13u);
    EXPECT_GE(sent, 10u);
    const nlohmann::json last = lastSnapshot();
    EXPECT_EQ(last.at("nodeId"), kNode);
    EXPECT_EQ(last.at("currentLine"), 1);
    EXPECT_EQ(last.at("charCount"), 75 + 8);

    // A caret move within the line sends nothing; one to another line does; a forced
    // request always sends.
    m_host->messages.clear();
    js("window.kolvaEditorView.dispatch({selection: {anchor: 2}}); 1");
    advance(1000);
    EXPECT_TRUE(m_host->withPrefix("vertical-preview-snapshot:").empty());
    js("window.kolvaEditorView.dispatch({selection: {anchor: window.kolvaEditorView.state.doc.length}}); 1");
    advance(1000);
    ASSERT_TRUE(s_waitFor([&] { return m_host->withPrefix("vertical-preview-snapshot:").size() == 1; }));
    EXPECT_EQ(lastSnapshot().at("currentLine"), 2);
    sendAndSettle("vertical-preview:snapshot-request");
    EXPECT_EQ(m_host->withPrefix("vertical-preview-snapshot:").size(), 2u);
}

// Typing in one task moves the caret forty times; the view hears where it ended, once. A
// node left before its report went still reports its last place before the next node's.
TEST_F(KolvaEditorPageTest, CaretReportsAreCoalescedToTheLatestPosition)
{
    open(kNode, "一行目\n二行目");
    ASSERT_TRUE(s_waitFor([&] { return !m_host->withPrefix("editor-position:").empty(); }));
    m_host->messages.clear();
    js("(() => { const v = window.kolvaEditorView; for (let i = 0; i < 40; i += 1) v.dispatch({changes: {from: v.state.doc.length,"
       " insert: 'あ'}, selection: {anchor: v.state.doc.length + 1}, userEvent: 'input.type'}); return 1; })()");
    // The report of where the caret ended, then the page's report timers (30 ms, then at most
    // 100 ms) have all run: nothing else is on its way.
    const auto reportedAndDone = [&](const std::string& last) {
        return s_waitFor([&] {
                   const std::vector<std::string> reports = m_host->withPrefix("editor-position:");
                   return !reports.empty() && reports.back() == last;
               }) &&
               s_pageTimersPassed(page(), 150);
    };
    ASSERT_TRUE(reportedAndDone("editor-position:" + kNode + ":2:44"));
    EXPECT_EQ(m_host->withPrefix("editor-position:"), std::vector<std::string>{"editor-position:" + kNode + ":2:44"});

    const std::string other = "0a1b2c3d-0000-4000-8000-000000000002";
    m_host->messages.clear();
    js("(() => { const v = window.kolvaEditorView; v.dispatch({selection: {anchor: 1}}); return 1; })()");
    sendAndSettle("open:" + other + ":別の文");
    ASSERT_TRUE(reportedAndDone("editor-position:" + other + ":1:1"));
    EXPECT_EQ(m_host->withPrefix("editor-position:"),
              (std::vector<std::string>{"editor-position:" + kNode + ":1:2", "editor-position:" + other + ":1:1"}));
}

// ---- images ----

TEST_F(KolvaEditorPageTest, PastedImagesArePendingUntilTheSaveAndTagsShowAsResizableImages)
{
    const std::string id = m_host->imageId;
    open(kNode, "前\n");
    js("window.kolvaEditorView.dispatch({selection: {anchor: 2}}); 1");
    const std::string paste =
        "(() => { const bytes = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='),"
        " (c) => c.charCodeAt(0)); const data = new DataTransfer(); data.items.add(new File([bytes], 'a.png', {type: 'image/png'}));"
        " window.kolvaEditorView.contentDOM.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));"
        " return 1; })()";
    js(paste);
    const std::string tag = "<img src=\"" + id + "\" width=\"96px\">";
    ASSERT_TRUE(s_waitFor([&] { return docText() == "前\n" + tag; }));
    ASSERT_EQ(m_host->withPrefix("getUUID:").size(), 1u);
    EXPECT_EQ(m_host->withPrefix("getUUID:")[0], "getUUID:request-1");
    ASSERT_EQ(m_host->withPrefix("media-save-pending:").size(), 1u);
    EXPECT_EQ(m_host->withPrefix("media-save-pending:")[0].rfind("media-save-pending:request-2:" + id + ":image/png:", 0), 0u);
    // The host here serves no image: the widget shows its fallback.
    EXPECT_TRUE(s_waitFor([&] { return jsText("String(document.querySelectorAll('.image-wrapper.is-missing').length)") == "1"; }));
    EXPECT_EQ(jsText("document.querySelector('.image-wrapper').dataset.mediaId"), id);

    // The save stores the image for good first, then sends the body; a later save does not.
    m_host->messages.clear();
    sendAndSettle("save");
    ASSERT_TRUE(s_waitFor([&] { return bodies() == 1; }));
    const auto firstWith = [&](const std::string& prefix) {
        return std::find_if(m_host->messages.begin(), m_host->messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
               m_host->messages.begin();
    };
    EXPECT_LT(firstWith("media-save:request-3:" + id + ":image/png:"), firstWith("body:"));
    EXPECT_EQ(m_host->withPrefix("body:")[0],
              "body:" + kNode + ":" + std::to_string(s_countManuscriptChars(s_u8ToWString("前\n" + tag))) + ":前\n" + tag);
    sendAndSettle("save-ok:" + kNode);
    typeAtEnd("後");
    sendAndSettle("save");
    ASSERT_TRUE(s_waitFor([&] { return bodies() == 2; }));
    EXPECT_EQ(m_host->withPrefix("media-save:").size(), 1u);

    // Dragging the corner rewrites the width, kept within 96..1600.
    const auto drag = [&](int dx) {
        js("(() => { const c = document.querySelector('.image-resize-corner'); const r = c.getBoundingClientRect();"
           " c.dispatchEvent(new MouseEvent('mousedown', {button: 0, clientX: r.x, clientY: r.y, bubbles: true}));"
           " window.dispatchEvent(new MouseEvent('mousemove', {clientX: r.x + " + std::to_string(dx) + ", clientY: r.y}));"
           " window.dispatchEvent(new MouseEvent('mouseup', {button: 0, clientX: r.x + " + std::to_string(dx) + ", clientY: r.y})); return 1; })()");
    };
    drag(100);
    EXPECT_TRUE(s_waitFor([&] { return docText() == "前\n<img src=\"" + id + "\" width=\"196px\">後"; })) << docText();
    drag(-500);
    EXPECT_TRUE(s_waitFor([&] { return docText() == "前\n" + tag + "後"; })) << docText();

    // Loose spacing and a missing width still make an image; anything else stays text.
    // (Other nodes: the page keeps its own unsaved text of this one for a minute.)
    open("0a1b2c3d-0000-4000-8000-000000000002", "<img  src=\"" + id + "\"  width=\"5000px\" >\n<img src=\"" + id + "\">\n<img src=\"a.png\">\n<img src=\"" + id + "\" onerror=\"x\">");
    EXPECT_EQ(jsText("[...document.querySelectorAll('.image-wrapper')].map((e) => e.style.width).join(',')"), "1600px,320px");

    // A refused image is dropped, and the text is left as it was.
    m_host->refuseImages = true;
    open("0a1b2c3d-0000-4000-8000-000000000003", "");
    const size_t errorsBefore = m_host->withPrefix("web-error:").size();
    js(paste);
    // The page reports the refusal once it has dropped the image.
    ASSERT_TRUE(s_waitFor([&] { return m_host->withPrefix("web-error:").size() > errorsBefore; }));
    EXPECT_EQ(docText(), "");
}

} // namespace

// ---- unsaved means "differs from what the vault holds" ----

// Typed and undone with real keys, the page holds nothing: it shows 保存済み, lets the node go
// ("unlock:"), answers a save request "clean" and never saves; typed and undone against another
// view's lock, or against the text another view saved meanwhile, it hands nothing over to its
// view and keeps nothing aside when the node is left. What the vault holds moves with each
// save's answer: typed back to the text a save under way sends, a save request waits for that
// save's answer and nothing more is sent; undone back past a save, the text is unsaved.
TEST_F(KolvaEditorPageTest, TypedAndUndoneThePageHoldsNothing)
{
    installControlledClock();
    const auto lastOf = [&](const std::string& prefix) {
        const std::vector<std::string> found = m_host->withPrefix(prefix);
        return found.empty() ? std::string() : found.back();
    };
    const auto typeXAndUndo = [&](const std::function<void()>& between) {
        focusEditor();
        QTest::keyClick(keyTarget(), Qt::Key_X);
        ASSERT_TRUE(s_waitFor([&] { return docText() == "x元の本文"; }));
        between();
        QTest::keyClick(keyTarget(), Qt::Key_Z, Qt::ControlModifier);
        ASSERT_TRUE(s_waitFor([&] { return docText() == "元の本文"; }));
    };

    open(kNode, "元の本文");
    typeXAndUndo([&] {
        EXPECT_EQ(saveStateText(), "未保存");
        EXPECT_EQ(m_host->withPrefix("lock:"), std::vector<std::string>{"lock:" + kNode});
    });
    ASSERT_FALSE(HasFatalFailure());
    sendAndSettle("save-if-dirty:1");
    EXPECT_EQ(saveStateText(), "保存済み");
    EXPECT_EQ(m_host->withPrefix("unlock:"), std::vector<std::string>{"unlock:" + kNode});
    EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:1:clean:" + kNode);
    advance(120000);
    EXPECT_EQ(bodies(), 0u);

    for (const bool otherSaved : {false, true}) {
        SCOPED_TRACE(otherSaved ? "another view saved meanwhile" : "another view holds the node");
        const std::string node = s_nodeNumber(otherSaved ? 2 : 1);
        open(node, "元の本文");
        sendAndSettle("node-locked:" + node);
        typeXAndUndo([&] {
            if (!otherSaved)
                return;
            sendAndSettle("node-updated:" + node + ":他のビューの本文");
            sendAndSettle("node-unlocked:" + node);
            ASSERT_EQ(jsText("String(document.getElementById('editor-conflict-bar').hidden)"), "false");
        });
        ASSERT_FALSE(HasFatalFailure());
        const size_t wholeTexts = m_host->withPrefix("draft:").size();
        sendAndSettle("save-if-dirty:2");
        EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:2:clean:" + node);
        EXPECT_EQ(m_host->withPrefix("draft:").size(), wholeTexts) << "nothing handed over";
        open(s_nodeNumber(3), "別ノード");
        EXPECT_EQ(m_host->withPrefix("aside:"), std::vector<std::string>{});
        EXPECT_EQ(bodies(), 0u);
        EXPECT_EQ(m_host->withPrefix("unlock:").size(), 1u) << "no lock was held";
    }

    const std::string node = s_nodeNumber(4);
    open(node, "本文");
    typeAtEnd("a");
    sendAndSettle("save");
    ASSERT_EQ(lastOf("body:"), "body:" + node + ":3:本文a");
    typeAtEnd("b");
    js("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: 3, to: 4}, userEvent: 'delete.backward'}); return 1; })()");
    EXPECT_EQ(saveStateText(), "保存中");
    sendAndSettle("save-if-dirty:3");
    EXPECT_EQ(bodies(), 1u) << "the save under way sends this text";
    EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:2:clean:" + s_nodeNumber(2)) << "answered by that save";
    sendAndSettle("save-ok:" + node);
    EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:3:ok:" + node);
    EXPECT_EQ(saveStateText(), "保存済み");
    js("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: 2, to: 3}, userEvent: 'delete.backward'}); return 1; })()");
    EXPECT_EQ(docText(), "本文");
    EXPECT_EQ(saveStateText(), "未保存");
    advance(60000);
    EXPECT_EQ(lastOf("body:"), "body:" + node + ":2:本文");

    // A save that fails once the text is typed back to the stored one has lost nothing: the
    // page shows its text saved, lets the node go, and a save request finds it clean.
    const std::string failing = s_nodeNumber(5);
    open(failing, "本文");
    typeAtEnd("c");
    sendAndSettle("save");
    ASSERT_EQ(lastOf("body:"), "body:" + failing + ":3:本文c");
    js("(() => { const v = window.kolvaEditorView; v.dispatch({changes: {from: 2, to: 3}, userEvent: 'delete.backward'}); return 1; })()");
    EXPECT_EQ(saveStateText(), "未保存") << "the save under way sends another text";
    const size_t unlocks = m_host->withPrefix("unlock:").size();
    sendAndSettle("save-error:" + failing);
    EXPECT_EQ(saveStateText(), "保存済み");
    EXPECT_EQ(m_host->withPrefix("unlock:").size(), unlocks + 1);
    sendAndSettle("save-if-dirty:4");
    EXPECT_EQ(lastOf("save-if-dirty-result:"), "save-if-dirty-result:4:clean:" + failing);
}
