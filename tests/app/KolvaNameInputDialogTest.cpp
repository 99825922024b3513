// The name-input dialog, driven by real key presses while it runs modally.
#include "KolvaNameInputDialog.h"
#include "KolvaWebTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Types into the open dialog once it is up, then presses the key that ends it.
void s_whenOpen(const KolvaNameInputContext& context, std::function<void(QDialog*)> act)
{
    QTimer::singleShot(0, [&context, act] {
        QTimer* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [&context, act, poll] {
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
    s_ensureWebTestApplication();
    KolvaNameInputContext context;
    context.text = "前の名前";
    s_whenOpen(context, [](QDialog* dialog) {
        QWidget* field = dialog->focusWidget();
        ASSERT_NE(qobject_cast<QLineEdit*>(field), nullptr) << "the field has the focus";
        QTest::keyClicks(field, QStringLiteral("改稿前 backup"));
        QTest::keyClick(field, Qt::Key_Return);
    });
    EXPECT_EQ(KolvaNameInputDialog::s_run(nullptr, context), KolvaNameInputDialog::kOk);
    EXPECT_EQ(context.text, "改稿前 backup");
    EXPECT_EQ(context.dialog, nullptr);
}

TEST(KolvaNameInputDialogTest, ReturnOnAnEmptyFieldGivesOkAndEmptyText)
{
    s_ensureWebTestApplication();
    KolvaNameInputContext context;
    context.text = "前の名前";
    s_whenOpen(context, [](QDialog* dialog) { QTest::keyClick(dialog->focusWidget(), Qt::Key_Return); });
    EXPECT_EQ(KolvaNameInputDialog::s_run(nullptr, context), KolvaNameInputDialog::kOk);
    EXPECT_EQ(context.text, "");
}

TEST(KolvaNameInputDialogTest, EscapeGivesCancelAndKeepsTheOldText)
{
    s_ensureWebTestApplication();
    KolvaNameInputContext context;
    context.text = "前の名前";
    s_whenOpen(context, [](QDialog* dialog) {
        QTest::keyClicks(dialog->focusWidget(), QStringLiteral("捨てる"));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(KolvaNameInputDialog::s_run(nullptr, context), KolvaNameInputDialog::kCancel);
    EXPECT_EQ(context.text, "前の名前");
}

} // namespace
