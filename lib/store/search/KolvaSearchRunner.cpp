// The search request, its scope, the vault search and the result rows with their snippets.
#include "store/search/KolvaSearchRunner.h"

#include "core/KolvaGuidText.h"
#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaUnicode.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {

// Failure texts that resolveScope puts in its result and run sends back to the page as the text of
// a search:error.
constexpr const char* kNoCurrentNode = "現在ノードを取得できません。";
constexpr const char* kNotInWork = "現在ノードは作品配下ではありません。検索範囲を「全体（ゴミ箱除く）」または「ゴミ箱」に変更してください。";
constexpr const char* kNotInRevision = "現在ノードはリビジョン配下ではありません。検索範囲を「作品内」または「全体（ゴミ箱除く）」に変更してください。";

bool s_isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool s_isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// True when a cut at pos would separate the two units of one pair.
bool s_splitsPair(std::u16string_view text, size_t pos)
{
    // Both bounds matter: pos 0 has no unit before it, and pos == size is the end of the text, so
    // neither can split a pair. Example: "a" followed by a pair has size 3, and pos 2 falls
    // between the high unit at 1 and the low unit at 2, so the result is true.
    return pos > 0 && pos < text.size() && s_isHighSurrogate(text[pos - 1]) && s_isLowSurrogate(text[pos]);
}

// The integer member as int64 (unsigned values above the range saturate); nullopt when
// the request is not an object, the member is missing or is not stored as an integer.
std::optional<int64_t> s_integerMember(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    // Unsigned is tested first because nlohmann stores non-negative parsed integers as unsigned.
    // Example: 18446744073709551615 becomes 9223372036854775807.
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
    }
    // Only signed values reach here, so get<int64_t> cannot overflow; a float such as 20.5 fails
    // both tests and reads as absent.
    if (it->is_number_integer())
        return it->get<int64_t>();
    return std::nullopt;
}

// The member as a string, or nullopt when absent; present but not a string: false in ok.
std::optional<std::string> s_stringMember(const nlohmann::json& object, const char* key, bool& ok)
{
    // ok starts true, so an absent member and a non-object request both count as fine; only a
    // present member that is not a string turns it false.
    ok = true;
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Each fragment becomes {"text","hit"} in order, and an empty vector gives [].
nlohmann::json s_fragmentsJson(const std::vector<KolvaSearchFragment>& fragments)
{
    nlohmann::json out = nlohmann::json::array();
    for (const KolvaSearchFragment& fragment : fragments)
        out.push_back({{"text", fragment.text}, {"hit", fragment.hit}});
    return out;
}

} // namespace

// Both are kept by reference: the runner owns neither, so the vault and the outline must outlive
// it.
KolvaSearchRunner::KolvaSearchRunner(KolvaVault& vault, const KolvaOutlineState& outline)
    : m_vault(vault), m_outline(outline)
{
}

// ---- request members ----

std::string KolvaSearchRunner::s_readSearchString(const nlohmann::json& request, const char* key)
{
    bool ok = true;
    // The ok flag is dropped, so a number under "query" reads like a missing query: "".
    return s_stringMember(request, key, ok).value_or(std::string());
}

int32_t KolvaSearchRunner::s_readSearchInt(const nlohmann::json& request, const char* key, int32_t defaultValue)
{
    const std::optional<int64_t> value = s_integerMember(request, key);
    if (!value)
        return defaultValue;
    // Values are clamped, not wrapped: 5000000000 becomes 2147483647 and -5000000000 becomes
    // -2147483648. Callers then clamp again to their own ranges.
    return static_cast<int32_t>(std::clamp<int64_t>(*value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int64_t KolvaSearchRunner::s_readSearchInt64(const nlohmann::json& request, const char* key, int64_t defaultValue)
{
    // Unsigned values above the int64 range already saturated in s_integerMember, so no clamp is
    // needed here.
    return s_integerMember(request, key).value_or(defaultValue);
}

int64_t KolvaSearchRunner::s_readSearchAfterRowId(const nlohmann::json& request)
{
    std::optional<int64_t> value;
    if (request.is_object()) {
        const auto cursor = request.find("cursor");
        // A cursor that is not an object, or whose afterRowId is not an integer, is passed over
        // for the top-level member. Example: {"cursor":{"afterRowId":"7"},"afterRowId":3} gives 3.
        if (cursor != request.end() && cursor->is_object())
            value = s_integerMember(*cursor, "afterRowId");
    }
    if (!value)
        value = s_integerMember(request, "afterRowId");
    // Negative row ids are raised to 0, which is the same as having no cursor: -5 gives 0.
    return std::max<int64_t>(value.value_or(0), 0);
}

std::optional<KolvaSearchMode> KolvaSearchRunner::s_readSearchMode(const nlohmann::json& request)
{
    bool ok = true;
    const std::optional<std::string> text = s_stringMember(request, "mode", ok);
    // A non-string mode gives nullopt here rather than the default, so run answers with a
    // search:error. An absent mode is Body.
    if (!ok)
        return std::nullopt;
    if (!text || *text == "body")
        return KolvaSearchMode::Body;
    if (*text == "title")
        return KolvaSearchMode::Title;
    if (*text == "charCount")
        return KolvaSearchMode::CharCount;
    return std::nullopt;
}

bool KolvaSearchRunner::s_readSearchKindFilter(const nlohmann::json& request, KolvaVault::KindFilter& out)
{
    // out is reset first, so the "all" return and every false return leave it without a filter.
    out.reset();
    bool ok = true;
    const std::optional<std::string> text = s_stringMember(request, "kindFilter", ok);
    if (!ok)
        return false;
    if (!text || *text == "all")
        return true;
    if (*text == "ledger")
        out = KolvaNodeKind::LedgerEntity;
    else if (*text == "link")
        out = KolvaNodeKind::GraphAlias;
    else if (*text == "manuscript")
        out = KolvaNodeKind::Manuscript;
    else if (*text == "note")
        out = KolvaNodeKind::Note;
    else
        return false;
    return true;
}

std::optional<KolvaSearchCharCountOperator> KolvaSearchRunner::s_readSearchCharCountOperator(const nlohmann::json& request)
{
    bool ok = true;
    const std::optional<std::string> text = s_stringMember(request, "charCountOperator", ok);
    // Unlike mode, an absent operator also gives nullopt. run calls this only in count mode, where
    // nullopt is an error.
    if (!ok || !text)
        return std::nullopt;
    if (*text == "atLeast")
        return KolvaSearchCharCountOperator::AtLeast;
    if (*text == "atMost")
        return KolvaSearchCharCountOperator::AtMost;
    if (*text == "equal")
        return KolvaSearchCharCountOperator::Equal;
    return std::nullopt;
}

KolvaSearchScope KolvaSearchRunner::s_readSearchScope(const nlohmann::json& request)
{
    bool ok = true;
    const std::optional<std::string> text = s_stringMember(request, "scope", ok);
    // A non-string scope is Invalid, which resolveScope fails. An absent one is None, which run
    // replaces with the current node's default.
    if (!ok)
        return KolvaSearchScope::Invalid;
    if (!text)
        return KolvaSearchScope::None;
    // Matching goes through s_scopeText, so the names read here and the names written stay the
    // same. None and Invalid are not in the list, so "" matches no scope.
    for (KolvaSearchScope scope : {KolvaSearchScope::Revision, KolvaSearchScope::Work, KolvaSearchScope::All,
                                   KolvaSearchScope::Trash}) {
        if (*text == s_scopeText(scope))
            return scope;
    }
    return KolvaSearchScope::Invalid;
}

const char* KolvaSearchRunner::s_scopeText(KolvaSearchScope scope)
{
    switch (scope) {
    case KolvaSearchScope::Revision:
        return "revision";
    case KolvaSearchScope::Work:
        return "work";
    case KolvaSearchScope::All:
        return "all";
    case KolvaSearchScope::Trash:
        return "trash";
    default:
        return "";
    }
}

// ---- scope ----

KolvaSearchScope KolvaSearchRunner::s_defaultSearchScope(const KolvaOutlineState* outline, uint32_t nodeIndex)
{
    // Any unusable node falls back to All, which needs no current node in resolveScope.
    if (!outline || nodeIndex == kNoNodeIndex || nodeIndex >= outline->nodeCount() || !outline->isAlive(nodeIndex))
        return KolvaSearchScope::All;
    // Trash is tested first, so a revision or work inside the trash defaults to Trash. Revision is
    // tested before Works, so a node under both gets Revision.
    if (outline->findAncestorOfKind(nodeIndex, KolvaNodeKind::Trash) != kNoNodeIndex)
        return KolvaSearchScope::Trash;
    if (outline->findAncestorOfKind(nodeIndex, KolvaNodeKind::Revision) != kNoNodeIndex)
        return KolvaSearchScope::Revision;
    if (outline->findAncestorOfKind(nodeIndex, KolvaNodeKind::Works) != kNoNodeIndex)
        return KolvaSearchScope::Work;
    return KolvaSearchScope::All;
}

KolvaSearchScopeResolution KolvaSearchRunner::resolveScope(const KolvaOutlineState& outline, uint32_t currentNodeIndex,
                                                           KolvaSearchScope scope)
{
    KolvaSearchScopeResolution result;
    // fail sets the error and returns a copy of result, so each failing branch ends in a single
    // return.
    auto fail = [&result](const char* text) {
        result.ok = false;
        result.error = text;
        return result;
    };
    // All and Trash both use the fixed trash node as the family root, one excluding that family
    // and the other keeping only it. Neither needs a current node.
    switch (scope) {
    case KolvaSearchScope::All:
        result.ok = true;
        result.filter = KolvaSearchFamilyFilter::ExcludingFamily;
        result.familyRootId = KolvaFixedNodeId::Trash;
        return result;
    case KolvaSearchScope::Trash:
        result.ok = true;
        result.filter = KolvaSearchFamilyFilter::InFamily;
        result.familyRootId = KolvaFixedNodeId::Trash;
        return result;
    case KolvaSearchScope::Work:
    case KolvaSearchScope::Revision:
        break;
    default:
        return fail("検索範囲が不正です。");
    }
    // Work and Revision need the current node to be a live slot of the outline.
    if (currentNodeIndex == kNoNodeIndex || currentNodeIndex >= outline.nodeCount() ||
        !outline.isAlive(currentNodeIndex))
        return fail(kNoCurrentNode);
    const uint32_t works = outline.findAncestorOfKind(currentNodeIndex, KolvaNodeKind::Works);
    if (works == kNoNodeIndex)
        return fail(kNotInWork);
    // The works ancestor's id is the family root for both Work and Revision, so a revision search
    // is also limited to that family. A revision that is not under a works node fails with
    // kNotInWork.
    result.familyRootId = outline.getNode(works).m_data.m_nodeId;
    if (scope == KolvaSearchScope::Work) {
        result.ok = true;
        result.filter = KolvaSearchFamilyFilter::InFamily;
        return result;
    }
    const uint32_t revision = outline.findAncestorOfKind(currentNodeIndex, KolvaNodeKind::Revision);
    if (revision == kNoNodeIndex)
        return fail(kNotInRevision);
    result.ok = true;
    result.filter = KolvaSearchFamilyFilter::InRevision;
    result.revisionRootId = outline.getNode(revision).m_data.m_nodeId;
    return result;
}

// ---- rows ----

std::string KolvaSearchRunner::s_searchResultPath(const KolvaOutlineState& outline, uint32_t nodeIndex)
{
    std::vector<std::string> names;
    // The walk starts at the parent, so the node's own name is left out. Example: root 0 > A > B >
    // node collects B, then A, and joins them as "A/B". A node right under the root gives "".
    uint32_t parent = outline.getNode(nodeIndex).m_data.m_parent;
    // Slot 0 is the invisible root: its name is never part of a path.
    while (parent != kNoNodeIndex && parent != 0) {
        const KolvaOutlineNode ancestor = outline.getNode(parent);
        names.push_back(ancestor.name());
        parent = ancestor.m_data.m_parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += *it;
    }
    return path;
}

std::vector<KolvaSearchFragment> KolvaSearchRunner::snippetFragments(std::string_view bodyUtf8, std::string_view queryUtf8)
{
    // Positions are counted in UTF-16 units, the same units as kSnippetContext and kSnippetHead.
    const std::u16string body = s_u8ToWString(bodyUtf8);
    const std::u16string query = s_u8ToWString(queryUtf8);
    const size_t n = body.size();
    std::vector<KolvaSearchFragment> fragments;
    auto add = [&](size_t from, size_t to, bool hit) {
        fragments.push_back({s_wstringToU8(std::u16string_view(body).substr(from, to - from)), hit});
    };
    // A query longer than the body cannot match, so find is skipped.
    const size_t p = query.size() > n ? std::u16string::npos : body.find(query);
    if (p == std::u16string::npos) {
        // Without a hit, a single fragment is returned, with no "..." after it even when the body
        // goes on. It holds 96 units, or 97 when unit 96 is the low half of a pair.
        size_t head = std::min(kSnippetHead, n);
        if (s_splitsPair(body, head))
            ++head;
        add(0, head, false);
        return fragments;
    }
    const size_t q = query.size();
    // Example: n = 200, p = 100, q = 4 gives start 52. The result is "...", then [52,100), the hit
    // [100,104), then [104,152), and a final "..." because 152 < 200. With p = 10, start is 0 and
    // no leading "..." is added.
    size_t start = p >= kSnippetContext ? p - kSnippetContext : 0;
    // A pair cut in two would turn into two U+FFFD: the cut moves outwards instead.
    if (s_splitsPair(body, start))
        --start;
    if (start > 0)
        fragments.push_back({"...", false});
    if (start < p)
        add(start, p, false);
    add(p, p + q, true);
    const size_t after = p + q;
    // n - after cannot underflow, because a found hit ends at or before n.
    size_t end = after + std::min(kSnippetContext, n - after);
    // end == n never splits a pair, so the trailing "..." test below stays exact.
    if (s_splitsPair(body, end))
        ++end;
    if (end > after)
        add(after, end, false);
    if (end < n)
        fragments.push_back({"...", false});
    return fragments;
}

nlohmann::json KolvaSearchRunner::_bodyResultJson(const GUID& nodeId, const std::string& query) const
{
    // The document is read for its body and charCount. The title and path come from the outline by
    // index.
    const KolvaDocument document = m_vault.fetchDocument(nodeId);
    const uint32_t index = m_outline.indexOf(nodeId);
    const KolvaOutlineNode node = m_outline.getNode(index);
    // snippet stays empty in body mode: the fragments carry the text, with the hit marked.
    return {{"nodeId", s_guidToString(nodeId)},
            {"title", node.name()},
            {"path", s_searchResultPath(m_outline, index)},
            {"charCount", document.charCount},
            {"snippet", ""},
            {"fragments", s_fragmentsJson(snippetFragments(document.body, query))}};
}

nlohmann::json KolvaSearchRunner::_nodeResultJson(const GUID& nodeId, uint64_t charCount) const
{
    const uint32_t index = m_outline.indexOf(nodeId);
    const KolvaOutlineNode node = m_outline.getNode(index);
    // snprintf bounds the write to 64 bytes, which is more than the label and a number of at most
    // 20 characters need.
    char snippet[64];
    std::snprintf(snippet, sizeof snippet, "文字数: %lld", static_cast<long long>(charCount));
    // Title and count modes share this row shape: no fragments, and the count shown as the
    // snippet.
    return {{"nodeId", s_guidToString(nodeId)},
            {"title", node.name()},
            {"path", s_searchResultPath(m_outline, index)},
            {"charCount", charCount},
            {"snippet", snippet},
            {"fragments", nlohmann::json::array()}};
}

// ---- the search ----

nlohmann::json KolvaSearchRunner::run(const nlohmann::json& request, uint32_t currentNodeIndex, bool append) const
{
    // searchId is read before any check, so every search:error echoes it.
    std::string searchId;
    if (request.is_object()) {
        if (const auto it = request.find("searchId"); it != request.end())
            searchId = it->get<std::string>(); // another type fails the whole request
    }
    auto error = [&searchId](const std::string& text) {
        return nlohmann::json{{"type", "search:error"}, {"searchId", searchId}, {"text", text}};
    };

    // Checks run in a fixed order and only the first failure is answered: mode, kind filter,
    // query, the count condition, then the scope.
    const std::optional<KolvaSearchMode> mode = s_readSearchMode(request);
    if (!mode)
        return error("検索方式が不正です。");
    KolvaVault::KindFilter kind;
    if (!s_readSearchKindFilter(request, kind))
        return error("検索種別が不正です。");
    const std::string query = s_readSearchString(request, "query");
    // Count mode is the only mode that may have an empty query; its query is not passed to the
    // vault.
    if (*mode != KolvaSearchMode::CharCount && query.empty())
        return error("検索語が空です。");
    // A negative offset reads as 0, so the cast cannot wrap after the max.
    const uint32_t offset = static_cast<uint32_t>(std::max(s_readSearchInt(request, "offset", 0), 0));
    const int64_t afterRowId = s_readSearchAfterRowId(request);
    // Example: a limit of 0 gives 1, 9999 gives 500, and an absent limit gives 100.
    const int32_t limit = std::clamp(s_readSearchInt(request, "limit", kDefaultLimit), 1, kMaxLimit);
    KolvaSearchCharCountOperator op = KolvaSearchCharCountOperator::AtLeast;
    // -1 marks no count condition. Outside count mode, op and charCount keep these values and are
    // never passed to the vault.
    int64_t charCount = -1;
    if (*mode == KolvaSearchMode::CharCount) {
        const std::optional<KolvaSearchCharCountOperator> readOp = s_readSearchCharCountOperator(request);
        if (!readOp)
            return error("文字数条件が不正です。");
        op = *readOp;
        // Absent, non-integer and negative counts all arrive as a value below 0 and fail here; 0
        // is allowed.
        charCount = s_readSearchInt64(request, "charCount", -1);
        if (charCount < 0)
            return error("検索する文字数が不正です。");
    }

    KolvaSearchScope scope = s_readSearchScope(request);
    // Only an absent scope takes the default. An unknown one stays Invalid and fails in
    // resolveScope.
    if (scope == KolvaSearchScope::None)
        scope = s_defaultSearchScope(&m_outline, currentNodeIndex);
    const KolvaSearchScopeResolution resolution = resolveScope(m_outline, currentNodeIndex, scope);
    if (!resolution.ok)
        return error(resolution.error);

    // Only All excludes a family; Trash, Work and Revision all search inside familyRootId.
    const bool excluding = resolution.filter == KolvaSearchFamilyFilter::ExcludingFamily;
    // The pointer points into resolution, which lives to the end of run, and is non-null only for
    // a revision search.
    const GUID* revision = resolution.filter == KolvaSearchFamilyFilter::InRevision ? &resolution.revisionRootId : nullptr;
    // The vault search writes both through pointers, and the reply carries them so that the page
    // can ask for the next page.
    uint64_t nextAfterRowId = 0;
    bool exhausted = true;
    nlohmann::json results = nlohmann::json::array();
    // Body mode alone passes offset to the vault; the title and count searches page only by
    // afterRowId.
    if (*mode == KolvaSearchMode::Body) {
        // No time limit: the search runs to its end, and the page pages through the rest.
        const std::vector<GUID> hits =
            excluding ? m_vault.searchDocumentBodiesExcludingFamily(query, resolution.familyRootId, limit, offset,
                                                                    afterRowId, &nextAfterRowId, &exhausted, kind)
                      : m_vault.searchDocumentBodiesInFamily(query, resolution.familyRootId, limit, offset, afterRowId,
                                                             &nextAfterRowId, &exhausted, 0, nullptr, revision, kind);
        // Each hit reads its document again to build its snippet, so a page costs one document
        // read per row.
        for (const GUID& id : hits)
            results.push_back(_bodyResultJson(id, query));
    } else {
        // These modes return the count with each hit, so their rows need no document read. op goes
        // to the vault as its value 0, 1 or 2.
        const std::vector<KolvaSearchHit> hits =
            *mode == KolvaSearchMode::Title
                ? (excluding ? m_vault.searchNodeDisplayNamesExcludingFamily(query, resolution.familyRootId,
                                                                            static_cast<uint32_t>(limit), afterRowId,
                                                                            &nextAfterRowId, &exhausted, kind)
                             : m_vault.searchNodeDisplayNamesInFamily(query, resolution.familyRootId, limit, afterRowId,
                                                                      &nextAfterRowId, &exhausted, revision, kind))
                : (excluding ? m_vault.searchDocumentCharCountsExcludingFamily(
                                   static_cast<uint32_t>(op), charCount, resolution.familyRootId,
                                   static_cast<uint32_t>(limit), afterRowId, &nextAfterRowId, &exhausted, kind)
                             : m_vault.searchDocumentCharCountsInFamily(static_cast<uint32_t>(op), charCount,
                                                                        resolution.familyRootId, limit, afterRowId,
                                                                        &nextAfterRowId, &exhausted, revision, kind));
        for (const KolvaSearchHit& hit : hits)
            results.push_back(_nodeResultJson(hit.nodeId, hit.charCount));
    }
    // nextAfterRowId is sent both at top level and inside cursor, the two places
    // s_readSearchAfterRowId reads it back from. append changes only the type.
    return {{"type", append ? "search:append" : "search:results"},
            {"searchId", searchId},
            {"results", std::move(results)},
            {"exhausted", exhausted},
            {"nextAfterRowId", nextAfterRowId},
            {"cursor", {{"afterRowId", nextAfterRowId}}}};
}
