// The title and kind searches: a depth-first walk below a base node, bounded by a time
// budget per call and resumed through a cursor naming a cached search.
//
// The cache (at most 16 searches, least recently used evicted) lives behind the
// provider's state mutex; a call takes its entry out, walks without the mutex (the
// outline is read in short shared sections, the vault after them), and puts it back.
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "core/KolvaJsonText.h"

#include "model/outline/KolvaNodeKind.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <limits>
#include <stdexcept>

using nlohmann::json;

namespace {

// Cap on cached searches. Before a new search is added, the entry with the smallest lastUsed is
// evicted until fewer than this remain, so with 16 cached the 17th new search first drops the
// least recently used one.
constexpr size_t kMaxNodeSearches = 16;

// The error messages for one search kind, picked once in _findNodes so the title and kind searches
// share one body. A field is read only on the path of its own kind.
struct SearchTexts {
    const char* emptyQuery;
    const char* badKind;
    const char* badLimit;
    const char* noBase;
    const char* badCursor;
    const char* noCache;
    const char* mismatch;
};
// The title search checks no kind name, so its badKind stays null.
const SearchTexts kTitleTexts{"title検索のqueryが空です。", nullptr, "title検索のlimitが不正です。",
                              "title検索の起点ノードが見つかりません。", "title検索のcursorが不正です。",
                              "title検索のcursorに対応する検索cacheがありません。",
                              "title検索のcursorとrequestが一致しません。"};
// The kind search checks the query against kind names instead of testing it for emptiness, so its
// emptyQuery stays null.
const SearchTexts kKindTexts{nullptr, "kind検索のkindが不正です。", "kind検索のlimitが不正です。",
                             "kind検索の起点ノードが見つかりません。", "kind検索のcursorが不正です。",
                             "kind検索のcursorに対応する検索cacheがありません。",
                             "kind検索のcursorとrequestが一致しません。"};

// One verdict against the search's own current node, with its facts read after the
// outline's shared section.
KolvaAgent2McpAccess s_access(const KolvaAgent2McpFilterState& filter, const KolvaOutlineState* outline,
                              uint32_t currentNode, uint32_t node, KolvaAgent2McpVaultFacts& facts)
{
    // Both chains are copied in one shared section so they come from the same outline state. The
    // verdict runs after the section because it may ask the vault through facts.
    auto [current, requested] = outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        return std::make_pair(s_mcpNodeChain(nodes, currentNode), s_mcpNodeChain(nodes, node));
    });
    // An empty chain is treated as a missing node. The current node is tested first, so losing it
    // reports that even when the requested node is gone too.
    if (current.empty())
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    if (requested.empty())
        throw std::runtime_error("要求ノードが見つかりません。");
    return s_computeMcpAccess(filter, current, requested, facts);
}

} // namespace

// Any flaw returns the cursor as default-built, and valid is set only once both fields pass. For
// example, {"searchId":3,"offset":20} gives id 3, offset 20 and valid, while
// {"searchId":0,"offset":20} or a missing offset stays invalid.
KolvaAgent2McpProvider::NodeSearchCursor s_parseNodeSearchCursor(const std::string& text)
{
    KolvaAgent2McpProvider::NodeSearchCursor cursor;
    const json parsed = s_parseJsonTextOrDiscarded(text);
    if (parsed.is_discarded() || !parsed.is_object())
        return cursor;
    const auto id = parsed.find("searchId");
    const auto offset = parsed.find("offset");
    if (id == parsed.end() || offset == parsed.end())
        return cursor;
    // nlohmann reports a non-negative integer as unsigned, so an id above INT64_MAX is refused
    // here instead of wrapping negative in the cast.
    if (id->is_number_unsigned()) {
        const uint64_t value = id->get<uint64_t>();
        if (value < 1 || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return cursor;
        cursor.searchId = static_cast<int64_t>(value);
    } else if (id->is_number_integer()) {
        const int64_t value = id->get<int64_t>();
        if (value < 1)
            return cursor;
        cursor.searchId = value;
    } else {
        return cursor;
    }
    // The offset is accepted as unsigned or as a non-negative signed value. A float, string or
    // negative number leaves the cursor invalid.
    if (offset->is_number_unsigned())
        cursor.offset = offset->get<uint64_t>();
    else if (offset->is_number_integer() && offset->get<int64_t>() >= 0)
        cursor.offset = static_cast<uint64_t>(offset->get<int64_t>());
    else
        return cursor;
    cursor.valid = true;
    return cursor;
}

// Writes the JSON object with searchId and offset, the form s_parseNodeSearchCursor reads back.
std::string s_makeNodeSearchCursor(int64_t searchId, uint64_t offset)
{
    return json{{"searchId", searchId}, {"offset", offset}}.dump();
}

// Takes the state mutex because _findNodes copies m_searchBudget under the same lock.
void KolvaAgent2McpProvider::setSearchBudgetForTest(std::chrono::steady_clock::duration budget)
{
    std::lock_guard lock(m_stateMutex);
    m_searchBudget = budget;
}

KolvaAgent2McpProvider::NodeSearchPage KolvaAgent2McpProvider::findNodeByTitle(const NodeSearchRequest& request)
{
    return _findNodes(request, NodeSearchKind::Title);
}

KolvaAgent2McpProvider::NodeSearchPage KolvaAgent2McpProvider::findNodeByKind(const NodeSearchRequest& request)
{
    return _findNodes(request, NodeSearchKind::Kind);
}

// Validates the request, judges the base, then either resumes a cached entry named by the cursor
// or creates one. It walks until enough matches are cached or the budget runs out, stores the
// entry back, and builds the page from the cached matches.
KolvaAgent2McpProvider::NodeSearchPage KolvaAgent2McpProvider::_findNodes(const NodeSearchRequest& request,
                                                                        NodeSearchKind searchKind)
{
    const SearchTexts& texts = searchKind == NodeSearchKind::Title ? kTitleTexts : kKindTexts;
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);

    // For the kind search, the query holds a kind name. It is matched against s_mcpNodeKindName
    // for every kind from 0 to AgentsOrder, and kindValue becomes the number of the first kind
    // whose name is equal.
    std::string query = request.query;
    uint32_t kindValue = 0;
    if (searchKind == NodeSearchKind::Title) {
        if (query.empty())
            throw std::runtime_error(texts.emptyQuery);
    } else {
        bool known = false;
        for (uint32_t kind = 0; kind <= KolvaNodeKind::AgentsOrder && !known; ++kind) {
            if (query == s_mcpNodeKindName(kind)) {
                known = true;
                kindValue = kind;
            }
        }
        if (!known)
            throw std::runtime_error(texts.badKind);
    }
    // A limit above 1000 is refused rather than clamped, and zero means 1000.
    if (request.limit > 1000)
        throw std::runtime_error(texts.badLimit);
    const uint32_t limit = request.limit == 0 ? 1000 : request.limit;
    const uint32_t base = s_nodeIndexFromGuid(outline, request.baseNodeId, texts.noBase);

    NodeSearchPage page;
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    // The permission is copied into the page whatever the verdict, so a refused base still answers
    // its permission info with no matches.
    const auto judgeBase = [&](uint32_t currentNode) {
        const KolvaAgent2McpJudgement judgement = s_judgeMcpNode(call.filter, outline, currentNode, base, facts);
        page.permission = judgement.permission;
        return judgement.access == KolvaAgent2McpAccess::Allowed;
    };

    NodeSearchCacheEntry entry;
    uint64_t offset = 0;
    std::chrono::steady_clock::duration budget;
    // A resumed search must repeat the kind, base, query and limit it began with, or the mismatch
    // text is thrown.
    if (!request.cursor.empty()) {
        const NodeSearchCursor cursor = s_parseNodeSearchCursor(request.cursor);
        if (!cursor.valid)
            throw std::runtime_error(texts.badCursor);
        {
            std::lock_guard lock(m_stateMutex);
            const auto it = m_nodeSearches.find(cursor.searchId);
            if (it == m_nodeSearches.end())
                throw std::runtime_error(texts.noCache);
            const NodeSearchCacheEntry& cached = it->second;
            if (cached.searchKind != searchKind || cached.baseNodeId != request.baseNodeId || cached.query != query ||
                cached.limit != limit)
                throw std::runtime_error(texts.mismatch);
            // Raising lastUsed keeps a resumed search away from eviction. The entry is copied out
            // so the walk runs without the mutex.
            it->second.lastUsed = ++m_nodeSearchUseCounter;
            entry = it->second;
            budget = m_searchBudget;
        }
        // A resumed search is judged against the current node stored in its entry, the same node
        // the walk judges every visited node against, not the call's current node.
        if (!judgeBase(entry.currentNode))
            return page;
        offset = cursor.offset;
    } else {
        // A new search needs a live current node.
        const uint32_t current = call.currentNode;
        if (current == kNoNodeIndex || !outline->isAlive(current))
            throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
        if (!judgeBase(current))
            return page; // no cache entry for a refused base
        std::lock_guard lock(m_stateMutex);
        // Least-recently-used eviction by a linear scan for the smallest lastUsed, repeated until
        // the map is below the cap.
        while (m_nodeSearches.size() >= kMaxNodeSearches) {
            auto oldest = m_nodeSearches.begin();
            for (auto it = m_nodeSearches.begin(); it != m_nodeSearches.end(); ++it) {
                if (it->second.lastUsed < oldest->second.lastUsed)
                    oldest = it;
            }
            m_nodeSearches.erase(oldest);
        }
        // A new walk starts with only the base on the stack. It is stored at once, so its id
        // exists before the walk and storeBack finds it.
        entry.searchId = m_nextNodeSearchId++;
        entry.searchKind = searchKind;
        entry.currentNode = current;
        entry.baseNodeId = request.baseNodeId;
        entry.query = query;
        entry.limit = limit;
        entry.pending = {base};
        entry.lastUsed = ++m_nodeSearchUseCounter;
        m_nodeSearches[entry.searchId] = entry;
        budget = m_searchBudget;
    }
    page.base = s_nodeRefOf(outline, base);
    page.query = query;
    // Guards the sum offset + limit + 1 against overflow: an offset near UINT64_MAX in a cursor is
    // refused as a bad cursor.
    if (offset > std::numeric_limits<uint64_t>::max() - limit - 1)
        throw std::runtime_error(texts.badCursor);
    // The walk caches one match beyond this page so it can tell whether another page follows. With
    // offset 20 and limit 10, it walks until 31 matches are cached.
    const uint64_t target = offset + limit + 1;

    // The walk; the entry is stored back on every way out, so a failure keeps its progress.
    const auto storeBack = [&] {
        // The entry is looked up again by id because the map may have changed while unlocked. A
        // missing entry is simply not written.
        std::lock_guard lock(m_stateMutex);
        const auto it = m_nodeSearches.find(entry.searchId);
        if (it != m_nodeSearches.end()) // a conversation change may have cleared it meanwhile
            it->second = entry;
    };
    // The budget is measured from here and checked once per visited node, so a single step can run
    // past it.
    const auto start = std::chrono::steady_clock::now();
    try {
        for (;;) {
            // The stop tests run in this order: a finished walk or enough matches, then a spent
            // budget (page.limited), then an empty stack (the walk is finished).
            if (entry.finished || entry.matches.size() >= target)
                break;
            if (std::chrono::steady_clock::now() - start >= budget) {
                page.limited = true;
                break;
            }
            if (entry.pending.empty()) {
                entry.finished = true;
                break;
            }
            // pending is a stack. Children are pushed in reverse, so the first child is popped
            // next, giving pre-order in child order. For a base with children A and B, the walk
            // visits base, then A and its subtree, then B.
            const uint32_t node = entry.pending.back();
            entry.pending.pop_back();
            // The verdict is taken before the node's data is read. Because a refused node's
            // children are never pushed, nothing below it is visited.
            if (s_access(call.filter, outline, entry.currentNode, node, facts) != KolvaAgent2McpAccess::Allowed)
                continue; // with its whole subtree
            outline->readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
                const KolvaOutlineNodeData& data = nodes[node].m_data;
                // The title match is a case-sensitive byte substring test on the name. The kind
                // match compares the kind number.
                const bool match = searchKind == NodeSearchKind::Title ? data.m_name.find(query) != std::string::npos
                                                                       : data.m_kind == kindValue;
                if (match)
                    entry.matches.push_back(NodeRef{data.m_nodeId, data.m_name, data.m_kind});
                for (auto it = data.m_children.rbegin(); it != data.m_children.rend(); ++it)
                    entry.pending.push_back(*it);
            });
        }
    } catch (...) {
        storeBack();
        throw;
    }
    storeBack();

    // The page: positions are those of the cached matches; a match since purged or no
    // longer allowed is left out of it, and the cursor still counts it.
    const uint64_t found = entry.matches.size();
    // When the walk has not yet reached the offset, for example because the budget ran out first,
    // the page is empty and any cursor repeats the same offset.
    if (found <= offset) {
        // An unfinished walk always hands out a cursor, so the agent can go on.
        if (!entry.finished)
            page.nextCursor = s_makeNodeSearchCursor(entry.searchId, offset);
        return page;
    }
    // next ends this page. Matches cached past it wait for the next cursor.
    const uint64_t next = std::min<uint64_t>(found, offset + limit);
    for (uint64_t i = offset; i < next; ++i) {
        const NodeRef& match = entry.matches[i];
        // Each cached match is looked up again by GUID and judged again before it is shown.
        const uint32_t index = s_findNodeIndexFromGuid(outline, match.nodeId);
        if (index == kNoNodeIndex)
            continue;
        if (s_access(call.filter, outline, entry.currentNode, index, facts) != KolvaAgent2McpAccess::Allowed)
            continue;
        page.matches.push_back(match);
    }
    // A cursor is handed out while cached matches remain past next or the walk is unfinished. A
    // finished walk with found equal to next ends the paging.
    if (found > next || !entry.finished)
        page.nextCursor = s_makeNodeSearchCursor(entry.searchId, next);
    return page;
}
