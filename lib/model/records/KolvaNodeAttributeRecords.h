// The four attribute records a node may carry beside its document, by kind: a work's
// settings, a manuscript's review state, an AI memo's handling state and how far AI has
// worked on a user node. A record whose default state means "nothing recorded" is stored
// as the absence of a row.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <string>

// Settings of a work (kind Works). Without a stored row the author and the scene-change
// rules come from the vault's owner row.
struct KolvaWorkSettings {
    GUID workNodeId;
    bool exists = false; // read from a stored row (journal or vault)
    bool allowAi = false;
    int64_t goalChars = 0;        // never negative
    int64_t targetDeadlineAt = 0; // FILETIME ticks; 0 = no deadline
    std::string author;
    std::string sceneChangeMarker = "＊＊＊＊";
    uint32_t softSceneChangeLines = 2; // at most 20
    std::string manuscriptState = "draft"; // "draft", "review", "complete" or "unfinished"
};

// Review state of a manuscript; "writing" is never stored.
struct KolvaManuscriptReviewStatus {
    GUID manuscriptNodeId;
    bool exists = false;
    std::string status = "writing"; // "writing", "ready" or "reviewed"
    int64_t reviewedAt = 0;         // > 0 exactly for "reviewed" (stored NULL otherwise)
};

// Handling state of an AI memo; "active" is never stored.
struct KolvaAgentMemoAttribute {
    GUID nodeId;
    bool exists = false;
    std::string status = "active"; // "active", "done", "rejected", "corrected" or "hiddenFromAi"
    int64_t updatedAt = 0;         // > 0 in a stored row
};

// How far AI has worked on a user node; the empty state is never stored.
struct KolvaNodeAiWorkStatus {
    GUID nodeId;
    bool exists = false;
    std::string status; // "", "started" or "analyzed"
    int64_t updatedAt = 0;
};
