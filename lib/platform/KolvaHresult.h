// The 32-bit HRESULT of the program, the Win32 error codes it uses, the errno mapping
// onto them, and the one exception type that carries an HRESULT (not a std::exception).
// Failures are reported with these codes so that texts and callers match on every platform.
#pragma once

#include <cstdint>
#include <string>

using HRESULT = int32_t;

// Win32 error codes (the subset the program raises or maps errno onto).
enum : uint32_t {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_OUTOFMEMORY = 14,
    ERROR_WRITE_PROTECT = 19,
    ERROR_NOT_SAME_DEVICE = 17,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_FILE_TOO_LARGE = 223,
    ERROR_DIRECTORY = 267,
    ERROR_IO_DEVICE = 1117,
    ERROR_CONNECTION_REFUSED = 1225,
    ERROR_DISK_QUOTA_EXCEEDED = 1295,
    ERROR_TIMEOUT = 1460,
    ERROR_CANT_ACCESS_FILE = 1920,
};

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// A Win32 error above 0 becomes 0x80070000 | (error & 0xFFFF); 0 and values that
// read as negative (already HRESULTs) pass unchanged.
inline constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error)
{
    const auto asSigned = static_cast<HRESULT>(error);
    if (asSigned <= 0)
        return asSigned;
    return static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// The Win32 error code that stands for an errno value (ENOENT -> 2, EACCES/EPERM -> 5,
// EEXIST -> 80, ENOSPC -> 112, ...). 0 stays 0; unknown values give ERROR_GEN_FAILURE.
uint32_t s_win32ErrorFromErrno(int err);
// HRESULT_FROM_WIN32(s_win32ErrorFromErrno(err)).
HRESULT s_hresultFromErrno(int err);
// The message text of an HRESULT or Win32 code from the program's own table, in Japanese as a
// Japanese system gives it, without a line end; empty when the code has no text.
std::string s_systemMessageText(uint32_t code);

// The HRESULT-carrying exception of the platform. Deliberately not derived from
// std::exception: handlers that catch std::exception must not swallow it.
class KolvaHresultException {
public:
    explicit KolvaHresultException(HRESULT hr) : m_hr(hr) {}
    HRESULT hr() const { return m_hr; }

private:
    HRESULT m_hr;
};
