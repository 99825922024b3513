// A settings file read once and written whole once per change.
#include "core/KolvaSettingsFile.h"

#include "core/KolvaFile.h"

#include <span>
#include <stdexcept>

namespace fs = std::filesystem;

// The file is read only here, so every later call works from memory. m_readState keeps the outcome
// for readState() and _isDamaged().
KolvaSettingsFile::KolvaSettingsFile(fs::path path, uint64_t maxBytes)
    : m_path(std::move(path))
{
    KolvaJsonFileRead read = s_readJsonFile(m_path, maxBytes);
    m_readState = read.state;
    m_readError = read.error;
    // For any state other than Read, m_object keeps its default empty object, so getString returns
    // "" for every key.
    if (read.state != KolvaJsonFileState::Read)
        return;
    if (read.value.is_object())
        m_object = std::move(read.value);
    else
        m_readState = KolvaJsonFileState::Unparsable; // JSON, but not a settings object
}

bool KolvaSettingsFile::_isDamaged() const
{
    // Damaged means the read found a file it could not use and that file has not been moved yet.
    // Missing and Read are never damaged, and once m_setAside is set the file counts as gone.
    return !m_setAside && m_readState != KolvaJsonFileState::Missing && m_readState != KolvaJsonFileState::Read;
}

bool KolvaSettingsFile::isDamaged() const
{
    std::lock_guard lock(m_mutex);
    return _isDamaged();
}

// The caller must hold m_mutex; this unlocked form lets setStrings check and move under the lock
// it already holds. Only a kept move sets m_setAside, so after a failed move the file stays
// damaged and the next write tries again.
KolvaKeptDamagedFile KolvaSettingsFile::_setDamagedFileAside()
{
    if (!_isDamaged())
        return {};
    KolvaKeptDamagedFile kept = s_moveDamagedFile(m_path);
    if (kept.kept())
        m_setAside = true;
    return kept;
}

KolvaKeptDamagedFile KolvaSettingsFile::setDamagedFileAside()
{
    std::lock_guard lock(m_mutex);
    return _setDamagedFileAside();
}

std::string KolvaSettingsFile::getString(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_object.find(key);
    if (it == m_object.end() || !it->is_string())
        return "";
    return it->get<std::string>();
}

nlohmann::json KolvaSettingsFile::object() const
{
    std::lock_guard lock(m_mutex);
    return m_object;
}

void KolvaSettingsFile::setStrings(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::lock_guard lock(m_mutex);
    // What the user had must not be lost to this write.
    if (_isDamaged() && !_setDamagedFileAside().kept()) {
        throw std::runtime_error(m_path.filename().string() +
                                 " が壊れていて、その内容を別の名前で残せないため、設定を保存できませんでした。"
                                 "壊れたファイルを移動するか削除してから、もう一度お試しください。\n" +
                                 m_path.string());
    }
    // The change is built in a copy so that a failed write leaves m_object as it was. When two
    // pairs share a key, the later value wins.
    nlohmann::json next = m_object;
    for (const auto& [key, value] : members)
        next[key] = value;
    // Indents by four spaces; the replace handler turns invalid UTF-8 in a value into U+FFFD
    // instead of throwing, so a bad string cannot stop the dump.
    const std::string text = next.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    try {
        KolvaFile::writeAll(m_path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } catch (const KolvaFile::SavedButNotFlushed&) {
        // The file holds the new object; memory follows it.
        m_object = std::move(next);
        throw;
    }
    // Reached only when writeAll returned normally, so memory and file agree.
    m_object = std::move(next);
}

void KolvaSettingsFile::setString(const std::string& key, const std::string& value)
{
    setStrings({{key, value}});
}
