// Once a failed bulk stopped the session's writes (the disk failed under it, the SQLite fault
// VFS), no write reaches the vault any more: not a bulk, and not the writes that go straight
// into the vault either (settings, owner, agent personalization and memory with its approval,
// discard and archive, the rescue of unreferenced media), and the close writes no metrics
// cache. Those writes once slipped past the stop, and the close's metrics cache with them.
#include "store/KolvaSessionTestSupport.h"
#include "store/KolvaStoreTestSupport.h"
#include "store/session/KolvaJournaledStore.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaSqliteFaultVfs.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace kolva_test;

KolvaAgentMemory s_memory(uint32_t n, const char* status)
{
    KolvaAgentMemory m;
    m.memoryId = testGuid(700 + n);
    m.displayName = "記憶" + std::to_string(n);
    m.body = "地の文は常体で書く。";
    m.status = status;
    m.pendingAction = std::string(status) == "pending_approval" ? "remember" : "none";
    m.targetProviders = {"all"};
    return m;
}

uint32_t s_appendNamed(KolvaWorkspaceSession& session, const std::string& name)
{
    KolvaOutlineState& outline = *session.outlineState();
    return session.appendChild(outline.genericRootNode().m_data.m_index,
                               KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, name));
}

// The identity and content of a file: a rewrite through an atomic replace changes the inode
// even when the bytes come out the same.
std::string s_fileState(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "(none)";
    return "inode " + std::to_string(st.st_ino) + ", modified " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ", content hash " +
           std::to_string(std::hash<std::string>{}(s_readTextFile(path)));
}

struct WriteCase {
    const char* name;
    std::function<void(KolvaWorkspaceSession&)> write;
};

TEST(KolvaWorkspaceSessionWritesStopped, EveryWriteIsRefusedAndTheCloseWritesNothing)
{
    KolvaTestTempDir dir;
    const fs::path templateVault = dir.path() / "template";
    const fs::path vault = dir.path() / "vault";
    fs::create_directory(templateVault);
    {
        auto session = openSession(templateVault);
        const uint32_t note = s_appendNamed(*session, "覚え書き");
        session->saveDocument(session->outlineState()->getNode(note).m_data.m_nodeId, "本文", 2);
        // A picture no document refers to any more: the close's rescue would write it out.
        {
            KolvaBulkPersistenceGuard bulk = session->beginBulk();
            session->storeMedia(testGuid(900), "image/png", {1, 2, 3});
            bulk.commit();
        }
        session->saveAgentMemory(s_memory(1, "pending_approval"));
        session->saveAgentMemory(s_memory(2, "pending_approval"));
        session->saveAgentMemory(s_memory(3, "active"));
    }
    ASSERT_TRUE(fs::exists(dataFolderOf(templateVault) / "metrics.cache"));

    const WriteCase writes[] = {
        {"setSetting", [](KolvaWorkspaceSession& s) { s.setSetting("kolva.ui.themeMode", "dark"); }},
        {"storeOwnerSettings",
         [](KolvaWorkspaceSession& s) {
             KolvaOwnerSettings owner = s.loadOwnerSettings();
             owner.author = "著者";
             s.storeOwnerSettings(owner);
         }},
        {"saveAgentPersonalization", [](KolvaWorkspaceSession& s) { s.saveAgentPersonalization("敬語なし"); }},
        {"saveAgentMemory", [](KolvaWorkspaceSession& s) { s.saveAgentMemory(s_memory(4, "active")); }},
        {"approvePendingAgentMemory", [](KolvaWorkspaceSession& s) { s.approvePendingAgentMemory(testGuid(701)); }},
        {"discardPendingAgentMemory", [](KolvaWorkspaceSession& s) { s.discardPendingAgentMemory(testGuid(702)); }},
        {"archiveActiveAgentMemory", [](KolvaWorkspaceSession& s) { s.archiveActiveAgentMemory(testGuid(703)); }},
        {"rescueUnreferencedMedia", [](KolvaWorkspaceSession& s) { s.rescueUnreferencedMedia(); }},
        {"a bulk", [](KolvaWorkspaceSession& s) { s_appendNamed(s, "後の編集"); }},
    };

    // The fault that stops writes is found, not assumed: the first failing call of the journal
    // or the vault, from then on, under which a bulk's rollback cannot put a database back.
    SqliteFaultVfs vfs;
    std::unique_ptr<KolvaWorkspaceSession> session;
    bool stopped = false;
    for (const char* file : {"dirty.db", "Sorvandel.db"}) {
        for (const SqliteFaultCall call : {SqliteFaultCall::Write, SqliteFaultCall::Truncate, SqliteFaultCall::Sync}) {
            for (uint32_t nth = 1; nth <= 12 && !stopped; ++nth) {
                session.reset();
                fs::remove_all(vault);
                fs::copy(templateVault, vault, fs::copy_options::recursive);
                session = openSession(vault);
                vfs.arm(file, call, nth, SqliteFaultMode::FromThenOn);
                try {
                    KolvaBulkPersistenceGuard bulk = session->beginBulk();
                    const uint32_t made = s_appendNamed(*session, "失敗する編集");
                    session->saveDocument(session->outlineState()->getNode(made).m_data.m_nodeId, "消える本文", 5);
                    bulk.commit();
                } catch (const std::exception&) {
                    // The failure is what the trial is after.
                }
                vfs.disarm();
                stopped = session->writesStopped();
            }
            if (stopped)
                break;
        }
        if (stopped)
            break;
    }
    ASSERT_TRUE(stopped) << "no disk fault stopped the session's writes";

    const std::string vaultBefore = vaultDump(vault);
    const fs::path cache = dataFolderOf(vault) / "metrics.cache";
    const std::string cacheBefore = s_fileState(cache);
    const auto trashBefore = folderSnapshot(vault / "images" / "trash");
    for (const WriteCase& write : writes) {
        SCOPED_TRACE(write.name);
        std::string refusal = "(not refused)";
        try {
            write.write(*session);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, KolvaJournaledStore::kWritesStoppedMessage);
    }
    EXPECT_EQ(folderSnapshot(vault / "images" / "trash"), trashBefore) << "the refused rescue wrote no file";

    session.reset();
    EXPECT_EQ(vaultDump(vault), vaultBefore) << "the close wrote into the vault";
    EXPECT_EQ(s_fileState(cache), cacheBefore) << "the close wrote the metrics cache";

    // Reopened, the vault takes writes again.
    session = openSession(vault);
    EXPECT_FALSE(session->writesStopped());
    session->setSetting("kolva.ui.themeMode", "dark");
    EXPECT_EQ(session->getSetting("kolva.ui.themeMode"), "dark");
}

} // namespace
