// A writer killed with SIGKILL at a random point while its disk fails now and then (the SQLite
// fault VFS): copies, moves, moves to the trash, emptying the trash and imports run in a loop in
// a child process, some of them under a failing read, write, sync or truncate. After each kill
// the vault opens with a whole tree (the integrity check finds nothing to repair, so no node is
// listed by no parent), every copy and every import is whole or absent, and SQLite's own check
// passes. 100 kills on one small vault, each continuing where the last one stopped, at moments
// a new seed picks on every run (each kill costs a whole open of the vault, which a sanitizer
// build on a busy machine makes slow).
#include "io/import/KolvaOpmlImporter.h"
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "store/KolvaDiskFaultRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kolva_test;
namespace fs = std::filesystem;

constexpr int kKills = 100;

const char* const kChildren[] = {"一", "二", "三"};
const char* const kBodies[] = {"一の本文", "二の本文", "三の本文"};

bool s_isCopyName(const std::string& name)
{
    return name.rfind("束", 0) == 0;
}

bool s_isImportName(const std::string& name)
{
    const std::string suffix = "にインポート";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The live nodes whose names pass the test, outside the trash or not.
std::vector<uint32_t> s_nodesNamed(KolvaOutlineState& outline, bool (*test)(const std::string&))
{
    std::vector<uint32_t> found;
    outline.readNodes([&](const KolvaOutlineState::NodeStore& nodes) {
        for (uint32_t index = 0; index < nodes.size(); ++index) {
            if (nodes[index].m_alive && test(nodes[index].m_data.m_name))
                found.push_back(index);
        }
    });
    return found;
}

uint64_t s_descendants(KolvaOutlineState& outline, uint32_t index)
{
    uint64_t count = 0;
    const KolvaOutlineNode node = outline.getNode(index);
    for (const uint32_t child : node.children())
        count += 1 + s_descendants(outline, child);
    return count;
}

uint32_t s_append(KolvaWorkspaceSession& session, uint32_t parent, const std::string& name)
{
    return session.appendChild(parent,
                               KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, name));
}

// The child's loop: never returns; the parent kills it.
[[noreturn]] void s_writeForever(const fs::path& vault, const fs::path& opml, uint32_t seed)
{
    SqliteFaultVfs vfs;
    std::mt19937 random(seed);
    auto pick = [&](size_t size) { return static_cast<size_t>(random() % size); };
    std::unique_ptr<KolvaWorkspaceSession> session = openSession(vault);
    for (;;) {
        KolvaOutlineState& outline = *session->outlineState();
        if (pick(3) == 0) {
            const char* files[] = {"Sorvandel.db", "dirty.db"};
            const SqliteFaultCall calls[] = {SqliteFaultCall::Read, SqliteFaultCall::Write, SqliteFaultCall::Sync,
                                             SqliteFaultCall::Truncate};
            vfs.arm(files[pick(2)], calls[pick(4)], 1 + static_cast<uint32_t>(pick(30)),
                    pick(2) == 0 ? SqliteFaultMode::Once : SqliteFaultMode::FromThenOn);
        }
        try {
            std::vector<uint32_t> copies = s_nodesNamed(outline, s_isCopyName);
            const uint32_t trash = outline.trashNode().m_data.m_index;
            std::erase_if(copies, [&](uint32_t copy) { return outline.isDescendantOf(copy, trash); });
            const uint32_t copy = copies.empty() ? kNoNodeIndex : copies[pick(copies.size())];
            switch (pick(6)) {
            case 0:
            case 1:
                if (copy != kNoNodeIndex && copies.size() < 12)
                    session->duplicateNode(copy, KolvaOutlineCloneOptions{}, nullptr);
                break;
            case 2:
                if (copy != kNoNodeIndex && copies.size() > 1)
                    session->moveToTrash(copy);
                break;
            case 3:
                if (copy != kNoNodeIndex && copies.size() > 1)
                    session->moveNode(copy, s_nodeNamed(outline, "別置き"), 0);
                break;
            case 4:
                session->emptyTrash();
                break;
            case 5:
                if (s_nodesNamed(outline, s_isImportName).size() < 4)
                    KolvaOpmlImporter::importFile(session.get(), opml, nullptr);
                else
                    session->moveToTrash(s_nodesNamed(outline, s_isImportName).front());
                break;
            }
        } catch (const std::exception&) {
            // A failed operation is part of the run.
        }
        vfs.disarm();
        if (session->writesStopped()) {
            session.reset();
            session = openSession(vault);
        }
    }
}

TEST(KolvaWorkspaceSessionKill, AWriterKilledWhileItsDiskFailsLeavesAWholeTree)
{
    KolvaTestTempDir dir;
    const fs::path vault = dir.path() / "vault";
    const fs::path opml = dir.path() / "source.opml";
    fs::create_directory(vault);
    s_writeTextFile(opml, "<opml><head><title>T</title></head><body>"
                          "<outline text=\"甲\" _note=\"甲の本文\"><outline text=\"乙\" _note=\"乙の本文\"/></outline>"
                          "<outline text=\"丙\"/></body></opml>");
    uint64_t importedNodes = 0;
    {
        auto session = openSession(vault);
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t generic = outline.genericRootNode().m_data.m_index;
        const uint32_t bundle = s_append(*session, generic, "束");
        for (size_t i = 0; i < 3; ++i) {
            const uint32_t child = s_append(*session, bundle, kChildren[i]);
            session->saveDocument(outline.getNode(child).m_data.m_nodeId, kBodies[i], 4);
        }
        s_append(*session, generic, "別置き");
        const uint32_t imported = KolvaOpmlImporter::importFile(session.get(), opml, nullptr);
        importedNodes = s_descendants(outline, imported);
        ASSERT_EQ(s_nodesNamed(outline, s_isImportName), std::vector<uint32_t>{imported});
    }

    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const uint32_t childSeed = static_cast<uint32_t>(random());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                s_writeForever(vault, opml, childSeed);
            } catch (...) {
            }
            ::_exit(3);
        }
        // A deliberate sleep, not a wait for anything: the kill falls at a random moment of
        // the writer's work (wherever a busy machine has got it by then), and every moment
        // must leave a whole vault.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 12000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << status;

        auto session = openSession(vault);
        KolvaOutlineState& outline = *session->outlineState();
        ASSERT_EQ(outline.checkIntegrity(), KolvaIntegrityReport{});
        for (const uint32_t copy : s_nodesNamed(outline, s_isCopyName)) {
            const KolvaOutlineNode node = outline.getNode(copy);
            ASSERT_EQ(node.children().size(), 3u) << node.name();
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(outline.getNode(node.children()[i]).name(), kChildren[i]);
                EXPECT_EQ(session->loadDocument(node.children()[i]).body, kBodies[i]);
            }
        }
        for (const uint32_t imported : s_nodesNamed(outline, s_isImportName))
            ASSERT_EQ(s_descendants(outline, imported), importedNodes);
        session.reset();
        // SQLite's own check reads the whole file: now and then, and after the last kill.
        if (kill % 25 == 0 || kill == kKills - 1) {
            ASSERT_EQ(sqliteOut(databaseOf(vault), "pragma integrity_check;"), "ok\n");
        }
    }
}

} // namespace
