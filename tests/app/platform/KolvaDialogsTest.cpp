// Boxes told after the event that found their failure: never inside a focus change, a paint, an
// event filter or a nested loop the event started, one box for what one event found, and a text
// already on screen or waiting not shown again.
#include "platform/KolvaDialogs.h"

#include "app/KolvaAppTestSupport.h"
#include "app/KolvaWebTestSupport.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Which handler is running now; each box records it as it opens.
std::string g_inside;

class KolvaScopedInside {
public:
    explicit KolvaScopedInside(const char* where) : m_before(g_inside) { g_inside = where; }
    ~KolvaScopedInside() { g_inside = m_before; }

private:
    std::string m_before;
};

// A line edit whose focus loss and paint find a failure, as the title strip's did.
class KolvaFailingEdit : public QLineEdit {
public:
    std::string failure;

protected:
    void focusOutEvent(QFocusEvent* event) override
    {
        KolvaScopedInside inside("focus out");
        QLineEdit::focusOutEvent(event);
        if (!failure.empty())
            s_tellAfterEvent(this, failure, "Sorvandel", KolvaMessageBoxStyle::Error);
    }
    void paintEvent(QPaintEvent* event) override
    {
        KolvaScopedInside inside("paint");
        QLineEdit::paintEvent(event);
        if (!failure.empty())
            s_tellAfterEvent(this, failure, "Sorvandel", KolvaMessageBoxStyle::Error);
    }
};

// An event filter that finds a failure in a key press it watches.
class KolvaFailingFilter : public QObject {
public:
    std::string failure;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && !failure.empty()) {
            KolvaScopedInside inside("event filter");
            s_tellAfterEvent(nullptr, failure, "Sorvandel", KolvaMessageBoxStyle::Error);
        }
        return QObject::eventFilter(watched, event);
    }
};

class KolvaTellingDialogs : public KolvaRecordingDialogs {
public:
    KolvaMessageBoxAnswer messageBox(QWidget* owner, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        openedInside.push_back(g_inside);
        return KolvaRecordingDialogs::messageBox(owner, text, caption, style);
    }
    std::vector<std::string> openedInside;
};

class KolvaDialogsTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        first = new KolvaFailingEdit;
        second = new QLineEdit;
        layout->addWidget(first);
        layout->addWidget(second);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(s_waitFor([&] { return window->isActiveWindow(); }));
    }
    void TearDown() override
    {
        window.reset();
        KolvaAppTest::TearDown();
    }

    KolvaTellingDialogs dialogs;
    std::unique_ptr<QWidget> window;
    KolvaFailingEdit* first = nullptr;
    QLineEdit* second = nullptr;
};

} // namespace

TEST_F(KolvaDialogsTest, AFailureFoundInsideAnEventIsToldOnceTheEventIsOver)
{
    const std::string failure = "「旧題」の名前を「新題」に変更できませんでした。";
    struct Case {
        const char* where;
        std::function<void()> deliver;
    };
    KolvaFailingFilter filter;
    filter.failure = failure;
    const std::vector<Case> cases = {
        {"focus out",
         [&] {
             first->setFocus(Qt::OtherFocusReason);
             second->setFocus(Qt::MouseFocusReason);
         }},
        {"paint", [&] { first->repaint(); }},
        {"event filter",
         [&] {
             second->installEventFilter(&filter);
             QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
             QCoreApplication::sendEvent(second, &key);
             second->removeEventFilter(&filter);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        dialogs.shown.clear();
        dialogs.openedInside.clear();
        first->failure = failure;
        c.deliver();
        first->failure.clear();
        EXPECT_TRUE(dialogs.shown.empty()) << "the box opened inside the event";
        ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); })) << "the failure was never told";
        ASSERT_TRUE(s_postedEventsDelivered());
        ASSERT_EQ(dialogs.texts(), std::vector<std::string>{failure});
        EXPECT_EQ(dialogs.openedInside.front(), "");
        EXPECT_FALSE(s_tellingPending());
    }
}

TEST_F(KolvaDialogsTest, WhatOneEventFindsIsOneBoxAndATextOnScreenOrWaitingIsNotToldAgain)
{
    // One event finds three failures, one of them twice: one box tells the three, gravest style.
    QTimer::singleShot(0, [] {
        KolvaScopedInside inside("timer");
        s_tellAfterEvent(nullptr, "A", "Sorvandel", KolvaMessageBoxStyle::Information);
        EXPECT_TRUE(s_tellAfterEvent(nullptr, "B", "Sorvandel", KolvaMessageBoxStyle::Error));
        EXPECT_FALSE(s_tellAfterEvent(nullptr, "A", "Sorvandel", KolvaMessageBoxStyle::Information));
        s_tellAfterEvent(nullptr, "C", "Sorvandel", KolvaMessageBoxStyle::Warning);
    });
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.shown.empty(); }));
    ASSERT_TRUE(s_postedEventsDelivered());
    ASSERT_EQ(dialogs.texts(), std::vector<std::string>{"A\n\nB\n\nC"});
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(dialogs.openedInside[0], "");

    // While a box is on screen, its text is not asked for again; other texts wait for it to close
    // and come in a box of their own, never over it.
    dialogs.shown.clear();
    int onScreen = 0;
    int mostOnScreen = 0;
    bool sameAgain = true;
    dialogs.onMessageBox = [&] {
        ++onScreen;
        mostOnScreen = std::max(mostOnScreen, onScreen);
        if (dialogs.shown.size() == 1) {
            sameAgain = s_tellAfterEvent(nullptr, "保存できませんでした。", "Sorvandel", KolvaMessageBoxStyle::Error);
            s_tellAfterEvent(nullptr, "別の失敗", "Sorvandel", KolvaMessageBoxStyle::Error);
            // A notice asked for directly (a job's result delivered in the box's loop) waits too.
            EXPECT_EQ(s_dialogs().messageBox(nullptr, "直接の通知", "Sorvandel", KolvaMessageBoxStyle::Information),
                      KolvaMessageBoxAnswer::Ok);
            // The box's own loop delivers what was posted meanwhile: nothing opens over it.
            EXPECT_TRUE(s_postedEventsDelivered());
            EXPECT_EQ(dialogs.shown.size(), 1u);
        }
        --onScreen;
    };
    s_tellAfterEvent(nullptr, "保存できませんでした。", "Sorvandel", KolvaMessageBoxStyle::Error);
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() == 2; }));
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_FALSE(sameAgain);
    EXPECT_EQ(dialogs.texts(), (std::vector<std::string>{"保存できませんでした。", "別の失敗\n\n直接の通知"}));
    EXPECT_EQ(dialogs.shown[1].style, KolvaMessageBoxStyle::Error);
    EXPECT_EQ(mostOnScreen, 1);
    dialogs.onMessageBox = nullptr;

    // Closed, the same failure found by a later action is told again.
    s_tellAfterEvent(nullptr, "保存できませんでした。", "Sorvandel", KolvaMessageBoxStyle::Error);
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() == 3; }));
}

TEST_F(KolvaDialogsTest, ABoxWaitsForAMenuAndForANestedLoopTheEventStartedAndGoesWithItsWindow)
{
    // A menu open (its own loop in a real run): the box waits until it has closed.
    QMenu menu;
    menu.addAction("項目");
    menu.popup(window->mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(s_waitFor([&] { return menu.isVisible(); }));
    s_tellAfterEvent(window.get(), "メニューの後", "Sorvandel", KolvaMessageBoxStyle::Error);
    ASSERT_TRUE(s_uiTimersPassed(200, 2));
    EXPECT_TRUE(dialogs.shown.empty()) << "the box opened over the menu";
    menu.close();
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() == 1; }));

    // An event of the program's loop that runs a loop of its own after finding the failure: the
    // box opens once that inner loop has ended and the event has returned.
    QEventLoop programLoop;
    bool innerLoopDone = false;
    QTimer::singleShot(0, &programLoop, [&] {
        KolvaScopedInside inside("timer with a loop");
        s_tellAfterEvent(window.get(), "入れ子の後", "Sorvandel", KolvaMessageBoxStyle::Error);
        QEventLoop inner;
        QTimer::singleShot(0, &inner, [&] {
            EXPECT_TRUE(s_uiTimersPassed(200, 2));
            EXPECT_EQ(dialogs.shown.size(), 1u) << "the box opened inside the nested loop";
            inner.quit();
        });
        inner.exec();
        innerLoopDone = true;
    });
    dialogs.onMessageBox = [&] { programLoop.quit(); };
    {
        KolvaLoopGuard guard;
        EXPECT_EQ(programLoop.exec(), 0) << "the box never came";
    }
    dialogs.onMessageBox = nullptr;
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_TRUE(innerLoopDone);
    EXPECT_EQ(dialogs.openedInside.back(), "");

    // A box whose window went before it could open is dropped; so is one waiting when the
    // dialogs are replaced.
    auto owner = std::make_unique<QWidget>();
    s_tellAfterEvent(owner.get(), "窓とともに", "Sorvandel", KolvaMessageBoxStyle::Error);
    owner.reset();
    ASSERT_TRUE(s_postedEventsDelivered());
    s_tellAfterEvent(nullptr, "差し替えとともに", "Sorvandel", KolvaMessageBoxStyle::Error);
    {
        KolvaRecordingDialogs other;
        EXPECT_FALSE(s_tellingPending());
        ASSERT_TRUE(s_postedEventsDelivered());
        EXPECT_TRUE(other.shown.empty());
    }
    s_setDialogs(&dialogs);
    ASSERT_TRUE(s_postedEventsDelivered());
    EXPECT_EQ(dialogs.shown.size(), 2u);
}
