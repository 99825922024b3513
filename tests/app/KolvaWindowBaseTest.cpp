// Window base: the handle registry and message payload ownership across threads.
#include "KolvaAppTestSupport.h"

#include "KolvaWindowBase.h"
#include "KolvaWindowMessages.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>


namespace {

// Message id used only by these tests; CountingWindow answers 0 to every other message and counts
// none of them.
constexpr uint32_t kTestMessage = WM_APP + 900;

// A payload that records its own destruction; a second destruction is caught.
struct TrackedPayload {
    // Points at one counter per payload id; each test sets it before making payloads and sets it
    // back to null when done.
    static std::vector<std::atomic<int>>* s_deaths;
    explicit TrackedPayload(size_t id) : id(id) {}
    // Counting rather than flagging lets a test tell a leak (0) from a double destruction (2).
    ~TrackedPayload() { (*s_deaths)[id].fetch_add(1); }
    size_t id;
};
std::vector<std::atomic<int>>* TrackedPayload::s_deaths = nullptr;

class CountingWindow : public KolvaWindowBase {
public:
    CountingWindow() : KolvaWindowBase(nullptr) {}
    // Answers wParam + 1 to the test message, so a send carrying 41 comes back as 42.
    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override
    {
        if (message != kTestMessage)
            return 0;
        ++handled;
        // Half the messages are taken by the receiver, the rest left to the message.
        if (wParam % 2 == 0)
            taken.push_back(lParam.take<TrackedPayload>());
        return static_cast<intptr_t>(wParam) + 1;
    }
    int handled = 0;
    // Taken payloads live as long as the window, so resetting the window is what destroys them.
    std::vector<std::unique_ptr<TrackedPayload>> taken;
};

class KolvaWindowBaseTest : public KolvaAppTest {};

} // namespace

TEST_F(KolvaWindowBaseTest, HandlesAreNeverReusedAndDieWithTheirWindow)
{
    KolvaWindowHandle first;
    {
        CountingWindow window;
        // A live window's handle is non-zero and maps back to the very object.
        first = window.handle();
        EXPECT_NE(first, 0u);
        EXPECT_TRUE(KolvaWindowBase::s_isWindow(first));
        EXPECT_EQ(KolvaWindowBase::s_fromHandle(first), &window);
    }
    EXPECT_FALSE(KolvaWindowBase::s_isWindow(first));
    EXPECT_EQ(KolvaWindowBase::s_fromHandle(first), nullptr);
    CountingWindow next;
    // A new window gets a fresh handle rather than the one just released.
    EXPECT_NE(next.handle(), first);
    EXPECT_FALSE(KolvaWindowBase::s_isWindow(0));
}

TEST_F(KolvaWindowBaseTest, PostsFromFourThreadsFreeEveryPayloadExactlyOnce)
{
    constexpr size_t kThreads = 4;
    constexpr size_t kPerThread = 3000;
    std::vector<std::atomic<int>> deaths(kThreads * kPerThread);
    TrackedPayload::s_deaths = &deaths;

    auto live = std::make_unique<CountingWindow>();
    auto doomed = std::make_unique<CountingWindow>();
    const KolvaWindowHandle liveHandle = live->handle();
    const KolvaWindowHandle doomedHandle = doomed->handle();
    const KolvaWindowHandle neverHandle = 0xFFFFFFFFull; // no window ever had it

    std::atomic<int> postedToLive{0};
    std::atomic<int> postedToDoomed{0};
    std::atomic<int> refused{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (size_t i = 0; i < kPerThread; ++i) {
                const size_t id = t * kPerThread + i;
                const KolvaWindowHandle targets[] = {liveHandle, doomedHandle, neverHandle};
                // id % 3 spreads the posts evenly: ids 0, 3, 6 go to the live window, 1, 4, 7 to
                // the doomed one, 2, 5, 8 to the never-window, so 4000 of the 12000 go to each.
                const KolvaWindowHandle target = targets[id % 3];
                auto param = KolvaMessageParam::make<TrackedPayload>(id);
                // Posts to the doomed window may be accepted before its reset and refused after
                // it, which is why refused is checked only as at least the 4000 never-window
                // posts.
                if (KolvaWindowBase::s_postMessage(target, kTestMessage, id, std::move(param)))
                    (target == liveHandle ? postedToLive : postedToDoomed).fetch_add(1);
                else
                    refused.fetch_add(1);
            }
            finished.fetch_add(1);
        });
    }
    // The doomed window is destroyed while the threads are still posting to it.
    EXPECT_TRUE(s_waitUntil([&] { return started.load() == static_cast<int>(kThreads); }));
    // Waits until the doomed window has more than 200 accepted posts, or until every thread has
    // finished if they outran the wait.
    ASSERT_TRUE(s_waitUntil([&] { return postedToDoomed.load() > 200 || finished.load() == static_cast<int>(kThreads); }));
    // Delivers what is queued so far, so the doomed window has handled some messages before it is
    // destroyed.
    QCoreApplication::processEvents();
    const int doomedHandledBefore = doomed->handled;
    doomed.reset();
    for (std::thread& thread : threads)
        thread.join();
    // Every post the live window accepted must reach its handler before the counts are compared.
    EXPECT_TRUE(s_waitUntil([&] { return live->handled == postedToLive.load(); }));

    EXPECT_EQ(live->handled, postedToLive.load());
    EXPECT_GT(doomedHandledBefore, 0);
    EXPECT_GE(refused.load(), static_cast<int>(kThreads * kPerThread / 3)); // every post to the never-window
    live.reset(); // frees the payloads it took

    // Each payload, whether taken, left in its message, refused or still queued for the destroyed
    // window, must have been destroyed exactly once.
    for (size_t id = 0; id < deaths.size(); ++id)
        ASSERT_EQ(deaths[id].load(), 1) << "payload " << id;
    TrackedPayload::s_deaths = nullptr;
}

TEST_F(KolvaWindowBaseTest, SendFromAWorkerWaitsForTheHandlerOrTheWindowsEnd)
{
    std::vector<std::atomic<int>> deaths(2);
    TrackedPayload::s_deaths = &deaths;
    auto window = std::make_unique<CountingWindow>();
    const KolvaWindowHandle handle = window->handle();

    std::atomic<intptr_t> answer{-1};
    // The worker blocks until the handler has run; the 41 it sends comes back as 42.
    std::thread sender([&] { answer = KolvaWindowBase::s_sendMessage(handle, kTestMessage, 41, KolvaMessageParam::make<TrackedPayload>(0)); });
    ASSERT_TRUE(s_waitUntil([&] { return answer.load() != -1; }));
    sender.join();
    EXPECT_EQ(answer.load(), 42);

    // A window destroyed before it handles the message releases the waiting sender.
    answer = -1;
    std::atomic<bool> waiting{false};
    // The hook fires once the worker is waiting, so the window is destroyed only while the send is
    // pending.
    KolvaWindowBase::s_setSendWaitHookForTesting([&] { waiting = true; });
    std::thread blocked([&] {
        answer = KolvaWindowBase::s_sendMessage(handle, kTestMessage, 7, KolvaMessageParam::make<TrackedPayload>(1));
    });
    // Only this thread's loop could deliver the message: it waits for the sender without it.
    while (!waiting.load())
        std::this_thread::yield();
    // Destroying the window releases the blocked sender with 0 and destroys payload 1 even though
    // no handler ever saw it.
    window.reset();
    blocked.join();
    KolvaWindowBase::s_setSendWaitHookForTesting(nullptr);
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(deaths[0].load(), 1);
    EXPECT_EQ(deaths[1].load(), 1);
    TrackedPayload::s_deaths = nullptr;

    // On the UI thread a send is a direct call; to no window it answers 0.
    CountingWindow direct;
    EXPECT_EQ(KolvaWindowBase::s_sendMessage(direct.handle(), kTestMessage, 1), 2);
    EXPECT_EQ(direct.handled, 1);
    // This handle belongs to the window destroyed above, so the send answers 0.
    EXPECT_EQ(KolvaWindowBase::s_sendMessage(handle, kTestMessage, 1), 0);
}

TEST_F(KolvaWindowBaseTest, ParamsTellValuesFromPayloadsAndGiveOnlyTheirOwnType)
{
    // The two flags combine into the plain value 3, which carries no payload of any type.
    KolvaMessageParam value = KolvaMessageParam::fromValue(KOLVA_HOTKEY_CTRL | KOLVA_HOTKEY_SHIFT);
    EXPECT_FALSE(value.hasPayload());
    EXPECT_EQ(value.value(), 3);
    EXPECT_EQ(value.payload<KolvaProgressUpdate>(), nullptr);

    KolvaMessageParam progress = KolvaMessageParam::make<KolvaProgressUpdate>(KolvaProgressUpdate{3, 10});
    EXPECT_EQ(progress.payload<std::string>(), nullptr);
    // Taking the wrong type yields null and leaves the payload in place, as the next assertion
    // shows.
    EXPECT_EQ(progress.take<std::string>(), nullptr);
    ASSERT_NE(progress.payload<KolvaProgressUpdate>(), nullptr);
    std::unique_ptr<KolvaProgressUpdate> taken = progress.take<KolvaProgressUpdate>();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->current, 3u);
    EXPECT_EQ(taken->maximum, 10u);
    // A successful take leaves the param empty.
    EXPECT_TRUE(progress.isNull());
    // An empty pointer makes an empty param rather than a payload.
    EXPECT_TRUE(KolvaMessageParam::fromPayload(std::unique_ptr<int>()).isNull());
}

TEST_F(KolvaWindowBaseTest, BackgroundColourChangesInPlace)
{
    CountingWindow window;
    // 0x123456 is read as red 0x12, green 0x34 and blue 0x56.
    window.setBackgroundColor(0x123456);
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0x12, 0x34, 0x56));
    EXPECT_TRUE(window.autoFillBackground());
    // A second call on the same window replaces the colour set by the first.
    window.setBackgroundColor(0xFCF5E4);
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0xFC, 0xF5, 0xE4));
}
