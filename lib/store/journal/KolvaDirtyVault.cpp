// The journal database: schema, open, transactions and removal.
#include "store/journal/KolvaDirtyVault.h"

#include "core/KolvaErrors.h"
#include "store/sqlite/KolvaSqliteFailure.h"
#include "store/sqlite/KolvaSqliteStatement.h"

#include <string>
#include <string_view>

namespace {

// open compares the path against this name to choose an in-memory journal, and deleteFiles leaves
// it alone.
constexpr const char* kMemoryPath = ":memory:";

// open runs these statements in order right after it has removed the journal's files, so every
// table starts empty. Each delete… table holds only the key of a removal and mirrors the primary
// key of its record table.
constexpr const char* kSchema[] = {
    "create table if not exists documents (nodeId blob primary key, kind integer not null, body blob, "
    "charCount integer not null default 0, writeBeginAt integer, writeEndAt integer, createdAt integer, "
    "updatedAt integer);",
    "create table if not exists media (mediaId blob primary key, mimeType text not null, bytes blob not null);",
    "create table if not exists deleteNodes (nodeId blob primary key);",
    "create table if not exists writingMetrics (nodeId blob primary key, kind integer not null, "
    "totalCharCount integer not null default 0, dialogueCharCount integer not null default 0, "
    "sceneCount integer not null default 0, hardSceneChangeCount integer not null default 0, "
    "softSceneChangeCount integer not null default 0, parserVersion integer not null default 1, "
    "sceneChangeMarker text not null default '＊＊＊＊', softSceneChangeLines integer not null default 2);",
    "create table if not exists works (workNodeId blob primary key, allowAi integer not null default 0, "
    "goalChars integer not null default 0, targetDeadlineAt integer not null default 0, "
    "author text not null default '', sceneChangeMarker text not null default '＊＊＊＊', "
    "softSceneChangeLines integer not null default 2, manuscriptState text not null default 'draft');",
    "create table if not exists manuscriptReviewStatuses (manuscriptNodeId blob primary key, "
    "status text not null check (status in ('ready', 'reviewed')), reviewedAt integer, "
    "check ((status = 'ready' and reviewedAt is null) or (status = 'reviewed' and reviewedAt is not null and reviewedAt > 0)));",
    "create table if not exists deleteManuscriptReviewStatuses (manuscriptNodeId blob primary key);",
    "create table if not exists agentMemoAttributes (nodeId blob primary key, "
    "status text not null check (status in ('done', 'rejected', 'corrected', 'hiddenFromAi')), "
    "updatedAt integer not null check (updatedAt > 0));",
    "create table if not exists deleteAgentMemoAttributes (nodeId blob primary key);",
    "create table if not exists nodeAiWorkStatuses (nodeId blob primary key, "
    "status text not null check (status in ('started', 'analyzed')), updatedAt integer not null check (updatedAt > 0));",
    "create table if not exists deleteNodeAiWorkStatuses (nodeId blob primary key);",
    "create table if not exists postingSites (postingSiteNodeId blob primary key, myPageUrl text not null default '');",
    "create table if not exists postingSitePublications (postingSiteNodeId blob not null, "
    "publishedRevisionNodeId blob not null, publicationNodeId blob, synopsis text not null default '', "
    "tags text not null default '[]', publicationState text not null default 'scheduled' "
    "check (publicationState in ('serializing', 'scheduled', 'completed', 'unfinished')), "
    "firstPublishedAt integer not null default 0, managementUrl text not null default '', "
    "readerUrl text not null default '', primary key (postingSiteNodeId, publishedRevisionNodeId));",
    "create table if not exists deletePostingSitePublications (postingSiteNodeId blob not null, "
    "publishedRevisionNodeId blob not null, primary key (postingSiteNodeId, publishedRevisionNodeId));",
    "create table if not exists kobos (koboNodeId blob primary key, entryRoute text not null default 'unpublished', "
    "postingSiteNodeId blob, entryStartAt integer not null default 0, entryEndAt integer not null default 0, "
    "koboUrl text not null default '', announcementUrl text not null default '', requirementMinCharCount integer, "
    "requirementMaxCharCount integer, requirementText text);",
    "create table if not exists koboEntries (koboNodeId blob not null, entryNodeId blob not null, "
    "revisionNodeId blob not null, postingSiteNodeId blob, publishedRevisionNodeId blob not null, "
    "entryStatus text not null default 'notApplied' "
    "check (entryStatus in ('notApplied', 'considering', 'applied', 'announced', 'awarded')), "
    "primary key (koboNodeId, publishedRevisionNodeId));",
    "create table if not exists deleteKoboEntries (koboNodeId blob not null, publishedRevisionNodeId blob not null, "
    "primary key (koboNodeId, publishedRevisionNodeId));",
    "create table if not exists koboEvents (koboNodeId blob not null, eventId blob not null, "
    "eventName text not null default '', timingText text not null default '', "
    "rangeStartAt integer not null default 0, rangeEndAt integer not null default 0, primary key (koboNodeId, eventId));",
    "create table if not exists deleteKoboEvents (koboNodeId blob not null, eventId blob not null, "
    "primary key (koboNodeId, eventId));",
    "create table if not exists nodeFamilyRoots (nodeId blob primary key, "
    "familyRootNodeId blob not null check (length(familyRootNodeId) = 16), "
    "revisionRootNodeId blob check (revisionRootNodeId is null or length(revisionRootNodeId) = 16));",
};

// The emptying order of clearAll; also the only names countRows accepts.
constexpr const char* kTables[] = {
    "documents", "media", "writingMetrics", "works", "manuscriptReviewStatuses",
    "deleteManuscriptReviewStatuses", "agentMemoAttributes", "deleteAgentMemoAttributes", "nodeAiWorkStatuses",
    "deleteNodeAiWorkStatuses", "postingSites", "postingSitePublications", "deletePostingSitePublications",
    "kobos", "koboEntries", "deleteKoboEntries", "koboEvents", "deleteKoboEvents", "nodeFamilyRoots",
    "deleteNodes",
};

// Names are compared by content, not by pointer, and null gives false. This is the check that
// decides which names countRows may splice into its SQL text.
bool s_isJournalTable(const char* table)
{
    if (!table)
        return false;
    for (const char* name : kTables) {
        if (std::string_view(name) == table)
            return true;
    }
    return false;
}

} // namespace

// --- Transaction ---

KolvaDirtyVault::Transaction::Transaction(KolvaDirtyVault& vault)
{
    // Only the step from depth 0 to 1 sends BEGIN IMMEDIATE, which takes SQLite's write lock at
    // once; nested scopes only count. If the BEGIN throws, neither the depth nor m_active changes.
    if (vault.m_transactionDepth == 0)
        vault.exec("begin immediate;");
    ++vault.m_transactionDepth;
    m_vault = &vault;
    m_active = true;
}

KolvaDirtyVault::Transaction::~Transaction()
{
    // An uncommitted scope at any depth rolls back the whole transaction and sets the depth to 0.
    // Example: the outer scope makes the depth 1 and an inner scope makes it 2. The inner scope is
    // destroyed uncommitted, so SQLite rolls back and the depth becomes 0. The outer commit then
    // throws "dirty transaction is not active", and the outer destructor sees depth 0 and does
    // nothing.
    if (!m_active || !m_vault || m_vault->m_transactionDepth == 0)
        return;
    sqlite3_exec(m_vault->m_db.get(), "rollback;", nullptr, nullptr, nullptr);
    m_vault->m_transactionDepth = 0;
}

bool KolvaDirtyVault::inTransaction() const
{
    // The answer comes from SQLite's autocommit flag, not from m_transactionDepth, so it tells
    // whether the connection really has a transaction open. Without a connection it is false.
    return m_db && sqlite3_get_autocommit(m_db.get()) == 0;
}

void KolvaDirtyVault::Transaction::commit()
{
    // A second commit on the same scope does nothing.
    if (!m_active || !m_vault)
        return;
    if (m_vault->m_transactionDepth == 0)
        s_throwRuntimeError("dirty transaction is not active");
    --m_vault->m_transactionDepth;
    m_active = false;
    // An inner commit only lowers the count, for example from 2 to 1. Only the step to 0 sends
    // COMMIT.
    if (m_vault->m_transactionDepth != 0)
        return;
    sqlite3* db = m_vault->m_db.get();
    // After a failed COMMIT the transaction can still be open, so a rollback returns the
    // connection to autocommit. The depth is already 0 and m_active is false, so the destructor
    // does not roll back a second time.
    if (const int rc = sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        // The cause is the commit's own result, read before the rollback replaces it.
        const std::string failure = s_sqliteFailureText("dirty commit failed", db, rc);
        sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
        s_throwRuntimeError(failure);
    }
}

// --- KolvaDirtyVault ---

std::unique_ptr<KolvaDirtyVault> KolvaDirtyVault::open(const std::filesystem::path& path)
{
    std::unique_ptr<KolvaDirtyVault> vault(new KolvaDirtyVault());
    vault->m_path = path;
    // Removing the files before the open discards any journal left by an earlier session,
    // including its -journal, -wal and -shm files.
    vault->deleteFiles();

    const bool inMemory = path.native() == kMemoryPath;
    KolvaSqliteConnection db;
    const int rc = inMemory ? s_openSqliteMemory(KolvaSchemaTrust::Untrusted, db)
                            : s_openSqliteReadWrite(path, KolvaSchemaTrust::Untrusted, db);
    if (path.empty())
        s_throwRuntimeError("open dirty vault failed");
    if (rc != SQLITE_OK)
        s_throwSqliteFailure("open dirty vault failed", rc, s_lastOpenSystemError());
    vault->m_db = std::move(db);

    // A new file takes UTF-16 text, as a file created by a UTF-16 open does.
    vault->exec("pragma encoding = 'UTF-16le';");
    // In DELETE mode the rollback journal is a separate -journal file, removed at each commit.
    // synchronous=OFF skips the syncs, so the journal's contents are not kept safe against a
    // system crash.
    vault->exec("pragma journal_mode=DELETE;");
    vault->exec("pragma synchronous=OFF;");
    for (const char* create : kSchema)
        vault->exec(create);
    return vault;
}

KolvaDirtyVault::~KolvaDirtyVault()
{
    // A transaction still open at destruction is rolled back before the connection closes.
    if (m_db && m_transactionDepth != 0) {
        sqlite3_exec(m_db.get(), "rollback;", nullptr, nullptr, nullptr);
        m_transactionDepth = 0;
    }
    // The connection is closed before the files are removed, so SQLite has let go of them first.
    m_db.reset();
    deleteFiles();
}

void KolvaDirtyVault::deleteFiles() noexcept
{
    if (m_path.empty() || m_path.native() == kMemoryPath)
        return;
    // Removing a name never follows a symlink: a link where the journal belongs is unlinked itself.
    std::error_code ec;
    // The side files go first and the main file ("") last. Each failure is swallowed in ec, so a
    // missing file is not an error.
    for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
        std::filesystem::path file = m_path;
        file += suffix;
        std::filesystem::remove(file, ec);
    }
}

void KolvaDirtyVault::exec(const char* sql)
{
    s_execSql(m_db.get(), sql, "exec dirty sql failed");
}

uint64_t KolvaDirtyVault::countRows(const char* table)
{
    // Table names cannot be bound; only the journal's own fixed names reach the statement.
    if (!s_isJournalTable(table))
        s_throwRuntimeError("prepare count dirty rows failed");
    const std::string sql = std::string("select count(*) from ") + table + ";";
    KolvaSqliteStatement stmt(m_db, sql, "prepare count dirty rows failed", "step count dirty rows failed");
    // count(*) always produces one row, so having no row can only mean the step failed.
    if (!stmt.stepRow())
        stmt.throwStepFailure(SQLITE_DONE);
    return static_cast<uint64_t>(stmt.columnInt64(0));
}

bool KolvaDirtyVault::_hasRows(const char* table)
{
    // The table name is spliced in unchecked; clearAll passes names from kTables. EXISTS stops at
    // the first row instead of counting all of them.
    const std::string sql = std::string("select exists (select 1 from ") + table + ");";
    KolvaSqliteStatement stmt(m_db, sql, "prepare count dirty rows failed", "step count dirty rows failed");
    if (!stmt.stepRow())
        stmt.throwStepFailure(SQLITE_DONE);
    return stmt.columnInt64(0) != 0;
}

uint64_t KolvaDirtyVault::countPendingRows()
{
    uint64_t rows = 0;
    // The total includes the delete… marker tables. Each count is its own statement, and no
    // transaction is opened here.
    for (const char* table : kTables)
        rows += countRows(table);
    return rows;
}

void KolvaDirtyVault::clearAll()
{
    // All the deletes share one scope, which nests inside a caller's open transaction. If a delete
    // throws, the scope's destructor rolls back everything, the caller's work included.
    Transaction transaction(*this);
    for (const char* table : kTables) {
        // "delete from" rewrites the root pages of the table and its key even when it is
        // empty: forty pages and their rollback copies at every commit, however little it
        // held. Only the tables that hold rows are emptied.
        if (!_hasRows(table))
            continue;
        const std::string sql = std::string("delete from ") + table + ";";
        exec(sql.c_str());
    }
    // When a caller's transaction is open, this commit only lowers the depth, and the rows are
    // removed for good at the outermost commit.
    transaction.commit();
}
