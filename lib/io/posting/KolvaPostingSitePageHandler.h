// The native side of the posting-site (投稿サイト) page without its browser: the dashboard of
// the posting-site root, a posting site or one registration (also reached from a contest
// entry made through a site), and the page's writes: the site's my-page URL and the
// registrations of published manuscripts (add, update, delete). KolvaPostingSiteView owns
// one and hands it the page's messages.
//
// Page protocol (JSON object texts with a string "type"):
//   page -> view: "ready", "posting-site:copy-text" {text},
//     "posting-site:read-clipboard-text" {requestId}, "posting-site:save-site" {postingSiteNodeId, myPageUrl},
//     "posting-site:add-publication" {publishedRevisionNodeId},
//     "posting-site:update-publication" {postingSiteNodeId, publishedRevisionNodeId,
//       publicationNodeId, synopsis, tags, publicationState, firstPublishedAt, managementUrl,
//       readerUrl},
//     "posting-site:delete-publication" {publishedRevisionNodeId},
//     "posting-site:open-node" {nodeId}, "posting-site:open-url" {urlKind, url}
//   view -> page: "posting-site:dashboard", "posting-site:status", "posting-site:error",
//     "posting-site:clipboard-text", "ui:theme", "ui:font"
//   An update carries only the fields the user changed, written over the registration as
//   stored when it arrives. The form contract's messages (saveId, flush, saved, draft, reset) are
//   KolvaPostingPageHandlerBase's.
//
// Threads: UI thread only.
#pragma once

#include "io/posting/KolvaPostingPageHandlerBase.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/records/KolvaPostingRecords.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

class IKolvaPostingPageHost;
class KolvaOutlineState;
class KolvaWorkspaceSession;
struct KolvaPostingSitePublicationRow;

class KolvaPostingSitePageHandler : private KolvaPostingPageHandlerBase {
public:
    explicit KolvaPostingSitePageHandler(IKolvaPostingPageHost& host);

    // One message of the page; every failure is answered with "posting-site:error".
    using KolvaPostingPageHandlerBase::handleMessage;

    uint32_t nodeIndex() const { return m_nodeIndex; }
    void setNodeIndex(uint32_t nodeIndex) { m_nodeIndex = nodeIndex; }

    // Posts the dashboard of the node shown; nothing without a page or a node.
    void showDashboard();
    nlohmann::json buildDashboard(uint32_t nodeIndex);
    using KolvaPostingPageHandlerBase::postError;
    using KolvaPostingPageHandlerBase::postReset;
    using KolvaPostingPageHandlerBase::postStatus;
    using KolvaPostingPageHandlerBase::requestFlush;
    using KolvaPostingPageHandlerBase::storeDraft;
    using KolvaPostingPageHandlerBase::hasDraft;

    // The registration's metadata from an update payload (identifiers are not read).
    KolvaPostingSitePublication parsePublication(const nlohmann::json& payload) const;
    // The fields the payload holds written over a stored registration; the rest stay.
    KolvaPostingSitePublication mergePublication(KolvaPostingSitePublication stored, const nlohmann::json& payload) const;
    // (posting site, published manuscript) of a registration payload.
    static std::pair<uint32_t, uint32_t> resolvePublicationTarget(KolvaOutlineState* outline, uint32_t nodeShown,
                                                                  const nlohmann::json& payload);

    static const KolvaPageFieldTexts kTexts;

private:
    void _dispatch(const std::string& type, const nlohmann::json& message) override;
    // The draft may hold "posting-site:save-site" and "posting-site:update-publication".
    bool _isDraftSave(const std::string& type) const override;
    void _saveSite(const nlohmann::json& message);
    void _addPublication(const nlohmann::json& message);
    void _updatePublication(const nlohmann::json& message);
    void _deletePublication(const nlohmann::json& message);
    nlohmann::json _rowJson(const KolvaPostingSitePublicationRow& row) const;

    uint32_t m_nodeIndex = kNoNodeIndex;
};
