// The posting-site page's handler: the three dashboard modes and the registration writes.
#include "io/posting/KolvaPostingSitePageHandler.h"

#include "core/KolvaGuidText.h"
#include "io/posting/IKolvaPostingPageHost.h"
#include "io/posting/KolvaPostingUrlRouting.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaPostingSummary.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

namespace {

namespace K = KolvaNodeKind;

// The error text for a write or a target lookup made while the pane shows no node, that is, while
// m_nodeIndex (or resolvePublicationTarget's nodeShown) is kNoNodeIndex.
constexpr const char* kNoSiteOpen = "投稿サイトが開かれていません。";

// True only for an index that is not kNoNodeIndex, lies inside the outline, names a live node and
// has the given kind. The checks run left to right, so isAlive and getNode never see an
// out-of-range index. Whatever indexOf returns for an unknown ID is therefore refused here rather
// than reaching getNode.
bool s_isLiveOfKind(const KolvaOutlineState& outline, uint32_t index, uint32_t kind)
{
    return index != kNoNodeIndex && index < outline.nodeCount() && outline.isAlive(index) &&
           outline.getNode(index).kind() == kind;
}

} // namespace

// The field reader's error texts for this page: node ID, string, number, number format and
// message. It is static so that the static resolvePublicationTarget can build its own reader from
// it.
const KolvaPageFieldTexts KolvaPostingSitePageHandler::kTexts = {
    "投稿サイトビューのノードIDが不正です。", "投稿サイトビューの文字列が不正です。", "投稿サイトビューの数値が不正です。",
    "投稿サイトビューの数値形式が正しくありません。", "投稿サイトビューのメッセージが不正です。"};

// The area "posting-site" is the prefix of every type the base posts and dispatches, for example
// "posting-site:status" and "posting-site:flushed".
KolvaPostingSitePageHandler::KolvaPostingSitePageHandler(IKolvaPostingPageHost& host)
    : KolvaPostingPageHandlerBase(host, kTexts, "posting-site")
{
}

// Starts from a default record and applies the payload through mergePublication, so a new
// registration and an update read their fields by the same rules. Only publicationState gets a
// non-empty starting value.
KolvaPostingSitePublication KolvaPostingSitePageHandler::parsePublication(const nlohmann::json& payload) const
{
    KolvaPostingSitePublication publication;
    // A registration with no stored record yet and no state named is a running series.
    publication.publicationState = "serializing";
    return mergePublication(std::move(publication), payload);
}

KolvaPostingSitePublication KolvaPostingSitePageHandler::mergePublication(KolvaPostingSitePublication publication,
                                                                          const nlohmann::json& payload) const
{
    // Only the fields the page sent change: the others keep what the vault holds now.
    const auto has = [&](const char* key) { return payload.is_object() && payload.contains(key); };
    // Presence decides, not value. A key sent as an empty string clears the stored field. For
    // example, {"tags": ""} empties the tags while the synopsis keeps what the vault holds.
    if (has("synopsis"))
        publication.synopsis = m_reader.readString(payload, "synopsis");
    if (has("tags"))
        publication.tags = m_reader.readString(payload, "tags");
    // An empty state is never stored: it falls back to "serializing", the same default
    // parsePublication starts from. Clearing the field in the page therefore resets the state
    // instead of leaving it blank.
    if (has("publicationState")) {
        publication.publicationState = m_reader.readString(payload, "publicationState");
        if (publication.publicationState.empty())
            publication.publicationState = "serializing";
    }
    // The dashboards post this field as a decimal string (std::to_string in _rowJson), so the
    // 64-bit value stays exact in the page's JavaScript numbers.
    if (has("firstPublishedAt"))
        publication.firstPublishedAt = m_reader.readInt64(payload, "firstPublishedAt");
    if (has("managementUrl"))
        publication.managementUrl = m_reader.readString(payload, "managementUrl");
    if (has("readerUrl"))
        publication.readerUrl = m_reader.readString(payload, "readerUrl");
    return publication;
}

// Three cases, tried in order. A non-empty string postingSiteNodeId in the payload wins, and then
// both IDs are required. Otherwise the node shown decides: a posting site takes the manuscript
// from the payload, and a registration node supplies both from the tree. Any other kind, or a
// target that is not live and of the right kind, throws.
std::pair<uint32_t, uint32_t> KolvaPostingSitePageHandler::resolvePublicationTarget(KolvaOutlineState* outline,
                                                                                    uint32_t nodeShown,
                                                                                    const nlohmann::json& payload)
{
    // A null outline (no vault) and no node shown fail alike, before anything in the payload is
    // read.
    if (!outline || nodeShown == kNoNodeIndex)
        throw std::runtime_error(kNoSiteOpen);
    // A local reader with this page's texts, since a static method has no m_reader.
    const KolvaPageFieldReader reader(kTexts);
    const auto site = payload.is_object() ? payload.find("postingSiteNodeId") : payload.end();
    // Only a non-empty string takes the explicit path. A missing, null or empty postingSiteNodeId
    // falls through to the node shown.
    if (payload.is_object() && site != payload.end() && site->is_string() && !site->get_ref<const std::string&>().empty()) {
        const uint32_t siteIndex = outline->indexOf(reader.readRequiredNodeId(payload, "postingSiteNodeId"));
        const uint32_t published = outline->indexOf(reader.readRequiredNodeId(payload, "publishedRevisionNodeId"));
        if (!s_isLiveOfKind(*outline, siteIndex, K::PostingSite))
            throw std::runtime_error("投稿サイトが見つかりません。");
        if (!s_isLiveOfKind(*outline, published, K::PublishedRevision))
            throw std::runtime_error("公開原稿が見つかりません。");
        return {siteIndex, published};
    }
    // Without a named site, the pane's node decides which site and manuscript are meant.
    const KolvaOutlineNode shown = outline->getNode(nodeShown);
    if (shown.kind() == K::PostingSite) {
        const uint32_t published = outline->indexOf(reader.readRequiredNodeId(payload, "publishedRevisionNodeId"));
        if (!s_isLiveOfKind(*outline, published, K::PublishedRevision))
            throw std::runtime_error("公開原稿が見つかりません。");
        return {nodeShown, published};
    }
    // The site is the registration node's nearest PostingSite ancestor and the manuscript is its
    // m_linkTo, so the payload need name neither.
    if (shown.kind() == K::PostingSitePublication) {
        const uint32_t siteIndex = outline->findAncestorOfKind(nodeShown, K::PostingSite);
        const uint32_t target = shown.m_data.m_linkTo;
        if (siteIndex == kNoNodeIndex || !s_isLiveOfKind(*outline, target, K::PublishedRevision))
            throw std::runtime_error("投稿登録ノードのリンクが不正です。");
        // A payload that also names a manuscript must name the linked one. For example, a save
        // typed on registration A and flushed after the pane moved to registration B throws
        // instead of writing A's fields onto B's manuscript. A non-string value skips this check.
        const auto published = payload.find("publishedRevisionNodeId");
        if (published != payload.end() && published->is_string() &&
            outline->indexOf(reader.readRequiredNodeId(payload, "publishedRevisionNodeId")) != target)
            throw std::runtime_error("投稿登録ノードと保存対象が一致しません。");
        return {siteIndex, target};
    }
    // The root, a contest entry and every other kind reach this line and cannot take a
    // registration write.
    throw std::runtime_error("投稿作品を編集できるノードではありません。");
}

// ---- messages ----

bool KolvaPostingSitePageHandler::_isDraftSave(const std::string& type) const
{
    // Only these two form saves survive in a kept draft. The base's _keepDraft drops add, delete
    // and any other type, so storeDraft never replays a change to the tree.
    return type == "posting-site:save-site" || type == "posting-site:update-publication";
}

void KolvaPostingSitePageHandler::_dispatch(const std::string& type, const nlohmann::json& m)
{
    // Shared dashboard messages are answered first. On "ready" the base runs showDashboard as its
    // first post after theme and fonts, and a failure there is sent to the error line.
    if (_answerSharedMessage(type, m, [this] { showDashboard(); }))
        return;
    // The field saves answer with a status line, while add and delete change the tree and post a
    // whole new dashboard.
    if (type == "posting-site:save-site") {
        _saveSite(m);
    } else if (type == "posting-site:add-publication") {
        _addPublication(m);
    } else if (type == "posting-site:update-publication") {
        _updatePublication(m);
    } else if (type == "posting-site:delete-publication") {
        _deletePublication(m);
    } else if (type == "posting-site:open-node") {
        // The ID is required; the index indexOf gives for it is handed to the host without a kind
        // or liveness check here.
        m_host.openNodeFromPage(_session().outlineState()->indexOf(m_reader.readRequiredNodeId(m, "nodeId")));
    } else if (type == "posting-site:open-url") {
        m_reader.readString(m, "urlKind");
        // paneNeedsNode is true, so with no node shown (m_nodeIndex kNoNodeIndex) the URL goes to
        // the system browser even in internal mode.
        s_routePostingPageUrl(m_host, m_reader.readString(m, "url"), m_nodeIndex, true);
    }
    // Any other type (the page's own error reports among them) needs no answer.
}

// Stores the site's my-page URL and answers with a status line, not a new dashboard.
void KolvaPostingSitePageHandler::_saveSite(const nlohmann::json& m)
{
    // Checked before the payload is read, so with no node shown even a payload that names its own
    // site is refused.
    if (m_nodeIndex == kNoNodeIndex)
        throw std::runtime_error(kNoSiteOpen);
    KolvaWorkspaceSession& session = _session();
    KolvaPostingSiteSettings settings;
    settings.myPageUrl = m_reader.readString(m, "myPageUrl");
    // The page names its site: a save flushed while the pane moves on to another node still
    // lands on the site it was typed for.
    uint32_t siteIndex = m_nodeIndex;
    // When the page names no site, the node shown takes the save, and the kind check below refuses
    // it unless it is a posting site.
    if (const GUID siteId = m_reader.readOptionalNodeId(m, "postingSiteNodeId", kTexts.nodeId); siteId != GUID{}) {
        siteIndex = session.outlineState()->indexOf(siteId);
        if (!s_isLiveOfKind(*session.outlineState(), siteIndex, K::PostingSite))
            throw std::runtime_error("投稿サイトが見つかりません。");
    }
    // The kind check only bites on the fallback path, because a named site has already passed
    // s_isLiveOfKind.
    const KolvaOutlineNode node = session.outlineState()->getNode(siteIndex);
    if (node.kind() != K::PostingSite)
        throw std::runtime_error("投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    // The record carries the ID of the node it is stored under, whichever path chose the site.
    settings.postingSiteNodeId = node.m_data.m_nodeId;
    // If the store throws, commit is not reached and no notification or status follows;
    // handleMessage answers the exception on the error line. Attributes is enough because no node
    // is added or removed.
    KolvaBulkPersistenceGuard bulk = session.beginBulk();
    session.storePostingSiteSettings(node.m_data.m_nodeId, settings);
    bulk.commit();
    session.notifyOutlineChanged(KolvaChangeFlags::Attributes);
    postStatus("保存しました。");
}

// Registers a published manuscript under the site shown. Unlike save-site and update, the payload
// cannot name another site.
void KolvaPostingSitePageHandler::_addPublication(const nlohmann::json& m)
{
    if (m_nodeIndex == kNoNodeIndex)
        throw std::runtime_error(kNoSiteOpen);
    KolvaWorkspaceSession& session = _session();
    KolvaOutlineState& outline = *session.outlineState();
    // Only a shown posting site takes new registrations. A shown registration node or root is
    // refused, although update and delete accept a registration node.
    if (outline.getNode(m_nodeIndex).kind() != K::PostingSite)
        throw std::runtime_error("投稿サイト以外には公開原稿を登録できません。");
    const uint32_t published = outline.indexOf(m_reader.readRequiredNodeId(m, "publishedRevisionNodeId"));
    if (outline.getNode(published).kind() != K::PublishedRevision)
        throw std::runtime_error("投稿サイトへ登録する公開原稿を選択してください。");
    // The summaries are rebuilt before listeners hear of the change with All. The new dashboard is
    // then built from the refreshed summaries.
    outline.registerToPostingSite(m_nodeIndex, published);
    session.refreshSummaries();
    session.notifyOutlineChanged(KolvaChangeFlags::All);
    showDashboard();
}

// Writes the page's changed fields over the stored registration, or starts from the defaults when
// none is stored yet. It answers with a status line only, and the page keeps its own copy of the
// fields.
void KolvaPostingSitePageHandler::_updatePublication(const nlohmann::json& m)
{
    if (m_nodeIndex == kNoNodeIndex)
        throw std::runtime_error(kNoSiteOpen);
    KolvaWorkspaceSession& session = _session();
    // The target may be the site and manuscript the payload names, so a flushed save lands on the
    // registration it was typed for, not on the one shown now.
    const auto [site, published] = resolvePublicationTarget(session.outlineState(), m_nodeIndex, m);
    const KolvaOutlineState& outline = *session.outlineState();
    // The record is looked up by node IDs and written by indices. Example: stored {tags "a",
    // synopsis "b"} with payload {tags "c"} saves tags "c" and synopsis "b". With nothing stored,
    // the same payload saves tags "c", the default synopsis and state "serializing".
    const KolvaPostingSitePublication stored = session.fetchPostingSitePublication(
        outline.getNode(site).m_data.m_nodeId, outline.getNode(published).m_data.m_nodeId);
    session.savePostingSitePublication(site, published,
                                       stored.found ? mergePublication(stored, m) : parsePublication(m));
    postStatus("保存しました。");
}

// Removes the registration the payload resolves to, then runs the same tail as _addPublication:
// refresh the summaries, notify with All, repost the dashboard.
void KolvaPostingSitePageHandler::_deletePublication(const nlohmann::json& m)
{
    if (m_nodeIndex == kNoNodeIndex)
        throw std::runtime_error(kNoSiteOpen);
    KolvaWorkspaceSession& session = _session();
    const auto [site, published] = resolvePublicationTarget(session.outlineState(), m_nodeIndex, m);
    session.outlineState()->unregisterFromPostingSite(site, published);
    session.refreshSummaries();
    session.notifyOutlineChanged(KolvaChangeFlags::All);
    showDashboard();
}

// ---- dashboard ----

void KolvaPostingSitePageHandler::showDashboard()
{
    // Posts nothing and throws nothing when there is no page or no node shown. A failure while
    // building or posting still throws to the caller.
    if (!m_host.hasPage() || m_nodeIndex == kNoNodeIndex)
        return;
    _post(buildDashboard(m_nodeIndex));
}

// Turns one registration row into the page's JSON: node IDs as GUID strings, "" for a missing
// manuscript or revision, and the date as a decimal string.
nlohmann::json KolvaPostingSitePageHandler::_rowJson(const KolvaPostingSitePublicationRow& row) const
{
    const KolvaOutlineState& outline = *_session().outlineState();
    const auto idOf = [&](uint32_t index) -> std::string {
        if (index == kNoNodeIndex)
            return {};
        return s_guidToString(outline.getNode(index).m_data.m_nodeId);
    };
    const KolvaPostingSitePublication& p = row.publication;
    // A row without a registration node sends null rather than "", so the page can tell such a row
    // from one carrying an ID.
    return {{"publicationNodeId",
             row.registrationIndex == kNoNodeIndex ? nlohmann::json(nullptr) : nlohmann::json(idOf(row.registrationIndex))},
            {"publishedRevisionNodeId", idOf(row.publishedRevisionIndex)},
            {"revisionNodeId", idOf(row.revisionIndex)},
            {"publishedDisplayName", row.publishedDisplayName},
            {"revisionDisplayName", row.revisionDisplayName},
            {"manuscriptCount", row.manuscriptCount},
            {"charCount", static_cast<int64_t>(row.charCount)},
            {"synopsis", p.synopsis},
            {"tags", p.tags},
            {"publicationState", p.publicationState},
            {"firstPublishedAt", std::to_string(p.firstPublishedAt)},
            {"managementUrl", p.managementUrl},
            {"readerUrl", p.readerUrl}};
}

// Picks one of three modes by the node's kind. "root" is the posting-site root, with a line per
// live site and the session totals. "publication" is a registration node or a contest entry made
// through a site. "entity" is every other kind, read as a posting site. A missing site or a bad
// link throws, and handleMessage answers that on the error line.
nlohmann::json KolvaPostingSitePageHandler::buildDashboard(uint32_t nodeIndex)
{
    KolvaWorkspaceSession& session = _session();
    KolvaOutlineState& outline = *session.outlineState();
    const KolvaOutlineNode node = outline.getNode(nodeIndex);
    const std::string nodeId = s_guidToString(node.m_data.m_nodeId);

    if (node.kind() == K::PostingSiteRoot) {
        const KolvaPostingSummaryTotals totals = session.postingSummaryTotals();
        nlohmann::json sites = nlohmann::json::array();
        // Children that are not live posting sites, whether deleted or of another kind, get no
        // line.
        for (const uint32_t child : node.children()) {
            if (!s_isLiveOfKind(outline, child, K::PostingSite))
                continue;
            const KolvaOutlineNode site = outline.getNode(child);
            const KolvaPostingSiteSummary summary = session.postingSiteSummary(child);
            sites.push_back({{"postingSiteNodeId", s_guidToString(site.m_data.m_nodeId)},
                             {"displayName", site.name()},
                             {"publicationCount", summary.publicationCount},
                             {"charCount", static_cast<int64_t>(summary.charCount)}});
        }
        return {{"type", "posting-site:dashboard"},
                {"mode", "root"},
                {"postingSiteRootNodeId", nodeId},
                {"displayName", node.name()},
                {"summary",
                 {{"postingSiteCount", totals.postingSiteCount},
                  {"publicationCount", totals.publicationCount},
                  {"charCount", static_cast<int64_t>(totals.charCount)}}},
                {"sites", std::move(sites)}};
    }

    // Both kinds link to a published manuscript through m_linkTo; they differ only in how the site
    // is found.
    if (node.kind() == K::PostingSitePublication || node.kind() == K::KoboEntry) {
        const bool fromEntry = node.kind() == K::KoboEntry;
        const uint32_t target = node.m_data.m_linkTo;
        uint32_t site = kNoNodeIndex;
        // A registration node sits under its site, so the site is its nearest PostingSite
        // ancestor.
        if (!fromEntry) {
            site = outline.findAncestorOfKind(nodeIndex, K::PostingSite);
            if (site == kNoNodeIndex)
                throw std::runtime_error("投稿登録ノードの投稿サイトが見つかりません。");
            if (!s_isLiveOfKind(outline, target, K::PublishedRevision))
                throw std::runtime_error("投稿登録ノードの公開原稿リンクが不正です。");
        } else {
            // A contest entry sits under a contest (Kobo). Its site is taken from the contest's
            // overview: the first row for this entry node that has a posting site.
            const uint32_t kobo = outline.findAncestorOfKind(nodeIndex, K::Kobo);
            if (kobo == kNoNodeIndex)
                throw std::runtime_error("応募作品ノードの公募が見つかりません。");
            if (!s_isLiveOfKind(outline, target, K::PublishedRevision))
                throw std::runtime_error("応募作品ノードの公開原稿リンクが不正です。");
            const KolvaKoboOverview kobos = session.loadKoboOverview(kobo);
            for (const KolvaKoboEntryView& row : kobos.entries) {
                if (row.entryNodeIndex == nodeIndex && row.postingSiteIndex != kNoNodeIndex) {
                    site = row.postingSiteIndex;
                    break;
                }
            }
            if (site == kNoNodeIndex)
                throw std::runtime_error("投稿サイト経由の応募作品ではありません。");
        }
        const KolvaPostingSiteOverview overview = session.loadPostingSiteOverview(site);
        const KolvaPostingSitePublicationRow* found = nullptr;
        // Takes the first row whose registration node is this node (registration mode only) or
        // whose manuscript is the link target. For an entry, only the manuscript can match.
        for (const KolvaPostingSitePublicationRow& row : overview.publications) {
            if ((!fromEntry && row.registrationIndex == nodeIndex) || row.publishedRevisionIndex == target) {
                found = &row;
                break;
            }
        }
        if (!found)
            throw std::runtime_error("投稿登録メタが見つかりません。");
        const KolvaOutlineNode siteNode = outline.getNode(site);
        // publicationNodeId and displayName are those of the node shown. For an entry they
        // therefore name the entry node, which sourceMode "koboEntry" marks for the page.
        nlohmann::json message = {{"type", "posting-site:dashboard"},
                                  {"mode", "publication"},
                                  {"postingSiteNodeId", s_guidToString(siteNode.m_data.m_nodeId)},
                                  {"postingSiteDisplayName", siteNode.name()},
                                  {"publicationNodeId", nodeId},
                                  {"displayName", node.name()},
                                  {"publication", _rowJson(*found)}};
        if (fromEntry)
            message["sourceMode"] = "koboEntry";
        return message;
    }

    // Entity mode sends the site's registrations together with the candidate manuscripts the
    // session lists for this site.
    const KolvaPostingSiteOverview overview = session.loadPostingSiteOverview(nodeIndex);
    const std::vector<KolvaPublicationCandidate> candidates = session.loadPublicationCandidates(nodeIndex);
    nlohmann::json publications = nlohmann::json::array();
    for (const KolvaPostingSitePublicationRow& row : overview.publications)
        publications.push_back(_rowJson(row));
    nlohmann::json candidatesJson = nlohmann::json::array();
    // A candidate without a revision sends "" as its revisionNodeId, like _rowJson's idOf. A
    // candidate carries no publicationNodeId.
    for (const KolvaPublicationCandidate& c : candidates) {
        candidatesJson.push_back(
            {{"publishedRevisionNodeId", s_guidToString(outline.getNode(c.publishedRevisionIndex).m_data.m_nodeId)},
             {"revisionNodeId",
              c.revisionIndex == kNoNodeIndex ? std::string()
                                              : s_guidToString(outline.getNode(c.revisionIndex).m_data.m_nodeId)},
             {"publishedDisplayName", c.publishedDisplayName},
             {"revisionDisplayName", c.revisionDisplayName},
             {"manuscriptCount", c.manuscriptCount},
             {"charCount", static_cast<int64_t>(c.charCount)}});
    }
    // displayName here comes from the overview, not from node.name() as in the other two modes.
    // myPageUrl is the setting that save-site writes.
    return {{"type", "posting-site:dashboard"},
            {"mode", "entity"},
            {"postingSiteNodeId", nodeId},
            {"displayName", overview.displayName},
            {"myPageUrl", overview.settings.myPageUrl},
            {"summary",
             {{"publicationCount", overview.publicationCount},
              {"manuscriptCount", overview.manuscriptCount},
              {"charCount", static_cast<int64_t>(overview.charCount)}}},
            {"publications", std::move(publications)},
            {"candidates", std::move(candidatesJson)}};
}
