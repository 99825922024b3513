// The outline's edits on a disk that fails under them (the SQLite fault VFS, KolvaDiskFaultRun.h):
// a failed edit leaves memory as the vault holds it, a later edit commits, and the reopened
// vault holds a whole tree. A move to the trash whose journal write failed once cut a folder
// loose: memory kept the move, the next edit of the old parent stored it without the folder.
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "store/KolvaDiskFaultRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace kolva_test;
namespace K = KolvaNodeKind;

// One named edit that the fault run repeats. The name becomes the test's suffix through the
// instantiation's name generator, so each name must stay a distinct ASCII identifier.
struct EditCase {
    const char* name;
    void (*run)(KolvaWorkspaceSession& session);
};

// gtest prints a parameter through this overload in failure messages, so a failing case shows its
// name rather than the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os)
{
    *os << c.name;
}

// Names are looked up inside each edit when it runs, so they resolve against whichever session the
// fault run hands in, not against the template's session.
uint32_t s_named(KolvaWorkspaceSession& session, const char* name)
{
    return s_nodeNamed(*session.outlineState(), name);
}

uint32_t s_append(KolvaWorkspaceSession& session, uint32_t parent, uint32_t kind, const std::string& name)
{
    return session.appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
}

// The trash node's index, used as the target parent by the MoveOntoTheTrash case.
uint32_t s_trash(KolvaWorkspaceSession& session)
{
    return session.outlineState()->trashNode().m_data.m_index;
}

// The cases act on the tree SetUp builds: 資料 holding the note メモ, the empty 別置き, and 屑 already in
// the trash, so that EmptyTrash has a subtree with a stored document to remove.
const EditCase kCases[] = {
    {"Insert", [](KolvaWorkspaceSession& s) { s_append(s, s_named(s, "資料"), K::Generic, "新しい項目"); }},
    {"Clone",
     [](KolvaWorkspaceSession& s) { s.cloneNode(s_named(s, "資料"), s_named(s, "別置き"), 0, {}, nullptr); }},
    {"Duplicate", [](KolvaWorkspaceSession& s) { s.duplicateNode(s_named(s, "資料"), {}, nullptr); }},
    {"Move", [](KolvaWorkspaceSession& s) { s.moveNode(s_named(s, "メモ"), s_named(s, "別置き"), 0); }},
    {"MoveToTrash", [](KolvaWorkspaceSession& s) { s.moveToTrash(s_named(s, "資料")); }},
    {"MoveOntoTheTrash", [](KolvaWorkspaceSession& s) { s.moveNode(s_named(s, "資料"), s_trash(s), 0); }},
    {"EmptyTrash", [](KolvaWorkspaceSession& s) { s.emptyTrash(); }},
    {"BulkOfEdits",
     [](KolvaWorkspaceSession& s) {
         // All six edits share one bulk that commits only at the end, so a fault can strike a
         // single commit that carries a rename, an expansion, an insert, a document, a move and a
         // trash move together.
         KolvaBulkPersistenceGuard bulk = s.beginBulk();
         s.outlineState()->rename(s_named(s, "別置き"), "改名");
         s.setExpanded(s_named(s, "資料"), true);
         // The lookup of "改名" only succeeds because the rename above ran first; the new node then
         // receives メモ and a document before 資料 goes to the trash.
         const uint32_t made = s_append(s, s_named(s, "改名"), K::Generic, "束の中");
         s.saveDocument(s.outlineState()->getNode(made).m_data.m_nodeId, "束の本文", 4);
         s.moveNode(s_named(s, "メモ"), made, 0);
         s.moveToTrash(s_named(s, "資料"));
         bulk.commit();
     }},
};

class KolvaWorkspaceSessionDiskFaultTest : public ::testing::TestWithParam<EditCase> {
protected:
    // Builds the template vault once per case; the fault run takes this folder and a separate
    // trial folder, so the template itself is not the one the faults strike.
    void SetUp() override
    {
        std::filesystem::create_directory(m_template);
        auto session = openSession(m_template);
        KolvaOutlineState& o = *session->outlineState();
        const uint32_t generic = o.genericRootNode().m_data.m_index;
        const uint32_t folder = s_append(*session, generic, K::Generic, "資料");
        const uint32_t note = s_append(*session, folder, K::Generic, "メモ");
        session->saveDocument(o.getNode(note).m_data.m_nodeId, "覚え書き", 4);
        s_append(*session, generic, K::Generic, "別置き");
        const uint32_t junk = s_append(*session, generic, K::Generic, "屑");
        const uint32_t inner = s_append(*session, junk, K::Generic, "屑の中");
        session->saveDocument(o.getNode(inner).m_data.m_nodeId, "捨てる", 3);
        // Trashing 屑 with a child that holds a document gives the trash content before any case
        // runs.
        session->moveToTrash(junk);
    }

    KolvaTestTempDir m_dir;
    std::filesystem::path m_template = m_dir.path() / "template";
};

TEST_P(KolvaWorkspaceSessionDiskFaultTest, AFailedEditLeavesMemoryAsTheVaultAndTheReopenedTreeWhole)
{
    DiskFaultRun run(m_template, m_dir.path() / "trial");
    // The message reads runAll's result as the number of runs in which a fault struck the edit, so
    // zero means this case exercised nothing.
    EXPECT_GT(run.runAll(GetParam().run), 0u) << "no fault struck the operation";
}

INSTANTIATE_TEST_SUITE_P(Edits, KolvaWorkspaceSessionDiskFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

} // namespace
