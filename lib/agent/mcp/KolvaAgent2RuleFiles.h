// The rule and skill files the Codex and Claude Code agents read their standing
// instructions from: AGENTS.md / CLAUDE.md and one SKILL.md per skill. Each write replaces
// the whole file atomically (temporary file beside it, never through a link, then rename),
// so an agent reading it sees the old or the new text, never a mix or a tail of the old.
// A provider keeps the list of the files it wrote; one entry per exact path.
//
// Threads: applyRules runs on the UI thread; the list belongs to one provider.
#pragma once

#include "agent/mcp/KolvaAgent2RuleProvider.h"

#include <filesystem>
#include <string>
#include <vector>

struct KolvaAgent2OpenRuleFile {
    std::filesystem::path path;
};

// Replaces the file with utf8Text and lists the path once. std::runtime_error
// "Agent2ルールファイルを書き込めません。 error=<errno> path=<path>" on failure; the old file stays.
void writeRuleFile(std::vector<KolvaAgent2OpenRuleFile>& files, const std::filesystem::path& path,
                   const std::string& utf8Text);
// skillsFolder/<skill id>/SKILL.md per skill, in table order. "Agent2 Skill名が空です。" for an
// empty identifier; the skills before it stay written.
void writeSkillFiles(const std::filesystem::path& skillsFolder, const std::vector<KolvaAgent2SkillInfo>& skills,
                     std::vector<KolvaAgent2OpenRuleFile>& files);
// folder/AGENTS.md, then folder/SKILLS with writeSkillFiles.
void writeAgentsWorkspace(const std::filesystem::path& folder, const std::string& rulesText,
                          const std::vector<KolvaAgent2SkillInfo>& skills, std::vector<KolvaAgent2OpenRuleFile>& files);
// Creates the folder with its missing parents. "Agent2ルール配置用フォルダーを作成できません。: <reason> path=<path>".
void s_ensureRuleFolder(const std::filesystem::path& folder);
