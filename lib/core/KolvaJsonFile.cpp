// Small files read whole within a size bound; one-off settings reads and writes.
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

KolvaBoundedFileRead s_readFileWithin(const fs::path& path, uint64_t maxBytes, size_t prefixBytes)
{
    KolvaBoundedFileRead read;
    // A failure clears any bytes already read, so an Unreadable result never carries partial
    // content. Each lambda returns a copy of read.
    const auto unreadable = [&read](int error) {
        read.state = KolvaJsonFileState::Unreadable;
        read.error = error;
        read.bytes.clear();
        return read;
    };
    // Only the first prefixBytes of what was read survive. With the default prefix of 0, bytes
    // ends up empty.
    const auto tooLarge = [&read, prefixBytes] {
        read.state = KolvaJsonFileState::TooLarge;
        read.bytes.resize(std::min(read.bytes.size(), prefixBytes));
        return read;
    };
    KolvaFile::Descriptor file;
    if (const int error = KolvaFile::openForRead(path, file)) {
        // A missing file returns the default state, Missing, with error 0.
        if (error == ENOENT)
            return read;
        return unreadable(error);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return unreadable(errno);
    if (S_ISDIR(st.st_mode))
        return unreadable(EISDIR);
    // A FIFO, device or socket is refused before any read, so a read can never wait on one.
    if (!S_ISREG(st.st_mode))
        return unreadable(EACCES);
    ::fcntl(file.get(), F_SETFL, 0);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Read to the end, however the file changed since its size was taken, but never past the
    // bound: one byte beyond it makes the file too large. Of a file too large already, only
    // the prefix is read.
    const bool largeAlready = size > maxBytes;
    // Example with maxBytes 1024 and prefix 0: a file of size 5000 gives limit 0 and an empty
    // buffer. A file of size 100 gives limit 1025 and a buffer of 101.
    const uint64_t limit = largeAlready ? std::min<uint64_t>(prefixBytes, maxBytes) : maxBytes + 1;
    // The extra byte shows whether the file grew: a short read ends the loop, while a full buffer
    // means there is more to read.
    read.bytes.resize(static_cast<size_t>(largeAlready ? limit : size + 1));
    size_t got = 0;
    while (true) {
        size_t more = 0;
        if (const int error = KolvaFile::readFully(file.get(), read.bytes.data() + got, read.bytes.size() - got, more))
            return unreadable(error);
        got += more;
        // A short read means the end of the file. Reaching limit stops the loop even when more
        // data remains.
        if (got < read.bytes.size() || read.bytes.size() >= limit)
            break;
        // The buffer doubles up to the limit. A file that grows from 100 bytes goes 101, 202, 404,
        // 808 and then 1025, and 1025 bytes read then counts as TooLarge.
        read.bytes.resize(static_cast<size_t>(std::min<uint64_t>(read.bytes.size() * 2, limit)));
    }
    read.bytes.resize(got);
    if (largeAlready || got > maxBytes)
        return tooLarge();
    read.state = KolvaJsonFileState::Read;
    return read;
}

KolvaJsonFileRead s_readJsonFile(const fs::path& path, uint64_t maxBytes)
{
    KolvaBoundedFileRead bytes = s_readFileWithin(path, maxBytes);
    KolvaJsonFileRead read;
    read.state = bytes.state;
    read.error = bytes.error;
    if (bytes.state != KolvaJsonFileState::Read)
        return read;
    read.value = s_parseJsonTextOrDiscarded(std::span<const uint8_t>(bytes.bytes));
    if (read.value.is_discarded()) {
        read.state = KolvaJsonFileState::Unparsable;
        // The discarded value is replaced by null, so an Unparsable result carries no half-built
        // document.
        read.value = nullptr;
    }
    return read;
}

nlohmann::json s_loadJsonFile(const fs::path& path)
{
    // Each one-off call builds its own KolvaSettingsFile, which reads the file anew every time.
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
