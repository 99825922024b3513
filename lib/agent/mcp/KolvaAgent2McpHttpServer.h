// The loopback MCP endpoint of one agent provider: a minimal HTTP/1.1 server on 127.0.0.1
// at a port the system chooses, taking exactly one kind of request, an authenticated
// "POST /mcp" of one JSON-RPC message, which it hands to its owner and answers. Transport
// only: it knows no MCP method or tool.
//
// One request per connection. One I/O thread serves every connection side by side with one
// poll() (reading requests, writing answers, watching the clients of running requests), and
// a small pool of worker threads runs the requests that arrived whole (the JSON parse and
// the tool call). A tool call that waits for the user's approval holds no worker: the owner
// hands it back parked, the I/O thread keeps it beside its connection, looks every slice
// whether it is due (decided, cancelled, timed out) and then has a worker resume it. So no
// peer delays another: a silent, dribbling or non-reading peer, or a call waiting for the
// user, costs its descriptor and its buffer, never a thread.
//
// States:  created --start--> running --stop--> stopped --start--> running (new event,
//          new port, new token) ... ; destruction stops first.
// Invariant: running exactly when the listening socket is open and the port is not 0.
//
// Connection states (one each, owned by the I/O thread):
//   reading --whole request--> running (worker) --answer--> writing --sent--> lingering --> closed
//                              running --parked--> parked --due--> running (worker resumes it)
//   reading --refused head (404, 401, 400, 413)-----------> writing
//   reading/writing/lingering --deadline passed, peer gone, stop--> closed
//   running/parked --client gone (closed, reset) or stop--> closed: the request's abort event
//                    is set and a parked call is withdrawn, so nothing runs for it later
//
// Every request is bounded before its token is looked at: a head over kMaxHeadBytes is
// dropped unanswered, the head must arrive within the head time limit of its accept and
// the whole request within the request time limit. Once the head is whole, the request line
// is looked at (404 for anything but "POST /mcp"), then the token (401), and only then the
// Content-Length (400 unreadable, 413 over kMaxBodyBytes, answered with the body unread).
// An answer must be taken by the peer within the response time limit of its being ready.
// Every answer is delivered before the connection closes: the endpoint then shuts its
// sending side and reads and drops what the peer still sends (a refused body) until the
// peer closes, kLingerBytes have come or the linger time limit passes, so the peer never
// meets a reset before it has read the answer.
// At most kMaxConnections connections are open at once. At the cap a new connection takes
// the place of the oldest one that has not shown the token (or has its answer already); one
// that finds only connections with the token is refused at once (503) and closed, never
// queued behind the others. So no local process can stall the endpoint, lock the agent out
// or grow its memory without the token.
//
// Threads: start, stop and the accessors on the owner's threads (never stop from the I/O
// or a worker thread: that would join itself); everything else on the endpoint's threads.
#pragma once

#include "agent/mcp/IKolvaAgent2McpParkedRequest.h"
#include "agent/mcp/IKolvaAgent2McpRequestHandler.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaManualResetEvent.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

class KolvaAgent2McpHttpServer {
public:
    static constexpr size_t kMaxHeadBytes = 16 * 1024;
    static constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;
    // Every client sends its head at once; only the body may take longer.
    static constexpr std::chrono::milliseconds kHeadTimeLimit{3000};
    static constexpr std::chrono::milliseconds kRequestTimeLimit{10000};
    static constexpr std::chrono::milliseconds kResponseTimeLimit{10000};
    // After an answer: how long, and how much, the rest of a refused body is read and dropped.
    static constexpr std::chrono::milliseconds kLingerTimeLimit{5000};
    static constexpr uint64_t kLingerBytes = 16 * 1024 * 1024;
    // Open connections at once. Each waiting one costs a descriptor and at most a head's
    // bytes, so the cap sits well above what a few honest clients need.
    static constexpr size_t kMaxConnections = 256;
    // Requests run side by side; a tool call waiting for the user holds none of them.
    static constexpr size_t kWorkerThreads = 4;
    // Connections taken from the listening socket per wake of the I/O thread.
    static constexpr size_t kAcceptsPerWake = 32;
    // How often parked calls are looked at (their time limit, on the owner's clock).
    static constexpr std::chrono::milliseconds kParkedSlice{50};
    // JSON nested deeper than this is refused as invalid (the program's bound on every JSON
    // it reads): a body of a few megabytes of brackets never reaches the tools. Real tool
    // arguments stay far below it.
    static constexpr size_t kMaxJsonDepth = kKolvaJsonMaxDepth;
    static constexpr size_t kReceiveBytes = 8192;
    static constexpr size_t kSendChunkBytes = 65536;

    // owner must outlive the endpoint; it is not owned.
    explicit KolvaAgent2McpHttpServer(IKolvaAgent2McpRequestHandler* owner);
    KolvaAgent2McpHttpServer(const KolvaAgent2McpHttpServer&) = delete;
    KolvaAgent2McpHttpServer& operator=(const KolvaAgent2McpHttpServer&) = delete;
    ~KolvaAgent2McpHttpServer();

    // Listens on 127.0.0.1 at a port the system picks, makes a new token and starts the
    // I/O thread and the workers; nothing when already running. A failing system call
    // raises the shared Win32 failure with its error number, after releasing what was
    // acquired; a thread that cannot be created raises std::system_error and leaves the
    // endpoint running with the threads made so far until stop.
    void start();
    // Ends listening, every connection and the endpoint's threads; safe on an endpoint that
    // never started. From one of those threads it raises std::system_error (resource
    // deadlock would occur).
    void stop();
    bool isRunning() const;
    // "http://127.0.0.1:<port>/mcp", or empty when not running.
    std::string endpointUrl() const;
    uint16_t port() const { return m_port; }
    // The bearer token of this start (36 lower-case GUID characters), empty when not
    // running. It goes only to loopback peers: a child's environment, never a command line,
    // a file or a trace.
    const std::string& bearerToken() const { return m_token; }

    // Change the time limits; for tests and benchmarks, before start.
    void setHeadTimeLimit(std::chrono::milliseconds limit) { m_headTimeLimit = limit; }
    void setRequestTimeLimit(std::chrono::milliseconds limit) { m_requestTimeLimit = limit; }
    void setResponseTimeLimit(std::chrono::milliseconds limit) { m_responseTimeLimit = limit; }
    void setLingerTimeLimit(std::chrono::milliseconds limit) { m_lingerTimeLimit = limit; }
    // Called on the I/O thread of every endpoint for each connection it closes because its
    // deadline passed (a head, a request, an answer or a linger not done in time): the step a
    // test acts at instead of sleeping past a limit. Null: nothing.
    using DeadlineHook = void (*)();
    static void setDeadlineHookForTesting(DeadlineHook hook);

    // The head's header lines as a map, names lower-cased (ASCII) and both sides trimmed of
    // space, tab, CR, LF, VT and FF; the request line is skipped, as are lines without
    // ":"; a later line replaces an earlier one of the same name.
    static std::map<std::string, std::string> s_parseHttpHeaders(const std::string& head);
    // A Content-Length value: the leading decimal digits (text after them is ignored); no
    // digit first (a sign, a space, letters) or a value beyond 64 bits gives nothing.
    static std::optional<uint64_t> s_parseContentLength(std::string_view value);
    // Byte comparison whose time depends only on the lengths, for the token.
    static bool s_equalsInConstantTime(std::string_view a, std::string_view b);
    // The text of the top-level "id" member as it stands in the JSON object text (the last
    // one when repeated), when it is a number the parsed value cannot give back exactly
    // (a fraction, an exponent, a value beyond 64 bits); empty otherwise.
    static std::string s_rawNumericId(std::string_view body);
    // The answer's text with its "id" written as rawId (first member), or the plain dump
    // when rawId is empty.
    static std::string s_dumpWithRawId(nlohmann::json response, const std::string& rawId);

private:
    using Clock = std::chrono::steady_clock;
    using Parked = std::unique_ptr<IKolvaAgent2McpParkedRequest>;
    struct Connection;
    // A request for a worker: a body to run, or a parked request to resume.
    struct Job {
        uint64_t connection = 0;
        std::string body;
        std::shared_ptr<KolvaManualResetEvent> abort; // set when the client goes or the endpoint stops
        Parked parked;
        std::string rawId;
    };
    struct Done {
        uint64_t connection = 0;
        std::string message; // the whole HTTP answer; empty (and not parked): close without one
        Parked parked;       // the request waits for the user
        std::string rawId;   // the id as it came, for the parked request's answer
    };

    void ioLoop();
    void workerLoop();
    // Reads what arrived; false when the connection is to close at once.
    bool _readSome(Connection& connection, Clock::time_point now);
    // Writes what the socket takes, then lingers once all is out; false when it failed.
    bool _writeSome(Connection& connection, Clock::time_point now);
    // Reads and drops what the peer sends after its request or its answer; false when the
    // peer has gone (closed, reset) or sent more than `limit` bytes.
    bool _dropIncoming(Connection& connection, uint64_t limit);
    // Looks at a whole head: a refusal goes to writing, a request waits for its body.
    bool _examineHead(Connection& connection, Clock::time_point now);
    void _answerAt(Connection& connection, std::string message, Clock::time_point now);
    // Accepts what waits at the listening socket; at the cap a connection without the token
    // makes room, or the newcomer is refused.
    void _acceptAll(std::unordered_map<uint64_t, std::unique_ptr<Connection>>& connections, uint64_t& nextConnection,
                    Clock::time_point now, Clock::time_point& acceptPausedUntil);
    // The whole HTTP answer to one request body (worker thread); empty with parked set when
    // the request waits for the user.
    std::string _runRequest(const std::string& body, const KolvaManualResetEvent* abortEvent, Parked& parked,
                            std::string& rawId);
    void _queueJob(Job job);
    bool _stopRequested() const;
    bool _isOwnThread() const;
    void _releaseSocket();

    IKolvaAgent2McpRequestHandler* m_owner;
    int m_listenSocket = -1;
    std::thread m_ioThread;
    std::vector<std::thread> m_workers;
    // Wakes the I/O thread when a worker has an answer or a parked call may be due; shared
    // with the parked calls' wakes, which may come after the endpoint stopped.
    std::shared_ptr<KolvaManualResetEvent> m_wakeEvent;
    std::mutex m_jobsMutex; // guards the two queues
    std::condition_variable m_jobsReady;
    std::deque<Job> m_jobs;
    std::vector<Done> m_done;
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<KolvaManualResetEvent> m_stopEvent;
    uint16_t m_port = 0;
    std::string m_token;
    std::chrono::milliseconds m_headTimeLimit = kHeadTimeLimit;
    std::chrono::milliseconds m_requestTimeLimit = kRequestTimeLimit;
    std::chrono::milliseconds m_responseTimeLimit = kResponseTimeLimit;
    std::chrono::milliseconds m_lingerTimeLimit = kLingerTimeLimit;
};
