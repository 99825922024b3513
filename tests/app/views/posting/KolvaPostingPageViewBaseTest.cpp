// Where the posting and contest pages' URLs go: the vault setting picks the browser pane or
// the system browser, and only http and https leave, whatever the vault stored.
#include "app/views/workspace/KolvaWorkspaceTestSupport.h"
#include "views/posting/KolvaKoboView.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace {

class KolvaPostingPageViewBaseTest : public KolvaWorkspaceTest {};

TEST_F(KolvaPostingPageViewBaseTest, OnlyWebAddressesLeave)
{
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://kakuyomu.example/works/1", true}, {"HTTP://example.com/a?b=c", true},
        {"javascript:alert(1)", false},             {"file:///etc/passwd", false},
        {"sorvandel://kobo/index.html", false},     {"data:text/html,<b>x</b>", false},
        {"mailto:a@example.com", false},            {"https://", false},
        {"example.com", false},
    };
    QWidget window;
    auto view = KolvaKoboView::createInstance(app.get(), &window);
    for (const Case& c : cases) {
        dialogs.openedUrls.clear();
        std::string error;
        try {
            view->openUrlExternally(c.url);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error.empty(), c.opens) << c.url;
        EXPECT_EQ(dialogs.openedUrls.size(), c.opens ? 1u : 0u) << c.url;
        if (!c.opens) {
            EXPECT_EQ(error, "URLをブラウザーで開けませんでした。") << c.url;
        }
    }

    // Through the page's message: the error line, and nothing opened.
    dialogs.openedUrls.clear();
    std::vector<std::string> posted;
    QObject::connect(view.get(), &KolvaPostingPageViewBase::webMessagePosted,
                     [&](const QString& text) { posted.push_back(text.toStdString()); });
    view->handler().handleMessage(R"json({"type":"kobo:open-url","url":"javascript:alert(1)"})json");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], R"({"message":"URLをブラウザーで開けませんでした。","type":"kobo:error"})");
    EXPECT_TRUE(dialogs.openedUrls.empty());
}

} // namespace
