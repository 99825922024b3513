// The Codex app-server child and its stdio transport: one JSON message per line over the
// child's standard input and output. Three pump threads move bytes between the pipes and
// in-memory queues; the provider's worker sends requests, waits for their answers and
// reads notifications in arrival order.
//
// The child runs from an argument vector (posix_spawn, no shell) in a process group of its
// own, with only its three pipe ends open; every parent end is close-on-exec. Stopping ends
// the pumps first (each pump polls its pipe together with the stop events), then the whole
// process group (SIGTERM, SIGKILL after a short grace), then reaps the child, so a silent
// or stubborn child, or one that left a grandchild behind, never holds the caller.
//
// States:
//     No child --start--> Child running --startIoThreads--> Running
//     Running --abortStdio--> Failed (first text kept; the provider's stop event is set)
//     any --stop--> No child (queues and failure text emptied)
//
// Threads: start, startIoThreads, stop, sendMessage, request, takeResponse and
// waitNotification run on the provider's worker; the destructor on the owner after the
// worker has ended; abortStdio from any thread. m_stdioLock is a leaf lock, never held
// over a pipe operation, a wait or a call out.
#pragma once

#include "agent/codex/KolvaAgent2CodexLineBuffer.h"
#include "core/KolvaFile.h"
#include "platform/KolvaChildProcess.h"
#include "platform/KolvaManualResetEvent.h"
#include "platform/KolvaThreadHandle.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class KolvaAgent2CodexAppServer {
public:
    // stopEvent: the provider's stop (manual reset, set for good); cancelEvent: the turn's
    // cancel event, which ends waitNotification; activity: called from the pumps and
    // sendMessage for every line moved (the provider stamps its turn's activity there).
    KolvaAgent2CodexAppServer(KolvaManualResetEvent& stopEvent, const KolvaManualResetEvent& cancelEvent,
                              std::function<void()> activity);
    ~KolvaAgent2CodexAppServer();
    KolvaAgent2CodexAppServer(const KolvaAgent2CodexAppServer&) = delete;
    KolvaAgent2CodexAppServer& operator=(const KolvaAgent2CodexAppServer&) = delete;

    // Starts the child: argv[0] is a path (no PATH search); environment is the child's
    // whole environment; workingFolder its current folder. Raises the spawn failure.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::filesystem::path& workingFolder);
    // Resets the I/O stop and starts the three pumps; raises when a thread cannot start.
    void startIoThreads();
    // Ends the pumps and the child's process group, reaps it, empties the queues and the
    // failure text. Harmless when nothing runs.
    void stop();

    // Queues one compact line; raises "Codex app-server stdioを中断しました。" once stopped.
    void sendMessage(const nlohmann::json& message);
    // Sends {"method","id"[,"params"]} and waits for the answer's "result", at most the
    // request time-out: a peer silent that long is failed through abortStdio
    // ("Codex app-serverが応答しませんでした（<method>）。"), which the request raises.
    nlohmann::json request(const std::string& method, uint64_t id, const nlohmann::json& params);
    void setRequestTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds requestTimeout() const;
    // Removes the answer whose "id" equals id as JSON (1000 is not "1000"); raises the
    // recorded failure, CodexAuthRequiredError or the JSON-RPC error text.
    std::optional<nlohmann::json> takeResponse(const nlohmann::json& id);
    // The oldest queued message, waiting up to timeoutMs; nothing on time-out or cancel.
    std::optional<nlohmann::json> waitNotification(uint32_t timeoutMs);
    // Records the first failure text and wakes every waiter; sets the provider's stop.
    void abortStdio(const std::string& message);

    // The recorded failure text; "" while the transport is sound.
    std::string failureText() const;
    // The child's process id (also its process group id); -1 when none runs.
    pid_t processId() const { return m_child.pid(); }
    // The last standard-error lines of the child, oldest first (at most kStderrLineLimit).
    std::vector<std::string> stderrLines() const;

    // The pipes' size and the room of each read (an image arrives base64-encoded in one line).
    static constexpr size_t kReadBufferSize = KolvaAgent2CodexLineBuffer::kReadChunk;
    // How long the child's group has after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds kKillGrace{300};
    static constexpr size_t kStderrLineLimit = 200;
    // How long one request waits for its answer by default. The app-server answers at once
    // or after one network round trip; a minute without an answer is a hung peer.
    static constexpr std::chrono::milliseconds kRequestTimeout{60000};

private:
    void _stdinPump();
    void _outputPump(int fd, bool isStdout);
    void _onStdoutLine(KolvaAgent2CodexLineBuffer::Line& line);
    void _queueLine(std::string line);
    void _onStderrLine(const std::string& line);

    KolvaManualResetEvent& m_stopEvent;
    const KolvaManualResetEvent& m_cancelEvent;
    std::function<void()> m_activity;
    KolvaManualResetEvent m_ioStopEvent;
    KolvaManualResetEvent m_stdinLineEvent;
    KolvaManualResetEvent m_incomingEvent;
    std::atomic<int64_t> m_requestTimeoutMs{kRequestTimeout.count()};

    KolvaChildProcess m_child; // its pipe ends are handed to the three below
    KolvaFile::Descriptor m_stdinWrite;
    KolvaFile::Descriptor m_stdoutRead;
    KolvaFile::Descriptor m_stderrRead;
    KolvaThreadHandle m_stdinThread;
    KolvaThreadHandle m_stdoutThread;
    KolvaThreadHandle m_stderrThread;

    // Each is owned by its pump while it runs (no lock), and emptied by stop() after.
    KolvaAgent2CodexLineBuffer m_stdoutPending;
    KolvaAgent2CodexLineBuffer m_stderrPending;

    mutable std::mutex m_stdioLock; // guards the items below
    std::deque<std::string> m_stdinLines;
    std::deque<nlohmann::json> m_incoming;
    std::deque<std::string> m_stderrLines;
    std::string m_stdioFailure;
};

// The provider's sign-in failure: always "認証しなおしてください。". The transport raises it
// for an error answer that reads as a sign-in failure; negotiation, login and turns catch
// it by type.
class CodexAuthRequiredError : public std::runtime_error {
public:
    CodexAuthRequiredError() : std::runtime_error("認証しなおしてください。") {}
};

// {"method": method, "id": id} plus "params" when params is not null; no "jsonrpc".
nlohmann::json s_makeAppServerRequest(const std::string& method, uint64_t id, const nlohmann::json& params);
