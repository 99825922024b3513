// Rows of the journal: a pending document with its store kind, a pending media row, and a
// page of a journal table read in rowid order.
#pragma once

#include "platform/KolvaGuid.h"
#include "model/records/KolvaDocument.h"

#include <cstdint>
#include <string>
#include <vector>

struct KolvaDirtyDocument {
    KolvaDocumentStoreKind kind = KolvaDocumentStoreKind::Body;
    // The document's createdAt and updatedAt are what the row stores for those two times.
    KolvaDocument document;
    // The write period the row stores (0: not given), not the document's optional times.
    int64_t writeBeginAt = 0;
    int64_t writeEndAt = 0;
};

struct KolvaDirtyMediaStore {
    GUID mediaId;
    std::string mimeType;
    std::vector<uint8_t> bytes;
};

// One page: start with rowid 0 and pass lastRowid on until `last`.
template <class Row>
struct KolvaDirtyBatch {
    std::vector<Row> rows;
    int64_t lastRowid = 0; // 0 when the page is empty
    bool last = true;      // fewer than a full page of rows
};
