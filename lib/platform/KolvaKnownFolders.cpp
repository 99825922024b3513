// XDG base directories, user-dirs.dirs and the private temporary folder.
#include "platform/KolvaKnownFolders.h"

#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaSystemFailure.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An environment variable that names an absolute path; relative values are ignored as
// the base-directory rules require.
bool s_absoluteEnv(const char* name, fs::path& out)
{
    // An unset, empty or relative value returns false and leaves out untouched. An empty value
    // fails because value[0] is then the terminator.
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return false;
    out = value;
    return true;
}

fs::path s_xdgOrDefault(const char* name, const char* relativeDefault)
{
    fs::path p;
    if (s_absoluteEnv(name, p))
        return p;
    // s_homeFolder is reached, and may throw, only when the variable is not an absolute path.
    return s_homeFolder() / relativeDefault;
}

// The failed call's text for the user: what could not be done to the folder, the folder, and
// the cause in the system's Japanese words for the errno value (kept with the exception).
[[noreturn]] void s_throwFolderFailure(const char* what, const fs::path& folder, int error)
{
    // Example: ENOENT becomes 0x80070002, and s_systemMessageText strips it back to 2 for the
    // lookup.
    const HRESULT hr = s_hresultFromErrno(error);
    const std::string systemMessage = s_systemMessageText(static_cast<uint32_t>(hr));
    const std::string cause =
        systemMessage.empty() ? "予期しないエラーが発生しました（エラー番号 " + std::to_string(error) + "）。" : systemMessage;
    // The raw errno number goes to stderr for diagnosis; the user text shows only words, while the
    // exception keeps both hr and errno.
    s_debugOutput(std::string("private temporary folder: ") + what + " " + folder.string() + ": errno " +
                  std::to_string(error));
    // The user text is laid out as the action, then the folder on its own line, a blank line, and
    // the cause.
    throw KolvaSystemFailure(std::string(what) + "\n" + folder.string() + "\n\n原因：" + cause, hr, error,
                             KolvaSystemFailure::Form::UserText);
}

// Makes one folder with mode 0700 and checks that what stands there is our own folder.
void s_ensurePrivateFolder(const fs::path& folder)
{
    // EEXIST is accepted so that an existing folder is reused; the checks below decide whether it
    // may be.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        s_throwFolderFailure("一時ファイル用のフォルダーを作成できませんでした。", folder, errno);
    struct stat st {};
    // lstat does not follow links, so a symlink at the path fails S_ISDIR and is refused rather
    // than followed.
    if (::lstat(folder.c_str(), &st) != 0)
        s_throwFolderFailure("一時ファイル用のフォルダーを確認できませんでした。", folder, errno);
    // A directory owned by another user is refused, whatever its mode.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error("一時ファイル用のフォルダーの場所に、このユーザーのフォルダーではないものがあります。\n" +
                                 folder.string());
    // chmod runs only when group or other bits are set. A folder left at 0755 is narrowed to 0700,
    // and one already at 0700 is untouched.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        s_throwFolderFailure("一時ファイル用のフォルダーを自分だけが使えるように設定できませんでした。", folder, errno);
}

// The value of one line `XDG_DOCUMENTS_DIR="$HOME/Documents"`; only "$HOME/..." and
// absolute paths are valid there.
bool s_parseUserDir(const std::string& line, const std::string& key, const fs::path& home, fs::path& out)
{
    // Example: for `XDG_DOCUMENTS_DIR="$HOME/Docs"`, the key and '=' match and the value is
    // "$HOME/Docs", so out becomes home/"Docs". A comment line starting with '#' fails the key
    // comparison.
    size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line.compare(pos, key.size(), key) != 0)
        return false;
    pos += key.size();
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos || line[pos] != '=')
        return false;
    pos = line.find_first_not_of(" \t", pos + 1);
    if (pos == std::string::npos || line[pos] != '"')
        return false;
    const size_t end = line.find('"', pos + 1);
    if (end == std::string::npos)
        return false;
    std::string value;
    for (size_t i = pos + 1; i < end; ++i) {
        // A backslash keeps the next character literally; a backslash right before the closing
        // quote is kept itself.
        if (line[i] == '\\' && i + 1 < end)
            ++i;
        value.push_back(line[i]);
    }
    static const std::string kHome = "$HOME";
    // "$HOME" must be followed by '/' or the end of the value, so "$HOMEX/a" is neither
    // home-relative nor absolute and is rejected.
    if (value.compare(0, kHome.size(), kHome) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        const std::string rest = value.substr(kHome.size());
        // A plain "$HOME" gives the home itself, which s_documentsFolder treats as the documents
        // folder being switched off.
        out = rest.empty() ? home : home / rest.substr(1);
        return true;
    }
    if (!value.empty() && value[0] == '/') {
        out = value;
        return true;
    }
    return false;
}

// Example: "/home/u/Docs/" normalises with an empty filename, so parent_path gives "/home/u/Docs".
// The root "/" has no relative path and stays "/".
fs::path s_withoutTrailingSeparator(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

} // namespace

fs::path s_homeFolder()
{
    fs::path home;
    // An absolute HOME always wins over the password database.
    if (s_absoluteEnv("HOME", home))
        return home;
    // A fixed 16 KiB buffer is used. A getpwuid_r failure, a missing entry or a relative pw_dir
    // all end in the throw below.
    std::vector<char> buffer(16384);
    passwd pwd{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir
        && result->pw_dir[0] == '/')
        return result->pw_dir;
    throw std::runtime_error("ホームフォルダーの場所が分かりません。環境変数 HOME を設定してください。");
}

fs::path s_xdgConfigHome()
{
    return s_xdgOrDefault("XDG_CONFIG_HOME", ".config");
}

fs::path s_appDataFolder()
{
    return s_xdgConfigHome() / "Sorvandel";
}

fs::path s_xdgDataHome()
{
    return s_xdgOrDefault("XDG_DATA_HOME", ".local/share");
}

fs::path s_xdgCacheHome()
{
    return s_xdgOrDefault("XDG_CACHE_HOME", ".cache");
}

fs::path s_documentsFolder()
{
    const fs::path home = s_homeFolder();
    // A missing or unreadable file leaves the stream failed, so the loop never runs and
    // ~/Documents is returned.
    std::ifstream in(s_xdgConfigHome() / "user-dirs.dirs");
    std::string line;
    fs::path found;
    // Lines are taken in order. The first valid entry that is not the home is returned; later
    // lines are looked at only after invalid lines or entries naming the home.
    while (std::getline(in, line)) {
        if (!s_parseUserDir(line, "XDG_DOCUMENTS_DIR", home, found))
            continue;
        found = s_withoutTrailingSeparator(found);
        // Pointing at the home itself means the documents folder is switched off.
        if (found != s_withoutTrailingSeparator(home))
            return found;
    }
    // The default is returned without checking that it exists.
    return home / "Documents";
}

fs::path s_privateTempFolder()
{
    fs::path runtime;
    // The runtime folder is used only when it is absolute and an existing directory (stat follows
    // links here); otherwise the cache path below is used.
    if (s_absoluteEnv("XDG_RUNTIME_DIR", runtime)) {
        struct stat st {};
        if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const fs::path folder = runtime / "Sorvandel";
            s_ensurePrivateFolder(folder);
            return folder;
        }
    }
    const fs::path product = s_xdgCacheHome() / "Sorvandel";
    std::error_code ec;
    // create_directories makes any missing parents with the default mode, so only the final "tmp"
    // folder is made private. The error_code overload routes a failure through
    // s_throwFolderFailure with its errno value.
    fs::create_directories(product, ec);
    if (ec)
        s_throwFolderFailure("一時ファイル用のフォルダーを作成できませんでした。", product, ec.value());
    const fs::path folder = product / "tmp";
    s_ensurePrivateFolder(folder);
    return folder;
}
