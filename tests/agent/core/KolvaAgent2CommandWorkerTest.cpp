// The provider's worker and command queue: queue order on one thread, the open and closed
// queue, the two start rules, and the commands left when it stops.
#include "agent/core/KolvaAgent2CommandWorker.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Restart = KolvaAgent2CommandWorker::Restart;

// Passed to each start as the text of a refused start, and compared with what s_failureOf catches
// from a start that must be refused.
constexpr const char* kStartedText = "already started";
// Passed to each queue call as the text for a closed queue; the tests expect exactly this text
// back when the queue is closed.
constexpr const char* kClosedText = "not set up";

// Records what the worker ran, by kind and prompt, and on which thread.
struct Ran {
    // Guards items and threads: the worker thread appends to both while the test thread polls
    // through snapshot.
    std::mutex lock;
    std::vector<std::string> items;
    std::vector<std::thread::id> threads;
    // Set by the end callback that the first test passes to start.
    KolvaManualResetEvent ended;
    KolvaManualResetEvent entered; // a command has reached the runner

    // Builds the command callback for start. A gate lets a test hold the first command (the
    // negotiation) inside the runner until the gate is set, so that later commands pile up in the
    // queue behind it.
    std::function<void(KolvaAgent2Command&)> runner(KolvaManualResetEvent* gate = nullptr)
    {
        return [this, gate](KolvaAgent2Command& command) {
            // Set before the gate wait, so a test can learn that the worker is busy in a command
            // before it queues more.
            entered.set();
            if (gate)
                gate->wait();
            std::lock_guard<std::mutex> guard(lock);
            threads.push_back(std::this_thread::get_id());
            switch (command.kind) {
            case KolvaAgent2CommandKind::Negotiate:
                items.push_back("negotiate");
                // Releases the ready event that the tests wait on after start; only the
                // negotiation carries one.
                if (command.readyEvent)
                    command.readyEvent->set();
                break;
            case KolvaAgent2CommandKind::Turn:
                items.push_back("turn:" + command.prompt);
                break;
            case KolvaAgent2CommandKind::Login:
                items.push_back("login");
                break;
            }
        };
    }
    // Copies the list under the lock, so a polling loop never reads it while the worker appends to
    // it.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return items;
    }
};

// Returns the what() of a std::runtime_error thrown by call, or an empty string if nothing is
// thrown, so an empty result does not tell "no throw" from an empty message. Any other exception
// propagates.
std::string s_failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(KolvaAgent2CommandWorkerTest, CommandsRunInQueueOrderOnOneThreadAfterTheNegotiation)
{
    KolvaAgent2CommandWorker worker;
    Ran ran;
    KolvaManualResetEvent gate;
    KolvaManualResetEvent ready;
    // Arguments, in order: the restart rule, the refusal text, the runner, the end callback and
    // the ready event. The gate keeps the negotiation in the runner while the three commands below
    // are queued.
    ASSERT_TRUE(worker.start(Restart::Once, kStartedText, ran.runner(&gate), [&] { ran.ended.set(); }, &ready));
    worker.queueTurn(GUID{}, "a", {}, kClosedText, "");
    worker.queueLogin(kClosedText, "");
    worker.queueTurn(GUID{}, "b", {}, kClosedText, "");
    // Opened only after all three are queued, so the order checked below is the queue's order and
    // not an accident of timing.
    gate.set();
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    // Four entries are expected: the negotiation plus the three queued commands. The loop polls
    // every 5 ms until they appear or kTestWaitLimit passes.
    for (const auto end = std::chrono::steady_clock::now() + kTestWaitLimit;
         ran.snapshot().size() < 4 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran.snapshot(), (std::vector<std::string>{"negotiate", "turn:a", "login", "turn:b"}));
    worker.stop();
    worker.join();
    // By the time join returns, the worker has already called the end callback.
    EXPECT_TRUE(ran.ended.isSet());
    // Read without the lock, because join has ended the only thread that writes it.
    ASSERT_EQ(ran.threads.size(), 4u);
    for (const std::thread::id& id : ran.threads) {
        EXPECT_EQ(id, ran.threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(KolvaAgent2CommandWorkerTest, AClosedQueueRefusesWithItsTextBeforeAnyOtherRefusal)
{
    KolvaAgent2CommandWorker worker;
    // Before any start the queue is closed, and the closed text is used even though a non-empty
    // last argument is given.
    EXPECT_EQ(s_failureOf([&] { worker.queueTurn(GUID{}, "a", {}, kClosedText, "other"); }), kClosedText);
    Ran ran;
    ASSERT_TRUE(worker.start(Restart::Once, kStartedText, ran.runner(), {}, nullptr));
    // Once the worker has started, a non-empty last argument is itself the text of the refusal.
    EXPECT_EQ(s_failureOf([&] { worker.queueLogin(kClosedText, "stopped because"); }), "stopped because");
    // With an empty last argument, s_failureOf returns an empty string.
    EXPECT_EQ(s_failureOf([&] { worker.queueLogin(kClosedText, ""); }), "");
    // close shuts the queue while the worker still runs, so the closed text wins again.
    worker.close();
    EXPECT_EQ(s_failureOf([&] { worker.queueTurn(GUID{}, "a", {}, kClosedText, ""); }), kClosedText);
    worker.stop();
    worker.join();
}

TEST(KolvaAgent2CommandWorkerTest, OnceStartsOnlyOnceEvenAfterAStop)
{
    KolvaAgent2CommandWorker worker;
    Ran ran;
    ASSERT_TRUE(worker.start(Restart::Once, kStartedText, ran.runner(), {}, nullptr));
    EXPECT_EQ(s_failureOf([&] { worker.start(Restart::Once, kStartedText, ran.runner(), {}, nullptr); }),
              kStartedText);
    worker.stop();
    worker.join();
    EXPECT_EQ(s_failureOf([&] { worker.start(Restart::Once, kStartedText, ran.runner(), {}, nullptr); }),
              kStartedText);
    // The stop event stays set after join, since under Once nothing starts the worker again.
    EXPECT_TRUE(worker.stopEvent().isSet());
}

TEST(KolvaAgent2CommandWorkerTest, AfterStopRefusesWhileOpenAndStartsAFreshWorkerAfterAStop)
{
    KolvaAgent2CommandWorker worker;
    Ran ran;
    KolvaManualResetEvent ready;
    ASSERT_TRUE(worker.start(Restart::AfterStop, kStartedText, ran.runner(), {}, &ready));
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    EXPECT_EQ(s_failureOf([&] { worker.start(Restart::AfterStop, kStartedText, ran.runner(), {}, nullptr); }),
              kStartedText);
    // A failed negotiation: the queue is closed and the stop set from the worker's side.
    worker.close();
    worker.stopEvent().set();
    // Reset so that the wait below can only be released by the second negotiation.
    ready.reset();
    ASSERT_TRUE(worker.start(Restart::AfterStop, kStartedText, ran.runner(), {}, &ready));
    // A fresh start clears the stop event that was set by hand above.
    EXPECT_FALSE(worker.stopEvent().isSet());
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    worker.queueTurn(GUID{}, "again", {}, kClosedText, "");
    for (const auto end = std::chrono::steady_clock::now() + kTestWaitLimit;
         ran.snapshot().size() < 3 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    // Both runners record into the same Ran, so the list covers both runs: one negotiation each,
    // then the turn.
    EXPECT_EQ(ran.snapshot(), (std::vector<std::string>{"negotiate", "negotiate", "turn:again"}));
    worker.stop();
    worker.join();
}

TEST(KolvaAgent2CommandWorkerTest, CommandsLeftAtTheStopAreHandedBackUnrun)
{
    KolvaAgent2CommandWorker worker;
    Ran ran;
    KolvaManualResetEvent gate;
    KolvaManualResetEvent ready;
    ASSERT_TRUE(worker.start(Restart::AfterStop, kStartedText, ran.runner(&gate), {}, &ready));
    ASSERT_TRUE(ran.entered.waitFor(kTestWaitLimit)); // the negotiation runs and waits at the gate
    worker.queueTurn(GUID{}, "late", {}, kClosedText, "");
    // The stop arrives while the negotiation is held at the gate and "late" is still queued.
    worker.stop();
    gate.set(); // the running negotiation finishes; the stop ends the worker after it
    worker.join();
    const std::deque<KolvaAgent2Command> left = worker.takeQueued();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().kind, KolvaAgent2CommandKind::Turn);
    EXPECT_EQ(left.front().prompt, "late");
    // takeQueued empties the queue, so a second call finds nothing.
    EXPECT_TRUE(worker.takeQueued().empty());
}

// Nothing a command or the last call throws ends the program: each is reported, the worker
// goes on with the next command, and a negotiation that threw still releases its waiter.
TEST(KolvaAgent2CommandWorkerTest, WhatCommandsThrowIsReportedAndTheWorkerGoesOn)
{
    KolvaAgent2CommandWorker worker;
    std::mutex lock;
    std::vector<std::string> seen;
    const auto note = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(text);
    };
    KolvaManualResetEvent ended;
    KolvaManualResetEvent ready;
    ASSERT_TRUE(worker.start(
        Restart::Once, kStartedText,
        [&](KolvaAgent2Command& command) {
            if (command.kind == KolvaAgent2CommandKind::Negotiate)
                throw std::runtime_error("negotiation threw");
            if (command.prompt == "int")
                throw 42;
            note("ran:" + command.prompt);
        },
        [&] {
            ended.set();
            // The end callback runs at the stop, so its failure is the last one reported.
            throw std::runtime_error("ended threw");
        },
        &ready, [&](const std::string& text) { note("failed:" + text); }));
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    worker.queueTurn(GUID{}, "int", {}, kClosedText, "");
    worker.queueTurn(GUID{}, "after", {}, kClosedText, "");
    // Waits up to 2000 × 5 ms for the three reports that come before the stop: the two failures
    // and "ran:after".
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (seen.size() >= 3)
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    worker.stop();
    worker.join();
    ASSERT_TRUE(ended.isSet());
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"failed:negotiation threw",
                                              "failed:Agent2のコマンド実行中に不明な例外が発生しました。", "ran:after",
                                              "failed:ended threw"}));
}

// A command an earlier run left in the queue never runs ahead of the next negotiation.
TEST(KolvaAgent2CommandWorkerTest, TheNextNegotiationRunsBeforeAnythingLeftInTheQueue)
{
    KolvaAgent2CommandWorker worker;
    Ran ran;
    KolvaManualResetEvent gate;
    KolvaManualResetEvent ready;
    ASSERT_TRUE(worker.start(Restart::AfterStop, kStartedText, ran.runner(&gate), {}, &ready));
    ASSERT_TRUE(ran.entered.waitFor(kTestWaitLimit));
    // Queued while the first negotiation is held; the stop ends that run before "stale" can run.
    worker.queueTurn(GUID{}, "stale", {}, kClosedText, "");
    worker.stop();
    gate.set();
    worker.join();
    ready.reset();
    // No gate this time. The same Ran keeps recording, so the list goes on from the first run.
    ASSERT_TRUE(worker.start(Restart::AfterStop, kStartedText, ran.runner(), {}, &ready));
    ASSERT_TRUE(ready.waitFor(kTestWaitLimit));
    for (const auto end = std::chrono::steady_clock::now() + kTestWaitLimit;
         ran.snapshot().size() < 3 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    // "stale" was never taken out of the queue, so it survives the restart and runs only after the
    // second negotiation.
    EXPECT_EQ(ran.snapshot(), (std::vector<std::string>{"negotiate", "negotiate", "turn:stale"}));
    worker.stop();
    worker.join();
}

} // namespace
