// The publication search page's handler.
#include "io/posting/KolvaPublicationSearchPageHandler.h"

#include "core/KolvaGuidText.h"
#include "core/KolvaFailureCause.h"
#include "io/posting/IKolvaPostingPageHost.h"
#include "io/posting/KolvaPostingUrlRouting.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaPostingSummary.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <stdexcept>

// The field reader's error texts for this page, in the same shape as the posting-site page's.
const KolvaPageFieldTexts KolvaPublicationSearchPageHandler::kTexts = {
    "投稿検索ビューのノードIDが不正です。", "投稿検索ビューの文字列が不正です。", "投稿検索ビューの数値が不正です。",
    "投稿検索ビューの数値形式が正しくありません。", "投稿検索ビューのメッセージが不正です。"};

// The area "publication-search" is the prefix of the shared lines the base posts, such as
// "publication-search:status".
KolvaPublicationSearchPageHandler::KolvaPublicationSearchPageHandler(IKolvaPostingPageHost& host)
    : KolvaPostingPageHandlerBase(host, kTexts, "publication-search")
{
}

// This error line also carries the searchId of the failed request ("" when none was read), which
// lets the page match it to its search. Nothing is posted without a page.
void KolvaPublicationSearchPageHandler::postError(const std::string& message, const std::string& searchId)
{
    if (m_host.hasPage())
        m_host.postToPage({{"type", "publication-search:error"}, {"searchId", searchId}, {"message", message}});
}

// Lists the live posting sites for the site choice of a query. With no vault open it still builds
// a message, with an empty list, instead of throwing.
nlohmann::json KolvaPublicationSearchPageHandler::buildOptions() const
{
    nlohmann::json sites = nlohmann::json::array();
    if (const KolvaWorkspaceSession* session = _sessionOrNull()) {
        const KolvaOutlineState& outline = *session->outlineState();
        for (const uint32_t siteIndex : s_postingSites(outline)) {
            const KolvaOutlineNode site = outline.getNode(siteIndex);
            sites.push_back({{"nodeId", s_guidToString(site.m_data.m_nodeId)}, {"displayName", site.name()}});
        }
    }
    return {{"type", "publication-search:options"}, {"postingSites", std::move(sites)}};
}

void KolvaPublicationSearchPageHandler::postOptions()
{
    // m_ready is set only by "ready", so options asked for before the handshake are not posted;
    // the handshake posts them instead.
    if (!m_ready || !m_host.hasPage())
        return;
    _post(buildOptions());
}

// Reads the field as a string and parses it as a GUID. The callers decide what GUID{} means:
// open-node refuses it, and the query and open-url treat it as no site.
GUID KolvaPublicationSearchPageHandler::_readId(const nlohmann::json& message, const char* key) const
{
    return s_guidFromString(m_reader.readString(message, key));
}

// Example: limit -5 becomes 100 and offset -3 becomes 0, while an absent minCharCount or
// maxCharCount stays -1. Any field the reader refuses throws to handleMessage.
KolvaPublicationSearchQuery KolvaPublicationSearchPageHandler::readQuery(KolvaWorkspaceSession& session,
                                                                         const nlohmann::json& request) const
{
    KolvaPublicationSearchQuery query;
    query.limit = 100;
    query.fuzzyQuery = m_reader.readString(request, "fuzzyQuery");
    query.nameQuery = m_reader.readString(request, "nameQuery");
    const auto tags = request.find("tags");
    // An absent or null tags means no tag list. Any other non-array, or an array holding a
    // non-string, throws the same text.
    if (tags != request.end() && !tags->is_null()) {
        if (!tags->is_array())
            throw std::runtime_error("投稿検索ビューのタグ指定が不正です。");
        for (const nlohmann::json& tag : *tags) {
            if (!tag.is_string())
                throw std::runtime_error("投稿検索ビューのタグ指定が不正です。");
            query.tags.push_back(tag.get<std::string>());
        }
    }
    query.publicationState = m_reader.readString(request, "publicationState");
    query.minCharCount = m_reader.readInt64Or(request, "minCharCount", -1);
    query.maxCharCount = m_reader.readInt64Or(request, "maxCharCount", -1);
    const int64_t limit = m_reader.readInt64Or(request, "limit", 100);
    query.limit = limit < 0 ? 100 : static_cast<uint64_t>(limit);
    const int64_t offset = m_reader.readInt64Or(request, "offset", 0);
    query.offset = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    const GUID site = _readId(request, "postingSiteNodeId");
    if (site != GUID{})
        query.postingSiteIndex = session.outlineState()->indexOf(site);
    return query;
}

// Returns whether the answer went out. It also returns true once the no-vault error is posted, so
// the caller traces only a failed results post. Query and search failures throw to handleMessage,
// which answers them with this searchId.
bool KolvaPublicationSearchPageHandler::runSearch(const nlohmann::json& request)
{
    const std::string searchId = request.value("searchId", std::string());
    KolvaWorkspaceSession* session = _sessionOrNull();
    if (!session) {
        postError("保管庫が開かれていません。", searchId);
        return true;
    }
    const KolvaOutlineState& outline = *session->outlineState();
    const KolvaPublicationSearchResult result = session->searchPublications(readQuery(*session, request));
    const auto idOf = [&](uint32_t index) -> std::string {
        if (index == kNoNodeIndex)
            return {};
        return s_guidToString(outline.getNode(index).m_data.m_nodeId);
    };
    nlohmann::json items = nlohmann::json::array();
    for (const KolvaPublicationSearchItem& item : result.items) {
        items.push_back({{"postingSiteNodeId", idOf(item.postingSiteIndex)},
                         {"publishedRevisionNodeId", idOf(item.publishedRevisionIndex)},
                         {"revisionNodeId", idOf(item.revisionIndex)},
                         {"postingSiteDisplayName", item.postingSiteDisplayName},
                         {"publishedDisplayName", item.publishedDisplayName},
                         {"revisionDisplayName", item.revisionDisplayName},
                         {"synopsis", item.synopsis},
                         {"tags", item.tags},
                         {"publicationState", item.publicationState},
                         {"firstPublishedAt", std::to_string(item.firstPublishedAt)},
                         {"managementUrl", item.managementUrl},
                         {"readerUrl", item.readerUrl},
                         {"manuscriptCount", item.manuscriptCount},
                         {"charCount", static_cast<int64_t>(item.charCount)}});
    }
    // The results go straight through the host rather than _post, so a failed post becomes false
    // instead of an exception.
    return m_host.postToPage({{"type", "publication-search:results"},
                              {"searchId", searchId},
                              {"items", std::move(items)},
                              {"totalCount", result.totalCount},
                              {"offset", result.offset},
                              {"limit", result.limit}});
}

// Unlike the base's handleMessage, this one takes the searchId right after parsing. A failure in
// dispatch is then answered with the request's ID, and a parse failure with "".
void KolvaPublicationSearchPageHandler::handleMessage(std::string_view text)
{
    std::string searchId;
    try {
        const nlohmann::json message = m_reader.parseMessage(text);
        searchId = message.value("searchId", std::string());
        _dispatch(KolvaPageFieldReader::s_type(message), message);
    } catch (const std::exception& e) {
        // The search's own refusals are the page's to show as they are.
        postError(s_withoutForeignText(kOperationFailedText, e), searchId);
    }
}

void KolvaPublicationSearchPageHandler::_dispatch(const std::string& type, const nlohmann::json& m)
{
    // The handshake is done here, not by _answerSharedMessage: theme and fonts, then the options.
    // A failure of the options goes to the error line, so finishPageReady is still reached.
    if (type == "ready") {
        m_ready = true;
        m_host.applyPageThemeAndFont();
        try {
            postOptions();
        } catch (const std::exception& e) {
            postError(s_withoutForeignText("ページを表示できませんでした。", e), std::string());
        }
        m_host.finishPageReady();
    } else if (type == "publication-search:request") {
        // A post that fails is the browser's trouble, not the page's: it is not answered.
        if (!runSearch(m))
            m_host.traceLine("publication search results not posted\n");
    } else if (type == "publication-search:open-node") {
        // With no ID, the page's node ID text is thrown before any lookup; _outline throws when no
        // vault is open.
        const GUID id = _readId(m, "nodeId");
        if (id == GUID{})
            throw std::runtime_error("投稿検索ビューのノードIDが不正です。");
        m_host.openNodeFromPage(_outline().indexOf(id));
    } else if (type == "publication-search:open-url") {
        const GUID site = _readId(m, "postingSiteNodeId");
        const std::string url = m_reader.readString(m, "url");
        if (url.empty())
            return;
        const KolvaWorkspaceSession* session = _sessionOrNull();
        // The site index stays kNoNodeIndex without a named site or an open vault, so with
        // paneNeedsNode true the URL goes to the system browser.
        uint32_t siteIndex = kNoNodeIndex;
        if (site != GUID{} && session)
            siteIndex = session->outlineState()->indexOf(site);
        s_routePostingPageUrl(m_host, url, siteIndex, true);
    }
    // Any other type (the page's own error reports among them) needs no answer.
}
