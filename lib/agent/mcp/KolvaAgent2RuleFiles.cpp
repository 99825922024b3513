// Writing the agents' rule and skill files.
#include "agent/mcp/KolvaAgent2RuleFiles.h"

#include "core/KolvaAtomicFile.h"
#include "core/KolvaFailureCause.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

void s_ensureRuleFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Returns only when creation raised no error and the path is a directory; if the path exists
    // as a plain file and neither call sets ec, ENOTDIR supplies the reason instead.
    if (!ec && std::filesystem::is_directory(folder, ec))
        return;
    // The cause from the error's number: its message is the system's English.
    const std::string reason = s_errnoCauseText(ec ? ec.value() : ENOTDIR);
    throw std::runtime_error("Agent2ルール配置用フォルダーを作成できません。: " + reason + " path=" + folder.string());
}

void writeRuleFile(std::vector<KolvaAgent2OpenRuleFile>& files, const std::filesystem::path& path,
                   const std::string& utf8Text)
{
    KolvaAtomicFile file(path, KolvaSyncPolicy::Strict);
    // Each later step runs only while every earlier one returned 0, so the first failing step's
    // error number is the one reported.
    int error = file.open(0644);
    if (error == 0)
        error = file.write(utf8Text.data(), utf8Text.size());
    if (error == 0)
        error = file.commit();
    if (error != 0) {
        // failedStep tells a failure to create the file apart from a failure in write or commit,
        // and the message is chosen from that.
        const char* what = file.failedStep() == KolvaAtomicFile::Step::Create ? "Agent2ルールファイルを作成できません。"
                                                                             : "Agent2ルールファイルを書き込めません。";
        throw std::runtime_error(std::string(what) + " error=" + std::to_string(error) + " path=" + path.string());
    }
    // Paths are listed only after a successful commit, and std::filesystem::path equality is
    // lexical, so "a/b" and "a/./b" would get two entries.
    const bool listed = std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.path == path; });
    if (!listed)
        files.push_back({path});
}

void writeSkillFiles(const std::filesystem::path& skillsFolder, const std::vector<KolvaAgent2SkillInfo>& skills,
                     std::vector<KolvaAgent2OpenRuleFile>& files)
{
    s_ensureRuleFolder(skillsFolder);
    files.reserve(files.size() + skills.size());
    for (const KolvaAgent2SkillInfo& skill : skills) {
        // A skill with an empty skillId throws here, and the skills already written stay on disk
        // and in files.
        if (skill.skillId.empty())
            throw std::runtime_error("Agent2 Skill名が空です。");
        const std::filesystem::path folder = skillsFolder / skill.skillId;
        s_ensureRuleFolder(folder);
        writeRuleFile(files, folder / "SKILL.md", skill.body);
    }
}

void writeAgentsWorkspace(const std::filesystem::path& folder, const std::string& rulesText,
                          const std::vector<KolvaAgent2SkillInfo>& skills, std::vector<KolvaAgent2OpenRuleFile>& files)
{
    s_ensureRuleFolder(folder);
    // AGENTS.md is written before the skill folder, so if it fails no skill file is touched.
    writeRuleFile(files, folder / "AGENTS.md", rulesText);
    writeSkillFiles(folder / "SKILLS", skills, files);
}
