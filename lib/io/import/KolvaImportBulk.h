// The one bulk of an import or a merge into the open vault, and the undo that puts the
// in-memory outline back when it fails. A rolled-back bulk restores both databases but not
// the outline, which keeps every node appended and every character count set since the bulk
// began; without the undo those nodes would stay on screen and reach the vault with the next
// commit of any later edit.
//
// Use: construct (the bulk begins), record what the undo needs while working (the import
// root, or the merge's created nodes and replaced documents), then commit(). Destroyed
// without a successful commit (an exception on the way included), it
//   1. rolls the bulk back,
//   2. writes every replaced document back into its node, last first,
//   3. moves every recorded node to the trash and purges it, last first,
// and lets the failure go on unchanged. Steps 2 and 3 run in a bulk of their own that is
// then rolled back in turn: the vault already holds its state from before the import, so
// only the outline changes (its dirty marks then rewrite the same rows at the next commit).
// A failing undo step is written as a debug line and the rest still runs.
//
// Threads: the import job's thread, which owns the bulk from construction to its end.
#pragma once

#include "core/KolvaNonCopyable.h"
#include "model/ports/IKolvaPersistence.h"
#include "model/records/KolvaDocument.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

class KolvaWorkspaceSession;

class KolvaImportBulk : private KolvaNonCopyable {
public:
    // Begins the bulk.
    explicit KolvaImportBulk(KolvaWorkspaceSession& session);
    // Undoes everything unless commit() succeeded.
    ~KolvaImportBulk();

    // Appends the import root, a collapsed Generic node named "YYYY-MM-DD hh:mm:ss にインポート"
    // (the local time now) as the last child of the general-outline root, and records it
    // for the undo. Returns its index.
    uint32_t appendImportRoot();
    // A node the import appended whose subtree holds only what the import made (the import
    // root; the merge's new chapter folders, episodes and notes). Undone last first.
    void recordCreatedNode(uint32_t index);
    // An existing node's document as it was before the import replaced it.
    void recordReplacedDocument(uint32_t nodeIndex, KolvaDocument previous);
    // Commits the bulk; when the commit throws, the undo still runs at destruction.
    void commit();

    // Writes a whole document into a node as the importers' document store does: the cached
    // dictionary entry is dropped, the outline takes the character count, and body, count
    // and the four times (unset ones stay unset) join the open bulk; then the summaries are
    // refreshed and Attributes is told.
    static void restoreDocument(KolvaWorkspaceSession& session, uint32_t nodeIndex, const KolvaDocument& document);

    // "%04d-%02d-%02d %02d:%02d:%02d にインポート" of a local time.
    static std::string importRootName(const std::tm& localTime);

private:
    struct ReplacedDocument {
        uint32_t nodeIndex;
        KolvaDocument previous;
    };

    void _undo() noexcept;

    KolvaWorkspaceSession& m_session;
    std::optional<KolvaBulkPersistenceGuard> m_bulk;
    std::vector<uint32_t> m_createdNodes;
    std::vector<ReplacedDocument> m_replacedDocuments;
};
