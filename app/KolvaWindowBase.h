// The base of every window of the program: one virtual handleMessage receives the
// private window messages, and a process-wide registry maps window handles to live
// windows, so that any thread can ask whether a handle is still a window and a post to a
// window that is gone fails (freeing its payload) instead of touching freed memory.
//
// Threads: construction, destruction, handleMessage and everything else on the UI
// thread; s_postMessage, s_sendMessage, s_isWindow and postMessage from any thread.
#pragma once

#include "KolvaMessageParam.h"

#include <QEvent>
#include <QWidget>

#include <cstdint>
#include <functional>

class KolvaApp;

// A window's handle: a number that is never reused within the process; 0 is none.
using KolvaWindowHandle = uint64_t;

// The event that carries one message to a window (or to the application object). It
// owns its lParam, so deleting an undelivered event frees the payload; a sender that
// waits for the answer is released when the event is handled or destroyed unhandled.
class KolvaMessageEvent : public QEvent {
public:
    struct SendState;

    KolvaMessageEvent(uint32_t message, uintptr_t wParam, KolvaMessageParam lParam,
                      std::shared_ptr<SendState> sendState = nullptr);
    ~KolvaMessageEvent() override;

    static QEvent::Type s_type();

    uint32_t message() const { return m_message; }
    uintptr_t wParam() const { return m_wParam; }
    KolvaMessageParam& lParam() { return m_lParam; }
    // Records the handler's result for a waiting sender.
    void setResult(intptr_t result);

private:
    uint32_t m_message;
    uintptr_t m_wParam;
    KolvaMessageParam m_lParam;
    std::shared_ptr<SendState> m_sendState;
};

class KolvaWindowBase : public QWidget {
    Q_OBJECT

public:
    KolvaWindowBase(KolvaApp* app, QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~KolvaWindowBase() override;

    KolvaWindowBase(const KolvaWindowBase&) = delete;
    KolvaWindowBase& operator=(const KolvaWindowBase&) = delete;

    KolvaWindowHandle handle() const { return m_handle; }
    KolvaApp* app() const { return m_app; }

    // Receives every message posted or sent to this window. The lParam's payload may be
    // taken; what is left is freed after the call.
    virtual intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) = 0;

    // Posts to this window; the result is ignored as the callers do (a failed post has
    // freed the payload already).
    void postMessage(uint32_t message, uintptr_t wParam = 0, KolvaMessageParam lParam = {});

    // Posts to the window with this handle; false (payload freed) when it is not a window.
    static bool s_postMessage(KolvaWindowHandle target, uint32_t message, uintptr_t wParam = 0,
                              KolvaMessageParam lParam = {});
    // Delivers and waits for the handler: a direct call on the UI thread, a posted message
    // that the caller waits for on any other thread. 0 when the target is not a window or
    // goes away before handling it. The UI thread must never wait for a thread that may
    // be blocked here.
    static intptr_t s_sendMessage(KolvaWindowHandle target, uint32_t message, uintptr_t wParam = 0,
                                  KolvaMessageParam lParam = {});
    // Called on the sending thread once a send from another thread has posted its message and
    // is about to wait for it, so a test can act while the sender waits.
    static void s_setSendWaitHookForTesting(std::function<void()> hook);
    static bool s_isWindow(KolvaWindowHandle handle);
    // The live window of a handle, or null. UI thread only (the window may be destroyed
    // by the UI thread at any time).
    static KolvaWindowBase* s_fromHandle(KolvaWindowHandle handle);

    // Fills the window's background with a 0xRRGGBB colour from now on.
    void setBackgroundColor(uint32_t rgb);

protected:
    bool event(QEvent* event) override;

    KolvaApp* m_app;

private:
    KolvaWindowHandle m_handle;
};
