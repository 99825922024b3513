// The file layer never reads a database an open session holds, however the name that leads to it
// changes: a symbolic link flipped between a harmless file and the database while it is read,
// another file renamed over the database's name (the database then reached through an earlier
// hard link or this process's own descriptor). A read would close a descriptor of the database
// and so drop SQLite's record locks; the session keeps them throughout (/proc/locks).
#include "core/KolvaFile.h"
#include "core/KolvaLiveFiles.h"
#include "store/KolvaSessionTestSupport.h"
#include "support/KolvaProcLocks.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace kolva_test;

bool s_isDatabaseBytes(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= 15 && std::memcmp(bytes.data(), "SQLite format 3", 15) == 0;
}

// A descriptor of this process open on the file with the identity of `file`, or -1.
int s_ownDescriptorOf(const struct stat& file)
{
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// An open session on a vault of its own.
class KolvaWorkspaceSessionLiveFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(vault);
        session = openSession(vault);
        ASSERT_TRUE(sqliteLockHeld(database));
    }

    KolvaTestTempDir dir;
    const fs::path vault = dir.path() / "vault";
    const fs::path database = databaseOf(vault);
    std::unique_ptr<KolvaWorkspaceSession> session;
};

TEST_F(KolvaWorkspaceSessionLiveFiles, ALinkFlippedOntoTheDatabaseDuringReadsNeverReadsIt)
{
    const fs::path harmless = dir.path() / "harmless.txt";
    s_writeTextFile(harmless, "harmless");
    const fs::path link = dir.path() / "input.txt";
    fs::create_symlink(harmless, link);

    // Each flip is atomic: a new link renamed over the name.
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        const fs::path next = dir.path() / "next.txt";
        for (bool onDatabase = true; !done.load(); onDatabase = !onDatabase) {
            std::error_code ec;
            fs::remove(next, ec);
            fs::create_symlink(onDatabase ? database : harmless, next, ec);
            fs::rename(next, link, ec);
        }
    });
    int harmlessReads = 0;
    int refusals = 0;
    int databaseReads = 0;
    for (int i = 0; i < 1000; ++i) {
        try {
            if (s_isDatabaseBytes(KolvaFile::readAll(link)))
                ++databaseReads;
            else
                ++harmlessReads;
        } catch (const KolvaLiveFiles::Refused&) {
            ++refusals;
        } catch (const std::exception&) {
            // The name was between two links.
        }
    }
    done = true;
    flipper.join();
    EXPECT_EQ(databaseReads, 0) << "reads that got the live database";
    EXPECT_TRUE(sqliteLockHeld(database));
    EXPECT_GT(harmlessReads + refusals, 0);

    // The session works on as before.
    session->setSetting("after", "reads");
    EXPECT_EQ(session->getSetting("after"), "reads");
}

TEST_F(KolvaWorkspaceSessionLiveFiles, TheDatabaseStaysLiveAfterAnotherFileIsRenamedOverItsName)
{
    const fs::path alias = dir.path() / "alias.db";
    fs::create_hard_link(database, alias);
    struct stat held {};
    ASSERT_EQ(::stat(database.c_str(), &held), 0);

    const fs::path other = dir.path() / "other.db";
    s_writeTextFile(other, "another file");
    fs::rename(other, database);

    const int own = s_ownDescriptorOf(held);
    ASSERT_GE(own, 0);
    for (const fs::path& path : {alias, fs::path("/proc/self/fd") / std::to_string(own)}) {
        SCOPED_TRACE(path.string());
        EXPECT_THROW(KolvaFile::readAll(path), KolvaLiveFiles::Refused);
        EXPECT_TRUE(sqliteLockHeld(alias));
    }
}

} // namespace
