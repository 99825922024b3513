// The title strip's native side with a real vault and a real browser whose page never
// answers: the test speaks for the page, and what the strip posts is recorded in order.
#include "views/title/KolvaTitleEditView.h"

#include "KolvaWindowMessages.h"
#include "app/KolvaWebTestSupport.h"
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <utility>

namespace {

using K = KolvaNodeKind::Value;
using Role = KolvaTitleEditSurfaceRole;

// A strip over a page that does not exist: nothing ever speaks for the page but the test.
class KolvaScriptedTitle : public KolvaTitleEditView {
public:
    KolvaScriptedTitle(KolvaApp* app, Role role, QWidget* parent)
        : KolvaTitleEditView(app, role, parent, "no-such-page")
    {
        // Each text the strip posts is recorded as a std::string in the order it was sent. Tests
        // compare these records with the compact dump() of the JSON they expect.
        connect(this, &KolvaTitleEditView::webMessagePosted, this,
                [this](const QString& text) { posted.push_back(text.toStdString()); });
        // Each owner callback only bumps its own counter. Tests read the counters to prove that a
        // handler ran, or did not run, and how many times.
        setTitleChangedHandler([this] { ++changed; });
        setHeightChangedHandler([this] { ++heights; });
        setSubmitHandler([this] { ++submits; });
        setCancelHandler([this] { ++cancels; });
        setLostFocusHandler([this] { ++lostFocus; });
    }

    // Hands the text to the strip exactly as if the page had posted it, so the test can speak for
    // a page that never loads.
    void page(const std::string& text) { onWebMessageReceived(text); }
    // Serializes the message with dump() first, so a test can build a malformed message, such as a
    // number where a string belongs, as ordinary JSON.
    void pageJson(const nlohmann::json& message) { onWebMessageReceived(message.dump()); }
    // Returns everything posted since the previous take and leaves the record empty. Each
    // assertion therefore sees only what the steps since then produced.
    std::vector<std::string> take() { return std::exchange(posted, {}); }

    std::vector<std::string> posted;
    int changed = 0;
    int heights = 0;
    int submits = 0;
    int cancels = 0;
    int lostFocus = 0;
};

// Parsing and dumping again puts the expected text into nlohmann's compact form with keys sorted
// alphabetically. For example, {"type":"title:surface","surfaceRole":"side"} becomes
// {"surfaceRole":"side","type":"title:surface"}, which is what the strip's own dump() produces.
std::string s_json(const char* text)
{
    return nlohmann::json::parse(text).dump();
}

class KolvaTitleEditViewTest : public KolvaWorkspaceTest {
protected:
    // The recording window is shown at 800x600 so that strips parented to it have a real on-screen
    // parent to lay out in and take focus from.
    void SetUp() override
    {
        KolvaWorkspaceTest::SetUp();
        window = std::make_unique<KolvaRecordingWindow>(app.get());
        window->resize(800, 600);
        window->show();
    }
    // The strips go first. They are Qt children of the window, which deletes its remaining
    // children when destroyed, so resetting the window first would leave the unique_ptrs owning
    // widgets that were already deleted.
    void TearDown() override
    {
        strips.clear();
        window.reset();
        KolvaWorkspaceTest::TearDown();
    }

    // The strip is given the initial height before setupWebView runs. The returned reference stays
    // valid as more strips are made, because the vector holds unique_ptrs whose objects never
    // move.
    KolvaScriptedTitle& make(Role role)
    {
        auto strip = std::make_unique<KolvaScriptedTitle>(app.get(), role, window.get());
        strip->setGeometry(0, 0, 800, KolvaTitleEditView::kInitialHeight);
        strip->setupWebView();
        strips.push_back(std::move(strip));
        return *strips.back();
    }
    // Plays the page's "ready" and throws away the start-up posts, so the test begins with an
    // empty record and a strip that sends changes at once.
    KolvaScriptedTitle& ready(Role role)
    {
        KolvaScriptedTitle& strip = make(role);
        strip.page("ready");
        strip.take();
        return strip;
    }
    GUID idOf(uint32_t node) { return outline().getNode(node).m_data.m_nodeId; }

    std::unique_ptr<KolvaRecordingWindow> window;
    std::vector<std::unique_ptr<KolvaScriptedTitle>> strips;
};

} // namespace

TEST_F(KolvaTitleEditViewTest, TheReadySequencePostsSurfaceThemeFontNodeAndDictionaries)
{
    const KolvaTestWork work = addWork();
    // The trailing tab is a control character. The strip keeps the title without it, which the
    // check on title() below shows.
    const uint32_t node = add(work.manuscriptsRoot, K::Manuscript, "第一話\t");
    commit();
    // The dictionary text saved here is the text that later appears verbatim in the
    // set-dictionaries-json post.
    session().saveDocument(idOf(work.dictionary), "漢字,memo,かんじ", 10);

    KolvaScriptedTitle& strip = make(Role::Side);
    // The family is set with its quotes, and it reaches the editor:settings message unchanged.
    strip.m_fontFamily = "'Noto Serif CJK JP'";
    // Before the page is ready the strip only keeps what it is given.
    strip.openNode(idOf(node), "第一話\t", true);
    strip.setDictionaryNodeIndex(node);
    strip.applyTheme();
    EXPECT_TRUE(strip.take().empty());
    EXPECT_EQ(strip.title(), "第一話");

    // "ready" flushes what was stored in a fixed order: surface role, theme, font settings, the
    // open node, then dictionaries.
    strip.page("ready");
    const std::vector<std::string> posted = strip.take();
    ASSERT_EQ(posted.size(), 5u);
    EXPECT_EQ(posted[0], s_json(R"({"type":"title:surface","surfaceRole":"side"})"));
    EXPECT_EQ(posted[1], s_json(R"({"type":"ui:theme","themeKind":"light"})"));
    EXPECT_EQ(posted[2], s_json(R"({"type":"editor:settings","fontFamily":"'Noto Serif CJK JP'"})"));
    EXPECT_EQ(posted[3], nlohmann::json({{"type", "title:open"},
                                         {"nodeId", s_guidToString(idOf(node))},
                                         {"title", "第一話"},
                                         {"editable", true}})
                             .dump());
    // The dictionaries message is a plain prefix followed by JSON. It is compared as a literal
    // string rather than through s_json, so its key order and the fixed source label are checked
    // too.
    EXPECT_EQ(posted[4], R"(set-dictionaries-json:{"dictionaries":[{"source":"作品辞書","text":"漢字,memo,かんじ"}]})");
    EXPECT_TRUE(strip.pageReady());
    EXPECT_TRUE(dialogs.texts().empty());

    // Once ready, every change reaches the page at once; clear sends an empty read-only strip.
    strip.clear();
    // clear also forgets the dictionary node, so a later theme change does not resend
    // dictionaries.
    EXPECT_EQ(strip.take(), std::vector<std::string>{s_json(R"({"type":"title:open","nodeId":"","title":"","editable":false})")});
    EXPECT_EQ(strip.dictionaryNodeIndex(), kNoNodeIndex);
    strip.applyTheme();
    // Once the page is ready, a theme change posts the theme and then the surface role, the
    // reverse of their order in the ready sequence.
    EXPECT_EQ(strip.take(), (std::vector<std::string>{s_json(R"({"type":"ui:theme","themeKind":"light"})"),
                                                      s_json(R"({"type":"title:surface","surfaceRole":"side"})")}));
    // After clear an edit with an empty node id still belongs to the (empty) strip.
    strip.pageJson(nlohmann::json{{"type", "title:changed"}, {"nodeId", ""}, {"title", "x"}});
    EXPECT_EQ(strip.title(), "x");
}

TEST_F(KolvaTitleEditViewTest, DictionariesOfALinkAreThoseOfItsFinalTargetAndEmptyOnesAreLeftOut)
{
    const KolvaTestWork first = addWork();
    const KolvaTestWork second = addWork();
    const uint32_t target = add(first.manuscriptsRoot, K::Manuscript, "元");
    const uint32_t middle = add(second.manuscriptsRoot, K::Manuscript, "中継");
    const uint32_t link = add(second.manuscriptsRoot, K::Manuscript, "リンク");
    // The chain runs link → middle → target. Only the target sits in the first work, so the
    // dictionary comes from the end of the chain, not from the work that holds the link.
    s_linkTestNode(outline(), middle, target);
    s_linkTestNode(outline(), link, middle);
    commit();
    session().saveDocument(idOf(first.dictionary), "一作目の語", 5);
    session().saveDocument(idOf(second.dictionary), "二作目の語", 5);

    KolvaScriptedTitle& strip = ready(Role::Main);
    strip.sendDictionaries(link);
    strip.sendDictionaries(second.manuscriptsRoot);
    // No node means no post at all, so three calls leave exactly two messages.
    strip.sendDictionaries(kNoNodeIndex);
    EXPECT_EQ(strip.take(), (std::vector<std::string>{
                                R"(set-dictionaries-json:{"dictionaries":[{"source":"作品辞書","text":"一作目の語"}]})",
                                R"(set-dictionaries-json:{"dictionaries":[{"source":"作品辞書","text":"二作目の語"}]})"}));
    // Outside any work with an empty shared dictionary the list is empty.
    strip.sendDictionaries(genericRoot());
    EXPECT_EQ(strip.take(), std::vector<std::string>{R"(set-dictionaries-json:{"dictionaries":[]})"});
}

TEST_F(KolvaTitleEditViewTest, EditsOfAnotherNodeAreDroppedAndControlCharactersNeverReachTheTitle)
{
    const uint32_t node = add(genericRoot(), K::Note, "メモ");
    commit();
    KolvaScriptedTitle& strip = ready(Role::Main);
    // The literal is split after \x7f because a hex escape consumes every hex digit that follows.
    // Without the split, "\x7fd" would be read as a single escape. Tab, newline, DEL and CR are
    // all dropped, which leaves "abcde".
    strip.openNode(idOf(node), "a\tb\nc\x7f" "d\re", true);
    EXPECT_EQ(strip.title(), "abcde");
    const std::string id = s_guidToString(idOf(node));
    // The upper-case copy of the id shows that node ids are matched as exact strings: an edit
    // naming the same node in other letters is dropped.
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Each case gives the expected title after its message and the running total of title-changed
    // calls. The counts accumulate across the cases.
    const struct {
        nlohmann::json message;
        std::string title;
        int changed;
    } cases[] = {
        {{{"type", "title:changed"}, {"nodeId", id}, {"title", "新\t題\n名\x7f"}}, "新題名", 1},
        // Another node, the same node in other letters, an edit without a text: nothing.
        {{{"type", "title:changed"}, {"nodeId", "00000000-0000-0000-0000-000000000000"}, {"title", "他"}}, "新題名", 1},
        {{{"type", "title:changed"}, {"nodeId", upper}, {"title", "大文字"}}, "新題名", 1},
        {{{"type", "title:changed"}, {"nodeId", id}, {"title", 5}}, "新題名", 1},
        {{{"type", "title:changed"}, {"nodeId", id}}, "新題名", 1},
        // Spaces only are a title like any other.
        {{{"type", "title:changed"}, {"nodeId", id}, {"title", "  "}}, "  ", 2},
        {{{"type", "title:changed"}, {"nodeId", id}, {"title", ""}}, "", 3},
    };
    for (const auto& c : cases) {
        strip.pageJson(c.message);
        EXPECT_EQ(strip.title(), c.title) << c.message.dump();
        EXPECT_EQ(strip.changed, c.changed) << c.message.dump();
    }
    EXPECT_TRUE(dialogs.texts().empty());

    // A node id that is not a string is a broken message: shown (once the message is handled),
    // nothing changed.
    strip.pageJson(nlohmann::json{{"type", "title:changed"}, {"nodeId", 1}, {"title", "x"}});
    ASSERT_TRUE(s_boxesShown());
    strip.page(std::string("{not json"));
    ASSERT_TRUE(s_boxesShown());
    // One box comes from the non-string node id and one from the unparsable text. Neither changes
    // the empty title left by the last table case.
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].text, "invalid launcher message.");
    EXPECT_EQ(dialogs.shown[0].caption, KolvaApp::appTitle());
    EXPECT_EQ(strip.title(), "");
    // Submit and cancel call their handlers; unknown types and plain strings do nothing.
    strip.pageJson(nlohmann::json{{"type", "title:submit"}, {"nodeId", "whatever"}});
    strip.pageJson(nlohmann::json{{"type", "title:cancel"}});
    strip.pageJson(nlohmann::json{{"type", "title:unknown"}});
    // A message keyed "kind" instead of "type", and the "web-error:" plain string, neither call a
    // handler nor add a box, so the count stays at 2.
    strip.pageJson(nlohmann::json{{"kind", "title:submit"}});
    strip.page(std::string("web-error:boom\n"));
    EXPECT_EQ(strip.submits, 1);
    EXPECT_EQ(strip.cancels, 1);
    ASSERT_TRUE(s_boxesShown());
    EXPECT_EQ(dialogs.shown.size(), 2u);
}

TEST_F(KolvaTitleEditViewTest, HeightReportsAreClampedByRoleAndOnlyChangesCallTheOwner)
{
    // The two roles clamp differently: Address to 30–96 and Main to 42–320. For example, Address
    // turns 10 into 30 and 200 into 96, while Main turns 500 into 320 and -5 into 42.
    KolvaScriptedTitle& address = ready(Role::Address);
    KolvaScriptedTitle& main = ready(Role::Main);
    // calls is the running total of height-changed calls for that strip. It rises only when the
    // stored height actually changes.
    const struct {
        KolvaScriptedTitle* strip;
        nlohmann::json height;
        int stored;
        int calls;
    } cases[] = {
        {&address, 10, 30, 1},
        {&address, 30, 30, 1},   // unchanged: nothing called
        {&address, 200, 96, 2},
        {&main, 500, 320, 1},
        {&main, 42.5, 320, 1},   // not an integer: ignored
        {&main, "60", 320, 1},
        {&main, 60, 60, 2},
        {&main, 60, 60, 2},
        {&main, -5, 42, 3},
        {&main, uint64_t{18446744073709551615u}, 320, 4}, // huge, never negative
    };
    for (const auto& c : cases) {
        c.strip->pageJson(nlohmann::json{{"type", "title:height"}, {"height", c.height}});
        EXPECT_EQ(c.strip->titleHeight(), c.stored) << c.height.dump();
        EXPECT_EQ(c.strip->heights, c.calls) << c.height.dump();
    }
    // A height report with no height is ignored, and the count stays at 4.
    main.pageJson(nlohmann::json{{"type", "title:height"}});
    EXPECT_EQ(main.heights, 4);
}

TEST_F(KolvaTitleEditViewTest, ContextMenuTakesLogicalPointsSkipsUnlabelledCommandsAndPostsTheChoice)
{
    // Of these six entries only cut, copy and selectAll survive. Bold has no label, the labelled
    // entry has no command, and a bare string is not an object. Cut keeps its enabled:false, and
    // copy, which has no flag, is enabled.
    const nlohmann::json items = nlohmann::json::array({
        {{"command", "cut"}, {"enabled", false}},
        {{"command", "copy"}},
        {{"command", "bold"}},
        {{"label", "no command"}},
        "paste",
        {{"command", "selectAll"}, {"enabled", true}},
    });
    using Plan = std::optional<KolvaTitleEditView::ContextMenuPlan>;
    // The ratio of 1.5 is accepted but not applied: the point stays at (10, 20).
    const Plan plan = KolvaTitleEditView::s_contextMenuPlan({{"x", 10}, {"y", 20}, {"devicePixelRatio", 1.5}, {"items", items}});
    ASSERT_TRUE(plan);
    // Page points are logical pixels already: the ratio is checked but not multiplied in.
    EXPECT_EQ(plan->clientPoint, QPoint(10, 20));
    ASSERT_EQ(plan->items.size(), 3u);
    EXPECT_EQ(plan->items[0].label, QStringLiteral("切り取り"));
    EXPECT_FALSE(plan->items[0].enabled);
    EXPECT_EQ(plan->items[1].label, QStringLiteral("コピー"));
    EXPECT_TRUE(plan->items[1].enabled);
    EXPECT_EQ(plan->items[2].command, "selectAll");

    // Refused requests: a ratio of 0 or below, a non-numeric x, a missing y, items that are not an
    // array, an x far outside the int range, a list in which no item survives (command names are
    // case-sensitive, so "Cut" is dropped), and a request that is not an object.
    const nlohmann::json refused[] = {
        {{"x", 10}, {"y", 20}, {"devicePixelRatio", 0}, {"items", items}},
        {{"x", 10}, {"y", 20}, {"devicePixelRatio", -1}, {"items", items}},
        {{"x", "10"}, {"y", 20}, {"items", items}},
        {{"x", 10}, {"items", items}},
        {{"x", 10}, {"y", 20}, {"items", "cut"}},
        {{"x", 1e300}, {"y", 20}, {"items", items}},
        {{"x", 10}, {"y", 20}, {"items", nlohmann::json::array({{{"command", "bold"}}, {{"command", "Cut"}}})}},
        nlohmann::json::array(),
    };
    for (const nlohmann::json& request : refused)
        EXPECT_FALSE(KolvaTitleEditView::s_contextMenuPlan(request)) << request.dump();
    // A missing ratio, or one that is not a number, counts as 1.
    EXPECT_TRUE(KolvaTitleEditView::s_contextMenuPlan({{"x", 1.4}, {"y", 2.6}, {"items", items}}));
    EXPECT_TRUE(KolvaTitleEditView::s_contextMenuPlan({{"x", 1}, {"y", 2}, {"devicePixelRatio", "2"}, {"items", items}}));
    // Fractional points are rounded to the nearest integer: 1.4 becomes 1 and 2.6 becomes 3.
    EXPECT_EQ(KolvaTitleEditView::s_contextMenuPlan({{"x", 1.4}, {"y", 2.6}, {"items", items}})->clientPoint, QPoint(1, 3));

    KolvaScriptedTitle& strip = ready(Role::Address);
    std::vector<QPoint> shownAt;
    int answer = 2;
    // The runner replaces the real menu and records the global point. Its return value picks an
    // item counted from 1: the answer 2 picks "copy", the second of the three shown, and 0 picks
    // nothing.
    strip.setMenuRunnerForTesting([&](const std::vector<KolvaTitleEditView::ContextMenuItem>& shown, const QPoint& at) {
        shownAt.push_back(at);
        EXPECT_EQ(shown.size(), 3u);
        return answer;
    });
    nlohmann::json request = {{"type", "title:context-menu"}, {"x", 10}, {"y", 20}, {"devicePixelRatio", 2}, {"items", items}};
    // The menu runs a loop of its own: it opens once the page's message has been handled.
    strip.pageJson(request);
    EXPECT_TRUE(shownAt.empty());
    // The menu is opened from a posted event, so it runs only once the queued events are
    // delivered.
    ASSERT_TRUE(s_postedEventsDelivered());
    ASSERT_EQ(shownAt.size(), 1u);
    // The point is mapped to global coordinates without the ratio of 2, since page points are
    // already logical.
    EXPECT_EQ(shownAt[0], strip.mapToGlobal(QPoint(10, 20)));
    EXPECT_EQ(strip.take(), std::vector<std::string>{s_json(R"({"type":"title:context-command","command":"copy"})")});
    // Nothing chosen: nothing posted. A ratio of 0: no menu at all.
    answer = 0;
    strip.pageJson(request);
    request["devicePixelRatio"] = 0;
    // A ratio of 0 refuses the request before any menu opens, so the runner is called only once
    // more, for the answer-0 request.
    strip.pageJson(request);
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(shownAt.size(), 2u);
    EXPECT_TRUE(strip.take().empty());
}

TEST_F(KolvaTitleEditViewTest, PageRequestsReachPaneClipboardAndSearch)
{
    KolvaScriptedTitle& strip = ready(Role::Main);
    // Plain strings ask for pane moves. They reach the window as its messages, with the strip's
    // handle as wParam, and arrive later, hence the wait.
    strip.page(std::string("move-next"));
    strip.page(std::string("move-prev"));
    ASSERT_TRUE(s_waitFor([&] { return window->received.size() == 2; }));
    EXPECT_EQ(window->received[0].message, WM_KOLVA_FOCUS_NEXT_PANE);
    EXPECT_EQ(window->received[0].wParam, strip.handle());
    EXPECT_EQ(window->received[1].message, WM_KOLVA_FOCUS_PREV_PANE);

    QGuiApplication::clipboard()->setText(QStringLiteral("貼る\n文字"));
    // The clipboard text goes back to the page in title:paste with its newline kept. An empty
    // clipboard still gets a reply, with empty text.
    strip.pageJson(nlohmann::json{{"type", "title:paste-text"}});
    QGuiApplication::clipboard()->clear();
    strip.pageJson(nlohmann::json{{"type", "title:paste-text"}});
    EXPECT_EQ(strip.take(), (std::vector<std::string>{nlohmann::json{{"type", "title:paste"}, {"text", "貼る\n文字"}}.dump(),
                                                      s_json(R"({"type":"title:paste","text":""})")}));
}

TEST_F(KolvaTitleEditViewTest, FocusMovingIntoTheStripsOwnWidgetsIsNotLeaving)
{
    // The real page, so that the browser has its input widget.
    std::unique_ptr<KolvaTitleEditView> strip = KolvaTitleEditView::createInstance(app.get(), Role::Main, window.get());
    strip->setGeometry(0, 0, 800, KolvaTitleEditView::kInitialHeight);
    int lostFocus = 0;
    strip->setLostFocusHandler([&] { ++lostFocus; });
    QWidget other(window.get());
    other.setFocusPolicy(Qt::StrongFocus);
    other.setGeometry(0, 100, 100, 30);
    other.show();
    window->activateWindow();
    // Focus tests need the window active and the real page loaded, since the browser's input
    // widget exists only then.
    ASSERT_TRUE(s_waitFor([&] { return window->isActiveWindow() && strip->pageReady(); }));
    // Focus counts as inside when the focus widget lies in the strip's widget tree, such as the
    // browser's input widget.
    auto inside = [&] {
        QWidget* now = QApplication::focusWidget();
        return now && strip->isAncestorOf(now);
    };

    // Into the strip: the strip hands the focus on to its browser's input widget.
    strip->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(s_waitFor(inside));
    EXPECT_TRUE(strip->containsFocus());
    // Back to the strip itself and on to the browser again: still inside.
    strip->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(s_waitFor(inside));
    // The focus events of the moves, and what they posted, have been delivered.
    ASSERT_TRUE(s_postedEventsDelivered());
    // Moves between the strip and its own browser never call the lost-focus handler, even after
    // every queued event is delivered.
    EXPECT_EQ(lostFocus, 0);

    // Out of the strip: the owner hears of it.
    other.setFocus(Qt::TabFocusReason);
    // Leaving for a sibling widget reaches the owner asynchronously, so the test waits for the
    // counter rather than checking it at once.
    ASSERT_TRUE(s_waitFor([&] { return lostFocus > 0; }));
    EXPECT_EQ(QApplication::focusWidget(), &other);
    EXPECT_FALSE(strip->containsFocus());
}
