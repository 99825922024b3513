// The native side of the publication search page (投稿検索) without its browser: the list of
// posting sites for the page's picker, one search over every registration per request
// (through the session's searchPublications), and opening a found manuscript or URL.
// KolvaPublicationSearchView owns one and hands it the page's messages.
//
// Page protocol (JSON object texts with a string "type"):
//   page -> view: "ready", "publication-search:request" {searchId, postingSiteNodeId,
//     fuzzyQuery, nameQuery, tags, publicationState, minCharCount, maxCharCount, limit,
//     offset}, "publication-search:open-node" {nodeId},
//     "publication-search:open-url" {postingSiteNodeId, url}
//   view -> page: "publication-search:options", "publication-search:focus-query",
//     "publication-search:results", "publication-search:error" {searchId, message},
//     "ui:theme", "ui:font"
//
// Threads: UI thread only; a search runs synchronously inside its message.
#pragma once

#include "io/posting/KolvaPostingPageHandlerBase.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

class IKolvaPostingPageHost;
class KolvaWorkspaceSession;
struct KolvaPublicationSearchQuery;

class KolvaPublicationSearchPageHandler : private KolvaPostingPageHandlerBase {
public:
    explicit KolvaPublicationSearchPageHandler(IKolvaPostingPageHost& host);

    // One message; failures are answered with "publication-search:error" and the searchId.
    void handleMessage(std::string_view text);

    // Whether the page said "ready" (the site list is posted only from then on).
    bool pageReady() const { return m_ready; }
    // Posts the posting sites for the page's picker; nothing before "ready".
    void postOptions();
    // Answers one request with its results (or its error); returns whether the post went out.
    bool runSearch(const nlohmann::json& request);
    void postError(const std::string& message, const std::string& searchId);

    // The query a request asks for (defaults, readers and clamps of the page protocol).
    KolvaPublicationSearchQuery readQuery(KolvaWorkspaceSession& session, const nlohmann::json& request) const;
    // The options message of the open vault (an empty list without one).
    nlohmann::json buildOptions() const;

    static const KolvaPageFieldTexts kTexts;

private:
    void _dispatch(const std::string& type, const nlohmann::json& message) override;
    GUID _readId(const nlohmann::json& message, const char* key) const;

    bool m_ready = false;
};
