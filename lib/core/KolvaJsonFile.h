// The small files the program keeps outside any vault (settings, recent vaults, the window's
// placement, a notice for the next start), read whole within a size bound, and the one-off
// readers and writers of a settings file.
//
// Settings file format: one flat JSON object whose members map dotted keys to string values
// (members of other types are kept as they are); UTF-8 without byte-order mark, the object
// serialised with an indent of 4 blanks, members in ascending byte order of their keys,
// non-ASCII text unescaped, no trailing newline. Written whole and atomically through
// KolvaFile::writeAll. A file that exists but cannot be used is kept beside itself as
// "<name>.bad" (or the next free "<name>.bad.N", KolvaDamagedFile) before anything replaces it.
//
// Stateless; any thread. A read-modify-write through the one-off functions is not atomic
// against another writer of the same file (the program holds its settings in one
// KolvaSettingsFile instead).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// No settings or recent list the program writes comes near this; a larger file is a hand edit
// gone wrong and is not read at all.
inline constexpr uint64_t kKolvaSettingsFileMaxBytes = 1024 * 1024;

// What a bounded read found. Missing and Read are sound; the others mean a file is at the
// name that the program cannot use (a read of bytes, not of JSON, is never Unparsable).
enum class KolvaJsonFileState {
    Missing,    // nothing at the name (a link to nothing included)
    Read,       // the document is in value
    Unparsable, // not JSON, or nested beyond the bound of s_parseJsonText
    TooLarge,   // more bytes than the bound; none were read
    Unreadable, // the open or the read failed (a folder at the name, no permission, ...)
};

struct KolvaJsonFileRead {
    KolvaJsonFileState state = KolvaJsonFileState::Missing;
    nlohmann::json value;
    int error = 0; // the errno value for Unreadable
};

struct KolvaBoundedFileRead {
    KolvaJsonFileState state = KolvaJsonFileState::Missing;
    // Read: the whole file. TooLarge: its first bytes, as many as were asked for (or fewer
    // when the file ends first).
    std::vector<uint8_t> bytes;
    int error = 0; // the errno value for Unreadable
};

// The bytes of the file at path when it holds at most maxBytes. Of a larger file only its first
// prefixBytes are read (none by default): the bound holds whatever lies at the name. A FIFO or
// device is Unreadable without being read (EACCES), a folder too (EISDIR); a link is followed.
KolvaBoundedFileRead s_readFileWithin(const std::filesystem::path& path, uint64_t maxBytes, size_t prefixBytes = 0);

// Reads the document at path (a leading UTF-8 byte-order mark skipped) when the file holds at
// most maxBytes; a larger file is judged by its size alone.
KolvaJsonFileRead s_readJsonFile(const std::filesystem::path& path, uint64_t maxBytes = kKolvaSettingsFileMaxBytes);

// One-off reads and writes of a settings file, each through its own KolvaSettingsFile (one read
// of the file; the write once). The object in the file; an empty object when the file is
// missing or cannot be used.
nlohmann::json s_loadJsonFile(const std::filesystem::path& path);
// The string member named key; "" when absent or not a string.
std::string s_getJsonFileString(const std::filesystem::path& path, const std::string& key);
// Sets the member to the string value (replacing any value of any type) and rewrites the file;
// other members stay. A damaged file is kept as .bad (or .bad.N) first.
void s_setJsonFileString(const std::filesystem::path& path, const std::string& key, const std::string& value);
