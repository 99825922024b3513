#include "core/KolvaFile.h"

#include "core/KolvaErrors.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> s_bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

std::string s_failureOf(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    try {
        fn();
    } catch (const std::runtime_error& e) {
        testing::internal::GetCapturedStderr();
        return e.what();
    }
    testing::internal::GetCapturedStderr();
    return "(nothing thrown)";
}

// Names in the folder other than the expected ones: leftovers of a write.
std::vector<std::string> s_namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KolvaFile, WritesAndReadsWholeFiles)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "a.bin";
    std::vector<uint8_t> big(3 * 1024 * 1024 + 7);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 31);
    const std::vector<uint8_t> contents[] = {s_bytes("hello"), {}, big, s_bytes("x")};
    for (const auto& bytes : contents) {
        KolvaFile::writeAll(path, bytes);
        EXPECT_EQ(KolvaFile::readAll(path), bytes);
        EXPECT_EQ(fs::file_size(path), bytes.size());
    }
    // No temporary file is left beside it.
    EXPECT_EQ(s_namesIn(tmp.path()), std::vector<std::string>{"a.bin"});
}

TEST(KolvaFile, ReadFailuresCarryTheirLine)
{
    KolvaTestTempDir tmp;
    const std::string missing = s_failureOf([&] { KolvaFile::readAll(tmp / "missing"); });
    EXPECT_NE(missing.find("(13): hr\n" + s_formatSystemMessage(0x80070002u)), std::string::npos) << missing;
    const std::string folder = s_failureOf([&] { KolvaFile::readAll(tmp.path()); });
    EXPECT_NE(folder.find("(13): hr\n" + s_formatSystemMessage(0x80070005u)), std::string::npos) << folder;
    EXPECT_NE(folder.find("KolvaFile"), std::string::npos) << folder;
}

TEST(KolvaFile, KeepsPermissionsOfTheReplacedFile)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_writeTextFile(path, "{}");
    ::chmod(path.c_str(), 0600);
    KolvaFile::writeAll(path, s_bytes("{\"a\":1}"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KolvaFile, RefusesToWriteThroughASymlink)
{
    KolvaTestTempDir tmp;
    const auto target = tmp / "target";
    s_writeTextFile(target, "precious");
    fs::create_symlink(target, tmp / "link");
    const std::string text = s_failureOf([&] { KolvaFile::writeAll(tmp / "link", s_bytes("evil")); });
    EXPECT_NE(text.find("(34): hr\n"), std::string::npos) << text;
    EXPECT_EQ(s_readTextFile(target), "precious");
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    // A dangling symlink is refused as well: nothing is created at its target.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_THROW(KolvaFile::writeAll(tmp / "dangling", s_bytes("x")), std::runtime_error);
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    // A folder where the file belongs.
    fs::create_directory(tmp / "dir");
    EXPECT_THROW(KolvaFile::writeAll(tmp / "dir", s_bytes("x")), std::runtime_error);
}

TEST(KolvaFile, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    KolvaTestTempDir tmp;
    // A missing folder fails at the create line.
    const std::string noFolder = s_failureOf([&] { KolvaFile::writeAll(tmp / "no/such/file", s_bytes("x")); });
    EXPECT_NE(noFolder.find("(34): hr\n"), std::string::npos) << noFolder;

    // A hook that throws between the complete temporary and the rename.
    const auto path = tmp / "keep.txt";
    s_writeTextFile(path, "old");
    KolvaFile::setBeforeReplaceHookForTesting([](const fs::path& temporary) {
        EXPECT_EQ(s_readTextFile(temporary), "new");
        throw std::runtime_error("interrupted");
    });
    EXPECT_THROW(KolvaFile::writeAll(path, s_bytes("new")), std::runtime_error);
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    EXPECT_EQ(s_readTextFile(path), "old");
    EXPECT_EQ(s_namesIn(tmp.path()), std::vector<std::string>{"keep.txt"});
}

TEST(KolvaFile, AFailedFolderFlushAfterTheRenameReportsTheSaveAsHeld)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "kept.txt";
    s_writeTextFile(path, "old");
    // The file's own flush comes first, the folder's after the rename.
    KolvaFile::setFaultForTesting(KolvaFileCall::Sync, 2, EIO);
    try {
        KolvaFile::writeAll(path, s_bytes("new"));
        ADD_FAILURE() << "nothing thrown";
    } catch (const KolvaFile::SavedButNotFlushed& e) {
        EXPECT_EQ(e.error(), EIO);
        EXPECT_NE(std::string(e.what()).find("保存は完了しました"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(KolvaFile::faultStruckForTesting());
    KolvaFile::clearFaultForTesting();
    EXPECT_EQ(s_readTextFile(path), "new");
    EXPECT_EQ(s_namesIn(tmp.path()), std::vector<std::string>{"kept.txt"});
}

// The folder-only fault strikes the folder flush and nothing else; writeAllSaved takes that
// save as done and hands its warning back, and any other failure still throws.
TEST(KolvaFile, WriteAllSavedTakesAnUnflushedFolderAsASave)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "kept.txt";
    s_writeTextFile(path, "old");
    KolvaFile::setFaultForTesting(KolvaFileCall::SyncFolder, 1, EIO);
    testing::internal::CaptureStderr();
    const std::string warning = KolvaFile::writeAllSaved(path, s_bytes("new"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(KolvaFile::faultStruckForTesting());
    KolvaFile::clearFaultForTesting();
    EXPECT_NE(warning.find("保存は完了しました"), std::string::npos) << warning;
    EXPECT_NE(log.find("kept.txt"), std::string::npos) << log;
    EXPECT_EQ(s_readTextFile(path), "new");

    EXPECT_EQ(KolvaFile::writeAllSaved(path, s_bytes("newer")), "");
    EXPECT_EQ(s_readTextFile(path), "newer");

    KolvaFile::setFaultForTesting(KolvaFileCall::Rename, 1, EIO);
    EXPECT_THROW(KolvaFile::writeAllSaved(path, s_bytes("lost")), std::runtime_error);
    KolvaFile::clearFaultForTesting();
    EXPECT_EQ(s_readTextFile(path), "newer");
}

// A rename that must not replace works on every file system, and by none of its ways does it
// replace a name already there: the kernel's flagged rename, a hard link and the removal of the
// old name where the flag is refused, a checked plain rename where hard links are refused too
// (and for a folder).
TEST(KolvaFile, RenameNoReplaceWorksOnEveryFileSystemAndNeverReplaces)
{
    std::vector<kolva_test::FileSystemWithoutNoReplace> fileSystems{{"native", 0, 0}};
    fileSystems.insert(fileSystems.end(), std::begin(kolva_test::kFileSystemsWithoutNoReplace),
                       std::end(kolva_test::kFileSystemsWithoutNoReplace));
    for (const auto& fileSystem : fileSystems) {
        SCOPED_TRACE(fileSystem.name);
        KolvaTestTempDir tmp;
        const kolva_test::RefusedFileCalls refusals(fileSystem);
        s_writeTextFile(tmp / "a", "A");
        ASSERT_EQ(KolvaFile::renameNoReplace(tmp / "a", tmp / "b"), 0);
        EXPECT_FALSE(fs::exists(tmp / "a"));
        EXPECT_EQ(s_readTextFile(tmp / "b"), "A");

        // Names already there: a file, a folder, a link to nowhere. Both sides stay as they were.
        s_writeTextFile(tmp / "taken", "T");
        fs::create_directory(tmp / "folder");
        fs::create_symlink(tmp / "nowhere", tmp / "link");
        for (const char* taken : {"taken", "folder", "link"}) {
            EXPECT_EQ(KolvaFile::renameNoReplace(tmp / "b", tmp / taken), EEXIST) << taken;
            EXPECT_EQ(s_readTextFile(tmp / "b"), "A") << taken;
        }
        EXPECT_EQ(s_readTextFile(tmp / "taken"), "T");
        EXPECT_TRUE(fs::is_empty(tmp / "folder"));
        EXPECT_TRUE(fs::is_symlink(tmp / "link"));
        EXPECT_FALSE(fs::exists(tmp / "nowhere"));

        // A folder moves whole; onto a name there it is refused.
        s_writeTextFile(tmp / "folder" / "inside", "I");
        ASSERT_EQ(KolvaFile::renameNoReplace(tmp / "folder", tmp / "moved"), 0);
        EXPECT_EQ(s_readTextFile(tmp / "moved" / "inside"), "I");
        EXPECT_EQ(KolvaFile::renameNoReplace(tmp / "moved", tmp / "taken"), EEXIST);
        EXPECT_EQ(s_readTextFile(tmp / "moved" / "inside"), "I");

        EXPECT_EQ(KolvaFile::renameNoReplace(tmp / "missing", tmp / "new"), ENOENT);
        EXPECT_FALSE(fs::exists(tmp / "new"));
        EXPECT_EQ(s_namesIn(tmp.path()), (std::vector<std::string>{"b", "link", "moved", "taken"}));
    }
}

// Where the flag is refused the hard link is the way: a link that fails for any other reason
// than a refusal stops the move, and nothing moved.
TEST(KolvaFile, AFailedLinkStopsTheMoveWhereTheFlagIsRefused)
{
    KolvaTestTempDir tmp;
    const kolva_test::RefusedFileCalls refusals({"links fail", EINVAL, EIO});
    s_writeTextFile(tmp / "a", "A");
    EXPECT_EQ(KolvaFile::renameNoReplace(tmp / "a", tmp / "b"), EIO);
    EXPECT_EQ(s_readTextFile(tmp / "a"), "A");
    EXPECT_FALSE(fs::exists(tmp / "b"));
}

} // namespace
