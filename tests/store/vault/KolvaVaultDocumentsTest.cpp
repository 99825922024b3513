// Documents and writing metrics in the vault: the six store kinds on a new and on an existing
// row, media references from bodies, clone batches, the recount and the per-manuscript batch.
#include "store/vault/KolvaVault.h"

#include "core/KolvaGuidText.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaUnicode.h"
#include "store/journal/KolvaDirtyRecords.h"
#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kolva_test::blobLiteral;
using kolva_test::hexOf;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// Write-period values for the store calls. The cases pass 0 for a begin or end that is not given,
// and a stored value then stays; for example, storeDocumentWritePeriod(id, 0, kEnd) on a row with
// begin 100 gives "100|400".
constexpr int64_t kBegin = 300, kEnd = 400;
// Explicit created/updated times for the imported and timestamp kinds. They must lie outside the
// [from, to] window measured around each store, so that row() prints them as numbers instead of
// "now".
constexpr int64_t kCreated = 130000000000000000LL, kUpdated = 131000000000000000LL;
// The stored row an "existing" case starts from.
constexpr int64_t kOldCreated = 125000000000000000LL, kOldUpdated = 126000000000000000LL;

// Which row a case starts from. None means no row at all. The other three insert begin 100, end
// 200, updatedAt kOldUpdated, charCount 7 and body 古い本文. Their createdAt is kOldCreated for Valid,
// 0 for ZeroCreated and NULL for NullCreated.
enum class Existing { None, Valid, ZeroCreated, NullCreated };

struct StoreCase {
    const char* name;
    Existing existing;
    // Performs the single vault call under test on the row with the given id.
    std::function<void(KolvaVault&, const GUID&)> store;
    // writeBeginAt|writeEndAt|createdAt|updatedAt|charCount|body, with "now" for the store's own
    // time and NULL for NULL; or the failure text.
    const char* expected;
};

// New body of five characters, matching the charCount of 5 that the cases pass with it.
const std::string kNew = "新しい本文";

// With no row, timestamp-only and period-only stores create a row with charCount 0 and an empty
// body. A body store fills a createdAt that is 0 or NULL but keeps a valid one.
const StoreCase kStoreCases[] = {
    {"Body on no row", Existing::None, [](KolvaVault& v, const GUID& id) { v.storeDocumentBody(id, kNew, 5); },
     "NULL|NULL|now|now|5|新しい本文"},
    {"Body keeps a valid createdAt", Existing::Valid,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentBody(id, kNew, 5); },
     "100|200|125000000000000000|now|5|新しい本文"},
    {"Body fills a createdAt of 0", Existing::ZeroCreated,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentBody(id, kNew, 5); }, "100|200|now|now|5|新しい本文"},
    {"Body fills a NULL createdAt", Existing::NullCreated,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentBody(id, kNew, 5); }, "100|200|now|now|5|新しい本文"},
    {"BodyWithWritePeriod on no row", Existing::None,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentBodyWithWritePeriod(id, kNew, 5, 0, kEnd); },
     "NULL|400|now|now|5|新しい本文"},
    {"BodyWithWritePeriod keeps the begin it is not given", Existing::Valid,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentBodyWithWritePeriod(id, kNew, 5, 0, kEnd); },
     "100|400|125000000000000000|now|5|新しい本文"},
    {"WritePeriod on no row", Existing::None,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentWritePeriod(id, kBegin, kEnd); }, "300|400|now|NULL|0|"},
    {"WritePeriod changes only the period", Existing::Valid,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentWritePeriod(id, 0, kEnd); },
     "100|400|125000000000000000|126000000000000000|7|古い本文"},
    {"WritePeriod leaves a NULL createdAt NULL", Existing::NullCreated,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentWritePeriod(id, kBegin, 0); },
     "300|200|NULL|126000000000000000|7|古い本文"},
    {"CloneInsert on no row", Existing::None,
     [](KolvaVault& v, const GUID& id) {
         // A full clone row: body, count and both period ends are set, and the expected row
         // carries all of them, with both times set to "now".
         KolvaDirtyDocument d;
         d.kind = KolvaDocumentStoreKind::CloneInsert;
         d.document.nodeId = id;
         d.document.body = kNew;
         d.document.charCount = 5;
         d.writeBeginAt = kBegin;
         d.writeEndAt = kEnd;
         v.insertClonedDocuments({&d});
     },
     "300|400|now|now|5|新しい本文"},
    {"CloneInsert on an existing row fails", Existing::Valid,
     [](KolvaVault& v, const GUID& id) {
         // Only the node id is set, because the insert is expected to hit the constraint on the
         // existing row before any other field matters.
         KolvaDirtyDocument d;
         d.kind = KolvaDocumentStoreKind::CloneInsert;
         d.document.nodeId = id;
         v.insertClonedDocuments({&d});
     },
     "step clone document insert failed\n\n原因：保存する内容がデータベースの制約に合いません。"},
    {"Imported on no row takes all four times", Existing::None,
     [](KolvaVault& v, const GUID& id) { v.storeImportedDocument(id, kNew, 5, kCreated, kUpdated, kBegin, kEnd); },
     "300|400|130000000000000000|131000000000000000|5|新しい本文"},
    {"Imported without times on no row leaves them NULL", Existing::None,
     [](KolvaVault& v, const GUID& id) { v.storeImportedDocument(id, kNew, 5, 0, 0, 0, 0); },
     "NULL|NULL|NULL|NULL|5|新しい本文"},
    {"Imported without times replaces only body and count", Existing::Valid,
     [](KolvaVault& v, const GUID& id) { v.storeImportedDocument(id, kNew, 5, 0, 0, 0, 0); },
     "100|200|125000000000000000|126000000000000000|5|新しい本文"},
    {"Timestamps on no row", Existing::None,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentTimestamps(id, kCreated, kUpdated); },
     "NULL|NULL|130000000000000000|131000000000000000|0|"},
    {"Timestamps change only what is given", Existing::Valid,
     [](KolvaVault& v, const GUID& id) { v.storeDocumentTimestamps(id, 0, kUpdated); },
     "100|200|125000000000000000|131000000000000000|7|古い本文"},
};

// Each test opens a fresh vault in its own temporary directory. The vault's results are checked by
// reading the database file back through the sqlite shell.
class KolvaVaultDocuments : public ::testing::Test {
protected:
    void SetUp() override { m_vault = KolvaVault::open(dbPath()); }
    std::filesystem::path dbPath() const { return m_dir / "Sorvandel.db"; }
    std::string sql(const std::string& text) { return sqliteOut(dbPath(), text); }

    // The document row with times inside [from, to] written as "now".
    std::string row(const GUID& id, int64_t from, int64_t to)
    {
        // The "-nullvalue NULL" option makes NULL columns print as the word NULL, so they differ
        // from an empty body.
        const std::string out =
            kolva_test::runSqlite(dbPath(),
                                  "select writeBeginAt, writeEndAt, createdAt, updatedAt, charCount, body from documents "
                                  "where nodeId = " + blobLiteral(id) + ";",
                                  {"-nullvalue", "NULL"})
                .out;
        // An empty output means the query matched no row.
        if (out.empty())
            return "(no row)";
        // Drops the trailing newline of the single result line.
        const std::string line = out.substr(0, out.size() - 1);
        std::string result;
        size_t start = 0;
        for (int column = 0; column < 6; ++column) {
            // The first five columns end at the next bar. The body takes the rest of the line, so
            // a '|' inside the body stays in the body.
            const size_t bar = column < 5 ? line.find('|', start) : line.size();
            std::string field = line.substr(start, bar - start);
            // Only the four time columns are replaced. With row(id, 0, 0) as a plain snapshot,
            // only a stored 0 becomes "now", and it does so on both reads that are compared.
            if (column < 4 && field != "NULL" && std::stoll(field) >= from && std::stoll(field) <= to)
                field = "now";
            // Rejoins the columns with bars, with no bar before the first column.
            result += (column ? "|" : "") + field;
            start = bar + 1;
        }
        return result;
    }

    // m_vault is declared after m_dir, so it is destroyed before the directory object, because
    // members are destroyed in reverse order.
    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaVault> m_vault;
};

TEST_F(KolvaVaultDocuments, StoreKindsOnNewAndExistingRows)
{
    // Each case gets its own GUID, so rows inserted or stored by earlier cases never collide with
    // later ones.
    uint32_t n = 0;
    for (const StoreCase& c : kStoreCases) {
        SCOPED_TRACE(c.name);
        const GUID id = testGuid(n++);
        // The createdAt SQL literal for the seeded row: "0", "null" or kOldCreated, depending on
        // the case.
        const std::string created = c.existing == Existing::ZeroCreated   ? "0"
                                    : c.existing == Existing::NullCreated ? "null"
                                                                          : std::to_string(kOldCreated);
        // Seeds the row with raw SQL, bypassing the vault. The values follow the table's column
        // order: nodeId, writeBeginAt, writeEndAt, createdAt, updatedAt, charCount, body.
        if (c.existing != Existing::None)
            sql("insert into documents values (" + blobLiteral(id) + ", 100, 200, " + created + ", "
                + std::to_string(kOldUpdated) + ", 7, '古い本文');");
        // Snapshot taken before the call, compared against the row after a failure.
        const std::string before = row(id, 0, 0);
        // from and to bracket the store call, so any time the store writes with its own clock
        // falls in [from, to] and prints as "now".
        const int64_t from = s_fileTimeNow();
        const std::string failure = runtimeErrorText([&] { c.store(*m_vault, id); });
        const int64_t to = s_fileTimeNow();
        // runtimeErrorText returns "(no exception)" when nothing was thrown. A failing store must
        // leave the row exactly as it was and end with no open transaction.
        if (failure != "(no exception)") {
            EXPECT_EQ(failure, c.expected);
            EXPECT_EQ(row(id, 0, 0), before);
            EXPECT_EQ(m_vault->transactionDepth(), 0u);
            continue;
        }
        EXPECT_EQ(row(id, from, to), c.expected);
    }
    // The FTS5 'integrity-check' command checks that the full-text index still matches the
    // documents after every case. Empty output means the check passed.
    EXPECT_EQ(sql("insert into document_body_fts(document_body_fts) values('integrity-check');"), "");
}

TEST_F(KolvaVaultDocuments, BodiesRewriteTheirMediaReferences)
{
    const GUID node = testGuid(1), x = testGuid(10), y = testGuid(11);
    // Two tags reference x, one with alt before src, and a data-src references y. The expected
    // result lists x once, then y.
    const std::string body = "<p>a<img src=\"" + s_guidToString(x) + "\">b<img alt=\"\" src=\"" + s_guidToString(x)
                             + "\"></p><img class=\"c\" data-src=\"" + s_guidToString(y) + "\">";
    // Lists the referenced media ids in rowid order, one per line.
    auto refs = [&] {
        return sql("select hex(mediaId) from document_media_refs where nodeId = " + blobLiteral(node)
                   + " order by rowid;");
    };
    m_vault->storeDocumentBody(node, body, 3);
    EXPECT_EQ(refs(), hexOf(x) + "\n" + hexOf(y) + "\n");
    // Ordinary images and a stray "<img" are plain text: stored, no references.
    m_vault->storeDocumentBodyWithWritePeriod(node, "<img src=\"pic.png\"> <img src=\"https://x/y.png\"> a <img", 9, 0, 0);
    // The new body holds no GUID references, so the previous x and y references are removed.
    EXPECT_EQ(refs(), "");
    EXPECT_EQ(m_vault->fetchDocument(node).body, "<img src=\"pic.png\"> <img src=\"https://x/y.png\"> a <img");
    // An imported body replaces the references as well: only y remains.
    m_vault->storeImportedDocument(node, "<img src=\"" + s_guidToString(y) + "\">", 0, 0, 0, 0, 0);
    EXPECT_EQ(refs(), hexOf(y) + "\n");
    // Kinds without a body leave the references alone.
    m_vault->storeDocumentWritePeriod(node, 1, 2);
    m_vault->storeDocumentTimestamps(node, 1, 2);
    EXPECT_EQ(refs(), hexOf(y) + "\n");
}

TEST_F(KolvaVaultDocuments, CloneBatchesSkipOtherKindsAndFailWhole)
{
    // Rows 0 and 2 are CloneInsert; row 1 has the Body kind.
    std::vector<KolvaDirtyDocument> rows(3);
    for (uint32_t i = 0; i < rows.size(); ++i) {
        rows[i].kind = i == 1 ? KolvaDocumentStoreKind::Body : KolvaDocumentStoreKind::CloneInsert;
        rows[i].document.nodeId = testGuid(i);
        // Every body references testGuid(50), so each inserted clone adds one media reference.
        rows[i].document.body = "複製 " + std::to_string(i) + " <img src=\"" + s_guidToString(testGuid(50)) + "\">";
    }
    // The null pointer and the Body-kind row are skipped. Only rows 0 and 2 are inserted, giving 2
    // documents and 2 references.
    m_vault->insertClonedDocuments({&rows[0], nullptr, &rows[1], &rows[2]});
    EXPECT_EQ(sql("select count(*) from documents;"), "2\n");
    EXPECT_EQ(sql("select count(*) from document_media_refs;"), "2\n");
    // One row that exists already fails the whole batch.
    rows[1].kind = KolvaDocumentStoreKind::CloneInsert;
    // rows[1] is new but rows[2] already exists. The batch fails as a whole, so the document count
    // stays at 2 and rows[1] is not inserted.
    EXPECT_EQ(runtimeErrorText([&] { m_vault->insertClonedDocuments({&rows[1], &rows[2]}); }),
              "step clone document insert failed\n\n原因：保存する内容がデータベースの制約に合いません。");
    EXPECT_EQ(sql("select count(*) from documents;"), "2\n");
    // An empty batch is expected to complete without throwing.
    m_vault->insertClonedDocuments({});
}

TEST_F(KolvaVaultDocuments, FetchDocumentReadsCommittedRowsOnly)
{
    const GUID id = testGuid(1);
    // With no row, fetchDocument still returns the requested id, with all times and the count at
    // zero.
    KolvaDocument empty = m_vault->fetchDocument(id);
    EXPECT_EQ(empty.nodeId, id);
    EXPECT_FALSE(empty.createdAt || empty.updatedAt || empty.writeBeginAt || empty.writeEndAt);
    EXPECT_EQ(empty.charCount, 0u);

    // A begin of 0 is not stored, so writeBeginAt reads back as zero while the end is kept.
    m_vault->storeDocumentBodyWithWritePeriod(id, "本文", 2, 0, kEnd);
    KolvaDocument stored = m_vault->fetchDocument(id);
    EXPECT_EQ(stored.body, "本文");
    EXPECT_EQ(stored.charCount, 2u);
    EXPECT_FALSE(stored.writeBeginAt);
    EXPECT_EQ(stored.writeEndAt, kEnd);
    EXPECT_TRUE(stored.createdAt && stored.updatedAt);
    {
        // Inside an open transaction the direct read still sees the committed body.
        KolvaVault::Transaction transaction(*m_vault);
        m_vault->storeDocumentBody(id, "未確定", 3);
        // The uncommitted body is not visible to fetchDocument until the transaction commits.
        EXPECT_EQ(m_vault->fetchDocument(id).body, "本文");
        transaction.commit();
    }
    EXPECT_EQ(m_vault->fetchDocument(id).body, "未確定");
}

TEST_F(KolvaVaultDocuments, RecountRewritesOnlyChangedCounts)
{
    // The bodies include a newline, ruby notation, an empty body and a character outside the BMP.
    // The expected counts come from s_countManuscriptChars itself.
    const std::string bodies[] = {"吾輩は猫である。", "「名前は」\nまだ無い。", "", "𩸽《ほっけ》を食べた"};
    for (uint32_t i = 0; i < 4; ++i)
        m_vault->storeImportedDocument(testGuid(i), bodies[i], s_countManuscriptChars(s_u8ToWString(bodies[i])),
                                       kCreated, kUpdated, 0, 0);
    // The stored counts already match the recount, so all four rows are scanned and none is
    // rewritten.
    KolvaDocumentRecountResult result = m_vault->recountAllDocumentCharCounts();
    EXPECT_EQ(result.scannedCount, 4u);
    EXPECT_EQ(result.updatedCount, 0u);

    // Corrupts two counts behind the vault's back, so the recount has exactly two rows to rewrite.
    sql("update documents set charCount = 999 where nodeId in (" + blobLiteral(testGuid(0)) + ", "
        + blobLiteral(testGuid(3)) + ");");
    result = m_vault->recountAllDocumentCharCounts();
    EXPECT_EQ(result.scannedCount, 4u);
    EXPECT_EQ(result.updatedCount, 2u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(m_vault->fetchDocument(testGuid(i)).charCount, s_countManuscriptChars(s_u8ToWString(bodies[i])));
    // The recount rewrites charCount without touching updatedAt.
    EXPECT_EQ(sql("select count(*) from documents where updatedAt = " + std::to_string(kUpdated) + ";"), "4\n");
    auto counts = m_vault->fetchDocumentCharCounts();
    EXPECT_EQ(counts.size(), 4u);
}

TEST_F(KolvaVaultDocuments, ManuscriptMetricsBatchKeepsRequestOrder)
{
    std::vector<GUID> ids;
    // 401 ids are enough to make the batch run as two "with target" statements instead of one.
    for (uint32_t i = 0; i < 401; ++i)
        ids.push_back(testGuid(i));
    // Duplicate ids are answered by position, so both slots get the same data.
    ids[5] = ids[400]; // duplicates give duplicate rows
    // The updatedAt and writeEndAt arguments are 0, so rows 5 and 400 read them back as zero.
    m_vault->storeImportedDocument(testGuid(400), "本文", 2, kCreated, 0, kBegin, 0);
    m_vault->storeWritingMetrics(testGuid(400), 10, 4, 2, 1, 1, 5, "◇◇", 3);
    m_vault->storeWritingMetrics(testGuid(7), 1, 2, 3, 4, 5, 5, "", 0);

    int statements = 0;
    // The trace callback receives the statement in p. The rfind(..., 0) == 0 check is a prefix
    // test that counts only the batch queries.
    sqlite3_trace_v2(
        m_vault->connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            if (std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(p))).rfind("with target", 0) == 0)
                ++*static_cast<int*>(ctx);
            return 0;
        },
        &statements);
    const auto rows = m_vault->fetchManuscriptMetricsBatch(ids);
    EXPECT_EQ(statements, 2);
    ASSERT_EQ(rows.size(), 401u);
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].nodeId, ids[i]);
    // Slot 5 repeats id 400, so both slots are checked against the same document and metrics.
    for (size_t i : {size_t(5), size_t(400)}) {
        EXPECT_TRUE(rows[i].hasDocument);
        EXPECT_EQ(rows[i].charCount, 2u);
        EXPECT_EQ(rows[i].createdAt, kCreated);
        EXPECT_EQ(rows[i].writeBeginAt, kBegin);
        EXPECT_FALSE(rows[i].updatedAt);
        EXPECT_TRUE(rows[i].hasMetrics);
        EXPECT_EQ(rows[i].totalCharCount, 10u);
        EXPECT_EQ(rows[i].sceneChangeMarker, "◇◇");
        EXPECT_EQ(rows[i].softSceneChangeLines, 3u);
    }
    EXPECT_EQ(rows[7].sceneChangeMarker, "＊＊＊＊"); // an empty stored marker reads as the default
    EXPECT_EQ(rows[7].softSceneChangeCount, 5u);
    EXPECT_FALSE(rows[7].hasDocument);
    // A node with neither a document nor metrics still gets a row, and its parserVersion reads as
    // 5.
    EXPECT_FALSE(rows[8].hasDocument || rows[8].hasMetrics || rows[8].metricsDeleted);
    EXPECT_EQ(rows[8].parserVersion, 5u);
    EXPECT_TRUE(m_vault->fetchManuscriptMetricsBatch({}).empty());

    m_vault->deleteWritingMetrics(testGuid(7));
    // Deleting metrics that are already gone is expected not to throw.
    m_vault->deleteWritingMetrics(testGuid(7)); // not there any more: no error
    EXPECT_FALSE(m_vault->fetchManuscriptMetricsBatch({testGuid(7)})[0].hasMetrics);
}

} // namespace
