// The loopback MCP endpoint of one agent provider: a minimal HTTP/1.1 server on 127.0.0.1
// at a port the system chooses, taking exactly one kind of request, an authenticated
// "POST /mcp" of one JSON-RPC message, which it hands to its owner's handleMcpRequest and
// answers. Transport only: it knows no MCP method or tool.
//
// One request per connection, one connection at a time, all on one accept thread, which
// also runs the tool call (and any wait for the user's approval). The stop event is that
// tool call's abort event, so stop() never waits for the user.
//
// States:  created --start--> running --stop--> stopped --start--> running (new event,
//          new port, new token) ... ; destruction stops first.
// Invariant: running exactly when the listening socket is open and the port is not 0.
//
// Every request is bounded before its token is looked at: a head over kMaxHeadBytes is
// dropped unanswered, a Content-Length over kMaxBodyBytes is answered 413 unread, and the
// whole request must arrive within the request time limit of its accept; so no local
// process can stall the endpoint or grow its memory without the token.
//
// Threads: start, stop and the accessors on the owner's threads (never stop from the
// accept thread: that would join itself); everything else on the accept thread.
#pragma once

#include "agent/mcp/IKolvaAgent2McpRequestHandler.h"
#include "platform/KolvaManualResetEvent.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class KolvaAgent2McpHttpServer {
public:
    static constexpr size_t kMaxHeadBytes = 16 * 1024;
    static constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kRequestTimeLimit{10000};
    // JSON nested deeper than this is refused as invalid: copying and printing a JSON value
    // recurse once per level, so a body of a few megabytes of brackets would overflow the
    // accept thread's stack. Real tool arguments stay far below it.
    static constexpr size_t kMaxJsonDepth = 512;
    static constexpr size_t kReceiveBytes = 8192;
    static constexpr size_t kSendChunkBytes = 65536;

    // owner must outlive the endpoint; it is not owned.
    explicit KolvaAgent2McpHttpServer(IKolvaAgent2McpRequestHandler* owner);
    KolvaAgent2McpHttpServer(const KolvaAgent2McpHttpServer&) = delete;
    KolvaAgent2McpHttpServer& operator=(const KolvaAgent2McpHttpServer&) = delete;
    ~KolvaAgent2McpHttpServer();

    // Listens on 127.0.0.1 at a port the system picks, makes a new token and starts the
    // accept thread; nothing when already running. A failing system call raises the shared
    // Win32 failure with its error number, after releasing what was acquired; a thread
    // that cannot be created raises std::system_error and leaves the endpoint running
    // without an accept thread until stop.
    void start();
    // Ends listening and the accept thread; safe on an endpoint that never started. From
    // the accept thread itself it raises std::system_error (resource deadlock would occur).
    void stop();
    bool isRunning() const;
    // "http://127.0.0.1:<port>/mcp", or empty when not running.
    std::string endpointUrl() const;
    uint16_t port() const { return m_port; }
    // The bearer token of this start (36 lower-case GUID characters), empty when not
    // running. It goes only to loopback peers: a child's environment, never a command line,
    // a file or a trace.
    const std::string& bearerToken() const { return m_token; }

    // Shortens the request time limit; for tests, before start.
    void setRequestTimeLimit(std::chrono::milliseconds limit) { m_requestTimeLimit = limit; }

    // The head's header lines as a map, names lower-cased (ASCII) and both sides trimmed of
    // space, tab, CR, LF, VT and FF; the request line is skipped, as are lines without
    // ":"; a later line replaces an earlier one of the same name.
    static std::map<std::string, std::string> s_parseHttpHeaders(const std::string& head);
    // A Content-Length value: the leading decimal digits (text after them is ignored); no
    // digit first (a sign, a space, letters) or a value beyond 64 bits gives nothing.
    static std::optional<uint64_t> s_parseContentLength(std::string_view value);
    // True when the JSON text opens more than `levels` arrays or objects inside one another
    // (brackets inside strings do not count).
    static bool s_isNestedDeeperThan(std::string_view text, size_t levels);
    // Byte comparison whose time depends only on the lengths, for the token.
    static bool s_equalsInConstantTime(std::string_view a, std::string_view b);

private:
    void acceptLoop();
    void handleConnection(int connection);
    // One read of at most length bytes: the count, 0 when the peer closed, -1 on an error,
    // on stop, or when the request deadline passed first.
    long recvWithTimeout(int connection, char* buffer, size_t length,
                         std::chrono::steady_clock::time_point deadline);
    // Sends the whole answer unless the peer goes away or stop is asked; a cut-short answer
    // is not reported.
    void sendResponse(int connection, int status, const char* reason, const std::string& body,
                      const char* contentType);
    bool _stopRequested() const;
    void _releaseSocket();

    IKolvaAgent2McpRequestHandler* m_owner;
    int m_listenSocket = -1;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<KolvaManualResetEvent> m_stopEvent;
    uint16_t m_port = 0;
    std::string m_token;
    std::chrono::milliseconds m_requestTimeLimit = kRequestTimeLimit;
};
