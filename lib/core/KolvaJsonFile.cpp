// Flat JSON settings files over whole-file reads and atomic writes.
#include "core/KolvaJsonFile.h"

#include "core/KolvaFile.h"
#include "core/KolvaJsonText.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool s_fileExists(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Parses bytes into an object; false when they hold no JSON object.
bool s_parseObject(const std::vector<uint8_t>& bytes, nlohmann::json& out)
{
    try {
        nlohmann::json parsed = s_parseJsonText(bytes);
        if (!parsed.is_object())
            return false;
        out = std::move(parsed);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

nlohmann::json s_loadJsonFile(const fs::path& path)
{
    if (!s_fileExists(path))
        return nlohmann::json::object();
    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    nlohmann::json object;
    if (!s_parseObject(bytes, object))
        return nlohmann::json::object();
    return object;
}

std::string s_getJsonFileString(const fs::path& path, const std::string& key)
{
    const nlohmann::json object = s_loadJsonFile(path);
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return "";
    return it->get<std::string>();
}

void s_setJsonFileString(const fs::path& path, const std::string& key, const std::string& value)
{
    nlohmann::json object = nlohmann::json::object();
    if (s_fileExists(path)) {
        const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
        if (!s_parseObject(bytes, object)) {
            // Keep what the user had before it is replaced by a file of one member.
            fs::path badPath = path;
            badPath += ".bad";
            KolvaFile::writeAll(badPath, bytes);
            object = nlohmann::json::object();
        }
    }
    object[key] = value;
    const std::string text = object.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    KolvaFile::writeAll(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
