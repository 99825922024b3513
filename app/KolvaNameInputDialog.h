// The name-input dialog: one line of text with OK and キャンセル, used for the comment of
// a vault backup. A native dialog, not a page of the modal view.
// Threads: UI thread only.
#pragma once

#include <QDialog>

#include <string>

class QLineEdit;

// What the caller hands in and gets back: the dialog while it is open, and the typed text
// after OK (left as it was after cancel).
struct KolvaNameInputContext {
    QDialog* dialog = nullptr;
    std::string text; // UTF-8
};

class KolvaNameInputDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kOk = 1;
    static constexpr int kCancel = 2;

    // Shows the dialog modally; kOk with the typed text in context.text, or kCancel
    // (Escape, the close box, キャンセル) with context.text untouched.
    static int s_run(QWidget* parent, KolvaNameInputContext& context);

private:
    explicit KolvaNameInputDialog(QWidget* parent);

    QLineEdit* m_field;
};
