// A real vault on disk opened into a real application object (no frame, nothing shown),
// for the workspace views' tests, and the sqlite3 tool's view of its database.
#pragma once

#include "KolvaApp.h"
#include "app/KolvaAppTestSupport.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <QProcess>

#include <filesystem>
#include <memory>
#include <string>

class KolvaWorkspaceTest : public KolvaAppTest {
protected:
    void SetUp() override
    {
        KolvaAppTest::SetUp();
        vaultFolder = root() / "vault";
        std::filesystem::create_directories(vaultFolder);
        app = KolvaApp::create();
        app->installSession(KolvaWorkspaceSession::open(vaultFolder, KolvaApp::appTitle()));
    }
    void TearDown() override
    {
        app.reset();
        KolvaAppTest::TearDown();
    }

    KolvaWorkspaceSession& session() { return *app->session(); }
    KolvaOutlineState& outline() { return *session().outlineState(); }
    uint32_t genericRoot() { return outline().indexOf(outline().genericRootNode().m_data.m_nodeId); }
    // A user node appended under the parent (in memory; commit() stores it).
    uint32_t add(uint32_t parent, uint32_t kind, const std::string& name)
    {
        const uint32_t index = s_appendTestNode(outline(), parent, kind, name);
        outline().markDirty(index);
        outline().markDirty(parent);
        return index;
    }
    // A work with its fixed places under the works root, all to be stored.
    KolvaTestWork addWork()
    {
        const uint32_t worksRoot = outline().indexOf(outline().worksRootNode().m_data.m_nodeId);
        const KolvaTestWork work = s_appendTestWork(outline(), worksRoot);
        for (uint32_t index = 0; index < outline().nodeCount(); ++index)
            outline().markDirty(index);
        return work;
    }
    void commit()
    {
        auto bulk = session().beginBulk();
        bulk.commit();
    }
    // What the sqlite3 tool reads from the vault's database now (committed data only).
    std::string query(const std::string& sql)
    {
        QProcess sqlite;
        sqlite.start("sqlite3", {QString::fromStdString(
                                     s_vaultDatabasePath(vaultFolder, KolvaApp::appTitle()).string()),
                                 QString::fromStdString(sql)});
        EXPECT_TRUE(sqlite.waitForFinished(kTestWaitLimitMs)) << "sqlite3 did not run";
        EXPECT_EQ(sqlite.exitCode(), 0) << sqlite.readAllStandardError().toStdString();
        return sqlite.readAllStandardOutput().trimmed().toStdString();
    }

    KolvaRecordingDialogs dialogs;
    std::filesystem::path vaultFolder;
    std::unique_ptr<KolvaApp> app;
};
