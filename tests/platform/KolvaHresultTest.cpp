/*
 * Tests how Win32 and errno codes map to HRESULT values, how system message text is looked up by
 * either code form, and that the exception wrapping an HRESULT stands outside the std::exception
 * hierarchy.
 */
#include "platform/KolvaHresult.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

TEST(KolvaHresult, Win32ErrorsBecomeHresults)
{
    // Zero means success, so it stays zero rather than gaining the failure prefix.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(5)), 0x80070005u);
    EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
    // Only the low 16 bits are kept: 0x12345 becomes 0x2345 under the 0x8007 prefix, giving
    // 0x80072345.
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(0x12345)), 0x80072345u);
    // Values already negative (HRESULTs) pass unchanged.
    EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005u), E_FAIL);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_FALSE(FAILED(S_FALSE));
}

TEST(KolvaHresult, ErrnoMapsOntoWin32Codes)
{
    // Several errno values collapse onto one Win32 code: EACCES, EPERM and EISDIR all give 5. An
    // errno with no entry, such as EPROTO, falls back to ERROR_GEN_FAILURE.
    const struct {
        int err;
        uint32_t win32;
    } cases[] = {
        {0, 0},       {ENOENT, 2},  {ENOTDIR, 3}, {EACCES, 5},    {EPERM, 5},
        {EISDIR, 5},  {EEXIST, 80}, {EINVAL, 87}, {ENOSPC, 112}, {ENOTEMPTY, 145},
        {ENAMETOOLONG, 206}, {EIO, 1117}, {ELOOP, 1920}, {EPROTO, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s_win32ErrorFromErrno(c.err), c.win32) << c.err;
        // The HRESULT form must equal wrapping the Win32 code, so the two mappings cannot drift
        // apart.
        EXPECT_EQ(s_hresultFromErrno(c.err), HRESULT_FROM_WIN32(c.win32)) << c.err;
    }
}

TEST(KolvaHresult, MessagesForWin32CodesAndTheirHresults)
{
    // A Win32 code and its 0x8007-prefixed HRESULT must find the same text.
    EXPECT_EQ(s_systemMessageText(2), s_systemMessageText(0x80070002u));
    EXPECT_FALSE(s_systemMessageText(static_cast<uint32_t>(E_OUTOFMEMORY)).empty());
    EXPECT_FALSE(s_systemMessageText(static_cast<uint32_t>(E_FAIL)).empty());
    // A code with no entry yields an empty string, not a generic message.
    EXPECT_TRUE(s_systemMessageText(0x8badf00du).empty());
}

// The table speaks the user's language: every code the program raises or maps errno onto has a
// Japanese text (the one a Japanese system gives), not the English one.
TEST(KolvaHresult, MessagesAreJapanese)
{
    std::vector<uint32_t> codes = {0x80004005u, 0x8000FFFFu, 0x80004001u, 0x80004003u, 0x80004004u};
    // Every errno from 0 to 199 is mapped, including the unknown ones that fall back, so every
    // Win32 code the mapping can produce is checked for a text.
    for (int err = 0; err < 200; ++err)
        codes.push_back(s_win32ErrorFromErrno(err));
    for (const uint32_t code : codes) {
        const std::string text = s_systemMessageText(code);
        EXPECT_FALSE(text.empty()) << code;
        // A byte at or above 0x80 shows the text holds non-ASCII UTF-8, a coarse sign that it is
        // not the English text.
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << code << ": " << text;
    }
}

TEST(KolvaHresult, ExceptionIsNotAStdException)
{
    static_assert(!std::is_base_of_v<std::exception, KolvaHresultException>);
    // The std::exception handler comes first, so it would catch the throw if the class derived
    // from it.
    try {
        throw KolvaHresultException(E_OUTOFMEMORY);
    } catch (const std::exception&) {
        FAIL() << "must not be caught as std::exception";
    } catch (const KolvaHresultException& e) {
        EXPECT_EQ(e.hr(), E_OUTOFMEMORY);
    }
}

} // namespace
