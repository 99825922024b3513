// The journal's pending node attributes: a key holds a pending row or a delete marker, never
// both; default states become markers; a refused row rolls the journal back. Work settings
// have no delete form.
#include "store/journal/KolvaDirtyVault.h"

#include "store/KolvaStoreTestSupport.h"
#include "support/KolvaExceptionText.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using kolva_test::runtimeErrorText;
using kolva_test::testGuid;

// One record type with a delete form: its tables, a stored and the default state, and the
// journal operations that serve it.
struct ReviewTraits {
    using Record = KolvaManuscriptReviewStatus;
    // Names of the pending-row table and the delete-marker table, which the fixture's rows() and
    // markers() count directly. Storing a record whose status equals kDefault is expected to
    // behave as a delete.
    static constexpr const char* kRows = "manuscriptReviewStatuses";
    static constexpr const char* kMarkers = "deleteManuscriptReviewStatuses";
    static constexpr const char* kDefault = "writing";
    // Builds the record for key testGuid(n). reviewedAt is 5 because the attribute test below
    // shows a "reviewed" row with a time of 0 refused by the schema. A zero time would make the
    // stored() case fail before any marker logic is reached.
    static Record make(uint32_t n, const char* status)
    {
        Record r;
        r.manuscriptNodeId = testGuid(n);
        r.status = status;
        r.reviewedAt = 5;
        return r;
    }
    // Two distinct non-default states. Storing one and then the other over the same key makes an
    // upsert visible as a status change.
    static const char* stored() { return "reviewed"; }
    static const char* other() { return "ready"; }
    static GUID key(const Record& r) { return r.manuscriptNodeId; }
    static void store(KolvaDirtyVault& v, const Record& r) { v.storeManuscriptReviewStatus(r); }
    static void erase(KolvaDirtyVault& v, uint32_t n) { v.deleteManuscriptReviewStatus(testGuid(n)); }
    static std::optional<Record> fetch(KolvaDirtyVault& v, uint32_t n) { return v.fetchManuscriptReviewStatus(testGuid(n)); }
    static std::vector<Record> stores(KolvaDirtyVault& v) { return v.fetchManuscriptReviewStatusStores(); }
    static std::vector<Record> deletes(KolvaDirtyVault& v) { return v.fetchManuscriptReviewStatusDeletes(); }
};

// The records keyed by nodeId with an updatedAt (AI memo states, AI work marks): one row of
// names and journal operations each.
template <class R>
struct NodeKeyedCase {
    // A plain aggregate so it can be a constexpr object passed by reference as a template
    // argument. The first five fields fill the same roles as ReviewTraits' constants.
    const char* rows;
    const char* markers;
    const char* defaultStatus;
    const char* stored;
    const char* other;
    // Pointers to vault members, called through .* in NodeKeyedTraits. Their signatures must match
    // the vault's methods exactly or the constexpr initializers below will not compile.
    void (KolvaDirtyVault::*store)(const R&);
    void (KolvaDirtyVault::*erase)(const GUID&);
    std::optional<R> (KolvaDirtyVault::*fetch)(const GUID&);
    std::vector<R> (KolvaDirtyVault::*stores)();
    std::vector<R> (KolvaDirtyVault::*deletes)();
};

// Memo statuses: "active" is the delete-form default, while "done" and "hiddenFromAi" are the two
// stored states.
constexpr NodeKeyedCase<KolvaAgentMemoAttribute> kMemoCase{
    "agentMemoAttributes", "deleteAgentMemoAttributes", "active", "done", "hiddenFromAi",
    &KolvaDirtyVault::storeAgentMemoAttribute, &KolvaDirtyVault::deleteAgentMemoAttribute,
    &KolvaDirtyVault::fetchAgentMemoAttribute, &KolvaDirtyVault::fetchAgentMemoAttributeStores,
    &KolvaDirtyVault::fetchAgentMemoAttributeDeletes};
// The AI work case fills the same roles as kMemoCase; its three status strings are the default,
// stored and other states, in that order.
constexpr NodeKeyedCase<KolvaNodeAiWorkStatus> kAiWorkCase{
    "nodeAiWorkStatuses", "deleteNodeAiWorkStatuses", "", "started", "analyzed",
    &KolvaDirtyVault::storeNodeAiWorkStatus, &KolvaDirtyVault::deleteNodeAiWorkStatus,
    &KolvaDirtyVault::fetchNodeAiWorkStatus, &KolvaDirtyVault::fetchNodeAiWorkStatusStores,
    &KolvaDirtyVault::fetchNodeAiWorkStatusDeletes};

// Each NodeKeyedCase object yields its own traits type. Its static constants are read from C at
// compile time, so the case objects need static storage and must be constexpr.
template <class R, const NodeKeyedCase<R>& C>
struct NodeKeyedTraits {
    using Record = R;
    static constexpr const char* kRows = C.rows;
    static constexpr const char* kMarkers = C.markers;
    static constexpr const char* kDefault = C.defaultStatus;
    static Record make(uint32_t n, const char* status)
    {
        Record r;
        r.nodeId = testGuid(n);
        r.status = status;
        // A nonzero time, since the schema refuses some node-keyed rows with a zero time
        // (agentMemoAttributes with 'done' and 0 in the schema test).
        r.updatedAt = 5;
        return r;
    }
    static const char* stored() { return C.stored; }
    static const char* other() { return C.other; }
    static GUID key(const Record& r) { return r.nodeId; }
    // Calls the vault member named in the case through its pointer, so this one template serves
    // both memo and AI work records.
    static void store(KolvaDirtyVault& v, const Record& r) { (v.*C.store)(r); }
    static void erase(KolvaDirtyVault& v, uint32_t n) { (v.*C.erase)(testGuid(n)); }
    static std::optional<Record> fetch(KolvaDirtyVault& v, uint32_t n) { return (v.*C.fetch)(testGuid(n)); }
    static std::vector<Record> stores(KolvaDirtyVault& v) { return (v.*C.stores)(); }
    static std::vector<Record> deletes(KolvaDirtyVault& v) { return (v.*C.deletes)(); }
};

using MemoTraits = NodeKeyedTraits<KolvaAgentMemoAttribute, kMemoCase>;
using AiWorkTraits = NodeKeyedTraits<KolvaNodeAiWorkStatus, kAiWorkCase>;

// Typed fixture: each traits type gets its own temporary directory and freshly opened journal.
template <class Traits>
class KolvaDirtyVaultMarkers : public ::testing::Test {
protected:
    // Counts the raw tables rather than going through fetch. This lets the tests tell a pending
    // row from a delete marker, which fetch does not report.
    uint64_t rows() { return m_dirty->countRows(Traits::kRows); }
    uint64_t markers() { return m_dirty->countRows(Traits::kMarkers); }

    KolvaTestTempDir m_dir;
    // m_dir is declared first, so it exists before open runs and is destroyed after m_dirty closes
    // the journal.
    std::unique_ptr<KolvaDirtyVault> m_dirty = KolvaDirtyVault::open(m_dir / "dirty.db");
};

using MarkerTypes = ::testing::Types<ReviewTraits, MemoTraits, AiWorkTraits>;
// Runs every typed test below once for each of the three record kinds.
TYPED_TEST_SUITE(KolvaDirtyVaultMarkers, MarkerTypes);

TYPED_TEST(KolvaDirtyVaultMarkers, RowAndMarkerExcludeEachOther)
{
    using T = TypeParam;
    KolvaDirtyVault& dirty = *this->m_dirty;
    T::store(dirty, T::make(1, T::stored()));
    T::store(dirty, T::make(1, T::other())); // an upsert: still one row
    // Two stores to key 1 leave a single pending row.
    EXPECT_EQ(this->rows(), 1u);
    ASSERT_TRUE(T::fetch(dirty, 1).has_value());
    EXPECT_EQ(T::fetch(dirty, 1)->status, T::other());
    // A fetched pending row reports exists as true.
    EXPECT_TRUE(T::fetch(dirty, 1)->exists);

    // The default state is a delete: the pending row goes and a marker stays.
    T::store(dirty, T::make(1, T::kDefault));
    // The default-state store removed key 1's row (0) and left one marker (1). fetch then finds
    // nothing, because it reads pending rows only.
    EXPECT_EQ(this->rows(), 0u);
    EXPECT_EQ(this->markers(), 1u);
    EXPECT_FALSE(T::fetch(dirty, 1).has_value());
    // A marker read back is a full record: its key, the default status and exists true.
    const auto markers = T::deletes(dirty);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(T::key(markers[0]), testGuid(1));
    EXPECT_EQ(markers[0].status, T::kDefault);
    EXPECT_TRUE(markers[0].exists);

    // A second delete keeps one marker; a later store clears it.
    T::erase(dirty, 1);
    // Deleting a key that already has a marker keeps the count at one rather than adding a second
    // marker.
    EXPECT_EQ(this->markers(), 1u);
    T::store(dirty, T::make(1, T::stored()));
    // The store removes key 1's marker and brings back a pending row, keeping the two tables
    // exclusive.
    EXPECT_EQ(this->markers(), 0u);
    EXPECT_EQ(this->rows(), 1u);

    // The expected order, key 1 then key 2, is the order the rows were stored in this test. Key
    // 1's entry carries its latest status.
    T::store(dirty, T::make(2, T::other()));
    const auto stores = T::stores(dirty);
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(T::key(stores[0]), testGuid(1));
    EXPECT_EQ(stores[0].status, T::stored());
    EXPECT_EQ(T::key(stores[1]), testGuid(2));
}

TYPED_TEST(KolvaDirtyVaultMarkers, RefusedRowRollsTheJournalBack)
{
    using T = TypeParam;
    KolvaDirtyVault& dirty = *this->m_dirty;
    // Committed before any explicit transaction: a marker for key 1 and a row for key 2.
    T::erase(dirty, 1);
    T::store(dirty, T::make(2, T::stored()));
    // Inside a bulk's journal transaction: the refused store dooms the whole of it.
    KolvaDirtyVault::Transaction outer(dirty);
    T::store(dirty, T::make(3, T::other()));
    // runtimeErrorText yields "(no exception)" when nothing is thrown, so this checks that the
    // unknown status was refused.
    EXPECT_NE(runtimeErrorText([&] { T::store(dirty, T::make(1, "bogus")); }), "(no exception)");
    // Depth 0 shows the refusal rolled back the whole transaction, not just the failing statement.
    EXPECT_EQ(dirty.transactionDepth(), 0u);
    // The outer guard is still alive, but its commit now throws because nothing is active.
    EXPECT_EQ(runtimeErrorText([&] { outer.commit(); }), "dirty transaction is not active");
    // What was committed before the bulk stands: key 1's marker, key 2's row; key 3 is gone.
    EXPECT_EQ(this->markers(), 1u);
    // Key 1's marker survives. The refused store would have cleared it, but the rollback undid
    // that along with key 3's row.
    EXPECT_EQ(this->rows(), 1u);
    EXPECT_TRUE(T::fetch(dirty, 2).has_value());
    EXPECT_FALSE(T::fetch(dirty, 3).has_value());
}

// A single journal fixture for the record kinds checked one at a time.
class KolvaDirtyVaultAttributes : public ::testing::Test {
protected:
    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaDirtyVault> m_dirty = KolvaDirtyVault::open(m_dir / "dirty.db");
};

TEST_F(KolvaDirtyVaultAttributes, ReviewedNeedsAPositiveTimeAndReadyStoresNone)
{
    KolvaManuscriptReviewStatus status;
    status.manuscriptNodeId = testGuid(1);
    status.status = "reviewed";
    // "reviewed" with a time of 0 breaks a schema check. The error text joins the step name to a
    // translated reason.
    status.reviewedAt = 0;
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->storeManuscriptReviewStatus(status); }),
              "step store dirty manuscript review status failed\n\n原因：保存する内容がデータベースの制約に合いません。");
    // The refused store leaves no row behind.
    EXPECT_EQ(m_dirty->countRows("manuscriptReviewStatuses"), 0u);
    status.reviewedAt = 77;
    m_dirty->storeManuscriptReviewStatus(status);
    EXPECT_EQ(m_dirty->fetchManuscriptReviewStatus(testGuid(1))->reviewedAt, 77);
    // Switching to "ready" while the record still carries 77: the vault writes no time for this
    // state.
    status.status = "ready";
    m_dirty->storeManuscriptReviewStatus(status);
    const auto ready = m_dirty->fetchManuscriptReviewStatus(testGuid(1));
    EXPECT_EQ(ready->status, "ready");
    // The NULL column reads back as 0 on the record.
    EXPECT_EQ(ready->reviewedAt, 0);
    EXPECT_EQ(kolva_test::sqliteOut(m_dir / "dirty.db", "select quote(reviewedAt) from manuscriptReviewStatuses;"),
              "NULL\n");

    // Memo and AI work records with no time set are refused the same way.
    KolvaAgentMemoAttribute memo;
    memo.nodeId = testGuid(2);
    memo.status = "done";
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->storeAgentMemoAttribute(memo); }),
              "step store dirty agent memo attribute failed\n\n原因：保存する内容がデータベースの制約に合いません。");
    KolvaNodeAiWorkStatus work;
    work.nodeId = testGuid(2);
    work.status = "started";
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->storeNodeAiWorkStatus(work); }),
              "step store dirty node AI work status failed\n\n原因：保存する内容がデータベースの制約に合いません。");
}

TEST_F(KolvaDirtyVaultAttributes, WorkSettingsAreOneUpsertedRowWithoutDeleteForm)
{
    // A missing key still yields a record: the requested key, exists false, and the vault's
    // defaults for every other field.
    const KolvaWorkSettings none = m_dirty->fetchWorkSettings(testGuid(1));
    EXPECT_EQ(none.workNodeId, testGuid(1));
    EXPECT_FALSE(none.exists);
    EXPECT_FALSE(none.allowAi);
    EXPECT_EQ(none.goalChars, 0);
    EXPECT_EQ(none.author, "");
    EXPECT_EQ(none.sceneChangeMarker, "＊＊＊＊");
    EXPECT_EQ(none.softSceneChangeLines, 2u);
    EXPECT_EQ(none.manuscriptState, "draft");

    KolvaWorkSettings settings;
    settings.allowAi = true;
    settings.goalChars = 8000;
    settings.targetDeadlineAt = 1234;
    settings.author = "著者";
    settings.sceneChangeMarker = "";
    settings.softSceneChangeLines = 20;
    settings.manuscriptState = "unfinished";
    // The key comes from the argument, not from the record.
    settings.workNodeId = testGuid(9);
    // The second store with the same key upserts. fetchWorkSettingsStores then holds one row, with
    // the later goalChars.
    m_dirty->storeWorkSettings(testGuid(1), settings);
    settings.goalChars = 9000;
    m_dirty->storeWorkSettings(testGuid(1), settings);
    const KolvaWorkSettings read = m_dirty->fetchWorkSettings(testGuid(1));
    // The stored row's key is testGuid(1) from the argument; the record's testGuid(9) is ignored.
    EXPECT_EQ(read.workNodeId, testGuid(1));
    EXPECT_TRUE(read.exists);
    EXPECT_TRUE(read.allowAi);
    EXPECT_EQ(read.goalChars, 9000);
    EXPECT_EQ(read.targetDeadlineAt, 1234);
    EXPECT_EQ(read.author, "著者");
    EXPECT_EQ(read.sceneChangeMarker, "");
    EXPECT_EQ(read.softSceneChangeLines, 20u);
    EXPECT_EQ(read.manuscriptState, "unfinished");
    const auto stores = m_dirty->fetchWorkSettingsStores();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].goalChars, 9000);
}

TEST_F(KolvaDirtyVaultAttributes, MarkersAndRowsRequireSixteenByteIdentifiers)
{
    // Direct inserts of 2-byte ids, which these tables accept. Each fetch below checks for 16-byte
    // ids and throws, naming its table.
    m_dirty->exec("insert into deleteAgentMemoAttributes values (x'0102');");
    m_dirty->exec("insert into nodeAiWorkStatuses values (x'0102', 'started', 1);");
    m_dirty->exec("insert into works (workNodeId) values (x'0102');");
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->fetchAgentMemoAttributeDeletes(); }),
              "bad dirty delete agent memo attribute nodeId");
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->fetchNodeAiWorkStatusStores(); }), "bad dirty node AI work status nodeId");
    EXPECT_EQ(runtimeErrorText([&] { m_dirty->fetchWorkSettingsStores(); }), "bad dirty work settings nodeId");
}

} // namespace
