// The contest page's handler: the dashboard and the saves.
#include "io/posting/KolvaKoboPageHandler.h"

#include "core/KolvaGuidText.h"
#include "core/KolvaOptionalJson.h"
#include "io/posting/IKolvaPostingPageHost.h"
#include "io/posting/KolvaPostingUrlRouting.h"
#include "model/outline/KolvaKoboEntryCandidates.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <unordered_map>

namespace {

namespace K = KolvaNodeKind;

constexpr const char* kIdWrongType = "公募ビューのIDが不正です。";
constexpr const char* kRequirementNumber = "公募ビューの募集要項数値が不正です。";
constexpr const char* kRequirementNumberFormat = "公募ビューの募集要項数値形式が正しくありません。";
constexpr const char* kRequirementText = "公募ビューの募集要項文字列が不正です。";
constexpr const char* kSaved = "保存しました。";

// Accepts the six contest kinds the dashboard can open on; buildDashboard throws for any other
// node kind.
bool s_isKoboPageKind(uint32_t kind)
{
    return kind == K::KoboRoot || kind == K::Kobo || kind == K::KoboEntriesFolder || kind == K::KoboEventsFolder ||
           kind == K::KoboEntry || kind == K::KoboEvent;
}

// Positions of the live children of one kind under a folder, by identifier.
std::unordered_map<GUID, size_t> s_childRanks(const KolvaOutlineState& outline, uint32_t folder, uint32_t kind)
{
    // Ranks are counted only over live children of the requested kind. For children [event A, dead
    // event, events-less folder, event B], A gets 0 and B gets 1, so the ranks match what the
    // outline shows.
    std::unordered_map<GUID, size_t> ranks;
    // A missing sub-folder yields an empty map, and s_rankOf then puts every row last.
    if (folder == kNoNodeIndex)
        return ranks;
    size_t rank = 0;
    const KolvaOutlineNode folderNode = outline.getNode(folder);
    for (const uint32_t child : folderNode.children()) {
        if (!outline.isAlive(child))
            continue;
        const KolvaOutlineNode node = outline.getNode(child);
        if (node.kind() == kind)
            ranks.emplace(node.m_data.m_nodeId, rank++);
    }
    return ranks;
}

// An identifier the map lacks ranks as the largest size_t. Such rows sort after all ranked ones,
// and because the callers sort stably, they keep their order among themselves.
size_t s_rankOf(const std::unordered_map<GUID, size_t>& ranks, const GUID& id)
{
    const auto it = ranks.find(id);
    return it == ranks.end() ? static_cast<size_t>(-1) : it->second;
}

} // namespace

// The base class gets these as this page's texts for bad node ids, strings, numbers, number
// formats and messages, along with the page name "kobo".
const KolvaPageFieldTexts KolvaKoboPageHandler::kTexts = {
    "公募ビューのノードIDが不正です。", "公募ビューの文字列が不正です。", "公募ビューの数値が不正です。",
    "公募ビューの数値形式が正しくありません。", "公募ビューのメッセージが不正です。"};

KolvaKoboPageHandler::KolvaKoboPageHandler(IKolvaPostingPageHost& host)
    : KolvaPostingPageHandlerBase(host, kTexts, "kobo")
{
}

uint32_t KolvaKoboPageHandler::_indexOf(const GUID& id) const
{
    return _outline().indexOf(id);
}

// ---- payloads ----

KolvaKoboSettings KolvaKoboPageHandler::parseKoboSettings(const nlohmann::json& message) const
{
    // Merging onto a default-constructed KolvaKoboSettings means a field the message lacks keeps
    // that type's default value.
    return mergeKoboSettings(KolvaKoboSettings{}, message);
}

KolvaKoboSettings KolvaKoboPageHandler::mergeKoboSettings(KolvaKoboSettings settings, const nlohmann::json& message) const
{
    // Only the fields the page sent change: the others keep what the vault holds now, not
    // what the page showed when the user began typing.
    const auto has = [&](const char* key) { return message.is_object() && message.contains(key); };
    // A key that is present but holds an empty string is stored as "unpublished", the same as a
    // fresh default route.
    if (has("entryRoute")) {
        settings.entryRoute = m_reader.readString(message, "entryRoute");
        if (settings.entryRoute.empty())
            settings.entryRoute = "unpublished";
    }
    // kIdWrongType is the text the reader reports when the value is not an acceptable node id.
    if (has("postingSiteNodeId"))
        settings.postingSiteNodeId = m_reader.readOptionalNodeId(message, "postingSiteNodeId", kIdWrongType);
    if (has("entryStartAt"))
        settings.entryStartAt = m_reader.readInt64(message, "entryStartAt");
    if (has("entryEndAt"))
        settings.entryEndAt = m_reader.readInt64(message, "entryEndAt");
    if (has("koboUrl"))
        settings.koboUrl = m_reader.readString(message, "koboUrl");
    if (has("announcementUrl"))
        settings.announcementUrl = m_reader.readString(message, "announcementUrl");
    // The two texts are the reader's errors for a value of the wrong kind and for a number it
    // cannot parse.
    if (has("requirementMinCharCount"))
        settings.requirementMinCharCount =
            m_reader.readOptionalInt64(message, "requirementMinCharCount", kRequirementNumber, kRequirementNumberFormat);
    if (has("requirementMaxCharCount"))
        settings.requirementMaxCharCount =
            m_reader.readOptionalInt64(message, "requirementMaxCharCount", kRequirementNumber, kRequirementNumberFormat);
    if (has("requirementText"))
        settings.requirementText = m_reader.readOptionalString(message, "requirementText", kRequirementText);
    return settings;
}

KolvaKoboEvent KolvaKoboPageHandler::parseKoboEvent(const nlohmann::json& message) const
{
    return mergeKoboEvent(KolvaKoboEvent{}, message);
}

KolvaKoboEvent KolvaKoboPageHandler::mergeKoboEvent(KolvaKoboEvent event, const nlohmann::json& message) const
{
    const auto has = [&](const char* key) { return message.is_object() && message.contains(key); };
    // eventId is read even when absent, unlike the other fields. On a merge, the identity
    // therefore always comes from the message, not from the stored event.
    event.eventId = m_reader.readOptionalNodeId(message, "eventId", kIdWrongType);
    if (has("eventName"))
        event.eventName = m_reader.readString(message, "eventName");
    if (has("timingText"))
        event.timingText = m_reader.readString(message, "timingText");
    if (has("rangeStartAt"))
        event.rangeStartAt = m_reader.readInt64(message, "rangeStartAt");
    if (has("rangeEndAt"))
        event.rangeEndAt = m_reader.readInt64(message, "rangeEndAt");
    return event;
}

bool KolvaKoboPageHandler::_isLiveKobo(uint32_t kobo) const
{
    const KolvaOutlineState& outline = _outline();
    // The checks run in this order so getNode is reached only for an in-range, live index.
    return kobo != kNoNodeIndex && kobo < outline.nodeCount() && outline.isAlive(kobo) &&
           outline.getNode(kobo).kind() == K::Kobo;
}

KolvaKoboSettings KolvaKoboPageHandler::_storedSettingsWith(uint32_t kobo, const nlohmann::json& message)
{
    // A contest that is gone is refused by the save itself, with its own text.
    if (!_isLiveKobo(kobo))
        return parseKoboSettings(message);
    // The page's fields are layered over the contest's stored settings. A quiet save of one field
    // therefore keeps other fields another save changed meanwhile.
    const GUID koboId = _outline().getNode(kobo).m_data.m_nodeId;
    return mergeKoboSettings(_session().fetchKoboSettings(koboId), message);
}

KolvaKoboEvent KolvaKoboPageHandler::_storedEventWith(uint32_t kobo, const nlohmann::json& message)
{
    KolvaKoboEvent event = parseKoboEvent(message);
    // A default identifier means a new event, so nothing is looked up. The same goes for a contest
    // that is not live, because addKoboEvent then rejects the save.
    if (event.eventId == GUID{} || !_isLiveKobo(kobo))
        return event;
    const GUID koboId = _outline().getNode(kobo).m_data.m_nodeId;
    // Only a stored event with the same identifier is merged. An unknown identifier falls through
    // with the message's fields alone.
    for (const KolvaKoboEvent& stored : _session().fetchKoboEvents(koboId)) {
        if (stored.eventId == event.eventId)
            return mergeKoboEvent(stored, message);
    }
    return event;
}

KolvaKoboEntry KolvaKoboPageHandler::parseKoboEntry(const nlohmann::json& message) const
{
    KolvaKoboEntry entry;
    // entryStatus is the only field the page supplies for an entry. An empty or absent status
    // becomes "notApplied".
    entry.entryStatus = m_reader.readString(message, "entryStatus");
    if (entry.entryStatus.empty())
        entry.entryStatus = "notApplied";
    return entry;
}

// ---- messages ----

bool KolvaKoboPageHandler::_isDraftSave(const std::string& type) const
{
    // These two quiet types are the saves the page sends while the user is still typing.
    return type == "kobo:save-settings-quiet" || type == "kobo:save-event-quiet";
}

void KolvaKoboPageHandler::_dispatch(const std::string& type, const nlohmann::json& m)
{
    // Messages common to every posting page are answered first. The lambda gives the shared
    // handling a way to redraw this dashboard.
    if (_answerSharedMessage(type, m, [this] { showDashboard(); }))
        return;
    // Both types store the same merged settings. The quiet one stops before the redraw and status,
    // so the form being edited is not replaced under the user.
    if (type == "kobo:save-settings" || type == "kobo:save-settings-quiet") {
        const uint32_t kobo = _indexOf(m_reader.readRequiredNodeId(m, "koboNodeId"));
        _session().saveKoboSettings(kobo, _storedSettingsWith(kobo, m));
        if (type == "kobo:save-settings-quiet")
            return;
        showDashboard();
        postStatus(kSaved);
    } else if (type == "kobo:save-settings-reset-entries") {
        _resetEntries(m);
        showDashboard();
        postStatus("応募条件を更新し、応募作品登録を解除しました。");
    } else if (type == "kobo:save-entry-route") {
        _saveEntryRoute(m);
        showDashboard();
        postStatus("応募条件を更新しました。");
    } else if (type == "kobo:save-event" || type == "kobo:save-event-quiet") {
        const uint32_t kobo = _indexOf(m_reader.readRequiredNodeId(m, "koboNodeId"));
        // addKoboEvent returns the event's node, which the non-quiet path expands to so the new
        // event shows in the tree.
        const int32_t eventNode = _session().addKoboEvent(kobo, _storedEventWith(kobo, m));
        if (type == "kobo:save-event-quiet")
            return;
        _session().expandAncestors(eventNode);
        showDashboard();
        postStatus(kSaved);
    } else if (type == "kobo:delete-event") {
        const uint32_t kobo = _indexOf(m_reader.readRequiredNodeId(m, "koboNodeId"));
        const GUID eventId = m_reader.readRequiredNodeId(m, "eventId");
        _session().removeKoboEvent(kobo, eventId);
        showDashboard();
    } else if (type == "kobo:add-entry") {
        _addEntry(m);
        showDashboard();
    } else if (type == "kobo:update-entry" || type == "kobo:update-entry-quiet" || type == "kobo:delete-entry") {
        const uint32_t kobo = _indexOf(m_reader.readRequiredNodeId(m, "koboNodeId"));
        const GUID siteId = m_reader.readOptionalNodeId(m, "postingSiteNodeId", kIdWrongType);
        const uint32_t site = siteId == GUID{} ? kNoNodeIndex : _indexOf(siteId);
        const uint32_t published = _indexOf(m_reader.readRequiredNodeId(m, "publishedRevisionNodeId"));
        // Deletion returns before parseKoboEntry, so a delete message needs no entryStatus.
        if (type == "kobo:delete-entry") {
            _session().removeKoboEntry(kobo, site, published);
            showDashboard();
            return;
        }
        _session().updateKoboEntry(kobo, site, published, parseKoboEntry(m));
        if (type == "kobo:update-entry-quiet")
            return;
        showDashboard();
        postStatus(kSaved);
    } else if (type == "kobo:open-node") {
        // The node id is resolved here; the host selects it and focuses its page.
        m_host.openNodeFromPage(_indexOf(m_reader.readRequiredNodeId(m, "nodeId")));
    } else if (type == "kobo:open-url") {
        // The URL is routed with no owning node and the final flag false; the routing helper
        // decides between the browser pane and an external open.
        s_routePostingPageUrl(m_host, m_reader.readString(m, "url"), kNoNodeIndex, false);
    } else {
        // The message's body may hold vault text: only its type goes to the log.
        m_host.traceLine("[漏れ]\n" + type + "\n");
    }
}

// The merged settings are built before the bulk begins, so a bad message throws before anything is
// written.
void KolvaKoboPageHandler::_resetEntries(const nlohmann::json& m)
{
    KolvaWorkspaceSession& session = _session();
    const uint32_t kobo = _indexOf(m_reader.readRequiredNodeId(m, "koboNodeId"));
    const KolvaKoboSettings settings = _storedSettingsWith(kobo, m);
    // One bulk: the new conditions and the removal of every entry stand or fall together.
    KolvaBulkPersistenceGuard bulk = session.beginBulk();
    session.saveKoboSettings(kobo, settings);
    // The overview is loaded after the settings are saved, and every entry it lists is removed. If
    // a removal throws, the bulk is never committed.
    const KolvaKoboOverview overview = session.loadKoboOverview(kobo);
    for (const KolvaKoboEntryView& row : overview.entries)
        session.removeKoboEntry(kobo, row.postingSiteIndex, row.publishedRevisionIndex);
    bulk.commit();
}

void KolvaKoboPageHandler::_saveEntryRoute(const nlohmann::json& m)
{
    KolvaWorkspaceSession& session = _session();
    const uint32_t kobo = _indexOf(m_reader.readRequiredNodeId(m, "koboNodeId"));
    // The kind is checked before any fetch, so a non-contest node is refused with this text rather
    // than a failure deeper in the session.
    const KolvaOutlineNode node = _outline().getNode(kobo);
    if (node.kind() != K::Kobo)
        throw std::runtime_error("公募設定は公募エンティティでのみ使用できます。");
    KolvaKoboSettings settings = session.fetchKoboSettings(node.m_data.m_nodeId);
    // Unlike mergeKoboSettings, both route fields are always overwritten. A missing
    // postingSiteNodeId stores whatever the reader returns for an absent id.
    settings.entryRoute = m_reader.readString(m, "entryRoute");
    if (settings.entryRoute.empty())
        settings.entryRoute = "unpublished";
    settings.postingSiteNodeId = m_reader.readOptionalNodeId(m, "postingSiteNodeId", kIdWrongType);
    session.saveKoboSettings(kobo, settings);
}

void KolvaKoboPageHandler::_addEntry(const nlohmann::json& m)
{
    KolvaWorkspaceSession& session = _session();
    KolvaOutlineState& outline = _outline();
    const GUID koboId = m_reader.readRequiredNodeId(m, "koboNodeId");
    const GUID siteId = m_reader.readOptionalNodeId(m, "postingSiteNodeId", kIdWrongType);
    const GUID publishedId = m_reader.readRequiredNodeId(m, "publishedRevisionNodeId");
    // All three ids are resolved before any check. The checks then run contest, site, published
    // revision, so the first wrong node decides the error text.
    const uint32_t published = outline.indexOf(publishedId);
    const uint32_t site = siteId == GUID{} ? kNoNodeIndex : outline.indexOf(siteId);
    const uint32_t kobo = outline.indexOf(koboId);
    if (outline.getNode(kobo).kind() != K::Kobo)
        throw std::runtime_error("公募設定は公募エンティティでのみ使用できます。");
    // The posting site is optional: only a site that was given must be of the PostingSite kind.
    if (site != kNoNodeIndex && outline.getNode(site).kind() != K::PostingSite)
        throw std::runtime_error("投稿サイト設定は投稿サイトエンティティでのみ使用できます。");
    if (published == kNoNodeIndex || outline.getNode(published).kind() != K::PublishedRevision)
        throw std::runtime_error("投稿サイトへ登録する公開原稿を選択してください。");
    // The entry is created directly on the outline. Summary observers and a full outline change
    // are notified afterwards, so other views catch up with the new node.
    const uint32_t entryNode = outline.applyToKobo(kobo, site, published);
    session.notifyKoboSummaryObservers();
    session.notifyOutlineChanged(KolvaChangeFlags::All);
    session.expandAncestors(static_cast<int32_t>(entryNode));
}

// ---- dashboard ----

void KolvaKoboPageHandler::showDashboard()
{
    // Nothing is built until the page exists and a node has been set to show.
    if (!m_host.hasPage() || m_nodeIndex == kNoNodeIndex)
        return;
    _post(buildDashboard(m_nodeIndex));
}

// For example, a KoboEntry node gives viewMode "entry" and kobos holding only its ancestor
// contest. The entry stays the selection, and the root is that contest's parent.
nlohmann::json KolvaKoboPageHandler::buildDashboard(uint32_t nodeIndex)
{
    KolvaOutlineState& outline = _outline();
    const KolvaOutlineNode node = outline.getNode(nodeIndex);
    const uint32_t kind = node.kind();
    if (!s_isKoboPageKind(kind))
        throw std::runtime_error("公募ビューは公募管理ノード、公募ノード、応募作品ノード、イベントノードでのみ使用できます。");

    std::string viewMode = "management";
    GUID selected = node.m_data.m_nodeId;
    uint32_t rootIndex = nodeIndex;
    std::vector<uint32_t> kobos;
    // A contest shows in edit mode alone, and its parent is taken as the candidate root.
    if (kind == K::Kobo) {
        viewMode = "edit";
        kobos.push_back(nodeIndex);
        rootIndex = node.m_data.m_parent;
    } else if (kind == K::KoboEntriesFolder || kind == K::KoboEventsFolder) {
        viewMode = "edit";
        const uint32_t kobo = outline.findAncestorOfKind(nodeIndex, K::Kobo);
        if (kobo == kNoNodeIndex)
            throw std::runtime_error("公募サブノードの親公募が見つかりません。");
        const KolvaOutlineNode koboNode = outline.getNode(kobo);
        selected = koboNode.m_data.m_nodeId;
        rootIndex = koboNode.m_data.m_parent;
        kobos.push_back(kobo);
    } else if (kind == K::KoboEntry || kind == K::KoboEvent) {
        viewMode = kind == K::KoboEntry ? "entry" : "event";
        const uint32_t kobo = outline.findAncestorOfKind(nodeIndex, K::Kobo);
        if (kobo == kNoNodeIndex)
            throw std::runtime_error("公募子ノードの親公募が見つかりません。");
        rootIndex = outline.getNode(kobo).m_data.m_parent;
        kobos.push_back(kobo);
    } else {
        // Any other kind is the contest root, which lists every live Kobo child in child order.
        for (const uint32_t child : node.children()) {
            if (outline.isAlive(child) && outline.getNode(child).kind() == K::Kobo)
                kobos.push_back(child);
        }
    }

    // The candidates of every contest come in one pass: they share the sites' records.
    const std::vector<std::vector<KolvaKoboEntryCandidate>> candidates =
        s_listKoboEntryCandidates(outline, std::span<const uint32_t>(kobos));
    // overviews, candidates and kobos are parallel vectors indexed by the same position, so each
    // contest is paired with its own rows.
    std::vector<KolvaKoboOverview> overviews = _session().loadKoboOverviews(kobos);
    nlohmann::json kobosJson = nlohmann::json::array();
    for (size_t i = 0; i < kobos.size(); ++i)
        kobosJson.push_back(_koboJson(std::move(overviews[i]), candidates[i]));

    nlohmann::json sites = nlohmann::json::array();
    for (const uint32_t siteIndex : s_postingSites(outline)) {
        const KolvaOutlineNode site = outline.getNode(siteIndex);
        sites.push_back({{"postingSiteNodeId", s_guidToString(site.m_data.m_nodeId)}, {"displayName", site.name()}});
    }

    std::string rootId = s_guidToString(node.m_data.m_nodeId);
    std::string displayName = node.name();
    // The root's id and name are used only when rootIndex is a live KoboRoot; otherwise the shown
    // node's own id and name stand.
    if (rootIndex != kNoNodeIndex && rootIndex < outline.nodeCount() && outline.isAlive(rootIndex)) {
        const KolvaOutlineNode root = outline.getNode(rootIndex);
        if (root.kind() == K::KoboRoot) {
            rootId = s_guidToString(root.m_data.m_nodeId);
            displayName = root.name();
        }
    }
    return {{"type", "kobo:dashboard"}, {"viewMode", viewMode},     {"selectedNodeId", s_guidToString(selected)},
            {"rootNodeId", rootId},     {"displayName", displayName}, {"postingSites", std::move(sites)},
            {"kobos", std::move(kobosJson)}};
}

// The overview is taken by value so its events and entries can be reordered in place without
// touching the caller's copy.
nlohmann::json KolvaKoboPageHandler::_koboJson(KolvaKoboOverview overview,
                                               const std::vector<KolvaKoboEntryCandidate>& candidates)
{
    KolvaOutlineState& outline = _outline();
    const uint32_t koboIndex = overview.koboIndex;
    // Rows with no linked node get an empty string rather than an identifier.
    const auto idOf = [&](uint32_t index) -> std::string {
        if (index == kNoNodeIndex)
            return {};
        return s_guidToString(outline.getNode(index).m_data.m_nodeId);
    };
    const KolvaKoboSettings& s = overview.settings;

    // Events are reordered to match their order under the contest's events folder. The overview's
    // own order survives only for events the folder does not rank.
    const auto eventRanks = s_childRanks(outline, outline.findKoboSubFolder(koboIndex, K::KoboEventsFolder), K::KoboEvent);
    std::stable_sort(overview.events.begin(), overview.events.end(), [&](const auto& a, const auto& b) {
        return s_rankOf(eventRanks, a.event.eventId) < s_rankOf(eventRanks, b.event.eventId);
    });
    // Entries are ordered the same way, by their position under the entries folder.
    const auto entryRanks =
        s_childRanks(outline, outline.findKoboSubFolder(koboIndex, K::KoboEntriesFolder), K::KoboEntry);
    std::stable_sort(overview.entries.begin(), overview.entries.end(), [&](const auto& a, const auto& b) {
        return s_rankOf(entryRanks, a.entry.entryNodeId) < s_rankOf(entryRanks, b.entry.entryNodeId);
    });

    nlohmann::json events = nlohmann::json::array();
    for (const KolvaKoboEventView& row : overview.events) {
        const std::string eventId = s_guidToString(row.event.eventId);
        // Event times are sent as decimal strings, since a 64-bit tick count can exceed what a
        // JavaScript number holds exactly.
        events.push_back({{"eventId", eventId},
                          {"eventNodeId", eventId},
                          {"eventName", row.event.eventName},
                          {"timingText", row.event.timingText},
                          {"rangeStartAt", std::to_string(row.event.rangeStartAt)},
                          {"rangeEndAt", std::to_string(row.event.rangeEndAt)},
                          {"active", row.active}});
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const KolvaKoboEntryView& row : overview.entries) {
        entries.push_back({{"entryNodeId", s_guidToString(row.entry.entryNodeId)},
                           {"postingSiteNodeId", idOf(row.postingSiteIndex)},
                           {"publishedRevisionNodeId", idOf(row.publishedRevisionIndex)},
                           {"revisionNodeId", idOf(row.revisionIndex)},
                           {"postingSiteDisplayName", row.postingSiteDisplayName},
                           {"publishedDisplayName", row.publishedDisplayName},
                           {"revisionDisplayName", row.revisionDisplayName},
                           {"manuscriptCount", row.manuscriptCount},
                           {"charCount", static_cast<int64_t>(row.charCount)},
                           {"entryStatus", row.entry.entryStatus}});
    }
    // Candidates keep the order s_listKoboEntryCandidates produced; they are not re-sorted by
    // outline position.
    nlohmann::json candidatesJson = nlohmann::json::array();
    for (const KolvaKoboEntryCandidate& c : candidates) {
        candidatesJson.push_back({{"postingSiteNodeId", idOf(c.postingSiteIndex)},
                                  {"publishedRevisionNodeId", idOf(c.publishedRevisionIndex)},
                                  {"revisionNodeId", idOf(c.revisionIndex)},
                                  {"postingSiteDisplayName", c.postingSiteDisplayName},
                                  {"publishedDisplayName", c.publishedDisplayName},
                                  {"revisionDisplayName", c.revisionDisplayName},
                                  {"manuscriptCount", c.manuscriptCount},
                                  {"charCount", static_cast<int64_t>(c.charCount)}});
    }
    // The contest id comes from the outline node, while the display name comes from the overview.
    // A default posting-site identifier is sent as an empty string, matching idOf.
    return {{"koboNodeId", s_guidToString(outline.getNode(koboIndex).m_data.m_nodeId)},
            {"displayName", overview.displayName},
            {"entryStartAt", std::to_string(s.entryStartAt)},
            {"entryEndAt", std::to_string(s.entryEndAt)},
            {"entryRoute", s.entryRoute},
            {"postingSiteNodeId", s.postingSiteNodeId == GUID{} ? std::string() : s_guidToString(s.postingSiteNodeId)},
            {"koboUrl", s.koboUrl},
            {"announcementUrl", s.announcementUrl},
            {"requirementMinCharCount", s_optionalInt64ToJson(s.requirementMinCharCount)},
            {"requirementMaxCharCount", s_optionalInt64ToJson(s.requirementMaxCharCount)},
            {"requirementText", s_optionalStringToJson(s.requirementText)},
            {"entryPeriodStatus", overview.entryPeriodStatus},
            {"summary",
             {{"eventCount", overview.eventCount},
              {"entryCount", overview.entryCount},
              {"manuscriptCount", overview.manuscriptCount},
              {"charCount", static_cast<int64_t>(overview.charCount)}}},
            {"events", std::move(events)},
            {"entries", std::move(entries)},
            {"candidates", std::move(candidatesJson)}};
}
