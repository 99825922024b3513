// The Codex app-server child process and its JSON-lines transport over stdio.
#include "agent/codex/KolvaAgent2CodexAppServer.h"

#include "agent/codex/KolvaAgent2CodexJsonLine.h"
#include "agent/codex/KolvaAgent2CodexReaders.h"
#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaMemoryAdvice.h"
#include "platform/KolvaChildProcess.h"
#include "platform/KolvaWaitAny.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using nlohmann::json;

namespace {

// Raised by sendMessage and request once the provider's stop event is set. waitNotification also
// raises it when the stop wakes it and no pipe failure was recorded.
constexpr const char* kStoppedText = "Codex app-server stdioを中断しました。";
constexpr const char* kNotJsonText = "Codex app-server stdioがJSONではない行を返しました。";

// Chosen by an output pump when its read reaches end-of-file. s_abortedText is used instead for a
// read that fails with an error.
const char* s_closedText(bool isStdout)
{
    return isStdout ? "Codex app-server stdout pipeが閉じられました。" : "Codex app-server stderr pipeが閉じられました。";
}

const char* s_abortedText(bool isStdout)
{
    return isStdout ? "Codex app-server stdout pipeの読み取りが中断されました。"
                    : "Codex app-server stderr pipeの読み取りが中断されました。";
}

// An empty line with room for bytes: a line of many megabytes (an image sent back) is
// written into huge pages, which fault a few times instead of once per 4 KB.
std::string s_lineWithRoom(size_t bytes)
{
    std::string line;
    line.reserve(bytes);
    // The advice covers the whole capacity, which can be larger than the bytes requested.
    s_adviseHugePages(line.data(), line.capacity());
    return line;
}

} // namespace

// request() calls this with null params to build only the head of its line, then splices the
// params into that text itself.
json s_makeAppServerRequest(const std::string& method, uint64_t id, const json& params)
{
    json request = json::object();
    request["method"] = method;
    request["id"] = id;
    if (!params.is_null())
        request["params"] = params;
    return request;
}

// The I/O stop resets manually, so every pump keeps seeing it until startIoThreads resets it. The
// line and incoming events reset automatically, so one wait consumes each signal; that is why the
// consumers drain their whole queue after each wake.
KolvaAgent2CodexAppServer::KolvaAgent2CodexAppServer(KolvaManualResetEvent& stopEvent,
                                                     const KolvaManualResetEvent& cancelEvent,
                                                     std::function<void()> activity)
    : m_stopEvent(stopEvent),
      m_cancelEvent(cancelEvent),
      m_activity(std::move(activity)),
      m_ioStopEvent(false, KolvaManualResetEvent::Reset::Manual),
      m_stdinLineEvent(false, KolvaManualResetEvent::Reset::Auto),
      m_incomingEvent(false, KolvaManualResetEvent::Reset::Auto)
{
}

KolvaAgent2CodexAppServer::~KolvaAgent2CodexAppServer()
{
    // Joins the pumps and ends the child's group, so none outlives the events and queues they use.
    stop();
}

void KolvaAgent2CodexAppServer::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                      const std::filesystem::path& workingFolder)
{
    // The check comes before anything is stopped, so an empty argv leaves a running child
    // untouched.
    if (argv.empty())
        throw std::invalid_argument("Codex app-serverの起動引数が空です。");
    // A restart ends the previous child and joins its pumps before the new descriptors replace the
    // old ones.
    if (m_child.pid() > 0)
        stop();

    // Its own process group, so stopping reaches whatever the tool starts in turn. A base64
    // image arrives as one line of many megabytes: larger pipes move it in far fewer
    // wake-ups of the pumps, which wait in poll together with the stop events.
    KolvaChildProcess::Launch launch(argv, environment, workingFolder);
    launch.stdinPipeSize = kReadBufferSize;
    launch.stdoutPipeSize = kReadBufferSize;
    if (const int error = m_child.start(launch))
        s_throwErrnoWin32Failure(error, __FILE__, __LINE__);
    // From here the three descriptors own the pipe ends; stop() closes them only after the pumps
    // have been joined.
    m_stdinWrite = KolvaFile::Descriptor(m_child.releaseStdin());
    m_stdoutRead = KolvaFile::Descriptor(m_child.releaseStdout());
    m_stderrRead = KolvaFile::Descriptor(m_child.releaseStderr());
}

void KolvaAgent2CodexAppServer::startIoThreads()
{
    // stop() left the I/O stop set. Without this reset the new pumps would leave their first wait
    // at once.
    m_ioStopEvent.reset();
    // The descriptors are copied into the lambdas by value, so start must run before this call.
    const int stdoutFd = m_stdoutRead.get();
    const int stderrFd = m_stderrRead.get();
    m_stdinThread = s_beginThread([this] { _stdinPump(); });
    m_stdoutThread = s_beginThread([this, stdoutFd] { _outputPump(stdoutFd, true); });
    m_stderrThread = s_beginThread([this, stderrFd] { _outputPump(stderrFd, false); });
    if (!m_stdinThread || !m_stdoutThread || !m_stderrThread)
        s_throwWin32Failure(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), __FILE__, __LINE__);
}

void KolvaAgent2CodexAppServer::stop()
{
    // Setting the I/O stop and both events wakes every pump from its wait before the joins. The
    // provider's stop event is not touched here.
    m_ioStopEvent.set();
    m_stdinLineEvent.set();
    m_incomingEvent.set();
    for (KolvaThreadHandle* pump : {&m_stdinThread, &m_stdoutThread, &m_stderrThread}) {
        if (*pump)
            pump->join();
    }
    // Closed after the joins, so no pump reads or writes a descriptor that has been closed or
    // reused.
    m_stdinWrite.close();
    m_stdoutRead.close();
    m_stderrRead.close();
    m_child.endGroup(kKillGrace);
    {
        std::lock_guard<std::mutex> lock(m_stdioLock);
        m_stdinLines.clear();
        m_incoming.clear();
        m_stderrLines.clear();
        // Clearing the failure text lets a later start begin with a sound transport.
        m_stdioFailure.clear();
    }
    // The pumps have ended: their buffers are free to empty.
    m_stdoutPending.clear();
    m_stderrPending.clear();
    // Reset last, so a signal left over from the old child cannot wake the first wait meant for
    // the next one.
    m_stdinLineEvent.reset();
    m_incomingEvent.reset();
}

void KolvaAgent2CodexAppServer::sendMessage(const json& message)
{
    if (m_stopEvent.isSet())
        s_throwRuntimeError(kStoppedText);
    s_logCodexJson("send", "handled", message);
    // The size is counted first so the text is written into one allocation; the extra byte is for
    // the newline.
    std::string line = s_lineWithRoom(s_compactJsonSize(message) + 1);
    s_appendCompactJson(line, message);
    line += '\n';
    _queueLine(std::move(line));
}

void KolvaAgent2CodexAppServer::_queueLine(std::string line)
{
    // Each queued line counts as activity for the provider's turn before the pump has written it.
    if (m_activity)
        m_activity();
    {
        std::lock_guard<std::mutex> lock(m_stdioLock);
        m_stdinLines.push_back(std::move(line));
    }
    // Signalled after the lock is released, keeping m_stdioLock a leaf lock.
    m_stdinLineEvent.set();
}

json KolvaAgent2CodexAppServer::request(const std::string& method, uint64_t id, const json& params)
{
    if (m_stopEvent.isSet())
        s_throwRuntimeError(kStoppedText);
    // The line of s_makeAppServerRequest, written around params rather than around a copy
    // of them (an image can make them megabytes). Members in name order, as dump writes them.
    const json head = s_makeAppServerRequest(method, id, json());
    // The 12 bytes cover the ten of ,"params": plus the closing brace and the newline, with one
    // byte to spare. "params" sorts after both "id" and "method", so appending it at the end keeps
    // dump's member order.
    std::string line = s_lineWithRoom(s_compactJsonSize(head) + 12 + (params.is_null() ? 0 : s_compactJsonSize(params)));
    s_appendCompactJson(line, head);
    if (!params.is_null()) {
        // Compact output of an object always ends in '}', so removing the last byte reopens the
        // head.
        line.pop_back(); // the closing brace
        line += ",\"params\":";
        s_appendCompactJson(line, params);
        line += '}';
    }
    line += '\n';
    _queueLine(std::move(line));
    // This is the id as stored in the head, a number. takeResponse compares by dump, so only a
    // numeric 1000 matches, not "1000".
    const json& requestId = head["id"];
    // An answer that is already queued is taken without waiting.
    if (auto answer = takeResponse(requestId))
        return std::move(*answer);
    KolvaWaitAny wait;
    wait.addEvent(m_stopEvent);
    wait.addEvent(m_incomingEvent);
    const auto deadline = std::chrono::steady_clock::now() + requestTimeout();
    for (;;) {
        // The 50 ms limit brings the loop back regularly to check the deadline. It also matters
        // because a notification arriving in between consumes the auto-reset incoming signal
        // without being this answer.
        const int ready = wait.wait(std::chrono::milliseconds(50));
        // Checked before the stop index: an answer that came along with the stop is still
        // returned. A recorded failure is raised from here first.
        if (auto answer = takeResponse(requestId))
            return std::move(*answer);
        // Index 0 is the provider's stop; this branch means a stop without a recorded pipe
        // failure.
        if (ready == 0)
            s_throwRuntimeError(kStoppedText);
        if (std::chrono::steady_clock::now() >= deadline) {
            // A peer that does not answer in time is failed for good: a late answer would
            // otherwise meet a later request, and every waiter is released now.
            abortStdio("Codex app-serverが応答しませんでした（" + method + "）。");
            // The failure is now recorded, so takeResponse raises the kept text. That is the first
            // failure recorded, which may predate this time-out.
            if (auto answer = takeResponse(requestId))
                return std::move(*answer);
        }
    }
}

void KolvaAgent2CodexAppServer::setRequestTimeout(std::chrono::milliseconds timeout)
{
    // Atomic, so the time-out can be set from another thread while a request runs.
    m_requestTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds KolvaAgent2CodexAppServer::requestTimeout() const
{
    return std::chrono::milliseconds(m_requestTimeoutMs.load());
}

std::optional<json> KolvaAgent2CodexAppServer::takeResponse(const json& id)
{
    // dump gives an exact JSON identity: id 7 becomes "7" and id "7" becomes "\"7\"", so the two
    // never match.
    const std::string wanted = id.dump();
    json message;
    {
        std::lock_guard<std::mutex> lock(m_stdioLock);
        // Once the transport has failed, no queued answer is handed out; every caller sees the
        // failure instead.
        if (!m_stdioFailure.empty())
            s_throwRuntimeError(m_stdioFailure);
        auto match = m_incoming.end();
        for (auto it = m_incoming.begin(); it != m_incoming.end(); ++it) {
            // Lines that are not objects, such as a bare array or number, cannot carry an id and
            // are skipped.
            if (!it->is_object())
                continue;
            const auto member = it->find("id");
            // The first match in arrival order wins. A later duplicate stays queued and reaches
            // waitNotification.
            if (member != it->end() && member->dump() == wanted) {
                match = it;
                break;
            }
        }
        if (match == m_incoming.end())
            return std::nullopt;
        // Moved out and erased under the lock; logging and error handling follow outside it.
        message = std::move(*match);
        m_incoming.erase(match);
    }
    // Any "error" member makes the answer fail, whatever its value.
    if (message.contains("error")) {
        s_logCodexJson("response/receive", "unhandled", message);
        if (s_isAuthErrorResponse(message))
            throw CodexAuthRequiredError();
        s_throwRuntimeError("Codex app-serverがJSON-RPC errorを返しました。");
    }
    s_logCodexJson("response/receive", "handled", message);
    const auto result = message.find("result");
    // An answer without "result" yields a null value, not nullopt, so the caller still knows it
    // was answered.
    if (result == message.end())
        return json();
    return std::move(*result);
}

std::optional<json> KolvaAgent2CodexAppServer::waitNotification(uint32_t timeoutMs)
{
    // This takes the oldest message of any kind, answers included, not only notifications.
    const auto popOldest = [this]() -> std::optional<json> {
        std::lock_guard<std::mutex> lock(m_stdioLock);
        if (!m_stdioFailure.empty())
            s_throwRuntimeError(m_stdioFailure);
        if (m_incoming.empty())
            return std::nullopt;
        json message = std::move(m_incoming.front());
        m_incoming.pop_front();
        return message;
    };
    if (auto message = popOldest())
        return message;
    KolvaWaitAny wait;
    wait.addEvent(m_stopEvent);
    wait.addEvent(m_cancelEvent);
    wait.addEvent(m_incomingEvent);
    // The indices follow the order the events were added: 0 is stop, 1 is cancel, 2 is incoming. A
    // time-out returns none of these.
    const int ready = wait.wait(std::chrono::milliseconds(timeoutMs));
    if (ready == 0) {
        // A recorded pipe failure says more than the stop it caused.
        const std::string failure = failureText();
        s_throwRuntimeError(failure.empty() ? std::string(kStoppedText) : failure);
    }
    // Cancel and time-out both return nothing. The cancel event is only read here and is never
    // reset.
    if (ready != 2)
        return std::nullopt;
    return popOldest();
}

void KolvaAgent2CodexAppServer::abortStdio(const std::string& message)
{
    {
        std::lock_guard<std::mutex> lock(m_stdioLock);
        // Only the first failure is kept. A pipe that closes after a time-out does not replace the
        // time-out's text.
        if (m_stdioFailure.empty())
            m_stdioFailure = message;
    }
    // Setting the provider's stop wakes request, waitNotification and every pump, since all of
    // their waits include it.
    m_stopEvent.set();
    m_incomingEvent.set();
    m_stdinLineEvent.set();
}

std::string KolvaAgent2CodexAppServer::failureText() const
{
    std::lock_guard<std::mutex> lock(m_stdioLock);
    return m_stdioFailure;
}

std::vector<std::string> KolvaAgent2CodexAppServer::stderrLines() const
{
    std::lock_guard<std::mutex> lock(m_stdioLock);
    return {m_stderrLines.begin(), m_stderrLines.end()};
}

void KolvaAgent2CodexAppServer::_stdinPump()
{
    const int fd = m_stdinWrite.get();
    // A write or read that fails while either stop is set is taken as part of stopping and is not
    // recorded as a failure.
    const auto stopping = [this] { return m_stopEvent.isSet() || m_ioStopEvent.isSet(); };
    try {
        KolvaWaitAny lineWait;
        lineWait.addEvent(m_stopEvent);
        lineWait.addEvent(m_ioStopEvent);
        lineWait.addEvent(m_stdinLineEvent);
        KolvaWaitAny writeWait;
        writeWait.addEvent(m_stopEvent);
        writeWait.addEvent(m_ioStopEvent);
        writeWait.addWritable(fd);
        for (;;) {
            // Indices 0 and 1 are the two stops, so any value below 2 ends the pump.
            if (lineWait.wait(KolvaWaitAny::kInfinite) < 2)
                return;
            // Every queued line goes out before the next wait: one signal may stand for many.
            for (;;) {
                std::string line;
                {
                    std::lock_guard<std::mutex> lock(m_stdioLock);
                    if (m_stdinLines.empty())
                        break;
                    line = std::move(m_stdinLines.front());
                    m_stdinLines.pop_front();
                }
                size_t written = 0;
                // A line of megabytes usually goes out in several partial writes; written tracks
                // how far the line has got.
                while (written < line.size()) {
                    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
                    if (n > 0) {
                        written += static_cast<size_t>(n);
                        continue;
                    }
                    if (n == -1 && errno == EINTR)
                        continue;
                    // The descriptor does not block, so a full pipe returns EAGAIN and the pump
                    // waits until it becomes writable or a stop arrives.
                    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        if (writeWait.wait(KolvaWaitAny::kInfinite) < 2)
                            return;
                        continue;
                    }
                    const int error = errno;
                    if (stopping())
                        return;
                    // EPIPE means the child's read end is closed, usually because the child has
                    // exited.
                    if (error == EPIPE) {
                        abortStdio("Codex app-server stdin pipeが閉じられました。");
                    } else {
                        s_debugOutput("Codex app-server stdin write failed: " + std::string(std::strerror(error)));
                        abortStdio("Codex app-server stdin pipeへの書き込みが中断されました。");
                    }
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        // A thrown error becomes the transport's failure text unless stopping is already under
        // way.
        if (!stopping())
            abortStdio(e.what());
    }
}

void KolvaAgent2CodexAppServer::_outputPump(int fd, bool isStdout)
{
    const auto stopping = [this] { return m_stopEvent.isSet() || m_ioStopEvent.isSet(); };
    try {
        // Each buffer is used only by its own pump, so it needs no lock.
        KolvaAgent2CodexLineBuffer& pending = isStdout ? m_stdoutPending : m_stderrPending;
        const std::function<void(KolvaAgent2CodexLineBuffer::Line&)> onLine = [this, isStdout](auto& line) {
            if (isStdout)
                _onStdoutLine(line);
            else
                _onStderrLine(std::string(line.text()));
        };
        KolvaWaitAny wait;
        wait.addEvent(m_stopEvent);
        wait.addEvent(m_ioStopEvent);
        wait.addReadable(fd);
        for (;;) {
            if (wait.wait(KolvaWaitAny::kInfinite) < 2)
                return;
            // readFrom reads one chunk. takeLines hands over each complete line, and an unfinished
            // tail waits for the next read.
            const ssize_t n = pending.readFrom(fd);
            if (n > 0) {
                pending.takeLines(onLine);
                continue;
            }
            if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // n == 0 is end-of-file; errno is only read after a failed read.
            const int error = n == 0 ? 0 : errno;
            if (stopping())
                return;
            // The end of the pipe is the child gone (or its end closed): the broken pipe. An
            // unfinished last line is no message.
            if (error == 0) {
                abortStdio(s_closedText(isStdout));
            } else {
                s_debugOutput("Codex app-server pipe read failed: " + std::string(std::strerror(error)));
                abortStdio(s_abortedText(isStdout));
            }
            return;
        }
    } catch (const std::exception& e) {
        if (!stopping())
            abortStdio(e.what());
    }
}

void KolvaAgent2CodexAppServer::_onStdoutLine(KolvaAgent2CodexLineBuffer::Line& line)
{
    // A long line (an image) is parsed out of the buffer it arrived in, which its base64
    // string then keeps.
    json message = line.isLong() ? s_parseOwnedJsonLine(line.take()) : s_parseJsonLine(line.text());
    if (message.is_discarded()) {
        // One bad line must not end the conversation, let alone the program.
        s_debugOutput(kNotJsonText);
        return;
    }
    // Only lines that parse count as activity on stdout, while every stderr line does.
    if (m_activity)
        m_activity();
    {
        std::lock_guard<std::mutex> lock(m_stdioLock);
        // Answers and notifications share this one queue in arrival order; takeResponse picks its
        // answer out by id.
        m_incoming.push_back(std::move(message));
    }
    m_incomingEvent.set();
}

void KolvaAgent2CodexAppServer::_onStderrLine(const std::string& line)
{
    if (m_activity)
        m_activity();
    std::lock_guard<std::mutex> lock(m_stdioLock);
    m_stderrLines.push_back(line);
    // Only the newest 200 lines are kept: when the 201st arrives, the oldest is dropped.
    while (m_stderrLines.size() > kStderrLineLimit)
        m_stderrLines.pop_front();
}
