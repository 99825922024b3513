// The posting-site tools: sites with their totals, one site's registrations, one
// registration. They read the session's posting overview and apply no consultation
// scope, except that a registration of a work whose settings deny AI is left out
// everywhere (rows and totals), as the work-settings dialog promises.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaPostingOverview.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <set>
#include <stdexcept>
#include <unordered_map>

namespace {

namespace Kind = KolvaNodeKind;
using Mcp = KolvaAgent2McpProvider;

// Builds the replies of three posting-site tools from the session's posting overview of one site:
// a page of sites with their totals, a page of one site's registrations, and one registration
// found by its published revision. Each tool calls _beginCall only for its session, outline and
// filter checks and judges no scope. s_visibleRows is the one gate: it drops each row whose
// revision is not in a work that allows AI before anything is counted or listed.
// s_makePostingSiteInfo totals whatever rows it is given, and s_makePublicationInfo copies one row
// into the reply. Cursors are plain positions read by s_parseChildrenCursor, and limits pass
// through s_effectiveLimit.
std::optional<Mcp::NodeRef> s_optionalRef(const KolvaOutlineState* outline, uint32_t index)
{
    // An index that is unset, past the node count or dead gives no reference, so no reference to a
    // stale node is built.
    if (index == kNoNodeIndex || index >= outline->nodeCount() || !outline->isAlive(index))
        return std::nullopt;
    return s_nodeRefOf(outline, index);
}

// The rows an agent may see: those whose revision lies in a work that allows AI.
std::vector<KolvaPostingSitePublicationRow> s_visibleRows(KolvaWorkspaceSession* session,
                                                          const KolvaOutlineState* outline,
                                                          const KolvaPostingSiteOverview& overview)
{
    // Each work's settings are loaded at most once per call, so ten rows of one work cost one
    // loadWorkSettings.
    std::unordered_map<uint32_t, bool> allows; // by work index, read once per call
    std::vector<KolvaPostingSitePublicationRow> rows;
    for (const KolvaPostingSitePublicationRow& row : overview.publications) {
        // A row whose revision is unset, dead or under no Works node gets kNoNodeIndex here and is
        // dropped, just like a row of a work that denies AI.
        const uint32_t work = row.revisionIndex != kNoNodeIndex && outline->isAlive(row.revisionIndex)
                                  ? outline->findAncestorOfKind(row.revisionIndex, Kind::Works)
                                  : kNoNodeIndex;
        if (work == kNoNodeIndex)
            continue;
        auto it = allows.find(work);
        if (it == allows.end())
            it = allows.emplace(work, session->loadWorkSettings(work).allowAi).first;
        if (it->second)
            rows.push_back(row);
    }
    return rows;
}

Mcp::PostingSiteInfo s_makePostingSiteInfo(const KolvaOutlineState* outline, const KolvaPostingSiteOverview& overview,
                                           const std::vector<KolvaPostingSitePublicationRow>& rows)
{
    Mcp::PostingSiteInfo info;
    info.node = s_nodeRefOf(outline, overview.postingSiteIndex);
    std::set<uint32_t> published, revisions;
    for (const KolvaPostingSitePublicationRow& row : rows) {
        ++info.publicationCount;
        info.manuscriptCount += row.manuscriptCount;
        info.charCount += static_cast<int64_t>(row.charCount);
        published.insert(row.publishedRevisionIndex);
        // Only the first row of each revision adds to the unique totals: rows (rev 5, 3
        // manuscripts, 1000 chars), (rev 5, 3, 1000) and (rev 7, 2, 500) give manuscriptCount 8
        // and charCount 2500, but uniqueRevisionCount 2, uniqueRevisionManuscriptCount 5 and
        // uniqueRevisionCharCount 1500.
        if (row.revisionIndex != kNoNodeIndex && revisions.insert(row.revisionIndex).second) {
            info.uniqueRevisionManuscriptCount += row.manuscriptCount;
            info.uniqueRevisionCharCount += static_cast<int64_t>(row.charCount);
        }
    }
    // uniqueWorkCount is the number of distinct published revisions among the rows.
    info.uniqueWorkCount = published.size();
    info.uniqueRevisionCount = revisions.size();
    return info;
}

Mcp::PublicationInfo s_makePublicationInfo(const KolvaOutlineState* outline, const KolvaPostingSiteOverview& overview,
                                           const KolvaPostingSitePublicationRow& row)
{
    Mcp::PublicationInfo info;
    info.postingSite = s_nodeRefOf(outline, overview.postingSiteIndex);
    // The registration and revision references stay empty when their index is unset or dead, while
    // the published revision always gets a reference.
    info.publicationNode = s_optionalRef(outline, row.registrationIndex);
    info.publishedRevision = s_nodeRefOf(outline, row.publishedRevisionIndex);
    info.revision = s_optionalRef(outline, row.revisionIndex);
    info.postingSiteDisplayName = overview.displayName;
    info.publishedDisplayName = row.publishedDisplayName;
    info.revisionDisplayName = row.revisionDisplayName;
    info.synopsis = row.publication.synopsis;
    info.tagsJson = row.publication.tags;
    info.publicationState = row.publication.publicationState;
    info.firstPublishedAt = row.publication.firstPublishedAt;
    info.manuscriptCount = row.manuscriptCount;
    info.charCount = static_cast<int64_t>(row.charCount);
    return info;
}

// Limit 0 means 1000, and 1 to 1000 pass unchanged; anything above 1000 throws message, so 1500 is
// refused rather than clamped.
uint32_t s_effectiveLimit(uint32_t limit, const char* message)
{
    if (limit > 1000)
        throw std::runtime_error(message);
    return limit == 0 ? 1000 : limit;
}

} // namespace

// Lists live PostingSite children of the posting-site root under the novel root. Without that root
// the page comes back with its limit and cursor but no root, no sites and no next cursor.
KolvaAgent2McpProvider::PostingSitePage KolvaAgent2McpProvider::getPostingSites(const PageRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const char* badCursor = "投稿サイト一覧取得のcursorが不正です。";
    PostingSitePage page;
    page.limit = s_effectiveLimit(request.limit, "投稿サイト一覧取得のlimitが不正です。");
    // The cursor is an index into the root's children list, not a count of sites served.
    uint64_t position = s_parseChildrenCursor(request.cursor, badCursor);
    page.cursor = request.cursor;
    const uint32_t novelRoot = outline->indexOf(outline->novelRootNode().m_data.m_nodeId);
    const uint32_t root = s_mcpFindChildOfKind(outline, novelRoot, Kind::PostingSiteRoot);
    if (root == kNoNodeIndex)
        return page;
    page.postingSiteRoot = s_nodeRefOf(outline, root);
    const std::vector<uint32_t> children = outline->getNode(root).children();
    // A cursor equal to the child count gives an empty last page; only a cursor past it is
    // refused.
    if (position > children.size())
        throw std::runtime_error(badCursor);
    // An index beyond the outline throws out_of_range instead of being read.
    const auto isSite = [&](uint32_t child) {
        if (child >= outline->nodeCount())
            throw std::out_of_range("node index is out of range.");
        return outline->isAlive(child) && outline->getNode(child).kind() == Kind::PostingSite;
    };
    // Non-site children use up positions too: with children [S, x, S, S], limit 2 and cursor "",
    // indices 0 and 2 are listed, 1 is skipped, and position ends at 3.
    while (position < children.size() && page.postingSites.size() < page.limit) {
        const uint32_t child = children[position++];
        if (!isSite(child))
            continue; // still consumes its position
        const KolvaPostingSiteOverview overview = m_session->loadPostingSiteOverview(child);
        page.postingSites.push_back(s_makePostingSiteInfo(outline, overview, s_visibleRows(m_session, outline, overview)));
    }
    // The look-ahead sets hasMore only when a site remains. In the example index 3 is a site, so
    // nextCursor is "3"; if only non-site children are left, paging ends.
    for (uint64_t ahead = position; ahead < children.size(); ++ahead) {
        if (isSite(children[ahead])) {
            page.hasMore = true;
            page.nextCursor = std::to_string(position);
            break;
        }
    }
    return page;
}

// page.postingSite totals all of the site's visible rows, not only this page; the cursor is a
// position in those visible rows.
KolvaAgent2McpProvider::PublicationPage
KolvaAgent2McpProvider::getPostingSitePublications(const PublicationsRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    const uint32_t site =
        s_nodeIndexFromGuidOfKind(outline, request.postingSiteNodeId, Kind::PostingSite, "投稿サイトが見つかりません。");
    const char* badCursor = "投稿作品一覧取得のcursorが不正です。";
    PublicationPage page;
    page.limit = s_effectiveLimit(request.limit, "投稿作品一覧取得のlimitが不正です。");
    uint64_t position = s_parseChildrenCursor(request.cursor, badCursor);
    const KolvaPostingSiteOverview overview = m_session->loadPostingSiteOverview(site);
    const std::vector<KolvaPostingSitePublicationRow> rows = s_visibleRows(m_session, outline, overview);
    // A cursor equal to the visible row count gives an empty page with hasMore false.
    if (position > rows.size())
        throw std::runtime_error(badCursor);
    page.postingSite = s_makePostingSiteInfo(outline, overview, rows);
    page.cursor = request.cursor;
    while (position < rows.size() && page.publications.size() < page.limit)
        page.publications.push_back(s_makePublicationInfo(outline, overview, rows[position++]));
    // With 5 visible rows, limit 2 and cursor "2", rows 2 and 3 are served and nextCursor is "4".
    if (position < rows.size()) {
        page.hasMore = true;
        page.nextCursor = std::to_string(position);
    }
    return page;
}

KolvaAgent2McpProvider::PublicationInfo
KolvaAgent2McpProvider::getPostingSitePublication(const PublicationRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    _beginCall(outline);
    // The site is resolved before the published-revision id is checked, so an unknown site is
    // reported first.
    const uint32_t site =
        s_nodeIndexFromGuidOfKind(outline, request.postingSiteNodeId, Kind::PostingSite, "投稿サイトが見つかりません。");
    if (request.publishedRevisionNodeId.isNull())
        throw std::runtime_error("投稿作品メタ取得にはpublishedRevisionNodeIdが必要です。");
    const KolvaPostingSiteOverview overview = m_session->loadPostingSiteOverview(site);
    // Returns the first visible row whose published revision carries the requested node id. A row
    // hidden by its work's settings ends in the same not-found error as no row.
    for (const KolvaPostingSitePublicationRow& row : s_visibleRows(m_session, outline, overview)) {
        if (outline->getNode(row.publishedRevisionIndex).m_data.m_nodeId == request.publishedRevisionNodeId)
            return s_makePublicationInfo(outline, overview, row);
    }
    throw std::runtime_error("投稿作品メタが見つかりません。");
}
