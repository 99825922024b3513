// The session's side of notice delivery: the application registers itself as the sink and,
// on its UI thread, runs the dispatch it was asked for.
#pragma once

class IKolvaNotificationSink;

class IKolvaNotificationSubject {
public:
    virtual ~IKolvaNotificationSubject() = default;
    // Stores the sink (null removes it). Any thread.
    virtual void setNotificationSink(IKolvaNotificationSink* sink) = 0;
    // Delivers what was collected; does nothing off the UI thread or while busy.
    virtual void dispatchPendingNotifications() = 0;
};
