// What the outline gathers about posting sites and contests for their pages, the session's
// summaries and the agent tools: a revision as a publishing source, a site's registrations
// with their totals, a contest's events and entries with its recruitment state, and the
// published manuscripts that may still be registered or entered. Plain values; texts UTF-8;
// counts of a revision are those of its manuscripts root (manuscripts, characters).
#pragma once

#include "model/outline/KolvaOutlineNode.h"
#include "model/records/KolvaPostingRecords.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct KolvaPublishedRevisionInfo {
    uint32_t revisionIndex = kNoNodeIndex;
    std::string displayName;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
};

// A published manuscript not yet registered on a given posting site.
struct KolvaPublicationCandidate {
    uint32_t publishedRevisionIndex = kNoNodeIndex;
    uint32_t revisionIndex = kNoNodeIndex;
    std::string publishedDisplayName;
    std::string revisionDisplayName;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
};

// One registration as shown and counted.
struct KolvaPostingSitePublicationRow {
    uint32_t registrationIndex = kNoNodeIndex; // ~0 when no registration node was found
    uint32_t publishedRevisionIndex = kNoNodeIndex;
    uint32_t revisionIndex = kNoNodeIndex;
    std::string publishedDisplayName;
    std::string revisionDisplayName;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
    KolvaPostingSitePublication publication;
};

struct KolvaPostingSiteOverview {
    uint32_t postingSiteIndex = kNoNodeIndex;
    std::string displayName;
    KolvaPostingSiteSettings settings;
    // Registration-node order first, rows without a node after them in fetch order.
    std::vector<KolvaPostingSitePublicationRow> publications;
    uint64_t publicationCount = 0;        // rows
    uint64_t manuscriptCount = 0;         // summed over rows
    uint64_t charCount = 0;               // summed over rows
    uint64_t publishedRevisionCount = 0;  // distinct published manuscripts
    uint64_t revisionCount = 0;           // distinct revisions
    uint64_t revisionManuscriptCount = 0; // summed once per distinct revision
    uint64_t revisionCharCount = 0;       // summed once per distinct revision
};

struct KolvaKoboEventView {
    KolvaKoboEvent event;
    uint32_t eventNodeIndex = kNoNodeIndex;
    bool active = false; // the judging period has started
};

struct KolvaKoboEntryView {
    uint32_t entryNodeIndex = kNoNodeIndex;
    uint32_t postingSiteIndex = kNoNodeIndex; // ~0 for an unpublished entry
    uint32_t publishedRevisionIndex = kNoNodeIndex;
    uint32_t revisionIndex = kNoNodeIndex;
    std::string postingSiteDisplayName; // "未公表" without posting site
    std::string publishedDisplayName;
    std::string revisionDisplayName;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
    KolvaKoboEntry entry;
};

struct KolvaKoboOverview {
    uint32_t koboIndex = kNoNodeIndex;
    std::string displayName;
    KolvaKoboSettings settings;
    std::vector<KolvaKoboEventView> events;
    std::vector<KolvaKoboEntryView> entries;
    uint64_t eventCount = 0;
    uint64_t entryCount = 0;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
    std::string entryPeriodStatus; // "notSet", "before", "open" or "closed"
};

// A published manuscript that may still be entered into a contest.
struct KolvaKoboEntryCandidate {
    uint32_t postingSiteIndex = kNoNodeIndex; // ~0 on the unpublished route
    uint32_t publishedRevisionIndex = kNoNodeIndex;
    uint32_t revisionIndex = kNoNodeIndex;
    std::string postingSiteDisplayName; // "未公表" on the unpublished route
    std::string publishedDisplayName;
    std::string revisionDisplayName;
    uint64_t manuscriptCount = 0;
    uint64_t charCount = 0;
};

// The recruitment state of a contest at `now` (FILETIME ticks): both bounds 0 "notSet"; a
// set start after now "before"; a set end before now "closed"; else "open" (both bounds
// inclusive).
const char* s_koboEntryPeriodStatus(int64_t entryStartAt, int64_t entryEndAt, int64_t now);

// The row order of a site overview: rows whose registration node has a rank (its place among
// the site's live registration nodes) come first by rank; rows without one keep their order.
bool s_comparePostingSummaryByNodeOrder(const std::unordered_map<uint32_t, size_t>& ranks,
                                        const KolvaPostingSitePublicationRow& a,
                                        const KolvaPostingSitePublicationRow& b);
