// Strict UTF-8 reading of the importers' text files: a file must be well-formed UTF-8 as a
// whole (no overlong form, no surrogate, nothing above U+10FFFF, no cut sequence), and a
// leading byte-order mark is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

bool s_isStrictUtf8(std::span<const uint8_t> bytes);

// A name from the file system as node text: its bytes as UTF-8, malformed ones as U+FFFD.
std::string s_fileNameToU8(std::string_view name);

// The whole file as UTF-8 without byte-order mark; std::runtime_error(message) when it is
// not strict UTF-8, the file layer's failure when it cannot be read. Empty files are valid.
std::string s_readStrictUtf8File(const std::filesystem::path& path, const char* message);
