// Damaged files kept beside themselves: the names taken in turn, an earlier copy never written
// over, a repeat keep of the same bytes finding its copy, a link moved as the link.
#include "core/KolvaDamagedFile.h"

#include "core/KolvaFile.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> s_bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(KolvaDamagedFile, NamesAreBadThenNumberedFromTwo)
{
    EXPECT_EQ(s_damagedFileName("/d/recent.json", 1), fs::path("/d/recent.json.bad"));
    EXPECT_EQ(s_damagedFileName("/d/recent.json", 2), fs::path("/d/recent.json.bad.2"));
    EXPECT_EQ(s_damagedFileName("/d/recent.json", 17), fs::path("/d/recent.json.bad.17"));
}

// Copies and moves take the first free name; whatever is at a taken name (a copy of other bytes,
// a folder, a link) stays as it was.
TEST(KolvaDamagedFile, EachKeepTakesTheFirstFreeNameAndLeavesEarlierCopies)
{
    KolvaTestTempDir tmp;
    const fs::path file = tmp / "settings.json";
    s_writeTextFile(tmp / "settings.json.bad", "first damage");
    fs::create_directory(tmp / "settings.json.bad.2");
    fs::create_symlink(tmp / "elsewhere", tmp / "settings.json.bad.3");

    const KolvaKeptDamagedFile copied = s_keepDamagedCopy(file, s_bytes("second damage"));
    ASSERT_TRUE(copied.kept());
    EXPECT_EQ(copied.path, tmp / "settings.json.bad.4");
    EXPECT_EQ(s_readTextFile(copied.path), "second damage");
    // The same bytes again: their copy is there already.
    EXPECT_EQ(s_keepDamagedCopy(file, s_bytes("second damage")).path, tmp / "settings.json.bad.4");

    s_writeTextFile(file, "third damage");
    const KolvaKeptDamagedFile moved = s_moveDamagedFile(file);
    ASSERT_TRUE(moved.kept());
    EXPECT_EQ(moved.path, tmp / "settings.json.bad.5");
    EXPECT_EQ(s_readTextFile(moved.path), "third damage");
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(s_readTextFile(tmp / "settings.json.bad"), "first damage");
    EXPECT_TRUE(fs::is_directory(tmp / "settings.json.bad.2"));
    EXPECT_EQ(fs::read_symlink(tmp / "settings.json.bad.3"), tmp / "elsewhere");
}

// A link at the name moves as the link; what it points at is never touched.
TEST(KolvaDamagedFile, ALinkMovesAsTheLink)
{
    KolvaTestTempDir tmp;
    s_writeTextFile(tmp / "target", "not mine");
    fs::create_symlink(tmp / "target", tmp / "recent.json");
    const KolvaKeptDamagedFile moved = s_moveDamagedFile(tmp / "recent.json");
    ASSERT_TRUE(moved.kept());
    EXPECT_TRUE(fs::is_symlink(moved.path));
    EXPECT_EQ(fs::read_symlink(moved.path), tmp / "target");
    EXPECT_EQ(s_readTextFile(tmp / "target"), "not mine");
}

// When every name is taken, or the file system refuses, nothing is kept and the cause comes back.
TEST(KolvaDamagedFile, AKeepThatCannotHappenSaysWhy)
{
    KolvaTestTempDir tmp;
    const fs::path file = tmp / "recent.json";
    s_writeTextFile(file, "damaged");
    for (int n = 1; n <= kKolvaDamagedFileNames; ++n)
        s_writeTextFile(s_damagedFileName(file, n), "taken");
    EXPECT_EQ(s_moveDamagedFile(file).error, EEXIST);
    EXPECT_EQ(s_keepDamagedCopy(file, s_bytes("other")).error, EEXIST);
    EXPECT_EQ(s_readTextFile(file), "damaged");

    fs::remove(s_damagedFileName(file, 1));
    KolvaFile::setRefusedForTesting(KolvaFileCall::Rename, EROFS);
    const KolvaKeptDamagedFile refused = s_moveDamagedFile(file);
    KolvaFile::clearRefusedForTesting();
    EXPECT_EQ(refused.error, EROFS);
    EXPECT_TRUE(refused.path.empty());
    EXPECT_EQ(s_readTextFile(file), "damaged");
    EXPECT_FALSE(fs::exists(s_damagedFileName(file, 1)));
}

} // namespace
