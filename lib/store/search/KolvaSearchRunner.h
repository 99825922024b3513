// The full-text search of the side pane without its window: reads one search request of the
// search page (JSON), works out the scope from the main pane's current node, runs the vault
// search the mode and scope choose, and builds the page's answer with a title, an outline
// path and a snippet per hit. The view only carries messages; everything that decides what
// is found lives here so that it runs headless against a real vault.
//
// Request members and their defaults (absent or of another JSON type -> the default, except
// where a failure is named):
//   "searchId"  string, echoed; any other type fails the whole request
//   "mode"      "body" (default) | "title" | "charCount"
//   "kindFilter" "all" (default) | "ledger" | "link" | "manuscript" | "note"
//   "query"     string (required non-empty in the body and title modes)
//   "offset"    integer >= 0 (default 0)
//   "cursor": {"afterRowId"} or "afterRowId"   integer >= 0 (default 0; the object wins)
//   "limit"     integer clamped to 1..500 (default 100)
//   "charCountOperator" "atLeast" | "atMost" | "equal", "charCount" integer >= 0 (count mode)
//   "scope"     "revision" | "work" | "all" | "trash" (default: the current node's)
// A JSON number counts as an integer only when stored as one: 20.5 is absent.
//
// Threads: the UI thread (the vault searches and document reads use the vault's read-only
// connection, so they never wait for or interrupt a commit).
#pragma once

#include "store/vault/KolvaVault.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KolvaOutlineState;

enum class KolvaSearchMode : uint32_t { Body = 0, Title = 1, CharCount = 2 };
// None: the request named no scope; Invalid: it named an unknown one.
enum class KolvaSearchScope : uint32_t { None = 0, Invalid = 1, Revision = 2, Work = 3, All = 4, Trash = 5 };
enum class KolvaSearchCharCountOperator : uint32_t { AtLeast = 0, AtMost = 1, Equal = 2 };
enum class KolvaSearchFamilyFilter : uint32_t { ExcludingFamily = 0, InFamily = 1, InRevision = 2 };

struct KolvaSearchScopeResolution {
    bool ok = false;
    std::string error; // empty when ok
    KolvaSearchFamilyFilter filter = KolvaSearchFamilyFilter::ExcludingFamily;
    GUID familyRootId{};
    GUID revisionRootId{}; // zero unless InRevision
};

struct KolvaSearchFragment {
    std::string text; // UTF-8
    bool hit = false;
};

class KolvaSearchRunner {
public:
    // The most hits one request returns, and the count when the request names none.
    static constexpr int32_t kMaxLimit = 500;
    static constexpr int32_t kDefaultLimit = 100;
    // UTF-16 units of context on each side of a hit, and the head shown without a hit.
    static constexpr size_t kSnippetContext = 48;
    static constexpr size_t kSnippetHead = 96;

    KolvaSearchRunner(KolvaVault& vault, const KolvaOutlineState& outline);

    // The page's answer to one "search:request" (append false: "search:results") or
    // "search:fetch-more" (append true: "search:append"). A request the page got wrong comes
    // back as {"type":"search:error","searchId","text"}; failures of the vault or the outline
    // (and a non-string "searchId") throw, for the caller to report without a searchId.
    nlohmann::json run(const nlohmann::json& request, uint32_t currentNodeIndex, bool append) const;

    // The scope a search takes when the request names none: "all" without an outline, for no
    // node or a deleted one; else "trash" inside the trash, "revision" inside a revision,
    // "work" inside a work, "all" elsewhere.
    static KolvaSearchScope s_defaultSearchScope(const KolvaOutlineState* outline, uint32_t nodeIndex);
    static KolvaSearchScopeResolution resolveScope(const KolvaOutlineState& outline, uint32_t currentNodeIndex,
                                                   KolvaSearchScope scope);
    // The names of the node's ancestors below the invisible root, top down, joined by "/"
    // (the node's own name not included). Raises the outline's errors for a bad ancestor.
    static std::string s_searchResultPath(const KolvaOutlineState& outline, uint32_t nodeIndex);
    // The text around the first exact hit of query in body (UTF-16 positions, 48 units each
    // side, "..." where text was left out); without a hit, the first 96 units. A cut never
    // falls between the two units of a surrogate pair: it moves outwards past the pair.
    static std::vector<KolvaSearchFragment> snippetFragments(std::string_view body, std::string_view query);

    static const char* s_scopeText(KolvaSearchScope scope);
    static KolvaSearchScope s_readSearchScope(const nlohmann::json& request);
    static std::optional<KolvaSearchMode> s_readSearchMode(const nlohmann::json& request);
    // False for an invalid filter; out is nullopt for no filter.
    static bool s_readSearchKindFilter(const nlohmann::json& request, KolvaVault::KindFilter& out);
    static std::optional<KolvaSearchCharCountOperator> s_readSearchCharCountOperator(const nlohmann::json& request);
    // The string member, or "" when absent or not a string.
    static std::string s_readSearchString(const nlohmann::json& request, const char* key);
    static int32_t s_readSearchInt(const nlohmann::json& request, const char* key, int32_t defaultValue);
    static int64_t s_readSearchInt64(const nlohmann::json& request, const char* key, int64_t defaultValue);
    static int64_t s_readSearchAfterRowId(const nlohmann::json& request);

private:
    nlohmann::json _bodyResultJson(const GUID& nodeId, const std::string& query) const;
    nlohmann::json _nodeResultJson(const GUID& nodeId, uint64_t charCount) const;

    KolvaVault& m_vault;
    const KolvaOutlineState& m_outline;
};
