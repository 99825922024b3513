// The importers' folder listing: kinds through links, dangling links left out, each folder
// entered once however it is reached, links into the walked tree skipped whatever the
// listing order, and the times of an entry.
#include "io/import/KolvaImportFolderWalk.h"

#include "io/import/KolvaMarkdownImporter.h"
#include "io/import/KolvaNarouTextImporter.h"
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

// A real folder and a link to it beside it, named so that the link sorts (and, on most file
// systems, lists) before the folder and then after it; a loop back to the top inside the
// folder; and a way out of the tree to a folder that loops on itself and links back in. The
// walks of the Markdown and Narou importers must find the folder at its own place and
// everything else once, the same whichever name comes first.
TEST(KolvaImportFolderWalkTest, ALinkIntoTheWalkedTreeIsSkippedWhateverTheListingOrder)
{
    struct Case {
        const char* real;
        const char* link;
    };
    const Case cases[] = {{"b-real", "a-link"}, {"a-real", "b-link"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        KolvaTestTempDir dir;
        const fs::path top = dir / "top";
        const fs::path outside = dir / "outside";
        fs::create_directories(top / c.real);
        fs::create_directories(outside);
        s_writeTextFile(top / c.real / "x.md", "x");
        s_writeTextFile(top / c.real / "x.txt", "x");
        s_writeTextFile(outside / "y.md", "y");
        s_writeTextFile(outside / "y.txt", "y");
        fs::create_directory_symlink(top / c.real, top / c.link);
        fs::create_directory_symlink(top, top / c.real / "loop");
        fs::create_directory_symlink(outside, top / "out");
        fs::create_directory_symlink(outside, outside / "again");
        fs::create_directory_symlink(top / c.real, outside / "in");

        const KolvaMarkdownImportEntry tree = KolvaMarkdownImporter::scanFolder(top);
        std::vector<std::string> shape;
        for (const KolvaMarkdownImportEntry& child : tree.children) {
            for (const KolvaMarkdownImportEntry& file : child.children)
                shape.push_back(child.name + "/" + file.name + (file.isFolder ? "/" : ""));
        }
        EXPECT_EQ(shape, (std::vector<std::string>{std::string(c.real) + "/x", "out/y"}));
        EXPECT_EQ(tree.children.at(0).children.at(0).path, top / c.real / "x.md");

        std::vector<fs::path> texts;
        for (const KolvaNarouTextFile& file : KolvaNarouTextImporter::collectTextFiles(top).files)
            texts.push_back(file.path);
        EXPECT_EQ(texts, (std::vector<fs::path>{top / c.real / "x.txt", top / "out" / "y.txt"}));
    }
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
