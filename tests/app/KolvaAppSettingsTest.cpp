// settings.json and recent.json as start-up reads them, in every state the files may be in.
#include "KolvaAppSettings.h"

#include "core/KolvaFile.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// The folder's settings as start-up holds them: one read of its settings.json.
struct Settings {
    explicit Settings(const fs::path& folder) : file(s_settingsJsonPath(folder)) {}
    KolvaSettingsFile file;
};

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
        EXPECT_EQ(s_loadOpenLastVaultOnStartup(Settings(dir.path()).file), c.on) << (c.content ? c.content : "(none)");
    }
    KolvaTestTempDir dir;
    fs::create_directory(dir / "settings.json");
    EXPECT_FALSE(s_loadOpenLastVaultOnStartup(Settings(dir.path()).file)) << "an unreadable file reads as off";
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
        const std::optional<fs::path> found = s_firstRecentVault(s_loadRecentList(dir.path(), Settings(dir.path()).file).items);
        EXPECT_EQ(found.has_value(), c.found) << c.content;
        if (found && c.found) {
            EXPECT_EQ(*found, vault);
        }
    }
}

TEST(KolvaAppSettingsTest, LegacyUiSettingsReadWithTheirDefaults)
{
    KolvaTestTempDir dir;
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "default");
    EXPECT_EQ(s_loadLegacyFontFamily(Settings(dir.path()).file), "");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Light);

    s_writeTextFile(dir / "settings.json",
                    R"({"kolva.ui.fontPreset": "mincho", "kolva.ui.fontFamily": "游明朝", "kolva.ui.themeMode": "sumi"})");
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "mincho");
    EXPECT_EQ(s_loadLegacyFontFamily(Settings(dir.path()).file), "游明朝");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Sumi);

    s_writeTextFile(dir / "settings.json", R"({"kolva.ui.fontPreset": "comic", "kolva.ui.themeMode": "neon"})");
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "default");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Light);

    s_writeTextFile(dir / "settings.json", "garbage");
    EXPECT_EQ(s_loadLegacyFontPreset(Settings(dir.path()).file), "default");
    EXPECT_EQ(s_loadLegacyThemeKind(Settings(dir.path()).file), KolvaThemeKind::Light);
}

// A recent list start-up cannot use is moved aside beside earlier copies, rebuilt with the
// last vault the settings keep (so that vault still reopens), and told in Japanese, naming the
// file and where it went; a parser's text is never part of it. Without a kept vault the rebuilt
// list is empty.
TEST(KolvaAppSettingsTest, ADamagedRecentListIsKeptRebuiltAndTold)
{
    KolvaTestTempDir dir;
    const fs::path vault = dir / "作品";
    fs::create_directory(vault);
    const std::string v = vault.string();
    const std::string large = "[\"" + v + "\", \"" + std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"]";
    const struct Case {
        const char* name;
        std::string content;
        const char* says;
    } cases[] = {
        {"nested 60,000 deep", std::string(60000, '[') + std::string(60000, ']'), "の内容が壊れていたため"},
        {"not a list", "{\"path\": \"" + v + "\"}", "の内容が壊れていたため"},
        {"a first entry naming no vault", "[[[[\"" + v + "\"]]]]", "の内容が壊れていたため"},
        {"over the size bound", large, "が大きすぎる（1 MB を超えている）ため読み込まず"},
        {"cut off", "[{\"path\": \"" + v, "の内容が壊れていたため"},
    };
    s_writeTextFile(dir / "recent.json.bad", "an earlier damage");
    int next = 2;
    for (const bool remembered : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (remembered ? ", vault kept in the settings" : ", nothing kept"));
            s_writeTextFile(dir / "settings.json", remembered ? R"({"kolva.launcher.lastVaultPath": ")" + v + "\"}" : "{}");
            s_writeTextFile(dir / "recent.json", c.content);
            const KolvaRecentList list = s_loadRecentList(dir.path(), Settings(dir.path()).file);
            const fs::path bad = dir / ("recent.json.bad." + std::to_string(next++));
            EXPECT_TRUE(s_readTextFile(bad) == c.content) << "the damaged bytes are kept";
            EXPECT_FALSE(list.notice.error);
            EXPECT_EQ(list.notice.text, std::string("最近使った保管庫の一覧（recent.json）") + c.says +
                                            (remembered ? "、前回開いた保管庫だけの一覧に作り直しました。"
                                                        : "、一覧を空にしました。") +
                                            "\n\n元のファイルは次の場所に移して残しています。\n" + bad.string());
            const nlohmann::json expected =
                remembered ? nlohmann::json::array({{{"path", v}, {"name", "作品"}}}) : nlohmann::json::array();
            EXPECT_EQ(list.items, expected);
            EXPECT_EQ(nlohmann::json::parse(s_readTextFile(dir / "recent.json")), expected) << "rebuilt on disk";
            EXPECT_EQ(s_firstRecentVault(list.items).has_value(), remembered);
            // Read again, the rebuilt list is sound: nothing more to tell.
            EXPECT_TRUE(s_loadRecentList(dir.path(), Settings(dir.path()).file).notice.empty());
        }
    }
    EXPECT_EQ(s_readTextFile(dir / "recent.json.bad"), "an earlier damage");
}

// A file that cannot be moved aside stays where it is, unwritten; the notice is an error that
// names the cause in Japanese. For the recent list the launcher then refuses to write over it.
TEST(KolvaAppSettingsTest, ADamagedFileThatCannotBeKeptIsLeftAndToldWithItsCause)
{
    KolvaTestTempDir dir;
    s_writeTextFile(dir / "recent.json", "[broken");
    s_writeTextFile(dir / "settings.json", "{broken");
    Settings settings(dir.path());
    KolvaFile::setRefusedForTesting(KolvaFileCall::Rename, EROFS);
    const KolvaFileNotice settingsNotice = s_setDamagedSettingsAside(settings.file);
    const KolvaRecentList list = s_loadRecentList(dir.path(), settings.file);
    const KolvaFileNotice atStore = s_setDamagedRecentListAside(dir.path());
    KolvaFile::clearRefusedForTesting();

    const std::string tail = "\n\n原因：ファイルまたはフォルダーが読み取り専用のため、書き込めません。";
    EXPECT_TRUE(settingsNotice.error);
    EXPECT_EQ(settingsNotice.text,
              "設定ファイル（settings.json）の内容が壊れていたため、既定の設定で起動しました。\n\n"
              "元のファイルを別の名前で残せなかったため、元の場所に置いたままにしています。移動するか削除するまで、"
              "設定ファイル（settings.json）には保存できません。" + tail);
    EXPECT_TRUE(list.notice.error);
    EXPECT_NE(list.notice.text.find("元の場所に置いたままにしています。"), std::string::npos) << list.notice.text;
    EXPECT_TRUE(atStore.error);
    EXPECT_EQ(atStore.text.substr(atStore.text.size() - tail.size()), tail);
    EXPECT_EQ(s_readTextFile(dir / "recent.json"), "[broken");
    EXPECT_EQ(s_readTextFile(dir / "settings.json"), "{broken");
    EXPECT_FALSE(fs::exists(dir / "recent.json.bad"));
}

// settings.json that cannot be used: kept aside, the defaults apply, and the notice says which
// file, why, and where it went.
TEST(KolvaAppSettingsTest, ADamagedSettingsFileIsKeptAndTold)
{
    KolvaTestTempDir dir;
    const struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string head;
    } cases[] = {
        {"does not parse",
         [](const fs::path& p) { s_writeTextFile(p, R"({"kolva.launcher.openLastVaultOnStartup": "true",)"); },
         "設定ファイル（settings.json）の内容が壊れていたため、既定の設定で起動しました。"},
        {"over the size bound",
         [](const fs::path& p) {
             s_writeTextFile(p, R"({"kolva.launcher.openLastVaultOnStartup": "true", "x": ")" +
                                    std::string(kKolvaSettingsFileMaxBytes, 'x') + "\"}");
         },
         "設定ファイル（settings.json）が大きすぎる（1 MB を超えている）ため読み込まず、既定の設定で起動しました。"},
        {"a folder at its name", [](const fs::path& p) { fs::create_directory(p); },
         "設定ファイル（settings.json）を読み込めなかったため、既定の設定で起動しました。\n\n原因："
         "同じ名前のリンクやフォルダーがあります。"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(dir / "settings.json");
        Settings settings(dir.path());
        const KolvaFileNotice notice = s_setDamagedSettingsAside(settings.file);
        const fs::path bad = n == 1 ? dir / "settings.json.bad" : dir / ("settings.json.bad." + std::to_string(n));
        ++n;
        EXPECT_FALSE(notice.error);
        EXPECT_EQ(notice.text, c.head + "\n\n元のファイルは次の場所に移して残しています。\n" + bad.string());
        EXPECT_TRUE(fs::exists(bad));
        EXPECT_FALSE(fs::exists(dir / "settings.json"));
        EXPECT_FALSE(s_loadOpenLastVaultOnStartup(settings.file));
        EXPECT_TRUE(s_setDamagedSettingsAside(settings.file).empty()) << "told once";
    }
}

// The list's first vault is kept in the settings as the launcher stores the list: written only
// when it changed, cleared with an emptied list.
TEST(KolvaAppSettingsTest, TheLastVaultIsKeptOnlyWhenItChanged)
{
    KolvaTestTempDir dir;
    Settings settings(dir.path());
    static std::atomic<int> replaces{0};
    replaces = 0;
    KolvaFile::setBeforeReplaceHookForTesting([](const fs::path&) { ++replaces; });
    s_rememberLastVault(settings.file, nlohmann::json::array({{{"path", "/v/one"}}, "/v/two"}));
    s_rememberLastVault(settings.file, nlohmann::json::array({"/v/one"}));
    const int afterSame = replaces.load();
    s_rememberLastVault(settings.file, nlohmann::json::array());
    KolvaFile::setBeforeReplaceHookForTesting(nullptr);
    EXPECT_EQ(afterSame, 1);
    EXPECT_EQ(replaces.load(), 2);
    EXPECT_EQ(Settings(dir.path()).file.getString(KOLVA_KEY_LAST_VAULT_PATH), "");
}

} // namespace
