// Failure causes in the user's words: each errno of a full disk, a read-only file system, a
// missing file, no permission and an I/O error by its number, whichever way it comes (a failed
// call of the file layer, an HRESULT alone, std::filesystem's error code); failing system calls
// as the user reads them, on a real full and read-only disk too; which failures are the
// program's own texts; and the texts that come without a number.
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"

#include "support/KolvaSmallDiskRun.h"
#include "support/KolvaTestTempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kHead = "画像を保存できませんでした。";

// The exception fn throws (a test failure when it throws none).
std::exception_ptr s_thrown(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    std::exception_ptr thrown;
    try {
        fn();
    } catch (...) {
        thrown = std::current_exception();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(thrown) << "nothing was thrown";
    return thrown;
}

// What a user reads of that exception under kHead.
std::string s_told(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return s_failureText(kHead, e);
    }
    return "(not a std::exception)";
}

std::string s_causeOf(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return s_failureCause(e);
    }
    return "(not a std::exception)";
}

// A text a user reads holds no English at all here: no source path, no expression, no system
// message of the C library or of std::filesystem.
bool s_hasAsciiLetter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

struct ErrnoCause {
    int error;
    const char* name;
    const char* cause;
};

const ErrnoCause kErrnoCauses[] = {
    {ENOSPC, "ENOSPC", kCauseDiskFull},  {EDQUOT, "EDQUOT", kCauseDiskFull},   {EFBIG, "EFBIG", kCauseDiskFull},
    {EROFS, "EROFS", kCauseReadOnly},    {ENOENT, "ENOENT", kCauseNotFound},   {ENOTDIR, "ENOTDIR", kCauseNotFound},
    {EACCES, "EACCES", kCauseNoAccess},  {EPERM, "EPERM", kCauseNoAccess},     {EIO, "EIO", kCauseDiskIo},
};

// Each errno value names its cause by its number, whichever way the failure reaches the user.
TEST(KolvaFailureCause, EachErrnoHasItsJapaneseCause)
{
    for (const ErrnoCause& c : kErrnoCauses) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s_errnoCauseText(c.error), c.cause);
        const std::pair<const char*, std::exception_ptr> routes[] = {
            {"the file layer's errno", s_thrown([&] { s_throwErrnoHrFailure(c.error, "hr", "src/KolvaFile.cpp", 37); })},
            {"a Win32 failure of errno", s_thrown([&] { s_throwErrnoWin32Failure(c.error, "src/x.cpp", 9); })},
            {"the HRESULT alone",
             s_thrown([&] { s_throwHrFailure(s_hresultFromErrno(c.error), "hr", "src/KolvaFile.cpp", 40); })},
            {"std::filesystem's error code", std::make_exception_ptr(fs::filesystem_error(
                                                 "cannot create directories", fs::path("/home/u/小説"),
                                                 std::error_code(c.error, std::generic_category())))},
            {"a std::system_error", std::make_exception_ptr(std::system_error(c.error, std::system_category(), "open"))},
        };
        for (const auto& [route, thrown] : routes) {
            SCOPED_TRACE(route);
            EXPECT_EQ(s_causeOf(thrown), c.cause);
            EXPECT_EQ(s_told(thrown), std::string(kHead) + kCauseLead + c.cause);
        }
    }
}

// A table of failing system calls of the file layer, each as the user reads it: the operation's
// text and the cause of the errno it failed with. The fault hook fails the call where the disk
// does; the rest fail for real.
TEST(KolvaFailureCause, FailedSystemCallsAsTheUserReadsThem)
{
    KolvaTestTempDir tmp;
    const fs::path file = tmp / "a.bin";
    s_writeTextFile(file, "old");
    const std::vector<uint8_t> bytes(100, 'x');
    const auto write = [&] { KolvaFile::writeAll(file, bytes); };
    struct Case {
        const char* name;
        KolvaFileCall call;
        int error; // 0: nothing injected, the call fails for real
        std::function<void()> run;
        const char* cause;
    };
    const Case cases[] = {
        {"write: disk full", KolvaFileCall::Write, ENOSPC, write, kCauseDiskFull},
        {"write: quota", KolvaFileCall::Write, EDQUOT, write, kCauseDiskFull},
        {"write: file too large", KolvaFileCall::Write, EFBIG, write, kCauseDiskFull},
        {"write: I/O error", KolvaFileCall::Write, EIO, write, kCauseDiskIo},
        {"flush: I/O error", KolvaFileCall::Sync, EIO, write, kCauseDiskIo},
        {"flush: disk full", KolvaFileCall::Sync, ENOSPC, write, kCauseDiskFull},
        {"rename: read-only file system", KolvaFileCall::Rename, EROFS, write, kCauseReadOnly},
        {"rename: no permission", KolvaFileCall::Rename, EACCES, write, kCauseNoAccess},
        {"rename: not permitted", KolvaFileCall::Rename, EPERM, write, kCauseNoAccess},
        {"read: missing file", KolvaFileCall::Write, 0, [&] { KolvaFile::readAll(tmp / "missing"); }, kCauseNotFound},
        {"read: a file where a folder belongs", KolvaFileCall::Write, 0, [&] { KolvaFile::readAll(file / "x"); },
         kCauseNotFound},
        {"write: missing folder", KolvaFileCall::Write, 0, [&] { KolvaFile::writeAll(tmp / "no/a.bin", bytes); },
         kCauseNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error != 0)
            KolvaFile::setFaultForTesting(c.call, 1, c.error);
        const std::exception_ptr thrown = s_thrown(c.run);
        KolvaFile::clearFaultForTesting();
        const std::string told = s_told(thrown);
        EXPECT_EQ(told, std::string(kHead) + kCauseLead + c.cause);
        EXPECT_FALSE(s_hasAsciiLetter(told)) << told;
        // The log keeps where it failed.
        try {
            std::rethrow_exception(thrown);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("KolvaFile.cpp("), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(s_readTextFile(file), "old");
}

// The kernel's own refusals on a disk of its own: full, then mounted read-only.
TEST(KolvaFailureCause, RealFullAndReadOnlyDisk)
{
    KolvaTestTempDir tmp;
    const fs::path disk = tmp / "disk";
    fs::create_directories(disk);
    const kolva_test::SmallDiskRun run = kolva_test::runOnSmallDisk(disk, 256u << 10, [&](const auto& report) {
        const std::vector<uint8_t> bytes(64u << 10, 'x');
        const auto attempt = [&](const fs::path& path) {
            try {
                KolvaFile::writeAll(path, bytes);
                report("(stored)");
            } catch (const std::exception& e) {
                report(s_failureText(kHead, e));
            }
        };
        report(std::strerror(kolva_test::fillDisk(disk)));
        attempt(disk / "full.bin");
        kolva_test::freeDisk(disk);
        if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            report(std::string("remount: ") + std::strerror(errno));
        attempt(disk / "read-only.bin");
    });
    ASSERT_TRUE(run.setupFailure.empty()) << "no small disk of its own for this test: " << run.setupFailure;
    ASSERT_TRUE(run.thrown.empty()) << run.thrown;
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports[0], std::strerror(ENOSPC));
    EXPECT_EQ(run.reports[1], std::string(kHead) + kCauseLead + kCauseDiskFull);
    EXPECT_EQ(run.reports[2], std::string(kHead) + kCauseLead + kCauseReadOnly);
}

// std::filesystem's failure names the path it was handed: never shown, whatever the path holds;
// its cause comes from its code.
TEST(KolvaFailureCause, FilesystemErrorIsToldByItsCode)
{
    KolvaTestTempDir tmp;
    const fs::path folder = tmp / "小説" / "第一章";
    const std::exception_ptr thrown = s_thrown([&] { fs::create_directory(folder); });
    try {
        std::rethrow_exception(thrown);
    } catch (const fs::filesystem_error& e) {
        EXPECT_FALSE(s_isOwnFailure(e));
        const std::string told = s_failureText("フォルダーを作成できませんでした。", e);
        EXPECT_EQ(told, std::string("フォルダーを作成できませんでした。") + kCauseLead + kCauseNotFound);
        EXPECT_EQ(told.find("小説"), std::string::npos) << told;
        // A job's boundary turns it into its own text as well.
        const std::exception_ptr rethrown = s_thrown([&] {
            try {
                throw;
            } catch (...) {
                s_rethrowUnderHead("出力に失敗しました。");
            }
        });
        EXPECT_EQ(s_told(rethrown), std::string("出力に失敗しました。") + kCauseLead + kCauseNotFound);
    }
}

// What is shown as it is: the program's own texts in the user's words, with or without a cause,
// told by what raised them; everything else gets the operation's text and its cause.
TEST(KolvaFailureCause, OwnTexts)
{
    const std::string carried = std::string(kCauseLead) + kCauseDiskFull;
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        bool own;          // the program's own text in the user's words: shown as it is
        bool foreign;      // not worded by the program at all: never shown, not even where its
                           // own English words are (s_withoutForeignText)
        std::string cause; // of a failure that is not the program's own text
    };
    const Case cases[] = {
        {"the program's Japanese", std::make_exception_ptr(std::runtime_error("この保管庫は既に開かれています。")), true,
         false, {}},
        {"the program's Japanese with a cause",
         std::make_exception_ptr(std::runtime_error("ファイル書き込みに失敗しました。" + carried)), true, false, {}},
        {"a system call told with its operation's text",
         s_thrown([] { s_throwErrnoWithCause("ファイル書き込みに失敗しました。", ENOSPC, "src/x.cpp", 1); }), true, false,
         {}},
        {"a refused argument in Japanese", std::make_exception_ptr(std::invalid_argument("ノードの番号が不正です。")), true,
         false, {}},
        {"the store's English words", std::make_exception_ptr(std::runtime_error("commit failed")), false, false,
         kCauseUnexpected},
        {"the store's English words with a cause", std::make_exception_ptr(std::runtime_error("commit failed" + carried)),
         false, false, kCauseDiskFull},
        {"a diagnostic text in a plain exception",
         std::make_exception_ptr(std::runtime_error("src/a.cpp(208): \nディスクに十分な空き領域がありません。")), false, true,
         "ディスクに十分な空き領域がありません。"},
        {"a failed system call", s_thrown([] { s_throwErrnoHrFailure(ENOSPC, "hr", "src/KolvaFile.cpp", 37); }), false,
         true, kCauseDiskFull},
        {"std::filesystem's failure on a Japanese path",
         std::make_exception_ptr(fs::filesystem_error("cannot create directory", fs::path("/home/u/小説"),
                                                      std::make_error_code(std::errc::no_space_on_device))),
         false, true, kCauseDiskFull},
        {"a parser's exception", s_thrown([] { const nlohmann::json parsed = nlohmann::json::parse("{\"小説\": "); }),
         false, true, kCauseUnexpected},
        {"no memory", std::make_exception_ptr(std::bad_alloc()), false, true, kCauseNoMemory},
        {"an empty text", std::make_exception_ptr(std::runtime_error("")), false, false, kCauseUnexpected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            std::rethrow_exception(c.thrown);
        } catch (const std::exception& e) {
            EXPECT_EQ(s_isOwnFailure(e), c.own);
            const std::string withCause = std::string(kHead) + kCauseLead + c.cause;
            EXPECT_EQ(s_failureText(kHead, e), c.own ? std::string(e.what()) : withCause);
            EXPECT_EQ(s_withoutForeignText(kHead, e), c.foreign ? withCause : std::string(e.what()));
        }
    }
    // A text already under the operation's own words keeps them.
    const std::runtime_error under(std::string(kHead) + carried);
    EXPECT_EQ(s_failureWithCause(kHead, under), std::string(kHead) + carried);
    EXPECT_EQ(s_withCause("commit failed", ""), "commit failed");
}

// Texts that come without a number (a peer's or SQLite's message kept as text): the cause they
// carry, the system message of a diagnostic text, English words by what they mean (Windows' and
// Linux's), never the text itself.
TEST(KolvaFailureCause, CausesOfTextsWithoutANumber)
{
    const std::pair<const char*, const char*> cases[] = {
        {"disk I/O error", kCauseDiskIo},
        {"backup failed: disk I/O error", kCauseDiskIo},
        {"KolvaFile.cpp(40): hr\nThe request could not be performed because of an I/O device error.\n", kCauseDiskIo},
        {"database or disk is full", kCauseDiskFull},
        {"x(1): \nThere is not enough space on the disk.", kCauseDiskFull},
        {"database is locked", kCauseDatabaseBusy},
        {"file is not a database", kCauseDatabaseDamaged},
        {"attempt to write a readonly database", kCauseNoWrite},
        {"x(1): \nAccess is denied.", kCauseNoAccess},
        {"unable to open database file", kCauseCannotOpen},
        {"backup source open failed: out of memory", kCauseNoMemory},
        {"something else entirely", kCauseUnexpected},
        // Linux's messages (strerror, std::filesystem).
        {"No space left on device", kCauseDiskFull},
        {"filesystem error: cannot create directories: No space left on device [/home/u/小説]", kCauseDiskFull},
        {"Disk quota exceeded", kCauseDiskFull},
        {"File too large", kCauseDiskFull},
        {"Read-only file system", kCauseReadOnly},
        {"Input/output error", kCauseDiskIo},
        {"No such file or directory", kCauseNotFound},
        {"Not a directory", kCauseNotFound},
        {"Permission denied", kCauseNoAccess},
        {"Operation not permitted", kCauseNoAccess},
        // The system's own message, in Japanese from the program's table, without the source
        // position before it.
        {"KolvaFile.cpp(40): hr\nディスクに十分な空き領域がありません。\n", "ディスクに十分な空き領域がありません。"},
        {"x(1): \n", kCauseUnexpected},
        // A cause a message already carries is the cause.
        {"commit failed\n\n原因：ディスクの空き容量が足りません。", kCauseDiskFull},
        {"バックアップを作成できませんでした。\n\n原因：メモリが足りません。", kCauseNoMemory},
        // A text of unknown origin is never its own cause, whatever characters it holds.
        {"[/home/u/小説]", kCauseUnexpected},
    };
    for (const auto& [message, cause] : cases)
        EXPECT_EQ(s_failureCauseText(message), cause) << message;
    EXPECT_EQ(s_failureWithCause("データベースを圧縮できませんでした。", "disk I/O error"),
              std::string("データベースを圧縮できませんでした。") + kCauseLead + kCauseDiskIo);
    const std::string own = std::string("データベースを圧縮できませんでした。") + kCauseLead + kCauseNoMemory;
    EXPECT_EQ(s_failureWithCause("データベースを圧縮できませんでした。", own), own);
    EXPECT_EQ(s_failureWithCause("バックアップを作成できませんでした。", "commit failed\n\n原因：ディスクの空き容量が足りません。"),
              "バックアップを作成できませんでした。\n\n原因：ディスクの空き容量が足りません。");
}

// An HRESULT without an errno value: the cause of the Win32 code it carries, the system message of
// a code the causes do not name, the number of one without a message.
TEST(KolvaFailureCause, HresultCauses)
{
    EXPECT_EQ(s_hresultCauseText(HRESULT_FROM_WIN32(ERROR_DISK_FULL)), kCauseDiskFull);
    EXPECT_EQ(s_hresultCauseText(HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT)), kCauseReadOnly);
    EXPECT_EQ(s_hresultCauseText(E_OUTOFMEMORY), kCauseNoMemory);
    EXPECT_EQ(s_hresultCauseText(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)), s_systemMessageText(ERROR_HANDLE_EOF));
    EXPECT_EQ(s_hresultCauseText(static_cast<HRESULT>(0x8badf00du)), "予期しないエラーが発生しました（エラー番号 0x8BADF00D）。");
}

} // namespace
