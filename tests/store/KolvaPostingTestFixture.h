// A real vault folder for the posting-site and contest tests: two posting sites, one contest
// and a work whose two revisions hold manuscripts with known counts, all committed; indices
// survive a reopen. Every commit checks the vault's foreign keys.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "model/outline/KolvaPostingOverview.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace kolva_test {

using K = KolvaNodeKind::Value;

// Runs fn and returns the message of the std::exception it throws, or "(no exception)" when it
// returns normally; an exception not derived from std::exception passes through to the test.
inline std::string exceptionText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

constexpr int64_t kTick = 1;

// Each test gets a fresh temp vault: SetUp opens it, the first open builds and commits the tree,
// and reopen() closes the session and opens it again, finding the tracked indices anew by
// identifier.
class KolvaPostingFixture : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open()
    {
        // Every open reads the same folder, so from the second open on the tree is already in the
        // vault and only the indices are looked up again.
        m_session = openSession(m_dir.path());
        if (m_built) {
            relocate();
            return;
        }
        m_built = true;
        KolvaOutlineState& o = outline();
        // The slot count before any append; together with m3, the last node appended, it bounds
        // the metrics recompute.
        const uint32_t firstNew = o.nodeCount();
        m_siteA = s_appendTestNode(o, o.indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイトA");
        m_siteB = s_appendTestNode(o, o.indexOf(KolvaFixedNodeId::PostingSiteRoot), K::PostingSite, "サイトB");
        m_kobo = s_appendTestNode(o, o.indexOf(KolvaFixedNodeId::KoboRoot), K::Kobo, "新人賞");
        m_work = s_appendTestWork(o, o.worksRootNode().m_data.m_index);
        m_revision2 = s_appendTestNode(o, m_work.draft, K::Revision, "第2稿");
        s_appendTestNode(o, m_revision2, K::Setting, "設定", KolvaNodeType::System);
        const uint32_t root2 = s_appendTestNode(o, m_revision2, K::ManuscriptsRoot, "原稿", KolvaNodeType::System);
        const uint32_t m1 = s_appendTestNode(o, m_work.manuscriptsRoot, K::Manuscript, "一章");
        const uint32_t m2 = s_appendTestNode(o, m_work.manuscriptsRoot, K::Manuscript, "二章");
        const uint32_t m3 = s_appendTestNode(o, root2, K::Manuscript, "改稿");
        // The character counts are set after the recompute so the tests can rely on known values:
        // 1000 and 500 under the work's first manuscripts root, 70 under the second revision's
        // root.
        o.recomputeMetricsFrom(firstNew, m3);
        o.setNodeCharCount(m1, 1000);
        o.setNodeCharCount(m2, 500);
        o.setNodeCharCount(m3, 70);
        // Every slot is marked dirty, the fixed roots included, so the commit writes the whole
        // outline and not only the new nodes.
        for (uint32_t i = 0; i < o.nodeCount(); ++i)
            o.markDirty(i);
        commit();
        // Records the identifiers in tracked() order; relocate() later reads them back in that
        // same order.
        remember();
    }
    // Indices after a reopen are found again by identifier.
    void remember()
    {
        // Called only on the first build, so the list in tracked() must keep its order and length
        // between this call and every relocate().
        for (uint32_t* index : tracked())
            m_ids.push_back(outline().getNode(*index).m_data.m_nodeId);
    }
    void relocate()
    {
        // Walks the stored identifiers in step with tracked() and points each member at the slot
        // the reopened outline gave that identifier.
        auto ids = m_ids.begin();
        for (uint32_t* index : tracked())
            *index = outline().indexOf(*ids++);
    }
    // Only these members follow a reopen; any other index kept by the fixture, such as
    // m_work.manuscriptsRoot, still holds its old slot number afterwards.
    std::vector<uint32_t*> tracked()
    {
        return {&m_siteA, &m_siteB, &m_kobo, &m_work.works, &m_work.published, &m_work.revision, &m_revision2,
                &m_work.draft};
    }
    void reopen()
    {
        // The old session is released before open() so the vault is closed before a new session
        // opens it.
        m_session.reset();
        open();
    }

    KolvaWorkspaceSession& session() { return *m_session; }
    KolvaOutlineState& outline() { return *m_session->outlineState(); }
    KolvaOutlineNode node(uint32_t index) { return outline().getNode(index); }
    GUID id(uint32_t index) { return node(index).m_data.m_nodeId; }
    std::string vault(const std::string& sql) { return sqliteOut(databaseOf(m_dir.path()), sql); }
    void commit()
    {
        // An empty bulk is enough: its commit flushes whatever is dirty in the session.
        auto bulk = session().beginBulk();
        bulk.commit();
        // The sqlite3 tool prints nothing for foreign_key_check when no row breaks a foreign key.
        EXPECT_EQ(vault("pragma foreign_key_check;"), "") << "every commit keeps the foreign keys";
    }
    uint32_t publish(uint32_t revision) { return outline().addPublishedRevision(m_work.published, revision, 0); }
    void setRoute(const char* route, uint32_t site)
    {
        KolvaKoboSettings s;
        s.entryRoute = route;
        // A site of kNoNodeIndex stores a default-constructed GUID instead of a site's identifier.
        s.postingSiteNodeId = site == kNoNodeIndex ? GUID{} : id(site);
        // The settings are stored in a bulk of their own so they are committed before the call
        // returns.
        auto bulk = session().beginBulk();
        session().storeKoboSettings(id(m_kobo), s);
        bulk.commit();
    }
    // The published-revision slot of each row, in the order the overview lists them.
    std::vector<uint32_t> rowNodes(const KolvaPostingSiteOverview& overview)
    {
        std::vector<uint32_t> out;
        for (const auto& row : overview.publications)
            out.push_back(row.publishedRevisionIndex);
        return out;
    }

    KolvaTestTempDir m_dir;
    std::unique_ptr<KolvaWorkspaceSession> m_session;
    bool m_built = false;
    std::vector<GUID> m_ids;
    uint32_t m_siteA = 0, m_siteB = 0, m_kobo = 0, m_revision2 = 0;
    KolvaTestWork m_work{};
};


} // namespace kolva_test
