// Writing and reading the vault's node rows: the outline's slots with every reference
// turned into an identifier, written in multi-row upserts and read back in rowid pages.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"

namespace {

constexpr uint32_t kNodeColumns = 9;
constexpr uint32_t kNoIndex = ~0u;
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

bool s_isLiveSlot(const std::vector<KolvaVault::NodeSlot>& slots, uint32_t index)
{
    return index < slots.size() && slots[index].m_alive;
}

// Appends the row of a live slot; a dead or missing slot gives no row.
void s_appendNodeRow(const std::vector<KolvaVault::NodeSlot>& slots, uint32_t index,
                     std::vector<KolvaVaultNodeRow>& rows)
{
    if (!s_isLiveSlot(slots, index))
        return;
    const KolvaOutlineNodeData& data = slots[index].m_data;
    KolvaVaultNodeRow row;
    row.nodeId = data.m_nodeId;
    row.familyRootNodeId = data.m_familyRootNodeId;
    row.revisionRootNodeId = data.m_revisionRootNodeId;
    row.type = static_cast<int32_t>(data.m_type);
    row.kind = static_cast<int32_t>(data.m_kind);
    row.isExpand = data.m_isExpand;
    row.displayName = data.m_name;
    if (data.m_linkTo != kNoIndex) {
        if (!s_isLiveSlot(slots, data.m_linkTo))
            s_throwRuntimeError("bad linkTo");
        row.linkTo = slots[data.m_linkTo].m_data.m_nodeId;
    }
    row.children.reserve(data.m_children.size());
    for (uint32_t child : data.m_children) {
        if (s_isLiveSlot(slots, child))
            row.children.push_back(slots[child].m_data.m_nodeId);
    }
    rows.push_back(std::move(row));
}

// The stored count, or -1 when it cannot be read.
int64_t s_countNodeRows(sqlite3* db) noexcept
{
    if (!db)
        return -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from nodes;", -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return -1;
    }
    const int64_t count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return count;
}

} // namespace

bool KolvaVault::hasNodes() const
{
    // A count that cannot be read must not pass for an empty vault: the caller would build
    // a new initial tree and write it over the stored roots.
    const int64_t count = s_countNodeRows(m_db.get());
    if (count < 0)
        s_throwRuntimeError("count nodes failed");
    return count > 0;
}

uint32_t KolvaVault::nodeRowsPerStatement() const
{
    const int limit = m_db ? sqlite3_limit(m_db.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
    const uint32_t rows = limit > 0 ? static_cast<uint32_t>(limit) / kNodeColumns : 0;
    return rows == 0 ? 1 : rows;
}

void KolvaVault::storeNodes(const std::vector<NodeSlot>& slots, const std::vector<uint32_t>& indices,
                            bool ensureDocuments)
{
    std::vector<KolvaVaultNodeRow> rows;
    rows.reserve(indices.size());
    for (uint32_t index : indices)
        s_appendNodeRow(slots, index, rows);
    _writeNodeRows(rows, ensureDocuments);
}

void KolvaVault::storeAllNodes(const std::vector<NodeSlot>& slots)
{
    std::vector<KolvaVaultNodeRow> rows;
    rows.reserve(slots.size());
    for (uint32_t index = 0; index < slots.size(); ++index)
        s_appendNodeRow(slots, index, rows);
    _writeNodeRows(rows, true);
}

void KolvaVault::_writeNodeRows(const std::vector<KolvaVaultNodeRow>& rows, bool ensureDocuments)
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
        KolvaSqliteStatement full(m_db.get(), s_nodeUpsertSql(perStatement), "prepare insert failed",
                                  "step insert failed");
        while (rows.size() - next >= perStatement)
            bindAndStep(full, perStatement);
    }
    if (next < rows.size()) {
        const auto remainder = static_cast<uint32_t>(rows.size() - next);
        KolvaSqliteStatement rest(m_db.get(), s_nodeUpsertSql(remainder), "prepare insert failed",
                                  "step insert failed");
        bindAndStep(rest, remainder);
    }
    if (ensureDocuments && !s_ensureDocumentRows(m_db.get(), rows))
        s_throwRuntimeError("ensure documents failed");
    transaction.commit();
}

bool KolvaVault::loadNodes(std::vector<NodeSlot>& slots, NodeIndexMap& map)
{
    slots.clear();
    map.clear();
    const int64_t count = s_countNodeRows(m_db.get());
    if (count < 1)
        return false;
    slots.reserve(static_cast<size_t>(count));
    map.reserve(static_cast<size_t>(count));

    // Kept aside by slot index until every identifier has its slot.
    std::vector<std::vector<GUID>> childIds;
    std::vector<GUID> linkIds;
    childIds.reserve(static_cast<size_t>(count));
    linkIds.reserve(static_cast<size_t>(count));

    KolvaSqliteStatement page(m_db.get(),
                              "select rowid, nodeId, familyRootNodeId, revisionRootNodeId, type, kind, isExpand, "
                              "displayName, linkTo, children from nodes where rowid > ? order by rowid limit ?;",
                              "prepare select nodes failed", "step select nodes failed");
    int64_t afterRowid = 0;
    for (;;) {
        page.rebind();
        page.bindInt64(1, afterRowid);
        page.bindInt64(2, kLoadPageRows);
        bool anyRow = false;
        while (page.stepRow()) {
            anyRow = true;
            NodeSlot slot;
            slot.m_alive = 1;
            KolvaOutlineNodeData& data = slot.m_data;
            const auto index = static_cast<uint32_t>(slots.size());
            data.m_nodeId = page.columnGuid(1, "bad nodeId");
            data.m_familyRootNodeId = page.isNull(2) ? GUID{} : page.columnGuid(2, "bad familyRootNodeId");
            data.m_revisionRootNodeId = page.isNull(3) ? GUID{} : page.columnGuid(3, "bad revisionRootNodeId");
            data.m_type = static_cast<uint32_t>(page.columnInt64(4));
            data.m_kind = static_cast<uint32_t>(page.columnInt64(5));
            data.m_isExpand = page.columnInt64(6) != 0 ? 1 : 0;
            data.m_name = page.columnText(7);
            data.m_parent = kNoIndex;
            data.m_linkTo = kNoIndex;
            data.m_index = index;

            GUID link;
            if (sqlite3_column_bytes(page.get(), 8) != 0)
                link = page.columnGuid(8, "bad nodeId");

            const int childBytes = sqlite3_column_bytes(page.get(), 9);
            const void* childData = sqlite3_column_blob(page.get(), 9);
            if (childBytes < 0 || childBytes % static_cast<int>(sizeof(GUID)) != 0 || (childBytes > 0 && !childData))
                s_throwRuntimeError("bad children");
            std::vector<GUID> children(static_cast<size_t>(childBytes) / sizeof(GUID));
            if (childBytes > 0)
                std::memcpy(children.data(), childData, static_cast<size_t>(childBytes));

            map.emplace(data.m_nodeId, index);
            slots.push_back(std::move(slot));
            childIds.push_back(std::move(children));
            linkIds.push_back(link);
            afterRowid = page.columnInt64(0);
        }
        if (!anyRow || slots.size() >= static_cast<size_t>(count))
            break;
    }
    page.finalize();
    if (slots.size() != static_cast<size_t>(count))
        s_throwRuntimeError("select count mismatch");

    for (uint32_t index = 0; index < slots.size(); ++index) {
        KolvaOutlineNodeData& data = slots[index].m_data;
        data.m_children.reserve(childIds[index].size());
        for (const GUID& childId : childIds[index]) {
            const auto found = map.find(childId);
            if (found == map.end())
                continue;
            data.m_children.push_back(found->second);
            slots[found->second].m_data.m_parent = index;
        }
        if (linkIds[index].isNull())
            continue;
        const auto target = map.find(linkIds[index]);
        if (target == map.end())
            continue;
        data.m_linkTo = target->second;
        slots[target->second].m_data.m_linkedFrom.push_back(index);
    }
    return true;
}
