// The message loop both side-pane tool views share, through their real pages: what a
// message that cannot be read gets back (the output page waits for an answer, the
// proofreading page for none), and that unknown types and menu requests get nothing.
#include "views/manuscript/KolvaSideToolViewBase.h"

#include "app/views/manuscript/KolvaManuscriptToolTestSupport.h"
#include "views/manuscript/KolvaManuscriptOutputView.h"
#include "views/manuscript/KolvaProofreadingView.h"

namespace {

class KolvaSideToolViewBaseTest : public KolvaManuscriptToolTest {
protected:
    // Sends the texts, then the fence, whose own reply says every text before it was read;
    // returns what the view posted meanwhile, the fence's reply last.
    std::vector<nlohmann::json> postsFor(KolvaSideToolViewBase* view, const std::vector<std::string>& texts,
                                         const std::string& fence)
    {
        std::vector<nlohmann::json> posts;
        const QMetaObject::Connection connection =
            QObject::connect(view, &KolvaWebViewBase::webMessagePosted,
                             [&](const QString& text) { posts.push_back(nlohmann::json::parse(text.toStdString())); });
        for (const std::string& text : texts)
            js(view, "window.chrome.webview.postMessage(" + nlohmann::json(text).dump() + "), 'sent'");
        js(view, "window.chrome.webview.postMessage(" + nlohmann::json(fence).dump() + "), 'sent'");
        EXPECT_TRUE(s_waitFor([&] { return !posts.empty(); }));
        // Every text the page sent before has been handled, and what the handling posted in turn.
        EXPECT_TRUE(s_pageRoundTrip(view->webView()->page()));
        QObject::disconnect(connection);
        return posts;
    }
};

TEST_F(KolvaSideToolViewBaseTest, AMessageThatCannotBeReadIsAnsweredOnlyWhereThePageWaitsForIt)
{
    KolvaManuscriptOutputView* output = side->manuscriptOutputView();
    KolvaProofreadingView* proofreading = side->proofreadingView();
    ASSERT_TRUE(s_waitFor([&] { return output->isPageReady() && proofreading->isPageReady(); }));
    const nlohmann::json outputFailure = {{"type", "manuscript-output:error"},
                                          {"message", "原稿出力UIメッセージを処理できませんでした。"}};

    // Each unreadable message gets the output page's one failure reply; what it ignores gets none.
    for (const std::string unreadable : {"not json", "[1]", R"({"kind":"manuscript-output:run"})", R"({"type":7})"}) {
        SCOPED_TRACE(unreadable);
        const std::vector<nlohmann::json> posts =
            postsFor(output, {R"({"type":"manuscript-output:unknown"})", R"({"type":"menu:request"})",
                              R"({"type":"web-error","message":"x"})"},
                     unreadable);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0], outputFailure);
    }

    // The proofreading page is told nothing of them; a run without a target is its fence.
    const std::vector<nlohmann::json> posts =
        postsFor(proofreading, {"not json", "[1]", R"({"type":7})", R"({"type":"proofreading:unknown"})",
                                R"({"type":"menu:action"})"},
                 R"({"type":"proofreading:run"})");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].value("message", ""), "");
}

} // namespace
