// The journal's pending rows: documents, writing metrics, media, family roots and deleted
// nodes, read back whole or in pages of 1000 by rowid.
#include "store/journal/KolvaDirtyVault.h"

#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

namespace {

using kolva_test::blobLiteral;
using kolva_test::runtimeErrorText;
using kolva_test::sqliteOut;
using kolva_test::testGuid;

// The journal opens in SetUp. sql() reads the same file through a separate connection, so its
// output shows what is committed on disk.
class KolvaDirtyVaultRows : public ::testing::Test {
protected:
    void SetUp() override { m_dirty = KolvaDirtyVault::open(path()); }
    std::filesystem::path path() const { return m_dir / "dirty.db"; }
    // Returns sqliteOut's text, one line per row with columns joined by '|'.
    std::string sql(const std::string& text) { return sqliteOut(path(), text); }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaDirtyVault> m_dirty;
};

TEST_F(KolvaDirtyVaultRows, DocumentsRoundTripAndReplace)
{
    KolvaDirtyDocument pending;
    pending.kind = KolvaDocumentStoreKind::Imported;
    pending.document.nodeId = testGuid(1);
    pending.document.body = "本文";
    pending.document.charCount = 2;
    pending.document.updatedAt = 5;
    pending.writeEndAt = 7;
    m_dirty->storeDocument(pending);
    // Imported is stored as kind 5. The body goes in as a blob, unset times are NULL, and
    // writeEndAt 7 comes from the wrapper field.
    EXPECT_EQ(sql("select kind, typeof(body), writeBeginAt is null, writeEndAt, createdAt is null, updatedAt "
                  "from documents;"),
              "5|blob|1|7|1|5\n");

    KolvaDirtyDocument read;
    // fetchDocument fills the out-parameter and returns true on a hit.
    ASSERT_TRUE(m_dirty->fetchDocument(testGuid(1), read));
    EXPECT_EQ(read.kind, KolvaDocumentStoreKind::Imported);
    EXPECT_EQ(read.document.body, pending.document.body);
    // A NULL writeBeginAt reads back as 0 on the wrapper and as false on the document field.
    EXPECT_EQ(read.writeBeginAt, 0);
    EXPECT_FALSE(read.document.writeBeginAt);
    EXPECT_EQ(read.writeEndAt, 7);
    EXPECT_EQ(read.document.writeEndAt, 7);
    EXPECT_FALSE(read.document.createdAt);
    EXPECT_EQ(read.document.updatedAt, 5);
    // Stored again as read, the row is unchanged.
    m_dirty->storeDocument(read);
    EXPECT_EQ(sql("select kind, hex(body), charCount, writeBeginAt is null, writeEndAt, createdAt is null, updatedAt "
                  "from documents;"),
              "5|E69CACE69687|2|1|7|1|5\n");

    // A second store replaces every column; an empty body is a zero-length blob.
    KolvaDirtyDocument empty;
    empty.kind = KolvaDocumentStoreKind::WritePeriod;
    empty.document.nodeId = testGuid(1);
    m_dirty->storeDocument(empty);
    // The WritePeriod store leaves one row for the key with kind 3. The unset writeEndAt becomes
    // NULL again.
    EXPECT_EQ(sql("select count(*), kind, typeof(body), length(body), writeEndAt is null from documents;"),
              "1|3|blob|0|1\n");

    KolvaDirtyDocument untouched;
    untouched.document.body = "keep";
    // A miss returns false and leaves the out-parameter as it was.
    EXPECT_FALSE(m_dirty->fetchDocument(testGuid(2), untouched));
    EXPECT_EQ(untouched.document.body, "keep");
}

TEST_F(KolvaDirtyVaultRows, PagesHoldAThousandRows)
{
    {
        // One transaction for 1000 stores. In the fresh table they take rowids 1 to 1000.
        KolvaDirtyVault::Transaction transaction(*m_dirty);
        for (uint32_t i = 0; i < 1000; ++i) {
            KolvaDirtyDocument d;
            d.document.nodeId = testGuid(i);
            m_dirty->storeDocument(d);
        }
        transaction.commit();
    }
    const auto first = m_dirty->fetchDocumentBatch(0);
    EXPECT_EQ(first.rows.size(), 1000u);
    EXPECT_FALSE(first.last);
    // lastRowid is the rowid of the page's final row, and the caller passes it back as the next
    // cursor.
    EXPECT_EQ(first.lastRowid, 1000);
    EXPECT_EQ(first.rows[999].document.nodeId, testGuid(999));
    // A full page reports last false even when nothing follows. The next call then returns an
    // empty page, with last true and lastRowid 0.
    const auto second = m_dirty->fetchDocumentBatch(first.lastRowid);
    EXPECT_TRUE(second.rows.empty());
    EXPECT_TRUE(second.last);
    EXPECT_EQ(second.lastRowid, 0);

    std::vector<GUID> ids;
    for (uint32_t i = 0; i < 1001; ++i)
        ids.push_back(testGuid(i));
    // 1001 deletes split into a full page of 1000 and a second page of one, and only the second is
    // marked last.
    m_dirty->storeWritingMetricsDeletes(ids);
    const auto metrics = m_dirty->fetchWritingMetricsBatch(0);
    EXPECT_EQ(metrics.rows.size(), 1000u);
    EXPECT_FALSE(metrics.last);
    const auto rest = m_dirty->fetchWritingMetricsBatch(metrics.lastRowid);
    ASSERT_EQ(rest.rows.size(), 1u);
    EXPECT_TRUE(rest.last);
    // Pages follow rowid order, so the 1001st id stored is the one left over.
    EXPECT_EQ(rest.rows[0].nodeId, testGuid(1000));
}

TEST_F(KolvaDirtyVaultRows, MetricsDeletesResetAPendingRowInPlace)
{
    // A complete kind 1 metrics row for key 1, written directly.
    sql("insert into writingMetrics values (" + blobLiteral(testGuid(1)) + ", 1, 10, 4, 3, 2, 1, 5, '◇', 3);");
    m_dirty->storeWritingMetricsDeletes({testGuid(1), testGuid(2)});
    // Key 1 keeps rowid 1 with its counts zeroed and kind 2. Key 2 gets a new row with the same
    // reset values, so the delete resets the row in place rather than re-inserting it.
    EXPECT_EQ(sql("select rowid, kind, totalCharCount, dialogueCharCount, sceneCount, hardSceneChangeCount, "
                  "softSceneChangeCount, parserVersion, sceneChangeMarker, softSceneChangeLines from writingMetrics "
                  "order by rowid;"),
              "1|2|0|0|0|0|0|1|＊＊＊＊|2\n2|2|0|0|0|0|0|1|＊＊＊＊|2\n");
    const auto batch = m_dirty->fetchWritingMetricsBatch(0);
    ASSERT_EQ(batch.rows.size(), 2u);
    // Kind 2 reads back as Delete.
    EXPECT_EQ(batch.rows[0].kind, KolvaWritingMetricsStoreKind::Delete);
    EXPECT_EQ(batch.rows[0].parserVersion, 1u);
}

TEST_F(KolvaDirtyVaultRows, ManuscriptMetricsBatchInRequestOrder)
{
    std::vector<GUID> ids;
    // Ids 400 down to 0 are requested. Results must follow this order rather than key or rowid
    // order.
    for (uint32_t i = 0; i < 401; ++i)
        ids.push_back(testGuid(400 - i));
    KolvaDirtyDocument d;
    d.document.nodeId = testGuid(0); // the last id requested
    d.document.charCount = 12;
    d.writeBeginAt = 3;
    m_dirty->storeDocument(d);
    sql("insert into writingMetrics values (" + blobLiteral(testGuid(0)) + ", 1, 10, 4, 3, 2, 1, 5, '', 3);");
    // Key 400, the first one requested, only has a metrics delete.
    m_dirty->storeWritingMetricsDeletes({testGuid(400)});

    int statements = 0;
    // Counts the statements that start with "with target". Two for 401 ids shows the lookup is
    // split across more than one query.
    sqlite3_trace_v2(
        m_dirty->connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            if (std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(p))).rfind("with target", 0) == 0)
                ++*static_cast<int*>(ctx);
            return 0;
        },
        &statements);
    const auto rows = m_dirty->fetchManuscriptMetricsBatch(ids);
    EXPECT_EQ(statements, 2);
    ASSERT_EQ(rows.size(), 401u);
    // Every requested id gets an entry in its request position, even with no journal data.
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].nodeId, ids[i]);
    EXPECT_TRUE(rows[0].metricsDeleted);
    EXPECT_FALSE(rows[0].hasMetrics || rows[0].hasDocument);
    // Key 0 merges its pending document (charCount, writeBeginAt) with its pending metrics row in
    // one entry.
    EXPECT_TRUE(rows[400].hasDocument);
    EXPECT_EQ(rows[400].charCount, 12u);
    EXPECT_EQ(rows[400].writeBeginAt, 3);
    EXPECT_TRUE(rows[400].hasMetrics);
    EXPECT_EQ(rows[400].softSceneChangeCount, 1u);
    EXPECT_EQ(rows[400].softSceneChangeLines, 3u);
    // An id with nothing pending has all three flags false.
    EXPECT_FALSE(rows[200].hasDocument || rows[200].hasMetrics || rows[200].metricsDeleted);
    EXPECT_TRUE(m_dirty->fetchManuscriptMetricsBatch({}).empty());
}

TEST_F(KolvaDirtyVaultRows, FamilyRootsDeletedNodesAndMedia)
{
    // The second call re-stores key 1. The table below shows it kept rowid 1 while its family root
    // became testGuid(5).
    m_dirty->storeNodeFamilyRoots({{testGuid(1), testGuid(2), GUID{}}, {testGuid(3), GUID{}, testGuid(4)}});
    m_dirty->storeNodeFamilyRoots({{testGuid(1), testGuid(5), GUID{}}});
    EXPECT_EQ(sql("select rowid, revisionRootNodeId is null, length(familyRootNodeId) from nodeFamilyRoots order by rowid;"),
              "1|1|16\n2|0|16\n");
    const auto roots = m_dirty->fetchNodeFamilyRootBatch(0);
    ASSERT_EQ(roots.rows.size(), 2u);
    EXPECT_EQ(roots.rows[0].familyRootNodeId, testGuid(5));
    EXPECT_EQ(roots.rows[0].revisionRootNodeId, GUID{});
    EXPECT_EQ(roots.rows[1].revisionRootNodeId, testGuid(4));
    EXPECT_EQ(roots.lastRowid, 2);
    EXPECT_TRUE(roots.last);

    // Counts "begin immediate;" statements. Zero after the three empty calls shows that empty
    // input opens no transaction.
    int begins = 0;
    sqlite3_trace_v2(
        m_dirty->connection(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            if (std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(p))) == "begin immediate;")
                ++*static_cast<int*>(ctx);
            return 0;
        },
        &begins);
    m_dirty->markNodesDeleted({});
    m_dirty->storeNodeFamilyRoots({});
    m_dirty->storeWritingMetricsDeletes({});
    EXPECT_EQ(begins, 0);
    m_dirty->markNodesDeleted({testGuid(7), testGuid(7)});
    m_dirty->markNodesDeleted({testGuid(7), testGuid(8)});
    // Repeated ids, within one call and across calls, are kept once each.
    EXPECT_EQ(m_dirty->fetchDeletedNodes(), (std::vector<GUID>{testGuid(7), testGuid(8)}));

    sql("insert into media values (" + blobLiteral(testGuid(9)) + ", 'image/png', x'0102');");
    const KolvaMedia media = m_dirty->fetchMedia(testGuid(9));
    EXPECT_TRUE(media.found);
    EXPECT_EQ(media.bytes, (std::vector<uint8_t>{1, 2}));
    // A missing media id returns found false rather than throwing.
    EXPECT_FALSE(m_dirty->fetchMedia(testGuid(10)).found);
    const auto stores = m_dirty->fetchMediaStores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].mimeType, "image/png");
}

TEST_F(KolvaDirtyVaultRows, MalformedIdentifiersFailTheRead)
{
    // Ids of 2 and 1 bytes, written directly. Each typed read below checks the length and throws
    // with its own message.
    sql("insert into deleteNodes values (x'0102');"
        "insert into media values (x'01', 'image/png', x'00');"
        "insert into documents (nodeId, kind) values (x'01', 1);");
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->fetchDeletedNodes(); }), "bad dirty delete nodeId");
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->fetchMediaStores(); }), "bad dirty mediaId");
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->fetchDocumentBatch(0); }), "bad dirty document nodeId");
}

} // namespace
