// Worker threads with a pollable finished flag.
#include "platform/KolvaThreadHandle.h"

#include <system_error>

KolvaThreadHandle& KolvaThreadHandle::operator=(KolvaThreadHandle&& other) noexcept
{
    // Without this guard a self-move would release the thread and state it is about to keep.
    if (this != &other) {
        // Detaches the old thread first, since assigning over a joinable std::thread ends the
        // process.
        release();
        m_thread = std::move(other.m_thread);
        m_state = std::move(other.m_state);
    }
    return *this;
}

KolvaThreadHandle::~KolvaThreadHandle()
{
    release();
}

KolvaThreadHandle KolvaThreadHandle::start(std::function<void()> fn) noexcept
{
    KolvaThreadHandle handle;
    try {
        auto state = std::make_shared<State>();
        auto body = std::make_unique<std::function<void()>>(std::move(fn));
        // The lambda holds its own reference to the state, so the flag outlives a released handle.
        handle.m_thread = std::thread([state, body = std::move(body)]() mutable {
            (*body)();
            // The function is destroyed before the flag is set, so finished also means its
            // captures are gone.
            body.reset();
            // Setting the flag under the mutex keeps a waiter from checking it and then missing
            // the notify.
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->finishedCondition.notify_all();
        });
        handle.m_state = std::move(state);
    } catch (const std::exception&) {
        // std::system_error when the thread cannot be created, std::bad_alloc before:
        // the function has been destroyed with the lambda and nothing runs.
        return KolvaThreadHandle();
    }
    return handle;
}

bool KolvaThreadHandle::isFinished() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

bool KolvaThreadHandle::waitFor(std::chrono::milliseconds timeout) const
{
    if (!m_state)
        return true;
    std::unique_lock lock(m_state->mutex);
    // The predicate covers spurious wakeups; false means the time ran out before the thread
    // finished.
    return m_state->finishedCondition.wait_for(lock, timeout, [this] { return m_state->finished; });
}

void KolvaThreadHandle::join()
{
    if (m_thread.joinable())
        m_thread.join();
    m_state.reset();
}

void KolvaThreadHandle::release() noexcept
{
    // Detached, the thread runs on and the std::thread destructor does not end the process.
    if (m_thread.joinable())
        m_thread.detach();
    m_state.reset();
}
