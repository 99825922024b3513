// What the outline needs from the vault it is built on: its node rows (written and read as
// rows, never as the outline's slots), the document counts and settings its metrics depend
// on, and where the metrics cache lives. The vault implements it; the outline never sees SQL.
//
// Threads: called as the vault is, under the session's persistence lock (or by the opening
// thread while the vault is opened); lock order: persistence before outline.
#pragma once

#include "model/records/KolvaNodeCharCount.h"
#include "model/records/KolvaVaultNodeRow.h"
#include "model/text/KolvaSceneChangeSettings.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

class IKolvaOutlineStore {
public:
    // Receives the stored rows one at a time, so that no second copy of the outline is held.
    class NodeRowSink {
    public:
        virtual ~NodeRowSink() = default;
        // Before the first row: about how many follow, to make room for (more or fewer may
        // come; 0 when it is not known).
        virtual void expectRows(size_t count) = 0;
        // One row in storage order; the sink may move from it (the reader refills it).
        virtual void acceptRow(KolvaVaultNodeRow& row) = 0;
    };

    virtual ~IKolvaOutlineStore() = default;

    // True when at least one node row is stored. Throws "count nodes failed" when the count
    // cannot be read: an unreadable vault must not pass for an empty one.
    virtual bool hasNodes() const = 0;
    // Hands every stored row to the sink; false when there are none. Throws when the rows
    // cannot be read ("step select nodes failed" …) or a row is damaged ("bad nodeId",
    // "bad children" …).
    virtual bool readNodeRows(NodeRowSink& sink) = 0;
    // Upserts the rows in one transaction; ensureDocuments also gives each node a document
    // row when it has none.
    virtual void writeNodeRows(const std::vector<KolvaVaultNodeRow>& rows, bool ensureDocuments) = 0;
    // Whether any row still lacks its family root (left so by the column's migration).
    virtual bool hasNodesWithoutFamilyRoot() const = 0;

    // Every document's identifier and count, in no particular order.
    virtual std::vector<KolvaNodeCharCount> fetchDocumentCharCounts() = 0;
    // The stored metrics revision, 0 when none is stored. Throws
    // "メトリクスリビジョン設定値が不正です。" when the stored text is not a 64-bit decimal.
    virtual uint64_t fetchMetricsRevision() = 0;
    virtual void storeMetricsRevision(uint64_t revision) = 0;
    virtual KolvaSceneChangeSettings fetchSceneChangeSettings() = 0;
    // metrics.cache beside the database; empty for an in-memory vault.
    virtual std::filesystem::path metricsCachePath() const = 0;
};
