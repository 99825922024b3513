// The provider's worker thread and command queue.
#include "agent/core/KolvaAgent2CommandWorker.h"

#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaWaitAny.h"

#include <optional>

KolvaAgent2CommandWorker::~KolvaAgent2CommandWorker()
{
    if (m_thread) {
        stop();
        join();
    }
}

bool KolvaAgent2CommandWorker::start(Restart restart, const char* startedText,
                                     std::function<void(KolvaAgent2Command&)> run, std::function<void()> ended,
                                     KolvaManualResetEvent* readyEvent,
                                     std::function<void(const std::string&)> failed)
{
    if (restart == Restart::Once) {
        // One worker per provider: a second one would share the queue and the transport
        // and outlive the provider. Once stopped the provider stays stopped.
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_started)
            s_throwRuntimeError(startedText);
        m_started = true;
        m_open = true;
    } else {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_open)
                s_throwRuntimeError(startedText);
        }
        // A worker left from a failed negotiation has ended or ends now: its stop is set.
        if (m_thread) {
            m_stopEvent.set();
            m_thread.join();
        }
        m_stopEvent.reset();
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
    }
    m_run = std::move(run);
    m_ended = std::move(ended);
    m_failed = std::move(failed);
    m_thread = s_beginThread([this] { _loop(); });
    if (!m_thread) {
        close();
        return false;
    }
    KolvaAgent2Command command;
    command.kind = KolvaAgent2CommandKind::Negotiate;
    command.readyEvent = readyEvent;
    // The negotiation comes before anything else: a command an earlier run left (its
    // owner ends those with their reason) must not reach a peer not yet negotiated.
    _pushFront(std::move(command));
    return true;
}

void KolvaAgent2CommandWorker::stop()
{
    m_stopEvent.set();
    close();
    m_wakeEvent.set();
}

void KolvaAgent2CommandWorker::join()
{
    if (m_thread)
        m_thread.join();
}

void KolvaAgent2CommandWorker::close()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = false;
}

void KolvaAgent2CommandWorker::queueTurn(const GUID& conversationId, const std::string& prompt,
                                         const KolvaAgent2TurnOptions& options, const char* closedText,
                                         const std::string& refusal)
{
    KolvaAgent2Command command;
    command.kind = KolvaAgent2CommandKind::Turn;
    command.conversationId = conversationId;
    command.prompt = prompt;
    command.options = options;
    _queue(std::move(command), closedText, refusal);
}

void KolvaAgent2CommandWorker::queueLogin(const char* closedText, const std::string& refusal)
{
    KolvaAgent2Command command;
    command.kind = KolvaAgent2CommandKind::Login;
    _queue(std::move(command), closedText, refusal);
}

void KolvaAgent2CommandWorker::_queue(KolvaAgent2Command command, const char* closedText, const std::string& refusal)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_open)
        s_throwRuntimeError(closedText);
    if (!refusal.empty())
        s_throwRuntimeError(refusal);
    m_commands.push_back(std::move(command));
    m_wakeEvent.set();
}

void KolvaAgent2CommandWorker::_pushFront(KolvaAgent2Command command)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_commands.push_front(std::move(command));
    m_wakeEvent.set();
}

std::deque<KolvaAgent2Command> KolvaAgent2CommandWorker::takeQueued()
{
    std::deque<KolvaAgent2Command> taken;
    std::lock_guard<std::mutex> lock(m_lock);
    taken.swap(m_commands);
    return taken;
}

void KolvaAgent2CommandWorker::_loop()
{
    try {
        _runCommands();
    } catch (const std::exception& e) {
        // The wait itself failed: nothing more can be run, and the queue says so.
        close();
        _reportFailure(s_withoutForeignText("Agent2の処理に失敗しました。", e));
    } catch (...) {
        close();
        _reportFailure("Agent2の作業スレッドで不明な例外が発生しました。");
    }
    if (!m_ended)
        return;
    try {
        m_ended();
    } catch (const std::exception& e) {
        _reportFailure(s_withoutForeignText("Agent2の処理に失敗しました。", e));
    } catch (...) {
        _reportFailure("Agent2の作業スレッドで不明な例外が発生しました。");
    }
}

void KolvaAgent2CommandWorker::_runCommands()
{
    KolvaWaitAny wait;
    wait.addEvent(m_stopEvent);
    wait.addEvent(m_wakeEvent);
    while (wait.wait(KolvaWaitAny::kInfinite) != 0) {
        // One wake-up may stand for several commands: take them all, in order.
        while (!m_stopEvent.isSet()) {
            std::optional<KolvaAgent2Command> command;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_commands.empty())
                    break;
                command = std::move(m_commands.front());
                m_commands.pop_front();
            }
            try {
                m_run(*command);
                continue;
            } catch (const std::exception& e) {
                _reportFailure(s_withoutForeignText("Agent2の処理に失敗しました。", e));
            } catch (...) {
                _reportFailure("Agent2のコマンド実行中に不明な例外が発生しました。");
            }
            // Whoever waits for the negotiation is released even when it threw.
            if (command->kind == KolvaAgent2CommandKind::Negotiate && command->readyEvent)
                command->readyEvent->set();
        }
    }
}

void KolvaAgent2CommandWorker::_reportFailure(const std::string& text) noexcept
{
    try {
        s_debugOutput("agent worker: " + text);
        if (m_failed)
            m_failed(text);
    } catch (...) {
        // Nothing is left to tell it to; the worker goes on.
    }
}
