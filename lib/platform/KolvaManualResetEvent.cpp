// The manual-reset event over a mutex and a condition variable.
#include "platform/KolvaManualResetEvent.h"

void KolvaManualResetEvent::set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    m_condition.notify_all();
}

void KolvaManualResetEvent::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool KolvaManualResetEvent::isSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

void KolvaManualResetEvent::wait() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_set; });
}

bool KolvaManualResetEvent::waitFor(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, timeout, [this] { return m_set; });
}
