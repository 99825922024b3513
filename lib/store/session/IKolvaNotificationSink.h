// What the session needs of the application to reach the UI thread: whether the caller is
// off it, and an asynchronous request that the UI thread later runs the subject's
// dispatchPendingNotifications. Neither may call back into the session synchronously: the
// request can be made while the caller holds the session's persistence lock.
#pragma once

class IKolvaNotificationSubject;

class IKolvaNotificationSink {
public:
    virtual ~IKolvaNotificationSink() = default;
    // True when the calling thread is not the UI thread. Exact, takes no lock, never fails.
    virtual bool isOffUiThread() = 0;
    // Arranges one later call of subject->dispatchPendingNotifications() on the UI thread
    // and returns at once.
    virtual void requestDispatch(IKolvaNotificationSubject* subject) = 0;
};
