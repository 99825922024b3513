/*
 * Tests how the folder helpers derive paths from HOME, the XDG variables and the user-dirs.dirs
 * file, with the variables set per block. It also checks the private temporary folder: it is
 * created with mode 0700, closed again when loosened, refused when a symlink sits at its name, and
 * reported in Japanese when it cannot be made.
 */
#include "platform/KolvaKnownFolders.h"
#include "platform/KolvaSystemFailure.h"

#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>

namespace {

TEST(KolvaKnownFolders, FollowXdgVariablesAndTheirDefaults)
{
    KolvaTestTempDir tmp;
    const auto home = tmp.path() / "home";
    KolvaScopedEnv h("HOME", home.c_str());
    {
        KolvaScopedEnv c("XDG_CONFIG_HOME", nullptr);
        // A relative XDG_DATA_HOME is ignored, and the default under HOME is used as if it were
        // unset.
        KolvaScopedEnv d("XDG_DATA_HOME", "relative/ignored");
        KolvaScopedEnv k("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(s_appDataFolder(), home / ".config/Sorvandel");
        EXPECT_EQ(s_xdgDataHome(), home / ".local/share");
        EXPECT_EQ(s_xdgCacheHome(), home / ".cache");
        // With the config home unset and no user-dirs file under it, Documents falls back to
        // HOME/Documents.
        EXPECT_EQ(s_documentsFolder(), home / "Documents");
    }
    KolvaScopedEnv c("XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str());
    KolvaScopedEnv d("XDG_DATA_HOME", (tmp.path() / "data").c_str());
    // The app folder name is appended to the config home, while the data home is returned as it
    // is.
    EXPECT_EQ(s_appDataFolder(), tmp.path() / "cfg/Sorvandel");
    EXPECT_EQ(s_xdgDataHome(), tmp.path() / "data");
}

TEST(KolvaKnownFolders, DocumentsFolderFromUserDirs)
{
    KolvaTestTempDir tmp;
    const auto home = tmp.path() / "home";
    KolvaScopedEnv h("HOME", home.c_str());
    KolvaScopedEnv c("XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str());
    std::filesystem::create_directories(tmp.path() / "cfg");
    // A comment line and other keys are skipped, and $HOME is expanded. A value naming the home
    // itself, with or without a slash, falls back to HOME/Documents, and so does an unquoted
    // relative value.
    const struct {
        const char* file;
        std::filesystem::path expected;
    } cases[] = {
        {"# c\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/文書\"\n", home / "文書"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        // Pointing at the home itself means the folder is disabled.
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=relative\n", home / "Documents"},
    };
    for (const auto& tc : cases) {
        // Every case overwrites the same file, so the test needs the lookup to read it again on
        // each call.
        s_writeTextFile(tmp.path() / "cfg/user-dirs.dirs", tc.file);
        EXPECT_EQ(s_documentsFolder(), tc.expected) << tc.file;
    }
}

TEST(KolvaKnownFolders, PrivateTempFolderIsOwnAndClosed)
{
    KolvaTestTempDir tmp;
    {
        KolvaScopedEnv r("XDG_RUNTIME_DIR", tmp.path().c_str());
        // With XDG_RUNTIME_DIR set, the folder sits directly inside it.
        const auto folder = s_privateTempFolder();
        EXPECT_EQ(folder, tmp.path() / "Sorvandel");
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        // Only the permission bits are compared; 0700 leaves group and others no access.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Loosened permissions are closed again.
        ::chmod(folder.c_str(), 0777);
        // Called again for its side effect: it must tighten the mode of an existing folder, not
        // only create a new one.
        s_privateTempFolder();
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        KolvaScopedEnv r("XDG_RUNTIME_DIR", nullptr);
        KolvaScopedEnv k("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
        // Without a runtime directory, the folder moves to the cache home with a tmp subfolder.
        EXPECT_EQ(s_privateTempFolder(), tmp.path() / "cache/Sorvandel/tmp");
    }
    {
        // A symlink planted at the name is refused.
        const auto runtime = tmp.path() / "run";
        std::filesystem::create_directories(runtime);
        // The link targets an existing directory, so only a check of the name itself, not of its
        // target, can refuse it.
        std::filesystem::create_directory_symlink(tmp.path(), runtime / "Sorvandel");
        KolvaScopedEnv r("XDG_RUNTIME_DIR", runtime.c_str());
        EXPECT_THROW(s_privateTempFolder(), std::runtime_error);
    }
}

// A private temporary folder that cannot be made is told at start in Japanese: what failed, the
// folder, and the system's cause, with the errno value kept.
TEST(KolvaKnownFolders, PrivateTempFolderThatCannotBeMadeIsToldInJapanese)
{
    KolvaTestTempDir tmp;
    const auto cache = tmp.path() / "cache";
    // A plain file at the cache path makes creating a folder beneath it fail with ENOTDIR.
    s_writeTextFile(cache, "a file where the cache folder belongs");
    KolvaScopedEnv r("XDG_RUNTIME_DIR", nullptr);
    KolvaScopedEnv k("XDG_CACHE_HOME", cache.c_str());
    try {
        s_privateTempFolder();
        ADD_FAILURE() << "no failure";
    } catch (const KolvaSystemFailure& e) {
        // The errno is kept as ENOTDIR, while the text cites the message for ERROR_PATH_NOT_FOUND,
        // the Win32 code 3 that ENOTDIR maps onto.
        EXPECT_EQ(e.error(), ENOTDIR);
        EXPECT_EQ(e.form(), KolvaSystemFailure::Form::UserText);
        // The text has the failure line, the path, a blank line, then the cause.
        EXPECT_EQ(std::string(e.what()), "一時ファイル用のフォルダーを作成できませんでした。\n" + (cache / "Sorvandel").string() +
                                             "\n\n原因：" + s_systemMessageText(ERROR_PATH_NOT_FOUND));
    }
}

} // namespace
