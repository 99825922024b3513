// Rebuilds of the posting and contest summaries from the outline's overviews, their
// comparison with the cached ones, and the publication search.
#include "store/session/KolvaPostingSummary.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "platform/KolvaUnicode.h"
#include "store/rules/KolvaPostingRules.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace {

using K = KolvaNodeKind::Value;

// Sizes are compared first; then each cached key must be found in `fresh` with an equal value.
// With equal sizes and unique keys this proves equality both ways. It needs only find and
// operator== on the values.
template <class Map>
bool s_mapsEqual(const Map& cached, const Map& fresh)
{
    if (cached.size() != fresh.size())
        return false;
    for (const auto& [key, value] : cached) {
        const auto it = fresh.find(key);
        if (it == fresh.end() || !(it->second == value))
            return false;
    }
    return true;
}

// An empty term list matches any text. Matching is plain substring search on the UTF-16 code
// units, so the caller must fold both text and terms the same way.
bool s_containsAll(const std::u16string& text, const std::vector<std::u16string>& terms)
{
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::u16string& term) { return text.find(term) != std::u16string::npos; });
}

// The length of the well-formed UTF-8 sequence that starts at `pos` (Unicode's table of
// well-formed byte sequences: no overlong form, no surrogate, nothing above U+10FFFF), 0 when
// the bytes there are malformed. The same sequences s_decodeUtf8 accepts, told apart without
// decoding them.
size_t s_wellFormedLength(std::string_view text, size_t pos)
{
    // `at` reads without a bounds check; each branch tests `left` before it reads past the lead
    // byte.
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const auto continuation = [&](size_t i) { return (at(i) & 0xC0) == 0x80; };
    const size_t left = text.size() - pos;
    const unsigned char lead = at(0);
    // Example: "é" is C3 A9; C3 falls in the two-byte range and A9 & C0 is 80, so the length is 2.
    if (lead < 0x80)
        return 1;
    // Leads 80..BF are bare continuation bytes. C0 and C1 could only begin overlong two-byte
    // forms, so both are rejected.
    if (lead < 0xC2)
        return 0;
    if (lead < 0xE0)
        return left >= 2 && continuation(1) ? 2 : 0;
    if (lead < 0xF0) {
        if (left < 3 || !continuation(2))
            return 0;
        const unsigned char second = at(1);
        // After E0 the second byte must be A0..BF, which rejects the overlong three-byte forms.
        if (lead == 0xE0)
            return second >= 0xA0 && second <= 0xBF ? 3 : 0;
        // After ED the second byte must be 80..9F, which keeps the sequence below the surrogate
        // range.
        if (lead == 0xED)
            return second >= 0x80 && second <= 0x9F ? 3 : 0;
        return continuation(1) ? 3 : 0;
    }
    if (lead < 0xF5) {
        if (left < 4 || !continuation(2) || !continuation(3))
            return 0;
        const unsigned char second = at(1);
        // After F0 the second byte must be 90..BF, which rejects the overlong four-byte forms.
        // After F4 it must be 80..8F, which keeps the code point at or below U+10FFFF.
        if (lead == 0xF0)
            return second >= 0x90 && second <= 0xBF ? 4 : 0;
        if (lead == 0xF4)
            return second >= 0x80 && second <= 0x8F ? 4 : 0;
        return continuation(1) ? 4 : 0;
    }
    // F5..FF would encode beyond U+10FFFF and are never well formed.
    return 0;
}

// Folds A-Z to a-z in place, the UTF-16 search folding kept in UTF-8, and answers whether
// the text is one the UTF-16 conversion keeps as it is (no NUL, no malformed sequence). In
// such text a term's UTF-8 form is found exactly where its UTF-16 form is found in the
// converted text, so the search skips the conversion of every row; other text is folded
// harmlessly (ASCII is never part of a longer sequence) and searched in UTF-16.
bool s_foldSearchTextInPlace(std::string& text)
{
    // Folding stops at the first NUL or malformed byte and returns false. The ASCII before that
    // point is already lower-cased, and the caller then searches the whole text in UTF-16.
    for (size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte == 0)
            return false;
        if (byte < 0x80) {
            if (byte >= 'A' && byte <= 'Z')
                text[pos] = static_cast<char>(byte - 'A' + 'a');
            ++pos;
            continue;
        }
        const size_t length = s_wellFormedLength(text, pos);
        if (length == 0)
            return false;
        // Well-formed multibyte sequences are skipped whole, so a continuation byte is never read
        // as ASCII.
        pos += length;
    }
    return true;
}

std::vector<std::string> s_utf8Terms(const std::vector<std::u16string>& terms)
{
    std::vector<std::string> out;
    out.reserve(terms.size());
    for (const std::u16string& term : terms)
        out.push_back(s_wstringToU8(term));
    return out;
}

// A searcher per UTF-8 term, made once per search: Japanese text repeats the lead bytes of
// its sequences, so a plain find stops at nearly every character to compare.
using TermSearcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;

// Each searcher keeps iterators into its string in `utf8Terms`. That vector must outlive the
// searchers and must not be resized or changed while they are in use; in s_searchPublications both
// live to the end of the call.
std::vector<TermSearcher> s_termSearchers(const std::vector<std::string>& utf8Terms)
{
    std::vector<TermSearcher> searchers;
    searchers.reserve(utf8Terms.size());
    for (const std::string& term : utf8Terms)
        searchers.emplace_back(term.begin(), term.end());
    return searchers;
}

// Every term in the text; `text` is folded on the way (see s_foldSearchTextInPlace).
bool s_matchesAllTerms(std::string& text, const std::vector<std::u16string>& terms,
                       const std::vector<TermSearcher>& utf8Terms)
{
    // Fallback: the partly folded text is folded again by s_foldSearchText and matched against the
    // UTF-16 terms.
    if (!s_foldSearchTextInPlace(text))
        return s_containsAll(s_foldSearchText(text), terms);
    const std::string& folded = text;
    return std::all_of(utf8Terms.begin(), utf8Terms.end(), [&](const TermSearcher& term) {
        return std::search(folded.begin(), folded.end(), term) != folded.end();
    });
}

// Returns the PostingSite children of the first PostingSiteRoot under the novel root, in child
// order. The list is empty when there is no such root.
std::vector<uint32_t> s_postingSites(const KolvaOutlineState& outline)
{
    std::vector<uint32_t> sites;
    const uint32_t root = s_findChildOfKind(outline, outline.novelRootNode().m_data.m_index, K::PostingSiteRoot);
    if (root == kNoNodeIndex)
        return sites;
    const KolvaOutlineNode rootNode = outline.getNode(root);
    for (const uint32_t child : rootNode.children()) {
        if (outline.getNode(child).kind() == K::PostingSite)
            sites.push_back(child);
    }
    return sites;
}

} // namespace

// Returns the first child of exactly `kind`, or kNoNodeIndex when the node has none. Only direct
// children are looked at.
uint32_t s_findChildOfKind(const KolvaOutlineState& outline, uint32_t parentIndex, uint32_t kind)
{
    const KolvaOutlineNode parent = outline.getNode(parentIndex);
    for (const uint32_t child : parent.children()) {
        if (outline.getNode(child).kind() == kind)
            return child;
    }
    return kNoNodeIndex;
}

// Built in three passes. First, every PublishedRevision in each Works' published folder is entered
// with registrationCount 0. Next, each posting-site row counts one registration against its
// published revision. Last, the totals are summed over the revisions that have at least one
// registration.
KolvaPostingSummaryCache s_buildPostingSummary(const KolvaOutlineState& outline)
{
    KolvaPostingSummaryCache summary;
    summary.ready = true;

    const KolvaOutlineNode worksRoot = outline.worksRootNode();
    for (const uint32_t works : worksRoot.children()) {
        if (outline.getNode(works).kind() != K::Works)
            continue;
        const KolvaOutlineNode folder = outline.getNode(outline.publishedRootOf(works));
        for (const uint32_t published : folder.children()) {
            if (outline.getNode(published).kind() != K::PublishedRevision)
                continue;
            const KolvaPublishedRevisionInfo info = outline.publishedRevisionInfo(published);
            summary.publishedRevisions[published] = {info.displayName, info.manuscriptCount, info.charCount, 0};
        }
    }

    for (const KolvaPostingSiteOverview& overview : outline.postingSiteOverviews(s_postingSites(outline))) {
        const uint32_t site = overview.postingSiteIndex;
        ++summary.totals.postingSiteCount;
        summary.sites[site] = {overview.publicationCount,       overview.charCount,
                               overview.publishedRevisionCount, overview.revisionCount,
                               overview.revisionManuscriptCount, overview.revisionCharCount};
        for (const KolvaPostingSitePublicationRow& row : overview.publications) {
            if (row.registrationIndex != kNoNodeIndex)
                summary.registrations[row.registrationIndex] = {row.publication.publicationState, row.manuscriptCount,
                                                                row.charCount};
            // try_emplace keeps an entry the first pass already made. The row's names and counts
            // are used only for a published revision that pass did not see.
            auto [entry, created] = summary.publishedRevisions.try_emplace(row.publishedRevisionIndex);
            if (created)
                entry->second = {row.revisionDisplayName, row.manuscriptCount, row.charCount, 0};
            ++entry->second.registrationCount;
        }
    }

    // Totals count each revision once, however many of its published manuscripts are registered.
    std::unordered_set<uint32_t> revisions;
    // Example: published revisions A and B both link to revision R, and each is registered once.
    // publishedRevisionCount becomes 2. The publication and revision counts rise once, with the
    // char and manuscript counts of whichever of A or B the map yields first.
    for (const auto& [published, entry] : summary.publishedRevisions) {
        if (entry.registrationCount == 0)
            continue;
        ++summary.totals.publishedRevisionCount;
        if (!revisions.insert(outline.getNode(published).m_data.m_linkTo).second)
            continue;
        ++summary.totals.publicationCount;
        summary.totals.charCount += entry.charCount;
        ++summary.totals.revisionCount;
        summary.totals.revisionManuscriptCount += entry.manuscriptCount;
        summary.totals.revisionCharCount += entry.charCount;
    }
    return summary;
}

KolvaKoboSummaryCache s_buildKoboSummary(const KolvaOutlineState& outline)
{
    KolvaKoboSummaryCache summary;
    summary.ready = true;
    // Even with no KoboRoot the summary is marked ready, with zero totals and no contests, so an
    // absent root is not taken for an unbuilt cache.
    const uint32_t root = s_findChildOfKind(outline, outline.novelRootNode().m_data.m_index, K::KoboRoot);
    if (root == kNoNodeIndex)
        return summary;
    const KolvaOutlineNode rootNode = outline.getNode(root);
    std::vector<uint32_t> kobos;
    for (const uint32_t kobo : rootNode.children()) {
        if (outline.getNode(kobo).kind() == K::Kobo)
            kobos.push_back(kobo);
    }
    for (const KolvaKoboOverview& overview : outline.koboOverviews(kobos)) {
        ++summary.totals.koboCount;
        summary.kobos[overview.koboIndex] = {overview.entryPeriodStatus, overview.entryCount, overview.charCount};
        summary.totals.entryCount += overview.entryCount;
        summary.totals.charCount += overview.charCount;
    }
    return summary;
}

// A cache not yet ready always counts as changed. Otherwise the totals and all three maps must
// match the fresh build.
bool s_postingSummaryChanged(const KolvaPostingSummaryCache& cached, const KolvaPostingSummaryCache& fresh)
{
    return !(cached.ready && cached.totals == fresh.totals && s_mapsEqual(cached.sites, fresh.sites) &&
             s_mapsEqual(cached.publishedRevisions, fresh.publishedRevisions) &&
             s_mapsEqual(cached.registrations, fresh.registrations));
}

bool s_koboSummaryChanged(const KolvaKoboSummaryCache& cached, const KolvaKoboSummaryCache& fresh)
{
    return !(cached.ready && cached.totals == fresh.totals && s_mapsEqual(cached.kobos, fresh.kobos));
}

KolvaPublicationSearchResult s_searchPublications(const KolvaOutlineState& outline,
                                                  const KolvaPublicationSearchQuery& query)
{
    KolvaPublicationSearchResult result;
    result.offset = query.offset;
    // Example: a limit of 0 becomes 1, and 1000 becomes 500. The offset is kept as given.
    result.limit = std::clamp<uint64_t>(query.limit, 1, 500);

    std::vector<uint32_t> sites;
    // A named site is checked by s_requirePostingSiteNode before use; with no site named, all
    // posting sites are searched.
    if (query.postingSiteIndex != kNoNodeIndex) {
        s_requirePostingSiteNode(outline, query.postingSiteIndex);
        sites.push_back(query.postingSiteIndex);
    } else {
        sites = s_postingSites(outline);
    }
    const std::vector<std::u16string> fuzzyTerms = s_splitSearchTerms(query.fuzzyQuery);
    const std::vector<std::u16string> nameTerms = s_splitSearchTerms(query.nameQuery);
    const std::vector<std::string> fuzzyUtf8 = s_utf8Terms(fuzzyTerms);
    const std::vector<std::string> nameUtf8 = s_utf8Terms(nameTerms);
    const std::vector<TermSearcher> fuzzySearchers = s_termSearchers(fuzzyUtf8);
    const std::vector<TermSearcher> nameSearchers = s_termSearchers(nameUtf8);
    std::string text; // reused by every row

    for (const KolvaPostingSiteOverview& overview : outline.postingSiteOverviews(sites)) {
        const uint32_t site = overview.postingSiteIndex;
        for (const KolvaPostingSitePublicationRow& row : overview.publications) {
            const KolvaPostingSitePublication& publication = row.publication;
            // An empty state filter accepts every publication state.
            if (!query.publicationState.empty() && query.publicationState != publication.publicationState)
                continue;
            const auto chars = static_cast<int64_t>(row.charCount);
            // A negative bound means no bound. With min 100 and max -1, only rows of 100 chars or
            // more pass.
            if ((query.minCharCount >= 0 && chars < query.minCharCount) ||
                (query.maxCharCount >= 0 && chars > query.maxCharCount))
                continue;
            // The tags are parsed once per row and reused for the tag filter, the fuzzy text and
            // the result item.
            std::vector<std::string> tags = s_parsePostingTags(publication.tags);
            if (!s_tagsMatch(tags, query.tags))
                continue;
            if (!fuzzyTerms.empty()) {
                // Fields are joined with LF, which no term holds, so no term spans two fields.
                text.assign(overview.displayName);
                for (const std::string* field : {&row.publishedDisplayName, &row.revisionDisplayName, &publication.synopsis})
                    text.append(1, '\n').append(*field);
                for (const std::string& tag : tags)
                    text.append(1, '\n').append(tag);
                if (!s_matchesAllTerms(text, fuzzyTerms, fuzzySearchers))
                    continue;
            }
            // The name search looks at the published and revision display names only, never the
            // site name, synopsis or tags.
            if (!nameTerms.empty()) {
                text.assign(row.publishedDisplayName).append(1, '\n').append(row.revisionDisplayName);
                if (!s_matchesAllTerms(text, nameTerms, nameSearchers))
                    continue;
            }

            // totalCount counts every match, including those outside the page. Example: with
            // offset 20 and limit 10, matches numbered 20 to 29 become items, and totalCount still
            // reaches the full match count.
            const uint64_t number = result.totalCount++;
            if (number < query.offset || result.items.size() >= result.limit)
                continue;
            KolvaPublicationSearchItem item;
            item.postingSiteIndex = site;
            item.registrationIndex = row.registrationIndex;
            item.publishedRevisionIndex = row.publishedRevisionIndex;
            item.revisionIndex = row.revisionIndex;
            item.postingSiteDisplayName = overview.displayName;
            item.publishedDisplayName = row.publishedDisplayName;
            item.revisionDisplayName = row.revisionDisplayName;
            item.synopsis = publication.synopsis;
            item.tags = std::move(tags);
            item.publicationState = publication.publicationState;
            item.firstPublishedAt = publication.firstPublishedAt;
            item.managementUrl = publication.managementUrl;
            item.readerUrl = publication.readerUrl;
            item.manuscriptCount = row.manuscriptCount;
            item.charCount = row.charCount;
            result.items.push_back(std::move(item));
        }
    }
    return result;
}
