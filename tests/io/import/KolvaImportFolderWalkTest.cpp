// The importers' folder listing: kinds through links, dangling links left out, each folder
// entered once however it is reached, and the times of an entry.
#include "io/import/KolvaImportFolderWalk.h"

#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

TEST(KolvaImportFolderWalkTest, ListsThroughLinksAndEntersEachFolderOnce)
{
    KolvaTestTempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "sub");
    s_writeTextFile(root / "file.txt", "x");
    fs::create_directory_symlink(root / "sub", root / "alias");
    fs::create_symlink(root / "file.txt", root / "file-link.txt");
    fs::create_symlink(root / "gone.txt", root / "dangling.txt");

    std::vector<std::string> entries;
    for (const KolvaImportFolderEntry& entry : KolvaImportFolderWalk::list(root))
        entries.push_back(entry.name + (entry.isFolder ? "/" : ""));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"alias/", "file-link.txt", "file.txt", "sub/"}));
    EXPECT_TRUE(KolvaImportFolderWalk::list(root / "missing").empty());

    KolvaImportFolderWalk walk;
    EXPECT_TRUE(walk.enter(root / "sub"));
    EXPECT_FALSE(walk.enter(root / "alias")) << "the same folder through a link";
    EXPECT_FALSE(walk.enter(root / "sub" / ".." / "sub"));
    EXPECT_TRUE(walk.enter(root));
    EXPECT_FALSE(walk.enter(root / "missing"));
}

TEST(KolvaImportFolderWalkTest, UpdatedIsTheLastWriteAndCreatedTheBirthWhereKept)
{
    KolvaTestTempDir dir;
    const fs::path file = dir / "file.txt";
    s_writeTextFile(file, "x");
    const timespec times[2] = {{978307200, 0}, {978307200, 500000000}}; // 2001-01-01 00:00:00(.5) UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    KolvaImportFolderEntry entry;
    ASSERT_TRUE(KolvaImportFolderWalk::stat(file, entry));
    const int64_t lastWrite = 126227808000000000LL + 5000000; // the same in FILETIME ticks
    EXPECT_EQ(entry.updatedAt, lastWrite);
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st), 0);
    if (st.stx_mask & STATX_BTIME)
        EXPECT_GT(entry.createdAt, lastWrite) << "the birth time, not the older last write";
    else
        EXPECT_EQ(entry.createdAt, lastWrite);

    EXPECT_THROW(KolvaImportFolderWalk::requireFolder(file), std::runtime_error);
    EXPECT_TRUE(KolvaImportFolderWalk::requireFolder(dir.path()).isFolder);
}

} // namespace
