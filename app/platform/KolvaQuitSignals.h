// SIGTERM, SIGINT and SIGHUP (a plain kill, Ctrl+C, a logout or a closed terminal) as an
// orderly quit rather than an end that skips every destructor: the signal handler only
// writes the signal's number to a pipe, the one thing a handler may safely do, and a socket
// notifier on the UI thread hands it to the quit request, which takes the road of the
// window's close button (the editors' save gate, the vault closed, the agents' children
// ended, exit status 0).
//
// One instance at a time; it installs the handlers when made and puts the earlier ones
// back when destroyed. Threads: UI thread; the handler runs on whichever thread the signal
// lands on.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>

class QSocketNotifier;

class KolvaQuitSignals : public QObject {
    Q_OBJECT

public:
    // onQuitSignal receives each signal's number on the UI thread. Throws std::runtime_error
    // when the pipe cannot be made or another instance is installed.
    explicit KolvaQuitSignals(std::function<void(int)> onQuitSignal, QObject* parent = nullptr);
    ~KolvaQuitSignals() override;
    KolvaQuitSignals(const KolvaQuitSignals&) = delete;
    KolvaQuitSignals& operator=(const KolvaQuitSignals&) = delete;

    // The signals handled, in the order they are installed.
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

private:
    void _readSignals();

    std::function<void(int)> m_onQuitSignal;
    int m_readEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_previous[3] = {};
};
