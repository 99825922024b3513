// The posting-site and contest (kobo) payloads kept beside their nodes: a site's settings,
// a published revision's registration on a site, a contest's settings, its entries and its
// dated events. Identifiers all zero mean none (stored NULL where the column is optional);
// times are FILETIME ticks, 0 = unset. `found` says that a stored row (journal or vault)
// was read.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

struct KolvaPostingSiteSettings {
    GUID postingSiteNodeId;
    bool found = false;
    std::string myPageUrl;
};

// Keyed by (postingSiteNodeId, publishedRevisionNodeId).
struct KolvaPostingSitePublication {
    GUID postingSiteNodeId;
    GUID publishedRevisionNodeId;
    GUID publicationNodeId; // the registration node; zero = none
    bool found = false;
    std::string synopsis;
    std::string tags = "[]"; // a JSON array of strings, stored as given
    std::string publicationState = "scheduled"; // "serializing", "scheduled", "completed", "unfinished"
    int64_t firstPublishedAt = 0;
    std::string managementUrl;
    std::string readerUrl;
};

// Keyed by koboNodeId.
struct KolvaKoboSettings {
    GUID koboNodeId;
    bool found = false;
    std::string entryRoute = "unpublished"; // or "postingSite"
    GUID postingSiteNodeId;                 // the site of the "postingSite" route
    int64_t entryStartAt = 0;
    int64_t entryEndAt = 0;
    std::string koboUrl;
    std::string announcementUrl;
    std::optional<int64_t> requirementMinCharCount;
    std::optional<int64_t> requirementMaxCharCount;
    std::optional<std::string> requirementText; // an empty text is saved as absent
};

// Keyed by (koboNodeId, publishedRevisionNodeId) in the journal.
struct KolvaKoboEntry {
    GUID koboNodeId;
    GUID entryNodeId; // the entry node; zero = none
    GUID revisionNodeId;
    GUID postingSiteNodeId; // zero for an unpublished entry
    GUID publishedRevisionNodeId;
    bool found = false;
    std::string entryStatus = "notApplied"; // "notApplied", "considering", "applied", "announced", "awarded"
};

// Keyed by (koboNodeId, eventId); the event's node has eventId as its identifier.
struct KolvaKoboEvent {
    GUID koboNodeId;
    GUID eventId;
    bool found = false;
    std::string eventName;
    std::string timingText;
    int64_t rangeStartAt = 0;
    int64_t rangeEndAt = 0;
};
