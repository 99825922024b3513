// The vault lock follows the real database file: two folders that reach one database
// through a link never give two sessions on it.
#include "store/maintenance/KolvaVaultFolderLock.h"

#include "store/KolvaPostingTestFixture.h"
#include "store/KolvaSessionTestSupport.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace kolva_test;

namespace {

// Every entry below root with its type and, for files, a hash of their whole content.
std::map<std::string, std::string> contentSnapshot(const std::filesystem::path& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto relative = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink())
            entries[relative] = "link:" + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            entries[relative] = "file:" + std::to_string(std::hash<std::string>{}(s_readTextFile(entry.path())));
        else
            entries[relative] = "dir";
    }
    return entries;
}

enum class LinkKind { Symbolic, Hard };

struct LinkedCase {
    const char* name;
    LinkKind kind;
    bool linkOpensFirst;
};

class KolvaVaultFolderLockLinked : public ::testing::TestWithParam<LinkedCase> {};

} // namespace

TEST_P(KolvaVaultFolderLockLinked, SecondOpenThroughTheOtherFolderIsRefusedAndChangesNothing)
{
    const LinkedCase& c = GetParam();
    KolvaTestTempDir dir;
    const auto real = dir.path() / "real";
    const auto linked = dir.path() / "linked";
    std::filesystem::create_directories(real);
    openSession(real).reset();
    std::filesystem::create_directories(dataFolderOf(linked));
    if (c.kind == LinkKind::Symbolic)
        std::filesystem::create_symlink(databaseOf(real), databaseOf(linked));
    else
        std::filesystem::create_hard_link(databaseOf(real), databaseOf(linked));

    const auto first = c.linkOpensFirst ? linked : real;
    const auto second = c.linkOpensFirst ? real : linked;
    auto session = openSession(first);
    const auto realBefore = contentSnapshot(real);
    const auto linkedBefore = contentSnapshot(linked);
    EXPECT_EQ(exceptionText([&] { openSession(second); }), "この保管庫は既に開かれています。");
    EXPECT_EQ(contentSnapshot(real), realBefore);
    EXPECT_EQ(contentSnapshot(linked), linkedBefore);

    // The holder goes on working, and once it has closed the other folder opens.
    auto bulk = session->beginBulk();
    bulk.commit();
    session.reset();
    EXPECT_NO_THROW(openSession(second));
}

INSTANTIATE_TEST_SUITE_P(, KolvaVaultFolderLockLinked,
                         ::testing::Values(LinkedCase{"SymlinkOpensFirst", LinkKind::Symbolic, true},
                                           LinkedCase{"RealOpensFirst", LinkKind::Symbolic, false},
                                           LinkedCase{"HardLinkOpensFirst", LinkKind::Hard, true},
                                           LinkedCase{"HardLinkRealOpensFirst", LinkKind::Hard, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program's way in to a vault resolves the links above it once and takes everything under
// the resolved folder; a link where the database belongs is refused before anything changes.
TEST(KolvaVaultFolderLock, LockingAVaultFollowsLinksAboveItAndRefusesALinkAtTheDatabase)
{
    KolvaTestTempDir dir;
    const auto real = dir.path() / "disk" / "Vault";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(dir.path() / "disk", dir.path() / "linked");
    const auto named = dir.path() / "linked" / "Vault";
    {
        const auto lock = KolvaVaultFolderLock::lockVault(named, "Sorvandel");
        EXPECT_EQ(lock->vaultFolder(), std::filesystem::canonical(real));
        EXPECT_EQ(exceptionText([&] { KolvaVaultFolderLock::lockVault(real, "Sorvandel"); }),
                  "この保管庫は既に開かれています。");
        auto session = KolvaWorkspaceSession::open(named, "Sorvandel", lock);
        EXPECT_EQ(session->vaultFolder(), named) << "the folder as it was named";
        EXPECT_TRUE(std::filesystem::is_regular_file(databaseOf(real)));
    }

    const auto other = dir.path() / "Other";
    std::filesystem::create_directories(dataFolderOf(other));
    std::filesystem::create_symlink(databaseOf(real), databaseOf(other));
    const auto before = contentSnapshot(dir.path() / "disk");
    EXPECT_EQ(exceptionText([&] { KolvaVaultFolderLock::lockVault(other, "Sorvandel"); }),
              "保管庫のデータベース（Sorvandel.db）がリンクになっているため、開けません。");
    EXPECT_EQ(contentSnapshot(dir.path() / "disk"), before);
    EXPECT_TRUE(std::filesystem::is_symlink(databaseOf(other)));
}

TEST(KolvaVaultFolderLock, LockTakenBeforeASwapFollowsTheNewDatabase)
{
    // A swap replaces the database under a held lock; the lock moves to the new file, so a
    // folder linking to the new file is refused too.
    KolvaTestTempDir dir;
    const auto real = dir.path() / "real";
    const auto linked = dir.path() / "linked";
    std::filesystem::create_directories(real);
    openSession(real).reset();
    std::filesystem::create_directories(dataFolderOf(linked));

    auto lock = std::make_unique<KolvaVaultFolderLock>(dataFolderOf(real));
    std::filesystem::copy_file(databaseOf(real), dataFolderOf(real) / "new.db");
    std::filesystem::rename(dataFolderOf(real) / "new.db", databaseOf(real));
    std::filesystem::create_hard_link(databaseOf(real), databaseOf(linked));
    auto session = KolvaWorkspaceSession::open(real, "Sorvandel", std::move(lock));
    EXPECT_EQ(exceptionText([&] { openSession(linked); }), "この保管庫は既に開かれています。");
}
