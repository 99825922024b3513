// Settings files: one flat JSON object per file whose members map dotted keys to
// string values (members of other types are kept as they are).
// File format: UTF-8 without byte-order mark, the object serialised with an indent of
// 4 blanks, members in ascending byte order of their keys, non-ASCII text unescaped,
// no trailing newline. Written whole and atomically through KolvaFile::writeAll.
// A file that exists but holds no JSON object is copied to "<name>.bad" before the first
// rewrite, so a damaged file is never lost. Stateless; a read-modify-write of one key
// is not atomic against another writer of the same file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

// The object in the file; an empty object when the file is missing, does not parse (nesting
// beyond the bound of s_parseJsonText included) or holds another JSON value. A file that exists but cannot be read throws the
// KolvaFile::readAll failure.
nlohmann::json s_loadJsonFile(const std::filesystem::path& path);
// The string member named key; "" when absent or not a string.
std::string s_getJsonFileString(const std::filesystem::path& path, const std::string& key);
// Sets the member to the string value (replacing any value of any type) and rewrites
// the file; other members stay.
void s_setJsonFileString(const std::filesystem::path& path, const std::string& key, const std::string& value);
