// Window base, the handle registry and the message event.
// The registry lock is held while an event is posted to a registered window; a window
// leaves the registry before its QObject part dies, and QObject's destructor deletes the
// events still queued for it, so a post either reaches a live window or frees its payload.
#include "KolvaWindowBase.h"

#include <QCoreApplication>
#include <QPalette>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

// Shared by one waiting sender and its event. done is set only in the event's destructor, so the
// sender wakes whether the handler ran or the event was deleted undelivered. result stays 0 unless
// setResult ran.
struct KolvaMessageEvent::SendState {
    std::mutex mutex;
    std::condition_variable doneCondition;
    bool done = false;
    intptr_t result = 0;
};

namespace {

struct WindowRegistry {
    std::mutex mutex;
    std::unordered_map<KolvaWindowHandle, KolvaWindowBase*> windows;
    // Handles are drawn atomically, without the mutex, and start at 1 so that 0 never names a
    // window.
    std::atomic<KolvaWindowHandle> nextHandle{1};
};

WindowRegistry& s_registry()
{
    static WindowRegistry* registry = new WindowRegistry; // never destroyed: posts may come late
    return *registry;
}

// Set by one test while no send runs; read by the sending threads.
std::function<void()> s_sendWaitHook;

bool s_isUiThread()
{
    // False when there is no application object; otherwise the calling thread is compared with the
    // application's thread.
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

KolvaMessageEvent::KolvaMessageEvent(uint32_t message, uintptr_t wParam, KolvaMessageParam lParam,
                                     std::shared_ptr<SendState> sendState)
    : QEvent(s_type())
    , m_message(message)
    , m_wParam(wParam)
    , m_lParam(std::move(lParam))
    , m_sendState(std::move(sendState))
{
}

KolvaMessageEvent::~KolvaMessageEvent()
{
    if (!m_sendState)
        return;
    {
        std::lock_guard lock(m_sendState->mutex);
        // done is written under the mutex so it cannot slip between the waiter's check of its
        // predicate and its sleep.
        m_sendState->done = true;
    }
    m_sendState->doneCondition.notify_all();
}

QEvent::Type KolvaMessageEvent::s_type()
{
    // Registered once, with thread-safe static initialisation. Every message event shares this
    // type, and event() recognises them by it.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void KolvaMessageEvent::setResult(intptr_t result)
{
    // Posted messages have no sender waiting, so their result is dropped.
    if (!m_sendState)
        return;
    std::lock_guard lock(m_sendState->mutex);
    m_sendState->result = result;
}

KolvaWindowBase::KolvaWindowBase(KolvaApp* app, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , m_app(app)
{
    auto& registry = s_registry();
    // fetch_add returns the old value: the first window gets 1, the next 2, and no number is
    // handed out twice.
    m_handle = registry.nextHandle.fetch_add(1);
    std::lock_guard lock(registry.mutex);
    registry.windows.emplace(m_handle, this);
}

KolvaWindowBase::~KolvaWindowBase()
{
    auto& registry = s_registry();
    std::lock_guard lock(registry.mutex);
    // This runs before the QWidget base is destroyed, so a post made under this lock can never
    // reach a window whose QObject part is gone.
    registry.windows.erase(m_handle);
}

void KolvaWindowBase::postMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam lParam)
{
    s_postMessage(m_handle, message, wParam, std::move(lParam));
}

bool KolvaWindowBase::s_postMessage(KolvaWindowHandle target, uint32_t message, uintptr_t wParam,
                                    KolvaMessageParam lParam)
{
    auto& registry = s_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(target);
    if (it == registry.windows.end())
        return false; // lParam frees its payload on return
    // Posting while the lock is held keeps the window from leaving the registry between the find
    // and the post. Qt takes ownership of the event.
    QCoreApplication::postEvent(it->second, new KolvaMessageEvent(message, wParam, std::move(lParam)));
    return true;
}

intptr_t KolvaWindowBase::s_sendMessage(KolvaWindowHandle target, uint32_t message, uintptr_t wParam,
                                        KolvaMessageParam lParam)
{
    // On the UI thread the handler is called directly, because posting and then waiting would
    // block the very thread that must handle the event. Whatever the handler leaves in lParam is
    // freed on return.
    if (s_isUiThread()) {
        KolvaWindowBase* window = s_fromHandle(target);
        if (!window)
            return 0;
        return window->handleMessage(message, wParam, lParam);
    }

    // Both this thread and the event hold the state, and the event may be destroyed on the UI
    // thread before or after the wait begins, so it is shared.
    auto state = std::make_shared<KolvaMessageEvent::SendState>();
    {
        auto& registry = s_registry();
        std::lock_guard lock(registry.mutex);
        auto it = registry.windows.find(target);
        if (it == registry.windows.end())
            return 0;
        QCoreApplication::postEvent(it->second, new KolvaMessageEvent(message, wParam, std::move(lParam), state));
    }
    if (s_sendWaitHook)
        s_sendWaitHook();
    std::unique_lock lock(state->mutex);
    // The predicate covers spurious wakeups, and also an event that was already handled and
    // destroyed before this wait started.
    state->doneCondition.wait(lock, [&] { return state->done; });
    return state->result;
}

void KolvaWindowBase::s_setSendWaitHookForTesting(std::function<void()> hook)
{
    s_sendWaitHook = std::move(hook);
}

bool KolvaWindowBase::s_isWindow(KolvaWindowHandle handle)
{
    auto& registry = s_registry();
    std::lock_guard lock(registry.mutex);
    return registry.windows.count(handle) != 0;
}

KolvaWindowBase* KolvaWindowBase::s_fromHandle(KolvaWindowHandle handle)
{
    auto& registry = s_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(handle);
    return it == registry.windows.end() ? nullptr : it->second;
}

void KolvaWindowBase::setBackgroundColor(uint32_t rgb)
{
    QPalette pal = palette();
    // QColor::fromRgb ignores alpha, so the mask only drops the high byte: 0xFF336699 becomes
    // 0x336699.
    pal.setColor(QPalette::Window, QColor::fromRgb(rgb & 0xFFFFFFu));
    setPalette(pal);
    // Without auto fill, Qt would not paint the palette's Window colour behind the widget.
    // update() repaints now.
    setAutoFillBackground(true);
    update();
}

bool KolvaWindowBase::event(QEvent* event)
{
    if (event->type() != KolvaMessageEvent::s_type())
        return QWidget::event(event);
    auto* message = static_cast<KolvaMessageEvent*>(event);
    // Once this returns, Qt deletes the event. That frees any lParam left untaken and, through the
    // destructor, wakes a waiting sender with this result.
    message->setResult(handleMessage(message->message(), message->wParam(), message->lParam()));
    return true;
}
