// A settings file (settings.json) held in memory: read once when made, within the size bound
// of KolvaJsonFile, and written whole once per change, so that every reader of one process
// shares one read and a change of several members is one write. The file's format is that of
// KolvaJsonFile.h.
//
// A file at the name that cannot be used (it does not parse, holds no object, is larger than
// the bound, or cannot be read) reads as an empty object; it is never written over: it is moved
// aside to its first free ".bad" name (KolvaDamagedFile), by the owner when it tells the user,
// or at the latest before the first write.
//
// Threads: any; the object and every write are guarded by one mutex, so memory and file change
// in the same order.
#pragma once

#include "core/KolvaDamagedFile.h"
#include "core/KolvaJsonFile.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KolvaSettingsFile {
public:
    // Reads the file now.
    explicit KolvaSettingsFile(std::filesystem::path path, uint64_t maxBytes = kKolvaSettingsFileMaxBytes);
    KolvaSettingsFile(const KolvaSettingsFile&) = delete;
    KolvaSettingsFile& operator=(const KolvaSettingsFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // How the read went, and the errno value of an Unreadable one.
    KolvaJsonFileState readState() const { return m_readState; }
    int readError() const { return m_readError; }
    // A file the program cannot use is still at the name.
    bool isDamaged() const;
    // Moves that file to its first free ".bad" name without reading it (a link moves as the
    // link); from then on the settings are those of a missing file. An empty, kept result when
    // there is nothing to move; the failure's errno value when it could not be moved.
    KolvaKeptDamagedFile setDamagedFileAside();

    // The string member named key; "" when absent or not a string.
    std::string getString(std::string_view key) const;
    // A copy of the whole object.
    nlohmann::json object() const;

    // Sets every member to its string value and writes the whole object once, atomically.
    // Memory changes only with the file: a failed write raises the file layer's failure and
    // leaves both as they were (KolvaFile::SavedButNotFlushed, raised when only the folder could
    // not be flushed, comes after both changed). A damaged file still at the name is set aside
    // first; when it cannot be, nothing is written and the refusal is raised (Japanese).
    void setStrings(const std::vector<std::pair<std::string, std::string>>& members);
    void setString(const std::string& key, const std::string& value);

private:
    bool _isDamaged() const;
    KolvaKeptDamagedFile _setDamagedFileAside();

    mutable std::mutex m_mutex;
    const std::filesystem::path m_path;
    KolvaJsonFileState m_readState;
    int m_readError = 0;
    bool m_setAside = false;
    nlohmann::json m_object = nlohmann::json::object();
};
