// Helpers the importer tests share: local time pinned to Tokyo's, a text built from lines
// and the message a call raises.
#pragma once

#include "support/KolvaTestTempDir.h"

#include <ctime>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>

namespace kolva_test {

// Local times of these tests are Tokyo's (UTC+9, no daylight saving).
class TokyoTime {
public:
    TokyoTime() : m_env("TZ", "JST-9") { ::tzset(); }
    ~TokyoTime() { ::tzset(); }

private:
    KolvaScopedEnv m_env;
};

// The lines, each ended with LF.
inline std::string s_lines(std::initializer_list<const char*> lines)
{
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + "\n";
    return text;
}

// The message fn raises; "" when it raises nothing.
inline std::string s_error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace kolva_test
