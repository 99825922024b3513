// The vault database: open, connection settings, schema, migrations and transactions.
#include "store/vault/KolvaVault.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaDebugOutput.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <cassert>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// SQLite's name for a private in-memory database. createSchema compares the path with it to skip
// the file open and the read connection.
constexpr const char* kMemoryPath = ":memory:";

// A new file takes UTF-16 (little-endian) text; an existing file keeps its encoding, so this
// pragma only decides the encoding of a database that is being created.
constexpr const char* kConnectionScript =
    "pragma encoding = 'UTF-16le';\n"
    "pragma journal_mode = wal;\n"
    "pragma synchronous = normal;\n"
    "pragma foreign_keys = on;\n";

// "if not exists" leaves an existing table as it is, so a column added here reaches older files
// only through a migration below. The three full-text triggers are dropped and created again on
// each run, so each open installs the current trigger bodies. The insert and delete triggers both
// skip empty bodies, so the external-content index never receives a 'delete' for a row it never
// indexed.
constexpr const char* kSchemaScript = R"sql(
create table if not exists nodes (
    nodeId blob primary key,
    familyRootNodeId blob check (familyRootNodeId is null or length(familyRootNodeId) = 16),
    revisionRootNodeId blob check (revisionRootNodeId is null or length(revisionRootNodeId) = 16),
    type integer not null,
    kind integer not null,
    isExpand integer not null default 0,
    displayName text not null,
    linkTo blob not null default x'',
    children blob not null
);
create table if not exists settings (
    key text primary key,
    value text not null
);
create table if not exists owner (
    key integer primary key,
    author text,
    sceneChangeMarker text,
    softSceneChangeLines integer
);
create table if not exists works (
    workNodeId blob primary key references nodes(nodeId) on delete cascade,
    allowAi integer not null default 0,
    goalChars integer not null default 0,
    targetDeadlineAt integer not null default 0,
    author text not null default '',
    sceneChangeMarker text not null default '＊＊＊＊',
    softSceneChangeLines integer not null default 2,
    manuscriptState text not null default 'draft'
);
create table if not exists manuscript_review_statuses (
    manuscriptNodeId blob primary key references nodes(nodeId) on delete cascade,
    status text not null check (status in ('ready', 'reviewed')),
    reviewedAt integer,
    check ((status = 'ready' and reviewedAt is null) or (status = 'reviewed' and reviewedAt is not null and reviewedAt > 0))
);
create table if not exists agent_memo_attributes (
    nodeId blob primary key references nodes(nodeId) on delete cascade,
    status text not null check (status in ('done', 'rejected', 'corrected', 'hiddenFromAi')),
    updatedAt integer not null check (updatedAt > 0)
);
create table if not exists node_ai_work_statuses (
    nodeId blob primary key references nodes(nodeId) on delete cascade,
    status text not null check (status in ('started', 'analyzed')),
    updatedAt integer not null check (updatedAt > 0)
);
create table if not exists agent_personalization (
    key integer primary key check (key = 1),
    body text not null check (length(body) <= 4000),
    updatedAt integer not null default 0 check (updatedAt >= 0)
);
create table if not exists agent_memory (
    memoryId blob primary key check (length(memoryId) = 16),
    displayName text not null check (length(displayName) <= 80),
    body text not null check (length(body) <= 1200),
    memoryType text not null check (memoryType in ('preference', 'instruction', 'fact', 'caution', 'temporary_policy')),
    category text not null default '',
    scope text not null check (scope in ('vault', 'work', 'revision', 'node')),
    scopeNodeId blob check (scopeNodeId is null or length(scopeNodeId) = 16),
    status text not null check (status in ('active', 'disabled', 'pending_approval', 'archived')),
    disabledReason text not null default '',
    priority text not null check (priority in ('high', 'normal', 'low')),
    confidence text not null check (confidence in ('user_stated', 'ai_inferred')),
    source text not null check (source in ('user_explicit', 'ai_proposed', 'imported')),
    sourceRef text not null default '',
    createdByProvider text not null default 'user',
    lastModifiedByProvider text not null default 'user',
    targetProviders text not null default '["all"]',
    pendingAction text not null check (pendingAction in ('none', 'remember', 'update', 'forgetForProvider', 'forgetGlobally')),
    supersedesMemoryId blob check (supersedesMemoryId is null or length(supersedesMemoryId) = 16),
    expiresAt integer not null default 0,
    createdAt integer not null check (createdAt > 0),
    updatedAt integer not null check (updatedAt > 0),
    check ((status = 'pending_approval' and pendingAction <> 'none') or (status <> 'pending_approval' and pendingAction = 'none'))
);
create table if not exists posting_sites (
    postingSiteNodeId blob primary key references nodes(nodeId) on delete cascade,
    myPageUrl text not null default ''
);
create table if not exists posting_site_publications (
    postingSiteNodeId blob not null references nodes(nodeId) on delete cascade,
    publishedRevisionNodeId blob not null references nodes(nodeId) on delete cascade,
    publicationNodeId blob unique references nodes(nodeId) on delete cascade check (publicationNodeId is null or length(publicationNodeId) = 16),
    synopsis text not null default '',
    tags text not null default '[]',
    publicationState text not null default 'scheduled' check (publicationState in ('serializing', 'scheduled', 'completed', 'unfinished')),
    firstPublishedAt integer not null default 0,
    managementUrl text not null default '',
    readerUrl text not null default '',
    primary key (postingSiteNodeId, publishedRevisionNodeId)
);
create table if not exists kobos (
    koboNodeId blob primary key references nodes(nodeId) on delete cascade,
    entryRoute text not null default 'unpublished' check (entryRoute in ('postingSite', 'unpublished')),
    postingSiteNodeId blob references nodes(nodeId) on delete set null check (postingSiteNodeId is null or length(postingSiteNodeId) = 16),
    entryStartAt integer not null default 0,
    entryEndAt integer not null default 0,
    koboUrl text not null default '',
    announcementUrl text not null default '',
    requirementMinCharCount integer,
    requirementMaxCharCount integer,
    requirementText text,
    check (requirementMinCharCount is null or requirementMinCharCount >= 0),
    check (requirementMaxCharCount is null or requirementMaxCharCount >= 0),
    check (requirementMinCharCount is null or requirementMaxCharCount is null or requirementMinCharCount <= requirementMaxCharCount),
    check ((entryRoute = 'postingSite' and postingSiteNodeId is not null) or (entryRoute = 'unpublished' and postingSiteNodeId is null))
);
create table if not exists kobo_entries (
    koboNodeId blob not null references nodes(nodeId) on delete cascade,
    entryNodeId blob unique references nodes(nodeId) on delete cascade check (entryNodeId is null or length(entryNodeId) = 16),
    revisionNodeId blob not null references nodes(nodeId) on delete cascade,
    postingSiteNodeId blob references nodes(nodeId) on delete set null check (postingSiteNodeId is null or length(postingSiteNodeId) = 16),
    publishedRevisionNodeId blob not null references nodes(nodeId) on delete cascade,
    entryStatus text not null default 'notApplied' check (entryStatus in ('notApplied', 'considering', 'applied', 'announced', 'awarded')),
    primary key (koboNodeId, revisionNodeId)
);
create table if not exists kobo_events (
    koboNodeId blob not null references nodes(nodeId) on delete cascade,
    eventId blob not null,
    eventName text not null default '',
    timingText text not null default '',
    rangeStartAt integer not null default 0,
    rangeEndAt integer not null default 0,
    primary key (koboNodeId, eventId)
);
create table if not exists documents (
    nodeId blob primary key,
    writeBeginAt integer,
    writeEndAt integer,
    createdAt integer,
    updatedAt integer,
    charCount integer not null default 0,
    body text not null default ''
);
create table if not exists manuscript_writing_metrics (
    nodeId blob primary key,
    totalCharCount integer not null,
    dialogueCharCount integer not null,
    sceneCount integer not null,
    hardSceneChangeCount integer not null,
    softSceneChangeCount integer not null,
    parserVersion integer not null,
    sceneChangeMarker text not null,
    softSceneChangeLines integer not null
);
create virtual table if not exists document_body_fts using fts5(
    body,
    content = 'documents',
    content_rowid = 'rowid',
    tokenize = 'trigram'
);
-- 暫定テーブル
create table if not exists media (
    mediaId blob primary key,
    mimeType text not null default 'application/octet-stream',
    bytes blob not null
);
create table if not exists document_media_refs (
    nodeId blob not null,
    mediaId blob not null,
    primary key (nodeId, mediaId)
);
create index if not exists idx_document_media_refs_media_id on document_media_refs(mediaId);
drop trigger if exists documents_ai_document_body_fts;
drop trigger if exists documents_ad_document_body_fts;
drop trigger if exists documents_au_body_document_body_fts;
create trigger if not exists documents_ai_document_body_fts after insert on documents
when length(new.body) > 0
begin
    insert into document_body_fts(rowid, body) values (new.rowid, new.body);
end;
create trigger if not exists documents_ad_document_body_fts after delete on documents
when length(old.body) > 0
begin
    insert into document_body_fts(document_body_fts, rowid, body) values ('delete', old.rowid, old.body);
end;
create trigger if not exists documents_au_body_document_body_fts after update of body on documents
when old.body is not new.body
begin
    insert into document_body_fts(document_body_fts, rowid, body) select 'delete', old.rowid, old.body where length(old.body) > 0;
    insert into document_body_fts(rowid, body) select new.rowid, new.body where length(new.body) > 0;
end;
)sql";

// The new column holds NULL in every existing row.
constexpr const char* kAddFamilyRootColumn =
    "alter table nodes add column familyRootNodeId blob check (familyRootNodeId is null or length(familyRootNodeId) = 16) default null;";

// Without a revision column the stored family roots were made by an older rule: clearing them
// makes the outline's restore recompute both.
constexpr const char* kAddRevisionRootColumn =
    "alter table nodes add column revisionRootNodeId blob check (revisionRootNodeId is null or length(revisionRootNodeId) = 16) default null;\n"
    "update nodes set familyRootNodeId = null;";

// Runs after the node-column migrations: five of these name the two family columns.
constexpr const char* kIndexScript = R"sql(
create index if not exists idx_nodes_familyRootNodeId on nodes(familyRootNodeId);
create index if not exists idx_nodes_familyRootNodeId_revisionRootNodeId on nodes(familyRootNodeId, revisionRootNodeId);
create index if not exists idx_nodes_familyRootNodeId_kind on nodes(familyRootNodeId, kind);
create index if not exists idx_nodes_familyRootNodeId_revisionRootNodeId_kind on nodes(familyRootNodeId, revisionRootNodeId, kind);
create index if not exists idx_nodes_kind_familyRootNodeId_revisionRootNodeId on nodes(kind, familyRootNodeId, revisionRootNodeId);
create index if not exists idx_documents_charCount on documents(charCount);
create index if not exists idx_agent_memory_status_priority_updatedAt on agent_memory(status, priority, updatedAt);
create index if not exists idx_agent_memory_supersedesMemoryId on agent_memory(supersedesMemoryId) where supersedesMemoryId is not null;
create index if not exists idx_posting_site_publications_publishedRevisionNodeId on posting_site_publications(publishedRevisionNodeId);
create unique index if not exists idx_posting_site_publications_publicationNodeId on posting_site_publications(publicationNodeId) where publicationNodeId is not null;
create index if not exists idx_kobo_entries_posting_publication on kobo_entries(postingSiteNodeId, publishedRevisionNodeId);
create unique index if not exists idx_kobo_entries_entryNodeId on kobo_entries(entryNodeId) where entryNodeId is not null;
create index if not exists idx_kobo_entries_revisionNodeId on kobo_entries(revisionNodeId);
)sql";

// SQLite adds a NOT NULL column only with a non-null default, so existing works rows get 0.
constexpr const char* kAddTargetDeadlineColumn =
    "alter table works add column targetDeadlineAt integer not null default 0;";

// COMMIT, and on its failure ROLLBACK and "commit failed" with the cause of the commit's own
// result (read before the rollback replaces the connection's last error).
void s_commitOrRollBack(sqlite3* db)
{
    // On success the transaction is over and nothing else is needed.
    const int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return;
    const std::string failure = s_sqliteFailureText("commit failed", db, rc);
    s_debugOutput(std::string("SQLite: commit failed: ") + sqlite3_errmsg(db));
    // A COMMIT that fails can leave the transaction open. This ROLLBACK ends it before the error
    // is thrown, and its own result is not checked.
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    s_throwRuntimeError(failure);
}

// Runs one script; a failure carries SQLite's own message.
void s_runScript(sqlite3* db, const char* sql)
{
    s_execSql(db, sql, nullptr);
}

// ---- the schema a file must fit ----

// Names compare as SQLite compares them: ASCII letters in either case.
std::string s_foldedName(std::string_view name)
{
    // Only ASCII letters change, so "Nodes" and "NODES" both fold to "nodes". Bytes outside ASCII,
    // such as UTF-8 text, stay as they are.
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool s_isVirtualTableSql(std::string_view sql)
{
    // "create virtual table" is exactly 20 characters, so the prefix is folded and compared whole.
    // An index, an ordinary table or a NULL sql, which s_columnText reads as "", gives false.
    return s_foldedName(sql.substr(0, 20)).starts_with("create virtual table");
}

// One table or index of the program's schema as a file must hold it, when it holds it at all.
struct SchemaObject {
    std::string name; // as the program spells it
    std::string type; // "table" or "index"
    bool isVirtual = false;
    // Empty for indexes and virtual tables, which judgeSchema compares by type only.
    std::vector<std::string> columns; // of an ordinary table, in order
};

// The columns the open's migrations add to a file that lacks them.
bool s_isMigratedColumn(std::string_view table, std::string_view column)
{
    // These columns may be missing from a file that still fits, because createSchema adds them
    // after judgeSchema has accepted the file.
    return (table == "nodes" && (column == "familyRootNodeId" || column == "revisionRootNodeId")) ||
           (table == "works" && column == "targetDeadlineAt");
}

// Steps sql with its first parameter bound to text (when given) and hands each row's columns
// to row; SQLite's result code at the end.
template <typename Row>
int s_eachRow(sqlite3* db, const char* sql, const std::string* text, Row row)
{
    // If prepare fails, stmt stays null, and finalizing a null statement does nothing.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK && text)
        rc = sqlite3_bind_text(stmt, 1, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return rc;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        row(stmt);
    sqlite3_finalize(stmt);
    // SQLITE_DONE becomes SQLITE_OK, so callers test one code. Any other code stops the loop, for
    // example SQLITE_BUSY part way through.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string s_columnText(sqlite3_stmt* stmt, int column)
{
    // A NULL column reads as "".
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

int s_tableColumns(sqlite3* db, const std::string& table, std::vector<std::string>& columns)
{
    columns.clear();
    return s_eachRow(db, "select name from pragma_table_info(?);", &table,
                     [&](sqlite3_stmt* stmt) { columns.push_back(s_columnText(stmt, 0)); });
}

// The program's own schema as a fresh file gets it, made once in memory from the scripts the
// open runs (the full-text module's own shadow tables included).
const std::vector<SchemaObject>& s_programSchema()
{
    // Built on the first call and shared after that. If the build throws, the static stays
    // uninitialized and the next call tries again.
    static const std::vector<SchemaObject> schema = [] {
        KolvaSqliteConnection db;
        if (const int openRc = s_openSqliteMemory(KolvaSchemaTrust::Trusted, db); openRc != SQLITE_OK)
            s_throwSqliteFailure("schema reference open failed", openRc, s_lastOpenSystemError());
        s_runScript(db.get(), kSchemaScript);
        s_runScript(db.get(), kIndexScript);
        std::vector<SchemaObject> objects;
        // Names starting "sqlite_" are SQLite's own objects, such as automatic indexes, and are
        // left out. The full-text module's shadow tables count as ordinary tables. Ordering by
        // rowid keeps creation order.
        const int rc = s_eachRow(db.get(),
                                 "select type, name, sql from sqlite_schema where type in ('table', 'index') "
                                 "and substr(name, 1, 7) <> 'sqlite_' order by rowid;",
                                 nullptr, [&](sqlite3_stmt* stmt) {
                                     objects.push_back({s_columnText(stmt, 1), s_columnText(stmt, 0),
                                                        s_isVirtualTableSql(s_columnText(stmt, 2)), {}});
                                 });
        if (rc != SQLITE_OK)
            s_throwSqliteFailure(sqlite3_errmsg(db.get()), db.get(), rc);
        for (SchemaObject& object : objects) {
            // Only ordinary tables get a column list. The virtual table's columns are fixed by its
            // module.
            if (object.type != "table" || object.isVirtual)
                continue;
            if (const int columnsRc = s_tableColumns(db.get(), object.name, object.columns); columnsRc != SQLITE_OK)
                s_throwSqliteFailure(sqlite3_errmsg(db.get()), db.get(), columnsRc);
        }
        return objects;
    }();
    return schema;
}

} // namespace

// --- Transaction ---

KolvaVault::Transaction::Transaction(KolvaVault& vault)
{
    // Only the outermost scope begins SQL. Nested scopes just raise the depth. BEGIN IMMEDIATE
    // takes the write lock at once, so a later write in the scope does not fail to upgrade its
    // lock.
    if (vault.m_transactionDepth == 0) {
        // After the open's transaction was rolled back, no new transaction starts until commitOpen
        // has reported the loss and cleared it.
        if (vault.m_openTransaction == OpenTransaction::Lost)
            s_throwRuntimeError("transaction is not active");
        if (!vault.m_db)
            s_throwRuntimeError("transaction failed");
        if (const int rc = sqlite3_exec(vault.m_db.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr); rc != SQLITE_OK)
            s_throwSqliteFailure("transaction failed", vault.m_db.get(), rc);
    }
    // The depth is raised only after BEGIN succeeded. A throw above leaves the depth and this
    // scope inactive, so the destructor does nothing.
    ++vault.m_transactionDepth;
    m_vault = &vault;
    m_active = true;
}

KolvaVault::Transaction::~Transaction()
{
    // Skips a scope that committed, and also a scope whose transaction was already rolled back by
    // an inner scope, which set the depth to 0.
    if (!m_active || !m_vault || m_vault->m_transactionDepth == 0)
        return;
    // Ending uncommitted rolls back the whole transaction, the enclosing scopes' work included.
    sqlite3_exec(m_vault->m_db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    // With depth 0, an enclosing scope's commit throws "transaction is not active" and its
    // destructor returns early. For example, at depth 2 an inner scope that leaves uncommitted
    // ends both scopes.
    m_vault->m_transactionDepth = 0;
    // The open's own transaction (depth 1) is gone. commitOpen then throws rather than committing
    // nothing.
    if (m_vault->m_openTransaction == OpenTransaction::Pending)
        m_vault->m_openTransaction = OpenTransaction::Lost;
}

bool KolvaVault::inTransaction() const
{
    // Reads the connection's own state rather than the depth. It is true for any open SQL
    // transaction, including the open's pending one.
    return m_db && sqlite3_get_autocommit(m_db.get()) == 0;
}

void KolvaVault::Transaction::commit()
{
    if (!m_active || !m_vault)
        return;
    if (m_vault->m_transactionDepth == 0)
        s_throwRuntimeError("transaction is not active");
    // From depth 2, an inner commit only lowers the depth to 1 and sends no SQL. The outer commit
    // lowers it to 0 and runs COMMIT.
    --m_vault->m_transactionDepth;
    // Cleared before COMMIT, so a failed commit, which s_commitOrRollBack has already rolled back,
    // is not rolled back again by the destructor.
    m_active = false;
    if (m_vault->m_transactionDepth != 0)
        return;
    s_commitOrRollBack(m_vault->m_db.get());
}

// --- KolvaVault ---

KolvaVault::KolvaVault(std::filesystem::path path)
    : m_path(std::move(path))
{
}

KolvaVault::~KolvaVault()
{
    // The reader goes first so that the writer's close, as the last connection, checkpoints
    // and removes the -wal and -shm files.
    m_readDb.reset();
    // Rolls back a transaction still open at destruction, such as an open's pending one that
    // commitOpen never ended.
    if (m_db && m_transactionDepth != 0) {
        sqlite3_exec(m_db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        m_transactionDepth = 0;
    }
    m_db.reset();
}

std::unique_ptr<KolvaVault> KolvaVault::open(const std::filesystem::path& path, SchemaCommit commit)
{
    auto vault = std::make_unique<KolvaVault>(path);
    vault->createSchema(commit);
    return vault;
}

void KolvaVault::createSchema(SchemaCommit commit)
{
    // Reopening drops both old connections first, reader before writer as in the destructor, and
    // forgets any depth or pending open.
    m_readDb.reset();
    m_db.reset();
    m_transactionDepth = 0;
    m_openTransaction = OpenTransaction::None;
    // The vault's own triggers write the full-text table, which SQLite allows only on a
    // connection that trusts the stored schema; the read connection trusts nothing.
    const bool inMemory = m_path.native() == kMemoryPath;
    KolvaSqliteConnection db;
    const int rc = inMemory ? s_openSqliteMemory(KolvaSchemaTrust::Trusted, db)
                            : s_openSqliteReadWrite(m_path, KolvaSchemaTrust::Trusted, db);
    // Checked after the open attempt, so an empty path reports this text whatever the open
    // returned.
    if (m_path.empty())
        s_throwRuntimeError("invalid DB path!!");
    if (rc != SQLITE_OK)
        s_throwSqliteFailure("invalid DB path!!", rc, s_lastOpenSystemError());
    m_db = std::move(db);
    sqlite3* h = m_db.get();

    // Before anything is written: a file this program cannot read is refused as it lies (a
    // later version's would otherwise be changed by the steps below and an older program's
    // writes).
    SchemaFit fit;
    // A misfit comes back in fit with SQLITE_OK. Only a failure to read the schema becomes a
    // SQLite error here.
    if (const int judged = judgeSchema(h, fit); judged != SQLITE_OK)
        s_throwSqliteFailure(sqlite3_errmsg(h), h, judged);
    if (fit.kind == SchemaFit::Kind::Newer)
        s_throwRuntimeError(kVaultSchemaNewerText);
    if (fit.kind == SchemaFit::Kind::Foreign)
        s_throwRuntimeError(std::string(kVaultSchemaForeignText) + "（" + fit.detail + "）。");

    // Runs before any BEGIN, because SQLite cannot switch the journal mode to WAL inside a
    // transaction.
    s_runScript(h, kConnectionScript);
    // With WithFirstCommit, the schema script and the migrations run inside one transaction that
    // is still open when this returns, at depth 1 and Pending. Scopes opened meanwhile nest inside
    // it, and only commitOpen ends it.
    if (commit == SchemaCommit::WithFirstCommit) {
        s_runScript(h, "BEGIN IMMEDIATE;");
        m_transactionDepth = 1;
        m_openTransaction = OpenTransaction::Pending;
    }
    s_runScript(h, kSchemaScript);
    // Each column is tested on its own, because a file may lack one or both. On a file that lacks
    // both, the revision migration clears the family roots again, which is harmless because they
    // were all just added as NULL.
    if (!hasColumn(h, "nodes", "familyRootNodeId"))
        s_runScript(h, kAddFamilyRootColumn);
    if (!hasColumn(h, "nodes", "revisionRootNodeId"))
        s_runScript(h, kAddRevisionRootColumn);
    // Runs only after both node columns exist, since five of its indexes name them.
    s_runScript(h, kIndexScript);
    if (!hasColumn(h, "works", "targetDeadlineAt"))
        s_runScript(h, kAddTargetDeadlineColumn);
    {
        // Fixed once the file has tables, which it has now.
        KolvaSqliteStatement encoding(m_db, "pragma encoding;", "prepare encoding failed", "step encoding failed");
        // Any answer other than "UTF-16le", such as an existing UTF-8 file, reads as false, and
        // text is then read with columnText.
        m_storedTextUtf16Le = encoding.stepRow() && encoding.columnText(0) == "UTF-16le";
    }

    // A private in-memory database has no second connection: its reads share the writer.
    if (inMemory)
        return;
    // A read-only open of the same file. While the open's transaction is pending, this reader sees
    // the file as it was before that transaction.
    KolvaSqliteConnection reader;
    if (const int readerRc = s_openSqliteReadOnly(m_path, reader); readerRc != SQLITE_OK)
        s_throwSqliteFailure("invalid DB path!!", readerRc, s_lastOpenSystemError());
    m_readDb = std::move(reader);
}

void KolvaVault::commitOpen()
{
    // The state is cleared before the check, so a lost transaction is reported once and the vault
    // can start transactions again afterwards.
    const OpenTransaction state = m_openTransaction;
    m_openTransaction = OpenTransaction::None;
    if (state == OpenTransaction::Lost)
        s_throwRuntimeError("transaction is not active");
    assert(state == OpenTransaction::Pending && "commitOpen ends the transaction of an open that left one");
    assert(m_transactionDepth == 1 && "no scope of the open is still running");
    // Reset before COMMIT, so a failed commit, already rolled back by s_commitOrRollBack, leaves
    // the vault at depth 0.
    m_transactionDepth = 0;
    s_commitOrRollBack(m_db.get());
}

int KolvaVault::judgeSchema(sqlite3* db, SchemaFit& fit)
{
    // fit keeps its default unless the file turns out Newer or Foreign. Each such case returns
    // SQLITE_OK together with a detail text.
    fit = {};
    int64_t version = 0;
    int rc = s_eachRow(db, "pragma user_version;", nullptr,
                       [&](sqlite3_stmt* stmt) { version = sqlite3_column_int64(stmt, 0); });
    if (rc != SQLITE_OK)
        return rc;
    // A file stamped with a higher schema version is refused before its objects are looked at.
    if (version > kSchemaVersion) {
        fit = {SchemaFit::Kind::Newer, "スキーマのバージョン " + std::to_string(version)};
        return SQLITE_OK;
    }
    struct FileObject {
        std::string type;
        std::string name;
        bool isVirtual = false;
    };
    // Keyed by the folded name, because SQLite names ignore ASCII case. The spelled name is kept
    // to query the file's own table.
    std::map<std::string, FileObject> inFile;
    rc = s_eachRow(db, "select type, name, sql from sqlite_schema;", nullptr, [&](sqlite3_stmt* stmt) {
        const std::string name = s_columnText(stmt, 1);
        inFile.emplace(s_foldedName(name), FileObject{s_columnText(stmt, 0), name, s_isVirtualTableSql(s_columnText(stmt, 2))});
    });
    if (rc != SQLITE_OK)
        return rc;
    const auto foreign = [&](std::string detail) {
        fit = {SchemaFit::Kind::Foreign, std::move(detail)};
        return SQLITE_OK;
    };
    for (const SchemaObject& wanted : s_programSchema()) {
        const auto found = inFile.find(s_foldedName(wanted.name));
        // An object the file lacks is not a misfit; the schema script creates it afterwards.
        if (found == inFile.end())
            continue;
        const FileObject& object = found->second;
        // A file object of another type under a wanted name is foreign. For example, an index
        // named "works" gives the table message, and a table with an index's name gives the index
        // message.
        if (object.type != wanted.type) {
            return foreign(wanted.type == "table" ? "「" + wanted.name + "」が表ではありません"
                                                  : "索引の名前「" + wanted.name + "」が別のものに使われています");
        }
        // Indexes are matched by name and type only.
        if (wanted.type != "table")
            continue;
        if (object.isVirtual != wanted.isVirtual)
            return foreign("表「" + wanted.name + "」の種類が違います");
        if (wanted.isVirtual)
            continue;
        // Extra columns in the file are allowed. Only a wanted column that is missing, and not
        // added by a migration, makes the file foreign.
        std::vector<std::string> columns;
        if ((rc = s_tableColumns(db, object.name, columns)) != SQLITE_OK)
            return rc;
        std::set<std::string> have;
        for (const std::string& column : columns)
            have.insert(s_foldedName(column));
        for (const std::string& column : wanted.columns) {
            // For example, a nodes table without revisionRootNodeId passes, while a works table
            // without author is foreign.
            if (!have.contains(s_foldedName(column)) && !s_isMigratedColumn(wanted.name, column))
                return foreign("表「" + wanted.name + "」に列「" + column + "」がありません");
        }
    }
    return SQLITE_OK;
}

bool KolvaVault::hasColumn(sqlite3* db, const char* table, const char* column)
{
    // The table-valued form binds the table name instead of writing it into the statement.
    KolvaSqliteStatement stmt(db, "select name from pragma_table_info(?);", "prepare table_info failed",
                              "step table_info failed");
    stmt.bindText(1, table);
    const std::string_view wanted(column);
    // Returns at the first matching row. A missing table yields no rows, so the answer is false.
    // The comparison is exact, so it is case-sensitive.
    while (stmt.stepRow()) {
        if (stmt.columnText(0) == wanted)
            return true;
    }
    return false;
}
