// Change notices of the session with a stand-in for the application (the sink) and a real job
// thread: coalescing into one dispatch request, the busy flag, and delivery on the UI thread.
#include "store/session/KolvaWorkspaceSession.h"

#include "store/session/IKolvaNotificationSink.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// The application's part: the test's thread is the UI thread; a dispatch request is only
// counted, and the test runs the dispatch on the UI thread as the posted message would.
class FakeSink : public IKolvaNotificationSink {
public:
    bool isOffUiThread() override { return std::this_thread::get_id() != m_uiThread; }
    void requestDispatch(IKolvaNotificationSubject* subject) override
    {
        ++m_requests;
        m_subject = subject;
    }
    int requests() const { return m_requests.load(); }
    IKolvaNotificationSubject* subject() const { return m_subject.load(); }

private:
    const std::thread::id m_uiThread = std::this_thread::get_id();
    std::atomic<int> m_requests{0};
    std::atomic<IKolvaNotificationSubject*> m_subject{nullptr};
};

class RecordingObserver : public IOutlineObserver {
public:
    void onOutlineChanged(uint32_t flags) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_flags.push_back(flags);
            m_threads.push_back(std::this_thread::get_id());
        }
        if (m_onCall)
            m_onCall();
    }
    std::vector<uint32_t> flags() const
    {
        std::lock_guard lock(m_mutex);
        return m_flags;
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    std::function<void()> m_onCall;

private:
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_flags;
    std::vector<std::thread::id> m_threads;
};

void onJobThread(const std::function<void()>& work)
{
    std::thread job(work);
    job.join();
}

class KolvaWorkspaceSessionNotifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_session = KolvaWorkspaceSession::open({}, "Sorvandel");
        m_session->addOutlineObserver(&m_observer);
    }
    void TearDown() override { m_session->removeOutlineObserver(&m_observer); }

    std::unique_ptr<KolvaWorkspaceSession> m_session;
    RecordingObserver m_observer;
    FakeSink m_sink;
};

TEST_F(KolvaWorkspaceSessionNotifications, JobThreadNoticesPostOneRequestAndTheDispatchDeliversTheirUnionOnce)
{
    m_session->setNotificationSink(&m_sink);
    onJobThread([&] {
        m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes);
        m_session->notifyOutlineChanged(KolvaChangeFlags::Registrations);
    });
    EXPECT_EQ(m_sink.requests(), 1);
    EXPECT_TRUE(m_observer.flags().empty());
    EXPECT_EQ(m_sink.subject(), static_cast<IKolvaNotificationSubject*>(m_session.get()));

    // A dispatch that reaches a job thread does nothing.
    onJobThread([&] { m_session->dispatchPendingNotifications(); });
    EXPECT_TRUE(m_observer.flags().empty());

    m_session->dispatchPendingNotifications();
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{0x3}));
    EXPECT_EQ(m_observer.threads(), (std::vector<std::thread::id>{std::this_thread::get_id()}));

    // After the dispatch the next job notice asks again.
    onJobThread([&] { m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes); });
    EXPECT_EQ(m_sink.requests(), 2);
}

TEST_F(KolvaWorkspaceSessionNotifications, BusyHoldsEverythingBackAndClearingItDeliversOnce)
{
    m_session->setNotificationSink(&m_sink);
    m_session->setBusy(true);
    onJobThread([&] {
        m_session->notifyOutlineChanged(KolvaChangeFlags::All);
        m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes);
    });
    m_session->notifyOutlineChanged(KolvaChangeFlags::Registrations);
    m_session->dispatchPendingNotifications();
    EXPECT_EQ(m_sink.requests(), 0);
    EXPECT_TRUE(m_observer.flags().empty());

    m_session->setBusy(false);
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{KolvaChangeFlags::All}));
    EXPECT_EQ(m_sink.requests(), 0);
}

TEST_F(KolvaWorkspaceSessionNotifications, OverlappingJobsKeepTheSessionBusyUntilTheLastEnds)
{
    m_session->setNotificationSink(&m_sink);
    m_session->setBusy(true);  // the first job
    m_session->setBusy(true);  // a second job starts before the first ends
    m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes);

    // The first job's end leaves the second holding the session: still busy, nothing out.
    m_session->setBusy(false);
    EXPECT_TRUE(m_session->isBusy());
    EXPECT_TRUE(m_observer.flags().empty());

    m_session->setBusy(false);
    EXPECT_FALSE(m_session->isBusy());
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{KolvaChangeFlags::Attributes}));
}

TEST_F(KolvaWorkspaceSessionNotifications, ClearingBusyWithNothingCollectedStillCallsEachObserverOnce)
{
    m_session->setNotificationSink(&m_sink);
    RecordingObserver second;
    m_session->addOutlineObserver(&second);
    m_session->addOutlineObserver(&second);
    m_session->setBusy(true);
    m_session->setBusy(false);
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(second.flags(), (std::vector<uint32_t>{0}));
    m_session->removeOutlineObserver(&second);
}

TEST_F(KolvaWorkspaceSessionNotifications, WithoutASinkNoticesAreDeliveredAtOnceOnTheCallingThread)
{
    std::thread::id jobThread;
    onJobThread([&] {
        jobThread = std::this_thread::get_id();
        m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes);
    });
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{KolvaChangeFlags::Attributes}));
    EXPECT_EQ(m_observer.threads(), (std::vector<std::thread::id>{jobThread}));
    EXPECT_FALSE(m_session->deferToUiThread());
}

TEST_F(KolvaWorkspaceSessionNotifications, DeferringFromAJobThreadPostsAttributesForTheUiThread)
{
    m_session->setNotificationSink(&m_sink);
    EXPECT_FALSE(m_session->deferToUiThread());
    bool deferred = false;
    onJobThread([&] {
        deferred = m_session->deferToUiThread();
        m_session->deferToUiThread();
    });
    EXPECT_TRUE(deferred);
    EXPECT_EQ(m_sink.requests(), 1);
    m_session->dispatchPendingNotifications();
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{KolvaChangeFlags::Attributes}));
}

TEST_F(KolvaWorkspaceSessionNotifications, NoticeRaisedByAnObserverIsDeliveredAsASecondPass)
{
    m_observer.m_onCall = [&] {
        if (m_observer.flags().size() == 1)
            m_session->notifyOutlineChanged(KolvaChangeFlags::All);
    };
    m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes);
    m_observer.m_onCall = nullptr;
    // The observer's own notice was delivered right away in a nested pass.
    EXPECT_EQ(m_observer.flags(), (std::vector<uint32_t>{KolvaChangeFlags::Attributes, KolvaChangeFlags::All}));
}

TEST_F(KolvaWorkspaceSessionNotifications, ObserverFailurePropagatesAndTheNextDeliveryWorks)
{
    RecordingObserver failing;
    failing.m_onCall = [] { throw std::runtime_error("view failed"); };
    m_session->addOutlineObserver(&failing);
    EXPECT_THROW(m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes), std::runtime_error);
    m_session->removeOutlineObserver(&failing);
    m_session->notifyOutlineChanged(KolvaChangeFlags::Registrations);
    EXPECT_EQ(m_observer.flags().back(), KolvaChangeFlags::Registrations);
}

// An observer told of a change may make another one leave (a view that rebuilds its parts on a
// change, destroying the old ones): whichever of two such observers is told first, the one it
// sent away is not told, for it may be gone.
TEST_F(KolvaWorkspaceSessionNotifications, AnObserverThatLeftDuringADeliveryIsNotToldOfIt)
{
    RecordingObserver first;
    RecordingObserver second;
    first.m_onCall = [&] { m_session->removeOutlineObserver(&second); };
    second.m_onCall = [&] { m_session->removeOutlineObserver(&first); };
    m_session->addOutlineObserver(&first);
    m_session->addOutlineObserver(&second);

    m_session->notifyOutlineChanged(KolvaChangeFlags::Attributes);

    EXPECT_EQ(first.flags().size() + second.flags().size(), 1u) << "the observer sent away was told too";
    EXPECT_EQ(m_observer.flags(), std::vector<uint32_t>{KolvaChangeFlags::Attributes});
    m_session->removeOutlineObserver(&first);
    m_session->removeOutlineObserver(&second);
}

} // namespace
