// The worker thread of an agent provider and its command queue: commands are queued by
// value under the queue's lock and run one at a time, in queue order, on the worker. One
// wake-up may stand for several commands (the wake event is auto-reset), so the worker
// takes every queued command before it waits again; the stop event ends it between two
// commands, and a command that watches the stop event (a child's run, an HTTP transfer)
// ends sooner.
//
// The queue is open (takes commands) from start until stop, or until the provider closes
// it (a failed negotiation). Whether a provider may start again is its own rule:
//     Once           start runs once; a second call raises, even after stop
//     AfterStop      start raises while the queue is open; after a stop it joins the old
//                    worker, clears the stop event and starts a new one
//
// Nothing thrown on the worker ends the program: a command or the ended call that throws is
// reported through the failure call and the worker goes on with the next command; a wait
// that fails (the system refuses the poll) is reported and ends the worker, its queue closed.
//
// Threads: start, stop and join on the provider's owner; queue from any thread; the stop
// event is read by the worker and by what it runs. The queue's lock is a leaf lock: no
// callback, wait or other lock while it is held.
#pragma once

#include "agent/core/KolvaAgent2Command.h"
#include "platform/KolvaManualResetEvent.h"
#include "platform/KolvaThreadHandle.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>

class KolvaAgent2CommandWorker {
public:
    enum class Restart { Once, AfterStop };

    KolvaAgent2CommandWorker() = default;
    // Stops and joins a worker still running (its owner normally has done so).
    ~KolvaAgent2CommandWorker();
    KolvaAgent2CommandWorker(const KolvaAgent2CommandWorker&) = delete;
    KolvaAgent2CommandWorker& operator=(const KolvaAgent2CommandWorker&) = delete;

    // Opens the queue and starts the worker, which calls run for every command and ended
    // once when it stops (ended may be empty); failed (may be empty) receives the text of
    // whatever run or ended threw, or of a wait that failed, on the worker. Raises
    // std::runtime_error(startedText) when restart forbids this start. False when no thread
    // could be started: the queue is then closed again and nothing was queued. True: the
    // Negotiate command carrying readyEvent is the first command of the queue, ahead of
    // anything an earlier run left there.
    bool start(Restart restart, const char* startedText, std::function<void(KolvaAgent2Command&)> run,
               std::function<void()> ended, KolvaManualResetEvent* readyEvent,
               std::function<void(const std::string&)> failed = {});
    // Sets the stop event, closes the queue and wakes the worker. Never waits.
    void stop();
    // Waits until the worker has ended; nothing when none runs.
    void join();
    // Closes the queue without stopping the worker (later commands are refused).
    void close();

    // Queues a Turn command (prompt is not checked here).
    void queueTurn(const GUID& conversationId, const std::string& prompt, const KolvaAgent2TurnOptions& options,
                   const char* closedText, const std::string& refusal);
    // Queues a Login command.
    void queueLogin(const char* closedText, const std::string& refusal);

    // The commands still queued, taken out of the queue (after join: those never run).
    std::deque<KolvaAgent2Command> takeQueued();

    // Set by stop (and by the provider on a failure); the worker ends once it is set.
    KolvaManualResetEvent& stopEvent() { return m_stopEvent; }

private:
    // Raises std::runtime_error(closedText) while the queue is closed, else
    // std::runtime_error(refusal) when refusal is not empty; otherwise queues command.
    void _queue(KolvaAgent2Command command, const char* closedText, const std::string& refusal);
    void _pushFront(KolvaAgent2Command command);
    void _loop();
    void _runCommands();
    // Hands the failure's text to the failed call; never throws.
    void _reportFailure(const std::string& text) noexcept;

    std::mutex m_lock; // guards the three below
    std::deque<KolvaAgent2Command> m_commands;
    bool m_open = false;    // the queue takes commands
    bool m_started = false; // start has run (Restart::Once)
    KolvaManualResetEvent m_wakeEvent{false, KolvaManualResetEvent::Reset::Auto};
    KolvaManualResetEvent m_stopEvent;
    KolvaThreadHandle m_thread;
    std::function<void(KolvaAgent2Command&)> m_run; // worker only while it runs
    std::function<void()> m_ended;
    std::function<void(const std::string&)> m_failed;
};
