#include "core/KolvaJsonFile.h"

#include "core/KolvaFile.h"
#include "support/KolvaTestTempDir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(KolvaJsonFile, SetCreatesSortedIndentedObjectAndKeepsOtherMembers)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_setJsonFileString(path, "kolva.ui.themeMode", "dark");
    EXPECT_EQ(s_readTextFile(path), "{\n    \"kolva.ui.themeMode\": \"dark\"\n}");

    s_writeTextFile(path, R"({"z": 3, "arr": [1, 2], "kolva.ui.themeMode": 5, "obj": {"k": null}})");
    s_setJsonFileString(path, "kolva.ui.themeMode", "墨");
    s_setJsonFileString(path, "a.key", "x");
    EXPECT_EQ(s_readTextFile(path),
              "{\n    \"a.key\": \"x\",\n    \"arr\": [\n        1,\n        2\n    ],\n"
              "    \"kolva.ui.themeMode\": \"墨\",\n    \"obj\": {\n        \"k\": null\n    },\n    \"z\": 3\n}");
    EXPECT_EQ(s_getJsonFileString(path, "kolva.ui.themeMode"), "墨");
    EXPECT_FALSE(fs::exists(tmp / "settings.json.bad"));
}

TEST(KolvaJsonFile, GetAnswersEmptyForAnythingButAStringMember)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "s.json";
    const struct {
        const char* content;  // null: no file
        const char* expected;
    } cases[] = {
        {nullptr, ""},
        {R"({"k": "v"})", "v"},
        {R"({"k": 12})", ""},
        {R"(["k", "v"])", ""},
        {R"("k")", ""},
        {"{broken", ""},
        {"", ""},
        {"\xEF\xBB\xBF{\"k\": \"bom\"}", "bom"},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        if (c.content)
            s_writeTextFile(path, c.content);
        EXPECT_EQ(s_getJsonFileString(path, "k"), c.expected) << (c.content ? c.content : "(none)");
        EXPECT_TRUE(s_loadJsonFile(path).is_object());
    }
}

TEST(KolvaJsonFile, DamagedFileIsKeptAsBadBeforeTheRewrite)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    const char* damaged[] = {"{\"a\": \"b\", trailing", "[1, 2, 3]"};
    for (const char* content : damaged) {
        s_writeTextFile(path, content);
        s_setJsonFileString(path, "k", "v");
        EXPECT_EQ(s_readTextFile(tmp / "settings.json.bad"), content);
        EXPECT_EQ(s_readTextFile(path), "{\n    \"k\": \"v\"\n}");
    }
}

TEST(KolvaJsonFile, SymlinkedSettingsFileIsRefused)
{
    KolvaTestTempDir tmp;
    s_writeTextFile(tmp / "elsewhere.json", R"({"k": "old"})");
    fs::create_symlink(tmp / "elsewhere.json", tmp / "settings.json");
    testing::internal::CaptureStderr();
    EXPECT_THROW(s_setJsonFileString(tmp / "settings.json", "k", "new"), std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_readTextFile(tmp / "elsewhere.json"), R"({"k": "old"})");
}

TEST(KolvaJsonFile, WriteKilledBeforeTheRenameLeavesTheOldFile)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    s_setJsonFileString(path, "k", "old");
    const std::string before = s_readTextFile(path);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new content is complete on disk; the process dies before it is renamed.
        KolvaFile::setBeforeReplaceHookForTesting([](const fs::path&) { ::raise(SIGKILL); });
        s_setJsonFileString(path, "k", std::string(100000, 'n'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(s_readTextFile(path), before);
    EXPECT_EQ(s_getJsonFileString(path, "k"), "old");
    // The next write succeeds and replaces it whole.
    s_setJsonFileString(path, "k", "new");
    EXPECT_EQ(s_getJsonFileString(path, "k"), "new");
}

} // namespace
