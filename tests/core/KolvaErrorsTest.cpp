#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"

#include "support/KolvaTestTempDir.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <gtest/gtest.h>

namespace {

template <class F>
std::string s_messageOf(F raise)
{
    testing::internal::CaptureStderr();
    try {
        raise();
    } catch (const std::runtime_error& e) {
        testing::internal::GetCapturedStderr();
        return e.what();
    }
    testing::internal::GetCapturedStderr();
    return "(nothing thrown)";
}

TEST(KolvaErrors, HrFailureFormatsSourceLineExpressionAndMessage)
{
    testing::internal::CaptureStderr();
    std::string text;
    try {
        s_throwHrFailure(E_ACCESSDENIED, "hr", "src/a.cpp", 42);
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    const std::string debugged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "src/a.cpp(42): hr\n" + s_formatSystemMessage(0x80070005u) + "\n");
    EXPECT_FALSE(s_formatSystemMessage(0x80070005u).empty());
    // The same text reached the debug output before the throw.
    EXPECT_EQ(debugged, text);
}

TEST(KolvaErrors, FailureTextsOfEveryForm)
{
    const std::string accessDenied = s_formatSystemMessage(static_cast<uint32_t>(E_ACCESSDENIED));
    // No system text: the second line is empty.
    EXPECT_EQ(s_messageOf([] { s_throwHrFailure(static_cast<HRESULT>(0x8badf00du), "x->Y(1)", "f.cpp", 7); }),
              "f.cpp(7): x->Y(1)\n\n");
    // A Win32 failure has no expression and no final line feed.
    EXPECT_EQ(s_messageOf([] { s_throwWin32Failure(HRESULT_FROM_WIN32(5), "g.cpp", 9); }),
              "g.cpp(9): \n" + accessDenied);
    EXPECT_EQ(s_messageOf([] { s_throwRuntimeError("dirty commit failed"); }), "dirty commit failed");
    const std::string viaMacro = s_messageOf([] { KOLVA_THROW_IF_FAILED(E_INVALIDARG); });
    EXPECT_NE(viaMacro.find("): E_INVALIDARG\n"), std::string::npos) << viaMacro;
    EXPECT_NO_THROW(KOLVA_THROW_IF_FAILED(S_FALSE));
}

// A failed system call told to the user: the operation's own text and the system's message as
// its cause; the source position goes to the debug output only.
TEST(KolvaErrors, SystemFailureWithTheOperationsTextAndItsCause)
{
    testing::internal::CaptureStderr();
    std::string text;
    try {
        s_throwErrnoWithCause("ファイル書き込みに失敗しました。", ENOSPC, "src/x.cpp", 208);
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    const std::string debugged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "ファイル書き込みに失敗しました。\n\n原因：" + s_formatSystemMessage(HRESULT_FROM_WIN32(ERROR_DISK_FULL)));
    EXPECT_EQ(text.find("src/x.cpp"), std::string::npos) << text;
    EXPECT_NE(debugged.find("src/x.cpp(208): ファイル書き込みに失敗しました。"), std::string::npos) << debugged;
}

// At a job's boundary, a text that is not the program's own gets the job's head and its cause;
// the program's own texts and other exceptions pass unchanged.
TEST(KolvaErrors, RethrowUnderHead)
{
    const auto rethrown = [](const std::function<void()>& fail) {
        return s_messageOf([&] {
            try {
                fail();
            } catch (...) {
                s_rethrowUnderHead("出力に失敗しました。");
            }
        });
    };
    EXPECT_EQ(rethrown([] { s_throwRuntimeError("commit failed\n\n原因：ディスクの空き容量が足りません。"); }),
              "出力に失敗しました。\n\n原因：ディスクの空き容量が足りません。");
    EXPECT_EQ(rethrown([] { s_throwWin32Failure(E_ACCESSDENIED, "g.cpp", 9); }),
              std::string("出力に失敗しました。\n\n原因：") + kCauseNoAccess);
    EXPECT_EQ(rethrown([] { s_throwRuntimeError("エクスポート対象がありません。"); }), "エクスポート対象がありません。");
    EXPECT_THROW(
        {
            try {
                throw std::out_of_range("invalid node index");
            } catch (...) {
                s_rethrowUnderHead("出力に失敗しました。");
            }
        },
        std::out_of_range);
}

// A failed system call keeps its number with it: the HRESULT, and the errno value it was made
// from; its text is the diagnostic one the log reads, and old handlers still catch it.
TEST(KolvaErrors, SystemFailureCarriesItsNumber)
{
    testing::internal::CaptureStderr();
    try {
        s_throwErrnoHrFailure(ENOSPC, "hr", "src/a.cpp", 37);
    } catch (const std::runtime_error& e) {
        const auto* failure = dynamic_cast<const KolvaSystemFailure*>(&e);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->error(), ENOSPC);
        EXPECT_EQ(failure->hr(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        EXPECT_EQ(failure->form(), KolvaSystemFailure::Form::Diagnostic);
        EXPECT_EQ(std::string(e.what()), "src/a.cpp(37): hr\n" + s_formatSystemMessage(HRESULT_FROM_WIN32(ERROR_DISK_FULL)) + "\n");
    }
    try {
        errno = EROFS;
        KOLVA_THROW_LAST_ERRNO();
    } catch (const KolvaSystemFailure& e) {
        EXPECT_EQ(e.error(), EROFS);
        EXPECT_EQ(e.hr(), HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT));
    }
    try {
        s_throwErrnoWithCause("ファイル書き込みに失敗しました。", EIO, "src/x.cpp", 2);
    } catch (const KolvaSystemFailure& e) {
        EXPECT_EQ(e.error(), EIO);
        EXPECT_EQ(e.form(), KolvaSystemFailure::Form::UserText);
    }
    testing::internal::GetCapturedStderr();
}

TEST(KolvaCoreHelpers, ElapsedMilliseconds)
{
    EXPECT_EQ(s_elapsedMilliseconds(5, 5), 0.0);
    EXPECT_DOUBLE_EQ(s_elapsedMilliseconds(0, 1500000), 1.5);
    EXPECT_DOUBLE_EQ(s_elapsedMilliseconds(2000000, 0), -2.0);
    const int64_t a = s_queryPerformanceCounter();
    EXPECT_GE(s_elapsedMilliseconds(a, s_queryPerformanceCounter()), 0.0);
}

TEST(KolvaCoreHelpers, LocalAppDataPath)
{
    KolvaTestTempDir tmp;
    {
        KolvaScopedEnv d("XDG_DATA_HOME", (tmp.path().string() + "/data/").c_str());
        EXPECT_EQ(s_localAppDataPath(), tmp.path() / "data");
    }
    KolvaScopedEnv d("XDG_DATA_HOME", nullptr);
    KolvaScopedEnv h("HOME", tmp.path().c_str());
    EXPECT_EQ(s_localAppDataPath(), tmp.path() / ".local/share");
}

TEST(KolvaCoreHelpers, BeginThreadRunsTheFunctionOnce)
{
    auto runs = std::make_shared<std::atomic<int>>(0);
    KolvaThreadHandle handle = s_beginThread([runs] { ++*runs; });
    ASSERT_TRUE(handle);
    handle.join();
    EXPECT_EQ(runs->load(), 1);
}

} // namespace
