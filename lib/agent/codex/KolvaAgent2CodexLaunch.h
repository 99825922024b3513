// Where the Codex back-end keeps its files and how its app-server child is started: the
// folders below the local application data, the argument vector and the environment.
// The child is started from an argument vector, never through a shell, so no value here
// is ever parsed as a command.
//
// Folders (all made 0700 by s_ensurePrivateFolder: the Codex home keeps credentials):
//     <local app data>/Sorvandel/tools/codex-cli    tools root (the managed install)
//     <local app data>/Sorvandel/codex-home         CODEX_HOME: config.toml, sign-in, AGENTS.md, skills
//     <local app data>/Sorvandel/consultation-workspace   the agent's working folder
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The provider name the command line defines and thread requests name.
inline constexpr const char* kCodexModelProviderName = "sorvandel_openai_no_ws";

// <local app data>/Sorvandel/tools/codex-cli; raises what s_localAppDataPath raises.
std::filesystem::path s_getCodexToolsRootFolder();
// The tools root's grandparent joined with "codex-home" / "consultation-workspace".
std::filesystem::path s_getCodexHomeFolder(const std::filesystem::path& toolsRoot);
std::filesystem::path s_getConsultationWorkspaceFolder(const std::filesystem::path& toolsRoot);
// The managed install's launcher: <tools root>/bin/codex.
std::filesystem::path s_getCodexLauncherPath(const std::filesystem::path& toolsRoot);
// <workspace>/SKILLS/sorvandel/SKILL.md, the skill a turn hands to the agent.
std::filesystem::path s_getWorkspaceSkillPath(const std::filesystem::path& toolsRoot);

// Creates the folder with its missing parents and restricts it to its owner (0700).
// "Agent2ルール配置用フォルダーを作成できません。: <reason> path=<folder>" on failure.
void s_ensurePrivateFolder(const std::filesystem::path& folder);

// The app-server's arguments: launcher, "app-server", each "-c" and its value, "--listen",
// "stdio://". The agent's own shell tools are switched off: the consultation reaches the
// vault only through the MCP endpoint and its scope filter.
std::vector<std::string> s_buildCodexArgv(const std::filesystem::path& toolsRoot);
// The child's environment from the parent's "NAME=VALUE" entries (names compared with
// case): PATH := the program's own Node.js folder (s_privateNodeFolder, when it holds one),
// <tools root>/bin, then the old PATH when it is not empty, ":"-joined;
// CODEX_HOME := the Codex home; SORVANDEL_MCP_TOKEN := mcpToken only when it is not
// empty (an inherited one is dropped otherwise). Entries sorted by name.
std::vector<std::string> s_buildCodexEnvironment(const std::vector<std::string>& parentEnvironment,
                                                 const std::filesystem::path& toolsRoot, const std::string& mcpToken);
// The calling process's environment as "NAME=VALUE" entries.
std::vector<std::string> s_currentEnvironment();
