// Whole-database operations of the vault: WAL checkpoint, compacted copy, family roots of
// existing rows and set-wise deletion of nodes with everything stored for them.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaDebugOutput.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <string>

namespace {

// SQLite's message with the cause of the connection's last failure.
[[noreturn]] void s_throwConnectionError(sqlite3* db, int rc = SQLITE_OK)
{
    if (!db)
        s_throwRuntimeError("no database connection");
    s_throwSqliteFailure(sqlite3_errmsg(db), db, rc);
}

// Each delete is restricted to the identifiers bound into the connection's temporary table,
// so every table is cleared with one set-wise statement. `nodes` goes last: its foreign keys
// remove (or detach) the attribute, posting and contest rows. A contest's settings go first:
// were its posting site deleted before it in the same statement, detaching the site would
// break the settings' route check.
constexpr const char* kDeleteScripts[] = {
    "delete from kobos where koboNodeId in (select nodeId from temp_delete_node_ids);",
    "delete from document_media_refs where nodeId in (select nodeId from temp_delete_node_ids);",
    "delete from manuscript_writing_metrics where nodeId in (select nodeId from temp_delete_node_ids);",
    "delete from documents where nodeId in (select nodeId from temp_delete_node_ids);",
    "delete from nodes where nodeId in (select nodeId from temp_delete_node_ids);",
};

} // namespace

void KolvaVault::checkpointWal()
{
    s_execSql(m_db.get(), "pragma wal_checkpoint(truncate);", nullptr);
}

void KolvaVault::vacuumInto(const std::filesystem::path& targetPath)
{
    sqlite3* db = m_db.get();
    if (!db)
        s_throwConnectionError(db);
    sqlite3_stmt* stmt = nullptr;
    if (const int rc = sqlite3_prepare_v2(db, "vacuum into ?;", -1, &stmt, nullptr); rc != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        s_throwConnectionError(db, rc);
    }
    // An absolute name is never taken for a URI.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(targetPath, ec);
    const std::string target = (ec ? targetPath : absolute).string();
    if (const int rc = sqlite3_bind_text(stmt, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
        rc != SQLITE_OK) {
        const std::string message = s_sqliteFailureText(sqlite3_errmsg(db), db, rc);
        sqlite3_finalize(stmt);
        s_throwRuntimeError(message);
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        if (const int finalized = sqlite3_finalize(stmt); finalized != SQLITE_OK)
            s_throwConnectionError(db, finalized);
        return;
    }
    // Read before the finalize, which may replace the connection's last error.
    const std::string message = s_sqliteFailureText(sqlite3_errmsg(db), db, rc);
    s_debugOutput(std::string("SQLite: vacuum into failed: ") + sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    s_throwRuntimeError(message);
}

void KolvaVault::updateNodeFamilyRoots(const std::vector<KolvaNodeFamilyRoot>& roots)
{
    if (roots.empty())
        return;
    Transaction transaction(*this);
    KolvaSqliteStatement stmt(m_db,
                              "update nodes set familyRootNodeId = ?, revisionRootNodeId = ? where nodeId = ?;",
                              "prepare store node family roots failed", "step store node family roots failed");
    for (const KolvaNodeFamilyRoot& root : roots) {
        stmt.rebind();
        // A NULL family root means "recompute" to the outline's restore, so none is written as NULL.
        stmt.bindGuid(1, root.familyRootNodeId);
        stmt.bindGuidOrNull(2, root.revisionRootNodeId);
        stmt.bindGuid(3, root.nodeId);
        stmt.stepDone();
    }
    stmt.finalize();
    transaction.commit();
}

void KolvaVault::deleteNodes(const std::vector<GUID>& nodeIds)
{
    if (nodeIds.empty())
        return;
    Transaction transaction(*this);
    sqlite3* db = m_db.get();
    s_execSql(db,
              "create temp table if not exists temp_delete_node_ids (nodeId blob primary key);\n"
              "delete from temp_delete_node_ids;",
              nullptr);
    {
        KolvaSqliteStatement insert(m_db, "insert or ignore into temp_delete_node_ids (nodeId) values (?);",
                                    "prepare temp delete node ids failed", "step temp delete node ids failed");
        for (const GUID& nodeId : nodeIds) {
            insert.rebind();
            insert.bindGuid(1, nodeId);
            insert.stepDone();
        }
    }
    for (const char* script : kDeleteScripts)
        s_execSql(db, script, nullptr);
    s_execSql(db, "delete from temp_delete_node_ids;", nullptr);
    transaction.commit();
}
