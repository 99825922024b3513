// The debugger line of the program: diagnostics (timings, traces, failure texts) go to
// standard error. There is no log file.
#pragma once

#include <string>
#include <string_view>

// Writes the text to stderr as one write, adding a line feed when it has none. A bearer
// token anywhere in the text is written as "Bearer <redacted>", so no caller can leak one.
void s_debugOutput(std::string_view text);

// The text with every "Bearer <token>" replaced by "Bearer <redacted>".
std::string s_redactBearerTokens(std::string_view text);
