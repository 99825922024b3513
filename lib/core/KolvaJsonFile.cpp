// Small JSON files read whole within a size bound; one-off settings reads and writes.
#include "core/KolvaJsonFile.h"

#include "core/KolvaFile.h"
#include "core/KolvaJsonText.h"
#include "core/KolvaSettingsFile.h"

#include <algorithm>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

KolvaJsonFileRead s_readJsonFile(const fs::path& path, uint64_t maxBytes)
{
    KolvaJsonFileRead read;
    const auto unreadable = [&read](int error) {
        read.state = KolvaJsonFileState::Unreadable;
        read.error = error;
        return read;
    };
    KolvaFile::Descriptor file;
    if (const int error = KolvaFile::openForRead(path, file)) {
        if (error == ENOENT)
            return read;
        return unreadable(error);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return unreadable(errno);
    if (S_ISDIR(st.st_mode))
        return unreadable(EISDIR);
    if (!S_ISREG(st.st_mode))
        return unreadable(EACCES);
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        read.state = KolvaJsonFileState::TooLarge;
        return read;
    }
    ::fcntl(file.get(), F_SETFL, 0);
    // Read to the end, however the file changed since its size was taken, but never past the
    // bound: one byte beyond it makes the file too large.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
    size_t size = 0;
    while (true) {
        size_t got = 0;
        if (const int error = KolvaFile::readFully(file.get(), bytes.data() + size, bytes.size() - size, got))
            return unreadable(error);
        size += got;
        if (size > maxBytes) {
            read.state = KolvaJsonFileState::TooLarge;
            return read;
        }
        if (size < bytes.size())
            break;
        bytes.resize(std::min<size_t>(bytes.size() * 2, static_cast<size_t>(maxBytes) + 1));
    }
    bytes.resize(size);
    read.value = s_parseJsonTextOrDiscarded(std::span<const uint8_t>(bytes));
    read.state = read.value.is_discarded() ? KolvaJsonFileState::Unparsable : KolvaJsonFileState::Read;
    if (read.value.is_discarded())
        read.value = nullptr;
    return read;
}

nlohmann::json s_loadJsonFile(const fs::path& path)
{
    return KolvaSettingsFile(path).object();
}

std::string s_getJsonFileString(const fs::path& path, const std::string& key)
{
    return KolvaSettingsFile(path).getString(key);
}

void s_setJsonFileString(const fs::path& path, const std::string& key, const std::string& value)
{
    KolvaSettingsFile(path).setString(key, value);
}
