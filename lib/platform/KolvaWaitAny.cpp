// poll() over events, descriptors and process descriptors; see the header.
#include "platform/KolvaWaitAny.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

// Items are only appended, so an index stays valid until clear() empties the vector; after that
// the next add returns 0 again.
int KolvaWaitAny::_add(Item item)
{
    m_items.push_back(item);
    return static_cast<int>(m_items.size()) - 1;
}

int KolvaWaitAny::addEvent(const KolvaManualResetEvent& event)
{
    return _add({event.pollFd(), POLLIN, &event});
}

int KolvaWaitAny::addReadable(int fd)
{
    return _add({fd, POLLIN, nullptr});
}

int KolvaWaitAny::addWritable(int fd)
{
    return _add({fd, POLLOUT, nullptr});
}

int KolvaWaitAny::addProcess(int pidfd)
{
    return _add({pidfd, POLLIN, nullptr});
}

void KolvaWaitAny::clear()
{
    m_items.clear();
}

int KolvaWaitAny::wait(std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    // Any negative time-out counts as no limit, not only kInfinite. The deadline is fixed once, so
    // EINTR restarts and stale event hints do not stretch the total wait.
    const bool unlimited = timeout < std::chrono::milliseconds::zero();
    const Clock::time_point deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;

    // Each pass rebuilds the pollfd array with revents at 0, because poll() writes its answers
    // into that array.
    std::vector<pollfd> fds(m_items.size());
    for (;;) {
        for (size_t i = 0; i < m_items.size(); ++i)
            fds[i] = pollfd{m_items[i].fd, m_items[i].events, 0};
        int sliceMs = -1;
        if (!unlimited) {
            // Rounding up keeps a remainder of 0.4 ms from becoming a zero-time poll that would
            // spin. The clamp fits poll()'s int argument: 3000000000 ms left is passed as
            // 0x7fffffff.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            sliceMs = left <= 0 ? 0 : (left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
        }
        const int ready = ::poll(fds.data(), fds.size(), sliceMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Scanning from index 0 and returning at the first confirmed item is what makes the lowest
        // index win. When poll() timed out, ready is 0 and the scan is skipped.
        for (size_t i = 0; ready > 0 && i < m_items.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const Item& item = m_items[i];
            // An event's descriptor is only a hint: another waiter may have taken an
            // auto-reset signal, or a reset may have raced in, since poll() looked.
            if (item.event && !item.event->waitFor(std::chrono::milliseconds::zero()))
                continue;
            return static_cast<int>(i);
        }
        // Reached when poll() timed out or every hit was a stale event hint. With a zero time-out
        // this returns after a single poll.
        if (!unlimited && Clock::now() >= deadline)
            return kTimedOut;
    }
}

int s_openProcessFd(pid_t pid)
{
    // pidfd_open descriptors are close-on-exec from the start.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
