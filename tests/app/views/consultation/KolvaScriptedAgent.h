// A provider with a scripted back-end for the consultation view's tests: a real provider
// base (history, turn errors, approvals) whose worker thread plays a script instead of
// talking to an agent, and a managed-install factory whose install and update run on the
// caller's or a worker thread and can be held until cancelled. Both write what they were
// asked into a shared log the test reads.
#pragma once

#include "agent/core/KolvaAgent2ProviderBase.h"
#include "agent/install/IKolvaAgent2Factory.h"
#include "platform/KolvaManualResetEvent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kolva_test {

// What the scripted providers and factories of one test do and saw.
struct ScriptedAgentLog {
    // How setup behaves: Normal reports an account and a model list, LoginRequired asks for
    // authorization instead, Silent starts connecting and never sets the ready event, and Throws
    // throws from setup on the caller's thread before anything is queued.
    enum class Connect { Normal, LoginRequired, Silent, Throws };

    // One record per sendTurn call, written on the calling thread before the worker plays the
    // turn.
    struct Turn {
        KolvaAgent2ProviderType provider = KolvaAgent2ProviderType::None;
        GUID conversationId;
        std::string prompt;
        KolvaAgent2TurnOptions options;
    };

    // Guards every field of the log. Providers and factories read their settings under it at the
    // moment they act, so a test that changes a field takes effect from the next setup, turn,
    // update or install.
    std::mutex mutex;
    Connect connect = Connect::Normal;
    // Reply pieces streamed for every turn; the reply is their concatenation.
    std::vector<std::string> deltas{"a", "b", "c"};
    // A turn whose peer breaks after its deltas: onAbort instead of a reply.
    bool breakMidTurn = false;
    // Turns end only when released (releaseTurn).
    bool holdTurns = false;
    // Appended in the order sendTurn was called, across all providers sharing this log.
    std::vector<Turn> turns;
    // Raised in ScriptedAgent's constructor and destructor; alive() is their difference.
    int created = 0;
    int destroyed = 0;
    // Setups handed to a provider that returned to the view's setup worker (which then waits
    // for the provider's ready event).
    int setupsReturned = 0;
    int applyRulesCalls = 0;
    // Factories.
    bool needsInstall = false;
    bool holdUpdate = false; // the update waits until cancelled
    bool updateThrows = false;
    int updates = 0;
    int cancels = 0;
    int installs = 0;
    // A factory that ran an update takes this long to go (it tidies up after the update).
    std::chrono::milliseconds updateTeardown{0};
    // Notified when an agent is destroyed, a setup returns, a turn is recorded and an update
    // starts; applyRules, installs and cancels do not notify it.
    std::condition_variable changed;

    // Returns created minus destroyed, so 3 agents made and 2 destroyed gives 1.
    int alive()
    {
        std::lock_guard lock(mutex);
        return created - destroyed;
    }
};

// Each agent starts its own worker thread on construction. setup and sendTurn queue commands that
// the worker runs one at a time in order, and an exception escaping a command is reported as
// onAbort with its message.
class ScriptedAgent : public KolvaAgent2ProviderBase {
public:
    ScriptedAgent(KolvaAgent2ProviderType type, std::shared_ptr<ScriptedAgentLog> log, IKolvaAgent2Callback* callback,
                  KolvaAgent2McpProvider* mcp, KolvaAgent2HistoryStore* history)
        : KolvaAgent2ProviderBase(callback, mcp, history), m_type(type), m_log(std::move(log))
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->created;
        m_worker = std::thread([this] { _run(); });
    }
    // The stop flag is set under the queue lock before waking the worker. Setting m_release lets a
    // held turn finish, otherwise join would wait forever. Commands still queued are dropped,
    // because _run returns on stop before taking another.
    ~ScriptedAgent() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_release.set();
        m_worker.join();
        std::lock_guard lock(m_log->mutex);
        ++m_log->destroyed;
        m_log->changed.notify_all();
    }

    // With Throws, setupsReturned is not raised because the throw comes first. Otherwise the count
    // is raised after queueing, so it can be seen before the worker has played the connection.
    void setup(KolvaManualResetEvent* readyEvent) override
    {
        ScriptedAgentLog::Connect connect;
        {
            std::lock_guard lock(m_log->mutex);
            connect = m_log->connect;
        }
        if (connect == ScriptedAgentLog::Connect::Throws)
            throw std::runtime_error("scripted setup failed");
        _queue([this, connect, readyEvent] {
            m_callback->onStartConnecting(this);
            // onStartConnecting has been sent but onEndConnecting never is.
            if (connect == ScriptedAgentLog::Connect::Silent)
                return; // never answers: the ready event stays unset
            m_callback->onPrepareMessage(this, "scripted negotiation");
            if (connect == ScriptedAgentLog::Connect::LoginRequired) {
                m_callback->onRequireAuthorization(this);
            } else {
                m_callback->onAccountNotification(this, {"chatgpt", "plus"});
                KolvaAgent2ModelList models;
                models.modelIds = {"model-a", "model-b"};
                // Index 1 selects "model-b", while only "model-a" gets details.
                models.defaultIndex = 1;
                models.details["model-a"] = {"medium", {{"low", "fast"}, {"medium", "balanced"}}, "Model A", "説明A"};
                m_callback->onModelListNotification(this, models);
            }
            m_callback->onEndConnecting(this);
            readyEvent->set();
        });
        std::lock_guard lock(m_log->mutex);
        ++m_log->setupsReturned;
        m_log->changed.notify_all();
    }
    // Signals done at once; queued commands are only stopped by the destructor.
    void shutdown(KolvaManualResetEvent* doneEvent) override { doneEvent->set(); }
    // The turn is logged on the caller's thread, so a test waiting on turns sees it before any
    // delta arrives.
    void sendTurn(const GUID& conversationId, const std::string& prompt, const KolvaAgent2TurnOptions& options) override
    {
        {
            std::lock_guard lock(m_log->mutex);
            m_log->turns.push_back({m_type, conversationId, prompt, options});
            m_log->changed.notify_all();
        }
        _queue([this, conversationId, prompt, options] {
            bindConversation(conversationId);
            appendHistoryItem("user", prompt, nullptr);
            std::vector<std::string> deltas;
            bool breakMidTurn;
            bool hold;
            {
                std::lock_guard lock(m_log->mutex);
                // The script is read when the worker starts the turn, not when it was sent.
                deltas = m_log->deltas;
                breakMidTurn = m_log->breakMidTurn;
                hold = m_log->holdTurns;
            }
            m_turnRunning = true;
            std::string reply;
            for (const std::string& delta : deltas) {
                reply += delta;
                m_callback->onTurnDelta(this, delta);
            }
            // Nothing here resets m_release, so after one releaseTurn every later held turn on
            // this agent passes straight through.
            if (hold)
                m_release.wait();
            m_turnRunning = false;
            // The deltas have already been streamed, but no assistant history item is written.
            // With the default deltas the lost reply would have been "abc".
            if (breakMidTurn) {
                m_callback->onAbort(this, "Codex app-server stdioが閉じられました。");
                return;
            }
            appendHistoryItem("assistant", reply, nullptr);
        });
    }
    void startLogin() override {}
    KolvaAgent2ProviderType providerType() const override { return m_type; }
    void applyRules(KolvaAgent2RuleProvider*) override
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->applyRulesCalls;
    }
    void releaseTurn() { m_release.set(); }

private:
    void _queue(std::function<void()> command)
    {
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(std::move(command));
        }
        m_wake.notify_all();
    }
    // The stop flag wins even when commands remain queued.
    void _run()
    {
        while (true) {
            std::function<void()> command;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || !m_commands.empty(); });
                if (m_stop)
                    return;
                command = std::move(m_commands.front());
                m_commands.pop_front();
            }
            try {
                command();
            } catch (const std::exception& e) {
                m_callback->onAbort(this, e.what());
            }
        }
    }

    KolvaAgent2ProviderType m_type;
    std::shared_ptr<ScriptedAgentLog> m_log;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_commands;
    bool m_stop = false;
    KolvaManualResetEvent m_release;
    std::thread m_worker;
};

// The managed flag decides canInstallManagedAgent and gates needsInstall. Agents it creates share
// its log and provider type.
class ScriptedFactory : public IKolvaAgent2Factory {
public:
    ScriptedFactory(bool managed, std::shared_ptr<ScriptedAgentLog> log,
                    KolvaAgent2ProviderType type = KolvaAgent2ProviderType::Codex)
        : m_managed(managed), m_log(std::move(log)), m_type(type)
    {
    }
    // cancel ends a held update or install, and is counted in cancels like any other cancel. The
    // install thread is joined, and only a factory whose update ran then sleeps for
    // updateTeardown.
    ~ScriptedFactory() override
    {
        cancel();
        if (m_install.joinable())
            m_install.join();
        if (m_updated) {
            std::chrono::milliseconds teardown;
            {
                std::lock_guard lock(m_log->mutex);
                teardown = m_log->updateTeardown;
            }
            std::this_thread::sleep_for(teardown);
        }
    }
    bool canInstallManagedAgent() override { return m_managed; }
    // An unmanaged factory never needs an install, whatever the log says.
    bool needsInstall() override
    {
        std::lock_guard lock(m_log->mutex);
        return m_managed && m_log->needsInstall;
    }
    KolvaAgent2ExecutablePaths getExecutablePaths() override { return {}; }
    KolvaAgent2InstallResult installBinaryToLocalAppDataPath(const std::filesystem::path&, StatusText) override
    {
        return {};
    }
    KolvaAgent2InstallResult updateBinaryToLocalAppDataPath(const std::filesystem::path&, StatusText status) override
    {
        // Set before anything can throw, so a failed or cancelled update still makes the
        // destructor wait for updateTeardown.
        m_updated = true;
        bool hold;
        bool fail;
        {
            std::lock_guard lock(m_log->mutex);
            ++m_log->updates;
            hold = m_log->holdUpdate;
            fail = m_log->updateThrows;
            m_log->changed.notify_all();
        }
        status("CLIの最新版を確認しています...");
        // A held update blocks its caller until cancel, then fails as if cancelled; updateThrows
        // fails only after the status line has been sent.
        if (hold) {
            m_cancelled.wait();
            throw std::runtime_error("cancelled");
        }
        if (fail)
            throw std::runtime_error("registry unreachable");
        return {true, true, {}, {}};
    }
    // The install runs on m_install and is held by the same holdUpdate flag as the update. On
    // success it clears needsInstall before onCompleted, so a caller asking again from the
    // callback sees no install needed.
    void installBinaryToLocalAppDataPathAsync(const std::filesystem::path&, IKolvaAgent2InstallCallback* callback) override
    {
        {
            std::lock_guard lock(m_log->mutex);
            ++m_log->installs;
        }
        m_install = std::thread([this, callback] {
            callback->onProgress(KolvaAgent2InstallProgressState::PreparingManagedFolder);
            bool hold;
            {
                std::lock_guard lock(m_log->mutex);
                hold = m_log->holdUpdate;
            }
            if (hold) {
                m_cancelled.wait();
                callback->onFailed("cancelled");
                return;
            }
            {
                std::lock_guard lock(m_log->mutex);
                m_log->needsInstall = false;
            }
            callback->onCompleted({true, true, {}, {}});
        });
    }
    // m_cancelled is never reset, so after the first cancel every later held update or install on
    // this factory ends at once.
    void cancel() override
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->cancels;
        m_cancelled.set();
    }
    std::unique_ptr<IKolvaAgent2> createAgent(IKolvaAgent2Callback* callback, KolvaAgent2McpProvider* mcp,
                                              KolvaAgent2HistoryStore* history) override
    {
        return std::make_unique<ScriptedAgent>(m_type, m_log, callback, mcp, history);
    }

private:
    bool m_managed;
    std::shared_ptr<ScriptedAgentLog> m_log;
    KolvaAgent2ProviderType m_type;
    KolvaManualResetEvent m_cancelled;
    std::thread m_install;
    // Atomic because an update may run on a worker thread while the destructor reads this on
    // another.
    std::atomic<bool> m_updated{false};
};

} // namespace kolva_test
