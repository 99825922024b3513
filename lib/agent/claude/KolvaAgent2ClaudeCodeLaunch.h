// Where the Claude Code back-end keeps its files and how each run of the tool is started:
// the folders beside the managed install, the argument vector and the environment. Every
// run starts from an argument vector (posix_spawn, no shell), so no value here is ever
// parsed as a command and nothing needs quoting.
//
// Folders (T = the tools root, <local app data>/Sorvandel/tools/claude):
//     T/bin/claude                      the managed install's launcher
//     T/../npm-home                     npm's cache and configuration files
//     T/../claude-home                  CLAUDE_CONFIG_DIR: CLAUDE.md, skills, credentials (0700)
//     T/../../consultation-workspace    the working folder of every run
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// <local app data>/Sorvandel/tools/claude; raises what s_localAppDataPath raises.
std::filesystem::path s_getClaudeToolsRootFolder();
std::filesystem::path s_claudeNpmHomeFolder(const std::filesystem::path& toolsRoot);
std::filesystem::path s_claudeHomeFolder(const std::filesystem::path& toolsRoot);
std::filesystem::path s_claudeWorkspaceFolder(const std::filesystem::path& toolsRoot);
std::filesystem::path s_claudeLauncherPath(const std::filesystem::path& toolsRoot);
// <claude home>/.credentials.json, written by the tool at sign-in.
std::filesystem::path s_claudeCredentialsPath(const std::filesystem::path& toolsRoot);

// The launcher followed by the arguments, each its own element.
std::vector<std::string> s_buildClaudeArgv(const std::filesystem::path& toolsRoot,
                                           const std::vector<std::string>& arguments);
// The child's environment from the parent's "NAME=VALUE" entries (names compared with
// case; a later entry of the same name wins): PATH := the program's own Node.js folder
// (s_privateNodeFolder, when it holds one), T/bin and the old PATH when it is not empty,
// ":"-joined; CLAUDE_CONFIG_DIR := the Claude home; ANTHROPIC_API_KEY
// present and empty, so a key of the user's never reaches the tool; the npm variables;
// DISABLE_AUTOUPDATER=1 (the tool runs the pinned version only); then every entry of extra.
// Entries sorted by name.
std::vector<std::string> s_buildClaudeEnvironment(const std::vector<std::string>& parentEnvironment,
                                                  const std::filesystem::path& toolsRoot,
                                                  const std::map<std::string, std::string>& extra);
