#include "core/KolvaJsonFile.h"

#include "core/KolvaFile.h"
#include "support/KolvaFileFaultRun.h"
#include "support/KolvaProcessState.h"
#include "support/KolvaTestTempDir.h"

#include <csignal>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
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

// Each damage keeps its own copy: a second damaged file goes beside the first copy, never over it.
TEST(KolvaJsonFile, DamagedFileIsKeptAsBadBeforeTheRewrite)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    const std::string damaged[] = {"{\"a\": \"b\", trailing", "[1, 2, 3]", "{\"a\": \"b\", trailing"};
    const char* keptAs[] = {"settings.json.bad", "settings.json.bad.2", "settings.json.bad.3"};
    for (size_t i = 0; i < std::size(damaged); ++i) {
        s_writeTextFile(path, damaged[i]);
        s_setJsonFileString(path, "k", "v");
        EXPECT_EQ(s_readTextFile(path), "{\n    \"k\": \"v\"\n}");
        for (size_t kept = 0; kept <= i; ++kept)
            EXPECT_EQ(s_readTextFile(tmp / keptAs[kept]), damaged[kept]) << keptAs[kept];
    }
}

// What a bounded read finds, by what lies at the name; a file over the bound is judged by its
// size, never read (a file one byte over it included).
TEST(KolvaJsonFile, BoundedReadTellsSoundFromDamagedFiles)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "f.json";
    constexpr uint64_t kBound = 64;
    const std::string fits = "[\"" + std::string(kBound - 4, 'x') + "\"]";
    const std::string over = "[\"" + std::string(kBound - 3, 'x') + "\"]";
    const struct Case {
        const char* name;
        std::function<void()> make;
        KolvaJsonFileState state;
    } cases[] = {
        {"nothing", [] {}, KolvaJsonFileState::Missing},
        {"a link to nothing", [&] { fs::create_symlink(tmp / "gone", path); }, KolvaJsonFileState::Missing},
        {"an object", [&] { s_writeTextFile(path, R"({"k": "v"})"); }, KolvaJsonFileState::Read},
        {"a byte-order mark", [&] { s_writeTextFile(path, "\xEF\xBB\xBF[1]"); }, KolvaJsonFileState::Read},
        {"exactly the bound", [&] { s_writeTextFile(path, fits); }, KolvaJsonFileState::Read},
        {"one byte over", [&] { s_writeTextFile(path, over); }, KolvaJsonFileState::TooLarge},
        {"not JSON", [&] { s_writeTextFile(path, "{broken"); }, KolvaJsonFileState::Unparsable},
        {"empty", [&] { s_writeTextFile(path, ""); }, KolvaJsonFileState::Unparsable},
        {"nested past the bound", [&] { s_writeTextFile(path, std::string(600, '[') + std::string(600, ']')); },
         KolvaJsonFileState::TooLarge},
        {"a folder", [&] { fs::create_directory(path); }, KolvaJsonFileState::Unreadable},
    };
    for (const Case& c : cases) {
        fs::remove_all(path);
        c.make();
        const KolvaJsonFileRead read = s_readJsonFile(path, kBound);
        EXPECT_EQ(read.state, c.state) << c.name;
        if (c.state == KolvaJsonFileState::Unreadable) {
            EXPECT_EQ(read.error, EISDIR) << c.name;
        }
    }
    // Nesting beyond the parser's bound within the size bound does not parse.
    fs::remove_all(path);
    s_writeTextFile(path, std::string(600, '[') + std::string(600, ']'));
    EXPECT_EQ(s_readJsonFile(path).state, KolvaJsonFileState::Unparsable);
    EXPECT_EQ(s_readJsonFile(path, kBound).value, nullptr);
}

// The bytes of a file within a bound: the whole of one that fits; of a larger one only the first
// bytes asked for, however large it is (a 50 MB file costs no more than its prefix); what is no
// file is unreadable without a read, a pipe included (which would otherwise wait for a writer).
TEST(KolvaJsonFile, BoundedReadOfBytesNeverReadsPastItsBound)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "notice.txt";
    s_writeTextFile(path, "0123456789");
    for (const auto& [bound, prefix, state, bytes] :
         {std::tuple<uint64_t, size_t, KolvaJsonFileState, std::string>{10, 0, KolvaJsonFileState::Read, "0123456789"},
          {10, 4, KolvaJsonFileState::Read, "0123456789"},
          {9, 0, KolvaJsonFileState::TooLarge, ""},
          {9, 4, KolvaJsonFileState::TooLarge, "0123"},
          {9, 40, KolvaJsonFileState::TooLarge, "012345678"}}) {
        const KolvaBoundedFileRead read = s_readFileWithin(path, bound, prefix);
        EXPECT_EQ(read.state, state) << bound << " " << prefix;
        EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), bytes) << bound << " " << prefix;
    }

    s_writeTextFile(path, "前の通知");
    fs::resize_file(path, 50u * 1024 * 1024);
    const uint64_t before = s_processIoCount("rchar");
    const KolvaBoundedFileRead large = s_readFileWithin(path, 1024 * 1024, 6);
    EXPECT_LT(s_processIoCount("rchar") - before, 16u * 1024);
    EXPECT_EQ(large.state, KolvaJsonFileState::TooLarge);
    EXPECT_EQ(std::string(large.bytes.begin(), large.bytes.end()), "前の");

    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const KolvaBoundedFileRead pipe = s_readFileWithin(path, 1024);
    EXPECT_EQ(pipe.state, KolvaJsonFileState::Unreadable);
    EXPECT_EQ(pipe.error, EACCES);
}

// A member nested a hundred thousand levels deep makes the file damaged: every key reads as
// empty, and the next write keeps the bytes as .bad; neither crashes (in a child process, so
// a crash fails the test).
TEST(KolvaJsonFile, ADeeplyNestedFileIsDamagedNotACrash)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    const std::string deep = R"({"kolva.launcher.openLastVaultOnStartup": "true", "deep": )" +
                             std::string(100000, '[') + std::string(100000, ']') + "}";
    s_writeTextFile(path, deep);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool empty = s_getJsonFileString(path, "kolva.launcher.openLastVaultOnStartup").empty();
        s_setJsonFileString(path, "k", "v");
        ::_exit(empty ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(s_readTextFile(tmp / "settings.json.bad") == deep);
    EXPECT_EQ(s_readTextFile(path), "{\n    \"k\": \"v\"\n}");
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

using kolva_test::FileFaultRun;

// Every write, sync and rename of a settings save failed in turn: the file is the old one or
// the new one, nothing else is left in the folder, and the failure names the failed step.
TEST(KolvaJsonFile, SaveFailedAtEachFileCallLeavesOldOrNew)
{
    KolvaTestTempDir tmp;
    const auto path = tmp / "settings.json";
    const std::string before = "{\n    \"k\": \"old\"\n}";
    const std::string after = "{\n    \"k\": \"new\"\n}";
    kolva_test::forEachFileFault([&] { s_writeTextFile(path, before); },
                                 [&] { s_setJsonFileString(path, "k", "new"); },
                                 [&](const FileFaultRun& run) {
                                     const std::string now = s_readTextFile(path);
                                     EXPECT_TRUE(now == before || now == after) << now;
                                     EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
                                     EXPECT_EQ(run.threw, run.struck);
                                     if (!run.threw) {
                                         EXPECT_EQ(now, after);
                                         return;
                                     }
                                     // The second flush is the folder's, after the rename: the save
                                     // holds and is reported so. Before it, write failures carry
                                     // line 37, flush and rename failures line 40.
                                     const bool renamed = run.call == KolvaFileCall::Sync && run.nth == 2;
                                     const char* line = renamed ? "保存は完了しました"
                                                        : run.call == KolvaFileCall::Write ? "KolvaFile.cpp(37)"
                                                                                           : "KolvaFile.cpp(40)";
                                     EXPECT_NE(run.error.find(line), std::string::npos) << run.error;
                                     EXPECT_EQ(now, renamed ? after : before);
                                 });
}

} // namespace
