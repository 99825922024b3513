// Runs one reader of a fuzz input: a reader may refuse the input with an exception, which
// the harness ignores; a crash, a sanitizer report or a trap is what the fuzzer looks for.
#pragma once

#include <exception>

template <class Read>
void s_fuzzTry(Read&& read)
{
    try {
        read();
    } catch (const std::exception&) {
    }
}
