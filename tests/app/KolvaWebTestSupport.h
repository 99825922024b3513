// What the page tests add to the app test support: the page scheme registered before the
// application exists, the browser's sandbox switched off for root, and helpers that
// wait on the event loop, run page scripts and take screenshots.
#pragma once

#include "KolvaAppTestSupport.h"
#include "KolvaWindowBase.h"

#include <QCoreApplication>
#include <QImage>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class KolvaWebViewBase;
class QWebEnginePage;
class QWidget;

// Runs the event loop until condition holds or timeoutMs passes; the final value. Pages
// load slowly on a busy machine, hence the long default.
bool s_waitFor(const std::function<bool()>& condition, int timeoutMs = 60000);
// Runs the event loop for that long.
void s_pumpEvents(int milliseconds);
// Waits until the view has handled every message its page sent before this call, and the
// program has delivered what that handling posted: a message the page sends now comes last
// through the same channel. The moment a negative check ("nothing came of it") can look.
bool s_settlePage(KolvaWebViewBase* view);
// Waits until the page has handled the key press it received last (its own handlers ran),
// then settles it as s_settlePage does. Call markKeys first, then press the key.
void s_markKeys(KolvaWebViewBase* view);
bool s_settleKeys(KolvaWebViewBase* view, const QString& key);
// Ends the loop that runs with 99 when it still runs once the limit has passed: a loop that
// hangs fails its test instead of holding it. Gone with its scope, so it never ends a later loop.
class KolvaLoopGuard {
public:
    explicit KolvaLoopGuard(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        m_timer.start(limit);
    }

private:
    QTimer m_timer;
};
// Runs script in the page's main world and waits for its value (a Promise is not awaited).
QVariant s_runJavaScript(QWebEnginePage* page, const QString& script, int timeoutMs = 10000);
// What the widget shows now, drawn the way it is on screen (child browsers included).
QImage s_screenshot(QWidget* widget);

// A window that records the messages it receives (and takes their payloads).
class KolvaRecordingWindow : public KolvaWindowBase {
public:
    struct Received {
        uint32_t message = 0;
        uintptr_t wParam = 0;
        KolvaMessageParam lParam;
    };

    explicit KolvaRecordingWindow(KolvaApp* app);
    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    std::vector<Received> received;
};
