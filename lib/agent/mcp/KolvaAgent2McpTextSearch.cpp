// The body text search: candidates from the vault's family search (its read-only
// connection, committed bodies only), narrowed to the base node's subtree and to what the
// consultation may see, each shown with a snippet around its first occurrence. A call
// examines at most 500 rows in about one second; a search that needs more stops for good
// with "search_scope_too_large" rather than letting an agent page through a huge family.
// A page, its count and its cursor depend only on the matches the agent may see: the vault
// position stays with the server, keyed by the count of matches served.
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "core/KolvaJsonText.h"

#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "store/vault/KolvaVault.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

using nlohmann::json;

namespace {

using Mcp = KolvaAgent2McpProvider;
using Code = KolvaAgent2McpResultCode;

constexpr size_t kMaxTextSearches = 16;
constexpr uint64_t kRowsPerCall = 500;
constexpr uint64_t kRowsPerBatch = 200;
constexpr size_t kFragmentSide = 48;
constexpr size_t kPositionsKept = 4;

constexpr const char* kTooLargeInstruction =
    "Search was stopped because this vault/tree is too large, duplicated, or not organized enough for broad "
    "body-text search. Do not try to solve this by walking child subtrees, repeating the same search against "
    "descendant nodes, or reading many document bodies one by one. Treat this as a vault organization problem, not "
    "a pagination problem.";

bool s_isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool s_isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

Mcp::TextSearchPage& s_fail(Mcp::TextSearchPage& page, Code status, const char* errorCode, const char* message)
{
    page.status = status;
    page.errorCode = errorCode;
    page.message = message;
    return page;
}

// A signed member from 0 (or 1) to max, or nothing.
std::optional<int64_t> s_boundedInteger(const json& object, const char* name, int64_t least, int64_t most)
{
    const auto it = object.find(name);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(most) || static_cast<int64_t>(value) < least)
            return std::nullopt;
        return static_cast<int64_t>(value);
    }
    if (it->is_number_integer()) {
        const int64_t value = it->get<int64_t>();
        if (value < least || value > most)
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// True when every surrogate in the text is half of a pair.
bool s_isWellFormedUtf16(std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (s_isLowSurrogate(text[i]))
            return false;
        if (!s_isHighSurrogate(text[i]))
            continue;
        if (i + 1 == text.size() || !s_isLowSurrogate(text[i + 1]))
            return false;
        ++i;
    }
    return true;
}

// s_makeTextSearchFragments on text already in UTF-16, as the vault stores bodies: the
// search reads them so, sparing two conversions of every whole body for a 100-unit cut.
std::vector<Mcp::TextSearchFragment> s_makeUtf16TextSearchFragments(std::u16string_view text,
                                                                    std::u16string_view needle)
{
    const size_t n = text.size();
    std::vector<Mcp::TextSearchFragment> fragments;
    const auto piece = [&](size_t from, size_t count, bool hit) {
        fragments.push_back({s_wstringToU8(text.substr(from, count)), hit});
    };
    const size_t p = needle.empty() ? std::u16string_view::npos : text.find(needle);
    if (p == std::u16string_view::npos) {
        size_t count = std::min<size_t>(n, 2 * kFragmentSide);
        if (count > 0 && count < n && s_isHighSurrogate(text[count - 1]))
            --count;
        piece(0, count, false);
        return fragments;
    }
    size_t start = p > kFragmentSide ? p - kFragmentSide : 0;
    if (start > 0 && start < p && s_isLowSurrogate(text[start]))
        ++start; // never begin with half a pair
    if (start > 0)
        fragments.push_back({"...", false});
    if (start < p)
        piece(start, p - start, false);
    piece(p, needle.size(), true);
    const size_t after = p + needle.size();
    size_t tail = std::min(n - after, kFragmentSide);
    if (tail > 0 && after + tail < n && s_isHighSurrogate(text[after + tail - 1]))
        --tail; // never end with half a pair
    if (tail > 0)
        piece(after, tail, false);
    if (after + tail < n)
        fragments.push_back({"...", false});
    return fragments;
}

} // namespace

KolvaAgent2McpProvider::TextSearchCursor s_parseTextSearchCursor(const std::string& text)
{
    KolvaAgent2McpProvider::TextSearchCursor cursor;
    const json parsed = s_parseJsonTextOrDiscarded(text);
    if (parsed.is_discarded() || !parsed.is_object())
        return cursor;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const auto id = s_boundedInteger(parsed, "searchId", 1, kMax);
    const auto scanned = s_boundedInteger(parsed, "scannedCount", 0, kMax);
    if (!id || !scanned)
        return cursor;
    cursor.searchId = *id;
    cursor.scannedCount = static_cast<uint64_t>(*scanned);
    cursor.valid = true;
    return cursor;
}

std::string s_makeTextSearchCursor(const KolvaAgent2McpProvider::TextSearchCursor& cursor)
{
    return json{{"searchId", cursor.searchId}, {"scannedCount", cursor.scannedCount}}.dump();
}

std::vector<KolvaAgent2McpProvider::TextSearchFragment> s_makeTextSearchFragments(const std::string& body,
                                                                                 const std::string& query)
{
    return s_makeUtf16TextSearchFragments(s_u8ToWString(body), s_u8ToWString(query));
}

KolvaAgent2McpProvider::TextSearchPage KolvaAgent2McpProvider::searchText(const NodeSearchRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    TextSearchPage page;
    page.query = request.query;
    page.cursor = request.cursor;
    page.limit = request.limit == 0 ? 100 : request.limit;
    if (request.baseNodeId.isNull())
        return s_fail(page, Code::InvalidRequest, "invalid_request", "本文検索にはbaseNodeIdが必要です。");
    if (request.query.empty())
        return s_fail(page, Code::InvalidRequest, "invalid_request", "本文検索のqueryが空です。");
    if (request.limit > 100)
        return s_fail(page, Code::InvalidRequest, "invalid_request", "本文検索のlimitが不正です。");

    TextSearchCacheEntry entry;
    TextSearchPosition at;
    uint64_t served = 0;
    bool created = false;
    std::chrono::steady_clock::duration budget;
    if (!request.cursor.empty()) {
        const TextSearchCursor cursor = s_parseTextSearchCursor(request.cursor);
        if (!cursor.valid)
            return s_fail(page, Code::InvalidCursor, "invalid_cursor", "本文検索のcursorが不正です。");
        std::lock_guard lock(m_stateMutex);
        const auto it = m_textSearches.find(cursor.searchId);
        if (it == m_textSearches.end())
            return s_fail(page, Code::SearchNotFound, "search_not_found",
                          "本文検索のsearchIdに対応する検索タスクがありません。");
        if (it->second.baseNodeId != request.baseNodeId || it->second.query != request.query)
            return s_fail(page, Code::SearchMismatch, "search_mismatch", "本文検索のcursorとrequestが一致しません。");
        const auto position = it->second.positions.find(cursor.scannedCount);
        if (position == it->second.positions.end())
            return s_fail(page, Code::InvalidCursor, "invalid_cursor", "本文検索のcursorが不正です。");
        it->second.lastUsed = ++m_textSearchUseCounter;
        entry.searchId = it->second.searchId;
        entry.currentNode = it->second.currentNode;
        at = position->second;
        served = cursor.scannedCount;
        budget = m_searchBudget;
    } else {
        if (call.currentNode == kNoNodeIndex || !outline->isAlive(call.currentNode))
            return s_fail(page, Code::StartNodeUnavailable, "start_node_unavailable",
                          "本文検索開始時のカレントノードが見つかりません。");
        std::lock_guard lock(m_stateMutex);
        while (m_textSearches.size() >= kMaxTextSearches) {
            auto oldest = m_textSearches.begin();
            for (auto it = m_textSearches.begin(); it != m_textSearches.end(); ++it) {
                if (it->second.lastUsed < oldest->second.lastUsed)
                    oldest = it;
            }
            m_textSearches.erase(oldest);
        }
        entry.searchId = m_nextTextSearchId++;
        entry.currentNode = call.currentNode;
        entry.baseNodeId = request.baseNodeId;
        entry.query = request.query;
        entry.lastUsed = ++m_textSearchUseCounter;
        m_textSearches[entry.searchId] = entry;
        created = true;
        budget = m_searchBudget;
    }
    // A first call that fails from here on leaves no entry (its identifier stays used).
    const auto drop = [&](TextSearchPage& failed) -> TextSearchPage& {
        if (created) {
            std::lock_guard lock(m_stateMutex);
            m_textSearches.erase(entry.searchId);
        }
        return failed;
    };
    if (entry.currentNode == kNoNodeIndex || !outline->isAlive(entry.currentNode))
        return drop(s_fail(page, Code::StartNodeUnavailable, "start_node_unavailable",
                           "本文検索開始時のカレントノードが見つかりません。"));
    const uint32_t base = s_findNodeIndexFromGuid(outline, request.baseNodeId);
    if (base == kNoNodeIndex)
        return drop(s_fail(page, Code::NotFound, "base_not_found", "本文検索の起点ノードが見つかりません。"));
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    const KolvaAgent2McpJudgement judgement = s_judgeMcpNode(call.filter, outline, entry.currentNode, base, facts);
    page.permission = judgement.permission;
    if (judgement.access == KolvaAgent2McpAccess::Hidden)
        return drop(s_fail(page, Code::NotFound, "base_not_found", "本文検索の起点ノードが見つかりません。"));
    if (judgement.access == KolvaAgent2McpAccess::OutOfScope)
        return drop(s_fail(page, Code::PermissionRequired, "permission_required", "本文検索の起点ノードは許可範囲外です。"));

    const KolvaOutlineNode baseNode = outline->getNode(base);
    page.base = NodeRef{baseNode.m_data.m_nodeId, baseNode.name(), baseNode.kind()};
    const GUID familyRoot = baseNode.m_data.m_familyRootNodeId;
    const GUID revisionRoot = baseNode.m_data.m_revisionRootNodeId;
    // The vault picks the trigram index or the scan by code points; the position follows it.
    const bool ranked = s_countCodePoints(request.query) >= 3;
    KolvaVault* vault = m_session->vault();
    if (vault == nullptr)
        throw std::runtime_error("Agent2 MCP Providerのセッションがありません。");

    const std::u16string needle = s_u8ToWString(request.query);
    const auto start = std::chrono::steady_clock::now();
    uint64_t scannedNow = 0;
    bool budgetSpent = false; // the call's 500 rows are read
    bool stopped = false;     // its time ran out
    // One more batch of candidates from the vault; false when none came (the search is
    // exhausted, or the call's rows or time are spent).
    const auto fetch = [&]() -> bool {
        if (at.exhausted)
            return false;
        if (scannedNow >= kRowsPerCall) {
            budgetSpent = true;
            return false;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= budget) {
            stopped = true;
            return false;
        }
        const int64_t leftMs =
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(budget - spent).count());
        uint64_t lastRowId = 0;
        bool complete = false, timedOut = false;
        const std::vector<GUID> rows = vault->searchDocumentBodiesInFamily(
            request.query, familyRoot, static_cast<int32_t>(std::min(kRowsPerBatch, kRowsPerCall - scannedNow)),
            ranked ? at.offset : 0, ranked ? 0 : at.afterRowId, &lastRowId, &complete,
            static_cast<int32_t>(std::min<int64_t>(leftMs, std::numeric_limits<int32_t>::max())), &timedOut,
            revisionRoot.isNull() ? nullptr : &revisionRoot, std::nullopt);
        if (rows.empty()) {
            at.exhausted = !timedOut;
            stopped = timedOut;
            return false;
        }
        scannedNow += rows.size();
        if (ranked)
            at.offset += static_cast<uint32_t>(rows.size());
        else
            at.afterRowId = static_cast<int64_t>(lastRowId);
        at.exhausted = complete;
        at.pending.insert(at.pending.end(), rows.rbegin(), rows.rend());
        stopped = timedOut;
        return !timedOut;
    };
    const auto visible = [&](const GUID& candidate) {
        const uint32_t index = s_findNodeIndexFromGuid(outline, candidate);
        if (index == kNoNodeIndex || (index != base && !outline->isDescendantOf(index, base)))
            return kNoNodeIndex;
        if (s_judgeMcpNode(call.filter, outline, entry.currentNode, index, facts).access !=
            KolvaAgent2McpAccess::Allowed)
            return kNoNodeIndex;
        return index;
    };
    // The page, then one candidate more: whether more follows is decided by a match the
    // agent may see, never by rows it may not, and so is every count and cursor.
    for (;;) {
        uint32_t index = kNoNodeIndex;
        while (!at.pending.empty() && (index = visible(at.pending.back())) == kNoNodeIndex)
            at.pending.pop_back();
        if (at.pending.empty()) {
            if (fetch())
                continue;
            break;
        }
        if (page.matches.size() >= page.limit)
            break; // the next match stays pending for the next page
        at.pending.pop_back();
        ++served;
        TextSearchMatch match;
        match.node = s_nodeRefOf(outline, index);
        page.matches.push_back(std::move(match));
    }
    const bool more = !at.pending.empty();
    // The bodies of the matches in one read rather than one read each, in the vault's own
    // UTF-16. A body with a lone surrogate, which the program never writes, is read as
    // UTF-8 instead, so that its text is the one the editor and the other tools see.
    std::vector<GUID> matched;
    for (const TextSearchMatch& match : page.matches)
        matched.push_back(match.node.nodeId);
    std::vector<std::u16string> bodies = m_session->fetchDocumentBodiesUtf16(matched);
    for (size_t i = 0; i < page.matches.size(); ++i) {
        TextSearchMatch& match = page.matches[i];
        std::u16string& body = bodies[i];
        if (!s_isWellFormedUtf16(body))
            body = s_u8ToWString(m_session->fetchDocument(match.node.nodeId).body);
        match.fragments = s_makeUtf16TextSearchFragments(body, needle);
        for (const TextSearchFragment& fragment : match.fragments)
            match.snippet += fragment.text;
    }
    page.scannedCount = served;
    const bool full = page.matches.size() >= page.limit;
    if (!full && (budgetSpent || stopped)) {
        page.status = Code::Limited;
        page.errorCode = "search_scope_too_large";
        page.assistantInstruction = kTooLargeInstruction;
        return page;
    }
    // A full page whose next match was not reached within the call's rows or time: more
    // may follow, and the next call goes on from here.
    if (!more && !(full && !at.exhausted))
        return page;
    {
        std::lock_guard lock(m_stateMutex);
        const auto it = m_textSearches.find(entry.searchId);
        if (it != m_textSearches.end()) {
            auto& positions = it->second.positions;
            positions[served] = std::move(at);
            // A few pages back stay open, for a call the agent repeats.
            while (positions.size() > kPositionsKept)
                positions.erase(positions.begin());
        }
    }
    page.hasMore = true;
    page.nextCursor = s_makeTextSearchCursor(TextSearchCursor{entry.searchId, served, true});
    return page;
}
