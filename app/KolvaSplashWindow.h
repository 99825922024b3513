// The splash window shown from the start of initialize until every page view of the
// main frame has reported ready: a rounded card with the application image, the product
// name, the version, a progress bar of ready views, a status line and the elapsed time,
// repainted ten times a second. It takes no input and cannot be closed by the user.
// UI thread only.
#pragma once

#include "KolvaWindowBase.h"

#include <QBasicTimer>
#include <QFont>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

class KolvaSplashWindow : public KolvaWindowBase {
    Q_OBJECT

public:
    static constexpr int kWidth = 560;
    static constexpr int kHeight = 300;

    // Creates and shows the window, centred in the primary screen's work area.
    static std::unique_ptr<KolvaSplashWindow> createInstance(KolvaApp* app);
    ~KolvaSplashWindow() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // Ready and registered page views (KolvaApp::updateSplashProgress).
    void setProgress(size_t ready, size_t total);
    size_t readyCount() const { return m_readyCount; }
    size_t totalCount() const { return m_totalCount; }

    // The texts of one paint: the status line for a total, the elapsed time.
    static QString s_statusText(size_t total);
    static QString s_elapsedText(double milliseconds);
    // The part of the progress track that is filled (0 when nothing is registered).
    static double s_progressFraction(size_t ready, size_t total);
    // The card: the window inset 24 left and right, 22 top and bottom.
    static QRectF s_cardRect(const QSizeF& windowSize);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    explicit KolvaSplashWindow(KolvaApp* app);
    void _updateMask();

    QBasicTimer m_repaintTimer;
    QFont m_titleFont;
    QFont m_versionFont;
    QFont m_textFont;
    size_t m_readyCount = 0;
    size_t m_totalCount = 0;
    int64_t m_startCounter = 0;
};
