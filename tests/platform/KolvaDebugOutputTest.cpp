/*
 * Checks that the debug output helpers mask whatever follows "Bearer " and that each message
 * reaches stderr as exactly one newline-terminated line.
 */
#include "platform/KolvaDebugOutput.h"

#include <gtest/gtest.h>

namespace {

TEST(KolvaDebugOutput, BearerTokensAreRedacted)
{
    // Every occurrence in a text is masked, an already masked token stays as it is, and a bare
    // "Bearer " with nothing after it is left unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer abc.def-123\n", "Authorization: Bearer <redacted>\n"},
        {"{\"Authorization\":\"Bearer s3cr3t\"}", "{\"Authorization\":\"Bearer <redacted>\"}"},
        {"Bearer a Bearer b", "Bearer <redacted> Bearer <redacted>"},
        {"Bearer <redacted>", "Bearer <redacted>"},
        {"no token here", "no token here"},
        {"Bearer ", "Bearer "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s_redactBearerTokens(c.in), c.out) << c.in;
}

TEST(KolvaDebugOutput, WritesOneLineToStderr)
{
    testing::internal::CaptureStderr();
    s_debugOutput("timing(): 1.000(ms)");
    s_debugOutput("token Bearer xyz\n");
    // The first message gains a newline, while the second already ends in one and gets no second;
    // redaction applies to what is written too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "timing(): 1.000(ms)\ntoken Bearer <redacted>\n");
}

} // namespace
