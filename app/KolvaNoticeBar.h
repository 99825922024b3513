// A short line over the bottom of the main window for news that needs no answer (a page
// that was loaded again after its renderer ended). It goes by itself after a few seconds,
// lets the mouse through, never takes the focus and holds nothing: unlike a message box it
// cannot stand in the way of a close or a quit.
//
// Threads: UI thread only.
#pragma once

#include <QLabel>
#include <QString>

class QTimer;

class KolvaNoticeBar : public QLabel {
    Q_OBJECT

public:
    // How long a notice stays up after its last showing.
    static constexpr int kShowMs = 8000;

    // The window's bar, made hidden on first use.
    static KolvaNoticeBar* s_bar(QWidget* window);
    // Shows text over the bottom of window (written to the debug output without one). The
    // text already showing is kept up longer rather than shown a second time.
    static void s_show(QWidget* window, const QString& text);
    void showText(const QString& text);

signals:
    // A text came up (not when one already showing was only kept up longer).
    void noticeShown(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit KolvaNoticeBar(QWidget* window);
    void _place();

    QTimer* m_hideTimer = nullptr;
};
