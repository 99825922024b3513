// The name-input dialog: a line edit over OK and キャンセル, OK the default button.
#include "KolvaNameInputDialog.h"

#include "platform/KolvaDialogs.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

KolvaNameInputDialog::KolvaNameInputDialog(QWidget* parent)
    : QDialog(parent)
    , m_field(new QLineEdit(this))
{
    setWindowTitle(QStringLiteral("名前を入力してください"));
    setModal(true);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), this);
    ok->setDefault(true);
    ok->setAutoDefault(true);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, [this] { done(kOk); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(kCancel); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_field);
    layout->addLayout(buttons);
    setMinimumWidth(280);
    // The field has the focus from the start, not the default button.
    m_field->setFocus(Qt::OtherFocusReason);
}

int KolvaNameInputDialog::s_run(QWidget* parent, KolvaNameInputContext& context)
{
    KolvaNameInputDialog dialog(parent);
    context.dialog = &dialog;
    const int result = s_execDialog(dialog);
    context.dialog = nullptr;
    // Escape and the close box reject (result 0), which is a cancel too.
    if (result == kOk) {
        context.text = dialog.m_field->text().toStdString();
        return kOk;
    }
    return kCancel;
}
