// settings.json and recent.json as start-up reads them, in every state the files may be in.
#include "KolvaAppSettings.h"

#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(KolvaAppSettingsTest, ReopenLastVaultOnlyForTheExactTextTrue)
{
    struct Case {
        const char* content; // null: no file
        bool on;
    };
    const Case cases[] = {
        {nullptr, false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "true"})", true},
        {R"({"kolva.launcher.openLastVaultOnStartup": "True"})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "TRUE"})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "true "})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": "1"})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": true})", false},
        {R"({"kolva.launcher.openLastVaultOnStartup": 1})", false},
        {R"({"other": "true"})", false},
        {"{not json", false},
        {R"(["kolva.launcher.openLastVaultOnStartup"])", false},
    };
    for (const Case& c : cases) {
        KolvaTestTempDir dir;
        if (c.content)
            s_writeTextFile(dir / "settings.json", c.content);
        EXPECT_EQ(s_loadOpenLastVaultOnStartup(dir.path()), c.on) << (c.content ? c.content : "(none)");
    }
    KolvaTestTempDir dir;
    fs::create_directory(dir / "settings.json");
    EXPECT_FALSE(s_loadOpenLastVaultOnStartup(dir.path())) << "an unreadable file reads as off";
}

TEST(KolvaAppSettingsTest, RecentVaultIsTheFirstEntryWhenItIsAFolder)
{
    KolvaTestTempDir dir;
    const fs::path vault = dir / "作品 保管庫";
    fs::create_directory(vault);
    s_writeTextFile(dir / "a-file", "x");
    const std::string v = vault.string();
    const std::string gone = (dir / "gone").string();
    const std::string file = (dir / "a-file").string();

    struct Case {
        std::string content; // empty: no file
        bool found;
    };
    const Case cases[] = {
        {"", false},
        {"[\"" + v + "\"]", true},
        {"[{\"path\": \"" + v + "\", \"name\": \"x\"}]", true},
        {"\xEF\xBB\xBF[\"" + v + "\"]", true},
        {"[\"" + gone + "\", \"" + v + "\"]", false},
        {"[\"" + file + "\"]", false},
        {"[{\"path\": 3}, \"" + v + "\"]", false},
        {"[{\"folder\": \"" + v + "\"}]", false},
        {"[3]", false},
        {"[]", false},
        {"{\"path\": \"" + v + "\"}", false},
        {"[\"" + v, false},
        {"[\"\"]", false},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "recent.json");
        if (!c.content.empty())
            s_writeTextFile(dir / "recent.json", c.content);
        const std::optional<fs::path> found = s_loadRecentVaultPath(dir.path());
        EXPECT_EQ(found.has_value(), c.found) << c.content;
        if (found && c.found) {
            EXPECT_EQ(*found, vault);
        }
    }
}

TEST(KolvaAppSettingsTest, LegacyUiSettingsReadWithTheirDefaults)
{
    KolvaTestTempDir dir;
    EXPECT_EQ(s_loadLegacyFontPreset(dir.path()), "default");
    EXPECT_EQ(s_loadLegacyFontFamily(dir.path()), "");
    EXPECT_EQ(s_loadLegacyThemeKind(dir.path()), KolvaThemeKind::Light);

    s_writeTextFile(dir / "settings.json",
                    R"({"kolva.ui.fontPreset": "mincho", "kolva.ui.fontFamily": "游明朝", "kolva.ui.themeMode": "sumi"})");
    EXPECT_EQ(s_loadLegacyFontPreset(dir.path()), "mincho");
    EXPECT_EQ(s_loadLegacyFontFamily(dir.path()), "游明朝");
    EXPECT_EQ(s_loadLegacyThemeKind(dir.path()), KolvaThemeKind::Sumi);

    s_writeTextFile(dir / "settings.json", R"({"kolva.ui.fontPreset": "comic", "kolva.ui.themeMode": "neon"})");
    EXPECT_EQ(s_loadLegacyFontPreset(dir.path()), "default");
    EXPECT_EQ(s_loadLegacyThemeKind(dir.path()), KolvaThemeKind::Light);

    s_writeTextFile(dir / "settings.json", "garbage");
    EXPECT_EQ(s_loadLegacyFontPreset(dir.path()), "default");
    EXPECT_EQ(s_loadLegacyThemeKind(dir.path()), KolvaThemeKind::Light);
}

} // namespace
