// Raising failures: the diagnostic-line exceptions of system calls and the plain
// message exceptions the vault, journal and session use for their own texts.
#pragma once

#include <cstdint>
#include <stdexcept>

using HRESULT = int32_t;

// Throws std::runtime_error(message). The one way the store raises its own texts.
[[noreturn]] void s_throwRuntimeError(const char* message);
