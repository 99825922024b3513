// The view's side of a provider in the tests (Codex, LM Studio): records what it is told, in
// order; never blocks.
#pragma once

#include "agent/core/IKolvaAgent2Callback.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Keeps the order of lifecycle callbacks as short tags in events and their payloads in separate
// vectors, all under one mutex; the counters are atomic and can be read without it.
class KolvaAgent2RecordingCallback : public IKolvaAgent2Callback {
public:
    void onStartConnecting(IKolvaAgent2*) override { add("start"); }
    void onPrepareMessage(IKolvaAgent2*, const std::string& text) override
    {
        // The tag and the text are pushed under two separate lock holds, so a reader may briefly
        // see the tag before its text.
        add("prepare");
        std::lock_guard lock(mutex);
        prepares.push_back(text);
    }
    void onEndConnecting(IKolvaAgent2*) override
    {
        add("end");
        ++ends;
    }
    void onAccountNotification(IKolvaAgent2*, const KolvaAgent2AccountInfo& a) override
    {
        std::lock_guard lock(mutex);
        account = a;
    }
    void onLimitNotification(IKolvaAgent2*, const KolvaAgent2RateLimits& l) override
    {
        std::lock_guard lock(mutex);
        limits.push_back(l);
    }
    void onContextUsageNotification(IKolvaAgent2*, const KolvaAgent2ContextUsage&) override {}
    void onModelListNotification(IKolvaAgent2*, const KolvaAgent2ModelList& m) override
    {
        std::lock_guard lock(mutex);
        models = m;
    }
    void onRequireAuthorization(IKolvaAgent2*) override
    {
        add("auth");
        ++authRequests;
    }
    void onSignInWaiting(IKolvaAgent2*, const std::string& url) override
    {
        add("sign-in");
        std::lock_guard lock(mutex);
        signInUrls.push_back(url);
    }
    // Counted only, with no tag, because updates come too often for the event order to be useful.
    void onMessageUpdated(IKolvaAgent2*) override { ++messageUpdates; }
    void onTurnDelta(IKolvaAgent2*, const std::string& delta) override
    {
        std::lock_guard lock(mutex);
        deltas.push_back(delta);
    }
    // Callbacks these tests do not check are accepted and ignored.
    void onSystemNotification(IKolvaAgent2*, const KolvaAgent2SystemNotification&) override {}
    void onMcpProgress(IKolvaAgent2*, const KolvaAgent2McpProgress&) override {}
    void onAgentMemoAdded(IKolvaAgent2*, const GUID&) override {}
    void onAgentTaskAdded(IKolvaAgent2*, const GUID&) override {}
    void onOpenNodeRequest(IKolvaAgent2*, const GUID&, const std::optional<int64_t>&,
                           const std::optional<int64_t>&) override
    {
    }
    void onAbort(IKolvaAgent2*, const std::string& message) override
    {
        add("abort");
        std::lock_guard lock(mutex);
        aborts.push_back(message);
    }

    // Appends one event tag under the lock; the callbacks call it from provider threads.
    void add(const std::string& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so a test thread gets a consistent snapshot while a
    // provider thread may still be writing.
    template <class T>
    T read(const T& member)
    {
        std::lock_guard lock(mutex);
        return member;
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> prepares;
    std::vector<std::string> aborts;
    std::vector<std::string> signInUrls;
    std::vector<std::string> deltas;
    std::vector<KolvaAgent2RateLimits> limits;
    KolvaAgent2AccountInfo account;
    KolvaAgent2ModelList models;
    std::atomic<int> ends{0};
    std::atomic<int> authRequests{0};
    std::atomic<int> messageUpdates{0};
};
