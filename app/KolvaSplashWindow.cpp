// Splash window: geometry, the rounded card shape and the paint.
#include "KolvaSplashWindow.h"

#include "KolvaApp.h"
#include "KolvaAppImage.h"
#include "webview/KolvaWebView2RuntimeSelection.h"

#include "core/KolvaCoreHelpers.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimerEvent>

#include <algorithm>

namespace {

// One repaint every 100 ms, ten a second, keeps the elapsed-time text moving in tenths of a second
// even while no progress arrives.
constexpr int kRepaintIntervalMs = 100;

// The card colour also fills the whole window in paintEvent, so any pixel the stepped mask lets
// through outside the rounded path matches the card.
const QColor kCardColor(0xFF, 0xFB, 0xF2);
const QColor kTitleColor(0x24, 0x21, 0x1D);
const QColor kSecondaryColor(0x74, 0x6B, 0x5F);
const QColor kTrackColor(0xDF, 0xD4, 0xC4);
const QColor kBarColor(0x2F, 0x8F, 0x72);

QFont s_splashFont(int pixelSize, QFont::Weight weight)
{
    // The family is fixed for the splash; the JP family stands in where it is missing.
    QFont font;
    font.setFamilies({QStringLiteral("Yu Gothic UI"), QStringLiteral("Noto Sans CJK JP")});
    // Pixel sizes use the same units as the fixed rectangles in paintEvent, so each line of text
    // fits its box.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

} // namespace

// With WA_ShowWithoutActivating below, these flags let the window show on top without taking the
// focus. m_startCounter, taken here, is the zero of the elapsed time.
KolvaSplashWindow::KolvaSplashWindow(KolvaApp* app)
    : KolvaWindowBase(app, nullptr,
                      Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_titleFont(s_splashFont(30, QFont::DemiBold))
    , m_versionFont(s_splashFont(14, QFont::Normal))
    , m_textFont(s_splashFont(15, QFont::Normal))
    , m_startCounter(s_queryPerformanceCounter())
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The promise holds because paintEvent fills rect() before anything else, so Qt skips erasing
    // the background on each repaint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(QString::fromStdString(KolvaApp::appTitle()));
}

KolvaSplashWindow::~KolvaSplashWindow() = default;

std::unique_ptr<KolvaSplashWindow> KolvaSplashWindow::createInstance(KolvaApp* app)
{
    // Built with new because the constructor is private.
    std::unique_ptr<KolvaSplashWindow> splash(new KolvaSplashWindow(app));
    // Without a primary screen the work area is the window's own size at the origin, so x and y
    // both come out 0.
    QRect workArea(0, 0, kWidth, kHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        workArea = screen->availableGeometry();
    // The max with 0 keeps the left and top edges inside a work area smaller than 560x300.
    // Example: a 1920x1040 area at (0,0) gives x = 680 and y = 370.
    const int x = workArea.left() + std::max((workArea.width() - kWidth) / 2, 0);
    const int y = workArea.top() + std::max((workArea.height() - kHeight) / 2, 0);
    splash->setGeometry(x, y, kWidth, kHeight);
    // The mask is derived from size(), so it must follow setGeometry.
    splash->_updateMask();
    // The splash is the receiver, so its timerEvent gets the ticks.
    splash->m_repaintTimer.start(kRepaintIntervalMs, splash.get());
    splash->show();
    return splash;
}

// Every message is ignored and answered with 0.
intptr_t KolvaSplashWindow::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    return 0;
}

// Only stores the counts and schedules a repaint. A ready count above the total is clamped when
// painted.
void KolvaSplashWindow::setProgress(size_t ready, size_t total)
{
    m_readyCount = ready;
    m_totalCount = total;
    update();
}

QString KolvaSplashWindow::s_statusText(size_t total)
{
    return total > 0 ? QStringLiteral("起動準備を進めています...") : QStringLiteral("起動準備をしています...");
}

QString KolvaSplashWindow::s_elapsedText(double milliseconds)
{
    return QStringLiteral("経過 %1 秒").arg(milliseconds / 1000.0, 0, 'f', 1);
}

double KolvaSplashWindow::s_progressFraction(size_t ready, size_t total)
{
    if (total == 0)
        return 0.0;
    // Example: ready 3 of 4 gives 0.75. Ready 5 of 4 is clamped to 1.0.
    return static_cast<double>(std::min(ready, total)) / static_cast<double>(total);
}

QRectF KolvaSplashWindow::s_cardRect(const QSizeF& windowSize)
{
    // For the 560x300 window the card runs from (24,22) to (536,278).
    return QRectF(QPointF(24, 22), QPointF(windowSize.width() - 24, windowSize.height() - 22));
}

void KolvaSplashWindow::_updateMask()
{
    // The window is the card's shape, so nothing around the rounded corners shows.
    QPainterPath card;
    // The radius of 22 matches the card drawn in paintEvent. toFillPolygon flattens the curves,
    // and the region is whole pixels, so the corners are stepped and the antialiased paint inside
    // softens them.
    card.addRoundedRect(s_cardRect(size()), 22, 22);
    setMask(QRegion(card.toFillPolygon().toPolygon()));
}

void KolvaSplashWindow::resizeEvent(QResizeEvent* event)
{
    _updateMask();
    KolvaWindowBase::resizeEvent(event);
}

void KolvaSplashWindow::timerEvent(QTimerEvent* event)
{
    // Only the repaint timer is handled here. Any other timer goes to the base class.
    if (event->timerId() == m_repaintTimer.timerId()) {
        update();
        return;
    }
    KolvaWindowBase::timerEvent(event);
}

void KolvaSplashWindow::paintEvent(QPaintEvent*)
{
    // Horizontal extents follow the width, while the vertical positions are fixed for the
    // 300-pixel height.
    const double w = width();
    const double fraction = s_progressFraction(m_readyCount, m_totalCount);
    // Elapsed time is measured anew on every paint, which is why the timer alone keeps it current.
    const QString elapsed = s_elapsedText(s_elapsedMilliseconds(m_startCounter, s_queryPerformanceCounter()));
    const QString version = QString::fromStdString(s_formatExeVersion());

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), kCardColor);

    painter.setPen(Qt::NoPen);
    painter.setBrush(kCardColor);
    painter.drawRoundedRect(s_cardRect(size()), 22, 22);

    const QImage& image = s_applicationImage();
    if (!image.isNull())
        painter.drawImage(QRectF(58, 58, 64, 64), image);

    const int textFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
    painter.setFont(m_titleFont);
    painter.setPen(kTitleColor);
    painter.drawText(QRectF(QPointF(146, 54), QPointF(w - 54, 92)), textFlags, QStringLiteral("Sorvandel"));

    painter.setFont(m_versionFont);
    painter.setPen(kSecondaryColor);
    painter.drawText(QRectF(QPointF(148, 96), QPointF(w - 54, 118)), textFlags, version);

    painter.setFont(m_textFont);
    painter.drawText(QRectF(QPointF(58, 154), QPointF(w - 58, 180)), textFlags,
                     QStringLiteral("執筆環境を読み込んでいます..."));

    painter.setPen(Qt::NoPen);
    painter.setBrush(kTrackColor);
    painter.drawRoundedRect(QRectF(QPointF(58, 198), QPointF(w - 58, 210)), 6, 6);
    // While nothing is ready, only the empty track is drawn.
    if (fraction > 0) {
        painter.setBrush(kBarColor);
        // The track is w - 116 wide. For w = 560 that is 444, so a fraction of 0.5 ends the bar at
        // x = 58 + 222 = 280.
        painter.drawRoundedRect(QRectF(QPointF(58, 198), QPointF(58 + (w - 116) * fraction, 210)), 6, 6);
    }

    painter.setPen(kSecondaryColor);
    // The status line stops at x = 330, where the elapsed-time column begins.
    painter.drawText(QRectF(QPointF(58, 224), QPointF(330, 248)), textFlags, s_statusText(m_totalCount));
    painter.drawText(QRectF(QPointF(330, 224), QPointF(w - 58, 248)), textFlags, elapsed);
}
