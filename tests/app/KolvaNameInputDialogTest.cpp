// The name-input dialog, driven by real key presses while it runs modally.
#include "KolvaNameInputDialog.h"
#include "KolvaWebTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Types text as key presses that carry it (QTest's own typing knows ASCII only).
void s_typeText(QWidget* widget, const QString& text)
{
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &release);
    }
}

// Types into the open dialog once it is up, then presses the key that ends it.
void s_whenOpen(const KolvaNameInputContext& context, std::function<void(QDialog*)> act)
{
    QTimer::singleShot(0, [&context, act] {
        QTimer* poll = new QTimer;
        auto attempts = std::make_shared<int>(0);
        QObject::connect(poll, &QTimer::timeout, [&context, act, poll, attempts] {
            // A dialog that never came up, or a failed step that left it open, must not
            // hang the test run.
            if (++*attempts > 1000 && context.dialog) {
                poll->stop();
                poll->deleteLater();
                context.dialog->reject();
                return;
            }
            if (!context.dialog || !context.dialog->isVisible())
                return;
            poll->stop();
            poll->deleteLater();
            act(context.dialog);
        });
        poll->start(10);
    });
}

TEST(KolvaNameInputDialogTest, ReturnGivesOkAndTheTypedText)
{
    s_testApplication();
    KolvaNameInputContext context;
    context.text = "前の名前";
    s_whenOpen(context, [](QDialog* dialog) {
        QWidget* field = dialog->focusWidget();
        ASSERT_NE(qobject_cast<QLineEdit*>(field), nullptr) << "the field has the focus";
        s_typeText(field, QStringLiteral("改稿前 backup"));
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_EQ(KolvaNameInputDialog::s_run(nullptr, context), KolvaNameInputDialog::kOk);
    EXPECT_EQ(context.text, "改稿前 backup");
    EXPECT_EQ(context.dialog, nullptr);
}

TEST(KolvaNameInputDialogTest, ReturnOnAnEmptyFieldGivesOkAndEmptyText)
{
    s_testApplication();
    KolvaNameInputContext context;
    context.text = "前の名前";
    s_whenOpen(context, [](QDialog* dialog) { QTest::keyClick(dialog->focusWidget(), Qt::Key_Return); });
    EXPECT_EQ(KolvaNameInputDialog::s_run(nullptr, context), KolvaNameInputDialog::kOk);
    EXPECT_EQ(context.text, "");
}

TEST(KolvaNameInputDialogTest, EscapeGivesCancelAndKeepsTheOldText)
{
    s_testApplication();
    KolvaNameInputContext context;
    context.text = "前の名前";
    s_whenOpen(context, [](QDialog* dialog) {
        s_typeText(dialog->focusWidget(), QStringLiteral("捨てる"));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(KolvaNameInputDialog::s_run(nullptr, context), KolvaNameInputDialog::kCancel);
    EXPECT_EQ(context.text, "前の名前");
}

} // namespace
