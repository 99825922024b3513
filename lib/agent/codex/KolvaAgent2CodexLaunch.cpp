// Folders, argument vector and environment of the Codex app-server child.
#include "agent/codex/KolvaAgent2CodexLaunch.h"

#include "agent/install/KolvaManagedCliInstall.h"

#include "core/KolvaCoreHelpers.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"

#include <map>
#include <system_error>
#include <sys/stat.h>

// The process environment as POSIX exposes it: "NAME=VALUE" C strings ended by a null pointer.
// Only s_currentEnvironment reads it.
extern char** environ;

namespace {

// The vendor's ChatGPT backend for Codex; the provider below talks to it over TLS only.
constexpr const char* kCodexBackendUrl = "https://chatgpt.com/backend-api/codex";

// Never returns, so a caller can raise it from a bare if with no else or return after it.
[[noreturn]] void s_throwFolderError(const std::filesystem::path& folder, const std::error_code& error)
{
    // The cause from the error's number: its message is the system's English.
    s_throwRuntimeError("Agent2ルール配置用フォルダーを作成できません。: " + s_errnoCauseText(error.value()) +
                        " path=" + folder.string());
}

} // namespace

std::filesystem::path s_getCodexToolsRootFolder()
{
    // The other two folders are found from this path by dropping its last two names, so this
    // path's shape decides where codex-home and the workspace lie.
    return s_localAppDataPath() / "Sorvandel" / "tools" / "codex-cli";
}

std::filesystem::path s_getCodexHomeFolder(const std::filesystem::path& toolsRoot)
{
    // For a root of <app data>/Sorvandel/tools/codex-cli, two parent_path steps give <app
    // data>/Sorvandel, so the result is <app data>/Sorvandel/codex-home. A trailing separator on
    // toolsRoot would leave this one step short.
    return toolsRoot.parent_path().parent_path() / "codex-home";
}

std::filesystem::path s_getConsultationWorkspaceFolder(const std::filesystem::path& toolsRoot)
{
    return toolsRoot.parent_path().parent_path() / "consultation-workspace";
}

std::filesystem::path s_getCodexLauncherPath(const std::filesystem::path& toolsRoot)
{
    return toolsRoot / "bin" / "codex";
}

std::filesystem::path s_getWorkspaceSkillPath(const std::filesystem::path& toolsRoot)
{
    return s_getConsultationWorkspaceFolder(toolsRoot) / "SKILLS" / "sorvandel" / "SKILL.md";
}

void s_ensurePrivateFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    // The error_code overload turns a failure into the folder error instead of a filesystem_error.
    // A folder that already exists is not an error.
    std::filesystem::create_directories(folder, error);
    if (error)
        s_throwFolderError(folder, error);
    struct stat info {};
    // lstat, unlike stat, describes a symbolic link itself, so the directory check below sees the
    // link and not its target.
    if (::lstat(folder.c_str(), &info) != 0) {
        s_throwFolderError(folder, std::error_code(errno, std::generic_category()));
    }
    // A link in the folder's place would send credentials elsewhere.
    if (!S_ISDIR(info.st_mode))
        s_throwFolderError(folder, std::make_error_code(std::errc::not_a_directory));
    // All twelve permission bits are compared, so a set setuid, setgid or sticky bit also forces a
    // chmod. A folder already at exactly 0700 is left alone, and errno is read straight after a
    // failing chmod.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        s_throwFolderError(folder, std::error_code(errno, std::generic_category()));
}

std::vector<std::string> s_buildCodexArgv(const std::filesystem::path& toolsRoot)
{
    const std::string provider = std::string("model_providers.") + kCodexModelProviderName;
    std::vector<std::string> argv{s_getCodexLauncherPath(toolsRoot).string(), "app-server"};
    // Each call appends "-c" and its key=value override as two separate arguments.
    const auto config = [&](std::string value) {
        argv.emplace_back("-c");
        argv.push_back(std::move(value));
    };
    config(std::string("model_provider=") + kCodexModelProviderName);
    config(provider + ".name=SorvandelOpenAINoWS");
    config(provider + ".base_url=" + kCodexBackendUrl);
    config(provider + ".wire_api=responses");
    config(provider + ".requires_openai_auth=true");
    config(provider + ".supports_websockets=false");
    config(provider + ".stream_max_retries=0");
    // The agent's shell would read any file of the user past the vault's scope filter.
    config("features.shell_tool=false");
    config("features.unified_exec=false");
    // The app-server then talks over the child's standard input and output instead of a network
    // listener.
    argv.emplace_back("--listen");
    argv.emplace_back("stdio://");
    return argv;
}

std::vector<std::string> s_buildCodexEnvironment(const std::vector<std::string>& parentEnvironment,
                                                 const std::filesystem::path& toolsRoot, const std::string& mcpToken)
{
    // The map collapses repeated names, the last entry winning, and yields the entries sorted by
    // name for the result.
    std::map<std::string, std::string> entries;
    for (const std::string& entry : parentEnvironment) {
        const size_t equals = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives name A and value "b=c". An entry with no '='
        // or with an empty name is dropped.
        if (equals == std::string::npos || equals == 0)
            continue;
        entries[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    std::string path = (toolsRoot / "bin").string();
    // The launcher is a Node.js script: the program's own Node.js runs it when there is one.
    if (const std::filesystem::path node = s_privateNodeFolder(); !node.empty())
        path = node.string() + ":" + path;
    const auto oldPath = entries.find("PATH");
    // An empty inherited PATH is not appended, since a trailing ':' would add the current folder.
    // For example, Node.js folder N and PATH /usr/bin give "N:<root>/bin:/usr/bin".
    if (oldPath != entries.end() && !oldPath->second.empty())
        path += ":" + oldPath->second;
    entries["PATH"] = path;
    // Always set, replacing any inherited CODEX_HOME.
    entries["CODEX_HOME"] = s_getCodexHomeFolder(toolsRoot).string();
    if (mcpToken.empty())
        entries.erase("SORVANDEL_MCP_TOKEN");
    else
        entries["SORVANDEL_MCP_TOKEN"] = mcpToken;
    std::vector<std::string> environment;
    environment.reserve(entries.size());
    for (const auto& [name, value] : entries)
        environment.push_back(name + "=" + value);
    return environment;
}

std::vector<std::string> s_currentEnvironment()
{
    std::vector<std::string> environment;
    // A null environ gives an empty result, and the loop stops at the terminating null entry.
    for (char** entry = environ; entry && *entry; ++entry)
        environment.emplace_back(*entry);
    return environment;
}
