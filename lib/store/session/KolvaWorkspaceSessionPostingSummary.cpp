// The session's cached posting and contest summaries: their observers, rebuilds with change
// detection and the per-node queries the outline tree asks while painting. Everything here
// runs on the UI thread (work asked for on another thread is deferred to it) and takes no
// lock of its own; the rebuilds read the outline and the records through the persistence.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "store/rules/KolvaPostingRules.h"

#include <vector>

// A null observer is ignored. When the call is deferred to the UI thread, no rebuild happens here.
// Otherwise the rebuild runs, and every registered observer is notified only if it found a change,
// so an observer added while the cache is already current gets no callback and must read the
// current state itself.
void KolvaWorkspaceSession::addPostingSummaryObserver(IKolvaPostingSummaryObserver* observer)
{
    if (!observer)
        return;
    m_postingSummaryObservers.insert(observer);
    if (deferToUiThread())
        return;
    if (rebuildPostingSummary())
        notifyPostingSummaryObservers();
}

// Only removes the pointer from the set; no rebuild or notification follows, and the cached
// summary stays as it was.
void KolvaWorkspaceSession::removePostingSummaryObserver(IKolvaPostingSummaryObserver* observer)
{
    m_postingSummaryObservers.erase(observer);
}

// Reads the flag of the last stored cache and starts no rebuild, so before the first rebuild it
// holds the default cache's value.
bool KolvaWorkspaceSession::isPostingSummaryReady() const
{
    return m_postingSummary.ready;
}

KolvaPostingSummaryTotals KolvaWorkspaceSession::postingSummaryTotals() const
{
    return m_postingSummary.totals;
}

// The node is checked first, so a wrong index fails even when the cache has an entry for it. A
// valid site missing from the cache gives a default-constructed summary, not an error.
KolvaPostingSiteSummary KolvaWorkspaceSession::postingSiteSummary(uint32_t postingSiteIndex) const
{
    s_requirePostingSiteNode(*m_outlineState, postingSiteIndex);
    const auto it = m_postingSummary.sites.find(postingSiteIndex);
    return it == m_postingSummary.sites.end() ? KolvaPostingSiteSummary{} : it->second;
}

// Returns a copy of the cached entry, or an empty summary when the cache has none.
KolvaPublishedManuscriptSummary KolvaWorkspaceSession::publishedManuscriptSummary(uint32_t publishedRevisionIndex) const
{
    const KolvaOutlineNode published = s_requirePublishedManuscriptNode(*m_outlineState, publishedRevisionIndex);
    const auto it = m_postingSummary.publishedRevisions.find(publishedRevisionIndex);
    if (it == m_postingSummary.publishedRevisions.end())
        return {};
    KolvaPublishedManuscriptSummary summary = it->second;
    // A renamed revision shows its new name at once, before the next rebuild.
    if (published.m_data.m_linkTo != kNoNodeIndex) {
        const KolvaOutlineNode revision = m_outlineState->getNode(published.m_data.m_linkTo);
        if (revision.kind() == KolvaNodeKind::Revision)
            summary.displayName = revision.name();
    }
    return summary;
}

KolvaPostingRegistrationSummary KolvaWorkspaceSession::postingRegistrationSummary(uint32_t registrationIndex) const
{
    // The kind is tested here directly, and any other kind throws before the cache is searched.
    if (m_outlineState->getNode(registrationIndex).kind() != KolvaNodeKind::PostingSitePublication)
        s_throwRuntimeError("投稿登録サマリーは投稿登録ノードでのみ使用できます。");
    const auto it = m_postingSummary.registrations.find(registrationIndex);
    return it == m_postingSummary.registrations.end() ? KolvaPostingRegistrationSummary{} : it->second;
}

void KolvaWorkspaceSession::addKoboSummaryObserver(IKolvaKoboSummaryObserver* observer)
{
    if (!observer)
        return;
    m_koboSummaryObservers.insert(observer);
    // Unlike the posting observers, this goes through notifyKoboSummaryObservers, so a change
    // found by the rebuild is reported to every observer, not only the new one.
    notifyKoboSummaryObservers();
}

void KolvaWorkspaceSession::removeKoboSummaryObserver(IKolvaKoboSummaryObserver* observer)
{
    m_koboSummaryObservers.erase(observer);
}

bool KolvaWorkspaceSession::isKoboSummaryReady() const
{
    return m_koboSummary.ready;
}

KolvaKoboSummaryTotals KolvaWorkspaceSession::koboSummaryTotals() const
{
    return m_koboSummary.totals;
}

KolvaKoboEntitySummary KolvaWorkspaceSession::koboSummary(uint32_t koboIndex) const
{
    // Validates the node as for posting sites; a valid node without an entry gives a default
    // summary.
    s_requireKoboNode(*m_outlineState, koboIndex);
    const auto it = m_koboSummary.kobos.find(koboIndex);
    return it == m_koboSummary.kobos.end() ? KolvaKoboEntitySummary{} : it->second;
}

bool KolvaWorkspaceSession::rebuildPostingSummary()
{
    // The fresh cache is compared before it replaces the old one and is stored even when nothing
    // changed; the result only decides whether observers hear of it.
    KolvaPostingSummaryCache fresh = s_buildPostingSummary(*m_outlineState);
    const bool changed = s_postingSummaryChanged(m_postingSummary, fresh);
    m_postingSummary = std::move(fresh);
    return changed;
}

bool KolvaWorkspaceSession::rebuildKoboSummary()
{
    KolvaKoboSummaryCache fresh = s_buildKoboSummary(*m_outlineState);
    const bool changed = s_koboSummaryChanged(m_koboSummary, fresh);
    m_koboSummary = std::move(fresh);
    return changed;
}

void KolvaWorkspaceSession::notifyPostingSummaryObservers()
{
    // Iterates over a copy, so an observer that adds or removes observers in its callback cannot
    // invalidate the loop; one removed during the loop is still called in this round.
    const std::vector<IKolvaPostingSummaryObserver*> observers(m_postingSummaryObservers.begin(),
                                                                m_postingSummaryObservers.end());
    for (IKolvaPostingSummaryObserver* observer : observers)
        observer->onPostingSummaryChanged();
}

void KolvaWorkspaceSession::notifyKoboSummaryObservers()
{
    // Nothing is built while nobody listens and no summary was ever built. Once one is ready,
    // rebuilds continue after the last observer leaves, so the node queries still see current
    // data.
    if (m_koboSummaryObservers.empty() && !m_koboSummary.ready)
        return;
    if (deferToUiThread())
        return;
    if (!rebuildKoboSummary())
        return;
    const std::vector<IKolvaKoboSummaryObserver*> observers(m_koboSummaryObservers.begin(),
                                                             m_koboSummaryObservers.end());
    for (IKolvaKoboSummaryObserver* observer : observers)
        observer->onKoboSummaryChanged();
}

void KolvaWorkspaceSession::refreshSummaries()
{
    // Same guard as the kobo side: deferToUiThread is asked only when someone listens or a summary
    // exists.
    if ((!m_postingSummaryObservers.empty() || m_postingSummary.ready) && !deferToUiThread()) {
        if (rebuildPostingSummary())
            notifyPostingSummaryObservers();
    }
    notifyKoboSummaryObservers();
}
