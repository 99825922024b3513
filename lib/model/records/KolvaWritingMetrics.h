// Stored writing metrics of a manuscript, and the combined per-manuscript row of document
// times, count and metrics that the metrics views read in one go.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

// What a journal row of writing metrics does to the vault at the flush (the persistence
// slot and the journal keep it as this number).
enum class KolvaWritingMetricsStoreKind : uint32_t {
    Store = 1,  // stores the row's metrics
    Delete = 2, // deletes the node's stored metrics
};

struct KolvaWritingMetrics {
    KolvaWritingMetricsStoreKind kind = KolvaWritingMetricsStoreKind::Store; // journal only
    GUID nodeId;
    uint64_t totalCharCount = 0;
    uint64_t dialogueCharCount = 0;
    uint64_t sceneCount = 0;
    uint64_t hardSceneChangeCount = 0;
    uint64_t softSceneChangeCount = 0;
    // What the counts were made with.
    uint32_t parserVersion = 5;
    std::string sceneChangeMarker = "＊＊＊＊";
    uint32_t softSceneChangeLines = 2;
};

struct KolvaManuscriptMetricsBatchRow {
    GUID nodeId;
    bool hasDocument = false;
    std::optional<int64_t> writeBeginAt;
    std::optional<int64_t> writeEndAt;
    std::optional<int64_t> createdAt;
    std::optional<int64_t> updatedAt;
    uint64_t charCount = 0;
    bool hasMetrics = false;
    bool metricsDeleted = false; // set only by the journal's read: a delete is pending
    uint64_t totalCharCount = 0;
    uint64_t dialogueCharCount = 0;
    uint64_t sceneCount = 0;
    uint64_t hardSceneChangeCount = 0;
    uint64_t softSceneChangeCount = 0;
    uint32_t parserVersion = 5;
    std::string sceneChangeMarker = "＊＊＊＊";
    uint32_t softSceneChangeLines = 2;
};
