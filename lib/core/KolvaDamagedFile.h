// Keeping a file the program could not use beside itself before anything replaces it: under
// "<name>.bad", or when that name is taken by an earlier damage, "<name>.bad.2", "<name>.bad.3",
// and so on. An earlier copy is never written over, so each damage keeps its own bytes.
//
// Either the bytes already read are written to the first free name (flushed, the folder too),
// or the file itself is moved there without being read (a link at the name moves as the link;
// what it points at is never touched). A name that already holds exactly the bytes to keep is
// that copy (a keep that stopped before its end), so a repeat does not make another.
//
// Stateless; any thread. Two keepers of one file at a time are not expected: a taken name is
// only ever skipped, never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

// How many names are tried before the keep gives up (error EEXIST).
inline constexpr int kKolvaDamagedFileNames = 100;

// Where a damaged file went: the path of its copy, or the errno value of the failure (path
// empty). EEXIST means every name up to "<name>.bad.<kKolvaDamagedFileNames>" was taken.
struct KolvaKeptDamagedFile {
    std::filesystem::path path;
    int error = 0;

    bool kept() const { return error == 0; }
};

// The n-th name a damaged copy of file may take: "<file>.bad" for 1, "<file>.bad.<n>" after.
std::filesystem::path s_damagedFileName(const std::filesystem::path& file, int n);
// Writes the bytes to the first free name (created exclusively, never through a link).
KolvaKeptDamagedFile s_keepDamagedCopy(const std::filesystem::path& file, std::span<const uint8_t> bytes);
// Moves the file to the first free name (a rename that never replaces).
KolvaKeptDamagedFile s_moveDamagedFile(const std::filesystem::path& file);
