// Writing and reading the vault's node rows (every reference an identifier; the outline
// turns its slots into rows and back): multi-row upserts, and reads in rowid pages.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "store/sqlite/KolvaSqliteConnectionHold.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"

#include <cstring>

namespace {

constexpr uint32_t kNodeColumns = 9;
constexpr int64_t kLoadPageRows = 50000;

std::string s_nodeUpsertSql(uint32_t rows)
{
    static constexpr std::string_view kHead =
        "insert into nodes (nodeId, familyRootNodeId, revisionRootNodeId, type, kind, isExpand, displayName, "
        "linkTo, children) values ";
    static constexpr std::string_view kTuple = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view kTail =
        " on conflict(nodeId) do update set familyRootNodeId = excluded.familyRootNodeId, "
        "revisionRootNodeId = excluded.revisionRootNodeId, type = excluded.type, kind = excluded.kind, "
        "isExpand = excluded.isExpand, displayName = excluded.displayName, linkTo = excluded.linkTo, "
        "children = excluded.children;";
    std::string sql;
    sql.reserve(kHead.size() + rows * (kTuple.size() + 1) + kTail.size());
    sql.append(kHead);
    for (uint32_t i = 0; i < rows; ++i) {
        if (i != 0)
            sql.push_back(',');
        sql.append(kTuple);
    }
    sql.append(kTail);
    return sql;
}

// How many rows to make room for: the highest rowid, which a read finds at the end of the
// table instead of counting every row. Rows are only ever appended, so it is the row count
// plus the rows deleted since; 0 when there are none or it cannot be read, and a figure
// beyond any real vault (a damaged rowid) is no reason to reserve memory.
size_t s_nodeRowsHint(sqlite3* db) noexcept
{
    constexpr int64_t kMostRowsHinted = int64_t{1} << 24;
    if (!db)
        return 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select max(rowid) from nodes;", -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return 0;
    }
    const int64_t highest = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return highest > 0 && highest <= kMostRowsHinted ? static_cast<size_t>(highest) : 0;
}

} // namespace

bool KolvaVault::hasNodes() const
{
    // A row that cannot be looked for must not pass for an empty vault: the caller would
    // build a new initial tree and write it over the stored roots. One row is enough to
    // know (a count would read every page of the table's index).
    KolvaSqliteStatement statement(m_db, "select 1 from nodes limit 1;", "count nodes failed",
                                   "count nodes failed");
    return statement.stepRow();
}

uint32_t KolvaVault::nodeRowsPerStatement() const
{
    const int limit = m_db ? sqlite3_limit(m_db.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
    const uint32_t rows = limit > 0 ? static_cast<uint32_t>(limit) / kNodeColumns : 0;
    return rows == 0 ? 1 : rows;
}

void KolvaVault::writeNodeRows(const std::vector<KolvaVaultNodeRow>& rows, bool ensureDocuments)
{
    if (rows.empty())
        return;
    Transaction transaction(*this);
    const uint32_t perStatement = nodeRowsPerStatement();
    size_t next = 0;

    auto bindAndStep = [&](KolvaSqliteStatement& stmt, size_t count) {
        stmt.rebind();
        int parameter = 1;
        for (size_t i = 0; i < count; ++i)
            s_bindNodeRow(stmt, parameter, rows[next + i]);
        stmt.stepDone();
        next += count;
    };

    if (rows.size() >= perStatement) {
        KolvaSqliteStatement full(m_db, s_nodeUpsertSql(perStatement), "prepare insert failed",
                                  "step insert failed");
        while (rows.size() - next >= perStatement)
            bindAndStep(full, perStatement);
    }
    if (next < rows.size()) {
        const auto remainder = static_cast<uint32_t>(rows.size() - next);
        KolvaSqliteStatement rest(m_db, s_nodeUpsertSql(remainder), "prepare insert failed",
                                  "step insert failed");
        bindAndStep(rest, remainder);
    }
    if (ensureDocuments && !s_ensureDocumentRows(m_db.get(), rows))
        s_throwSqliteFailure("ensure documents failed", m_db.get(), SQLITE_OK);
    transaction.commit();
}

bool KolvaVault::hasNodesWithoutFamilyRoot() const
{
    KolvaSqliteStatement statement(m_db, "select 1 from nodes where familyRootNodeId is null limit 1;",
                                   "prepare unresolved node family roots failed",
                                   "step unresolved node family roots failed");
    return statement.stepRow();
}

bool KolvaVault::readNodeRows(NodeRowSink& sink)
{
    // About twenty calls a row, each of which would take the connection's mutex on its own.
    const KolvaSqliteConnectionHold hold(m_db.get());
    sink.expectRows(s_nodeRowsHint(m_db.get()));

    KolvaSqliteStatement page(m_db,
                              "select rowid, nodeId, familyRootNodeId, revisionRootNodeId, type, kind, isExpand, "
                              "displayName, linkTo, children from nodes where rowid > ? order by rowid limit ?;",
                              "prepare select nodes failed", "step select nodes failed");
    // One row refilled for every stored row: the sink takes what it keeps.
    KolvaVaultNodeRow row;
    int64_t afterRowid = 0;
    int64_t read = 0;
    for (;;) {
        page.rebind();
        page.bindInt64(1, afterRowid);
        page.bindInt64(2, kLoadPageRows);
        int64_t pageRows = 0;
        while (page.stepRow()) {
            ++pageRows;
            row.nodeId = page.columnGuid(1, "bad nodeId");
            row.familyRootNodeId = page.isNull(2) ? GUID{} : page.columnGuid(2, "bad familyRootNodeId");
            row.revisionRootNodeId = page.isNull(3) ? GUID{} : page.columnGuid(3, "bad revisionRootNodeId");
            row.type = static_cast<int32_t>(page.columnInt64(4));
            row.kind = static_cast<int32_t>(page.columnInt64(5));
            row.isExpand = page.columnInt64(6) != 0 ? 1 : 0;
            // Into the row's own buffer, which the sinks copy from: no allocation per row.
            row.displayName.assign(page.columnTextView(7));
            row.linkTo = sqlite3_column_bytes(page.get(), 8) != 0 ? page.columnGuid(8, "bad nodeId") : GUID{};

            const int childBytes = sqlite3_column_bytes(page.get(), 9);
            const void* childData = sqlite3_column_blob(page.get(), 9);
            if (childBytes < 0 || childBytes % static_cast<int>(sizeof(GUID)) != 0 || (childBytes > 0 && !childData))
                s_throwRuntimeError("bad children");
            row.children.resize(static_cast<size_t>(childBytes) / sizeof(GUID));
            if (childBytes > 0)
                std::memcpy(row.children.data(), childData, static_cast<size_t>(childBytes));

            afterRowid = page.columnInt64(0);
            ++read;
            sink.acceptRow(row);
        }
        if (pageRows < kLoadPageRows)
            break;
    }
    page.finalize();
    return read > 0;
}
