// One node's document as the vault stores it, the six ways a pending document reaches the
// vault, and the result of recounting every stored body.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

// Times are FILETIME ticks; an absent time is not set.
struct KolvaDocument {
    GUID nodeId;
    std::optional<int64_t> writeBeginAt;
    std::optional<int64_t> writeEndAt;
    std::optional<int64_t> createdAt; // below 1970 counts as unset where a store fills it in
    std::optional<int64_t> updatedAt;
    uint64_t charCount = 0;           // the manuscript count of the body, stored as given
    std::string body;                 // UTF-8; images stand in it as <img src="media id">
};

// How a pending document is written to the vault (the journal keeps it with each row).
enum class KolvaDocumentStoreKind : uint32_t {
    Body = 1,                // storeDocumentBody
    BodyWithWritePeriod = 2, // storeDocumentBodyWithWritePeriod
    WritePeriod = 3,         // storeDocumentWritePeriod
    CloneInsert = 4,         // insertClonedDocuments, in batches
    Imported = 5,            // storeImportedDocument
    Timestamps = 6,          // storeDocumentTimestamps
};

struct KolvaDocumentRecountResult {
    uint64_t scannedCount = 0; // documents read
    uint64_t updatedCount = 0; // documents whose count was rewritten
};
