// The vault's searches over document bodies, node names and document character counts, inside
// or outside one family, on the read-only connection.
#include "store/vault/KolvaVaultSearch.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaUnicode.h"
#include "store/sqlite/KolvaSqliteStatement.h"
#include "store/sqlite/KolvaStoreRows.h"
#include "store/vault/KolvaVault.h"

#include <atomic>
#include <chrono>
#include <climits>

// What one search looks in, and its failure texts.
struct KolvaVaultSearchSpec {
    // True makes the family condition "= family"; false makes it "<> family".
    bool inFamily = false;
    GUID family;
    GUID revision; // zero: no revision condition
    // When set, adds a "nodes.kind = ?" condition; when empty, nodes of every kind match.
    KolvaVault::KindFilter kind;
    // These texts are passed into the statement and used when a prepare or step fails.
    const char* prepareFailure;
    const char* stepFailure;
    // Error text used when a row's node identifier cannot be read.
    const char* badId;
};

namespace {

// Called from every progress callback when set; only s_setSearchStepHookForTesting sets it. The
// atomic lets it be set from a thread other than the one searching.
std::atomic<KolvaSearchStepHook> s_searchStepHook{nullptr};

// The trigram index needs three characters; shorter queries scan.
constexpr size_t kTrigramMinimum = 3;

// A statement assembled from fixed pieces, with its parameters in placeholder order.
class SearchQuery {
public:
    // Each value-bearing piece adds one binder. Binders run in the order pieces were added, so
    // each such piece must carry exactly one '?', and the pieces must be appended in the order
    // their placeholders appear.
    void text(std::string_view piece) { m_sql.append(piece); }
    void guid(std::string_view piece, const GUID& value)
    {
        m_sql.append(piece);
        m_binds.push_back([value](KolvaSqliteStatement& s, int i) { s.bindGuid(i, value); });
    }
    void integer(std::string_view piece, int64_t value)
    {
        m_sql.append(piece);
        m_binds.push_back([value](KolvaSqliteStatement& s, int i) { s.bindInt64(i, value); });
    }
    void utf8(std::string_view piece, std::string value)
    {
        m_sql.append(piece);
        m_binds.push_back([value = std::move(value)](KolvaSqliteStatement& s, int i) { s.bindText(i, value); });
    }
    // The family condition with the optional revision and kind conditions.
    void family(const KolvaVaultSearchSpec& spec, std::string_view lead)
    {
        m_sql.append(lead);
        // A node whose familyRootNodeId is NULL matches neither form, because an SQL comparison
        // with NULL is never true.
        guid(spec.inFamily ? "nodes.familyRootNodeId = ?" : "nodes.familyRootNodeId <> ?", spec.family);
        // The revision condition applies only inside a family. Excluding searches always pass a
        // zero revision, so they never get one.
        if (spec.inFamily && !spec.revision.isNull())
            guid(" and nodes.revisionRootNodeId = ?", spec.revision);
        if (spec.kind)
            integer(" and nodes.kind = ?", *spec.kind);
    }
    // Binds every recorded value to placeholders 1, 2, 3… and hands back the bound statement,
    // ready to step.
    KolvaSqliteStatement prepare(const KolvaSqliteConnection& db, const KolvaVaultSearchSpec& spec) const
    {
        KolvaSqliteStatement stmt(db, m_sql, spec.prepareFailure, spec.stepFailure);
        for (size_t i = 0; i < m_binds.size(); ++i)
            m_binds[i](stmt, static_cast<int>(i + 1));
        return stmt;
    }

private:
    std::string m_sql;
    std::vector<std::function<void(KolvaSqliteStatement&, int)>> m_binds;
};

// Installs the progress callback for the life of one search and removes it on every path.
class ProgressScope {
public:
    // With no deadline, m_db stays null, so neither the constructor nor the destructor touches the
    // connection. Otherwise SQLite calls the handler about every 1000 virtual machine steps, and a
    // nonzero return interrupts the statement.
    ProgressScope(sqlite3* db, KolvaSearchDeadline* deadline)
        : m_db(deadline ? db : nullptr)
    {
        if (m_db)
            sqlite3_progress_handler(m_db, 1000, s_searchProgressHandler, deadline);
    }
    ~ProgressScope()
    {
        // Removes the handler so later queries on the shared read connection are not checked
        // against this search's deadline, which lives on the stack.
        if (m_db)
            sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    sqlite3* m_db;
};

// Sets the outputs before any early return, so an empty query reports no last row, complete and
// not timed out.
void s_resetOutputs(uint64_t* lastRowId, bool* complete, bool* timedOut = nullptr)
{
    if (lastRowId)
        *lastRowId = 0;
    if (complete)
        *complete = true;
    if (timedOut)
        *timedOut = false;
}

// A null revision pointer becomes the zero identifier, which SearchQuery::family reads as "no
// revision condition".
KolvaVaultSearchSpec s_spec(bool inFamily, const GUID& family, const GUID* revision, KolvaVault::KindFilter kind,
                              const char* prepareFailure, const char* stepFailure, const char* badId)
{
    KolvaVaultSearchSpec spec;
    spec.inFamily = inFamily;
    spec.family = family;
    spec.revision = revision ? *revision : GUID{};
    spec.kind = kind;
    spec.prepareFailure = prepareFailure;
    spec.stepFailure = stepFailure;
    spec.badId = badId;
    return spec;
}

} // namespace

// Milliseconds on the steady clock, so a change to the wall clock cannot bring a deadline forward
// or push it back.
uint64_t s_searchTickCount()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void s_setSearchStepHookForTesting(KolvaSearchStepHook hook)
{
    s_searchStepHook.store(hook);
}

// A deadline of 0 never interrupts. Once the tick count reaches the deadline, fired is set and 1
// stops the statement. That lets the caller tell this timeout apart from any other interruption.
int s_searchProgressHandler(void* context)
{
    if (const KolvaSearchStepHook hook = s_searchStepHook.load())
        hook();
    auto* deadline = static_cast<KolvaSearchDeadline*>(context);
    if (!deadline || deadline->deadline == 0 || s_searchTickCount() < deadline->deadline)
        return 0;
    deadline->fired = true;
    return 1;
}

// Two modes. With three or more characters, the trigram index is matched, ranked, and paged by
// offset, and lastRowId stays 0. A shorter query scans bodies with instr, pages by rowid through
// afterRowId, and reports the last returned rowid.
std::vector<GUID> KolvaVault::_searchBodies(const KolvaVaultSearchSpec& spec, const std::string& query, int32_t limit,
                                            uint32_t offset, int64_t afterRowId, uint64_t* lastRowId, bool* complete,
                                            int32_t timeLimitMs, bool* timedOut)
{
    s_resetOutputs(lastRowId, complete, timedOut);
    std::vector<GUID> hits;
    // An empty query or a limit below 1 returns nothing and reports complete.
    if (query.empty() || limit < 1)
        return hits;
    afterRowId = std::max<int64_t>(afterRowId, 0);
    timeLimitMs = std::max<int32_t>(timeLimitMs, 0);
    // One extra row is asked for only when the caller wants complete. For example, with limit 20,
    // a 21st row proves there are more results and is not returned.
    const int64_t asked = static_cast<int64_t>(limit) + (complete ? 1 : 0);
    // Characters, not UTF-16 units: "𩸽の" is two characters and must scan.
    const bool fullText = s_countCodePoints(query) >= kTrigramMinimum;

    SearchQuery q;
    // This branch pages by offset and ignores afterRowId.
    if (fullText) {
        q.utf8("select documents.nodeId from document_body_fts "
               "join documents on documents.rowid = document_body_fts.rowid "
               "join nodes on nodes.nodeId = documents.nodeId where document_body_fts match ?",
               s_quoteFtsString(query));
        q.family(spec, " and ");
        q.integer(" order by rank limit ?", asked);
        q.integer(" offset ?", offset);
        q.text(";");
    } else if (spec.inFamily) {
        q.text("select documents.rowid, documents.nodeId from documents join nodes on nodes.nodeId = documents.nodeId");
        q.family(spec, " where ");
        q.integer(" and documents.rowid > ?", afterRowId);
        q.utf8(" and instr(documents.body, ?) > 0", query);
        q.integer(" order by documents.rowid limit ?;", asked);
    } else {
        q.text("select documents.rowid, documents.nodeId from documents join nodes on nodes.nodeId = documents.nodeId");
        q.integer(" where documents.rowid > ?", afterRowId);
        q.family(spec, " and ");
        q.utf8(" and instr(documents.body, ?) > 0", query);
        q.integer(" order by documents.rowid limit ?;", asked);
    }

    // The lock is taken before the deadline is set and the statement is prepared, and declaration
    // order fixes the teardown: the statement is finalized first, then the progress handler is
    // removed, then the lock is released.
    std::lock_guard lock(m_readLock);
    const KolvaSqliteConnection& db = _readDb();
    KolvaSearchDeadline deadline;
    if (timeLimitMs > 0)
        deadline.deadline = s_searchTickCount() + static_cast<uint64_t>(timeLimitMs);
    // Without a time limit, no progress handler is installed.
    ProgressScope progress(db.get(), timeLimitMs > 0 ? &deadline : nullptr);
    KolvaSqliteStatement stmt = q.prepare(db, spec);
    const int idColumn = fullText ? 0 : 1;
    bool more = false;
    for (;;) {
        const int rc = stmt.step();
        if (rc == SQLITE_DONE)
            break;
        // A timeout ends the search quietly with the hits gathered so far. An interrupt without
        // fired falls through and throws.
        if (rc == SQLITE_INTERRUPT && deadline.fired)
            break;
        if (rc != SQLITE_ROW)
            stmt.throwStepFailure(rc);
        // The row past the limit only marks that more results exist; it is not added to the hits.
        if (hits.size() >= static_cast<size_t>(limit)) {
            more = true;
            break;
        }
        hits.push_back(stmt.columnGuid(idColumn, spec.badId));
        // Holds the rowid of the last returned hit, to be passed back as afterRowId for the next
        // page.
        if (!fullText && lastRowId)
            *lastRowId = static_cast<uint64_t>(stmt.columnInt64(0));
    }
    // A page is complete only when no extra row was seen and the deadline did not fire.
    if (complete)
        *complete = !more && !deadline.fired;
    if (timedOut)
        *timedOut = deadline.fired;
    return hits;
}

// Runs a row-ordered search whose columns are rowid, identifier and count.
static std::vector<KolvaSearchHit> s_collectHits(KolvaSqliteStatement& stmt, const KolvaVaultSearchSpec& spec,
                                          int64_t limit, uint64_t* lastRowId, bool* complete)
{
    // s_collectNodeCharCountRows fills last and exhausted. Their starting values, 0 and true,
    // reach the caller when it leaves them as they are.
    int64_t last = 0;
    bool exhausted = true;
    const auto rows = s_collectNodeCharCountRows(stmt, static_cast<uint32_t>(limit), &last, &exhausted,
                                                 spec.stepFailure, spec.badId);
    std::vector<KolvaSearchHit> hits;
    hits.reserve(rows.size());
    for (const KolvaNodeCharCount& row : rows)
        hits.push_back({row.nodeId, static_cast<uint64_t>(std::max<int64_t>(row.charCount, 0))});
    if (lastRowId)
        *lastRowId = static_cast<uint64_t>(last);
    if (complete)
        *complete = exhausted;
    return hits;
}

// Matches display names with instr, paged by rowid. The left join keeps nodes without a document,
// and coalesce reports their count as 0. This search has no time limit.
std::vector<KolvaSearchHit> KolvaVault::_searchNames(const KolvaVaultSearchSpec& spec, const std::string& query, int64_t limit,
                                                     int64_t afterRowId, uint64_t* lastRowId, bool* complete)
{
    s_resetOutputs(lastRowId, complete);
    if (query.empty() || limit < 1)
        return {};
    SearchQuery q;
    q.text("select nodes.rowid, nodes.nodeId, coalesce(documents.charCount, 0) from nodes "
           "left join documents on documents.nodeId = nodes.nodeId");
    q.integer(" where nodes.rowid > ?", std::max<int64_t>(afterRowId, 0));
    q.family(spec, " and ");
    q.utf8(" and instr(nodes.displayName, ?) > 0", query);
    q.integer(" order by nodes.rowid limit ?;", limit + (complete ? 1 : 0));
    std::lock_guard lock(m_readLock);
    KolvaSqliteStatement stmt = q.prepare(_readDb(), spec);
    return s_collectHits(stmt, spec, limit, lastRowId, complete);
}

// op selects an operator from kOperators: 0 ">=", 1 "<=", 2 "=". For example, op 1 with value 500
// adds "documents.charCount <= ?" bound to 500. Because the limit check comes first, a limit below
// 1 returns empty even when op or value is invalid.
std::vector<KolvaSearchHit> KolvaVault::_searchCharCounts(const KolvaVaultSearchSpec& spec, uint32_t op, int64_t value,
                                                          int64_t limit, int64_t afterRowId, uint64_t* lastRowId,
                                                          bool* complete)
{
    s_resetOutputs(lastRowId, complete);
    if (limit < 1)
        return {};
    if (value < 0)
        s_throwRuntimeError("invalid document char count search value");
    static constexpr const char* kOperators[] = {" >= ?", " <= ?", " = ?"};
    // Checked before kOperators is indexed, so op 3 or above throws instead of reading past the
    // array.
    if (op > 2)
        s_throwRuntimeError("invalid document char count search operator");
    SearchQuery q;
    q.text("select documents.rowid, documents.nodeId, documents.charCount from documents "
           "join nodes on nodes.nodeId = documents.nodeId");
    q.integer(" where documents.rowid > ?", std::max<int64_t>(afterRowId, 0));
    q.integer(std::string(" and documents.charCount") + kOperators[op], value);
    q.family(spec, " and ");
    q.integer(" order by documents.rowid limit ?;", limit + (complete ? 1 : 0));
    std::lock_guard lock(m_readLock);
    KolvaSqliteStatement stmt = q.prepare(_readDb(), spec);
    return s_collectHits(stmt, spec, limit, lastRowId, complete);
}

// --- the six searches ---

std::vector<GUID> KolvaVault::searchDocumentBodiesExcludingFamily(const std::string& query,
                                                                  const GUID& familyRootNodeId, int32_t limit,
                                                                  uint32_t offset, int64_t afterRowId,
                                                                  uint64_t* lastRowId, bool* complete, KindFilter kind)
{
    // Excluding searches run without a time limit and without a revision condition, so timedOut is
    // not reported.
    const KolvaVaultSearchSpec spec = s_spec(false, familyRootNodeId, nullptr, kind,
                                   "prepare excluding-family search document bodies failed",
                                   "step excluding-family search document bodies failed",
                                   "invalid nodeId in excluding-family document body search");
    return _searchBodies(spec, query, limit, offset, afterRowId, lastRowId, complete, 0, nullptr);
}

// Only the in-family body search passes a time limit and a timedOut flag through to _searchBodies.
std::vector<GUID> KolvaVault::searchDocumentBodiesInFamily(const std::string& query, const GUID& familyRootNodeId,
                                                           int32_t limit, uint32_t offset, int64_t afterRowId,
                                                           uint64_t* lastRowId, bool* complete, int32_t timeLimitMs,
                                                           bool* timedOut, const GUID* revisionRootNodeId,
                                                           KindFilter kind)
{
    const KolvaVaultSearchSpec spec = s_spec(true, familyRootNodeId, revisionRootNodeId, kind,
                                   "prepare family search document bodies failed",
                                   "step family search document bodies failed",
                                   "invalid nodeId in family document body search");
    return _searchBodies(spec, query, limit, offset, afterRowId, lastRowId, complete, timeLimitMs, timedOut);
}

// The unsigned limit widens to int64_t without loss. The in-family form takes int32_t, so a
// negative limit there returns empty.
std::vector<KolvaSearchHit> KolvaVault::searchNodeDisplayNamesExcludingFamily(const std::string& query,
                                                                              const GUID& familyRootNodeId,
                                                                              uint32_t limit, int64_t afterRowId,
                                                                              uint64_t* lastRowId, bool* complete,
                                                                              KindFilter kind)
{
    const KolvaVaultSearchSpec spec = s_spec(false, familyRootNodeId, nullptr, kind,
                                   "prepare excluding-family search node display names failed",
                                   "step excluding-family search node display names failed",
                                   "invalid nodeId in excluding-family node display name search");
    return _searchNames(spec, query, limit, afterRowId, lastRowId, complete);
}

// A null revisionRootNodeId searches the whole family.
std::vector<KolvaSearchHit> KolvaVault::searchNodeDisplayNamesInFamily(const std::string& query,
                                                                       const GUID& familyRootNodeId, int32_t limit,
                                                                       int64_t afterRowId, uint64_t* lastRowId,
                                                                       bool* complete, const GUID* revisionRootNodeId,
                                                                       KindFilter kind)
{
    const KolvaVaultSearchSpec spec = s_spec(true, familyRootNodeId, revisionRootNodeId, kind,
                                   "prepare family search node display names failed",
                                   "step family search node display names failed",
                                   "invalid nodeId in family node display name search");
    return _searchNames(spec, query, limit, afterRowId, lastRowId, complete);
}

// op and value are validated in _searchCharCounts, after its limit check.
std::vector<KolvaSearchHit> KolvaVault::searchDocumentCharCountsExcludingFamily(uint32_t op, int64_t value,
                                                                                const GUID& familyRootNodeId,
                                                                                uint32_t limit, int64_t afterRowId,
                                                                                uint64_t* lastRowId, bool* complete,
                                                                                KindFilter kind)
{
    const KolvaVaultSearchSpec spec = s_spec(false, familyRootNodeId, nullptr, kind,
                                   "prepare excluding-family search document char counts failed",
                                   "step excluding-family search document char counts failed",
                                   "invalid nodeId in excluding-family document char count search");
    return _searchCharCounts(spec, op, value, limit, afterRowId, lastRowId, complete);
}

// Like the excluding form, but it keeps the family and may narrow to one revision and one kind.
std::vector<KolvaSearchHit> KolvaVault::searchDocumentCharCountsInFamily(uint32_t op, int64_t value,
                                                                         const GUID& familyRootNodeId, int32_t limit,
                                                                         int64_t afterRowId, uint64_t* lastRowId,
                                                                         bool* complete, const GUID* revisionRootNodeId,
                                                                         KindFilter kind)
{
    const KolvaVaultSearchSpec spec = s_spec(true, familyRootNodeId, revisionRootNodeId, kind,
                                   "prepare family search document char counts failed",
                                   "step family search document char counts failed",
                                   "invalid nodeId in family document char count search");
    return _searchCharCounts(spec, op, value, limit, afterRowId, lastRowId, complete);
}
