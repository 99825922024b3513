#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"

#include "support/KolvaTestTempDir.h"

#include <atomic>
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
