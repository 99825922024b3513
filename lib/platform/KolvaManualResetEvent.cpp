// The event over a mutex, a condition variable and an eventfd that mirrors its state.
#include "platform/KolvaManualResetEvent.h"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <sys/eventfd.h>
#include <unistd.h>

KolvaManualResetEvent::KolvaManualResetEvent(bool initiallySet, Reset mode) : m_set(initiallySet), m_mode(mode)
{
    m_fd = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

KolvaManualResetEvent::~KolvaManualResetEvent()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void KolvaManualResetEvent::_raiseFd() const
{
    const uint64_t one = 1;
    // The counter is 0 here (the fd mirrors m_set), so the write can neither block nor
    // overflow; EINTR is the only failure worth a retry.
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void KolvaManualResetEvent::_drainFd() const
{
    uint64_t count = 0;
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void KolvaManualResetEvent::_takeSignal() const
{
    if (m_mode != Reset::Auto)
        return;
    m_set = false;
    _drainFd();
}

void KolvaManualResetEvent::set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_set)
            return;
        m_set = true;
        _raiseFd();
    }
    if (m_mode == Reset::Auto)
        m_condition.notify_one();
    else
        m_condition.notify_all();
}

void KolvaManualResetEvent::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_set)
        return;
    m_set = false;
    _drainFd();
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
    _takeSignal();
}

bool KolvaManualResetEvent::waitFor(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_condition.wait_for(lock, timeout, [this] { return m_set; }))
        return false;
    _takeSignal();
    return true;
}
