// The main window's notice line.
#include "KolvaNoticeBar.h"

#include "platform/KolvaDebugOutput.h"

#include <QEvent>
#include <QTimer>

#include <algorithm>

namespace {

// The gap between the bar's bottom edge and the window's bottom edge, in logical pixels.
constexpr int kBottomMargin = 28;
// Kept free on each side of the bar; with at most 640, a 500-wide window gives a bar 500 - 48 =
// 452 wide.
constexpr int kSideMargin = 24;

} // namespace

KolvaNoticeBar::KolvaNoticeBar(QWidget* window)
    : QLabel(window)
{
    setObjectName(QStringLiteral("kolvaNoticeBar"));
    // Clicks pass through to whatever lies beneath the bar, and it never takes the focus.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral("QLabel#kolvaNoticeBar { background: rgba(32, 32, 32, 230); color: white;"
                                 " border-radius: 6px; padding: 10px 18px; }"));
    // Each showText restarts this one-shot timer, so the bar hides kShowMs after the latest
    // notice.
    m_hideTimer = new QTimer(this);
    m_hideTimer->setSingleShot(true);
    connect(m_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    // The window's resizes reach eventFilter, which keeps the bar placed.
    window->installEventFilter(this);
    hide();
}

KolvaNoticeBar* KolvaNoticeBar::s_bar(QWidget* window)
{
    // One bar per window: the first call creates it as a direct child, and later calls find it.
    if (KolvaNoticeBar* bar = window->findChild<KolvaNoticeBar*>(QString(), Qt::FindDirectChildrenOnly))
        return bar;
    return new KolvaNoticeBar(window);
}

void KolvaNoticeBar::s_show(QWidget* window, const QString& text)
{
    // Every notice goes to the debug output, even with no window to show it in.
    s_debugOutput("notice: " + text.toStdString());
    if (window)
        s_bar(window)->showText(text);
}

void KolvaNoticeBar::showText(const QString& text)
{
    // The same text shown again while visible only restarts the timer; noticeShown is emitted only
    // for a new text or a hidden bar.
    const bool again = isVisible() && this->text() == text;
    setText(text);
    _place();
    show();
    raise();
    m_hideTimer->start(kShowMs);
    if (!again)
        emit noticeShown(text);
}

void KolvaNoticeBar::_place()
{
    const QWidget* window = parentWidget();
    const int width = std::min(640, std::max(0, window->width() - 2 * kSideMargin));
    // The height follows the wrapped text at that width; the bar is centred horizontally, its
    // bottom 28 pixels above the window's.
    const int height = heightForWidth(width);
    setGeometry((window->width() - width) / 2, window->height() - kBottomMargin - height, width, height);
}

bool KolvaNoticeBar::eventFilter(QObject* watched, QEvent* event)
{
    // The window's children are laid out again at every resize; the bar stays on top.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        _place();
        raise();
    }
    return QLabel::eventFilter(watched, event);
}
