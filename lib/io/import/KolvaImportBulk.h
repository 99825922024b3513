// The one bulk of an import or a merge into the open vault. Committed, the import stays;
// destroyed without a successful commit (an exception on the way included), the bulk rolls
// back, and with it the outline: the session's rollback puts the nodes, flags, counts and
// metrics revision back as the bulk found them and tells the views. The failure goes on
// unchanged.
//
// Use: construct (the bulk begins), append the import root when the job makes one, work,
// then commit().
//
// Threads: the import job's thread, which owns the bulk from construction to its end.
#pragma once

#include "core/KolvaNonCopyable.h"
#include "model/ports/IKolvaPersistence.h"
#include "model/records/KolvaDocument.h"

#include <cstdint>
#include <ctime>
#include <string>

class KolvaWorkspaceSession;

class KolvaImportBulk : private KolvaNonCopyable {
public:
    // Begins the bulk.
    explicit KolvaImportBulk(KolvaWorkspaceSession& session);
    // Rolls back unless commit() succeeded.
    ~KolvaImportBulk() = default;

    // Appends the import root, a collapsed Generic node named "YYYY-MM-DD hh:mm:ss にインポート"
    // (the local time now) as the last child of the general-outline root. Returns its index.
    uint32_t appendImportRoot();
    // Commits the bulk; when the commit throws, the bulk rolls back at destruction.
    void commit();

    // Writes a whole document into a node as the importers' document store does: the cached
    // dictionary entry is dropped, the outline takes the character count, and body, count
    // and the four times (unset ones stay unset) join the open bulk; then the summaries are
    // refreshed and Attributes is told.
    static void restoreDocument(KolvaWorkspaceSession& session, uint32_t nodeIndex, const KolvaDocument& document);

    // "%04d-%02d-%02d %02d:%02d:%02d にインポート" of a local time.
    static std::string importRootName(const std::tm& localTime);

private:
    KolvaWorkspaceSession& m_session;
    KolvaBulkPersistenceGuard m_bulk;
};
