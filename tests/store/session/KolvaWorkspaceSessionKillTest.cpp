// A writer killed with SIGKILL at a random point while its disk fails now and then (the SQLite
// fault VFS): copies, moves, moves to the trash, emptying the trash and imports run in a loop in
// a child process, some of them under a failing read, write, sync or truncate. The writer tells
// the test on a pipe which operation it begins and which it has finished (committed). After
// each kill the vault opens with a whole tree (the integrity check finds nothing to repair, so no
// node is listed by no parent), every copy and every import is whole or absent, SQLite's own
// check passes, and every operation the writer finished is there: what it made exists, what it
// moved or trashed is where it put it, what an emptied trash held is gone, and nothing was lost
// that no operation begun could remove. 100 kills on one small vault, each continuing where the
// last one stopped, at moments a new seed picks on every run (each kill costs a whole open of
// the vault, which a sanitizer build on a busy machine makes slow).
#include "core/KolvaGuidText.h"
#include "io/import/KolvaOpmlImporter.h"
#include "model/outline/KolvaOutlineCloneOptions.h"
#include "store/KolvaDiskFaultRun.h"
#include "support/KolvaTestTempDir.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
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

std::string s_idOf(KolvaOutlineState& outline, uint32_t index)
{
    return s_guidToString(outline.getNode(index).m_data.m_nodeId);
}

// The writer's report to the test: one line a write, which a pipe takes whole (it is shorter
// than PIPE_BUF), so a kill never leaves half a line.
void s_report(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(4);
}

// The child's loop: never returns; the parent kills it. Each operation is reported as begun
// ("begin copy|trash|move|empty|import [id]") before it starts and as finished ("done ... [new
// id]") once it returned, that is once it has committed.
[[noreturn]] void s_writeForever(const fs::path& vault, const fs::path& opml, uint32_t seed, int report)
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
            const auto trashed = [&](uint32_t node) {
                const std::string id = s_idOf(outline, node);
                s_report(report, "begin trash " + id);
                session->moveToTrash(node);
                s_report(report, "done trash " + id);
            };
            switch (pick(6)) {
            case 0:
            case 1:
                if (copy != kNoNodeIndex && copies.size() < 12) {
                    s_report(report, "begin copy " + s_idOf(outline, copy));
                    const uint32_t made = session->duplicateNode(copy, KolvaOutlineCloneOptions{}, nullptr);
                    s_report(report, "done copy " + s_idOf(outline, made));
                }
                break;
            case 2:
                if (copy != kNoNodeIndex && copies.size() > 1)
                    trashed(copy);
                break;
            case 3:
                if (copy != kNoNodeIndex && copies.size() > 1) {
                    const std::string id = s_idOf(outline, copy);
                    s_report(report, "begin move " + id);
                    session->moveNode(copy, s_nodeNamed(outline, "別置き"), 0);
                    s_report(report, "done move " + id);
                }
                break;
            case 4:
                s_report(report, "begin empty");
                session->emptyTrash();
                s_report(report, "done empty");
                break;
            case 5:
                if (s_nodesNamed(outline, s_isImportName).size() < 4) {
                    s_report(report, "begin import");
                    const uint32_t made = KolvaOpmlImporter::importFile(session.get(), opml, nullptr);
                    s_report(report, "done import " + s_idOf(outline, made));
                } else {
                    trashed(s_nodesNamed(outline, s_isImportName).front());
                }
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

// What the writer's reports promise of one copy or import since the vault was last opened.
struct KolvaPromised {
    bool known = false;          // there at the open, or made by a finished operation
    bool inTrash = false;        // in the trash at the open, or trashed by a finished operation
    bool mayBeInTrash = false;   // a move to the trash of it has begun (or it was there)
    bool mayBeGone = false;      // an emptying of the trash began while it may have been there
    bool gone = false;           // a finished emptying began while it was certainly there
    bool movedAside = false;     // a finished move put it under 別置き, and no trash began since
};

// Reads the writer's reports over what the vault held at its open.
void s_takeReports(std::map<std::string, KolvaPromised>& promised, const std::string& reports)
{
    std::istringstream lines(reports);
    std::set<std::string> emptying;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string stage, operation, id;
        words >> stage >> operation >> id;
        const bool done = stage == "done";
        if (operation == "copy" || operation == "import") {
            if (done)
                promised[id].known = true;
        } else if (operation == "trash") {
            KolvaPromised& node = promised[id];
            node.mayBeInTrash = true;
            node.movedAside = false;
            node.inTrash = node.inTrash || done;
        } else if (operation == "move") {
            promised[id].movedAside = done && !promised[id].mayBeInTrash;
        } else if (operation == "empty" && !done) {
            emptying.clear();
            for (auto& [nodeId, node] : promised) {
                node.mayBeGone = node.mayBeGone || node.mayBeInTrash;
                if (node.inTrash)
                    emptying.insert(nodeId);
            }
        } else if (operation == "empty") {
            for (const std::string& nodeId : emptying)
                promised[nodeId].gone = true;
        }
    }
}

// Holds the vault to what the reports promised.
void s_expectPromisesKept(KolvaOutlineState& outline, const std::map<std::string, KolvaPromised>& promised)
{
    const uint32_t trash = outline.trashNode().m_data.m_index;
    const uint32_t aside = s_nodeNamed(outline, "別置き");
    for (const auto& [id, node] : promised) {
        const uint32_t index = outline.indexOf(s_guidFromString(id));
        const bool exists = index != kNoNodeIndex;
        if (node.gone) {
            EXPECT_FALSE(exists) << id << " outlived an emptied trash";
            continue;
        }
        if (node.known && !node.mayBeGone) {
            EXPECT_TRUE(exists) << id << " was lost";
        }
        if (!exists)
            continue;
        const bool inTrash = outline.isDescendantOf(index, trash);
        if (node.inTrash) {
            EXPECT_TRUE(inTrash) << id << " came back from the trash";
        }
        if (!node.mayBeInTrash) {
            EXPECT_FALSE(inTrash) << id << " went to the trash unasked";
        }
        if (node.movedAside) {
            EXPECT_EQ(outline.getNode(index).m_data.m_parent, aside) << id << " is not where it was moved";
        }
    }
}

// What the vault holds at its open: every copy and import, and whether it is in the trash.
std::map<std::string, KolvaPromised> s_heldAtOpen(KolvaOutlineState& outline)
{
    std::map<std::string, KolvaPromised> held;
    const uint32_t trash = outline.trashNode().m_data.m_index;
    for (bool (*test)(const std::string&) : {s_isCopyName, s_isImportName}) {
        for (const uint32_t index : s_nodesNamed(outline, test)) {
            KolvaPromised& node = held[s_idOf(outline, index)];
            node.known = true;
            node.inTrash = node.mayBeInTrash = outline.isDescendantOf(index, trash);
        }
    }
    return held;
}

// How many operations the reports say were begun.
int s_begun(const std::string& reports)
{
    int count = 0;
    for (size_t at = reports.find("begin "); at != std::string::npos; at = reports.find("begin ", at + 1))
        ++count;
    return count;
}

// Reads the writer's reports until it has begun that many operations (all of them, up to its
// end, for INT_MAX); false when it ended or did not get there within the limit.
bool s_readUntilBegun(int fd, std::string& reports, int begun)
{
    const auto end = std::chrono::steady_clock::now() + kTestWaitLimit;
    while (s_begun(reports) < begun) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        reports.append(buffer, static_cast<size_t>(n));
    }
    return true;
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
    std::map<std::string, KolvaPromised> promised;
    {
        auto session = openSession(vault);
        promised = s_heldAtOpen(*session->outlineState());
    }
    size_t finished = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const uint32_t childSeed = static_cast<uint32_t>(random());
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            try {
                s_writeForever(vault, opml, childSeed, report[1]);
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(report[1]);
        // The kill falls while the vault opens (one kill in five), or within the operation the
        // writer has begun as the one it picked: after it said so, a deliberate sleep, not a
        // wait for anything, puts the kill at a random moment of that work (wherever a busy
        // machine has got it by then), and every moment must leave a whole vault.
        const int begun = random() % 5 == 0 ? 0 : 1 + static_cast<int>(random() % 8);
        std::string reports;
        const bool reached = s_readUntilBegun(report[0], reports, begun);
        std::this_thread::sleep_for(std::chrono::microseconds(begun == 0 ? 2000 + random() % 12000 : random() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        s_readUntilBegun(report[0], reports, INT_MAX);
        ::close(report[0]);
        ASSERT_TRUE(reached) << "the writer never began its operation " << begun << ":\n" << reports;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << status;
        s_takeReports(promised, reports);
        for (size_t at = reports.find("done"); at != std::string::npos; at = reports.find("done", at + 1))
            ++finished;

        auto session = openSession(vault);
        KolvaOutlineState& outline = *session->outlineState();
        ASSERT_EQ(outline.checkIntegrity(), KolvaIntegrityReport{});
        s_expectPromisesKept(outline, promised);
        if (HasFailure())
            return;
        // The next writer starts from what this open found.
        promised = s_heldAtOpen(outline);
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
    // The kills fell while the writer worked, not only while it opened the vault.
    EXPECT_GT(finished, 0u) << "no operation ever finished before its kill";
}

} // namespace
