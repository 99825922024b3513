// Files the managed install of the agent tools carries inside the program, embedded at
// build time from this folder: the install script and the lockfile of each pinned tool.
#pragma once

#include <string_view>

// managed-cli.sh: the fixed bash script every managed install and update runs.
std::string_view s_managedCliScriptText();
// codex-package-lock.json: the Codex package, its integrity and its platform packages.
std::string_view s_codexLockfileText();
// claude-code-package-lock.json: the same for Claude Code.
std::string_view s_claudeCodeLockfileText();
