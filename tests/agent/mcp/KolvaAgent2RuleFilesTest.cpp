// The rule and skill files on disk: whole replacement, one list entry per path, the skill
// layout, a link where a rule file belongs, and an empty skill identifier.
#include "agent/mcp/KolvaAgent2RuleFiles.h"

#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Opens in binary mode so the comparisons below see the bytes exactly as written, with no newline
// translation.
std::string s_read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(KolvaAgent2RuleFiles, AShorterRewriteLeavesExactlyTheNewText)
{
    KolvaTestTempDir dir;
    std::vector<KolvaAgent2OpenRuleFile> files;
    const auto path = dir.path() / "AGENTS.md";
    writeRuleFile(files, path, "# 長い規則の本文です\nもう一行\n");
    // The second text is shorter than the first, so any bytes of the first left past the new end
    // would show up in the comparison below.
    writeRuleFile(files, path, "短い");
    EXPECT_EQ(s_read(path), "短い");
    // Two writes to the same path leave a single entry in the list, not one per write.
    ASSERT_EQ(files.size(), 1u);
    // Only the rule file: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(KolvaAgent2RuleFiles, ALinkWhereTheRuleFileBelongsIsReplacedNotFollowed)
{
    KolvaTestTempDir dir;
    const auto target = dir.path() / "elsewhere.txt";
    std::ofstream(target) << "keep";
    // CLAUDE.md starts as a link to a file holding "keep"; the target still holding "keep"
    // afterwards shows the write replaced the link itself instead of writing through it.
    std::filesystem::create_symlink(target, dir.path() / "CLAUDE.md");
    std::vector<KolvaAgent2OpenRuleFile> files;
    writeRuleFile(files, dir.path() / "CLAUDE.md", "rules");
    EXPECT_EQ(s_read(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "CLAUDE.md"));
    EXPECT_EQ(s_read(dir.path() / "CLAUDE.md"), "rules");
}

TEST(KolvaAgent2RuleFiles, WorkspaceHoldsTheRulesAndOneSkillFilePerSkill)
{
    KolvaTestTempDir dir;
    std::vector<KolvaAgent2OpenRuleFile> files;
    const auto skills = s_buildAgent2Skills();
    // Each skill is expected at SKILLS/<skillId>/SKILL.md inside the workspace, beside AGENTS.md.
    writeAgentsWorkspace(dir.path() / "workspace", "rules", skills, files);
    EXPECT_EQ(s_read(dir.path() / "workspace" / "AGENTS.md"), "rules");
    for (const auto& skill : skills)
        EXPECT_EQ(s_read(dir.path() / "workspace" / "SKILLS" / skill.skillId / "SKILL.md"), skill.body);
    // One entry per skill plus one for AGENTS.md.
    EXPECT_EQ(files.size(), skills.size() + 1);
    // Writing the same workspace again must not grow the list, because entries are kept per path.
    writeAgentsWorkspace(dir.path() / "workspace", "rules", skills, files);
    EXPECT_EQ(files.size(), skills.size() + 1);

    // The empty identifier sits in the middle, so the checks below show how far writing got in
    // list order.
    std::vector<KolvaAgent2SkillInfo> broken = {{"first", "d", "one"}, {"", "d", "two"}, {"third", "d", "three"}};
    try {
        writeSkillFiles(dir.path() / "skills", broken, files);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Agent2 Skill名が空です。");
    }
    // The skill before the empty identifier was written, and the one after it never was, so
    // writing stops at the failing entry.
    EXPECT_EQ(s_read(dir.path() / "skills" / "first" / "SKILL.md"), "one");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "skills" / "third"));
}

TEST(KolvaAgent2RuleFiles, AFileWhereTheFolderBelongsIsReported)
{
    KolvaTestTempDir dir;
    // A plain file takes the name the skills folder needs, so creating the folder fails.
    std::ofstream(dir.path() / "skills") << "x";
    std::vector<KolvaAgent2OpenRuleFile> files;
    try {
        writeSkillFiles(dir.path() / "skills", s_buildAgent2Skills(), files);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // rfind at position 0 checks only that the message starts with this prefix; the reason
        // text after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("Agent2ルール配置用フォルダーを作成できません。: ", 0), 0u) << e.what();
    }
}
