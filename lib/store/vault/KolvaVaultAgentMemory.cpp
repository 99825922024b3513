// The vault's agent_personalization and agent_memory tables. Written directly, never through
// the journal: each write commits by itself unless a bulk's transaction is open.
#include "store/vault/KolvaVault.h"

#include "store/sqlite/KolvaSqliteStatement.h"

namespace {

// The select in s_fetchAgentMemories and fetchAgentMemory and the insert in storeAgentMemory all
// use this column order. storeAgentMemory binds its 21 placeholders by position in this order, so
// reordering or adding a column means renumbering those binds.
constexpr const char* kMemoryColumns =
    "memoryId, displayName, body, memoryType, category, scope, scopeNodeId, status, disabledReason, priority, "
    "confidence, source, sourceRef, createdByProvider, lastModifiedByProvider, targetProviders, pendingAction, "
    "supersedesMemoryId, expiresAt, createdAt, updatedAt";

} // namespace

// agent_personalization holds one row, always at key 1. When that row is absent, the
// default-constructed value is returned with exists left as the type sets it.
KolvaAgentPersonalization KolvaVault::fetchAgentPersonalization()
{
    KolvaAgentPersonalization personalization;
    KolvaSqliteStatement stmt(m_db, "select body, updatedAt from agent_personalization where key = 1;",
                              "prepare fetch agent personalization failed", "step fetch agent personalization failed");
    if (!stmt.stepRow())
        return personalization;
    personalization.exists = true;
    personalization.body = stmt.columnText(0);
    personalization.updatedAt = stmt.columnInt64(1);
    return personalization;
}

// Callers here cannot tell an empty stored body from a missing row.
std::string KolvaVault::fetchAgentPersonalizationBody()
{
    return fetchAgentPersonalization().body;
}

// This is an upsert on the fixed key 1. The first call inserts the row, and every later call
// overwrites both body and updatedAt.
void KolvaVault::storeAgentPersonalization(const std::string& body, int64_t updatedAt)
{
    KolvaSqliteStatement stmt(m_db,
                              "insert into agent_personalization (body, key, updatedAt) values (?, 1, ?) "
                              "on conflict(key) do update set body = excluded.body, updatedAt = excluded.updatedAt;",
                              "prepare store agent personalization failed", "step store agent personalization failed");
    stmt.bindText(1, body);
    stmt.bindInt64(2, updatedAt);
    stmt.stepDone();
}

namespace {

// Rows are ordered by priority rank: 'high' is 0, 'normal' is 1, and any other value (including
// NULL) is 2. Within a rank, the newest updatedAt comes first. Example: priorities low, high,
// normal come back as high, normal, low. For equal timestamps, rowid desc puts the later-inserted
// row first, so the order stays fixed.
std::vector<KolvaAgentMemory> s_fetchAgentMemories(const KolvaSqliteConnection& db)
{
    const std::string sql = std::string("select ") + kMemoryColumns +
                            " from agent_memory order by case priority when 'high' then 0 when 'normal' then 1 "
                            "else 2 end, updatedAt desc, rowid desc;";
    KolvaSqliteStatement stmt(db, sql, "prepare fetch agent memories failed", "step fetch agent memories failed");
    std::vector<KolvaAgentMemory> memories;
    while (stmt.stepRow())
        memories.push_back(s_readAgentMemoryRow(stmt));
    return memories;
}

} // namespace

// This reads through m_db, the same connection the writes use.
std::vector<KolvaAgentMemory> KolvaVault::fetchAgentMemories()
{
    return s_fetchAgentMemories(m_db);
}

// This takes the connection from _readDb() instead of m_db, which is what lets this method be
// const.
std::vector<KolvaAgentMemory> KolvaVault::fetchCommittedAgentMemories() const
{
    return s_fetchAgentMemories(_readDb());
}

// A missing row yields a default memory with only memoryId filled in. The returned memoryId
// therefore never shows whether the row existed.
KolvaAgentMemory KolvaVault::fetchAgentMemory(const GUID& memoryId)
{
    const std::string sql = std::string("select ") + kMemoryColumns + " from agent_memory where memoryId = ?;";
    KolvaSqliteStatement stmt(m_db, sql, "prepare fetch agent memory failed", "step fetch agent memory failed");
    stmt.bindGuid(1, memoryId);
    if (!stmt.stepRow()) {
        KolvaAgentMemory missing;
        missing.memoryId = memoryId;
        return missing;
    }
    return s_readAgentMemoryRow(stmt);
}

// This upserts on memoryId, and every other column is replaced, including createdAt. To keep the
// original creation time, the caller must pass it back in.
void KolvaVault::storeAgentMemory(const KolvaAgentMemory& memory)
{
    const std::string sql =
        std::string("insert into agent_memory (") + kMemoryColumns +
        ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(memoryId) do update set "
        "displayName = excluded.displayName, body = excluded.body, memoryType = excluded.memoryType, "
        "category = excluded.category, scope = excluded.scope, scopeNodeId = excluded.scopeNodeId, "
        "status = excluded.status, disabledReason = excluded.disabledReason, priority = excluded.priority, "
        "confidence = excluded.confidence, source = excluded.source, sourceRef = excluded.sourceRef, "
        "createdByProvider = excluded.createdByProvider, lastModifiedByProvider = excluded.lastModifiedByProvider, "
        "targetProviders = excluded.targetProviders, pendingAction = excluded.pendingAction, "
        "supersedesMemoryId = excluded.supersedesMemoryId, expiresAt = excluded.expiresAt, "
        "createdAt = excluded.createdAt, updatedAt = excluded.updatedAt;";
    KolvaSqliteStatement stmt(m_db, sql, "prepare store agent memory failed", "step store agent memory failed");
    stmt.bindGuid(1, memory.memoryId);
    stmt.bindText(2, memory.displayName);
    stmt.bindText(3, memory.body);
    stmt.bindText(4, memory.memoryType);
    stmt.bindText(5, memory.category);
    stmt.bindText(6, memory.scope);
    // Both optional GUIDs, scopeNodeId and supersedesMemoryId, go through bindGuidOrNull. memoryId
    // uses plain bindGuid.
    stmt.bindGuidOrNull(7, memory.scopeNodeId);
    stmt.bindText(8, memory.status);
    stmt.bindText(9, memory.disabledReason);
    stmt.bindText(10, memory.priority);
    stmt.bindText(11, memory.confidence);
    stmt.bindText(12, memory.source);
    stmt.bindText(13, memory.sourceRef);
    stmt.bindText(14, memory.createdByProvider);
    stmt.bindText(15, memory.lastModifiedByProvider);
    // The provider list is stored as one text column, serialized by s_targetProvidersToJson.
    stmt.bindText(16, s_targetProvidersToJson(memory.targetProviders));
    stmt.bindText(17, memory.pendingAction);
    stmt.bindGuidOrNull(18, memory.supersedesMemoryId);
    stmt.bindInt64(19, memory.expiresAt);
    stmt.bindInt64(20, memory.createdAt);
    // stepDone runs the write on its own. It commits alone unless a bulk transaction is open.
    stmt.bindInt64(21, memory.updatedAt);
    stmt.stepDone();
}
