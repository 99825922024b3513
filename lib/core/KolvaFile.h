// Whole-file read and write. A write never changes a file in place: the bytes go to a
// new temporary file in the same folder (".<name>.<random>.tmp", created exclusively,
// never through a symlink), which is flushed to disk and renamed over the name, and the
// folder is flushed too. A failed or interrupted write leaves the old file as it was.
// Stateless; safe from any thread (two writers of one name: the later rename wins whole).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

class KolvaFile {
public:
    // The whole content. Failures throw std::runtime_error with the diagnostic line of
    // this file: line 13 for the open (missing file, access denied, a folder), 17 for the
    // size, 22 for the read or a short read (end of file).
    static std::vector<uint8_t> readAll(const std::filesystem::path& path);

    // Replaces the file with exactly these bytes; the folder must exist. A symlink or a
    // folder where the file belongs is refused. Failures throw std::runtime_error with the
    // diagnostic line: 34 for creating the temporary file (or the refusal), 37 for the
    // write, 40 for flushing and renaming. An existing file keeps its permission bits.
    static void writeAll(const std::filesystem::path& path, std::span<const uint8_t> bytes);

    // Test hook: called after the temporary file is complete and flushed, right before it
    // is renamed over the name. Null (the default) calls nothing.
    using BeforeReplaceHook = void (*)(const std::filesystem::path& temporaryPath);
    static void setBeforeReplaceHookForTesting(BeforeReplaceHook hook);
};
