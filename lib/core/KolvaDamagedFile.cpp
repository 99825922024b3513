// Damaged files kept beside themselves under names that are never reused.
#include "core/KolvaDamagedFile.h"

#include "core/KolvaFile.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool s_holdsBytes(const fs::path& path, std::span<const uint8_t> bytes)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size())
        return false;
    try {
        const std::vector<uint8_t> held = KolvaFile::readAll(path, KolvaFile::Links::Refuse);
        return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

fs::path s_damagedFileName(const fs::path& file, int n)
{
    fs::path name = file;
    name += n <= 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    return name;
}

KolvaKeptDamagedFile s_keepDamagedCopy(const fs::path& file, std::span<const uint8_t> bytes)
{
    for (int n = 1; n <= kKolvaDamagedFileNames; ++n) {
        const fs::path name = s_damagedFileName(file, n);
        if (s_holdsBytes(name, bytes))
            return {name, 0};
        int error = KolvaFile::writeNewFile(name, bytes, 0666);
        if (error == EEXIST)
            continue;
        // The copy must be on disk before the caller replaces the original.
        if (error == 0)
            error = KolvaFile::syncFolder(file.parent_path(), KolvaSyncPolicy::Strict);
        if (error != 0)
            return {{}, error};
        return {name, 0};
    }
    return {{}, EEXIST};
}

KolvaKeptDamagedFile s_moveDamagedFile(const fs::path& file)
{
    for (int n = 1; n <= kKolvaDamagedFileNames; ++n) {
        const fs::path name = s_damagedFileName(file, n);
        const int error = KolvaFile::renameNoReplace(file, name);
        if (error == EEXIST)
            continue;
        if (error != 0)
            return {{}, error};
        // Moved, so kept: should the folder not reach the disk, a power loss brings the damaged
        // file back under its own name, which loses nothing.
        KolvaFile::syncFolder(file.parent_path(), KolvaSyncPolicy::BestEffort);
        return {name, 0};
    }
    return {{}, EEXIST};
}
