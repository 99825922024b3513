// The workspace session's change notices: flags collected from any thread and delivered to
// the observers on the UI thread only, directly when the change happens there, otherwise
// through one dispatch request to the application; the busy flag holds every delivery back
// while a background job runs.
#include "store/session/KolvaWorkspaceSession.h"

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/IKolvaNotificationSink.h"

#include <vector>

void KolvaWorkspaceSession::addOutlineObserver(IOutlineObserver* observer)
{
    if (!observer)
        return;
    std::lock_guard lock(m_notificationLock);
    m_outlineObservers.insert(observer);
}

void KolvaWorkspaceSession::removeOutlineObserver(IOutlineObserver* observer)
{
    std::lock_guard lock(m_notificationLock);
    m_outlineObservers.erase(observer);
}

void KolvaWorkspaceSession::setNotificationSink(IKolvaNotificationSink* sink)
{
    std::lock_guard lock(m_notificationLock);
    m_notificationSink = sink;
}

bool KolvaWorkspaceSession::isBusy() const
{
    std::lock_guard lock(m_notificationLock);
    return m_busyCount != 0;
}

void KolvaWorkspaceSession::setBusy(bool busy)
{
    {
        std::lock_guard lock(m_notificationLock);
        if (busy) {
            ++m_busyCount;
            return;
        }
        // Another job still holds the session: its notices wait for that job's end too.
        if (m_busyCount != 0 && --m_busyCount != 0)
            return;
    }
    dispatchPendingNotifications();
}

void KolvaWorkspaceSession::notifyOutlineChanged(uint32_t flags)
{
    uint32_t collected;
    IKolvaNotificationSink* sink;
    {
        std::lock_guard lock(m_notificationLock);
        if (m_busyCount != 0) {
            m_postedFlags |= flags;
            return;
        }
        collected = flags | m_pendingFlags;
        m_pendingFlags = 0;
        sink = m_notificationSink;
    }
    if (sink && sink->isOffUiThread()) {
        bool request;
        {
            std::lock_guard lock(m_notificationLock);
            request = m_postedFlags == 0;
            m_postedFlags |= collected;
        }
        // At most one request is on its way: the dispatch takes everything posted so far.
        if (request)
            sink->requestDispatch(this);
        return;
    }
    _deliverOutlineChanged(collected);
    // Edits made by observers during the delivery collected their flags meanwhile.
    for (;;) {
        uint32_t more;
        {
            std::lock_guard lock(m_notificationLock);
            more = m_pendingFlags;
            m_pendingFlags = 0;
        }
        if (more == 0)
            return;
        _deliverOutlineChanged(more);
    }
}

void KolvaWorkspaceSession::_deliverOutlineChanged(uint32_t flags)
{
    std::vector<IOutlineObserver*> observers;
    {
        std::lock_guard lock(m_notificationLock);
        observers.assign(m_outlineObservers.begin(), m_outlineObservers.end());
    }
    struct DepthScope {
        std::atomic<uint32_t>& depth;
        explicit DepthScope(std::atomic<uint32_t>& d) : depth(d) { ++depth; }
        ~DepthScope() { --depth; }
    } scope(m_outlineEditDepth);
    for (IOutlineObserver* observer : observers) {
        // An observer may drop another one while it is told (a view that rebuilds what it
        // holds on a change): one that left since the list was taken is gone, never called.
        {
            std::lock_guard lock(m_notificationLock);
            if (!m_outlineObservers.contains(observer))
                continue;
        }
        observer->onOutlineChanged(flags);
    }
}

void KolvaWorkspaceSession::dispatchPendingNotifications()
{
    IKolvaNotificationSink* sink;
    {
        std::lock_guard lock(m_notificationLock);
        if (m_busyCount != 0)
            return;
        sink = m_notificationSink;
    }
    if (sink && sink->isOffUiThread())
        return;
    uint32_t flags;
    {
        std::lock_guard lock(m_notificationLock);
        flags = m_pendingFlags | m_postedFlags;
        m_pendingFlags = 0;
        m_postedFlags = 0;
    }
    refreshSummaries();
    notifyOutlineChanged(flags);
}

bool KolvaWorkspaceSession::deferToUiThread()
{
    IKolvaNotificationSink* sink;
    {
        std::lock_guard lock(m_notificationLock);
        sink = m_notificationSink;
    }
    if (!sink || !sink->isOffUiThread())
        return false;
    bool request;
    {
        std::lock_guard lock(m_notificationLock);
        request = m_postedFlags == 0;
        m_postedFlags |= KolvaChangeFlags::Attributes;
    }
    if (request)
        sink->requestDispatch(this);
    return true;
}

void KolvaWorkspaceSession::invalidateDictionaryCache(uint32_t nodeIndex)
{
    const KolvaOutlineNode node = m_outlineState->getNode(nodeIndex);
    if (node.kind() != KolvaNodeKind::Dictionary)
        return;
    std::lock_guard lock(m_dictionaryCacheLock);
    m_dictionaryCache.erase(node.m_data.m_nodeId);
}
