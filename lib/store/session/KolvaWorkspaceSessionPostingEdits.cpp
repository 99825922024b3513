// The session's operations on posting-site and contest records for the pages and the agent
// tools: each checks its input first (nothing is stored when a check fails), lets the
// outline or one bulk store the change, and then notifies. Also the loaders of the pages.
#include "store/session/KolvaWorkspaceSession.h"

#include "core/KolvaErrors.h"
#include "store/rules/KolvaPostingRules.h"

// Both nodes are checked for their kinds, then the fields, and the tags are normalised; all of
// this happens before anything changes. The earlier record is read before the outline update so a
// change of publication state can be detected.
void KolvaWorkspaceSession::savePostingSitePublication(uint32_t postingSiteIndex, uint32_t publishedRevisionIndex,
                                                       const KolvaPostingSitePublication& publication)
{
    const KolvaOutlineNode site = s_requirePostingSiteNode(*m_outlineState, postingSiteIndex);
    const KolvaOutlineNode published = s_requirePublishedManuscriptNode(*m_outlineState, publishedRevisionIndex);
    // Zero passes; only negative times are rejected.
    if (publication.firstPublishedAt < 0)
        s_throwRuntimeError("初公開日時設定が不正です。");
    if (!s_isPublicationState(publication.publicationState))
        s_throwRuntimeError("投稿作品の状態が不正です。");
    KolvaPostingSitePublication copy = publication;
    // A copy is stored, so the caller's publication keeps its tags unchanged.
    copy.tags = s_checkPostingTagsJson(publication.tags);

    // Read before the update below, which would otherwise make the stored record show the new
    // state.
    const KolvaPostingSitePublication stored =
        fetchPostingSitePublication(site.m_data.m_nodeId, published.m_data.m_nodeId);
    m_outlineState->updatePostingSitePublication(postingSiteIndex, publishedRevisionIndex, copy);

    // The posting summary is touched only when a record already existed and its state changed; a
    // new record, or an unchanged state, leads only to the outline notice.
    if (stored.found && stored.publicationState != copy.publicationState) {
        const uint32_t registration = m_outlineState->indexOf(stored.publicationNodeId);
        // The index is checked against kNoNodeIndex and nodeCount before isAlive is asked.
        const bool live = registration != kNoNodeIndex && registration < m_outlineState->nodeCount() &&
                          m_outlineState->isAlive(registration);
        const auto entry = m_postingSummary.registrations.find(registration);
        // deferToUiThread returns true off the UI thread after posting an Attributes dispatch,
        // whose handling runs refreshSummaries; in that case the summary is not touched here.
        if (m_postingSummary.ready && live && entry != m_postingSummary.registrations.end() &&
            !deferToUiThread()) {
            // Only the state changed: the registration's entry is updated in place.
            entry->second.publicationState = copy.publicationState;
            notifyPostingSummaryObservers();
        } else if ((!m_postingSummaryObservers.empty() || m_postingSummary.ready) && !deferToUiThread()) {
            // Observers are told only when the rebuild reports success.
            if (rebuildPostingSummary())
                notifyPostingSummaryObservers();
        }
    }
    // Sent on every path, including when the summary update was deferred or skipped.
    notifyOutlineChanged(KolvaChangeFlags::Registrations);
}

void KolvaWorkspaceSession::saveKoboSettings(uint32_t koboIndex, const KolvaKoboSettings& settings)
{
    const KolvaOutlineNode kobo = s_requireKoboNode(*m_outlineState, koboIndex);
    KolvaKoboSettings copy = settings;
    // An empty route becomes "unpublished" before the route check, so an empty route is not
    // rejected.
    if (copy.entryRoute.empty())
        copy.entryRoute = "unpublished";
    if (!s_isKoboEntryRoute(copy.entryRoute))
        s_throwRuntimeError("公募応募形式が不正です。");
    if (copy.entryRoute == "postingSite") {
        const uint32_t site = m_outlineState->indexOf(copy.postingSiteNodeId);
        // A null id, an id not in the outline and a node that is not alive are all rejected with
        // the same message.
        if (copy.postingSiteNodeId.isNull() || site == kNoNodeIndex || !m_outlineState->isAlive(site))
            s_throwRuntimeError("投稿サイト応募では対象の投稿サイトを選択してください。");
        if (m_outlineState->getNode(site).kind() != KolvaNodeKind::PostingSite)
            s_throwRuntimeError("投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    } else {
        // Routes other than "postingSite" never keep a site id.
        copy.postingSiteNodeId = GUID{};
    }
    if (copy.entryStartAt < 0 || copy.entryEndAt < 0)
        s_throwRuntimeError("募集期間設定が不正です。");
    // Zero on either side skips the order check: a start of 100 with an end of 0 passes, while a
    // start of 100 with an end of 50 throws.
    if (copy.entryStartAt != 0 && copy.entryEndAt != 0 && copy.entryEndAt < copy.entryStartAt)
        s_throwRuntimeError("募集終了日時は募集開始日時以降にしてください。");
    // Limits are optional and checked only when present; a minimum of 10 with a maximum of 5
    // throws, while equal limits pass.
    if (copy.requirementMinCharCount && *copy.requirementMinCharCount < 0)
        s_throwRuntimeError("募集下限文字数が不正です。");
    if (copy.requirementMaxCharCount && *copy.requirementMaxCharCount < 0)
        s_throwRuntimeError("募集上限文字数が不正です。");
    if (copy.requirementMinCharCount && copy.requirementMaxCharCount &&
        *copy.requirementMaxCharCount < *copy.requirementMinCharCount)
        s_throwRuntimeError("募集上限文字数は下限文字数以上にしてください。");
    // Empty requirement text is stored as absent.
    if (copy.requirementText && copy.requirementText->empty())
        copy.requirementText.reset();

    // Observers are notified only after the commit returns; if the store throws, no notice goes
    // out.
    auto bulk = beginBulk();
    storeKoboSettings(kobo.m_data.m_nodeId, copy);
    bulk.commit();
    notifyKoboSummaryObservers();
    notifyOutlineChanged(KolvaChangeFlags::Attributes);
}

void KolvaWorkspaceSession::updateKoboEntry(uint32_t koboIndex, uint32_t postingSiteIndex,
                                            uint32_t publishedRevisionIndex, const KolvaKoboEntry& entry)
{
    s_requireKoboNode(*m_outlineState, koboIndex);
    // kNoNodeIndex skips the posting-site check; in this method the site index is only checked,
    // never passed to the outline.
    if (postingSiteIndex != kNoNodeIndex)
        s_requirePostingSiteNode(*m_outlineState, postingSiteIndex);
    s_requirePublishedManuscriptNode(*m_outlineState, publishedRevisionIndex);
    if (!s_isKoboEntryStatus(entry.entryStatus))
        s_throwRuntimeError("公募応募作品の状態が不正です。");
    m_outlineState->updateKoboEntry(koboIndex, publishedRevisionIndex, entry);
    notifyKoboSummaryObservers();
    notifyOutlineChanged(KolvaChangeFlags::Registrations);
}

void KolvaWorkspaceSession::removeKoboEntry(uint32_t koboIndex, uint32_t postingSiteIndex,
                                            uint32_t publishedRevisionIndex)
{
    s_requireKoboNode(*m_outlineState, koboIndex);
    if (postingSiteIndex != kNoNodeIndex)
        s_requirePostingSiteNode(*m_outlineState, postingSiteIndex);
    s_requirePublishedManuscriptNode(*m_outlineState, publishedRevisionIndex);
    m_outlineState->withdrawFromKobo(koboIndex, publishedRevisionIndex);
    notifyKoboSummaryObservers();
    notifyOutlineChanged(KolvaChangeFlags::Registrations);
}

int32_t KolvaWorkspaceSession::addKoboEvent(uint32_t koboIndex, const KolvaKoboEvent& event)
{
    s_requireKoboNode(*m_outlineState, koboIndex);
    if (event.rangeStartAt < 0 || event.rangeEndAt < 0)
        s_throwRuntimeError("公募イベント判定期間が不正です。");
    if (event.rangeStartAt != 0 && event.rangeEndAt != 0 && event.rangeEndAt < event.rangeStartAt)
        s_throwRuntimeError("公募イベント判定終了は開始以降にしてください。");
    // The outline's node index for the new event is returned as int32_t.
    const uint32_t node = m_outlineState->addKoboEvent(koboIndex, event);
    notifyOutlineChanged(KolvaChangeFlags::Registrations);
    return static_cast<int32_t>(node);
}

void KolvaWorkspaceSession::removeKoboEvent(uint32_t koboIndex, const GUID& eventId)
{
    const KolvaOutlineNode kobo = s_requireKoboNode(*m_outlineState, koboIndex);
    // An event that has an outline node is moved to the trash; otherwise only its stored record is
    // deleted, in its own bulk. The notice goes out in both cases, even when no record existed.
    const uint32_t node = m_outlineState->findKoboEventNode(koboIndex, eventId);
    if (node != kNoNodeIndex) {
        m_outlineState->moveToTrash(node);
    } else {
        auto bulk = beginBulk();
        deleteKoboEvent(kobo.m_data.m_nodeId, eventId);
        bulk.commit();
    }
    notifyOutlineChanged(KolvaChangeFlags::Registrations);
}

KolvaPostingSiteOverview KolvaWorkspaceSession::loadPostingSiteOverview(uint32_t postingSiteIndex)
{
    // Each loader checks the node's kind first, so a wrong index throws before the outline is
    // read.
    s_requirePostingSiteNode(*m_outlineState, postingSiteIndex);
    return m_outlineState->postingSiteOverview(postingSiteIndex);
}

std::vector<KolvaPublicationCandidate> KolvaWorkspaceSession::loadPublicationCandidates(uint32_t postingSiteIndex)
{
    s_requirePostingSiteNode(*m_outlineState, postingSiteIndex);
    return m_outlineState->listPostingSitePublications(postingSiteIndex);
}

KolvaKoboOverview KolvaWorkspaceSession::loadKoboOverview(uint32_t koboIndex)
{
    s_requireKoboNode(*m_outlineState, koboIndex);
    return m_outlineState->koboOverview(koboIndex);
}

std::vector<KolvaKoboOverview> KolvaWorkspaceSession::loadKoboOverviews(const std::vector<uint32_t>& koboIndexes)
{
    // Every index is checked before any overview is built, so a single bad index fails the whole
    // batch.
    for (const uint32_t kobo : koboIndexes)
        s_requireKoboNode(*m_outlineState, kobo);
    return m_outlineState->koboOverviews(koboIndexes);
}

std::vector<KolvaKoboEntryCandidate> KolvaWorkspaceSession::loadKoboEntryCandidates(uint32_t koboIndex)
{
    s_requireKoboNode(*m_outlineState, koboIndex);
    return m_outlineState->listKoboEntries(koboIndex);
}

KolvaPublicationSearchResult KolvaWorkspaceSession::searchPublications(const KolvaPublicationSearchQuery& query)
{
    // No index check here; the query goes straight to the search over the outline.
    return s_searchPublications(*m_outlineState, query);
}
