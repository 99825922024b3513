// A vault on a small real disk (a tmpfs of its own, KolvaSmallDiskRun.h) that then fills up: a
// save and an open are refused with the cause in Japanese (the store's words, then "原因：" and a
// full disk; the open as the user reads it through s_mapOpenError), and nothing is lost: once
// room is made, the same save goes through and the vault opens with the text.
#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineNode.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/maintenance/KolvaVaultFolderLock.h"
#include "store/maintenance/KolvaVaultLayout.h"
#include "store/session/KolvaVaultOpening.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaSmallDiskRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace fs = std::filesystem;
using kolva_test::freeDisk;
using kolva_test::fillDisk;
using kolva_test::runOnSmallDisk;
using kolva_test::SmallDiskRun;

constexpr const char* kTitle = "Sorvandel";
constexpr size_t kDiskBytes = 4u << 20;

// A body larger than anything the vault's files hold spare: storing it needs new pages.
std::string s_longBody()
{
    std::string body;
    while (body.size() < (256u << 10))
        body += "吾輩は猫である。名前はまだ無い。";
    return body;
}

uint64_t s_charCount(const std::string& utf8)
{
    uint64_t count = 0;
    for (const unsigned char c : utf8)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// A vault on the disk with one node holding a short text; its identifier.
GUID s_makeVault(const fs::path& vault)
{
    fs::create_directory(vault);
    auto session = KolvaWorkspaceSession::open(vault, kTitle);
    KolvaOutlineState& outline = *session->outlineState();
    const GUID id = s_newGuid();
    session->appendChild(outline.genericRootNode().m_data.m_index,
                         KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, id, false, "第一話"));
    session->saveDocument(id, "書き出し", 4);
    return id;
}

std::unique_ptr<KolvaWorkspaceSession> s_openAsTheProgramDoes(const fs::path& vault)
{
    KolvaOpenRepairs repairs;
    const std::shared_ptr<KolvaVaultFolderLock> lock = KolvaVaultFolderLock::lockVault(vault, kTitle);
    return s_openVaultSession(vault, kTitle, lock, repairs);
}

void s_expectRan(const SmallDiskRun& run)
{
    ASSERT_TRUE(run.setupFailure.empty()) << "no small disk of its own for this test: " << run.setupFailure;
    ASSERT_TRUE(run.thrown.empty()) << run.thrown;
}

class KolvaWorkspaceSessionFullDisk : public ::testing::Test {
protected:
    fs::path disk() const { return m_dir.path(); }
    fs::path vault() const { return disk() / "保管庫"; }

    KolvaTestTempDir m_dir;
};

TEST_F(KolvaWorkspaceSessionFullDisk, SaveIsRefusedWithTheCauseAndGoesThroughOnceThereIsRoom)
{
    const SmallDiskRun run = runOnSmallDisk(disk(), kDiskBytes, [&](const auto& report) {
        const GUID id = s_makeVault(vault());
        const std::string body = s_longBody();
        {
            auto session = KolvaWorkspaceSession::open(vault(), kTitle);
            report("fill: " + std::string(std::strerror(fillDisk(disk()))));
            try {
                session->saveDocument(id, body, s_charCount(body));
                report("the save went through on a full disk");
            } catch (const std::exception& e) {
                report(e.what());
            }
            freeDisk(disk());
            session->saveDocument(id, body, s_charCount(body));
        }
        auto reopened = KolvaWorkspaceSession::open(vault(), kTitle);
        report(reopened->fetchDocument(id).body == body ? "stored" : "not stored");
    });
    s_expectRan(run);
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports[0], std::string("fill: ") + std::strerror(ENOSPC));
    // The store's own words, then the cause: the vault's commit is where the pages are written.
    EXPECT_EQ(run.reports[1], "commit failed\n\n原因：ディスクの空き容量が足りません。");
    EXPECT_EQ(run.reports[2], "stored");
}

TEST_F(KolvaWorkspaceSessionFullDisk, OpenIsRefusedWithTheCauseAndOpensOnceThereIsRoom)
{
    const SmallDiskRun run = runOnSmallDisk(disk(), kDiskBytes, [&](const auto& report) {
        const GUID id = s_makeVault(vault());
        report("fill: " + std::string(std::strerror(fillDisk(disk()))));
        try {
            s_openAsTheProgramDoes(vault());
            report("the vault opened on a full disk");
        } catch (const std::exception& e) {
            report(e.what());
            report(s_mapOpenError(e));
        }
        freeDisk(disk());
        auto session = s_openAsTheProgramDoes(vault());
        report(session->fetchDocument(id).body);
    });
    s_expectRan(run);
    ASSERT_EQ(run.reports.size(), 4u) << run.reports.back();
    EXPECT_EQ(run.reports[0], std::string("fill: ") + std::strerror(ENOSPC));
    // What was raised carries the cause; the user reads the open's own text with it.
    EXPECT_TRUE(run.reports[1].ends_with("\n\n原因：ディスクの空き容量が足りません。")) << run.reports[1];
    EXPECT_EQ(run.reports[2], "保管庫を開けませんでした。\n\n原因：ディスクの空き容量が足りません。");
    EXPECT_EQ(run.reports[3], "書き出し");
}

} // namespace
