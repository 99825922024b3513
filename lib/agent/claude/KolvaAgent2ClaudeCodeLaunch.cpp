// Folders, argument vector and environment of the Claude Code runs.
#include "agent/claude/KolvaAgent2ClaudeCodeLaunch.h"

#include "agent/install/KolvaManagedCliInstall.h"
#include "core/KolvaCoreHelpers.h"

std::filesystem::path s_getClaudeToolsRootFolder()
{
    // The other folders hang off this root's parents, so changing its depth moves npm-home,
    // claude-home and the workspace with it.
    return s_localAppDataPath() / "Sorvandel" / "tools" / "claude";
}

std::filesystem::path s_claudeNpmHomeFolder(const std::filesystem::path& toolsRoot)
{
    return toolsRoot.parent_path() / "npm-home";
}

std::filesystem::path s_claudeHomeFolder(const std::filesystem::path& toolsRoot)
{
    return toolsRoot.parent_path() / "claude-home";
}

std::filesystem::path s_claudeWorkspaceFolder(const std::filesystem::path& toolsRoot)
{
    // Two levels up from the root: ".../Sorvandel/tools/claude" gives
    // ".../Sorvandel/consultation-workspace".
    return toolsRoot.parent_path().parent_path() / "consultation-workspace";
}

std::filesystem::path s_claudeLauncherPath(const std::filesystem::path& toolsRoot)
{
    return toolsRoot / "bin" / "claude";
}

std::filesystem::path s_claudeCredentialsPath(const std::filesystem::path& toolsRoot)
{
    return s_claudeHomeFolder(toolsRoot) / ".credentials.json";
}

std::vector<std::string> s_buildClaudeArgv(const std::filesystem::path& toolsRoot,
                                           const std::vector<std::string>& arguments)
{
    // Element zero is the launcher's full path, so no PATH lookup decides which program runs.
    std::vector<std::string> argv{s_claudeLauncherPath(toolsRoot).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::vector<std::string> s_buildClaudeEnvironment(const std::vector<std::string>& parentEnvironment,
                                                  const std::filesystem::path& toolsRoot,
                                                  const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> entries;
    for (const std::string& entry : parentEnvironment) {
        const size_t equals = entry.find('=');
        // An entry without "=" or with an empty name cannot be split into a name and a value, so
        // it is dropped; a repeated name keeps the later value.
        if (equals == std::string::npos || equals == 0)
            continue;
        entries[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    // Built from the front: with a private Node folder "/n", root "/r" and old PATH "/usr/bin",
    // this gives "/n:/r/bin:/usr/bin".
    std::string path = (toolsRoot / "bin").string();
    if (const std::filesystem::path node = s_privateNodeFolder(); !node.empty())
        path = node.string() + ":" + path;
    const auto oldPath = entries.find("PATH");
    // An empty or missing old PATH adds nothing, so the value never ends with a bare ":".
    if (oldPath != entries.end() && !oldPath->second.empty())
        path += ":" + oldPath->second;
    entries["PATH"] = path;
    entries["CLAUDE_CONFIG_DIR"] = s_claudeHomeFolder(toolsRoot).string();
    // Set after the parent's entries are copied, so it replaces any key the parent carried.
    entries["ANTHROPIC_API_KEY"] = "";
    entries["DISABLE_AUTOUPDATER"] = "1";
    entries["NPM_CONFIG_PREFIX"] = toolsRoot.string();
    const std::filesystem::path npmHome = s_claudeNpmHomeFolder(toolsRoot);
    entries["NPM_CONFIG_CACHE"] = (npmHome / "cache").string();
    entries["NPM_CONFIG_USERCONFIG"] = (npmHome / "npmrc").string();
    entries["NPM_CONFIG_GLOBALCONFIG"] = (npmHome / "global-npmrc").string();
    entries["NPM_CONFIG_UPDATE_NOTIFIER"] = "false";
    entries["NPM_CONFIG_FUND"] = "false";
    entries["NPM_CONFIG_AUDIT"] = "false";
    // Applied last, so extra can override anything above, PATH and the npm settings included.
    for (const auto& [name, value] : extra)
        entries[name] = value;
    std::vector<std::string> environment;
    environment.reserve(entries.size());
    // The map already holds one value per name in sorted order, so each name appears once in the
    // result.
    for (const auto& [name, value] : entries)
        environment.push_back(name + "=" + value);
    return environment;
}
