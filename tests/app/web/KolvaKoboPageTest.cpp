// The contest page in the real browser engine behind its real view and a real vault: the
// editor and the list as text only, the page's own checks before a save, the dates a
// timing text stands for, the confirmation that drops every entry of a contest, a field's
// mark through saves of it that overtake each other, and the view's copy of a field as it is
// typed.
#include "app/web/KolvaPostingPageTestSupport.h"
#include "KolvaWindowMessages.h"
#include "views/posting/KolvaKoboView.h"

#include "model/outline/KolvaPostingOverview.h"

#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>

namespace {

class KolvaKoboPageTest : public KolvaPostingPageTest {
protected:
    void SetUp() override
    {
        KolvaPostingPageTest::SetUp();
        view = KolvaKoboView::createInstance(app.get(), window.get());
        view->show();
        watch(view.get());
    }
    void TearDown() override
    {
        view.reset();
        KolvaPostingPageTest::TearDown();
    }
    void show(uint32_t node)
    {
        view->setNodeIndex(node);
        js("window.kolvaKoboState.dashboard = null; ''");
        view->showDashboard();
        ASSERT_TRUE(until("!!window.kolvaKoboState.dashboard"));
    }

    std::unique_ptr<KolvaKoboView> view;
};

TEST_F(KolvaKoboPageTest, VaultTextIsShownAsTextOnly)
{
    outline().rename(kobo, kHostile);
    const uint32_t published = publish(work.revision);
    outline().rename(published, kHostile);
    outline().applyToKobo(kobo, kNoNodeIndex, published);
    KolvaKoboSettings settings;
    settings.requirementText = std::string(kHostile) + "\n二行目";
    session().saveKoboSettings(kobo, settings);

    show(outline().indexOf(KolvaFixedNodeId::KoboRoot));
    EXPECT_EQ(text(".kobo-card h2"), kHostile);
    EXPECT_EQ(text(".kobo-card td"), kHostile);
    EXPECT_NE(text(".kobo-lines").find(kHostile), std::string::npos);
    show(kobo);
    EXPECT_EQ(js("document.querySelector('[name=requirementText]').value"), std::string(kHostile) + "\n二行目");
    EXPECT_EQ(js("String(document.querySelectorAll('#app img').length)"), "0");
    EXPECT_EQ(js("String(window.__xss)"), "undefined");
}

TEST_F(KolvaKoboPageTest, PageChecksStopASaveAndTimingTextsGiveRanges)
{
    show(kobo);
    sent.clear();
    js("document.querySelector('[name=requirementMinCharCount]').value = '500';"
       "{ const i = document.querySelector('[name=requirementMaxCharCount]'); i.value = '100'; i.dispatchEvent(new Event('change', {bubbles: true})); } ''");
    ASSERT_TRUE(until("document.getElementById('message-line').textContent === '募集要項の上限文字数は下限文字数以上にしてください。'"));
    // A save would have gone with the change: what the page sent so far has arrived.
    ASSERT_TRUE(s_pageRoundTrip(view->webView()->page()));
    // Only the view's copy of the marked field may go (the redraw of the error put the
    // unmarked lower limit back as stored): no save.
    for (const auto& m : sent)
        EXPECT_EQ(m.value("type", ""), "kobo:draft") << "nothing is saved when the page's check fails";

    js("{ const i = document.querySelector('[name=requirementMaxCharCount]'); i.value = '9000'; i.dispatchEvent(new Event('change', {bubbles: true})); } ''");
    ASSERT_TRUE(s_waitFor([&] { return !sentRequests().empty(); }));
    EXPECT_EQ(sentRequests().back()["type"], "kobo:save-settings-quiet");
    ASSERT_TRUE(s_waitFor([&] { return session().fetchKoboSettings(outline().getNode(kobo).m_data.m_nodeId).requirementMaxCharCount == 9000; }));

    const std::string range =
        "((t) => { const r = window.kolvaDeriveRange(t); if (!r) return 'none';"
        "const f = (x) => { const d = new Date(Number(BigInt(x) / 10000n) - 11644473600000);"
        "return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes()].join('-'); };"
        "return f(r.start) + '|' + f(r.end); })";
    EXPECT_EQ(js(range + "('2026年4月下旬')"), "2026-4-21-0-0|2026-4-30-23-59");
    EXPECT_EQ(js(range + "('2026年2月')"), "2026-2-1-0-0|2026-2-28-23-59");
    EXPECT_EQ(js(range + "('2026年4月上旬予定')"), "2026-4-1-0-0|2026-4-10-23-59");
    EXPECT_EQ(js(range + "('2026年13月')"), "none");
}

TEST_F(KolvaKoboPageTest, RouteChangeAsksAndThenDropsEveryEntry)
{
    const uint32_t revision3 = add(work.draft, K::Revision, "第3稿");
    add(revision3, K::Setting, "設定");
    add(revision3, K::ManuscriptsRoot, "原稿");
    commit();
    std::vector<uint32_t> published;
    for (const uint32_t revision : {work.revision, revision2, revision3}) {
        published.push_back(publish(revision));
        outline().applyToKobo(kobo, kNoNodeIndex, published.back());
    }
    KolvaKoboEntry awarded;
    awarded.entryStatus = "awarded";
    session().updateKoboEntry(kobo, kNoNodeIndex, published[0], awarded);

    show(kobo);
    sent.clear();
    js("const r = document.querySelector('[name=entryRoute]'); r.value = 'postingSite'; r.dispatchEvent(new Event('change', {bubbles: true})); ''");
    ASSERT_TRUE(until("!!document.querySelector('[role=dialog]')"));
    const std::string dialog = text("[role=dialog]");
    EXPECT_NE(dialog.find("応募条件を「投稿サイト応募 / カクヨミ風」に変更すると、登録済みの応募作品登録 3 件が削除されます。"),
              std::string::npos) << dialog;
    EXPECT_NE(dialog.find("応募中・結果発表済み・受賞の応募作品登録が 1 件あります。"), std::string::npos) << dialog;
    EXPECT_TRUE(sentRequests().empty()) << "nothing before OK";

    js("[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === 'OK').click(); ''");
    ASSERT_TRUE(until("document.getElementById('message-line').textContent === '応募条件を更新し、応募作品登録を解除しました。'"));
    ASSERT_EQ(sentRequests().size(), 1u);
    EXPECT_EQ(sentRequests()[0]["type"], "kobo:save-settings-reset-entries");
    EXPECT_EQ(query("select count(*) from kobo_entries;"), "0");
    EXPECT_EQ(js("String(window.kolvaKoboState.dashboard.kobos[0].entries.length)"), "0");
}

// A, then AB, then A again, each the user's end of an edit and all three sent before the
// first answer: the confirmation of A comes while AB and A are still on their way, so it must
// not clear the mark (the vault is about to hold AB). When the vault refuses the last A, the
// page still shows A, marked, and the next flush sends it again.
TEST_F(KolvaKoboPageTest, AnEarlierConfirmationNeverClearsTheMarkOfALaterText)
{
    show(kobo);
    query("create trigger refuse_back before update on kobos when new.requirementText = 'A' and old.requirementText = 'AB' "
          "begin select raise(abort, 'disk refused'); end;");
    sent.clear();
    js("(() => { const f = document.querySelector('[name=requirementText]');"
       " for (const v of ['A', 'AB', 'A']) { f.value = v; f.dispatchEvent(new Event('input', {bubbles: true}));"
       " f.dispatchEvent(new Event('change', {bubbles: true})); } return 1; })()");
    const auto quietSaves = [&] {
        std::vector<std::string> values;
        for (const auto& m : sent) {
            if (m.value("type", "") == "kobo:save-settings-quiet")
                values.push_back(m.value("requirementText", ""));
        }
        return values;
    };
    ASSERT_TRUE(s_waitFor([&] { return quietSaves().size() == 3; }));
    EXPECT_EQ(quietSaves(), (std::vector<std::string>{"A", "AB", "A"}));
    ASSERT_TRUE(until("document.getElementById('message-line').classList.contains('error')"));
    // What the page sent on the refusal has been handled.
    ASSERT_TRUE(s_pageRoundTrip(view->webView()->page()));
    EXPECT_EQ(query("select requirementText from kobos;"), "AB");
    EXPECT_EQ(js("document.querySelector('[name=requirementText]').value"), "A");
    EXPECT_EQ(js("String(document.querySelector('[name=requirementText]').dataset.edited === '1')"), "true");

    query("drop trigger refuse_back;");
    KolvaRecordingWindow asker(app.get());
    ASSERT_TRUE(view->flushForms(77, asker.handle()));
    ASSERT_TRUE(s_waitFor([&] { return !asker.received.empty(); }));
    const auto* answer = asker.received[0].lParam.payload<KolvaSaveIfDirtyResult>();
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->succeeded) << answer->message;
    EXPECT_EQ(query("select requirementText from kobos;"), "A");
    EXPECT_TRUE(until("!document.querySelector('[name=requirementText]').dataset.edited"));
}

// Each key typed into a field reaches the view's copy: keys one at a time, each waited for
// until the view holds the field's new value. How soon it does is a figure of the posting forms
// benchmark (BM_FieldKeyToViewCopy): a busy machine slows it without fault.
TEST_F(KolvaKoboPageTest, EachKeyInAFieldReachesTheViewsCopy)
{
    show(kobo);
    std::vector<std::string> copies;
    QObject::connect(view.get(), &KolvaWebViewBase::webMessageReceived, [&](const QString& text) {
        if (text.contains("\"kobo:draft\""))
            copies.push_back(text.toStdString());
    });
    window->activateWindow();
    view->webView()->setFocus();
    ASSERT_TRUE(until("(() => { const f = document.querySelector('[name=requirementText]'); f.focus();"
                      " return document.hasFocus() && document.activeElement === f; })()"));
    std::string typed;
    for (char key = 'a'; key <= 'l'; ++key) {
        typed += key;
        const std::string value = "\"requirementText\":" + nlohmann::json(typed).dump();
        const size_t from = copies.size();
        QTest::keyClick(view->webView()->focusProxy(), key);
        ASSERT_TRUE(s_waitFor([&] {
            return std::any_of(copies.begin() + static_cast<std::ptrdiff_t>(from), copies.end(),
                               [&](const std::string& copy) { return copy.find(value) != std::string::npos; });
        })) << typed;
    }
}

} // namespace
