// Vaults whose stored node rows hold loops and bad child lists: every outline operation on
// them completes or fails with a message, never hangs, and the integrity check then
// repairs the tree for good.
#include "store/session/KolvaWorkspaceSession.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaIntegrityReport.h"
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaOutlineBuilder.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kolva_test;

namespace {

using K = KolvaNodeKind::Value;

// The nodes of the healthy vault the damage is written into: a work whose manuscripts root
// holds a manuscript and a chain of three folders with a manuscript at the bottom.
struct Tree {
    GUID work, manuscripts, manuscript, folderA, folderB, folderC, deep;
};

Tree s_makeVault(const std::filesystem::path& vault)
{
    auto session = openSession(vault);
    KolvaOutlineState& outline = *session->outlineState();
    const KolvaTestWork w = s_appendTestWork(outline, outline.indexOf(KolvaFixedNodeId::WorksRoot));
    const uint32_t manuscript = s_appendTestNode(outline, w.manuscriptsRoot, K::Manuscript, "第一話");
    const uint32_t a = s_appendTestNode(outline, w.manuscriptsRoot, K::ManuscriptsFolder, "第一部");
    const uint32_t b = s_appendTestNode(outline, a, K::ManuscriptsFolder, "第一章");
    const uint32_t c = s_appendTestNode(outline, b, K::ManuscriptsFolder, "第一節");
    const uint32_t deep = s_appendTestNode(outline, c, K::Manuscript, "第二話");
    for (uint32_t i = 0; i < outline.nodeCount(); ++i)
        outline.markDirty(i);
    auto bulk = session->beginBulk();
    bulk.commit();
    auto id = [&](uint32_t index) { return outline.getNode(index).m_data.m_nodeId; };
    const Tree tree{id(w.works), id(w.manuscriptsRoot), id(manuscript), id(a), id(b), id(c), id(deep)};
    // One more open adds what an open repairs (the AI memo folders of the revision), so
    // that the damaged copies open as a complete vault would.
    session.reset();
    openSession(vault).reset();
    return tree;
}

// Writes a node's child list as it lies in the vault: the GUIDs one after another.
void s_writeChildren(const std::filesystem::path& database, const GUID& node, const std::vector<GUID>& children)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "update nodes set children = ?1 where nodeId = ?2;", -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(statement, 1, children.data(), static_cast<int>(children.size() * sizeof(GUID)), SQLITE_TRANSIENT);
    sqlite3_bind_blob(statement, 2, &node, sizeof(GUID), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

struct Damage {
    const char* name;
    // The node the operations aim at, and the damage written into the rows.
    GUID Tree::*target;
    std::function<void(const std::filesystem::path& database, const Tree& t)> write;
};

const Damage kDamages[] = {
    {"OwnChild", &Tree::manuscript,
     [](const auto& db, const Tree& t) { s_writeChildren(db, t.manuscript, {t.manuscript}); }},
    {"TwoNodeCycle", &Tree::folderA, [](const auto& db, const Tree& t) { s_writeChildren(db, t.folderB, {t.folderA}); }},
    {"ThreeNodeCycle", &Tree::folderA,
     [](const auto& db, const Tree& t) { s_writeChildren(db, t.folderC, {t.deep, t.folderA}); }},
    {"ChildListedTwice", &Tree::manuscript,
     [](const auto& db, const Tree& t) { s_writeChildren(db, t.manuscripts, {t.manuscript, t.folderA, t.manuscript}); }},
    {"MissingChild", &Tree::manuscripts,
     [](const auto& db, const Tree& t) { s_writeChildren(db, t.manuscripts, {t.manuscript, s_newGuid(), t.folderA}); }},
};

struct Operation {
    const char* name;
    std::function<void(KolvaOutlineState& outline, uint32_t target, uint32_t work)> run;
};

const Operation kOperations[] = {
    {"Open", [](KolvaOutlineState&, uint32_t, uint32_t) {}},
    {"Insert",
     [](KolvaOutlineState& o, uint32_t target, uint32_t) {
         o.insertChild(target, KolvaOutlineNodeData(KolvaNodeType::User, K::Manuscript, s_newGuid(), false, "新規"), 0);
     }},
    {"Move",
     [](KolvaOutlineState& o, uint32_t target, uint32_t work) {
         const uint32_t manuscripts = o.findAncestorOfKind(target, K::ManuscriptsRoot);
         o.moveNode(target, manuscripts == kNoNodeIndex ? work : manuscripts, 0);
     }},
    {"Trash", [](KolvaOutlineState& o, uint32_t target, uint32_t) { o.moveToTrash(target); }},
    {"Purge",
     [](KolvaOutlineState& o, uint32_t target, uint32_t) {
         try {
             o.moveToTrash(target);
         } catch (const std::exception&) {
         }
         o.emptyTrash();
         o.purge(target);
     }},
    {"Clone",
     [](KolvaOutlineState& o, uint32_t, uint32_t work) {
         o.cloneNode(work, o.indexOf(KolvaFixedNodeId::WorksRoot), 0, KolvaOutlineCloneOptions{}, nullptr);
     }},
    {"Duplicate",
     [](KolvaOutlineState& o, uint32_t, uint32_t work) { o.duplicateNode(work, KolvaOutlineCloneOptions{}, nullptr); }},
    {"IntegrityCheck", [](KolvaOutlineState& o, uint32_t, uint32_t) { o.checkIntegrity(); }},
    {"MetricsBuild", [](KolvaOutlineState& o, uint32_t, uint32_t) { o.buildAllMetrics(); }},
};

// What one case found: "" when it held, else what went wrong.
std::string s_runCase(const std::filesystem::path& vault, const Tree& tree, const Damage& damage,
                      const Operation& operation)
{
    std::unique_ptr<KolvaWorkspaceSession> session;
    try {
        session = openSession(vault);
    } catch (const std::exception& e) {
        // A refused open is fine when it says why; nothing else can run then.
        return std::strlen(e.what()) > 0 ? "" : "open failed without a message";
    }
    KolvaOutlineState& outline = *session->outlineState();
    try {
        operation.run(outline, outline.indexOf(tree.*damage.target), outline.indexOf(tree.work));
    } catch (const std::exception& e) {
        if (std::strlen(e.what()) == 0)
            return "operation failed without a message";
    }
    try {
        outline.checkIntegrity();
        if (!(outline.checkIntegrity() == KolvaIntegrityReport{}))
            return "second integrity check still repaired something";
        session.reset();
        session = openSession(vault);
        if (!(session->outlineState()->checkIntegrity() == KolvaIntegrityReport{}))
            return "the repairs did not reach the vault";
    } catch (const std::exception& e) {
        return std::string("integrity check failed: ") + e.what();
    }
    return "";
}

// Runs the case in a child process: a hang is killed after the time bound and reported,
// it never blocks the test run.
std::string s_runCaseBounded(const std::function<std::string()>& work, std::chrono::seconds bound)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        try {
            result = work();
        } catch (const std::exception& e) {
            result = std::string("threw: ") + e.what();
        }
        if (result.empty())
            result = "ok";
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
    std::string result;
    if (ready <= 0) {
        ::kill(pid, SIGKILL);
        result = "hung";
    } else {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            result.append(buffer, static_cast<size_t>(n));
        if (result.empty())
            result = "the case process died";
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result == "ok" ? "" : result;
}

} // namespace

TEST(KolvaWorkspaceSessionDamagedTree, EveryOperationEndsAndTheIntegrityCheckRepairs)
{
    KolvaTestTempDir dir;
    const auto healthy = dir.path() / "healthy";
    std::filesystem::create_directories(healthy);
    const Tree tree = s_makeVault(healthy);

    for (const Damage& damage : kDamages) {
        for (const Operation& operation : kOperations) {
            SCOPED_TRACE(std::string(damage.name) + " x " + operation.name);
            const auto vault = dir.path() / (std::string(damage.name) + "-" + operation.name);
            std::filesystem::copy(healthy, vault, std::filesystem::copy_options::recursive);
            damage.write(databaseOf(vault), tree);
            EXPECT_EQ(s_runCaseBounded([&] { return s_runCase(vault, tree, damage, operation); },
                                       std::chrono::seconds(20)),
                      "");
        }
    }
}
