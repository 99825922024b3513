// SIGTERM, SIGINT and SIGHUP (a plain kill, Ctrl+C, a logout or a closed terminal) as an
// orderly quit rather than an end that skips every destructor: the signal handler only
// writes the signal's number to a pipe and raises a flag, the things a handler may safely
// do, and a socket notifier on the UI thread hands each number to the quit request, which
// takes the road of the window's close (the editors' save gate, the vault closed, the
// agents' children ended, exit status 0).
//
// The handlers go in at the program's first line (s_installAtStart), so a signal that comes
// while the program starts is kept in the pipe, and the flag lets start-up stop early; the
// object made once the application exists reads the pipe from then on. Destroying it (when
// the loop has ended) puts back what was there before the first install, the default in
// the program, so that a signal during a shut-down that hangs ends the process as usual.
//
// One object at a time. Threads: UI thread; the handler runs on whichever thread the signal
// lands on.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>

class QSocketNotifier;

class KolvaQuitSignals : public QObject {
    Q_OBJECT

public:
    // Takes over the handlers installed at start (installing them when that was not done);
    // onQuitSignal receives each signal's number on the UI thread, those that came before
    // first. Throws std::runtime_error when the pipe cannot be made or another object exists.
    explicit KolvaQuitSignals(std::function<void(int)> onQuitSignal, QObject* parent = nullptr);
    ~KolvaQuitSignals() override;
    KolvaQuitSignals(const KolvaQuitSignals&) = delete;
    KolvaQuitSignals& operator=(const KolvaQuitSignals&) = delete;

    // The signals handled, in the order they are installed.
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    // Installs the handlers and unblocks the signals on the calling thread (threads made
    // later inherit that); the first call only, later calls do nothing. False, with a debug
    // line, when the pipe cannot be made: the signals then keep their default action.
    static bool s_installAtStart();
    // Whether a quit signal has come since the handlers were installed.
    static bool s_quitRequested();

private:
    void _readSignals();

    std::function<void(int)> m_onQuitSignal;
    QSocketNotifier* m_notifier = nullptr;
};
