// The quit signals through a pipe into the UI thread's loop; see the header.
#include "platform/KolvaQuitSignals.h"

#include "platform/KolvaDebugOutput.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The write end the handler uses; -1 while no instance is installed.
std::atomic<int> s_signalPipe{-1};

void s_onQuitSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = s_signalPipe.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe already holds a quit request; this one may go.
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = savedErrno;
}

} // namespace

KolvaQuitSignals::KolvaQuitSignals(std::function<void(int)> onQuitSignal, QObject* parent)
    : QObject(parent), m_onQuitSignal(std::move(onQuitSignal))
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("終了シグナルの受け口を作成できません。");
    int expected = -1;
    if (!s_signalPipe.compare_exchange_strong(expected, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("終了シグナルの受け口は既に作成されています。");
    }
    m_readEnd = fds[0];
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KolvaQuitSignals::_readSignals);

    struct sigaction action = {};
    action.sa_handler = s_onQuitSignal;
    sigemptyset(&action.sa_mask);
    // A handled signal must not break a blocking call of another thread with EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &m_previous[i]);
    // A mask inherited from whoever started the program may hold them back; this thread,
    // which runs the loop, takes them.
    sigset_t quit;
    sigemptyset(&quit);
    for (const int signal : kSignals)
        sigaddset(&quit, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

KolvaQuitSignals::~KolvaQuitSignals()
{
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &m_previous[i], nullptr);
    const int writeEnd = s_signalPipe.exchange(-1);
    if (writeEnd >= 0)
        ::close(writeEnd);
    delete m_notifier;
    m_notifier = nullptr;
    if (m_readEnd >= 0)
        ::close(m_readEnd);
}

void KolvaQuitSignals::_readSignals()
{
    unsigned char numbers[16];
    for (;;) {
        const ssize_t n = ::read(m_readEnd, numbers, sizeof numbers);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // A Qt handler must not let an exception out.
            try {
                s_debugOutput("quit signal " + std::to_string(numbers[i]) + ": closing as the window's close does");
                if (m_onQuitSignal)
                    m_onQuitSignal(numbers[i]);
            } catch (const std::exception& e) {
                s_debugOutput(std::string("quit signal: ") + e.what());
            } catch (...) {
                s_debugOutput("quit signal: the quit request failed");
            }
        }
    }
}
