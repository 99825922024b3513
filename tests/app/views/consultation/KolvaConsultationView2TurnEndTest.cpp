// The end of a turn on the real consultation page behind the real view, with the real LM
// Studio provider talking to the scripted LM Studio server: a reply that arrives whole is
// shown once, also when the provider has logged the prompt and the reply before the UI
// thread handles the refresh of the prompt (a fast local model, a busy UI thread).
#include "views/consultation/KolvaConsultationView2.h"

#include "agent/lmstudio/KolvaLmStudioFakeServer.h"
#include "app/views/consultation/KolvaConsultationViewTestSupport.h"

#include "agent/history/KolvaAgent2HistoryStore.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

using K = KolvaNodeKind::Value;
using kolva_test::LmFakeReply;
using kolva_test::LmFakeRequest;
using kolva_test::LmStudioFakeServer;
using nlohmann::json;

namespace {

bool s_endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class KolvaConsultationView2TurnEndTest : public KolvaConsultationViewTest {
protected:
    void SetUp() override
    {
        KolvaConsultationViewTest::SetUp();
        if (HasFatalFailure())
            return;
        appendWork();
        server.setHandler([](const LmFakeRequest& request, const LmStudioFakeServer::Peer&) {
            if (request.method == "GET" && s_endsWith(request.target, "/api/v1/models"))
                return LmFakeReply{200, R"({"models":[{"type":"llm","key":"local-model"}]})", ""};
            if (request.method == "POST" && s_endsWith(request.target, "/api/v1/chat"))
                return LmFakeReply{200, json{{"output", json::array({{{"type", "message"}, {"content", kReply}}})}}.dump(), ""};
            return LmFakeReply{404, "no route", ""};
        });
    }
    void TearDown() override
    {
        view.reset();
        server.stop();
        KolvaConsultationViewTest::TearDown();
    }

    // The view on the real page with LM Studio selected and connected.
    void openView()
    {
        showView("consultation-turn-end-test");
        view->m_lmStudioBaseUrl = server.baseUrl();
        connectOnPage(
            json{{"type", "consultation:options-changed"}, {"provider", "lmstudio"}, {"mode", "free"}, {"scope", "current"}});
    }
    size_t logLength()
    {
        return view->historyStore()->readThreadLogLocked(view->currentConversationId()).messages.size();
    }
    // Lets the view handle every window message it was posted, then waits until the page
    // has handled every message the view posted meanwhile (the page takes them in order).
    void settle(const std::string& theme)
    {
        QCoreApplication::sendPostedEvents();
        ASSERT_TRUE(view->_postWebJsonMessage({{"type", "ui:theme"}, {"themeKind", theme}}));
        ASSERT_TRUE(waitForText(view.get(), "document.documentElement.getAttribute('data-ui-theme')", theme));
    }
    int repliesShown()
    {
        return std::stoi(page("String([...document.querySelectorAll('#messages .message.assistant .message-body')]"
                              ".filter((b) => b.textContent.trim() === " + json(kReply).dump() + ").length)"));
    }

    static constexpr const char* kReply = "冒頭の描写が印象的です。";
    LmStudioFakeServer server;
};

} // namespace

TEST_F(KolvaConsultationView2TurnEndTest, AReplyLoggedBeforeTheFirstRefreshIsShownOnce)
{
    ASSERT_NO_FATAL_FAILURE(openView());
    // The page's send, handled here as the view handles it; the UI thread then stays busy
    // until the provider has logged both the prompt and the reply, so both of their
    // refreshes are handled after the reply is in the log.
    view->onWebMessageReceived(json{{"type", "consultation:send"}, {"prompt", "感想をください"}, {"provider", "lmstudio"},
                                    {"mode", "free"}, {"scope", "current"}, {"model", ""}, {"reasoningEffort", ""}}
                                   .dump());
    ASSERT_FALSE(view->currentConversationId().isNull());
    const auto deadline = std::chrono::steady_clock::now() + kTestWaitLimit;
    while (logLength() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(logLength(), 2u);
    // The provider's last report may follow its log line by a moment, from its own thread.
    ASSERT_TRUE(s_waitFor([&] {
        return repliesShown() >= 1 && page("String(document.getElementById('send').disabled)") == "false";
    })) << "the reply was not shown, or the turn did not end";
    ASSERT_NO_FATAL_FAILURE(settle("dark"));

    EXPECT_EQ(repliesShown(), 1) << page("[...document.querySelectorAll('#messages .message-body')]"
                                         ".map((e) => e.textContent.trim()).join(' | ')");
    EXPECT_EQ(page("document.getElementById('status-line').textContent"), "応答を受信しました。 / 相談AIに接続しました。");
    EXPECT_EQ(page("String(document.getElementById('send').disabled)"), "false") << "the turn has ended";

    // A later refresh with nothing new logged (a memo notice's second report) tells the
    // page nothing new either.
    view->onMessageUpdated(view->providerAgent(KolvaAgent2ProviderType::LmStudio));
    ASSERT_NO_FATAL_FAILURE(settle("light"));
    EXPECT_EQ(repliesShown(), 1);

    // The next turn's reply is told as usual.
    view->onWebMessageReceived(json{{"type", "consultation:send"}, {"prompt", "もう一度"}, {"provider", "lmstudio"},
                                    {"mode", "free"}, {"scope", "current"}, {"model", ""}, {"reasoningEffort", ""}}
                                   .dump());
    ASSERT_TRUE(s_waitFor([&] { return logLength() == 4; }));
    // The provider tells the view after it logged the reply, from its own thread: the page
    // shows it once that report is handled.
    ASSERT_TRUE(s_waitFor([&] {
        return repliesShown() >= 2 && page("String(document.getElementById('send').disabled)") == "false";
    })) << "the next turn's reply was not shown, or the turn did not end";
    ASSERT_NO_FATAL_FAILURE(settle("dark"));
    EXPECT_EQ(repliesShown(), 2);
}

TEST_F(KolvaConsultationView2TurnEndTest, LmStudioNotRunningIsToldOnce)
{
    const std::string closed = server.baseUrl();
    server.stop();
    showView("consultation-lm-down-test");
    view->m_lmStudioBaseUrl = closed;
    ASSERT_TRUE(s_waitFor([&] { return view->isPageReady(); }));
    view->setConsultationNode(episode);
    view->onWebMessageReceived(
        json{{"type", "consultation:options-changed"}, {"provider", "lmstudio"}, {"mode", "free"}, {"scope", "current"}}.dump());
    view->ensureAgentReady();
    const std::string told = "String([...document.querySelectorAll('#messages .message-body')]"
                             ".filter((b) => b.textContent.includes('LM Studioが起動していません')).length)";
    ASSERT_TRUE(waitForText(view.get(), told, "1"));
    // Whatever else is still on its way has arrived.
    ASSERT_TRUE(s_waitFor([&] { return !view->setupRunning(); }));
    ASSERT_NO_FATAL_FAILURE(settle("dark"));
    // A second notice the view armed a timer for (a retry within 300 ms) has gone by now.
    ASSERT_TRUE(s_uiTimersPassed(300, 2));
    ASSERT_NO_FATAL_FAILURE(settle("light"));
    EXPECT_EQ(page(told), "1") << page("[...document.querySelectorAll('#messages .message-body')]"
                                       ".map((e) => e.textContent.trim()).join(' | ')");
    EXPECT_NE(page("document.getElementById('status-line').textContent").find("LM Studioが起動していません"),
              std::string::npos);
}
