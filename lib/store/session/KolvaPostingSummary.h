// The cached posting-site and contest summaries that the outline tree paints beside its
// nodes and the posting-site page shows, their change detection, and the publication search
// over every registration. The session keeps one cache of each (UI thread only) and offers
// them through IKolvaPostingSummary and IKolvaKoboSummary.
#pragma once

#include "model/outline/KolvaOutlineNode.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class KolvaOutlineState;

// Per PostingSite node: the site overview's counters.
struct KolvaPostingSiteSummary {
    uint64_t publicationCount = 0;
    uint64_t charCount = 0;
    uint64_t publishedRevisionCount = 0;
    uint64_t revisionCount = 0;
    uint64_t revisionManuscriptCount = 0;
    uint64_t revisionCharCount = 0;
    bool operator==(const KolvaPostingSiteSummary&) const = default;
};

// Per PublishedRevision node.
struct KolvaPublishedManuscriptSummary {
    std::string displayName; // the linked revision's name
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
    uint64_t registrationCount = 0; // posting sites it is registered on
    bool operator==(const KolvaPublishedManuscriptSummary&) const = default;
};

// Per registration node.
struct KolvaPostingRegistrationSummary {
    std::string publicationState = "scheduled";
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
    bool operator==(const KolvaPostingRegistrationSummary&) const = default;
};

struct KolvaPostingSummaryTotals {
    uint64_t postingSiteCount = 0;
    uint64_t publicationCount = 0;        // distinct revisions among registered published manuscripts
    uint64_t charCount = 0;               // summed once per such revision
    uint64_t publishedRevisionCount = 0;  // published manuscripts with a registration
    uint64_t revisionCount = 0;           // = publicationCount
    uint64_t revisionManuscriptCount = 0; // summed once per such revision
    uint64_t revisionCharCount = 0;       // = charCount
    bool operator==(const KolvaPostingSummaryTotals&) const = default;
};

struct KolvaKoboEntitySummary {
    std::string entryPeriodStatus; // "notSet", "before", "open" or "closed"
    uint64_t entryCount = 0;
    uint64_t charCount = 0;
    bool operator==(const KolvaKoboEntitySummary&) const = default;
};

struct KolvaKoboSummaryTotals {
    uint64_t koboCount = 0;
    uint64_t entryCount = 0;
    uint64_t charCount = 0;
    bool operator==(const KolvaKoboSummaryTotals&) const = default;
};

// The cached posting summary: maps keyed by node index.
struct KolvaPostingSummaryCache {
    bool ready = false;
    KolvaPostingSummaryTotals totals;
    std::unordered_map<uint32_t, KolvaPostingSiteSummary> sites;
    std::unordered_map<uint32_t, KolvaPublishedManuscriptSummary> publishedRevisions;
    std::unordered_map<uint32_t, KolvaPostingRegistrationSummary> registrations;
};

struct KolvaKoboSummaryCache {
    bool ready = false;
    KolvaKoboSummaryTotals totals;
    std::unordered_map<uint32_t, KolvaKoboEntitySummary> kobos;
};

struct KolvaPublicationSearchQuery {
    uint32_t postingSiteIndex = kNoNodeIndex; // one site, or ~0 for every site
    std::string fuzzyQuery;                   // every word in names, synopsis or tags
    std::string nameQuery;                    // every word in the two names
    std::vector<std::string> tags;            // every tag present (whole, case-folded)
    std::string publicationState;             // empty, or the one state wanted
    int64_t minCharCount = -1;                // inclusive; negative: no bound
    int64_t maxCharCount = -1;
    uint64_t limit = 50;                      // clamped to 1..500
    uint64_t offset = 0;
};

struct KolvaPublicationSearchItem {
    uint32_t postingSiteIndex = kNoNodeIndex;
    uint32_t registrationIndex = kNoNodeIndex;
    uint32_t publishedRevisionIndex = kNoNodeIndex;
    uint32_t revisionIndex = kNoNodeIndex;
    std::string postingSiteDisplayName;
    std::string publishedDisplayName;
    std::string revisionDisplayName;
    std::string synopsis;
    std::vector<std::string> tags;
    std::string publicationState;
    int64_t firstPublishedAt = 0;
    std::string managementUrl;
    std::string readerUrl;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
};

struct KolvaPublicationSearchResult {
    std::vector<KolvaPublicationSearchItem> items;
    uint64_t totalCount = 0; // every match, not only the page
    uint64_t offset = 0;
    uint64_t limit = 0;      // the clamped limit
};

// Observers of the two summaries; called on the UI thread only.
class IKolvaPostingSummaryObserver {
public:
    virtual ~IKolvaPostingSummaryObserver() = default;
    virtual void onPostingSummaryChanged() = 0;
};

class IKolvaKoboSummaryObserver {
public:
    virtual ~IKolvaKoboSummaryObserver() = default;
    virtual void onKoboSummaryChanged() = 0;
};

// Implemented by the workspace session. UI thread only.
class IKolvaPostingSummary {
public:
    virtual ~IKolvaPostingSummary() = default;
    virtual void addPostingSummaryObserver(IKolvaPostingSummaryObserver* observer) = 0;
    virtual void removePostingSummaryObserver(IKolvaPostingSummaryObserver* observer) = 0;
    virtual bool isPostingSummaryReady() const = 0;
    virtual KolvaPostingSummaryTotals postingSummaryTotals() const = 0;
    virtual KolvaPostingSiteSummary postingSiteSummary(uint32_t postingSiteIndex) const = 0;
    virtual KolvaPublishedManuscriptSummary publishedManuscriptSummary(uint32_t publishedRevisionIndex) const = 0;
    virtual KolvaPostingRegistrationSummary postingRegistrationSummary(uint32_t registrationIndex) const = 0;
};

class IKolvaKoboSummary {
public:
    virtual ~IKolvaKoboSummary() = default;
    virtual void addKoboSummaryObserver(IKolvaKoboSummaryObserver* observer) = 0;
    virtual void removeKoboSummaryObserver(IKolvaKoboSummaryObserver* observer) = 0;
    virtual bool isKoboSummaryReady() const = 0;
    virtual KolvaKoboSummaryTotals koboSummaryTotals() const = 0;
    virtual KolvaKoboEntitySummary koboSummary(uint32_t koboIndex) const = 0;
};

// The first child of the parent, in child order, of the kind; ~0 when none.
uint32_t s_findChildOfKind(const KolvaOutlineState& outline, uint32_t parentIndex, uint32_t kind);

// A complete new summary from the outline and its stored records (ready set). Throws what
// the outline's overviews throw; nothing is cached here.
KolvaPostingSummaryCache s_buildPostingSummary(const KolvaOutlineState& outline);
KolvaKoboSummaryCache s_buildKoboSummary(const KolvaOutlineState& outline);
// False only when the cached summary is ready and equal to the new one in every total and
// every entry of every map (texts byte for byte).
bool s_postingSummaryChanged(const KolvaPostingSummaryCache& cached, const KolvaPostingSummaryCache& fresh);
bool s_koboSummaryChanged(const KolvaKoboSummaryCache& cached, const KolvaKoboSummaryCache& fresh);

// The registrations of one site or of every site, in site and row order, that match the
// query; the page is cut by offset and the clamped limit, the total counts every match.
// "投稿タグJSONが不正です。" for a stored tags text that does not parse.
KolvaPublicationSearchResult s_searchPublications(const KolvaOutlineState& outline,
                                                  const KolvaPublicationSearchQuery& query);
