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
bool s_waitFor(const std::function<bool()>& condition, int timeoutMs = kTestWaitLimitMs);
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
    explicit KolvaLoopGuard(std::chrono::milliseconds limit = kTestWaitLimit)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        m_timer.start(limit);
    }

private:
    QTimer m_timer;
};
// Runs script in the page's main world and waits for its value (a Promise is not awaited). A
// page that never answers fails the test, naming the script.
QVariant s_runJavaScript(QWebEnginePage* page, const QString& script, int timeoutMs = kTestWaitLimitMs);
// What the widget shows now, drawn the way it is on screen (child browsers included).
QImage s_screenshot(QWidget* widget);

// Moments the program names, for tests that must know something has not happened (or has
// all arrived) without guessing how long the machine takes. Each returns false only when its
// time-out passed first.
//
// Every event posted to the UI thread before the call, by any thread, has been delivered
// (the thread delivers its posted events in the order they were posted), and so have the
// events those posted in turn, to depth steps.
bool s_postedEventsDelivered(int depth = 3, int timeoutMs = kTestWaitLimitMs);
// Every UI-thread timer armed before the call (or by an event posted before it) with an
// interval of at most ms has fired, and so have chains of up to depth such timers and posted
// events, with what they posted delivered: depth timers of ms each are armed in turn after
// them, and the thread fires its timers in the order they fall due, however late that is.
bool s_uiTimersPassed(int ms, int depth = 1, int timeoutMs = kTestWaitLimitMs);
// The page posts a marker through its bridge after everything it posted before, and the
// call returns once that marker has come: every earlier message of the page has been handled
// by its view, and what that handling posted to the UI thread has been delivered. The marker
// itself never reaches the view. For the program's own pages (those with the bridge).
bool s_pageRoundTrip(QWebEnginePage* page, int timeoutMs = kTestWaitLimitMs);
// A chain of depth page timers of ms each, then the round trip: every chain of up to depth
// timers of at most ms each that the page armed before has run (the page runs its timers in
// the order they fall due), and what they sent has been handled.
bool s_pageTimersPassed(QWebEnginePage* page, int ms, int depth = 3, int timeoutMs = kTestWaitLimitMs);
// frames animation frames of the page, then the round trip: what the page does in its next
// frames (a layout report, a measure) has been done and sent. Only for a page that is shown.
bool s_pageFramesPassed(QWebEnginePage* page, int frames = 2, int timeoutMs = kTestWaitLimitMs);
// Posts text to the view's page and returns once the page has handled it (its own listeners
// have run; a listener added after them, for exactly that text, posts a marker back) and
// what it sent meanwhile has been handled. False when the view has no page or the time-out
// passed first.
bool s_postToPageAndSettle(KolvaWebViewBase* view, const std::string& text, int timeoutMs = kTestWaitLimitMs);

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
