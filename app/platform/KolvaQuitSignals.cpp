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

// The write end the handler uses; -1 while no handler is installed.
std::atomic<int> s_signalPipe{-1};
// Raised by the handler; lock-free, so the handler may touch it.
std::atomic<bool> s_quitSignalled{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// UI thread only: the read end, what was installed before, and whether an object reads.
int s_readEnd = -1;
bool s_installed = false;
bool s_objectExists = false;
struct sigaction s_previous[std::size(KolvaQuitSignals::kSignals)] = {};

void s_onQuitSignal(int signal)
{
    const int savedErrno = errno;
    s_quitSignalled.store(true);
    const int fd = s_signalPipe.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe already holds a quit request; this one may go.
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = savedErrno;
}

} // namespace

bool KolvaQuitSignals::s_installAtStart()
{
    if (s_installed)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        s_debugOutput("quit signals: no pipe for the handler; the signals keep their default action");
        return false;
    }
    s_readEnd = fds[0];
    s_quitSignalled.store(false);
    s_signalPipe.store(fds[1]);
    struct sigaction action = {};
    action.sa_handler = s_onQuitSignal;
    sigemptyset(&action.sa_mask);
    // A handled signal must not break a blocking call of another thread with EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &s_previous[i]);
    // A mask inherited from whoever started the program may hold them back; this thread,
    // which runs the loop, takes them, and so do the threads it starts.
    sigset_t quit;
    sigemptyset(&quit);
    for (const int signal : kSignals)
        sigaddset(&quit, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
    s_installed = true;
    return true;
}

bool KolvaQuitSignals::s_quitRequested()
{
    return s_quitSignalled.load();
}

KolvaQuitSignals::KolvaQuitSignals(std::function<void(int)> onQuitSignal, QObject* parent)
    : QObject(parent), m_onQuitSignal(std::move(onQuitSignal))
{
    if (s_objectExists)
        throw std::runtime_error("終了シグナルの受け口は既に作成されています。");
    if (!s_installAtStart())
        throw std::runtime_error("終了シグナルの受け口を作成できません。");
    s_objectExists = true;
    // Signals that came before are waiting in the pipe: the notifier reports them at once.
    m_notifier = new QSocketNotifier(s_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KolvaQuitSignals::_readSignals);
}

KolvaQuitSignals::~KolvaQuitSignals()
{
    // The dispositions go back before the pipe closes, so no handler writes to a closed end.
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &s_previous[i], nullptr);
    const int writeEnd = s_signalPipe.exchange(-1);
    if (writeEnd >= 0)
        ::close(writeEnd);
    delete m_notifier;
    m_notifier = nullptr;
    if (s_readEnd >= 0)
        ::close(s_readEnd);
    s_readEnd = -1;
    s_installed = false;
    s_objectExists = false;
}

void KolvaQuitSignals::_readSignals()
{
    unsigned char numbers[16];
    for (;;) {
        const ssize_t n = ::read(s_readEnd, numbers, sizeof numbers);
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
