// What a call throws, for the tests that compare failure messages.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace kolva_test {

// The message of the std::runtime_error `fn` throws, or `none` when it returns normally; any
// other exception passes through and fails the test.
inline std::string runtimeErrorText(const std::function<void()>& fn, const char* none = "(no exception)")
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return none;
}

} // namespace kolva_test
